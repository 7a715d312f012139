// What a paired agent serves: its configuration and that configuration's tag, the cache its
// machines are answered from while the server is out of reach, and its heartbeats.
#include <charconv>

#include "auth/auth.hpp"
#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/none.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/connect/connect.hpp"
#include "modules/connect/queries.hpp"
#include "modules/radiology/radiology.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The two DICOM transfer syntaxes in which Cache has each worklist answer encoded.
constexpr std::string_view ExplicitLE = "1.2.840.10008.1.2.1";
constexpr std::string_view ImplicitLE = "1.2.840.10008.1.2";

// A setting's whole number; anything else is 0, so that the agent listens nowhere rather than on a
// port nobody chose.
std::int64_t wholeNumber(std::string_view text) {
  std::int64_t v = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be the number: "8086" gives 8086, while "8086x", " 8086", an empty text or
  // a value too large for 64 bits gives 0.
  return ec == std::errc{} && at == end ? v : 0;
}

std::vector<std::string> base64All(const std::vector<std::string>& sets) {
  std::vector<std::string> out;
  out.reserve(sets.size());
  for (const auto& s : sets) out.push_back(paddedBase64(s));
  return out;
}

}  // namespace

std::string paddedBase64(std::string_view bytes) {
  auto out = base64(bytes, false);
  // The outer remainder matters when the length is already a multiple of four: 4 - 0 would add
  // four signs, and 4 % 4 adds none. One byte encodes to two characters and gets two.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

// Needs WithRadiology to have been called, as rad_ is used without a check; attendance is
// optional. The order of each list counts, because ConfigTag hashes the encoded result: the same
// entries in another order make another tag.
AgentConfig Connect::Config(const Ctx& ctx, std::int64_t agentId) const {
  AgentConfig c;
  for (const auto& a : an_->List(ctx)) {
    // An analyser with no agent counts as agent 0, so it is passed over for a real agent id.
    // Inactive and mock ones are left out even when assigned.
    if (a.agentId.value_or(0) != agentId || !a.active || a.mock) continue;
    c.analysers.push_back({.id = a.id,
                           .name = a.name,
                           .protocol = a.protocol,
                           .port = a.port,
                           .serialPort = a.serialPort,
                           .baud = a.baud,
                           .dataBits = a.dataBits,
                           .parity = a.parity,
                           .stopBits = a.stopBits,
                           .callAddress = a.callAddress,
                           .worklist = a.worklist,
                           .histogramFolder = a.histogramFolder});
  }
  std::tie(c.pacsTitle, c.pacsPort) = rad_->aeAndPort(ctx);
  c.aeTitles = db_->All<std::string>(ctx, q::connect_agent_ae_titles, agentId);
  c.admsPort = wholeNumber(rad_->setting(ctx, "connect.adms_port", "8086"));
  if (att_) c.serials = att_->serials(ctx, agentId);
  return c;
}

// Builds the configuration anew each time, so the tag follows a changed setting or assignment with
// nothing to invalidate. Failures end as an empty tag, unlike in Config and Cache, which let them
// through.
std::string Connect::ConfigTag(const Ctx& ctx, std::int64_t agentId) const {
  // No tag: the agent keeps what it has and asks again at its next heartbeat.
  const auto text = orNone(ctx, *log_, "reading an agent's configuration for its tag", {AnyFault},
                           [&] { return json::encode(Config(ctx, agentId)); });
  return text ? auth::TokenHash(*text).substr(0, 16) : std::string();
}

// Starts from Config, so the cache covers just the analysers and AE titles the agent is told to
// serve.
AgentCache Connect::Cache(const Ctx& ctx, std::int64_t agentId) const {
  const auto config = Config(ctx, agentId);
  AgentCache cache;
  for (const auto& a : config.analysers) {
    if (!a.worklist) continue;
    // The entry is made before the samples are read, so an analyser with nothing waiting has an
    // empty list and not a missing key.
    auto& entry = cache.orders[std::to_string(a.id)];
    for (const auto& number : db_->All<std::string>(ctx, q::connect_worklist_samples, a.id)) {
      auto o = an_->orderFor(ctx, a.id, number);
      // A sample may be listed yet give no order, or one with no codes; neither leaves the machine
      // anything to run.
      if (!o.found || o.codes.empty()) continue;
      entry.push_back({std::move(o.sample), std::move(o.patientCode), std::move(o.patientName), std::move(o.sex),
                       std::move(o.codes)});
    }
  }
  for (const auto& title : config.aeTitles) {
    // Both encodings are kept under the same title, so a machine can be answered in whichever of
    // the two syntaxes it uses.
    cache.explicit_[title] = base64All(rad_->worklistFor(ctx, title, {}, ExplicitLE));
    cache.implicit[title] = base64All(rad_->worklistFor(ctx, title, {}, ImplicitLE));
  }
  return cache;
}

void Connect::Beat(const Ctx& ctx, std::int64_t agentId, const Heartbeat& beat) const {
  // No status is stored as the text "null", which the page reads back as none; an empty map is
  // stored as an object and stays distinct from it.
  const auto status = beat.status ? json::encode(*beat.status) : std::string("null");
  // The time is the server's, so an agent computer with a wrong clock cannot look online or
  // offline by mistake.
  db_->Exec(ctx, q::connect_agent_beat, beat.version, beat.platform, beat.localAddr, beat.queued, status,
            SQLTime(clock_->now()), agentId);
}

// Shared by the two checks below, which differ only in the query and the type that names the
// device. A failed read counts as 0, and so as not behind the agent.
template <class Q, class D>
bool Connect::counts(const Ctx& ctx, const Q& query, const D& device, std::int64_t agentId) const {
  // A count that cannot be read admits nothing.
  return orNone(ctx, *log_, "counting an agent's devices", {AnyFault},
                [&] { return db_->Value<std::int64_t>(ctx, query, device, agentId); })
             .value_or(0) > 0;
}

bool Connect::analyserBehind(const Ctx& ctx, std::int64_t analyserId, std::int64_t agentId) const {
  return counts(ctx, q::connect_behind_analyser, analyserId, agentId);
}

// The title is put in capitals before the query, so "ct_room" and "CT_ROOM" ask for the same
// machine.
bool Connect::machineBehind(const Ctx& ctx, std::string_view aeTitle, std::int64_t agentId) const {
  return counts(ctx, q::connect_behind_imaging, asciiUpper(aeTitle), agentId);
}

}  // namespace sv::service
