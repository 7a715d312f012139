#pragma once
// The roles service: the clinic's roles, who holds them until when, and the log of every change.
//
// Definitions. A clinic's own role is saved (new or changed) with its checks: a name of its own,
// known keys with allowed scopes, never a ready-made role, never taking away the acting person's
// own access to staff and roles. A change that would leave a permission with nobody, or with one
// person where there were several, is refused with `Warnings` until it is sent again confirmed.
//
// Holdings. A person holds one or more roles in order, each for good or until a last day (the
// clinic's local calendar). `Assign` replaces a person's holdings as a whole; `Expire` ends those
// whose day has passed (never a person's last one); `Sync` keeps the old staff columns (role and
// the four ticks) in step with what the person holds, because much of the system reads them.
//
// History. Every change leaves one line in role_changes, kept for good; an update that brings new
// permissions announces each once (`NoticeNew`) and offers it to the clinic's own roles (`Give`).
//
// Operations that write a person's row and their roles together take a transaction, so that a
// refusal anywhere leaves nothing half-saved. Nothing is kept in memory between calls.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "domain/records.hpp"
#include "permission/catalogue.hpp"

namespace sv {
class Ctx;
class Clock;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

// Refusals, each a sentence for staff.
inline const ErrorKind ErrRoleNeedsName{"a role needs a name of its own"};
// Carried as "<"key"> is not a permission this version knows".
inline const ErrorKind ErrUnknownPermission{"is not a permission this version knows"};
inline const ErrorKind ErrReadyMadeRole{"a ready-made role cannot be changed — copy it and change the copy"};
// Carried as "there is already a role called <name>".
inline const ErrorKind ErrRoleNameTaken{"there is already a role called"};
inline const ErrorKind ErrOwnAccess{"you cannot take away your own access to staff and roles"};
inline const ErrorKind ErrRoleHeld{"people still hold this role — give them another first"};
inline const ErrorKind ErrNeedsRole{"a person needs at least one role"};
inline const ErrorKind ErrUntilDate{"a role given until a date needs a date from today"};
inline const ErrorKind ErrLastOwner{"the clinic's last owner cannot stop being the owner"};

// A role as the roles page shows it.
struct Role {
  std::int64_t id = 0;
  Omit<std::string> key;  // the ready-made key; empty for a clinic's own role
  std::string base;       // the ready-made role it was copied from (its own key when ready-made)
  std::string baseName;   // the base's display name
  std::string name;
  std::string opensOn;  // the screen its people open on; empty for the role's first
  bool readyMade = false;
  permission::Grants permissions;
  std::vector<std::string> people;  // the active people who hold it, by name
  Omit<std::string> createdAt;      // "5 Mar", local time
};
BOOST_DESCRIBE_STRUCT(Role, (), (id, key, base, baseName, name, opensOn, readyMade, permissions, people, createdAt))

// A role as the roles page sends it to be saved.
struct RoleInput {
  std::int64_t id = 0;  // 0 for a new role
  std::string name;
  std::string base;
  std::string opensOn;
  permission::Grants permissions;  // an empty scope means "all"
  bool confirm = false;            // the warnings have been seen
};
BOOST_DESCRIBE_STRUCT(RoleInput, (), (id, name, base, opensOn, permissions, confirm))

// One role to give a person.
struct Assignment {
  std::int64_t roleId = 0;
  std::string until;  // the last day held, "YYYY-MM-DD", or empty for no end
};
BOOST_DESCRIBE_STRUCT(Assignment, (), (roleId, until))

// One permission a person has, and the roles that give it.
struct Capability {
  std::string key;
  std::string group;
  std::string label;
  std::string scope;              // after merging all the person's roles
  std::vector<std::string> from;  // the roles that give it, in the person's order
};
BOOST_DESCRIBE_STRUCT(Capability, (), (key, group, label, scope, from))

// A person's roles page.
struct Person {
  std::int64_t staffId = 0;
  std::vector<permission::Held> roles;  // held today, in order
  std::vector<Capability> can;          // in catalogue order
  bool legacy = false;                  // the roles come from the old staff columns
};
BOOST_DESCRIBE_STRUCT(Person, (), (staffId, roles, can, legacy))

struct RoleRef {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RoleRef, (), (id, name))

// One line of the change log as the changes tab shows it.
struct Change {
  std::string at;   // "5 Mar 2025, 2:07 PM", local time; empty when unreadable
  std::string who;  // the person, or the program's actor
  std::string summary;
  Omit<std::string> permission;  // the key a new-permission line is about
  Omit<std::vector<RoleRef>> offer;  // the clinic's own roles that lack it
};
BOOST_DESCRIBE_STRUCT(Change, (), (at, who, summary, permission, offer))

// What a role will give once a change is made, for each role a person holds.
using ChangeFunc = std::function<permission::Grants(const permission::Held&)>;

class Roles {
 public:
  explicit Roles(store::DB& db);
  Roles(store::DB& db, const Clock& clock);

  // Where a change-log line that could not be written is logged (else the process's default logger).
  Roles& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }


  // Definitions.
  std::vector<Role> List(const Ctx& ctx) const;
  // The saved role as List shows it; Warnings when the change needs confirming.
  Role Save(const Ctx& ctx, const RoleInput& in, const Staff& acting) const;
  void Delete(const Ctx& ctx, std::int64_t roleId, const Staff& acting) const;

  // Holdings.
  void Assign(const Ctx& ctx, std::int64_t staffId, const std::vector<Assignment>& roles, const Staff& acting) const;
  // The same on `on`: a caller's transaction, so that a person's row and their roles are saved
  // together and a refusal anywhere leaves neither. So for FromLegacy and Sync.
  void Assign(const Ctx& ctx, store::On on, std::int64_t staffId, const std::vector<Assignment>& roles,
              const Staff& acting) const;
  // Refuses with ErrLastOwner when the person is the clinic's last active owner.
  void KeepsAnOwner(const Ctx& ctx, std::int64_t staffId) const;
  service::Person Person(const Ctx& ctx, std::int64_t staffId) const;
  // Turns the person's old staff columns into holdings.
  void FromLegacy(const Ctx& ctx, std::int64_t staffId, const Staff& acting) const;
  void FromLegacy(const Ctx& ctx, store::On on, std::int64_t staffId, const Staff& acting) const;
  // Checks the list as Assign would for a person who holds nothing yet and is not the acting one
  // (a person about to be created), without writing.
  void CheckNew(const Ctx& ctx, const std::vector<Assignment>& roles) const;
  // Keeps the person's old staff columns in step with what they hold (see `Sync` below).
  void Sync(const Ctx& ctx, store::On on, std::int64_t staffId) const;
  // Ends the holdings whose day has passed, except a person's last.
  void Expire(const Ctx& ctx) const;

  // History.
  std::vector<Change> Changes(const Ctx& ctx, int limit) const;
  // The whole log as CSV ("When", "Who", "What changed"), built in `out`; nothing is appended
  // when reading the log fails.
  void ChangesCSV(const Ctx& ctx, std::string& out) const;
  void NoticeNew(const Ctx& ctx, std::string_view version) const;
  Role Give(const Ctx& ctx, std::int64_t roleId, std::string_view key, const Staff& acting) const;

  // The clock that decides "today" for holdings (the handlers read holdings by the same day).
  const Clock& clock() const noexcept { return *clock_; }

 private:
  store::DB* db_;
  const Clock* clock_;
  Logger log_;
};

// Keeps a person's old staff columns in step with the roles they hold today; nothing for a person
// never given roles.
void Sync(const Ctx& ctx, store::On on, std::int64_t staffId);
void Sync(const Ctx& ctx, store::On on, std::int64_t staffId, const Clock& clock);

// The ready-made role key that best describes a set of grants.
std::string nearest(const permission::Grants& g);

// "2025-03-05" as "5 Mar"; any other text unchanged.
std::string formatDay(std::string_view text);

// The wording of a role's change: what it gained, then what it lost; empty when nothing changed.
std::string diff(const permission::Grants& before, const permission::Grants& after);
// "1 person", "0 people", "3 people".
std::string plural(std::int64_t n);


}  // namespace sv::service
