#pragma once
// Who may see what, as the request frame asks it before a handler runs: the people who look after
// staff (named in a refusal), the patients in a person's care, and the patient of a visit.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::auth {

// Who looks after staff: at most two names of active people whose roles today give clinic.staff,
// owners first, then by id. A failed read of the people gives none, and a person whose roles
// cannot be read is passed over (each logged on `log`): the names only colour a refusal's sentence.
std::vector<std::string> StaffKeepers(const Ctx& ctx, store::DB& db, const Logger& log);

// The patients in a person's care: today's visits, open stays, and the last 30 days' visits the
// person saw or placed or completed an order for. Open stays count once the database has wards.
std::set<std::int64_t> InCare(const Ctx& ctx, store::DB& db, std::int64_t staffId);
std::set<std::int64_t> InCare(const Ctx& ctx, store::DB& db, std::int64_t staffId, const Clock& clock);

// The patient whose visit this is; ErrNotFound for an unknown visit.
std::int64_t PatientOfVisit(const Ctx& ctx, store::DB& db, std::int64_t visitId);
// The patient of an order's visit; ErrNotFound for an unknown order.
std::int64_t PatientOfOrder(const Ctx& ctx, store::DB& db, std::int64_t orderId);

}  // namespace sv::auth
