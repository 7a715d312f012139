#pragma once
// The attendance devices as the device agent's side sees them: which sit behind which agent, and
// the punches an agent relays, which reach the same operations as a device's own push.

#include "modules/connect/connect.hpp"

namespace sv::service {

class Attendance;

class DevicesBehindAgents final : public AgentAttendance {
 public:
  DevicesBehindAgents(store::DB& db, const Attendance& attendance, const Logger& log)
      : db_(&db), attendance_(&attendance), log_(&log) {}

  std::vector<AgentAttendanceDevice> live(const Ctx& ctx, store::On on) const override;
  bool assign(const Ctx& ctx, store::On on, std::int64_t deviceId, std::int64_t agentId) const override;
  void release(const Ctx& ctx, store::On on, std::int64_t agentId) const override;
  std::vector<std::string> serials(const Ctx& ctx, std::int64_t agentId) const override;
  bool behind(const Ctx& ctx, std::string_view serial, std::int64_t agentId) const override;
  std::int64_t DeviceHeard(const Ctx& ctx, std::string_view serial, std::string_view peer) const override;
  std::int64_t TakePunches(const Ctx& ctx, std::int64_t deviceId, std::string_view text) const override;

 private:
  store::DB* db_;
  const Attendance* attendance_;
  const Logger* log_;
};

}  // namespace sv::service
