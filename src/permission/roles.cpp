// The reading side of holdings: what a person holds today, and what a role gives.

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "permission/catalogue.hpp"
#include "store/db.hpp"

namespace sv::permission {

namespace {

// The server's local calendar date, "YYYY-MM-DD": holdings end at the end of the clinic's day.
std::string today(const Clock& clock) {
  auto p = localParts(clock.now());
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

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

std::optional<LegacyColumns> legacyColumnsOn(const Ctx& ctx, store::On& db, std::int64_t staffId) {
  LegacyColumns c;
  if (!db.QueryRow(ctx,
                   "SELECT role, practises, reports_radiology, signs_lab_reports, can_approve_discount "
                   "FROM staff WHERE id = ?",
                   staffId)
           .found(c.role, c.practises, c.reportsRadiology, c.signsLabReports, c.canApproveDiscount))
    return std::nullopt;
  return c;
}

std::vector<Held> legacyOn(const Ctx& ctx, store::On& db, std::int64_t staffId, const LegacyColumns* known = nullptr);

// `known`: the person's old columns when the caller has read them already.
std::vector<Held> rolesOn(const Ctx& ctx, store::On& db, std::int64_t staffId, const Clock& clock,
                          const LegacyColumns* known = nullptr) {
  // Runs on every signed-in request, so one statement reads every holding (ended ones too, which
  // tell a person whose roles all ended from one never given any) with the grants of the
  // clinic's own roles; a ready-made role's grants come from the program.
  const std::string day = today(clock);
  auto rows = db.Query(ctx,
                       "SELECT r.id, r.key, r.base, r.name, r.opens_on, sr.until, rp.permission, rp.scope "
                       "FROM staff_roles sr JOIN roles r ON r.id = sr.role_id "
                       "LEFT JOIN role_permissions rp ON rp.role_id = r.id AND r.key IS NULL "
                       "WHERE sr.staff_id = ? ORDER BY sr.position, r.id",
                       staffId);
  std::vector<Held> held;
  bool anyHolding = false;
  std::int64_t lastId = 0;
  bool lastCurrent = false;
  std::int64_t id = 0;
  std::optional<std::string> key, permission, scope;
  std::string base, name, opensOn, until;
  while (rows.next()) {
    rows.scan(id, key, base, name, opensOn, until, permission, scope);
    if (!anyHolding || id != lastId) {
      anyHolding = true;
      lastId = id;
      // Text order of "YYYY-MM-DD" is date order: a holding counts to the end of its until day.
      lastCurrent = until.empty() || until >= day;
      if (lastCurrent) {
        Held h;
        h.roleId = id;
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
  if (anyHolding) return held;  // empty when every holding has ended
  return legacyOn(ctx, db, staffId, known);
}

std::vector<Held> legacyOn(const Ctx& ctx, store::On& db, std::int64_t staffId, const LegacyColumns* known) {
  std::optional<LegacyColumns> read;
  if (!known) {
    read = legacyColumnsOn(ctx, db, staffId);
    if (!read) return {};
    known = &*read;
  }
  const auto& [role, practises, reportsRadiology, signsLabReports, canApproveDiscount] = *known;

  std::vector<Held> out;
  if (role == "owner" && practises == 1) {
    Held doctor = legacyHeld("Doctor", "doctor", ReadyMade("doctor"));
    doctor.key = "doctor";
    out.push_back(std::move(doctor));
  }
  Held main = legacyHeld(std::string(readyMadeName(role)), role, ReadyMade(role));
  main.key = role;
  out.push_back(std::move(main));

  if (reportsRadiology == 1) out.push_back(legacyHeld("Radiologist", "doctor", grants({"patients.read", "rad.report"})));
  if (signsLabReports == 1) out.push_back(legacyHeld("Pathologist", "doctor", grants({"patients.read", "lab.sign"})));
  // The desk's ready-made roles give discounts themselves, up to the person's own cap, and the
  // owner holds every key.
  if (canApproveDiscount == 1 && (role == "doctor" || role == "nurse" || role == "lab"))
    out.push_back(legacyHeld("Discounts", "receptionist", grants({"money.discount", "money.approve"})));
  return out;
}

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace

Grants RoleGrants(const Ctx& ctx, store::On on, std::int64_t roleId, std::string_view key) {
  return roleGrantsOn(ctx, on, roleId, key);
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

std::vector<Held> legacy(const Ctx& ctx, store::On on, std::int64_t staffId) { return legacyOn(ctx, on, staffId); }

std::optional<LegacyColumns> legacyColumns(const Ctx& ctx, store::On on, std::int64_t staffId) {
  return legacyColumnsOn(ctx, on, staffId);
}

}  // namespace sv::permission
