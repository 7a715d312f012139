// The worklist and one study: its take-in and taken steps and its plain files.
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "core/viewstream.hpp"
#include "http/auth.hpp"
#include "http/multipart.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/radiology/handlers.hpp"
#include "modules/radiology/radiology.hpp"

namespace sv::http {

namespace {

// Puts the list under a studies field, so the answer is an object and not a bare array.
struct worklistAnswer {
  std::vector<service::Study> studies;
};
BOOST_DESCRIBE_STRUCT(worklistAnswer, (), (studies))

Handler worklistHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return worklistAnswer{deps.Radiology->Worklist(req.ctx)}; });
  };
}

Handler studyHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answer(res, deps.Logger, [&] {
      // Read before logging, because the log entry needs the patient id. A study that is not found
      // throws here and leaves no entry.
      auto s = deps.Radiology->Study(req.ctx, *id);
      logAccess(deps, req, s.patientId, "view", "Radiology study");
      return s;
    });
  };
}

Handler takeInHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    // Only the two answers come from the body; the person taking the patient in comes from the
    // session. The rules on pregnancy and Form F are all applied in Radiology::TakeIn.
    answerBody<service::TakeInRequest>(req, res, deps.Logger, "That could not be read.", [&](const auto& in) {
      return deps.Radiology->TakeIn(req.ctx, *id, in.pregnant, in.doctorAgreed, mustSession(req)->staff);
    });
  };
}

Handler takenHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answer(res, deps.Logger, [&] { return deps.Radiology->Taken(req.ctx, *id); });
  };
}

Handler attachImageHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    // A body past the route's cut is no whole file.
    auto form = req.bodyCut ? std::nullopt : readForm(req);
    // Points into form, so form has to stay alive until AttachImage has finished reading.
    const FormPart* file = form ? form->file("file") : nullptr;
    // One message covers a cut body, a form that cannot be read and a form with no part named
    // "file".
    if (!file) return writeError(res, 400, "Choose an image or PDF to attach.");
    answer(res, deps.Logger, [&] {
      // AttachImage reads from a stream, so the part already in memory is wrapped as one. A
      // missing file name is passed as an empty text.
      ViewStream content(file->body);
      deps.Radiology->AttachImage(req.ctx, *id, file->fileName.value_or(""), content, mustSession(req)->staff);
    });
  };
}

Handler studyImageHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    // A missing or unreadable number becomes 0, which OpenImage raises to 1, so such a request
    // gets the first file.
    const auto n = pathID(req, "n").value_or(0);
    std::string bytes, mime;
    try {
      auto opened = deps.Radiology->OpenImage(req.ctx, *id, n);
      mime = opened.mime;
      // The whole file is read before any header is set, so a failure can still answer with an
      // error status.
      bytes.assign(std::istreambuf_iterator<char>(opened.file), std::istreambuf_iterator<char>());
      // A read error or a length other than the opened size answers as not found; otherwise a
      // shortened file would go out with a 200.
      if (opened.file.bad() || bytes.size() != opened.size) throw Error(ErrNotFound);
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    res.headers.set("Content-Type", mime);
    // Patient images must not be kept by shared caches or by the browser.
    res.headers.set("Cache-Control", "private, no-store");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

}  // namespace

// Reads the study id from the path and writes the 400 itself when there is none. Callers must
// return at once on an empty result. The Form F and report handlers use it too.
std::optional<std::int64_t> studyID(Response& res, const Request& req) {
  auto id = pathID(req, "id");
  if (!id) writeError(res, 400, "That study could not be identified.");
  return id;
}

// Each name is the key the registry holds the handler under, so it has to be changed wherever that
// key is used.
void addStudiesHandlers(Registry& r) {
  r.emplace("worklistHandler", worklistHandler);
  r.emplace("studyHandler", studyHandler);
  r.emplace("takeInHandler", takeInHandler);
  r.emplace("takenHandler", takenHandler);
  r.emplace("attachImageHandler", attachImageHandler);
  r.emplace("studyImageHandler", studyImageHandler);
}

}  // namespace sv::http
