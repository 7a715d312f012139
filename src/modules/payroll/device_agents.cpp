/*
 * Gives the device agents' side its view of the attendance devices. The lookups and assignments
 * are single queries: some run on the `store::On` the caller passes in, the others on the object's
 * own database handle. Hearing a device and taking its punches are handed unchanged to
 * `Attendance`.
 */
#include "modules/payroll/device_agents.hpp"

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/queries.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"

namespace sv::service {

std::vector<AgentAttendanceDevice> DevicesBehindAgents::live(const Ctx& ctx, store::On on) const {
  return on.All(ctx, q::devices_for_agents);
}

bool DevicesBehindAgents::assign(const Ctx& ctx, store::On on, std::int64_t deviceId, std::int64_t agentId) const {
  // An agentId of 0 stands for no agent: the query then gets an empty optional, not the number 0.
  const auto agent = agentId ? std::optional(agentId) : std::nullopt;
  // False means that the update touched no row for this deviceId.
  return on.Exec(ctx, q::device_assign_agent, agent, deviceId).rowsAffected > 0;
}

void DevicesBehindAgents::release(const Ctx& ctx, store::On on, std::int64_t agentId) const {
  on.Exec(ctx, q::devices_release_agent, agentId);
}

std::vector<std::string> DevicesBehindAgents::serials(const Ctx& ctx, std::int64_t agentId) const {
  return db_->All<std::string>(ctx, q::device_serials_of_agent, agentId);
}

bool DevicesBehindAgents::behind(const Ctx& ctx, std::string_view serial, std::int64_t agentId) const {
  // A count that cannot be read admits nothing.
  return orNone(ctx, *log_, "counting an agent's attendance devices", {AnyFault}, [&] {
           // The serial is normalised before it is compared, so the caller may pass it as
           // received.
           return db_->Value<std::int64_t>(ctx, q::device_behind_agent, store::normaliseSerial(serial), agentId);
         }).value_or(0) > 0;
}

std::int64_t DevicesBehindAgents::DeviceHeard(const Ctx& ctx, std::string_view serial, std::string_view peer) const {
  return attendance_->DeviceHeard(ctx, serial, peer);
}

std::int64_t DevicesBehindAgents::TakePunches(const Ctx& ctx, std::int64_t deviceId, std::string_view text) const {
  return attendance_->TakePunches(ctx, deviceId, text);
}

}  // namespace sv::service
