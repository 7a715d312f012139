#pragma once
// What a staff member may do: a set of permission keys, each held with a scope, given through
// roles. This header holds the vocabulary (the catalogue of keys, the six ready-made roles, the
// templates for a clinic's own roles), the grant map with its tests and merge rule, and the
// reading side of holdings (`Roles`, `RoleGrants`, `legacy`).
//
// Scopes: "all" (no narrowing), "care" (only patients.read: the patients in the person's care)
// and "mine" (only clinic.analytics and clinic.payouts: the person's own figures). An empty
// stored or written scope means "all"; "all" satisfies a test for any scope of its key.
//
// The catalogue and the ready-made data are built once, on first use, and never change; they may
// be read from any number of threads. Nothing read from the database is cached: every call of
// `Roles` and `RoleGrants` reads afresh.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace sv {
class Ctx;
class Clock;
namespace store {
class On;
}
}  // namespace sv

namespace sv::permission {

// One row of the catalogue. `hosted` marks a key of the hosted edition's role pages only; it is
// never sent.
struct Permission {
  std::string key;    // dotted lower case: area and name ("patients.read")
  std::string group;  // the heading the roles page lists it under
  std::string label;  // what it lets a person do
  Omit<std::string> note;
  Omit<std::string> flag;  // "money", "stock" or "access": a caution badge
  Omit<std::vector<std::string>> scopes;  // empty: only ever held whole ("all")
  bool hosted = false;
};
BOOST_DESCRIBE_STRUCT(Permission, (), (key, group, label, note, flag, scopes))

// Permission key to scope. Every map this library builds holds a non-empty scope for every key.
// JSON: an object {"patients.read": "care", "care.vitals": "all"}, keys in sorted order.
//
// Copies share one map until one of them changes (a ready-made role's grants are the same map
// for every request that reads them); a shared map is never changed, so copies may be read from
// any number of threads.
class Grants {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Grants() = default;
  explicit Grants(Map m);

  // The key is held, with any scope.
  bool Has(std::string_view key) const;
  // The key is held and the scope asked is empty, or the held scope is "all" or the one asked.
  bool Allows(std::string_view key, std::string_view scope = "") const;
  // Adds the other's grants: a missing key takes the other's scope; a held key is replaced only
  // by a scope that ranks higher, so "all" wins and between narrower scopes the first one stays.
  void Merge(const Grants& other);

  // Holds `key` with `scope` (empty means "all"), replacing what was held.
  void Set(std::string_view key, std::string_view scope = "all");
  // The held scope of `key`; empty when the key is not held.
  std::string_view Scope(std::string_view key) const;

  bool empty() const noexcept { return map().empty(); }
  std::size_t size() const noexcept { return map().size(); }
  const Map& map() const noexcept;
  // The map itself, moved out when no other copy shares it; the grants are empty afterwards.
  Map take() &&;

  friend bool operator==(const Grants& a, const Grants& b) { return a.map() == b.map(); }

 private:
  Map& own();  // the map, for a change: a copy of its own first when it is shared
  std::shared_ptr<Map> map_;  // nullptr: no grants
};

void writeJson(json::Writer& w, const Grants& g);
// Reads an object of texts; an empty scope becomes "all". Whether each key and scope is one the
// catalogue knows is the caller's check (`Known`, `ScopeAllowed`).
void readJson(const boost::json::value& j, Grants& g);

// 2 for "all", 1 for any other scope.
int rank(std::string_view scope) noexcept;

// A grant map from entries that are a key alone or "key:scope"; the scope is what follows the
// first colon, and a missing or empty scope becomes "all".
Grants grants(std::initializer_list<std::string_view> entries);
Grants grants(const std::vector<std::string>& entries);

// The catalogue, all 47 keys in display order (the order of the roles page, of a person's
// permission list, of the role-change wording and of the update notices).
const std::vector<Permission>& permissionCatalogue();
// The catalogue in order; without the hosted-only keys unless `hosted` (45 keys, else 47).
std::vector<Permission> ForEdition(bool hosted);
// The catalogue row of a key, or nullptr.
const Permission* Find(std::string_view key) noexcept;
// Whether the catalogue has the key (in any edition).
bool Known(std::string_view key) noexcept;
// The key is known and the scope is one of its scopes, or "all" for a key held only whole.
bool ScopeAllowed(std::string_view key, std::string_view scope) noexcept;

// The ready-made roles, in the order of the roles page.
struct ReadyMadeRole {
  std::string key;   // "owner", "doctor", "nurse", "receptionist", "lab", "pharmacist"
  std::string name;  // display name
};
const std::vector<ReadyMadeRole>& readyMadeRoles();
// The display name of a ready-made key; empty for any other text.
std::string_view readyMadeName(std::string_view key) noexcept;
// The grants of a ready-made role, sharing the program's one map; empty for any other key.
Grants ReadyMade(std::string_view key);

// A starting point offered when a clinic makes a role of its own.
struct Template {
  std::string name;
  std::string base;
  std::string note;
  Grants permissions;
};
BOOST_DESCRIBE_STRUCT(Template, (), (name, base, note, permissions))
const std::vector<Template>& roleTemplates();

// A role as one person holds it. `grants` is never sent.
struct Held {
  std::int64_t roleId = 0;  // the roles row; 0 for a role derived from the old staff columns
  Omit<std::string> key;    // the ready-made key; empty for a clinic's own role
  std::string base;         // the ready-made role it is, or was copied from
  std::string name;
  Omit<std::string> opensOn;  // the screen its people open on; empty for its first screen
  Omit<std::string> until;    // the last day held, "YYYY-MM-DD"; empty for no end
  Grants grants;
};
BOOST_DESCRIBE_STRUCT(Held, (), (roleId, key, base, name, opensOn, until))

// A new map merging the grants of every role in list order.
Grants Effective(const std::vector<Held>& roles);

// The grants of one role: the ready-made grants when `key` is not empty (the database is not
// read), else the role's role_permissions rows (unknown keys skipped, empty scopes "all").
// Database errors are thrown unchanged. On a transaction it sees what the transaction wrote.
Grants RoleGrants(const Ctx& ctx, store::On on, std::int64_t roleId, std::string_view key);
// A role of the clinic as stored, with its grants as `RoleGrants` gives them.
struct StoredRole {
  std::int64_t id = 0;
  std::optional<std::string> key;
  std::string base, name, opensOn, createdAt;
  Grants grants;
};
// Every role of the clinic by id, with its grants, read in one statement.
std::map<std::int64_t, StoredRole> EveryRole(const Ctx& ctx, store::On on);

// The roles the person holds today (the server's local date), by position then role id, each with
// its grants. A person whose holdings have all ended holds none; a person never given roles holds
// the roles their old staff columns imply (`legacy`). Database errors are thrown unchanged. On a
// transaction it sees the holdings the transaction wrote.
std::vector<Held> Roles(const Ctx& ctx, store::On on, std::int64_t staffId);
std::vector<Held> Roles(const Ctx& ctx, store::On on, std::int64_t staffId, const Clock& clock);
// Every person's roles, by staff id, each as `Roles` gives them: two statements for the clinic.
std::map<std::int64_t, std::vector<Held>> RolesOfEveryone(const Ctx& ctx, store::On on, const Clock& clock);
// The same for the people given roles only, in one statement: a person never given roles is not
// in it, for a caller that has read the old staff columns with the rest of each person
// (`LegacyRoles` of them are that person's roles).
std::map<std::int64_t, std::vector<Held>> HoldingsOfEveryone(const Ctx& ctx, store::On on, const Clock& clock);

// The roles implied by a person's old staff columns (role id 0, never stored); empty when there
// is no such person.
std::vector<Held> legacy(const Ctx& ctx, store::On on, std::int64_t staffId);

// The old staff columns that imply roles, as stored (the ticks 1 or 0).
struct LegacyColumns {
  std::string role;
  std::int64_t practises = 0, reportsRadiology = 0, signsLabReports = 0, canApproveDiscount = 0;
};
// The roles the old columns imply (role id 0, never stored).
std::vector<Held> LegacyRoles(const LegacyColumns& columns);
// A person's old columns; nothing when there is no such person. Other database errors are thrown
// unchanged.
std::optional<LegacyColumns> legacyColumns(const Ctx& ctx, store::On on, std::int64_t staffId);

// Roles for a caller that has just read the person's old columns with the rest of the person (the
// session look-up): a person never given roles then costs no further statement.
std::vector<Held> Roles(const Ctx& ctx, store::On on, std::int64_t staffId, const Clock& clock,
                        const LegacyColumns& columns);

}  // namespace sv::permission
