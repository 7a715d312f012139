// The prescription of a visit: the document the web client prints and the saved copies kept as
// PDFs. Each shows a patient's record, so the signed-in person must be one who may read them, and
// each reading is logged.
#include <cstdint>
#include <iterator>
#include <string>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "pdf/sheet.hpp"
#include "modules/documents/branding.hpp"
#include "modules/outpatient/rxcopies.hpp"

namespace sv::http {

namespace {

// Answers with a visit's prescription as JSON, saves a copy of it, and sends saved copies back as
// PDF. The live document comes from Branding and the copies from RxCopies. The copy routes learn
// the patient through readableVisitPatient, while the live document brings its patient's id with
// it. In each route the access is logged only once the document or copy is in hand.
constexpr std::string_view NoCopy = "No prescription is saved for that visit.";

Handler prescriptionHandler(const Deps& deps) {
  if (!deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto visit = pathID(req, "id");
    if (!visit) return writeError(res, 400, "That visit could not be identified.");
    service::PrescriptionDoc doc;
    try {
      // Built before the care check because the patient's id is read from it; nothing of it is
      // sent until mayRead has agreed.
      doc = deps.Branding->Prescription(req.ctx, *visit, queryNumber(req, "letterhead"));
    } catch (const std::exception& e) {
      return respond(res, e, deps.Logger);
    }
    if (!mayRead(deps, req, res, doc.patientId)) return;
    logAccess(deps, req, doc.patientId, "print", "Prescription");
    writeJSON(res, 200, doc);
  };
}

// The visit of the path when the signed-in person may read its patient, with that patient; else
// the answer is written.
std::optional<std::pair<std::int64_t, std::int64_t>> readableVisitPatient(const Deps& deps, const Request& req, Response& res) {
  auto visit = pathID(req, "id");
  if (!visit) {
    writeError(res, 400, "That visit could not be identified.");
    return std::nullopt;
  }
  std::int64_t patient = 0;
  try {
    // Looked up for two uses: the care check below and the caller's access log. A failed lookup is
    // answered here, so the caller only has to return.
    patient = deps.RxCopies->PatientOfVisit(req.ctx, *visit);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
    return std::nullopt;
  }
  if (!mayRead(deps, req, res, patient)) return std::nullopt;
  return std::pair{*visit, patient};
}

Handler saveRxCopyHandler(const Deps& deps) {
  if (!deps.RxCopies) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Checked ahead of the body so that a bad id is the error reported; readableVisitPatient reads
    // the same id again when it needs the value.
    if (!pathID(req, "id")) return writeError(res, 400, "That visit could not be identified.");
    service::RxPrint options;
    if (!readBody(req, res, options, "That could not be read.")) return;
    auto visit = readableVisitPatient(deps, req, res);
    if (!visit) return;
    answer(res, deps.Logger, [&] {
      auto saved = deps.RxCopies->Save(req.ctx, visit->first, options, mustSession(req)->staff.id);
      // Comes after Save, so a copy that could not be saved leaves no log entry.
      logAccess(deps, req, visit->second, "print", "Prescription saved as PDF");
      return saved.attached;
    });
  };
}

// GET .../saved (the latest copy) and .../saved/{number}.
Handler rxCopyHandler(const Deps& deps) {
  if (!deps.RxCopies) return notBuilt;
  return [deps](Request& req, Response& res) {
    if (!pathID(req, "id")) return writeError(res, 400, "That visit could not be identified.");
    // Stays 0 on the route without a number, which asks Open for the latest copy.
    std::int64_t number = 0;
    for (const auto& [name, value] : req.params) {
      if (name != "number") continue;
      auto asked = pathID(req, "number");
      // Number 0 must be refused here: passed on, .../saved/0 would be taken as a request for the
      // latest copy.
      if (!asked || *asked < 1) return writeError(res, 404, NoCopy);
      number = *asked;
    }
    auto visit = readableVisitPatient(deps, req, res);
    if (!visit) return;
    pdf::Doc copy{.Filename = "prescription.pdf"};
    try {
      auto opened = deps.RxCopies->Open(req.ctx, visit->first, number);
      // Stream buffer iterators take the raw bytes and skip no white space, which a PDF needs.
      // They do not set the stream's state, so the size comparison is what catches a short read:
      // 900 bytes read of 1000 expected is answered as no copy.
      copy.Body.assign(std::istreambuf_iterator<char>(opened.file), std::istreambuf_iterator<char>());
      if (opened.file.bad() || copy.Body.size() != opened.size) {
        deps.Logger.warn("serving a saved prescription", {{"visit", visit->first}, {"error", "the file could not be read whole"}});
        return writeError(res, 404, NoCopy);
      }
    } catch (const std::exception& e) {
      // A copy that does not exist is an ordinary answer and is not logged as a warning; other
      // failures are, though the client gets the same 404 for both.
      if (!is(e, ErrNotFound)) deps.Logger.warn("serving a saved prescription", {{"visit", visit->first}, {"error", e}});
      return writeError(res, 404, NoCopy);
    }
    // Reached only when the whole file was read, so a failed reading is not logged as a view.
    logAccess(deps, req, visit->second, "view", "Saved prescription");
    writePDF(res, copy);
  };
}

}  // namespace

void addRxCopiesHandlers(Registry& r) {
  r.emplace("prescriptionHandler", prescriptionHandler);
  r.emplace("saveRxCopyHandler", saveRxCopyHandler);
  r.emplace("rxCopyHandler", rxCopyHandler);
}

}  // namespace sv::http
