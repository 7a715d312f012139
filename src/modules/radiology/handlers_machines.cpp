// Imaging machines: the set-up page and its changes, filing an inbox object by hand, and the
// mock machine's test study. Every change answers with the whole set-up page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/radiology/handlers.hpp"
#include "modules/radiology/radiology.hpp"
#include "platform/net.hpp"

namespace sv::http {

namespace {

// Neither field is checked in this file. SetPACS gets both as they were read, and respondImaging
// has a 400 ready for ErrAETitle and ErrDICOMPort.
struct pacsRequest {
  std::string aeTitle;
  std::int64_t port = 0;
};
BOOST_DESCRIBE_STRUCT(pacsRequest, (), (aeTitle, port))

struct makeRealRequest {
  std::string aeTitle;
};
BOOST_DESCRIBE_STRUCT(makeRealRequest, (), (aeTitle))

struct fileInboxRequest {
  // Zero and false are what FileInbox receives for fields that reading the body leaves untouched.
  std::int64_t studyId = 0;
  bool keep = false;
};
BOOST_DESCRIBE_STRUCT(fileInboxRequest, (), (studyId, keep))

struct testStudyRequest {
  // Stays 0 when the request has no body, which testStudyHandler allows.
  std::int64_t studyId = 0;
};
BOOST_DESCRIBE_STRUCT(testStudyRequest, (), (studyId))

struct sentAnswer {
  std::int64_t sent = 0;
};
BOOST_DESCRIBE_STRUCT(sentAnswer, (), (sent))

void respondImaging(Response& res, const std::exception& e, const Logger& log) {
  // Errors in what was typed answer 400 with the error's own text, so the page can show it as it
  // is.
  for (const auto* k : {&service::ErrAETitle, &service::ErrMachineName, &service::ErrMachineKind,
                        &service::ErrDICOMPort})
    if (is(e, *k)) return writeError(res, 400, k->text);
  // These answer 409: the request was readable but clashes with how things stand, such as an AE
  // title already taken.
  for (const auto* k : {&service::ErrAETitleTaken, &service::ErrNoOpenStudy, &service::ErrNotMock})
    if (is(e, *k)) return writeError(res, 409, k->text);
  // An error in neither list goes on to respondDICOM, so a new imaging error needs a place in one
  // of the lists to get its status from here.
  respondDICOM(res, e, log);
}

// Builds the one page that both the plain read and the changes answer with, so they cannot drift
// apart.
service::ImagingSetup setupPage(const Deps& deps, const Request& req) {
  std::vector<std::string> addresses;
  // On a hosted install the address list stays empty, and ImagingSetupFor is told so by its last
  // argument. Otherwise the list holds this computer's private IPv4 addresses as text.
  if (!hosted(deps))
    for (const auto& ip : platform::PrivateIPv4s()) addresses.push_back(platform::ipText(ip));
  return deps.Radiology->ImagingSetupFor(req.ctx, std::move(addresses), hosted(deps));
}

// Runs the change, then answers with the set-up page.
template <typename F>
void changeThenPage(const Deps& deps, Request& req, Response& res, F&& change) {
  // The change and the page read share one answer call. If the change throws, the page is not read
  // and respondImaging answers. If the page read throws, the change has already run, so an error
  // answer does not prove that nothing was changed.
  answer(
      res, deps.Logger,
      [&] {
        change();
        return setupPage(deps, req);
      },
      respondImaging);
}

Handler imagingSetupHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return setupPage(deps, req); }, respondImaging);
  };
}

Handler addImagingDeviceHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    service::ImagingDevice in;
    // readBody has answered by itself when it returns false. The lambda below holds in by
    // reference, so it has to run before this handler returns.
    if (!readBody(req, res, in, Unreadable)) return;
    changeThenPage(deps, req, res,
                   [&] { deps.Radiology->AddImagingDevice(req.ctx, in, mustSession(req)->staff); });
  };
}

Handler setPACSHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    pacsRequest in;
    if (!readBody(req, res, in, Unreadable)) return;
    changeThenPage(deps, req, res, [&] { deps.Radiology->SetPACS(req.ctx, in.aeTitle, in.port); });
  };
}

Handler removeImagingDeviceHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    // The id is needed before anything else, so a bad path ends here with no change tried.
    if (!id) return writeError(res, 400, "That machine could not be identified.");
    changeThenPage(deps, req, res, [&] { deps.Radiology->RemoveImagingDevice(req.ctx, *id); });
  };
}

Handler makeImagingRealHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    makeRealRequest in;
    // The path is judged before the body is read, so when both are bad the request gets a single
    // answer.
    if (!id) return writeError(res, 400, Unreadable);
    if (!readBody(req, res, in, Unreadable)) return;
    changeThenPage(deps, req, res, [&] { deps.Radiology->MakeImagingReal(req.ctx, *id, in.aeTitle); });
  };
}

Handler fileInboxHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    fileInboxRequest in;
    if (!id) return writeError(res, 400, Unreadable);
    if (!readBody(req, res, in, Unreadable)) return;
    // Unlike the set-up changes, this answers without the set-up page. It keeps respondImaging, so
    // a refusal such as ErrNoOpenStudy still becomes a 409.
    answer(
        res, deps.Logger,
        [&] { deps.Radiology->FileInbox(req.ctx, *id, in.studyId, in.keep, mustSession(req)->staff); },
        respondImaging);
  };
}

Handler testStudyHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    testStudyRequest in;
    if (!id) return writeError(res, 400, Unreadable);
    // The body is optional: an empty one skips the reading and sends studyId 0 on to
    // SendTestStudy. A body that is present must still be readable.
    if (!req.body.empty() && !readBody(req, res, in, Unreadable)) return;
    // The number SendTestStudy returns is wrapped in sentAnswer, so the page gets it as a named
    // field.
    answer(
        res, deps.Logger,
        [&] { return sentAnswer{deps.Radiology->SendTestStudy(req.ctx, *id, in.studyId)}; }, respondImaging);
  };
}

}  // namespace

// The set-up page and the changes that answer with it are registered beside the two handlers that
// do not.
void addMachinesHandlers(Registry& r) {
  r.emplace("imagingSetupHandler", imagingSetupHandler);
  r.emplace("addImagingDeviceHandler", addImagingDeviceHandler);
  r.emplace("setPACSHandler", setPACSHandler);
  r.emplace("removeImagingDeviceHandler", removeImagingDeviceHandler);
  r.emplace("makeImagingRealHandler", makeImagingRealHandler);
  r.emplace("fileInboxHandler", fileInboxHandler);
  r.emplace("testStudyHandler", testStudyHandler);
}

}  // namespace sv::http
