// Form F: the centre's PCPNDT registration, a scan's form (read, drafted, numbered, corrected,
// printed) and the monthly register with its filing and CSV export.
#include <cstdint>
#include <string>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "core/time.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "modules/radiology/handlers.hpp"
#include "modules/radiology/radiology.hpp"

namespace sv::http {

namespace {

// Used in both directions: pcpndtHandler answers with it and setPcpndtHandler reads it from the
// request. A changed field name therefore changes the page's answer and its request together.
struct registrationBody {
  std::string registration;
};
BOOST_DESCRIBE_STRUCT(registrationBody, (), (registration))

struct noteBody {
  std::string note;
};
BOOST_DESCRIBE_STRUCT(noteBody, (), (note))

struct filedBody {
  // The date stays text here and goes to MarkFiled as it was sent, with no check in this handler.
  std::string filedOn;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(filedBody, (), (filedOn, note))

constexpr std::string_view FormUnreadable = "That form could not be read.";

// True for one or more characters from 0 to 9, so a sign, a space or a point fails. The loop lets
// an empty text through, which is why the last line tests for it.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

Handler pcpndtHandler(const Deps& deps) {
  // Decided once, when the handler is built, so the lambda can use deps.Radiology without testing
  // it on each request. deps.Radiology must therefore be set before this runs. The lambda copies
  // deps because it outlives this call.
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return registrationBody{deps.Radiology->CentreRegistration(req.ctx)}; });
  };
}

Handler setPcpndtHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<registrationBody>(req, res, deps.Logger, Unreadable, [&](const auto& in) {
      // SetCentreRegistration hands nothing back, so the page gets a plain okAnswer instead of the
      // stored registration.
      deps.Radiology->SetCentreRegistration(req.ctx, in.registration);
      return okAnswer{};
    });
  };
}

Handler formFHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    // studyID has already written the 400, so returning is all that is left; a second answer here
    // would write over it.
    if (!id) return;
    answer(res, deps.Logger, [&] { return deps.Radiology->FormFFor(req.ctx, *id); });
  };
}

Handler saveFormFHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answerBody<service::FormF>(req, res, deps.Logger, FormUnreadable, [&](const auto& in) {
      // The staff id comes from the session and not from the form, so the body has no say in who
      // is recorded as saving it.
      return deps.Radiology->SaveFormF(req.ctx, *id, mustSession(req)->staff.id, in);
    });
  };
}

Handler saveFormFDraftHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answerBody<service::FormF>(req, res, deps.Logger, FormUnreadable, [&](const auto& in) {
      // Takes the same body as saveFormFHandler; only the service method differs, so a field added
      // to service::FormF reaches both the draft and the saved form.
      return deps.Radiology->SaveFormFDraft(req.ctx, *id, mustSession(req)->staff.id, in);
    });
  };
}

Handler formFNoteHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answerBody<noteBody>(req, res, deps.Logger, "That note could not be read.", [&](const auto& in) {
      // The study comes from the path, the note from the body and the author from the session.
      return deps.Radiology->AddFormFNote(req.ctx, *id, in.note, mustSession(req)->staff.id);
    });
  };
}

Handler formFPDFHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = studyID(res, req);
    if (!id) return;
    answer(res, deps.Logger, [&] {
      // Drawing comes first because the log entry needs the patient id it returns. If FormFPDF
      // throws, the print is not logged and no PDF is written; answer deals with the error.
      const auto drawn = deps.Radiology->FormFPDF(req.ctx, *id, queryNumber(req, "letterhead"));
      logAccess(deps, req, drawn.patientId, "print", "Form F");
      writePDF(res, drawn.doc);
    });
  };
}

Handler formFRegisterHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    // A missing or unreadable month gives the current month's register, not an error.
    answer(res, deps.Logger, [&] { return deps.Radiology->Register(req.ctx, monthParam(req)); });
  };
}

Handler formFRegisterCSVHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Worked out once and used for both the rows and the file name. Two calls could disagree if
    // the month turned between them.
    const auto month = monthParam(req);
    // Built whole before anything is sent: a failure answers its error, never a cut or empty file.
    std::string file;
    // Caught by hand because success here sends a file with its own headers and not an answer
    // value. The headers below are set only after RegisterCSV has returned.
    try {
      deps.Radiology->RegisterCSV(req.ctx, month, file);
    } catch (const std::exception& e) {
      deps.Logger.error("exporting the Form F register", {{"error", e}});
      return respond(res, e, deps.Logger);
    }
    // The name uses the local year and month, padded to four and two digits: March 2026 gives
    // form-f-2026-03.csv.
    const auto p = localParts(month);
    res.headers.set("Content-Type", "text/csv; charset=utf-8");
    res.headers.set("Content-Disposition", fmt::format("attachment; filename=\"form-f-{:04}-{:02}.csv\"", p.year, p.month));
    res.writeHeader(200);
    // The text is moved, not copied, so file must not be used after this line.
    res.setBody(std::move(file));
  };
}

Handler formFFiledHandler(const Deps& deps) {
  if (!deps.Radiology) return notBuilt;
  return [deps](Request& req, Response& res) {
    answerBody<filedBody>(req, res, deps.Logger, Unreadable, [&](const auto& in) {
      // The month being filed comes from the query, while the filing date and note come from the
      // body. Without a readable month in the query, the current month is the one marked.
      return deps.Radiology->MarkFiled(req.ctx, monthParam(req), in.filedOn, mustSession(req)->staff.id, in.note);
    });
  };
}

}  // namespace

// Gives a moment inside the wanted month, and never fails. "2026-03" gives the start of 1 March
// 2026, while "2026-3" has six characters and gives the present moment. Callers may rely only on
// the month, not on getting its first day.
Time monthParam(const Request& req) {
  const auto month = req.query("month").value_or("");
  // The length is tested first, so the index and both substr calls stay within the text. The digit
  // tests let "2026-13" through, so startOfDay has the last word, and an empty result from it
  // falls to the clock below.
  if (month.size() == 7 && month[4] == '-' && digits(month.substr(0, 4)) && digits(month.substr(5)))
    if (auto start = startOfDay(std::string(month) + "-01")) return *start;
  return SystemClock().now();
}

// Stores the functions under their names without calling them; each makes its handler only when it
// is later given Deps.
void addFormFHandlers(Registry& r) {
  r.emplace("pcpndtHandler", pcpndtHandler);
  r.emplace("setPcpndtHandler", setPcpndtHandler);
  r.emplace("formFHandler", formFHandler);
  r.emplace("saveFormFHandler", saveFormFHandler);
  r.emplace("saveFormFDraftHandler", saveFormFDraftHandler);
  r.emplace("formFNoteHandler", formFNoteHandler);
  r.emplace("formFPDFHandler", formFPDFHandler);
  r.emplace("formFRegisterHandler", formFRegisterHandler);
  r.emplace("formFRegisterCSVHandler", formFRegisterCSVHandler);
  r.emplace("formFFiledHandler", formFFiledHandler);
}

}  // namespace sv::http
