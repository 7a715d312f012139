// The routes a paired agent calls: what it is to serve, its cache and heartbeats, and the relays of
// what its machines send, each checked to come from a device behind this agent before it reaches
// the operation a direct connection reaches.
#include <filesystem>
#include <fstream>

#include <boost/describe.hpp>

#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "dicomnet/send.hpp"
#include "dicomnet/server.hpp"
#include "http/respond.hpp"
#include "http/spool.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/connect/connect.hpp"
#include "modules/connect/handlers.hpp"
#include "modules/radiology/radiology.hpp"

namespace sv::http {

namespace {

// The most of an analyser's message the server takes in: its route cuts the body here.
constexpr std::size_t MaxAgentMessage = std::size_t(32) << 20;

constexpr std::string_view NotBehindAnalyser = "That analyser is not behind this computer.";
constexpr std::string_view NotBehindMachine = "That machine is not behind this computer.";
constexpr std::string_view NotBehindDevice = "That device is not behind this computer.";

struct beatAnswer {
  bool ok = true;
  std::string config;
};
BOOST_DESCRIBE_STRUCT(beatAnswer, (), (ok, config))

// The agent sends these three under their capitalised names (any letter case matches).
struct agentMessage {
  std::string Raw;
  std::string Peer;
  std::map<std::string, std::string> Files;  // name to base64
};
BOOST_DESCRIBE_STRUCT(agentMessage, (), (Raw, Peer, Files))

struct repliesAnswer {
  std::vector<std::string> replies;
};
BOOST_DESCRIBE_STRUCT(repliesAnswer, (), (replies))

struct worklistRequest {
  std::string callingAe;
  std::string query;  // base64
  std::string transferSyntax;
};
BOOST_DESCRIBE_STRUCT(worklistRequest, (), (callingAe, query, transferSyntax))

struct answersAnswer {
  std::vector<std::string> answers;
};
BOOST_DESCRIBE_STRUCT(answersAnswer, (), (answers))

struct readAnswer {
  std::int64_t read = 0;
};
BOOST_DESCRIBE_STRUCT(readAnswer, (), (read))

// A relayed body's JSON: its texts are a machine's bytes (control characters, long base64), so
// they are not bounded as a person's entries are; only the body's size is.
template <typename T>
bool readRelay(const Request& req, Response& res, T& into, std::size_t limit) {
  try {
    json::decode(req.body, into, limit);
    return true;
  } catch (const std::exception&) {
    writeError(res, 400, Unreadable);
    return false;
  }
}

Handler agentConfigHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Connect->Config(req.ctx, agentOf(req)); }, respondConnect);
  };
}

Handler agentCacheHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return deps.Connect->Cache(req.ctx, agentOf(req)); }, respondConnect);
  };
}

Handler agentHeartbeatHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::Heartbeat beat;
    if (!readBody(req, res, beat, Unreadable)) return;
    answer(
        res, deps.Logger,
        [&] {
          deps.Connect->Beat(req.ctx, agentOf(req), beat);
          return beatAnswer{.config = deps.Connect->ConfigTag(req.ctx, agentOf(req))};
        },
        respondConnect);
  };
}

// The analyser message route's check before its body is read; its handler checks again, since a
// body that came with the header is read before any check.
Handler agentAnalyserMessageCheck(const Deps&) {
  return [](Request& req, Response& res) {
    if (!pathID(req, "id")) writeError(res, 400, Unreadable);
  };
}

Handler agentAnalyserMessageHandler(const Deps& deps) {
  if (!deps.Connect || !deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id || req.bodyCut) return writeError(res, 400, Unreadable);
    agentMessage in;
    if (!readRelay(req, res, in, MaxAgentMessage)) return;
    service::HistogramFiles files;
    for (auto& [name, content] : in.Files) {
      auto bytes = decodeBase64(content);
      if (!bytes) return writeError(res, 400, Unreadable);
      files.emplace(name, std::move(*bytes));
    }
    if (!deps.Connect->analyserBehind(req.ctx, *id, agentOf(req))) return writeError(res, 403, NotBehindAnalyser);
    answer(
        res, deps.Logger,
        [&] { return repliesAnswer{deps.Analysers->HandleMessageWith(req.ctx, *id, in.Raw, in.Peer, files)}; },
        respondConnect);
  };
}

// The most of a relayed object's start read to find its meta group, which is far smaller.
constexpr std::size_t DICOMHead = std::size_t(1) << 20;
constexpr std::size_t CopyPiece = std::size_t(1) << 20;

// A spooled body copied under a name of its own in `dir`, which Receive links into the inbox; the
// name goes when this does, whether Receive took the file or not.
class RelayedFile {
 public:
  RelayedFile(const BodyFile& body, const std::filesystem::path& dir)
      : path_(dir / ("agent-" + hex(randomBytes(12)) + ".dcm")) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    std::string piece(CopyPiece, '\0');
    for (std::uint64_t at = 0; out && at < body.size();) {
      const auto n = body.readAt(piece.data(), piece.size(), at);
      if (n == 0) break;
      out.write(piece.data(), std::streamsize(n));
      at += n;
    }
    out.close();
    if (!out) throw errorf("writing a relayed DICOM object to {}", path_.string());
  }
  ~RelayedFile() {
    std::error_code ignored;  // clean-up: the folder is swept of leftovers with the listener's
    std::filesystem::remove(path_, ignored);
  }
  RelayedFile(const RelayedFile&) = delete;
  RelayedFile& operator=(const RelayedFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The AE title of the relayed object's machine, in capitals; none, with 403 answered, when no live
// machine of that title is behind the agent.
std::optional<std::string> callingMachine(const Deps& deps, const Request& req, Response& res) {
  auto calling = asciiUpper(req.headers.get("X-Calling-AE").value_or(""));
  if (deps.Connect->machineBehind(req.ctx, calling, agentOf(req))) return calling;
  writeError(res, 403, NotBehindMachine);
  return std::nullopt;
}

// The DICOM route's check before its body is read, as for the analyser message route.
Handler agentDICOMCheck(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) { callingMachine(deps, req, res); };
}

Handler agentDICOMHandler(const Deps& deps) {
  if (!deps.Connect || !deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto calling = callingMachine(deps, req, res);
    if (!calling) return;
    if (!req.bodyFile) return writeError(res, 400, Unreadable);
    const auto& body = *req.bodyFile;
    std::string head(std::size_t(std::min<std::uint64_t>(body.size(), DICOMHead)), '\0');
    dicomnet::Part10File split;
    try {
      head.resize(body.readAt(head.data(), head.size(), 0));
      split = dicomnet::SplitPart10(head);
    } catch (const std::exception&) {
      return writeError(res, 400, "That is not a DICOM file.");
    }
    answer(
        res, deps.Logger,
        [&] {
          RelayedFile file(body, deps.Radiology->receivingDir());
          dicomnet::Received in{.CallingAE = *calling,
                                .CalledAE = std::string(req.headers.get("X-Called-AE").value_or("")),
                                .Peer = std::string(req.headers.get("X-Peer").value_or("")),
                                .SOPClass = std::move(split.sopClass),
                                .SOPInstance = std::move(split.sopInstance),
                                .TransferSyntax = std::move(split.transferSyntax),
                                .Path = file.path()};
          deps.Radiology->Receive(req.ctx, in);
        },
        respondConnect);
  };
}

Handler agentWorklistHandler(const Deps& deps) {
  if (!deps.Connect || !deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    worklistRequest in;
    if (!readRelay(req, res, in, MaxJSONBody)) return;
    const auto identifier = decodeBase64(in.query);
    if (!identifier) return writeError(res, 400, Unreadable);
    if (!deps.Connect->machineBehind(req.ctx, in.callingAe, agentOf(req)))
      return writeError(res, 403, NotBehindMachine);
    answer(
        res, deps.Logger,
        [&] {
          answersAnswer out;
          for (const auto& set : deps.Radiology->MachineWorklist(req.ctx, asciiUpper(in.callingAe), *identifier,
                                                                 in.transferSyntax))
            out.answers.push_back(service::paddedBase64(set));
          return out;
        },
        respondConnect);
  };
}

Handler agentPunchesHandler(const Deps& deps) {
  if (!deps.Connect || !deps.Connect->attendance()) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto serial = asciiUpper(req.query("SN").value_or(""));
    const auto& devices = *deps.Connect->attendance();
    if (!devices.behind(req.ctx, serial, agentOf(req))) return writeError(res, 403, NotBehindDevice);
    // The route holds only the first 2 MiB of a push; what lies past them is not taken.
    answer(
        res, deps.Logger,
        [&] {
          const auto device = devices.DeviceHeard(req.ctx, serial, req.headers.get("X-Peer").value_or(""));
          return readAnswer{devices.TakePunches(req.ctx, device, req.body)};
        },
        respondConnect);
  };
}

}  // namespace

void addAgentHandlers(Registry& r) {
  r.emplace("agentConfigHandler", agentConfigHandler);
  r.emplace("agentCacheHandler", agentCacheHandler);
  r.emplace("agentHeartbeatHandler", agentHeartbeatHandler);
  r.emplace("agentAnalyserMessageCheck", agentAnalyserMessageCheck);
  r.emplace("agentAnalyserMessageHandler", agentAnalyserMessageHandler);
  r.emplace("agentDICOMCheck", agentDICOMCheck);
  r.emplace("agentDICOMHandler", agentDICOMHandler);
  r.emplace("agentWorklistHandler", agentWorklistHandler);
  r.emplace("agentPunchesHandler", agentPunchesHandler);
}

}  // namespace sv::http
