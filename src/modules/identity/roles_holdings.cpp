// Role holdings: giving a person roles, the guard that keeps an owner, a person's roles page,
// turning old staff columns into holdings, ending holdings whose day has passed, keeping the old
// columns in step, and the care set.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "modules/identity/roles.hpp"
#include "modules/identity/queries.hpp"
#include "modules/identity/roles_internal.hpp"
#include "modules/identity/rows.hpp"

namespace sv::service {

using permission::Grants;
using permission::Held;
using namespace roles_detail;

namespace {

// A name read afresh; empty when the row has gone meanwhile.
std::string nameOf(const Ctx& ctx, On& on, const store::Query<>& q, std::int64_t id) {
  return on.Maybe<std::string>(ctx, q, id).value_or("");
}

// One checked entry of the list, with the role's key (empty for a clinic's own role) and grants
// kept so that `assignOn` can run its guards without reading them again.
struct Picked {
  std::int64_t roleId = 0;
  std::string until;
  std::string key;
  Grants grants;
};

// The list with repeats dropped (the first entry of a role and its until stay), each role read:
// an until must be a real date from today, and the role must exist.
std::vector<Picked> pick(const Ctx& ctx, On& on, const Clock& clock, const std::vector<Assignment>& list) {
  if (list.empty()) throw refuse(ErrNeedsRole);
  const std::string day = today(clock);
  std::vector<Picked> out;
  for (const auto& a : list) {
    // Repeats are dropped before the date is checked, so a bad until on a repeated role is ignored
    // rather than refused.
    if (std::any_of(out.begin(), out.end(), [&](const Picked& p) { return p.roleId == a.roleId; })) continue;
    // Dates written "YYYY-MM-DD" sort as text in calendar order. With today "2025-03-05", an until
    // of "2025-03-05" passes and "2025-03-04" is refused. `isDate` comes first because the
    // comparison means nothing for other text.
    if (!a.until.empty() && (!isDate(a.until) || a.until < day)) throw refuse(ErrUntilDate);
    Picked p;
    p.roleId = a.roleId;
    p.until = a.until;
    // There are two levels of absence: an empty outer optional means no such role, while a role
    // found with a null key is a clinic's own and gets an empty key.
    const auto key = on.Maybe<std::optional<std::string>>(ctx, q::role_key, a.roleId);
    if (!key) throw Error(ErrNotFound);
    p.key = key->value_or("");
    p.grants = permission::RoleGrants(ctx, on, p.roleId, p.key);
    out.push_back(std::move(p));
  }
  return out;
}

// Looks up a clinic role by its exact name, or makes it.
std::int64_t clinicRole(const Ctx& ctx, On& on, std::string_view name, std::string_view base,
                        std::initializer_list<std::string_view> keys, const Staff& acting, const Logger& logger) {
  // A role already there under this name is used with whatever permissions it has now; `base` and
  // `keys` matter only when it has to be made.
  if (auto id = on.Maybe<std::int64_t>(ctx, q::role_clinic_by_name, name)) return *id;
  return createRole(ctx, on, name, base, permission::grants(keys), acting, logger);
}

std::int64_t readyMadeRole(const Ctx& ctx, On& on, std::string_view key) {
  return on.One<std::int64_t>(ctx, q::role_ready_made, key);
}

}  // namespace

// Reads month and day from fixed positions, which the `isDate` check makes possible. `stoi` drops
// the leading zero: "2025-03-05" gives 3 and 5, so "5 Mar".
std::string formatDay(std::string_view text) {
  if (!isDate(text)) return std::string(text);
  int month = std::stoi(std::string(text.substr(5, 2)));
  int day = std::stoi(std::string(text.substr(8, 2)));
  return fmt::format("{} {}", day, monthName(month));
}

// The first match wins, so the order of the tests is the rule: grants with both "care.patients"
// and "money.reception" give "doctor". Grants that match nothing, even an empty set, give "nurse".
// It never answers "owner"; `syncOn` decides that from the role's key.
std::string nearest(const Grants& g) {
  if (g.Has("care.patients")) return "doctor";
  if (g.Has("money.reception") || g.Has("patients.register")) return "receptionist";
  if (g.Has("pharmacy.dispense") || g.Has("money.pharmacy") || g.Has("pharmacy.stock")) return "pharmacist";
  if (g.Has("lab.queue") || g.Has("lab.samples") || g.Has("lab.verify") || g.Has("rad.take")) return "lab";
  return "nurse";
}

namespace roles_detail {

// Counts the active people other than `leaveOut` who hold the owner role by the given clock. Zero
// means nobody else would remain as owner, which is what `assignOn` and `KeepsAnOwner` test for.
std::int64_t owners(const Ctx& ctx, On& on, std::int64_t leaveOut, const Clock& clock) {
  std::int64_t n = 0;
  for (auto id : on.All<std::int64_t>(ctx, q::staff_active_others, leaveOut))
    if (holdsOwner(permission::Roles(ctx, on, id, clock))) ++n;
  return n;
}

void syncOn(const Ctx& ctx, On& on, std::int64_t staffId, const Clock& clock) {
  if (on.Value<std::int64_t>(ctx, q::staff_role_holdings, staffId) == 0) return;  // the columns are the person's roles
  auto held = permission::Roles(ctx, on, staffId, clock);
  // The owner role is noted but its grants are not merged, so the care, radiology and lab ticks
  // come only from the other roles. An owner who also holds the doctor role is written as "owner"
  // with the care tick taken from the doctor's grants. The discount tick is set for an owner in
  // any case.
  Grants g;
  bool owner = false;
  for (const auto& h : held) {
    if (h.key == "owner")
      owner = true;
    else
      g.Merge(h.grants);
  }
  on.Exec(ctx, q::staff_sync_role_columns, owner ? std::string("owner") : nearest(g), g.Has("care.patients"),
          g.Has("rad.report"), g.Has("lab.sign"), owner || g.Has("money.discount"), staffId);
}

void syncHolders(const Ctx& ctx, On& on, std::int64_t roleId, const Clock& clock) {
  // A role's grants feed the columns of each person holding it, so each holder is worked out again
  // from all their roles.
  for (auto id : on.All<std::int64_t>(ctx, q::role_holder_ids, roleId)) syncOn(ctx, on, id, clock);
}

// Every refusal comes before the first write. The holdings from before are read first because both
// the owner guard and the log lines compare against them; then the rows are replaced, the
// differences logged and the old columns synced.
void assignOn(const Ctx& ctx, On& on, const Clock& clock, std::int64_t staffId, const std::vector<Assignment>& list,
              const Staff& acting, const Logger& logger) {
  auto picked = pick(ctx, on, clock, list);
  bool keepsOwner = std::any_of(picked.begin(), picked.end(), [](const Picked& p) { return p.key == "owner"; });
  auto before = permission::Roles(ctx, on, staffId, clock);
  // The other owners are counted only when this person is an owner now and the new list drops that
  // role.
  if (holdsOwner(before) && !keepsOwner && owners(ctx, on, staffId, clock) == 0) throw refuse(ErrLastOwner);
  // People changing their own roles must still have "clinic.staff" from the new list taken
  // together; any one of the roles may supply it.
  if (staffId == acting.id) {
    Grants g;
    for (const auto& p : picked) g.Merge(p.grants);
    if (!g.Has("clinic.staff")) throw refuse(ErrOwnAccess);
  }

  // Clearing and inserting share a transaction, so a failed insert cannot leave the person with no
  // roles or only some. The index is stored as the position, which keeps the list's order.
  on.InTx(ctx, [&](On& tx) {
    tx.Exec(ctx, q::staff_roles_clear, staffId);
    for (std::size_t i = 0; i < picked.size(); ++i)
      tx.Exec(ctx, q::staff_roles_insert, staffId, picked[i].roleId, static_cast<std::int64_t>(i), picked[i].until);
  });

  const std::string person = nameOf(ctx, on, q::staff_name, staffId);
  auto roleName = [&](std::int64_t id) { return nameOf(ctx, on, q::role_name, id); };
  auto untilText = [](const std::string& until) { return until.empty() ? std::string() : " until " + formatDay(until); };
  // A first entry with role id 0 means the roles came from the old staff columns, so there are no
  // earlier holdings to compare. One line then states the whole list, such as "A holds Doctor ·
  // Discounts until 5 Mar".
  if (!before.empty() && before.front().roleId == 0) {
    std::string names;
    for (std::size_t i = 0; i < picked.size(); ++i)
      names += (i ? " · " : "") + roleName(picked[i].roleId) + untilText(picked[i].until);
    log(ctx, on, logger, acting.id, fmt::format("{} holds {}", person, names));
  } else {
    for (const auto& p : picked) {
      // A new until on a role already held counts as a change and is logged as given again. The
      // loop below compares role ids alone, so the same role is not also logged as no longer held.
      bool same = std::any_of(before.begin(), before.end(),
                              [&](const Held& h) { return h.roleId == p.roleId && h.until == p.until; });
      if (!same)
        log(ctx, on, logger, acting.id,
            fmt::format("{} given the role {}{}", person, roleName(p.roleId), untilText(p.until)));
    }
    for (const auto& h : before) {
      bool kept = std::any_of(picked.begin(), picked.end(), [&](const Picked& p) { return p.roleId == h.roleId; });
      if (!kept) log(ctx, on, logger, acting.id, fmt::format("{} no longer holds {}", person, roleName(h.roleId)));
    }
  }
  // This has to follow the replacement, because `syncOn` works the columns out from the holdings
  // it reads back.
  syncOn(ctx, on, staffId, clock);
}

// Builds a list of roles from the old columns and hands it to `assignOn`. For example, an owner
// with the practises and lab ticks gets doctor, owner and Pathologist, in that order.
void fromLegacyOn(const Ctx& ctx, On& on, const Clock& clock, std::int64_t staffId, const Staff& acting,
                  const Logger& logger) {
  auto columns = permission::legacyColumns(ctx, on, staffId);
  if (!columns) throw Error(ErrNotFound);
  const auto& [role, practises, radiology, lab, approves] = *columns;
  std::vector<Assignment> list;
  // The doctor role goes in before the owner role, and `assignOn` stores that order as the
  // person's order.
  if (role == "owner" && practises == 1) list.push_back({readyMadeRole(ctx, on, "doctor"), ""});
  list.push_back({readyMadeRole(ctx, on, role), ""});
  if (radiology == 1)
    list.push_back({clinicRole(ctx, on, "Radiologist", "doctor", {"patients.read", "rad.report"}, acting, logger), ""});
  if (lab == 1)
    list.push_back({clinicRole(ctx, on, "Pathologist", "doctor", {"patients.read", "lab.sign"}, acting, logger), ""});
  // Only these three roles get the extra Discounts role for the approval tick; for any other role
  // the tick adds nothing to the list.
  if (approves == 1 && (role == "doctor" || role == "nurse" || role == "lab"))
    list.push_back(
        {clinicRole(ctx, on, "Discounts", "receptionist", {"money.discount", "money.approve"}, acting, logger), ""});
  // The guards of `assignOn` apply here too, so a conversion can be refused. Its sync rewrites the
  // old columns, which is why the test below uses the values read at the start.
  assignOn(ctx, on, clock, staffId, list, acting, logger);
  // A desk person without the approval tick keeps a cap of nothing, though the desk role gives
  // discounts.
  if (approves == 0 && (role == "receptionist" || role == "pharmacist"))
    on.Exec(ctx, q::staff_no_discount, staffId);
}

}  // namespace roles_detail

void Roles::Assign(const Ctx& ctx, std::int64_t staffId, const std::vector<Assignment>& roles,
                   const Staff& acting) const {
  // Runs directly on the database rather than in a caller's transaction; `assignOn` still replaces
  // the holdings in one of its own.
  Assign(ctx, *db_, staffId, roles, acting);
}

void Roles::Assign(const Ctx& ctx, store::On on, std::int64_t staffId, const std::vector<Assignment>& roles,
                   const Staff& acting) const {
  assignOn(ctx, on, *clock_, staffId, roles, acting, log_);
}

void Roles::CheckNew(const Ctx& ctx, const std::vector<Assignment>& roles) const {
  On on(*db_);
  // Called only for its refusals; the list it returns is dropped, and the owner and own-access
  // guards of `assignOn` are not run.
  pick(ctx, on, *clock_, roles);
}

void Roles::KeepsAnOwner(const Ctx& ctx, std::int64_t staffId) const {
  On on(*db_);
  if (holdsOwner(permission::Roles(ctx, on, staffId, *clock_)) && owners(ctx, on, staffId, *clock_) == 0)
    throw refuse(ErrLastOwner);
}

Person Roles::Person(const Ctx& ctx, std::int64_t staffId) const {
  service::Person p;
  p.staffId = staffId;
  p.roles = permission::Roles(ctx, *db_, staffId, *clock_);
  p.legacy = !p.roles.empty() && p.roles.front().roleId == 0;
  auto merged = permission::Effective(p.roles);
  // Walking the catalogue rather than the roles gives the page its order. A permission with an
  // empty merged scope is one the person lacks. `from` names each role that has the key at any
  // scope, even where another role's scope decided the merged one.
  for (const auto& perm : permission::permissionCatalogue()) {
    auto scope = merged.Scope(perm.key);
    if (scope.empty()) continue;
    Capability c{perm.key, perm.group, perm.label, std::string(scope), {}};
    for (const auto& h : p.roles)
      if (h.grants.Has(perm.key)) c.from.push_back(h.name);
    p.can.push_back(std::move(c));
  }
  return p;
}

void Roles::FromLegacy(const Ctx& ctx, std::int64_t staffId, const Staff& acting) const {
  FromLegacy(ctx, *db_, staffId, acting);
}

void Roles::FromLegacy(const Ctx& ctx, store::On on, std::int64_t staffId, const Staff& acting) const {
  fromLegacyOn(ctx, on, *clock_, staffId, acting, log_);
}

void Roles::Sync(const Ctx& ctx, store::On on, std::int64_t staffId) const { syncOn(ctx, on, staffId, *clock_); }

void Roles::Expire(const Ctx& ctx) const {
  On on(*db_);
  for (const auto& e : on.All(ctx, q::role_holdings_ended, today(*clock_))) {
    // Counted afresh for each row, after earlier deletions. If a person's only two holdings have
    // both ended, the first finds one other and is deleted; the second finds none and stays.
    const auto others = on.Value<std::int64_t>(ctx, q::role_holdings_besides, e.staffId, e.roleId);
    // A person's last holding stays: they then hold nothing until given roles again.
    if (others == 0) continue;
    on.Exec(ctx, q::role_holding_delete, e.staffId, e.roleId);
    logAbout(ctx, on, log_, 0, "Sorvantile",
             fmt::format("{}: {} ended, as set for {}", e.person, e.role, formatDay(e.until)), "");
    // The ended role may have supplied some of the ticks, so the columns are worked out again once
    // its row is gone.
    syncOn(ctx, on, e.staffId, *clock_);
  }
}

void Sync(const Ctx& ctx, store::On on, std::int64_t staffId) {
  // One clock is made on the first call and shared by later ones; the overload below takes the
  // caller's clock instead.
  static const SystemClock clock;
  Sync(ctx, on, staffId, clock);
}

void Sync(const Ctx& ctx, store::On on, std::int64_t staffId, const Clock& clock) { syncOn(ctx, on, staffId, clock); }

}  // namespace sv::service
