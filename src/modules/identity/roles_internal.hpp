#pragma once
// The roles service's own pieces, shared by its three files: the steps the operations share, each
// run on the handle or the caller's transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "permission/catalogue.hpp"
#include "modules/identity/roles.hpp"
#include "store/db.hpp"

namespace sv::service::roles_detail {

using store::On;

// The server's local calendar date, "YYYY-MM-DD".
std::string today(const Clock& clock);
// Whether the text is a real calendar date written "YYYY-MM-DD".
bool isDate(std::string_view text);
// "Jan" ... "Dec" for 1 to 12.
std::string_view monthName(int month);

// One role_changes line; NULL by_staff when the id is 0 or below. A failure is only logged on
// `logger`: the change it describes stands.
void logAbout(const Ctx& ctx, On& on, const Logger& logger, std::int64_t staffId, std::string_view actor,
              std::string_view summary, std::string_view permission);
inline void log(const Ctx& ctx, On& on, const Logger& logger, std::int64_t staffId, std::string_view summary) {
  logAbout(ctx, on, logger, staffId, "", summary, "");
}

// A new role of the clinic's own with its grants (already checked), logged "New role %s, from %s".
// Refuses a name another role has in any letter case. Returns the new id.
std::int64_t createRole(const Ctx& ctx, On& on, std::string_view name, std::string_view base,
                        const permission::Grants& grants, const Staff& acting, const Logger& logger);

void assignOn(const Ctx& ctx, On& on, const Clock& clock, std::int64_t staffId, const std::vector<Assignment>& list,
              const Staff& acting, const Logger& logger);
void fromLegacyOn(const Ctx& ctx, On& on, const Clock& clock, std::int64_t staffId, const Staff& acting,
                  const Logger& logger);
void syncOn(const Ctx& ctx, On& on, std::int64_t staffId, const Clock& clock);
void syncHolders(const Ctx& ctx, On& on, std::int64_t roleId, const Clock& clock);
// How many active people other than `leaveOut` hold the Owner role today.
std::int64_t owners(const Ctx& ctx, On& on, std::int64_t leaveOut, const Clock& clock);
bool holdsOwner(const std::vector<permission::Held>& roles);

}  // namespace sv::service::roles_detail
