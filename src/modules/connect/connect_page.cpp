// The owner's page: the paired computers and the devices behind them, assigning a device to an
// agent, removing a computer, and the agent program's downloads.
#include <boost/json.hpp>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/connect/connect.hpp"
#include "modules/connect/queries.hpp"
#include "modules/connect/rows.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"

namespace sv::service {

namespace {

// The most of a stored status text read back; a heartbeat's status is far smaller.
constexpr std::size_t MaxStatusText = 1 << 20;

// A status text as the page shows it: the text members of its object; null when it is not an
// object (the text "null" among them).
std::optional<std::map<std::string, std::string>> statusOf(std::string_view text) {
  boost::json::value v;
  try {
    v = json::parseFirst(text, MaxStatusText);
  } catch (const Error& e) {
    if (!is(e, json::ErrDecode)) throw;
    return std::nullopt;  // an agent's unreadable status shows as none: it is no failure of the page
  }
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v.as_object())
    if (e.is_string()) out.insert_or_assign(std::string(k), std::string(e.as_string()));
  return out;
}

ConnectAgent agentOf(ConnectAgentRow r, Time now) {
  ConnectAgent a{.id = r.id,
                 .name = std::move(r.name),
                 .platform = std::move(r.platform),
                 .version = std::move(r.version),
                 .localAddr = std::move(r.localAddr),
                 .queued = r.queued,
                 .status = statusOf(r.status)};
  if (auto seen = r.lastSeenAt ? ParseSQLTime(*r.lastSeenAt) : std::nullopt) {
    a.lastSeen = RFC3339(*seen);
    a.online = now - *seen < OnlineWithin;
  }
  return a;
}

ConnectDevice deviceOf(std::string kind, std::int64_t id, std::string name, std::string detail, std::int64_t agent,
                       const std::string& stateKey, const std::map<std::string, std::string, std::less<>>& states) {
  ConnectDevice d{.kind = std::move(kind), .id = id, .name = std::move(name), .detail = std::move(detail)};
  if (agent != 0) d.agentId = agent;
  if (auto it = states.find(stateKey); it != states.end()) d.state = it->second;
  return d;
}

}  // namespace

ConnectPage Connect::Page(const Ctx& ctx) const {
  ConnectPage page;
  const Time now = clock_->now();
  for (auto& r : db_->All(ctx, q::connect_agents_live)) page.agents.push_back(agentOf(std::move(r), now));
  // In the agents' name order, so that of two agents reporting one device the later one wins.
  std::map<std::string, std::string, std::less<>> states;
  for (const auto& a : page.agents)
    if (a.status)
      for (const auto& [k, v] : *a.status) states.insert_or_assign(k, v);

  for (auto& r : db_->All(ctx, q::connect_analysers)) {
    auto key = "analyser:" + std::to_string(r.id);
    page.devices.push_back(
        deviceOf("analyser", r.id, std::move(r.name), std::move(r.detail), r.agentId, key, states));
  }
  for (auto& r : db_->All(ctx, q::connect_imaging_devices)) {
    auto key = "imaging:" + asciiUpper(r.detail);
    page.devices.push_back(deviceOf("imaging", r.id, std::move(r.name), std::move(r.detail), r.agentId, key, states));
  }
  for (auto& d : att_ ? att_->live(ctx, *db_) : std::vector<AgentAttendanceDevice>()) {
    auto key = "attendance:" + asciiUpper(d.serial);
    page.devices.push_back(
        deviceOf("attendance", d.id, std::move(d.name), std::move(d.serial), d.agentId, key, states));
  }
  return page;
}

void Connect::Assign(const Ctx& ctx, std::string_view kind, std::int64_t deviceId, std::int64_t agentId) const {
  if (kind != "analyser" && kind != "imaging" && kind != "attendance") throw refuse(ErrDeviceKind, 400);
  const std::optional<std::int64_t> agent = agentId == 0 ? std::nullopt : std::optional(agentId);
  // One transaction: an agent removed meanwhile cannot be given a device.
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    if (agent && !tx.Maybe<std::string>(ctx, q::connect_agent_live_key, *agent)) throw Error(ErrNotFound);
    bool found = false;
    if (kind == "analyser")
      found = tx.Exec(ctx, q::connect_assign_analyser, agent, deviceId).rowsAffected > 0;
    else if (kind == "imaging")
      found = tx.Exec(ctx, q::connect_assign_imaging, agent, deviceId).rowsAffected > 0;
    else
      found = att_ && att_->assign(ctx, tx, deviceId, agentId);
    if (!found) throw Error(ErrNotFound);
  });
  // An analyser now behind an agent is no longer served here, and one taken back is served again.
  if (kind == "analyser") an_->Listen(ctx);
}

void Connect::RemoveAgent(const Ctx& ctx, std::int64_t agentId) const {
  auto keyHash = db_->Maybe<std::string>(ctx, q::connect_agent_live_key, agentId);
  if (!keyHash) throw Error(ErrNotFound);
  const auto at = SQLTime(clock_->now());
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    // Conditional: a removal that another one beat changes nothing.
    if (tx.Exec(ctx, q::connect_agent_remove, at, agentId).rowsAffected == 0) throw Error(ErrNotFound);
    tx.Exec(ctx, q::connect_release_analysers, agentId);
    tx.Exec(ctx, q::connect_release_imaging, agentId);
    if (att_) att_->release(ctx, tx, agentId);
    if (hosted_) store::ForgetConnectKey(ctx, tx, *keyHash);
  });
  an_->Listen(ctx);
}

std::vector<ConnectDownload> ConnectDownloads(std::string_view version, std::string_view folder) {
  std::string package(version);
  if (auto dash = package.find('-'); dash != std::string::npos) package[dash] = '~';
  package = pathEscape(package);
  const std::string base(folder);
  return {
      {"Windows \u00b7 setup", base + "Sorvantile-Connect-Setup-" + std::string(version) + ".exe"},
      {"Linux \u00b7 .deb", base + "sorvantile-connect_" + package + "_amd64.deb"},
      {"Linux \u00b7 .rpm", base + "sorvantile-connect-" + package + "-1.x86_64.rpm"},
  };
}

}  // namespace sv::service
