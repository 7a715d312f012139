// The analyser set-up page: the catalogue with this computer's addresses and a free port, one
// analyser's traffic and its download, code suggestions, and the runs of mock devices.
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/analysers/handlers.hpp"
#include "modules/lab/lab_qc.hpp"
#include "platform/net.hpp"

namespace sv::http {

namespace {

// Shared by the traffic, download and make-real routes. The two mock routes answer a bad id with
// the general Unreadable text instead.
constexpr std::string_view UnknownAnalyser = "That analyser could not be identified.";

// An empty sample is allowed: MockRun then looks for one on the bench. The abnormal flag stays
// false unless the body sets it.
struct mockRunBody {
  std::string sample;
  bool abnormal = false;
};
BOOST_DESCRIBE_STRUCT(mockRunBody, (), (sample, abnormal))

struct mockControlBody {
  // There is no sample here, because MockControlRun takes the sample name from the control itself.
  bool abnormal = false;
};
BOOST_DESCRIBE_STRUCT(mockControlBody, (), (abnormal))

struct suggestBody {
  // The codes may hold blanks, which SuggestCodes skips.
  std::vector<std::string> codes;
};
BOOST_DESCRIBE_STRUCT(suggestBody, (), (codes))

// The addresses analysers on the clinic network reach this computer at; none when hosted.
std::vector<std::string> clinicAddresses(const Deps& deps) {
  std::vector<std::string> out;
  // A hosted server's own private addresses would be of no use to machines in a clinic, so the
  // page gets an empty list.
  if (hosted(deps)) return out;
  for (const auto& ip : platform::PrivateIPv4s()) out.push_back(platform::ipText(ip));
  return out;
}

Handler analyserSetupHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    // The addresses are read again on each request, so a changed network shows when the page is
    // reloaded. The hosted flag goes along too, because Setup leaves out the serial ports by it.
    answer(res, deps.Logger, [&] { return deps.Analysers->Setup(req.ctx, clinicAddresses(deps), hosted(deps)); });
  };
}

Handler analyserTrafficHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, UnknownAnalyser);
    answer(res, deps.Logger, [&] { return deps.Analysers->Traffic(req.ctx, *id); });
  };
}

// The text is made whole before anything is written, so an unknown analyser is a plain 404.
Handler analyserMessagesHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, UnknownAnalyser);
    answer(res, deps.Logger, [&] {
      // The file name is built from the numeric id, not the analyser's name, so it holds no
      // character that would need quoting in a header. The charset matters because the text has
      // non-ASCII marks such as the middle dot in its heading.
      writeAttachment(res, fmt::format("analyser-{}-messages.txt", *id), "text/plain; charset=utf-8",
                      deps.Analysers->MessagesText(req.ctx, *id));
    });
  };
}

// The checks on the device are MockRun's: a real analyser, or one with no sample to run, comes
// back as a 409.
Handler mockRunHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unreadable);
    answerBody<mockRunBody>(req, res, deps.Logger, Unreadable,
                            [&](mockRunBody& b) { return deps.Analysers->MockRun(req.ctx, *id, b.sample, b.abnormal); });
  };
}

// Which control is run is decided in the service, so the body has just the choice between a normal
// and an abnormal result.
Handler mockControlHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unreadable);
    answerBody<mockControlBody>(req, res, deps.Logger, Unreadable, [&](mockControlBody& b) {
      return deps.Analysers->MockControlRun(req.ctx, *id, b.abnormal);
    });
  };
}

// Needs no body. The answer is the analyser as the register lists it after the change.
Handler makeRealHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, UnknownAnalyser);
    answer(res, deps.Logger, [&] { return deps.Analysers->MakeReal(req.ctx, *id); });
  };
}

// Has no analyser id, since the suggestions depend on the codes and the lab's tests alone. It can
// therefore serve an analyser that has not been saved yet.
Handler suggestCodesHandler(const Deps& deps) {
  if (!deps.Analysers) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<suggestBody>(req, res, deps.Logger, Unreadable,
                            [&](suggestBody& b) { return deps.Analysers->SuggestCodes(req.ctx, b.codes); });
  };
}

}  // namespace

// Registers the set-up page's handlers under their own names, mock devices and code suggestions
// included, beside those of the traffic.
void addTrafficHandlers(Registry& r) {
  r.emplace("analyserSetupHandler", analyserSetupHandler);
  r.emplace("analyserTrafficHandler", analyserTrafficHandler);
  r.emplace("analyserMessagesHandler", analyserMessagesHandler);
  r.emplace("mockRunHandler", mockRunHandler);
  r.emplace("mockControlHandler", mockControlHandler);
  r.emplace("makeRealHandler", makeRealHandler);
  r.emplace("suggestCodesHandler", suggestCodesHandler);
}

}  // namespace sv::http
