#include "modules/identity/staff.hpp"

#include <utility>

#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/identity/queries.hpp"
#include "modules/identity/rows.hpp"
#include "permission/catalogue.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// A line break or another control character in an address could forge mail headers.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

StaffColumns stored(const Ctx& ctx, store::On on, std::int64_t id) {
  auto c = on.Maybe(ctx, q::staff_stored, id);
  if (!c) throw Error(ErrNotFound);
  return std::move(*c);
}

// The form laid over what is stored. The appointment length is the form's alone: 0 keeps the
// stored one.
StaffColumns overlay(const StaffInput& in, const StaffColumns& s) {
  StaffColumns w = s;
  w.name = in.name.value_or(s.name);
  w.role = in.role.value_or(s.role);
  w.speciality = in.speciality.value_or(s.speciality);
  w.qualifications = in.qualifications.value_or(s.qualifications);
  w.councilRegNo = in.councilRegNo.value_or(s.councilRegNo);
  w.discountCapPercent = in.discountCapPercent.value_or(s.discountCapPercent);
  w.appointmentMinutes = in.appointmentMinutes.value_or(0);
  w.canApproveDiscount = in.canApproveDiscount.value_or(s.canApproveDiscount);
  w.active = in.active.value_or(s.active);
  w.practises = in.practises.value_or(s.practises);
  w.reportsRadiology = in.reportsRadiology.value_or(s.reportsRadiology);
  w.pcpndtListed = in.pcpndtListed.value_or(s.pcpndtListed);
  w.signsLabReports = in.signsLabReports.value_or(s.signsLabReports);
  return w;
}

// The checks every save runs before anything is written.
void check(const StaffInput& in, const StaffColumns& w) {
  if (!sv::Role{w.role}.Valid()) throw refuse(ErrNotARole, 400);
  if (w.appointmentMinutes != 0 && (w.appointmentMinutes < 5 || w.appointmentMinutes > 120))
    throw refuse(ErrAppointmentLength, 400);
  if (w.discountCapPercent < 0 || w.discountCapPercent > 100) throw refuse(ErrDiscountCap, 400);
  if (in.ipVisitPaise && *in.ipVisitPaise < 0) throw refuse(ErrVisitFee, 400);
}

// The sign-in registry's refusals as the staff screen words them; any other failure is logged
// with its detail and answered with a fixed sentence.
Error addressFailed(const Logger& log, const Error& e) {
  if (is(e, store::ErrEmailTaken)) return refuse(ErrAddressInUse, 409);
  if (is(e, store::ErrEmailNeeded)) return refuse(ErrAddressNeeded, 400);
  log.error("saving a staff sign-in address", {{"error", e}});
  return refuse(ErrStaffNotSaved, 500);
}

// Whether the person will hold the Owner role after the save.
bool staysOwner(const Ctx& ctx, store::DB& db, const Roles& roles, std::int64_t id, const StaffColumns& w,
                const std::optional<std::vector<Assignment>>& listed) {
  if (listed && !listed->empty()) {
    for (const auto& a : *listed) {
      // A role that does not exist is refused when the roles are given.
      const auto key = db.Maybe<std::optional<std::string>>(ctx, q::role_key, a.roleId);
      if (key && *key == "owner") return true;
    }
    return false;
  }
  if (listed) return w.role == "owner";  // derived from the role word
  // Left out: the holdings stay, or, for a person never given roles, the role word decides.
  if (db.Value<std::int64_t>(ctx, q::staff_role_holdings, id) == 0) return w.role == "owner";
  for (const auto& h : permission::Roles(ctx, db, id, roles.clock()))
    if (h.key == "owner") return true;
  return false;
}

// What follows the row in the save's transaction: the roles listed, or derived from the row when
// the list is empty (a list left out keeps the holdings and their columns as they are), then the
// PCPNDT listing, which holds only for a person who reports radiology once the roles are applied,
// and the in-patient visit fee when one is given.
void afterRow(const Ctx& ctx, store::On tx, const Roles& roles, std::int64_t id, const StaffColumns& w,
              const std::optional<std::vector<Assignment>>& listed, const std::optional<std::int64_t>& fee,
              const Staff& acting) {
  if (!listed) {
    if (tx.Value<std::int64_t>(ctx, q::staff_role_holdings, id) > 0) roles.Sync(ctx, tx, id);
  } else if (listed->empty()) {
    roles.FromLegacy(ctx, tx, id, acting);
  } else {
    roles.Assign(ctx, tx, id, *listed, acting);
  }
  tx.Exec(ctx, q::staff_pcpndt, w.pcpndtListed, id);
  if (fee) tx.Exec(ctx, q::staff_ip_visit_fee, *fee, id);
}

}  // namespace

StaffDirectory::StaffDirectory(store::DB& db, const Roles& roles, const auth::Service& auth, bool hosted, Logger log)
    : db_(&db), roles_(&roles), auth_(&auth), hosted_(hosted), log_(std::move(log)) {}

std::vector<StaffEntry> StaffDirectory::List(const Ctx& ctx) const {
  std::vector<StaffEntry> out;
  auto held = permission::HoldingsOfEveryone(ctx, *db_, roles_->clock());
  for (auto& r : db_->All(ctx, q::staff_list, SQLTime(auth_->now()))) {
    // Who was never given roles holds those of their old columns, read here with the rest of them.
    if (!held.contains(r.id))
      held.emplace(r.id, permission::LegacyRoles({r.role, r.practises, r.reportsRadiology, r.signsLabReports,
                                                  r.canApproveDiscount}));
    out.push_back({.id = r.id,
                   .name = std::move(r.name),
                   .role = std::move(r.role),
                   .speciality = std::move(r.speciality),
                   .qualifications = std::move(r.qualifications),
                   .councilRegNo = std::move(r.councilRegNo),
                   .discountCapPercent = r.discountCapPercent,
                   .canApproveDiscount = r.canApproveDiscount,
                   .active = r.active,
                   .practises = r.practises,
                   .signedIn = r.sessions > 0,
                   .email = std::move(r.email),
                   .hasPassword = !r.passwordHash.empty(),
                   .appointmentMinutes = r.appointmentMinutes,
                   .reportsRadiology = r.reportsRadiology,
                   .pcpndtListed = r.pcpndtListed,
                   .signsLabReports = r.signsLabReports,
                   .ipVisitPaise = r.ipVisitPaise});
  }
  for (auto& p : out)
    for (const auto& h : held.at(p.id)) p.roleNames.push_back(h.name);
  return out;
}

Saved StaffDirectory::Save(const Ctx& ctx, const StaffInput& in, const Staff& acting, std::string_view clientIP) const {
  const std::int64_t id = in.id.value_or(0);
  const bool update = id > 0;
  StaffColumns was;
  if (update) was = stored(ctx, *db_, id);
  StaffColumns w = overlay(in, was);
  if (!update) w.active = true;
  if (in.roles && !in.roles->empty() && w.role.empty()) w.role = "nurse";  // the roles then set it
  w.practises = w.role == "doctor" || w.practises;
  check(in, w);
  if (update && (!w.active || !staysOwner(ctx, *db_, *roles_, id, w, in.roles))) {
    try {
      roles_->KeepsAnOwner(ctx, id);
    } catch (const Error& e) {
      if (is(e, ErrLastOwner)) throw refuse(ErrKeepOwner, 409);
      throw;
    }
  }
  if (update) {
    // The sign-in address moves first; it moves back when the rest of the save fails.
    std::optional<std::string> movedFrom;
    if (hosted_ && in.email && !trimSpace(*in.email).empty()) {
      if (hasControl(*in.email)) throw refuse(ErrAddressControl, 400);
      auto address = auth::NormaliseEmail(*in.email);
      if (address != was.email) {
        try {
          store::ChangeStaffEmail(ctx, *db_, ctx.clinicId().value_or(0), id, address);
        } catch (const Error& e) {
          throw addressFailed(log_, e);
        }
        movedFrom = was.email;
      }
    }
    try {
      db_->InTx(ctx, [&](store::Tx& t) {
        store::On tx(*db_, t);
        const bool radiology = w.practises && w.reportsRadiology;
        tx.Exec(ctx, q::staff_update, w.name, w.role, w.speciality, w.qualifications, w.councilRegNo, w.discountCapPercent,
                w.canApproveDiscount, w.active, w.practises, w.appointmentMinutes, w.appointmentMinutes, radiology,
                radiology && w.pcpndtListed, w.practises && w.signsLabReports, id);
        afterRow(ctx, tx, *roles_, id, w, in.roles, in.ipVisitPaise, acting);
      });
    } catch (const Error&) {
      // The save's own failure is the answer; this one is for whoever looks at the log.
      if (movedFrom && !movedFrom->empty())
        alsoTry(log_, "putting back a staff sign-in address",
                [&] { store::ChangeStaffEmail(ctx.detached(), *db_, ctx.clinicId().value_or(0), id, *movedFrom); });
      throw;
    }
    return {id, false, std::nullopt};
  }

  const std::vector<Assignment> listed = in.roles.value_or(std::vector<Assignment>{});
  if (!hosted_) {
    std::string pinHash;
    try {
      pinHash = auth::HashPIN(in.pin.value_or(""));
    } catch (const Error&) {
      throw refuse(ErrBadPIN, 400);
    }
    std::int64_t newID = 0;
    db_->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db_, t);
      newID = tx.InsertID(ctx, q::staff_insert, w.name, w.role, pinHash, w.speciality, w.qualifications, w.councilRegNo,
                          w.discountCapPercent, w.canApproveDiscount, w.practises);
      afterRow(ctx, tx, *roles_, newID, w, listed, in.ipVisitPaise, acting);
    });
    return {newID, true, std::nullopt};
  }

  // Hosted: the registry adds the person with their sign-in address; the roles and flags follow
  // in one transaction, and a failure there takes the new person away again.
  if (trimSpace(w.name).empty()) throw refuse(ErrStaffName, 400);
  const std::string raw = in.email.value_or("");
  if (hasControl(raw)) throw refuse(ErrAddressControl, 400);
  if (!listed.empty()) roles_->CheckNew(ctx, listed);
  const std::string address = auth::NormaliseEmail(raw);
  std::int64_t newID = 0;
  try {
    store::NewStaff ns;
    ns.name = w.name;
    ns.role = w.role;
    ns.email = address;
    ns.speciality = w.speciality;
    ns.qualifications = w.qualifications;
    ns.councilRegNo = w.councilRegNo;
    ns.discountCapPercent = w.discountCapPercent;
    ns.canApproveDiscount = w.canApproveDiscount;
    ns.practises = in.practises.value_or(false);
    newID = store::AddStaff(ctx, *db_, ctx.clinicId().value_or(0), ns);
  } catch (const Error& e) {
    throw addressFailed(log_, e);
  }
  try {
    db_->InTx(ctx, [&](store::Tx& t) {
      afterRow(ctx, store::On(*db_, t), *roles_, newID, w, listed, in.ipVisitPaise, acting);
    });
  } catch (const Error&) {
    // The sign-in address goes with the row.
    alsoTry(log_, "taking back a staff member whose save failed",
            [&] { db_->Exec(ctx.detached(), q::staff_delete, newID); });
    throw;
  }
  return {newID, true, invite(ctx, newID, clientIP)};
}

void StaffDirectory::ResetPIN(const Ctx& ctx, std::int64_t staffId, std::string_view pin) const {
  try {
    auth_->ChangePIN(ctx, staffId, pin);
  } catch (const Error& e) {
    if (is(e, auth::ErrPINFormat)) throw refuse(ErrBadPIN, 400);
    throw;
  }
  // A PIN is reset because the old one may be known: answering success while the person's old
  // sessions stay signed in would mislead the owner. The new PIN stands; a retry sets it again
  // and clears them.
  try {
    db_->Exec(ctx, q::staff_sessions_clear, staffId);
  } catch (const Error& e) {
    log_.error("clearing sessions after a PIN reset", {{"error", e}, {"staff_id", staffId}});
    throw;
  }
  // The PIN is set and the person signed out; choosing their own PIN is the lesser part.
  alsoTry(log_, "flagging a PIN change",
          [&] { db_->Exec(ctx, q::staff_must_change_pin, staffId); });
}

Invitation StaffDirectory::SendPasswordLink(const Ctx& ctx, std::int64_t staffId, std::string_view clientIP) const {
  auto issued = invite(ctx, staffId, clientIP);
  if (!issued) throw refuse(ErrNoLink, 400);
  return std::move(*issued);
}

std::optional<Invitation> StaffDirectory::invite(const Ctx& ctx, std::int64_t staffId,
                                                 std::string_view clientIP) const {
  const auto email = db_->Maybe<std::string>(ctx, q::staff_email, staffId).value_or("");
  if (email.empty()) return std::nullopt;
  Invitation inv;
  // Read before the link is issued, so that a failure here leaves no link unsent.
  inv.clinicName = store::ClinicName(ctx, *db_);
  // An inactive person, three open links already, or a failure: no link, which the answer says.
  auto reset = orNone(ctx, log_, "could not issue a staff invitation", {AnyFault},
                      [&] { return auth_->BeginReset(ctx, email, clientIP); });
  if (!reset) return std::nullopt;
  inv.reset = std::move(*reset);
  return inv;
}

}  // namespace sv::service
