// A study's DICOM objects: uploads and samples, the viewer's list and frames, and the downloads
// of one original or the study's ZIP, each viewing route under the patient's care check.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "core/none.hpp"
#include "http/auth.hpp"
#include "http/multipart.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "imaging/read.hpp"
#include "modules/radiology/handlers.hpp"
#include "modules/radiology/radiology.hpp"

namespace sv::http {

namespace {

// The body of the 409 that respondDICOM gives on a patient mismatch: the message together with the
// files concerned.
struct mismatchAnswer {
  std::string error;
  std::vector<service::DICOMMismatch> mismatched;
};
// The members are listed by hand, so a field added to the struct must be added here too before
// code that walks the description can see it.
BOOST_DESCRIBE_STRUCT(mismatchAnswer, (), (error, mismatched))

struct imagesAnswer {
  // The list sits inside an object, which leaves room for further fields beside it.
  std::vector<service::StudyImage> images;
};
BOOST_DESCRIBE_STRUCT(imagesAnswer, (), (images))

struct sampleRequest {
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(sampleRequest, (), (kind))

std::optional<std::int64_t> imageID(Response& res, const Request& req) {
  // On failure the 400 is already written, so the caller has nothing left to do but return.
  auto id = pathID(req, "image");
  if (!id) writeError(res, 400, "That image could not be identified.");
  return id;
}

// The study of the route when the reader may see its patient; otherwise answered, and none.
std::optional<service::Study> readableStudy(const Deps& deps, Request& req, Response& res, std::int64_t studyId) {
  try {
    auto study = deps.Radiology->Study(req.ctx, studyId);
    // mayRead is handed the response and answers a refusal itself; writing another answer here
    // would make two.
    if (!mayRead(deps, req, res, study.patientId)) return std::nullopt;
    return study;
  } catch (const std::exception& e) {
    respondDICOM(res, e, deps.Logger);
    return std::nullopt;
  }
}

// The care check is made on a patient, and an image id names none. The image is therefore resolved
// to its study first, and readableStudy does the rest.
std::optional<service::Study> readableImageStudy(const Deps& deps, Request& req, Response& res, std::int64_t image) {
  std::int64_t studyId = 0;
  try {
    studyId = deps.Radiology->ImageStudy(req.ctx, image);
  } catch (const std::exception& e) {
    respondDICOM(res, e, deps.Logger);
    return std::nullopt;
  }
  return readableStudy(deps, req, res, studyId);
}

}  // namespace

// The DICOM failures are tested first because `respond` at the end takes whatever is left.
// Too-large and cannot-show failures are answered with the kind's fixed text, while the 400s pass
// on the error's own message.
void respondDICOM(Response& res, const std::exception& e, const Logger& log) {
  if (auto* m = as<service::MismatchError>(e)) return writeJSON(res, 409, mismatchAnswer{m->what(), m->files()});
  if (is(e, service::ErrNoneDICOM) || is(e, service::ErrNoSuchSample)) return writeError(res, 400, e.what());
  if (is(e, service::ErrTooLarge)) return writeError(res, 413, service::ErrTooLarge.text);
  if (is(e, imaging::ErrCannotShow)) return writeError(res, 422, imaging::ErrCannotShow.text);
  respond(res, e, log);
}

namespace {

// Like the other constructors here, it gives `notBuilt` when there is no radiology service. The
// handler captures `deps` by value, so it does not rely on the reference after this function
// returns.
Handler addDICOMHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    auto form = readForm(req);
    if (!form) return writeError(res, 400, "Those files could not be read.");
    // Each part stays where the body is (its file) and is read as a stream.
    std::vector<std::unique_ptr<std::istream>> opened;
    // Each upload holds a bare pointer to a stream that `opened` owns, so `opened` must live until
    // AddDICOM is done. When that vector grows it moves the unique_ptrs and not the streams, so
    // the pointers taken earlier stay valid.
    std::vector<service::DICOMUpload> uploads;
    for (const auto* part : form->files("file")) {
      auto& body = opened.emplace_back(part->open());
      // A part is held either in a file or in memory, and its size is taken from whichever it is.
      uploads.push_back({part->fileName.value_or(""), body.get(), part->file ? part->size : part->body.size()});
    }
    const bool keep = req.query("keep") == "1";
    answer(
        res, deps.Logger,
        [&] {
          auto added = deps.Radiology->AddDICOM(req.ctx, *id, uploads, keep, false, mustSession(req)->staff);
          // Comes after AddDICOM because the entry gives the number of files kept. The study is
          // read here for its patient and description, which the upload's result is not used for.
          alsoTry(deps.Logger, "logging the upload", [&] {
            const auto study = deps.Radiology->Study(req.ctx, *id);
            logAccess(deps, req, study.patientId, "attach",
                      fmt::format("{} DICOM files kept with {}", added.kept, study.description));
          });
          return added;
        },
        respondDICOM);
  };
}

Handler dicomSampleHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    sampleRequest in;
    // A body that does not read has been answered by readBody, so the handler just returns.
    if (!readBody(req, res, in, Unreadable)) return;
    answer(
        res, deps.Logger, [&] { return deps.Radiology->AddSample(req.ctx, *id, in.kind, mustSession(req)->staff); },
        respondDICOM);
  };
}

Handler dicomListHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    // The order matters: `*id` may be read only once `id` is known to be set. The study itself is
    // not used, since the call serves as the care check.
    if (!id || !readableStudy(deps, req, res, *id)) return;
    answer(res, deps.Logger, [&] { return imagesAnswer{deps.Radiology->Images(req.ctx, *id)}; }, respondDICOM);
  };
}

Handler dicomZipHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    auto study = readableStudy(deps, req, res, *id);
    if (!study) return;
    std::function<void(const service::Radiology::Put&)> write;
    try {
      // This gives a function that writes the ZIP later. Failures at this point can still get a
      // proper status, because nothing of the answer has been sent.
      write = deps.Radiology->Originals(req.ctx, *id);
    } catch (const std::exception& e) {
      if (is(e, ErrNotFound)) return writeError(res, 404, "This study has no DICOM files.");
      return respondDICOM(res, e, deps.Logger);
    }
    // Logged once the originals are found and before the first byte goes out, so a download that
    // breaks off midway still has its entry.
    logAccess(deps, req, study->patientId, "export", "DICOM originals downloaded · " + study->description);
    res.headers.set("Content-Type", "application/zip");
    res.headers.set("Content-Disposition", fmt::format("attachment; filename=\"study-{}-dicom.zip\"", *id));
    res.headers.set("Cache-Control", "private, no-store");
    // No size is given because the ZIP is written as it goes. The writer, the logger and the id
    // are captured by value, so the callback does not refer to the handler's locals.
    res.stream(200, {std::nullopt, [write = std::move(write), log = deps.Logger, id = *id](const Response::Put& put) {
                       try {
                         write(put);
                       } catch (const std::exception& e) {
                         // The answer has begun: it ends short, and the log says why.
                         log.warn("writing a study's DICOM originals", {{"study", id}, {"error", e}});
                         // Thrown again so that the failure reaches the code sending the answer,
                         // and a cut-off ZIP does not pass for a finished one.
                         throw;
                       }
                     }});
  };
}

// The whole text must be one finite number. "40" reads as 40, while "40abc" gives none because the
// parse stops early. from_chars also accepts "inf" and "nan", which the last test turns away.
std::optional<double> real(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Handler dicomFrameHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto image = imageID(res, req);
    if (!image || !readableImageStudy(deps, req, res, *image)) return;
    std::string_view text = req.param("n");
    // The frame may be written with or without the ending: "3.jpg" and "3" both give 3. Text that
    // does not read as a number becomes 0 and goes on to the service as that.
    if (text.ends_with(".jpg")) text.remove_suffix(4);
    const auto n = readID(text).value_or(0);
    const auto c = real(req.query("c")), w = real(req.query("w"));
    std::string bytes;
    try {
      // A window needs both values and a width above 0: c=40 with w=400 gives the windowed frame,
      // while w=0 or a missing c falls back to the preview. The centre may be zero or negative.
      bytes = c && w && *w > 0 ? deps.Radiology->Windowed(req.ctx, *image, n, *c, *w)
                               : deps.Radiology->Preview(req.ctx, *image, n);
    } catch (const std::exception& e) {
      return respondDICOM(res, e, deps.Logger);
    }
    res.headers.set("Content-Type", "image/jpeg");
    // The browser may keep a frame for an hour, so scrolling back through a study need not fetch
    // it again; shared caches may not. The downloads use no-store instead.
    res.headers.set("Cache-Control", "private, max-age=3600");
    res.writeHeader(200);
    res.setBody(std::move(bytes));
  };
}

Handler dicomOriginalHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto image = imageID(res, req);
    if (!image) return;
    auto study = readableImageStudy(deps, req, res, *image);
    if (!study) return;
    std::shared_ptr<service::OriginalFile> original;
    try {
      // Shared with the streaming callback below, so the open file lives as long as the callback
      // does, even after this handler has returned.
      original = std::make_shared<service::OriginalFile>(deps.Radiology->Original(req.ctx, *image));
    } catch (const std::exception& e) {
      return respondDICOM(res, e, deps.Logger);
    }
    logAccess(deps, req, study->patientId, "export", "DICOM original downloaded · " + study->description);
    res.headers.set("Content-Type", "application/dicom");
    res.headers.set("Content-Disposition", "attachment; filename=" + quote(original->name));
    res.headers.set("Cache-Control", "private, no-store");
    // The size is known here, unlike for the ZIP, so it is given with the stream.
    res.stream(200, {original->size, [original](const Response::Put& put) {
                       // The file goes out in pieces of 1 << 18 = 262144 bytes, so memory use does
                       // not grow with its size.
                       std::string buf(1 << 18, '\0');
                       while (original->file) {
                         original->file.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                         // The last read usually comes up short and puts the stream in a failed
                         // state, yet its bytes still count. A file of 600000 bytes goes out as
                         // 262144, 262144 and 75712, and then the loop ends.
                         if (auto got = original->file.gcount()) put(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                       }
                       // Reaching the end sets the eof and fail bits, whereas `bad` means a real
                       // read error. Without this test a broken read would look like the normal
                       // end of the file.
                       if (original->file.bad()) throw Error("reading a DICOM original");
                     }});
  };
}

}  // namespace

// The constructors are registered under their own names and not called here; each makes its
// handler when it is given the dependencies.
void addDICOMHandlers(Registry& r) {
  r.emplace("addDICOMHandler", addDICOMHandler);
  r.emplace("dicomSampleHandler", dicomSampleHandler);
  r.emplace("dicomListHandler", dicomListHandler);
  r.emplace("dicomZipHandler", dicomZipHandler);
  r.emplace("dicomFrameHandler", dicomFrameHandler);
  r.emplace("dicomOriginalHandler", dicomOriginalHandler);
}

}  // namespace sv::http
