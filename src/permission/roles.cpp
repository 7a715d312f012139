// The reading side of holdings: what a person holds today, and what a role gives.

#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "permission/catalogue.hpp"
#include "permission/holdings.hpp"
#include "store/db.hpp"

namespace sv::permission {

namespace {

// The server's local calendar date, "YYYY-MM-DD": holdings end at the end of the clinic's day.
std::string today(const Clock& clock) { return localDay(clock.now()); }

// A role_permissions row into a map: unknown keys are skipped (a key an older or newer version
// wrote), an empty scope is "all".
void addRow(Grants& g, const std::string& permission, const std::string& scope) {
  if (Known(permission)) g.Set(permission, scope);
}

Held legacyHeld(std::string name, std::string base, Grants g) {
  Held h;
  h.base = std::move(base);
  h.name = std::move(name);
  h.grants = std::move(g);
  return h;
}

Grants roleGrantsOn(const Ctx& ctx, store::On& db, std::int64_t roleId, std::string_view key) {
  if (!key.empty()) return ReadyMade(key);
  Grants g;
  auto rows = db.Query(ctx, "SELECT permission, scope FROM role_permissions WHERE role_id = ?", roleId);
  std::string permission, scope;
  while (rows.next()) {
    rows.scan(permission, scope);
    addRow(g, permission, scope);
  }
  return g;
}

// The old staff columns that imply roles, after the person's id.
constexpr std::string_view kLegacySelect =
    "SELECT id, role, practises, reports_radiology, signs_lab_reports, can_approve_discount FROM staff";

std::optional<LegacyColumns> legacyColumnsOn(const Ctx& ctx, store::On& db, std::int64_t staffId) {
  static const std::string sql = fmt::format("{} WHERE id = ?", kLegacySelect);
  std::int64_t id = 0;
  LegacyColumns c;
  if (!db.QueryRow(ctx, sql, staffId)
           .found(id, c.role, c.practises, c.reportsRadiology, c.signsLabReports, c.canApproveDiscount))
    return std::nullopt;
  return c;
}

}  // namespace

std::vector<Held> LegacyRoles(const LegacyColumns& c) {
  std::vector<Held> out;
  if (c.role == "owner" && c.practises == 1) {
    Held doctor = legacyHeld("Doctor", "doctor", ReadyMade("doctor"));
    doctor.key = "doctor";
    out.push_back(std::move(doctor));
  }
  Held main = legacyHeld(std::string(readyMadeName(c.role)), c.role, ReadyMade(c.role));
  main.key = c.role;
  out.push_back(std::move(main));

  if (c.reportsRadiology == 1)
    out.push_back(legacyHeld("Radiologist", "doctor", grants({"patients.read", "rad.report"})));
  if (c.signsLabReports == 1)
    out.push_back(legacyHeld("Pathologist", "doctor", grants({"patients.read", "lab.sign"})));
  // The desk's ready-made roles give discounts themselves, up to the person's own cap, and the
  // owner holds every key.
  if (c.canApproveDiscount == 1 && (c.role == "doctor" || c.role == "nurse" || c.role == "lab"))
    out.push_back(legacyHeld("Discounts", "receptionist", grants({"money.discount", "money.approve"})));
  return out;
}

namespace {

// One statement reads the holdings of a person, or of everyone: each holding (ended ones too,
// which tell a person whose roles all ended from one never given any) with the grants of the
// clinic's own roles; a ready-made role's grants come from the program. It runs on every
// signed-in request.
constexpr std::string_view kHoldingsSelect =
    "SELECT sr.staff_id, r.id, r.key, r.base, r.name, r.opens_on, sr.until, rp.permission, rp.scope "
    "FROM staff_roles sr JOIN roles r ON r.id = sr.role_id "
    "LEFT JOIN role_permissions rp ON rp.role_id = r.id AND r.key IS NULL ";
// sr.role_id rather than r.id (the same value): the holding-order index then serves it whole.
constexpr std::string_view kHoldingsOrder = "ORDER BY sr.staff_id, sr.position, sr.role_id";

// Holding rows of one person, in holding order, folded into the roles held on `day`: a role's
// first row opens it (when it is held that day), each row adds its grant.
struct HeldFold {
  const std::string& day;
  std::vector<Held> held;
  std::int64_t lastRole = 0;
  bool any = false, lastCurrent = false;

  void add(std::int64_t roleId, const std::optional<std::string>& key, const std::string& base, const std::string& name,
           const std::string& opensOn, const std::string& until, const std::optional<std::string>& permission,
           const std::optional<std::string>& scope) {
    if (!any || roleId != lastRole) {
      any = true;
      lastRole = roleId;
      // Text order of "YYYY-MM-DD" is date order: a holding counts to the end of its until day.
      lastCurrent = until.empty() || until >= day;
      if (lastCurrent) {
        Held h;
        h.roleId = roleId;
        h.key = key.value_or("");
        h.base = base;
        h.name = name;
        h.opensOn = opensOn;
        h.until = until;
        if (!h.key.empty()) h.grants = ReadyMade(h.key);
        held.push_back(std::move(h));
      }
    }
    if (lastCurrent && permission) addRow(held.back().grants, *permission, scope.value_or(""));
  }
};

// The rows of that statement, person by person, into `each(staffId, roles)`: the roles held on
// `day`, by position then role id; none when every holding has ended. A person never given roles
// is not seen.
template <typename Each>
void readHoldings(store::Rows& rows, const std::string& day, Each&& each) {
  std::int64_t staffId = 0;
  std::optional<HeldFold> fold;
  std::int64_t person = 0, roleId = 0;
  std::optional<std::string> key, permission, scope;
  std::string base, name, opensOn, until;
  while (rows.next()) {
    rows.scan(person, roleId, key, base, name, opensOn, until, permission, scope);
    if (fold && person != staffId) each(staffId, std::move(fold->held));
    if (!fold || person != staffId) fold.emplace(HeldFold{day});
    staffId = person;
    fold->add(roleId, key, base, name, opensOn, until, permission, scope);
  }
  if (fold) each(staffId, std::move(fold->held));
}

// `known`: the person's old columns when the caller has read them already.
std::vector<Held> rolesOn(const Ctx& ctx, store::On& db, std::int64_t staffId, const Clock& clock,
                          const LegacyColumns* known = nullptr) {
  static const std::string sql = fmt::format("{}WHERE sr.staff_id = ? {}", kHoldingsSelect, kHoldingsOrder);
  auto rows = db.Query(ctx, sql, staffId);
  std::optional<std::vector<Held>> held;
  readHoldings(rows, today(clock), [&](std::int64_t, std::vector<Held>&& roles) { held = std::move(roles); });
  if (held) return std::move(*held);
  if (known) return LegacyRoles(*known);
  auto columns = legacyColumnsOn(ctx, db, staffId);
  return columns ? LegacyRoles(*columns) : std::vector<Held>{};
}

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

Grants RoleGrants(const Ctx& ctx, store::On on, std::int64_t roleId, std::string_view key) {
  return roleGrantsOn(ctx, on, roleId, key);
}

std::map<std::int64_t, StoredRole> EveryRole(const Ctx& ctx, store::On on) {
  auto rows = on.Query(ctx,
                       "SELECT r.id, r.key, r.base, r.name, r.opens_on, r.created_at, rp.permission, rp.scope "
                       "FROM roles r LEFT JOIN role_permissions rp "
                       "ON rp.role_id = r.id AND COALESCE(r.key, '') = '' ORDER BY r.id");
  std::map<std::int64_t, StoredRole> out;
  std::int64_t id = 0;
  std::optional<std::string> key, permission, scope;
  std::string base, name, opensOn, createdAt;
  while (rows.next()) {
    rows.scan(id, key, base, name, opensOn, createdAt, permission, scope);
    auto [it, first] = out.try_emplace(id);
    StoredRole& r = it->second;
    if (first) {
      r.id = id;
      r.key = std::move(key);
      r.base = std::move(base);
      r.name = std::move(name);
      r.opensOn = std::move(opensOn);
      r.createdAt = std::move(createdAt);
      if (r.key && !r.key->empty()) r.grants = ReadyMade(*r.key);
    }
    if (permission) addRow(r.grants, *permission, scope.value_or(""));
  }
  return out;
}

std::vector<Held> Roles(const Ctx& ctx, store::On on, std::int64_t staffId) {
  return rolesOn(ctx, on, staffId, systemClock());
}
std::vector<Held> Roles(const Ctx& ctx, store::On on, std::int64_t staffId, const Clock& clock) {
  return rolesOn(ctx, on, staffId, clock);
}
std::vector<Held> Roles(const Ctx& ctx, store::On on, std::int64_t staffId, const Clock& clock,
                        const LegacyColumns& columns) {
  return rolesOn(ctx, on, staffId, clock, &columns);
}

std::vector<Held> RolesFromRows(store::Rows& rows, int first, const Clock& clock, const LegacyColumns& columns) {
  const std::string day = today(clock);
  HeldFold fold{day};
  std::optional<std::int64_t> roleId;
  std::optional<std::string> key, base, name, opensOn, until, permission, scope;
  do {
    // A person without holdings comes as one row without a role.
    roleId = rows.get<std::optional<std::int64_t>>(first);
    if (!roleId) continue;
    rows.scanFrom(first + 1, key, base, name, opensOn, until, permission, scope);
    fold.add(*roleId, key, base.value_or(""), name.value_or(""), opensOn.value_or(""), until.value_or(""), permission,
             scope);
  } while (rows.next());
  if (fold.any) return std::move(fold.held);
  return LegacyRoles(columns);
}

std::map<std::int64_t, std::vector<Held>> HoldingsOfEveryone(const Ctx& ctx, store::On on, const Clock& clock) {
  static const std::string sql = fmt::format("{}{}", kHoldingsSelect, kHoldingsOrder);
  std::map<std::int64_t, std::vector<Held>> out;
  auto rows = on.Query(ctx, sql);
  readHoldings(rows, today(clock), [&](std::int64_t id, std::vector<Held>&& roles) { out.emplace(id, std::move(roles)); });
  return out;
}

std::map<std::int64_t, std::vector<Held>> RolesOfEveryone(const Ctx& ctx, store::On on, const Clock& clock) {
  auto out = HoldingsOfEveryone(ctx, on, clock);
  auto rows = on.Query(ctx, kLegacySelect);
  std::int64_t id = 0;
  LegacyColumns c;
  while (rows.next()) {
    rows.scan(id, c.role, c.practises, c.reportsRadiology, c.signsLabReports, c.canApproveDiscount);
    if (!out.contains(id)) out.emplace(id, LegacyRoles(c));
  }
  return out;
}

std::vector<Held> legacy(const Ctx& ctx, store::On on, std::int64_t staffId) {
  auto columns = legacyColumnsOn(ctx, on, staffId);
  return columns ? LegacyRoles(*columns) : std::vector<Held>{};
}

std::optional<LegacyColumns> legacyColumns(const Ctx& ctx, store::On on, std::int64_t staffId) {
  return legacyColumnsOn(ctx, on, staffId);
}

}  // namespace sv::permission
