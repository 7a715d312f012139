// The device agent's pairing and admission, and the owner's page: codes, the list of computers and
// devices, assigning a device and removing a computer. Every change answers with the page made
// afresh.
#include <fmt/format.h>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/clinic.hpp"
#include "http/respond.hpp"
#include "modules/connect/connect.hpp"
#include "modules/connect/handlers.hpp"
#include "modules/documents/branding.hpp"

namespace sv::http {

namespace {

// The text of the 503 that bindRequest answers; the cause itself goes to the log alone.
constexpr std::string_view TryAgain = "Try again in a moment.";

// Both times are made from the one expiry NewCode returns, so the clock shown and the full
// timestamp agree.
struct codeAnswer {
  std::string code;
  std::string expires;    // HH:MM on the server's local clock
  std::string expiresAt;  // RFC 3339
};
BOOST_DESCRIBE_STRUCT(codeAnswer, (), (code, expires, expiresAt))

struct pairRequest {
  std::string code;
  std::string name;
  std::string platform;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(pairRequest, (), (code, name, platform, version))

struct pairAnswer {
  std::string key;
  std::string clinic;
};
BOOST_DESCRIBE_STRUCT(pairAnswer, (), (key, clinic))

struct assignRequest {
  std::string kind;
  std::int64_t id = 0;
  std::int64_t agentId = 0;
};
BOOST_DESCRIBE_STRUCT(assignRequest, (), (kind, id, agentId))

struct pageAnswer {
  std::vector<service::ConnectAgent> agents;
  std::vector<service::ConnectDevice> devices;
  bool hosted = false;
  // Set by page() only when the server is not hosted.
  Omit<std::string> address;
  std::string version;
  std::vector<service::ConnectDownload> downloads;
};
BOOST_DESCRIBE_STRUCT(pageAnswer, (), (agents, devices, hosted, address, version, downloads))

// Binds the request to the clinic; false, with 503 answered and the cause logged, when it cannot.
bool bindRequest(const Deps& deps, Request& req, Response& res, std::int64_t clinic, Released& bound) {
  try {
    // The release is kept in the caller's variable, so the binding lasts for the caller's scope;
    // held in a local here, it would end before the caller had used the clinic.
    bound.fn = bindTo(deps, req, clinic);
    return true;
  } catch (const std::exception& e) {
    deps.Logger.error("could not bind a device agent's request to its clinic", {{"error", e}});
    writeError(res, 503, TryAgain);
    return false;
  }
}

// The clinic's name for the agent to show. The pairing has been made by now and its key must
// reach the agent: a name that cannot be read is sent empty.
std::string clinicName(const Deps& deps, const Request& req) {
  if (!deps.Branding) return {};
  try {
    return deps.Branding->Get(req.ctx).identity.hospitalName;
  } catch (const std::exception& e) {  // clean-up: the pairing stands; the agent shows no name
    deps.Logger.warn("could not read the clinic's name for a paired computer", {{"error", e}});
    return {};
  }
}

// Callers run this inside answer(), after their change has returned, so the lists show the change
// and a failure to read them is answered by respondConnect.
pageAnswer page(const Deps& deps, const Request& req) {
  auto p = deps.Connect->Page(req.ctx);
  pageAnswer out{.agents = std::move(p.agents), .devices = std::move(p.devices), .hosted = hosted(deps)};
  // The addresses are this computer's own, which an agent can use only when the server stands on
  // the clinic's network, so a hosted server gives none.
  if (!hosted(deps)) out.address = agentAddress(platform::PrivateIPv4s(), listenPort(deps));
  out.version = deps.Version;
  out.downloads = service::ConnectDownloads(deps.Version, deps.Config.ConnectDownloads);
  return out;
}

Handler connectCodeHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(
        res, deps.Logger,
        [&] {
          // The code is made in the name of the signed-in member of staff, so the route must
          // already have required a session.
          auto made = deps.Connect->NewCode(req.ctx, mustSession(req)->staff.id);
          const auto local = localParts(made.expires);
          // Both parts are padded to two digits: an expiry at five past nine reads "09:05".
          return codeAnswer{std::move(made.code), fmt::format("{:02}:{:02}", local.hour, local.minute),
                            RFC3339(made.expires)};
        },
        respondConnect);
  };
}

// The caller has no key yet, so the code is all that identifies it. Hosted, the order matters: the
// code names the clinic, the request is bound to that clinic, and only then does Pair run there.
Handler pairHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    pairRequest in;
    if (!readBody(req, res, in, Unreadable)) return;
    // Declared outside the hosted branch so that the binding is still held while Pair and
    // clinicName run below.
    Released bound;
    if (hosted(deps)) {
      std::int64_t clinic = 0;
      try {
        clinic = deps.Connect->ClinicOfCode(req.ctx, in.code);
      } catch (const std::exception& e) {
        // The lookup runs before answer(), so its errors are passed on by hand to get the same
        // statuses as Pair's.
        return respondConnect(res, e, deps.Logger);
      }
      if (!bindRequest(deps, req, res, clinic, bound)) return;
    }
    answer(
        res, deps.Logger,
        [&] {
          // The key is taken first; clinicName swallows its own failures, so nothing after this
          // line can cost the agent its key for want of a name.
          auto key = deps.Connect->Pair(req.ctx, in.code, in.name, in.platform, in.version);
          return pairAnswer{std::move(key), clinicName(deps, req)};
        },
        respondConnect);
  };
}

Handler connectPageHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return page(deps, req); }, respondConnect);
  };
}

Handler connectAssignHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    assignRequest in;
    if (!readBody(req, res, in, Unreadable)) return;
    answer(
        res, deps.Logger,
        [&] {
          // When this throws, the page is not read and respondConnect answers; an unknown kind
          // becomes a 400.
          deps.Connect->Assign(req.ctx, in.kind, in.id, in.agentId);
          return page(deps, req);
        },
        respondConnect);
  };
}

Handler connectRemoveHandler(const Deps& deps) {
  if (!deps.Connect) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That computer could not be identified.");
    answer(
        res, deps.Logger,
        [&] {
          deps.Connect->RemoveAgent(req.ctx, *id);
          return page(deps, req);
        },
        respondConnect);
  };
}

}  // namespace

// The key is resolved in the same order as a pairing code: clinic, binding, then agent. Any
// failure answers at once and `next` is not called.
Middleware agentOnly(const Deps& deps) {
  if (!deps.Connect) return [](Handler) -> Handler { return notBuilt; };
  return [deps](Handler next) -> Handler {
    return [deps, next = std::move(next)](Request& req, Response& res) {
      std::string_view key = req.headers.get("Authorization").value_or("");
      // Seven is the length of "Bearer " with its space. The match is case-sensitive, and the trim
      // that follows drops further spaces around the key.
      if (key.starts_with("Bearer ")) key.remove_prefix(7);
      key = trimSpace(key);
      // Declared before the try block so that the binding outlives it and covers the handler
      // called at the end.
      Released bound;
      std::int64_t agent = 0;
      try {
        if (hosted(deps)) {
          const auto clinic = deps.Connect->ClinicOfKey(req.ctx, key);
          if (!bindRequest(deps, req, res, clinic, bound)) return;
        }
        agent = deps.Connect->Agent(req.ctx, key);
      } catch (const std::exception& e) {
        return respondConnect(res, e, deps.Logger);
      }
      // The handler reads the agent from this context through agentOf, so it must be set before
      // `next` runs.
      req.ctx = req.ctx.withAgent(agent);
      // Called outside the try block, so a handler's own exception is not answered here as a
      // refused key.
      next(req, res);
    };
  };
}

std::int64_t agentOf(const Request& req) noexcept { return req.ctx.agent(); }

// The answer carries the matched error's fixed text, not the message of the exception caught. The
// listed kinds are tried first, since respond takes whatever is left.
void respondConnect(Response& res, const std::exception& e, const Logger& log) {
  for (const auto* k : {&service::ErrCodeRefused, &service::ErrAgentRefused})
    if (is(e, *k)) return writeError(res, 401, k->text);
  for (const auto* k : {&service::ErrNameComputer, &service::ErrDeviceKind})
    if (is(e, *k)) return writeError(res, 400, k->text);
  respond(res, e, log);
}

std::string agentAddress(const std::vector<platform::IPv4>& addresses, const std::string& port) {
  // The check also keeps front() off an empty list.
  if (addresses.empty() || port.empty()) return {};
  return "http://" + platform::ipText(addresses.front()) + ":" + port;
}

// The constructors are stored uncalled: each tests for deps.Connect when it is later called with
// the Deps.
void addConnectHandlers(Registry& r) {
  r.emplace("agentOnly", agentOnly);
  r.emplace("connectCodeHandler", connectCodeHandler);
  r.emplace("pairHandler", pairHandler);
  r.emplace("connectPageHandler", connectPageHandler);
  r.emplace("connectAssignHandler", connectAssignHandler);
  r.emplace("connectRemoveHandler", connectRemoveHandler);
}

}  // namespace sv::http
