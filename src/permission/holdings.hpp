#pragma once
// A person's holdings read in the caller's own statement (the session look-up): the holdings
// columns follow the statement's own, joined to its `staff st`, so that the person and their
// roles come in one statement.
//
//   SELECT <own columns>, <PersonHoldingsColumns> FROM ... staff st <PersonHoldingsJoins>
//   WHERE ... <PersonHoldingsOrder>
//
// A person never given roles comes as one row whose holdings columns are NULL.

#include <string_view>
#include <vector>

#include "permission/catalogue.hpp"

namespace sv {
class Clock;
namespace store {
class Rows;
}
}  // namespace sv

namespace sv::permission {

inline constexpr std::string_view PersonHoldingsColumns =
    "r.id, r.key, r.base, r.name, r.opens_on, sr.until, rp.permission, rp.scope";
inline constexpr std::string_view PersonHoldingsJoins =
    " LEFT JOIN staff_roles sr ON sr.staff_id = st.id LEFT JOIN roles r ON r.id = sr.role_id"
    " LEFT JOIN role_permissions rp ON rp.role_id = r.id AND r.key IS NULL";
inline constexpr std::string_view PersonHoldingsOrder = " ORDER BY sr.position, sr.role_id";

// The roles held today, as `Roles` gives them, from `rows` standing on its first row, the
// holdings columns from column `first` on; the rest of the rows are read. `columns`: the person's
// old staff columns, for a person never given roles.
std::vector<Held> RolesFromRows(store::Rows& rows, int first, const Clock& clock, const LegacyColumns& columns);

}  // namespace sv::permission
