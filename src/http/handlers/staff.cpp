// The staff directory: everyone who works at the clinic, adding and changing a person with their
// roles, the PIN reset and, in the hosted edition, the link that lets a person choose a password.
//
// Saving a person is all or nothing: every check runs before anything is written, then the row,
// the roles and the flags change in one transaction. A member left out of the body keeps what is
// stored (a form that omits `active` deactivates nobody).
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/text.hpp"
#include "http/auth.hpp"
#include "http/clinic.hpp"
#include "http/handlers/handlers.hpp"
#include "http/handlers/reset.hpp"
#include "http/respond.hpp"
#include "permission/catalogue.hpp"
#include "service/roles.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"

namespace sv::http {

namespace {

constexpr std::string_view Unreadable = "That could not be read.";
// Answered both when a new person's PIN cannot be hashed and when a reset is refused for its
// format.
constexpr std::string_view BadPIN = "A PIN must be 4 to 8 digits.";
constexpr std::string_view LastOwner =
    "This is the clinic's last owner and must stay an active owner. Give another person the Owner role first.";

// One entry of the staff list.
struct person {
  std::int64_t id = 0;
  std::string name;
  std::string role;
  Omit<std::string> speciality;
  Omit<std::string> qualifications;
  Omit<std::string> councilRegNo;
  std::int64_t discountCapPercent = 0;
  bool canApproveDiscount = false;
  bool active = false;
  bool practises = false;
  // True while the person has at least one session row that has not expired.
  bool signedIn = false;
  Omit<std::string> email;
  // Tells whether a password hash is stored; the hash itself is not put in the answer.
  bool hasPassword = false;
  std::int64_t appointmentMinutes = 0;
  bool reportsRadiology = false;
  bool pcpndtListed = false;
  bool signsLabReports = false;
  // Filled in a second pass, after the rows of the staff query have been read.
  std::vector<std::string> roleNames;
  std::int64_t ipVisitPaise = 0;
};
// The description must be kept in step with the struct: a member missing from this list is unknown
// to code that works through Boost.Describe, and the compiler does not complain.
BOOST_DESCRIBE_STRUCT(person, (),
                      (id, name, role, speciality, qualifications, councilRegNo, discountCapPercent, canApproveDiscount,
                       active, practises, signedIn, email, hasPassword, appointmentMinutes, reportsRadiology,
                       pcpndtListed, signsLabReports, roleNames, ipVisitPaise))

struct staffList {
  std::vector<person> staff;
};
BOOST_DESCRIBE_STRUCT(staffList, (), (staff))

// The save body. Every member is optional: one that is absent (or null) keeps what is stored.
struct saveBody {
  // Absent, null, zero or negative means a new person; a positive id means an update.
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> speciality;
  std::optional<std::string> qualifications;
  std::optional<std::string> councilRegNo;
  std::optional<std::int64_t> discountCapPercent;
  std::optional<bool> canApproveDiscount;
  std::optional<bool> active;
  std::optional<bool> practises;
  // Read when a person is added outside the hosted edition. An update ignores it, since a PIN is
  // changed through resetPinHandler.
  std::optional<std::string> pin;
  // Used in the hosted edition alone, where it is the sign-in address.
  std::optional<std::string> email;
  // Zero counts as not given, so it passes the range check and leaves the stored length as it is.
  std::optional<std::int64_t> appointmentMinutes;
  std::optional<bool> reportsRadiology;
  std::optional<bool> pcpndtListed;
  std::optional<bool> signsLabReports;
  // Has three states: absent keeps the roles held, an empty list derives them from the row, and a
  // filled list assigns exactly what it names. applyRoles and staysOwner must agree on these.
  std::optional<std::vector<service::Assignment>> roles;
  std::optional<std::int64_t> ipVisitPaise;
};
BOOST_DESCRIBE_STRUCT(saveBody, (),
                      (id, name, role, speciality, qualifications, councilRegNo, discountCapPercent, canApproveDiscount,
                       active, practises, pin, email, appointmentMinutes, reportsRadiology, pcpndtListed,
                       signsLabReports, roles, ipVisitPaise))

struct pinBody {
  std::string pin;
};
BOOST_DESCRIBE_STRUCT(pinBody, (), (pin))

struct createdAnswer {
  bool ok = true;
  std::int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(createdAnswer, (), (ok, id))

struct invitedAnswer {
  bool ok = true;
  // False means the person was added but no password link was started for them; the save itself
  // still counts as done.
  bool invited = false;
};
BOOST_DESCRIBE_STRUCT(invitedAnswer, (), (ok, invited))

// What is stored of a person, as the save overlays it.
struct stored {
  // For a new person nothing is read from the database, so overlay falls back on the defaults
  // given here: empty texts, a discount cap of 0 and the flags as set below.
  std::string name, role, speciality, qualifications, councilRegNo, email;
  std::int64_t discountCapPercent = 0, appointmentMinutes = 15;
  bool canApproveDiscount = false, active = true, practises = false, reportsRadiology = false, pcpndtListed = false,
       signsLabReports = false;
};

// Reads the row that an update is laid over. It runs before the transaction opens, so it sees the
// person as they were before this save.
stored readStored(const Request& req, const Deps& deps, std::int64_t id) {
  stored s;
  // The flags are integer columns, so they are scanned into integers first; below, exactly 1
  // counts as true and any other number as false.
  std::int64_t cap = 0, approve = 0, active = 0, practises = 0, minutes = 0, radiology = 0, pcpndt = 0, lab = 0;
  try {
    deps.DB
        ->QueryRow(req.ctx,
                   "SELECT name, role, speciality, qualifications, council_reg_no, email, discount_cap_percent, "
                   "can_approve_discount, active, practises, appointment_minutes, reports_radiology, pcpndt_listed, "
                   "signs_lab_reports FROM staff WHERE id = ?",
                   id)
        .scan(s.name, s.role, s.speciality, s.qualifications, s.councilRegNo, s.email, cap, approve, active, practises,
              minutes, radiology, pcpndt, lab);
  } catch (const Error& e) {
    // An unknown id becomes ErrNotFound, which leaves through saveStaffHandler's outer catch and
    // is answered by respond. Other database errors pass on unchanged.
    if (is(e, store::ErrNoRows)) throw Error(ErrNotFound);
    throw;
  }
  s.discountCapPercent = cap;
  s.canApproveDiscount = approve == 1;
  s.active = active == 1;
  s.practises = practises == 1;
  s.appointmentMinutes = minutes;
  s.reportsRadiology = radiology == 1;
  s.pcpndtListed = pcpndt == 1;
  s.signsLabReports = lab == 1;
  return s;
}

// A line break or another control character in an address could forge mail headers.
bool hasControl(std::string_view s) {
  // The unsigned type matters: where char is signed, a UTF-8 byte such as 0xC3 would read as -61,
  // fall below 0x20 and be taken for a control character.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The flag columns hold 0 or 1 and are read back with == 1, so flags are bound as these integers.
int boolToInt(bool b) { return b ? 1 : 0; }

// The hosted registry's refusals of a sign-in address.
void writeStaffAddressError(const Deps& deps, Response& res, const std::exception& e) {
  if (is(e, store::ErrEmailTaken))
    return writeError(res, 409, "That address already signs in to an account. Each person needs their own.");
  if (is(e, store::ErrEmailNeeded))
    return writeError(res, 400, "An email address is needed: it is how this person signs in.");
  // Anything other than the two known refusals is logged in full and answered with a general text,
  // so the internal error does not reach the client.
  deps.Logger.error("saving a staff sign-in address", {{"error", e}});
  writeError(res, 500, "That staff member could not be saved.");
}

// Gives the person the listed roles, or derives them from the row when the list is empty; a list
// left out keeps the holdings (and their columns) as they are.
void applyRoles(const Deps& deps, const Request& req, store::Tx& tx, std::int64_t id,
                const std::optional<std::vector<service::Assignment>>& roles) {
  // The signed-in person making the change, not the one being saved; the role service is told who
  // acts.
  auto& acting = mustSession(req)->staff;
  if (!roles) {
    std::int64_t holdings = 0;
    tx.QueryRow(req.ctx, "SELECT COUNT(*) FROM staff_roles WHERE staff_id = ?", id).scan(holdings);
    // Sync runs only for a person with holdings. With none, the columns just written by the save
    // stay as they are, which keeps people working who have a role word but were never given
    // roles.
    if (holdings > 0) deps.Roles->Sync(req.ctx, tx, id);
    return;
  }
  // Both ways of adding a person pass a list, empty if the body had none, so a new person always
  // reaches this choice and never the early return above.
  if (roles->empty())
    deps.Roles->FromLegacy(req.ctx, tx, id, acting);
  else
    deps.Roles->Assign(req.ctx, tx, id, *roles, acting);
}

// pcpndt_listed holds only for a person who reports radiology once the roles are applied.
void setPCPNDT(const Request& req, store::Tx& tx, std::int64_t id, bool listed) {
  // Must run after applyRoles in the same transaction, because the CASE reads reports_radiology as
  // the role service left it. With listed true and reports_radiology at 0, the column becomes 0.
  tx.Exec(req.ctx,
          "UPDATE staff SET pcpndt_listed = CASE WHEN ? = 1 AND reports_radiology = 1 THEN 1 ELSE 0 END WHERE id = ?",
          boolToInt(listed), id);
}

// An absent fee leaves the column alone, while a fee of 0 is a real value and is written. The
// caller has already refused a negative one.
void setIPVisit(const Request& req, store::Tx& tx, std::int64_t id, const std::optional<std::int64_t>& fee) {
  if (fee) tx.Exec(req.ctx, "UPDATE staff SET ip_visit_paise = ? WHERE id = ?", *fee, id);
}

// Starts a password link for the person and mails it; whether a link was issued.
bool inviteStaff(const Deps& deps, const Request& req, std::int64_t id) {
  // Failures to read the address or begin the reset come back as false instead of being thrown, so
  // a person who was just added stays added when no link can be issued.
  std::string email;
  try {
    // The address is taken from the row, not from the request, so the link goes to what was
    // actually stored.
    deps.DB->QueryRow(req.ctx, "SELECT email FROM staff WHERE id = ?", id).scan(email);
  } catch (const std::exception&) {
    return false;
  }
  if (email.empty() || !deps.Auth) return false;
  auth::Reset reset;
  try {
    reset = deps.Auth->BeginReset(req.ctx, email, clientIP(deps, req));
  } catch (const std::exception& e) {
    deps.Logger.warn("could not issue a staff invitation", {{"error", e}, {"staff_id", id}});
    return false;
  }
  std::string clinicName;
  try {
    deps.DB->QueryRow(req.ctx, "SELECT name FROM clinic").scan(clinicName);
  } catch (const std::exception&) {
    // The name is wanted for the message alone. The reset has already begun, so the invitation
    // goes out with an empty name instead of being dropped.
    clinicName.clear();
  }
  deliverInvite(deps, req, reset, clinicName);
  return true;
}

// The body's view of the person once overlaid on what is stored.
struct wanted {
  // The PIN, address, role list and in-patient fee are not here: saveStaffHandler reads those from
  // the body, because for them absent and given must stay distinct.
  std::string name, role, speciality, qualifications, councilRegNo;
  std::int64_t discountCapPercent = 0, appointmentMinutes = 0;
  bool canApproveDiscount = false, active = true, practises = false, reportsRadiology = false, pcpndtListed = false,
       signsLabReports = false;
};

// Falls back on the stored value only when a member is absent. A speciality sent as "" therefore
// clears the stored one, while leaving it out keeps it.
wanted overlay(const saveBody& b, const stored& s) {
  wanted w;
  w.name = b.name.value_or(s.name);
  w.role = b.role.value_or(s.role);
  w.speciality = b.speciality.value_or(s.speciality);
  w.qualifications = b.qualifications.value_or(s.qualifications);
  w.councilRegNo = b.councilRegNo.value_or(s.councilRegNo);
  w.discountCapPercent = b.discountCapPercent.value_or(s.discountCapPercent);
  // Unlike the other members, an absent length becomes 0 and not the stored value; the UPDATE then
  // keeps the column. A person stored with 20 minutes and saved without this member stays at 20.
  w.appointmentMinutes = b.appointmentMinutes.value_or(0);
  w.canApproveDiscount = b.canApproveDiscount.value_or(s.canApproveDiscount);
  w.active = b.active.value_or(s.active);
  w.practises = b.practises.value_or(s.practises);
  w.reportsRadiology = b.reportsRadiology.value_or(s.reportsRadiology);
  w.pcpndtListed = b.pcpndtListed.value_or(s.pcpndtListed);
  w.signsLabReports = b.signsLabReports.value_or(s.signsLabReports);
  return w;
}

// Whether the person will hold the Owner role after the save.
bool staysOwner(const Deps& deps, const Request& req, std::int64_t id, const wanted& w,
                const std::optional<std::vector<service::Assignment>>& roles) {
  // A filled list replaces what is held, so it alone decides, and the role word and present
  // holdings are not looked at.
  if (roles && !roles->empty()) {
    for (const auto& a : *roles) {
      // Optional because a role's key may be NULL; such a role cannot be the owner's.
      std::optional<std::string> key;
      try {
        deps.DB->QueryRow(req.ctx, "SELECT key FROM roles WHERE id = ?", a.roleId).scan(key);
      } catch (const Error& e) {
        if (is(e, store::ErrNoRows)) continue;  // refused when the roles are given
        throw;
      }
      if (key && *key == "owner") return true;
    }
    return false;
  }
  if (roles) return w.role == "owner";  // derived from the role word
  // Left out: the holdings stay, or, for a person never given roles, the role word decides.
  std::int64_t holdings = 0;
  deps.DB->QueryRow(req.ctx, "SELECT COUNT(*) FROM staff_roles WHERE staff_id = ?", id).scan(holdings);
  // For example, someone with no rows in staff_roles whose role word changes from "owner" to
  // "nurse" gives false here, which makes the caller check that another owner remains.
  if (holdings == 0) return w.role == "owner";
  // Uses the role service's clock, as the staff list does, so both judge the roles held by the
  // same time source.
  auto held = permission::Roles(req.ctx, *deps.DB, id, deps.Roles->clock());
  for (const auto& h : held)
    if (h.key == "owner") return true;
  return false;
}

// Builds the list in two passes, first one query for the rows and then a role lookup for each
// person. The answer is written after both succeed, so a failure in either gives a 500 and not a
// partial list.
Handler staffListHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    staffList out;
    try {
      auto rows = deps.DB->Query(
          req.ctx,
          "SELECT s.id, s.name, s.role, s.speciality, s.qualifications, s.council_reg_no, s.discount_cap_percent, "
          "s.can_approve_discount, s.active, s.practises, "
          "(SELECT COUNT(*) FROM sessions se WHERE se.staff_id = s.id AND se.expires_at > CURRENT_TIMESTAMP), "
          "s.email, s.password_hash, s.appointment_minutes, s.reports_radiology, s.pcpndt_listed, "
          "s.signs_lab_reports, s.ip_visit_paise FROM staff s ORDER BY s.role, s.name");
      while (rows.next()) {
        person p;
        std::string speciality, qualifications, council, email, password;
        std::int64_t approve = 0, active = 0, practises = 0, sessions = 0, radiology = 0, pcpndt = 0, lab = 0;
        rows.scan(p.id, p.name, p.role, speciality, qualifications, council, p.discountCapPercent, approve, active,
                  practises, sessions, email, password, p.appointmentMinutes, radiology, pcpndt, lab, p.ipVisitPaise);
        p.speciality = speciality;
        p.qualifications = qualifications;
        p.councilRegNo = council;
        p.email = email;
        p.canApproveDiscount = approve == 1;
        p.active = active == 1;
        p.practises = practises == 1;
        p.signedIn = sessions > 0;
        p.hasPassword = !password.empty();
        p.reportsRadiology = radiology == 1;
        p.pcpndtListed = pcpndt == 1;
        p.signsLabReports = lab == 1;
        out.staff.push_back(std::move(p));
      }
      // Kept out of the row loop so that no role lookup starts while the staff rows are still
      // being stepped through.
      for (auto& p : out.staff)
        for (const auto& h : permission::Roles(req.ctx, *deps.DB, p.id, deps.Roles->clock()))
          p.roleNames.push_back(h.name);
    } catch (const std::exception& e) {
      deps.Logger.error("listing staff", {{"error", e}});
      return writeError(res, 500, "Could not load staff.");
    }
    writeJSON(res, 200, out);
  };
}

// Overlays the body on the stored person, checks the result, then takes one of three paths:
// update, add with a PIN, or add through the hosted registry. Refusals known in advance are
// written and returned on the spot; other errors are thrown to the outer catch.
Handler saveStaffHandler(const Deps& deps) {
  if (!deps.Roles || !deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    saveBody body;
    try {
      decodeBody(req, body);
    } catch (const std::exception&) {
      return writeError(res, 400, Unreadable);
    }
    const std::int64_t id = body.id.value_or(0);
    const bool update = id > 0;
    try {
      stored was;
      if (update) was = readStored(req, deps, id);
      wanted w = overlay(body, was);
      // A new person starts active even if the body says otherwise.
      if (!update) w.active = true;
      const bool listsRoles = body.roles && !body.roles->empty();
      // With roles listed, the role word may be left out. It still has to pass the check below, so
      // an empty one is filled in first.
      if (listsRoles && w.role.empty()) w.role = "nurse";
      if (!Role{w.role}.Valid()) return writeError(res, 400, "That is not a role this clinic has.");
      // Zero means the length was not given and is let through; otherwise 5 and 120 are both
      // allowed, and 4 and 121 are refused.
      if (w.appointmentMinutes != 0 && (w.appointmentMinutes < 5 || w.appointmentMinutes > 120))
        return writeError(res, 400, "An appointment is between 5 and 120 minutes long.");
      if (w.discountCapPercent < 0 || w.discountCapPercent > 100)
        return writeError(res, 400, "A discount cap is between 0 and 100 per cent.");
      // The role of doctor overrides a false in the body. This has to come before the UPDATE,
      // which stores the radiology, PCPNDT and lab flags as 0 for a person who does not practise.
      w.practises = w.role == "doctor" || w.practises;
      if (body.ipVisitPaise && *body.ipVisitPaise < 0)
        return writeError(res, 400, "An in-patient visit fee cannot be negative.");
      // Asked when the person would be deactivated or would no longer be an owner. Deactivating
      // skips staysOwner and its queries, since an inactive owner does not count whatever roles
      // they hold. It stands before the first write, so a refusal leaves nothing to undo.
      if (update && (!w.active || !staysOwner(deps, req, id, w, body.roles))) {
        try {
          deps.Roles->KeepsAnOwner(req.ctx, id);
        } catch (const std::exception& e) {
          if (is(e, service::ErrLastOwner)) return writeError(res, 409, LastOwner);
          throw;
        }
      }

      if (update) {
        // The sign-in address moves first (the registry keeps it unique across clinics); it moves
        // back when the rest of the save fails.
        std::optional<std::string> movedFrom;
        // A missing or blank address leaves the stored one in place.
        if (hosted(deps) && body.email && !trimSpace(*body.email).empty()) {
          if (hasControl(*body.email))
            return writeError(res, 400, "An email address cannot hold line breaks or other control characters.");
          auto address = auth::NormaliseEmail(*body.email);
          // Compares the normalised form with the stored one, so saving the form with the same
          // address does not go to the registry.
          if (address != was.email) {
            try {
              store::ChangeStaffEmail(req.ctx, *deps.DB, ClinicOf(req).value_or(0), id, address);
            } catch (const std::exception& e) {
              return writeStaffAddressError(deps, res, e);
            }
            // Set only once the move has succeeded, so that an empty movedFrom tells the catch
            // below that there is nothing to put back.
            movedFrom = was.email;
          }
        }
        try {
          // The address change above is not part of this transaction, so a rollback here does not
          // undo it; the catch has to do that itself.
          deps.DB->InTx(req.ctx, [&](store::Tx& tx) {
            // The length is bound twice, once for the test and once for the value: 30 writes 30,
            // and 0 keeps the column.
            tx.Exec(req.ctx,
                    "UPDATE staff SET name = ?, role = ?, speciality = ?, qualifications = ?, council_reg_no = ?, "
                    "discount_cap_percent = ?, can_approve_discount = ?, active = ?, practises = ?, "
                    "appointment_minutes = CASE WHEN ? > 0 THEN ? ELSE appointment_minutes END, "
                    "reports_radiology = ?, pcpndt_listed = ?, signs_lab_reports = ?, updated_at = CURRENT_TIMESTAMP "
                    "WHERE id = ?",
                    w.name, w.role, w.speciality, w.qualifications, w.councilRegNo, w.discountCapPercent,
                    boolToInt(w.canApproveDiscount), boolToInt(w.active), boolToInt(w.practises),
                    w.appointmentMinutes, w.appointmentMinutes, boolToInt(w.practises && w.reportsRadiology),
                    boolToInt(w.practises && w.reportsRadiology && w.pcpndtListed),
                    boolToInt(w.practises && w.signsLabReports), id);
            // The order matters: the row is written first because roles may be derived from it,
            // and the PCPNDT flag comes after the roles because it depends on what they leave in
            // reports_radiology.
            applyRoles(deps, req, tx, id, body.roles);
            setPCPNDT(req, tx, id, w.pcpndtListed);
            setIPVisit(req, tx, id, body.ipVisitPaise);
          });
        } catch (...) {
          if (movedFrom && !movedFrom->empty()) {
            try {
              // Runs on a detached context so that the end of the request does not stop the
              // address from being put back.
              store::ChangeStaffEmail(req.ctx.detached(), *deps.DB, ClinicOf(req).value_or(0), id, *movedFrom);
            } catch (const std::exception& e) {
              // Logged and not thrown, so the caller still gets the error that made the save fail.
              deps.Logger.error("putting back a staff sign-in address", {{"error", e}, {"staff_id", id}});
            }
          }
          throw;
        }
        return writeJSON(res, 200, okAnswer{});
      }

      if (!hosted(deps)) {
        std::string pinHash;
        try {
          // Done before the transaction opens, so a refused PIN writes nothing. A missing PIN is
          // tried as an empty text.
          pinHash = auth::HashPIN(body.pin.value_or(""));
        } catch (const std::exception&) {
          return writeError(res, 400, BadPIN);
        }
        std::int64_t newID = 0;
        deps.DB->InTx(req.ctx, [&](store::Tx& tx) {
          // The transaction is handed to InsertID so that the row and its roles are kept or
          // dropped together. The last column, must_change_pin, starts at 1, as it is after a PIN
          // reset.
          newID = deps.DB->InsertID(req.ctx, &tx,
                                    "INSERT INTO staff (name, role, pin_hash, speciality, qualifications, "
                                    "council_reg_no, discount_cap_percent, can_approve_discount, practises, "
                                    "must_change_pin) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                                    w.name, w.role, pinHash, w.speciality, w.qualifications, w.councilRegNo,
                                    w.discountCapPercent, boolToInt(w.canApproveDiscount), boolToInt(w.practises));
          // An absent list is passed as an empty one, so the roles are derived from the row just
          // inserted.
          applyRoles(deps, req, tx, newID, body.roles.value_or(std::vector<service::Assignment>{}));
          setPCPNDT(req, tx, newID, w.pcpndtListed);
          setIPVisit(req, tx, newID, body.ipVisitPaise);
        });
        return writeJSON(res, 200, createdAnswer{true, newID});
      }

      // Hosted: the registry adds the person with their sign-in address; the roles and flags
      // follow in one transaction, and a failure there takes the new person away again.
      if (trimSpace(w.name).empty()) return writeError(res, 400, "A staff member needs a name.");
      const std::string rawEmail = body.email.value_or("");
      if (hasControl(rawEmail))
        return writeError(res, 400, "An email address cannot hold line breaks or other control characters.");
      auto roles = body.roles.value_or(std::vector<service::Assignment>{});
      // Checked before AddStaff, which works outside the transaction below, so a bad list is
      // refused while there is still no person to take away. An empty list has nothing to check.
      if (!roles.empty()) deps.Roles->CheckNew(req.ctx, roles);
      const auto clinic = ClinicOf(req).value_or(0);
      const auto address = auth::NormaliseEmail(rawEmail);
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
        ns.practises = body.practises.value_or(false);
        newID = store::AddStaff(req.ctx, *deps.DB, clinic, ns);
      } catch (const std::exception& e) {
        return writeStaffAddressError(deps, res, e);
      }
      try {
        deps.DB->InTx(req.ctx, [&](store::Tx& tx) {
          applyRoles(deps, req, tx, newID, roles);
          setPCPNDT(req, tx, newID, w.pcpndtListed);
          setIPVisit(req, tx, newID, body.ipVisitPaise);
        });
      } catch (...) {
        // AddStaff has already taken effect, so rolling back the roles does not remove the person;
        // the row is deleted separately, on a detached context.
        auto c = req.ctx.detached();
        try {
          // The sign-in address goes with the row.
          deps.DB->Exec(c, "DELETE FROM staff WHERE id = ?", newID);
        } catch (const std::exception& e) {
          deps.Logger.error("taking back a staff member whose save failed", {{"error", e}, {"staff_id", newID}});
        }
        // Passes on the original failure, whether or not the deletion worked.
        throw;
      }
      // The invitation waits until the roles are committed, so no link goes out for a person who
      // is then taken away again.
      writeJSON(res, 200, invitedAnswer{true, inviteStaff(deps, req, newID)});
    } catch (const std::exception& e) {
      // Answers what the paths above throw, including ErrNotFound from readStored and errors
      // thrown again after an undo.
      respond(res, e, deps.Logger);
    }
  };
}

// Works in three steps that are not one transaction: set the PIN, end the sessions, then ask for a
// new PIN. The first two must succeed for a success answer.
Handler resetPinHandler(const Deps& deps) {
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That person could not be identified.");
    pinBody body;
    try {
      decodeBody(req, body);
    } catch (const std::exception&) {
      return writeError(res, 400, Unreadable);
    }
    try {
      deps.Auth->ChangePIN(req.ctx, *id, body.pin);
    } catch (const std::exception& e) {
      if (is(e, auth::ErrPINFormat)) return writeError(res, 400, BadPIN);
      return respond(res, e, deps.Logger);
    }
    try {
      // Deletes the person's sessions on every device, and does so after the PIN change so that a
      // refused PIN signs nobody out.
      deps.DB->Exec(req.ctx, "DELETE FROM sessions WHERE staff_id = ?", *id);
    } catch (const std::exception& e) {
      // A PIN is reset because the old one may be known: answering success while the person's
      // old sessions stay signed in would mislead the owner. The new PIN stands; a retry sets it
      // again and clears them.
      deps.Logger.error("clearing sessions after a PIN reset", {{"error", e}, {"staff_id", *id}});
      return respond(res, e, deps.Logger);
    }
    try {
      deps.DB->Exec(req.ctx, "UPDATE staff SET must_change_pin = 1 WHERE id = ?", *id);
    } catch (const std::exception& e) {
      // A failure here is logged but still answered as success, because the new PIN is set and the
      // old sessions are gone by now.
      deps.Logger.error("flagging a PIN change", {{"error", e}, {"staff_id", *id}});
    }
    writeJSON(res, 200, okAnswer{});
  };
}

// Needs no notBuilt check of its own: inviteStaff returns false when deps.Auth is missing.
Handler sendPasswordLinkHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    if (!hosted(deps)) return writeError(res, 404, "Reset the PIN instead: this clinic signs in with one.");
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That person could not be identified.");
    // One answer covers several causes, since inviteStaff returns a bare false for an unknown
    // person, an empty address or a reset that could not begin.
    if (!inviteStaff(deps, req, *id))
      return writeError(res, 400,
                        "No link was sent. Check the person has an address and is active, or wait for an earlier "
                        "link to expire.");
    writeJSON(res, 200, okAnswer{});
  };
}

}  // namespace

// The names are plain strings, so renaming a function does not change the name it is registered
// under.
void addStaffHandlers(Registry& r) {
  r.emplace("staffListHandler", staffListHandler);
  r.emplace("saveStaffHandler", saveStaffHandler);
  r.emplace("resetPinHandler", resetPinHandler);
  r.emplace("sendPasswordLinkHandler", sendPasswordLinkHandler);
}

}  // namespace sv::http
