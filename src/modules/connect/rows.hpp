#pragma once
// The rows the device agents' statements read (queries.sql) before they become the page's records.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace sv::service {

struct ConnectAgentRow {
  std::int64_t id = 0;
  std::string name;
  std::string platform;
  std::string version;
  std::string localAddr;
  std::int64_t queued = 0;
  std::string status;  // the JSON text of the agent's last heartbeat status
  std::optional<std::string> lastSeenAt;  // read as text: a value that is no time shows no lastSeen
};
BOOST_DESCRIBE_STRUCT(ConnectAgentRow, (), (id, name, platform, version, localAddr, queued, status, lastSeenAt))

// An analyser or imaging machine as the page lists it: its protocol or AE title as the detail.
struct ConnectDeviceRow {
  std::int64_t id = 0;
  std::string name;
  std::string detail;
  std::int64_t agentId = 0;
};
BOOST_DESCRIBE_STRUCT(ConnectDeviceRow, (), (id, name, detail, agentId))

}  // namespace sv::service
