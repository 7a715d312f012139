#pragma once
// The device agent's server side: a clinic computer running the agent pairs once with a one-time
// code the owner makes, is given a key of its own, and is admitted by that key on every later
// request. The owner's page lists the paired computers with their health and every device that can
// sit behind one, and assigns devices to agents or removes a computer.
//
// Codes and keys are kept only as SHA-256 in lower-case hex. A code lives 15 minutes and pairs one
// computer: the conditional update of used_at inside the pairing transaction makes that hold for
// pairings at the same moment. In the hosted edition the registry tables say which clinic a live
// code or a key belongs to, before any clinic is bound; their rows are written and removed in the
// same transactions as the clinic's own. Every time written or compared is the server's clock.
//
// Every rule and statement is here; the handlers only decode, bind and answer. Nothing is kept
// between calls.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

class Analysers;
class Radiology;

inline const ErrorKind ErrCodeRefused{
    "that code is not right, or has been used, or is more than fifteen minutes old \u2014 make a new one"};
inline const ErrorKind ErrAgentRefused{
    "this computer is not connected, or has been removed \u2014 connect it again with a new code"};
inline const ErrorKind ErrNameComputer{"name the computer, like Lab PC"};
inline const ErrorKind ErrDeviceKind{"an analyser, an imaging machine or a biometric device"};

// How long a pairing code lives, and for how long an agent's last heartbeat shows it online.
inline constexpr std::chrono::minutes CodeLife{15};
inline constexpr std::chrono::seconds OnlineWithin{300};

// The 31 characters a code is drawn from: capitals without I, L and O, and the digits 2 to 9.
inline constexpr std::string_view CodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// A code as typed, in the form that is hashed: trimmed, every "-" and blank removed, upper case.
// "SV" stays part of it, so the eight characters alone are another code.
std::string normalCode(std::string_view typed);
// The stored forms of a code as typed and of a key as sent.
std::string CodeHash(std::string_view code);
std::string KeyHash(std::string_view key);
// Standard base64 with its "=" padding, as the agent program decodes data sets.
std::string paddedBase64(std::string_view bytes);

// One paired computer as the page shows it.
struct ConnectAgent {
  std::int64_t id = 0;
  std::string name;
  std::string platform;
  std::string version;
  std::string localAddr;
  std::int64_t queued = 0;
  // What its last heartbeat said of each listener; null when that was "null" or not an object.
  std::optional<std::map<std::string, std::string>> status;
  Omit<std::string> lastSeen;  // RFC 3339; left out when the stored time does not read
  bool online = false;
};
BOOST_DESCRIBE_STRUCT(ConnectAgent, (), (id, name, platform, version, localAddr, queued, status, lastSeen, online))

// One device that can sit behind an agent.
struct ConnectDevice {
  std::string kind;  // "analyser", "imaging" or "attendance"
  std::int64_t id = 0;
  std::string name;
  std::string detail;  // the protocol, the AE title or the serial
  Optional<std::int64_t> agentId;
  Omit<std::string> state;  // as the agents report it
};
BOOST_DESCRIBE_STRUCT(ConnectDevice, (), (kind, id, name, detail, agentId, state))

struct ConnectPage {
  std::vector<ConnectAgent> agents;
  std::vector<ConnectDevice> devices;
};
BOOST_DESCRIBE_STRUCT(ConnectPage, (), (agents, devices))

struct ConnectDownload {
  std::string label;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(ConnectDownload, (), (label, url))

// The agent program's three downloads for the server's version: `folder` followed by each file
// name (the bare names when it is empty).
std::vector<ConnectDownload> ConnectDownloads(std::string_view version, std::string_view folder);

// One attendance device as the page lists it.
struct AgentAttendanceDevice {
  std::int64_t id = 0;
  std::string name;
  std::string serial;
  std::int64_t agentId = 0;
};
BOOST_DESCRIBE_STRUCT(AgentAttendanceDevice, (), (id, name, serial, agentId))

// The attendance devices, which staff attendance keeps and gives the agent side before serving
// starts; every call runs on the caller's transaction when it has one.
class AgentAttendance {
 public:
  virtual ~AgentAttendance() = default;
  // The live devices (not removed), by name.
  virtual std::vector<AgentAttendanceDevice> live(const Ctx& ctx, store::On on) const = 0;
  // Puts the device behind the agent (none for 0); false when there is no such device.
  virtual bool assign(const Ctx& ctx, store::On on, std::int64_t deviceId, std::int64_t agentId) const = 0;
  // Takes every device off the agent.
  virtual void release(const Ctx& ctx, store::On on, std::int64_t agentId) const = 0;
  // The serials of the live devices behind the agent, in order.
  virtual std::vector<std::string> serials(const Ctx& ctx, std::int64_t agentId) const = 0;
  // Whether a live device of that serial (in capitals) is behind the agent; false on a failed read.
  virtual bool behind(const Ctx& ctx, std::string_view serial, std::int64_t agentId) const = 0;
  // The live device of the serial, stamped as heard from `peer`; 0 for none.
  virtual std::int64_t DeviceHeard(const Ctx& ctx, std::string_view serial, std::string_view peer) const = 0;
  // Files the punches of a device's push text; the number of lines taken.
  virtual std::int64_t TakePunches(const Ctx& ctx, std::int64_t deviceId, std::string_view text) const = 0;
};

// One analyser as its agent connects it, copied from the register.
struct AgentAnalyser {
  std::int64_t id = 0;
  std::string name;
  std::string protocol;
  std::int64_t port = 0;
  std::string serialPort;
  int baud = 0;
  int dataBits = 0;
  std::string parity;
  int stopBits = 0;
  std::string callAddress;
  bool worklist = false;
  Omit<std::string> histogramFolder;
};
BOOST_DESCRIBE_STRUCT(AgentAnalyser, (),
                      (id, name, protocol, port, serialPort, baud, dataBits, parity, stopBits, callAddress, worklist,
                       histogramFolder))

// What an agent is to serve. The agent program reads it member by member, in this order, and its
// tag is taken over these very bytes.
struct AgentConfig {
  std::vector<AgentAnalyser> analysers;
  std::string pacsTitle;
  std::int64_t pacsPort = 0;
  std::vector<std::string> aeTitles;
  std::int64_t admsPort = 0;
  std::vector<std::string> serials;
};
BOOST_DESCRIBE_STRUCT(AgentConfig, (), (analysers, pacsTitle, pacsPort, aeTitles, admsPort, serials))

// A sample an analyser may ask its agent for.
struct CachedOrder {
  std::string sample;
  std::string patientCode;
  std::string patientName;
  std::string sex;
  std::vector<std::string> codes;
};
BOOST_DESCRIBE_STRUCT(CachedOrder, (), (sample, patientCode, patientName, sex, codes))

// What an agent keeps to answer its machines while the server is out of reach: orders by analyser
// id in decimal, worklist answers by AE title as standard base64 in the two syntaxes.
struct AgentCache {
  std::map<std::string, std::vector<CachedOrder>> orders;
  std::map<std::string, std::vector<std::string>> explicit_;
  std::map<std::string, std::vector<std::string>> implicit;
};
BOOST_DESCRIBE_STRUCT(AgentCache, (), (orders, explicit_, implicit))

// What a heartbeat reports.
struct Heartbeat {
  std::string version;
  std::string platform;
  std::string localAddr;
  std::int64_t queued = 0;
  std::optional<std::map<std::string, std::string>> status;
};
BOOST_DESCRIBE_STRUCT(Heartbeat, (), (version, platform, localAddr, queued, status))


// A code as made, with its expiry.
struct PairingCode {
  std::string code;
  Time expires;
};

class Connect {
 public:
  // `hosted`: the registry tables exist and are kept with the clinic's rows.
  Connect(store::DB& db, const Analysers& analysers, const Clock& clock, bool hosted);

  // Staff attendance's devices, before serving starts; without them no attendance device is known.
  Connect& WithAttendance(const AgentAttendance& devices) {
    att_ = &devices;
    return *this;
  }

  // The imaging machines and the server's DICOM address, and the log of what an agent's reads
  // pass over, before serving starts.
  Connect& WithRadiology(const Radiology& radiology, const Logger& log) {
    rad_ = &radiology;
    log_ = &log;
    return *this;
  }

  // ---- codes, pairing and admission ----
  // Makes and records a code in the context's clinic; `staffId` 0 records no maker.
  PairingCode NewCode(const Ctx& ctx, std::int64_t staffId) const;
  // Hosted edition: the active clinic a live code or a key belongs to, read before any clinic is
  // bound; ErrCodeRefused or ErrAgentRefused when there is none.
  std::int64_t ClinicOfCode(const Ctx& ctx, std::string_view code) const;
  std::int64_t ClinicOfKey(const Ctx& ctx, std::string_view key) const;
  // Pairs a computer with a code: its new key. Refused: an empty name, then a code that is
  // unknown, used or expired; a failed pairing leaves the code usable.
  std::string Pair(const Ctx& ctx, std::string_view code, std::string_view name, std::string_view platform,
                   std::string_view version) const;
  // The live agent of a key; ErrAgentRefused for none, or an empty key.
  std::int64_t Agent(const Ctx& ctx, std::string_view key) const;

  // ---- the page ----
  ConnectPage Page(const Ctx& ctx) const;
  // Puts a device behind a live agent, or takes it back with agent 0, then restarts the analyser
  // links for an analyser. ErrDeviceKind for another kind; ErrNotFound for no such live agent or
  // device. Nothing changes on a failure.
  void Assign(const Ctx& ctx, std::string_view kind, std::int64_t deviceId, std::int64_t agentId) const;
  // Removes a live agent in one transaction: its devices left unassigned and (hosted) its key
  // taken out of the registry, so that it is refused at once; then restarts the analyser links.
  // ErrNotFound for no such live agent.
  void RemoveAgent(const Ctx& ctx, std::int64_t agentId) const;

  // ---- what an agent serves ----
  AgentConfig Config(const Ctx& ctx, std::int64_t agentId) const;
  // The first 8 bytes of the SHA-256 of the configuration's JSON in hex; empty when it cannot be
  // read.
  std::string ConfigTag(const Ctx& ctx, std::int64_t agentId) const;
  AgentCache Cache(const Ctx& ctx, std::int64_t agentId) const;
  // Records a heartbeat on the agent's row; an agent with no row changes nothing.
  void Beat(const Ctx& ctx, std::int64_t agentId, const Heartbeat& beat) const;
  // Whether the analyser, or the live machine of the AE title in any letter case, is behind the
  // agent; a failed read is not.
  bool analyserBehind(const Ctx& ctx, std::int64_t analyserId, std::int64_t agentId) const;
  bool machineBehind(const Ctx& ctx, std::string_view aeTitle, std::int64_t agentId) const;
  // Staff attendance's devices; none until WithAttendance.
  const AgentAttendance* attendance() const { return att_; }

 private:
  template <class Q, class D>
  bool counts(const Ctx& ctx, const Q& query, const D& device, std::int64_t agentId) const;

  store::DB* db_;
  const Analysers* an_;
  const Clock* clock_;
  bool hosted_;
  const AgentAttendance* att_ = nullptr;
  const Radiology* rad_ = nullptr;
  const Logger* log_ = nullptr;
};

}  // namespace sv::service
