#pragma once
// The roles service's own pieces, shared by its three files: the statement target that is either
// the handle or the caller's transaction, and the steps the operations share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "permission/catalogue.hpp"
#include "service/roles.hpp"
#include "store/db.hpp"

namespace sv::service::roles_detail {

// Where statements run: on the caller's transaction when there is one, else on the handle. Reads
// after writes in one transaction must go through the transaction to see them.
struct On {
  store::DB& db;
  store::Tx* tx = nullptr;

  template <typename... A>
  store::ExecResult Exec(const Ctx& c, std::string_view sql, const A&... a) {
    return tx ? tx->Exec(c, sql, a...) : db.Exec(c, sql, a...);
  }
  template <typename... A>
  store::Rows Query(const Ctx& c, std::string_view sql, const A&... a) {
    return tx ? tx->Query(c, sql, a...) : db.Query(c, sql, a...);
  }
  template <typename... A>
  store::Row QueryRow(const Ctx& c, std::string_view sql, const A&... a) {
    return tx ? tx->QueryRow(c, sql, a...) : db.QueryRow(c, sql, a...);
  }
  template <typename... A>
  std::int64_t InsertID(const Ctx& c, std::string_view sql, const A&... a) {
    return db.InsertID(c, tx, sql, a...);
  }
  std::vector<permission::Held> roles(const Ctx& c, std::int64_t staffId, const Clock& clock) {
    return tx ? permission::Roles(c, *tx, staffId, clock) : permission::Roles(c, db, staffId, clock);
  }
  permission::Grants roleGrants(const Ctx& c, std::int64_t roleId, std::string_view key) {
    return tx ? permission::RoleGrants(c, *tx, roleId, key) : permission::RoleGrants(c, db, roleId, key);
  }
  // Runs fn with a transaction: the caller's, or a new one committed when fn returns.
  template <typename F>
  void inTx(const Ctx& c, F&& fn) {
    if (tx) return fn(*this);
    db.InTx(c, [&](store::Tx& t) {
      On inner{db, &t};
      fn(inner);
    });
  }
};

// The server's local calendar date, "YYYY-MM-DD".
std::string today(const Clock& clock);
// Whether the text is a real calendar date written "YYYY-MM-DD".
bool isDate(std::string_view text);
// "Jan" ... "Dec" for 1 to 12.
std::string_view monthName(int month);

// One role_changes line; NULL by_staff when the id is 0 or below. A failure is ignored: the change
// it describes stands.
void logAbout(const Ctx& ctx, On& on, std::int64_t staffId, std::string_view actor, std::string_view summary,
              std::string_view permission);
inline void log(const Ctx& ctx, On& on, std::int64_t staffId, std::string_view summary) {
  logAbout(ctx, on, staffId, "", summary, "");
}

// A new role of the clinic's own with its grants (already checked), logged "New role %s, from %s".
// Refuses a name another role has in any letter case. Returns the new id.
std::int64_t createRole(const Ctx& ctx, On& on, std::string_view name, std::string_view base,
                        const permission::Grants& grants, const Staff& acting);

void assignOn(const Ctx& ctx, On& on, const Clock& clock, std::int64_t staffId, const std::vector<Assignment>& list,
              const Staff& acting);
void fromLegacyOn(const Ctx& ctx, On& on, const Clock& clock, std::int64_t staffId, const Staff& acting);
void syncOn(const Ctx& ctx, On& on, std::int64_t staffId, const Clock& clock);
void syncHolders(const Ctx& ctx, On& on, std::int64_t roleId, const Clock& clock);
// How many active people other than `leaveOut` hold the Owner role today.
std::int64_t owners(const Ctx& ctx, On& on, std::int64_t leaveOut, const Clock& clock);
bool holdsOwner(const std::vector<permission::Held>& roles);

}  // namespace sv::service::roles_detail
