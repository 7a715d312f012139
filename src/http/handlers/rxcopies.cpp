// The printed copies of a patient's record: the patient summary, for those who may read the patient.
#include <cstdint>

#include "http/auth.hpp"
#include "http/handlers/handlers.hpp"
#include "http/respond.hpp"
#include "pdf/sheet.hpp"
#include "service/printing.hpp"

namespace sv::http {

namespace {

Handler printSummaryHandler(const Deps& deps) {
  if (!deps.Printing) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That patient could not be identified.");
    if (!mayRead(deps, req, res, *id)) return;
    answer(res, deps.Logger, [&] {
      const auto doc = deps.Printing->PatientSummary(req.ctx, *id);
      logAccess(deps, req, *id, "print", "Patient summary");
      writePDF(res, doc);
    });
  };
}

}  // namespace

void addRxCopiesHandlers(Registry& r) { r.emplace("printSummaryHandler", printSummaryHandler); }

}  // namespace sv::http
