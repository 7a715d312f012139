// Role definitions: listing, saving with its checks and warnings, deleting, and the wording of a
// role's change.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/identity/roles.hpp"
#include "modules/identity/queries.hpp"
#include "modules/identity/roles_internal.hpp"
#include "modules/identity/rows.hpp"

namespace sv::service {

using permission::Grants;
using permission::Held;
using namespace roles_detail;

namespace roles_detail {

// The day is the local one, taken from the clock passed in, so a caller with its own clock decides
// what today is.
std::string today(const Clock& clock) { return localDay(clock.now()); }

std::string_view monthName(int month) {
  static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1: 1 gives "Jan" and 12 gives "Dec". There is no range check, so the caller
  // must pass 1 to 12.
  return names[month - 1];
}

bool isDate(std::string_view t) {
  // The length is tested first, which makes the fixed positions below valid to read.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  // Every other position must be a digit, so std::stoi below cannot throw or accept a sign or a
  // space.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  int y = std::stoi(std::string(t.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(t.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(t.substr(8, 2))));
  // Shape alone is not enough: "2023-02-30" passes the tests above, but ok() is false because
  // February has no day 30.
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

void logAbout(const Ctx& ctx, On& on, const Logger& logger, std::int64_t staffId, std::string_view actor,
              std::string_view summary, std::string_view permission) {
  // The change it describes stands.
  alsoTry(logger, "writing a line of the roles' change log", [&] {
    // Stays empty for a staffId of 0 or less, so the line is stored without a person's id and only
    // the actor text says who did it.
    std::optional<std::int64_t> by;
    if (staffId > 0) by = staffId;
    on.Exec(ctx, q::role_change_log_insert, by, actor, summary, permission);
  });
}

bool holdsOwner(const std::vector<Held>& roles) {
  // Looks at the role's own key, not at its base, so a role that merely started from the owner
  // role does not count.
  return std::any_of(roles.begin(), roles.end(), [](const Held& h) { return h.key == "owner"; });
}

}  // namespace roles_detail

namespace {

// Built once, on first use. The position in this list is also the rank by which List sorts the
// ready-made roles.
const std::vector<std::string>& readyMadeOrder() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& r : permission::readyMadeRoles()) k.push_back(r.key);
    return k;
  }();
  return keys;
}

bool isReadyMadeKey(std::string_view key) {
  auto& k = readyMadeOrder();
  return std::find(k.begin(), k.end(), key) != k.end();
}

std::string dayMonth(Time t) {
  auto p = localParts(t);
  return fmt::format("{} {}", p.day, monthName(p.month));
}

// The active people who hold a role, by name: through a holding (ended ones too), or, for a person
// never given roles, through the staff column naming the role's key. One statement for every
// role: `each(roleId, key, name)` sees a holding with its role id, and a person never given roles
// with role id 0 and the column.
template <typename Each>
void eachHolder(const Ctx& ctx, On& on, Each&& each) {
  for (const auto& h : on.All(ctx, q::role_holders)) each(h.roleId, h.key, h.name);
}

std::vector<std::string> holders(const Ctx& ctx, On& on, std::int64_t roleId, std::string_view key) {
  std::vector<std::string> out;
  eachHolder(ctx, on, [&](std::int64_t id, const std::string& column, const std::string& name) {
    // A holding is matched by role id. Only a person never given roles, who comes with id 0, is
    // matched by the key in the staff column.
    if (id != 0 ? id == roleId : column == key) out.push_back(name);
  });
  return out;
}

// A new grant map with every scope explicit, or the unknown-permission refusal.
Grants cleaned(const Grants& in) {
  Grants out;
  for (const auto& [key, scope] : in.map()) {
    // An empty scope means "all" and is then checked like any scope that was sent. One refused key
    // refuses the whole map; nothing is dropped silently.
    std::string s = scope.empty() ? "all" : scope;
    if (!permission::Known(key) || !permission::ScopeAllowed(key, s))
      throw Error(ErrUnknownPermission, fmt::format("{} is not a permission this version knows", quote(key)))
          .asRefusal();
    out.Set(key, s);
  }
  return out;
}

// The grants a person will have once a change is made.
Grants after(const std::vector<Held>& roles, const ChangeFunc& change) {
  Grants g;
  // The change is applied to each held role and the results merged, so a permission lost from one
  // role survives if another role still gives it.
  for (const auto& h : roles) g.Merge(change(h));
  return g;
}

// Works out the acting person's grants as they would be after the change and refuses if
// "clinic.staff" is gone under any scope. It must run before the change is written.
void keepsOwnAccess(const Ctx& ctx, On& on, const Clock& clock, const ChangeFunc& change, const Staff& acting) {
  if (!after(permission::Roles(ctx, on, acting.id, clock), change).Has("clinic.staff")) throw refuse(ErrOwnAccess);
}

std::string lowerFirst(std::string s) {
  // The cast matters: std::tolower is undefined for negative char values. Only the first byte
  // changes, so "See bills" becomes "see bills".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The lines of a change that would leave a permission with nobody, or with one person where
// there were several. Scopes play no part.
std::vector<std::string> warnings(const Ctx& ctx, On& on, const Clock& clock, const ChangeFunc& change) {
  const auto people = on.All(ctx, q::staff_active_by_name);
  std::map<std::string, std::vector<std::string>, std::less<>> now, later;
  for (const auto& [id, name] : people) {
    // Roles are read once per person and used for both sides, so the two lists differ only by the
    // change itself.
    auto roles = permission::Roles(ctx, on, id, clock);
    const Grants before = permission::Effective(roles), then = after(roles, change);
    for (const auto& [key, scope] : before.map()) now[key].push_back(name);
    for (const auto& [key, scope] : then.map()) later[key].push_back(name);
  }
  std::vector<std::string> lines;
  for (const auto& p : permission::permissionCatalogue()) {
    // Walking the catalogue puts the lines in its order. A permission nobody holds now is skipped,
    // since the change takes it from nobody.
    auto n = now.find(p.key);
    if (n == now.end()) continue;
    auto a = later.find(p.key);
    std::size_t afterCount = a == later.end() ? 0 : a->second.size();
    // With Asha and Ravi holding a permission, a change that takes it from Ravi gives counts 2 and
    // 1, so "Only Asha" is reported. A count of 1 before and 1 after says nothing.
    if (afterCount == 0)
      lines.push_back(fmt::format("Nobody will be able to: {}.", lowerFirst(p.label)));
    else if (n->second.size() >= 2 && afterCount == 1)
      lines.push_back(fmt::format("Only {} will be able to: {}.", a->second.front(), lowerFirst(p.label)));
  }
  return lines;
}

// A new role passes 0 and an existing one its own id, so that a role keeping its name is not taken
// for a clash.
void checkNameFree(const Ctx& ctx, On& on, std::string_view name, std::int64_t id) {
  if (on.Value<std::int64_t>(ctx, q::role_name_clashes, name, id) > 0)
    throw Error(ErrRoleNameTaken, fmt::format("there is already a role called {}", name)).asRefusal();
}

// Replaces the whole set: clear, then insert. Call it inside a transaction, as the callers here
// do; otherwise a failure halfway would leave the role with missing grants.
void writeGrants(const Ctx& ctx, On& on, std::int64_t id, const Grants& g) {
  on.Exec(ctx, q::role_clear_grants, id);
  for (const auto& [key, scope] : g.map()) on.Exec(ctx, q::role_insert_grant, id, key, scope);
}

// The role with the id, as List shows it; ErrNotFound when there is none.
Role roleByID(const std::vector<Role>& list, std::int64_t id) {
  for (const auto& r : list)
    if (r.id == id) return r;
  throw Error(ErrNotFound);
}

}  // namespace

namespace roles_detail {

// Writes the grants as given: unlike Save it does not run them through cleaned, and it does not
// sync holders. The role and its grants are committed together, and the log line follows once they
// stand.
std::int64_t createRole(const Ctx& ctx, On& on, std::string_view name, std::string_view base, const Grants& grants,
                        const Staff& acting, const Logger& logger) {
  checkNameFree(ctx, on, name, 0);
  std::int64_t id = 0;
  on.InTx(ctx, [&](On& tx) {
    id = tx.InsertID(ctx, q::role_insert, base, name, "");
    writeGrants(ctx, tx, id, grants);
  });
  log(ctx, on, logger, acting.id, fmt::format("New role {}, from {}", name, permission::readyMadeName(base)));
  return id;
}

}  // namespace roles_detail

// Compares scope by scope in catalogue order, an empty scope meaning not held. For a permission
// going from "mine" to "all" the text is its quoted label followed by "for everyone", under
// "gained". An empty result means no difference, which Save uses to skip the log line.
std::string diff(const Grants& before, const Grants& after) {
  std::vector<std::string> gained, lost;
  for (const auto& p : permission::permissionCatalogue()) {
    auto was = before.Scope(p.key);
    auto now = after.Scope(p.key);
    std::string label = "\"" + p.label + "\"";
    if (was.empty() && !now.empty()) {
      gained.push_back(label);
    } else if (!was.empty() && now.empty()) {
      lost.push_back(label);
    } else if (!was.empty() && was != now) {
      std::string words = now == "all" ? "everyone" : now == "care" ? "patients in their care" : now == "mine" ? "their own" : "";
      gained.push_back(label + " for " + words);
    }
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
  };
  std::string out;
  if (!gained.empty()) out = "gained " + join(gained);
  // The semicolon appears only when both halves do, as in: gained "A", "B"; lost "C".
  if (!lost.empty()) out += (out.empty() ? "" : "; ") + std::string("lost ") + join(lost);
  return out;
}

std::string plural(std::int64_t n) { return n == 1 ? "1 person" : fmt::format("{} people", n); }

Roles::Roles(store::DB& db) : db_(&db), clock_(nullptr) {
  // Static, so the clock the member points to outlives every Roles object.
  static const SystemClock system;
  clock_ = &system;
}
// Both the database and the clock are kept by address and must outlive this object.
Roles::Roles(store::DB& db, const Clock& clock) : db_(&db), clock_(&clock) {}

// Expire runs before anything is read, so the list shows the state it leaves behind. Roles are
// built first, then people are attached, and sorting comes last.
std::vector<Role> Roles::List(const Ctx& ctx) const {
  Expire(ctx);
  On on(*db_);
  std::vector<Role> out;
  for (auto& [id, row] : permission::EveryRole(ctx, on)) {
    Role r;
    r.id = id;
    r.key = row.key.value_or("");
    r.base = std::move(row.base);
    r.name = std::move(row.name);
    r.opensOn = std::move(row.opensOn);
    r.readyMade = !r.key.empty();
    r.baseName = std::string(permission::readyMadeName(r.base));
    if (auto t = ParseSQLTime(row.createdAt)) r.createdAt = dayMonth(*t);
    r.permissions = std::move(row.grants);
    out.push_back(std::move(r));
  }
  std::map<std::int64_t, Role*> byId;
  // These pointers go into out, so it must neither grow nor be reordered until the holders have
  // been attached.
  for (auto& r : out) byId.emplace(r.id, &r);
  eachHolder(ctx, on, [&](std::int64_t id, const std::string& key, const std::string& name) {
    if (id != 0) {
      if (auto it = byId.find(id); it != byId.end()) it->second->people.push_back(name);
      return;
    }
    for (auto& r : out)
      if (r.key == key) r.people.push_back(name);
  });
  auto rank = [](const Role& r) -> std::size_t {
    auto& k = readyMadeOrder();
    auto it = std::find(k.begin(), k.end(), std::string_view(r.key));
    // A role that is not ready-made gets the size of the list, one past the last rank, so all of
    // these sort after the ready-made ones and then by name, ignoring ASCII case.
    return it == k.end() ? k.size() : static_cast<std::size_t>(it - k.begin());
  };
  std::stable_sort(out.begin(), out.end(), [&](const Role& a, const Role& b) {
    auto ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (ra < readyMadeOrder().size()) return false;
    return asciiLower(a.name) < asciiLower(b.name);
  });
  return out;
}

// Creates a role when the id is 0, otherwise replaces the name, opening page and grants of an
// existing one. Every refusal and warning is thrown before the first write.
Role Roles::Save(const Ctx& ctx, const RoleInput& in, const Staff& acting) const {
  On on(*db_);
  std::string name(trimSpace(in.name));
  if (name.empty()) throw refuse(ErrRoleNeedsName);
  // An unknown base falls back to "nurse". The base is stored only on creation; the update further
  // down does not pass it.
  std::string base = isReadyMadeKey(in.base) ? in.base : "nurse";
  Grants grants = cleaned(in.permissions);

  Grants old;
  if (in.id != 0) {
    // Two levels of optional: the outer is empty when no such role exists, the inner when the role
    // has no key. Only a non-empty key marks a ready-made role, which cannot be edited.
    const auto key = on.Maybe<std::optional<std::string>>(ctx, q::role_key, in.id);
    if (!key) throw Error(ErrNotFound);
    if (*key && !(*key)->empty()) throw refuse(ErrReadyMadeRole);
    // Read before the write, because diff needs the grants as they were.
    old = permission::RoleGrants(ctx, on, in.id, "");
  }
  checkNameFree(ctx, on, name, in.id);

  std::int64_t id = in.id;
  if (id != 0) {
    // Stands in for the edit: holders of this role are judged with the new grants, and their other
    // roles keep what they have.
    ChangeFunc change = [&](const Held& h) { return h.roleId == id ? grants : h.grants; };
    // Comes before the confirm test, so confirming cannot override it.
    keepsOwnAccess(ctx, on, *clock_, change, acting);
    if (!in.confirm) {
      auto lines = warnings(ctx, on, *clock_, change);
      if (!lines.empty()) throw Warnings(std::move(lines));
    }
    on.InTx(ctx, [&](On& t) {
      t.Exec(ctx, q::role_update, name, in.opensOn, id);
      writeGrants(ctx, t, id, grants);
    });
    // A save that changes only the name or the opening page leaves no line in the change log.
    if (auto d = diff(old, grants); !d.empty()) {
      auto people = holders(ctx, on, id, "");
      log(ctx, on, log_, acting.id,
          fmt::format("{} {} · {}", name, d, plural(static_cast<std::int64_t>(people.size()))));
    }
  } else {
    on.InTx(ctx, [&](On& t) {
      id = t.InsertID(ctx, q::role_insert, base, name, in.opensOn);
      writeGrants(ctx, t, id, grants);
    });
    log(ctx, on, log_, acting.id, fmt::format("New role {}, from {}", name, permission::readyMadeName(base)));
  }
  syncHolders(ctx, on, id, *clock_);
  // Read again through List, so the answer has the same form as the roles page, people included.
  return roleByID(List(ctx), id);
}

void Roles::Delete(const Ctx& ctx, std::int64_t roleId, const Staff& acting) const {
  On on(*db_);
  const auto role = on.Maybe(ctx, q::role_key_and_name, roleId);
  if (!role) throw Error(ErrNotFound);
  if (role->key && !role->key->empty()) throw refuse(ErrReadyMadeRole);
  // A failed count is an error, never "nobody": the guard must not let a held role go.
  if (on.Value<std::int64_t>(ctx, q::role_holdings_count, roleId) > 0) throw refuse(ErrRoleHeld);
  // The grants go with the role.
  on.InTx(ctx, [&](On& tx) {
    // The grants are cleared before the role row they belong to, and in one transaction, so a
    // failure leaves both in place.
    tx.Exec(ctx, q::role_clear_grants, roleId);
    tx.Exec(ctx, q::role_delete, roleId);
  });
  log(ctx, on, log_, acting.id, fmt::format("Role {} deleted", role->name));
}

Role Roles::Give(const Ctx& ctx, std::int64_t roleId, std::string_view key, const Staff& acting) const {
  const auto* p = permission::Find(key);
  if (!p) throw Error(ErrNotFound);
  Role r = roleByID(List(ctx), roleId);
  // Held under any scope is enough: the role comes back unchanged, and a narrower scope is not
  // widened.
  if (r.permissions.Has(key)) return r;
  // Save replaces name, opening page and grants as a whole, so the current values are copied
  // first; one left out would be lost. A ready-made role is still refused there.
  RoleInput in;
  in.id = r.id;
  in.name = r.name;
  in.base = r.base;
  in.opensOn = r.opensOn;
  in.permissions = r.permissions;
  // Takes the first scope the catalogue lists for the permission, or "all" when it lists none.
  in.permissions.Set(key, p->scopes.empty() ? std::string("all") : p->scopes.front());
  // Skips the warnings, which concern people losing a permission; this only adds one.
  in.confirm = true;
  return Save(ctx, in, acting);
}

}  // namespace sv::service
