// What staff open on one patient, visit, bill or lab order, the patient summary print, and the desk's
// bill, token and deposit PDFs.
// A patient's record and visit are shown only to those who may read the patient; a bill is printed
// only by someone who works its till, and a token slip only at the desk.
#include <cstdint>
#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "core/time.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "pdf/sheet.hpp"
#include "modules/billing/printing.hpp"
#include "modules/records/patient_summary.hpp"
#include "modules/records/reads.hpp"

namespace sv::http {

namespace {

// The services are tested once, when the route is made, not on each request, so the records module
// must be assembled first. The lambda copies deps because it outlives this call. The other
// constructors here follow the same pattern.
Handler directoryHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // Worked out inside answer, so an exception here is answered in the same way as one from the
      // read itself.
      const auto care = careOf(deps, req);
      return deps.Reads->Directory(req.ctx, req.query("q").value_or(""), req.query("filter").value_or(""),
                                   queryNumber(req, "page"), queryNumber(req, "limit"), care);
    });
  };
}

Handler patientHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That patient could not be identified.");
    // The path already names the patient, so the right to read is checked before anything is
    // loaded. mayRead writes the refusal itself, which is why this returns without an answer of
    // its own.
    if (!mayRead(deps, req, res, *id)) return;
    answer(res, deps.Logger, [&] {
      auto record = deps.Reads->Patient(req.ctx, *id);
      // Comes after the read, so a record that could not be loaded leaves no line saying it was
      // viewed.
      logAccess(deps, req, *id, "view", "Patient record");
      return record;
    });
  };
}

Handler visitHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That visit could not be identified.");
    answer(res, deps.Logger, [&] {
      // A visit's id does not tell whose it is, so the visit is loaded first and its patient
      // checked before any of it is written. This lambda returns nothing and writes its own
      // answer, where others return a value for answer to write.
      const auto visit = deps.Reads->Visit(req.ctx, *id);
      if (mayRead(deps, req, res, visit.patient.id)) writeJSON(res, 200, visit);
    });
  };
}

Handler invoiceHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    answer(res, deps.Logger, [&] { return deps.Reads->Invoice(req.ctx, *id); });
  };
}

Handler labOrderHandler(const Deps& deps) {
  // Needs both services, since the order comes from one and its reports from the other.
  if (!deps.Reads || !deps.LabReports) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That test could not be identified.");
    answer(res, deps.Logger, [&] {
      auto order = deps.Reads->LabOrder(req.ctx, *id);
      // Replaces whatever reports the order came with. Both reads use the same id, and if this one
      // throws, the order is not sent without its reports.
      order.reports = deps.LabReports->Reports(req.ctx, *id);
      return order;
    });
  };
}

Handler printInvoiceHandler(const Deps& deps) {
  if (!deps.Reads || !deps.Printing) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That bill could not be identified.");
    // Only the exact lower-case value asks for A4.
    const std::string paper = req.query("paper").value_or("") == "a4" ? "a4" : "80mm";
    answer(res, deps.Logger, [&] {
      const auto* s = mustSession(req);
      // The permission depends on the bill's till, so the till is looked up first. The check then
      // comes before the PDF is made, and a refused person causes no rendering. The holder also
      // supplies the patient for the access log.
      const auto holder = deps.Reads->Holder(req.ctx, *id);
      if (!may(*s, {tillPermission(holder.till)})) return writeError(res, 403, notYourWork(deps, req));
      const auto doc = deps.Printing->Invoice(req.ctx, *id, paper, s->staff.id);
      // Logged once the PDF exists, as "Bill a4" or "Bill 80mm". Since paper was reduced to those
      // two values above, the text of the request never reaches the log.
      logAccess(deps, req, holder.patientId, "print", "Bill " + paper);
      writePDF(res, doc);
    });
  };
}

Handler printTokenHandler(const Deps& deps) {
  if (!deps.Printing) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That visit could not be identified.");
    const auto* s = mustSession(req);
    // These permissions do not depend on the visit, so they are checked before anything is read,
    // unlike the till check for a bill.
    if (!may(*s, {"patients.register", "money.reception"})) return writeError(res, 403, notYourWork(deps, req));
    answer(res, deps.Logger, [&] { writePDF(res, deps.Printing->TokenSlip(req.ctx, *id, s->staff.id)); });
  };
}

Handler printDepositHandler(const Deps& deps) {
  // StayDeposits is not called here, but without it the route counts as not built.
  if (!deps.Printing || !deps.StayDeposits) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That deposit could not be identified.");
    answer(res, deps.Logger, [&] {
      // The receipt comes back with its patient's id, which the access log needs because the path
      // holds only the deposit's id.
      auto d = deps.Printing->DepositReceipt(req.ctx, *id);
      logAccess(deps, req, d.patientId, "print", "Deposit receipt");
      writePDF(res, d.doc);
    });
  };
}

Handler billsHandler(const Deps& deps) {
  if (!deps.Reads) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      // Designated initialisers must follow the order in which BillQuery declares its fields, so a
      // new field goes in at its declared place.
      service::BillQuery q{
          .period = service::ResolveDashboardPeriod(service::orElse(req.query("period").value_or(""), "30days"),
                                                    req.query("from").value_or(""),
                                                    req.query("to").value_or(""), SystemClock().now()),
          .till = req.query("till").value_or(""),
          .status = req.query("status").value_or(""),
          .search = req.query("q").value_or(""),
          .page = queryNumber(req, "page"),
          .size = queryNumber(req, "size"),
      };
      return deps.Reads->Bills(req.ctx, q);
    });
  };
}

Handler printSummaryHandler(const Deps& deps) {
  if (!deps.PatientSummary) return notBuilt;
  return [deps](Request& req, Response& res) {
    const auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That patient could not be identified.");
    if (!mayRead(deps, req, res, *id)) return;
    answer(res, deps.Logger, [&] {
      // Rendered before it is logged and logged before it is written, so a summary that fails to
      // render is not recorded as printed.
      const auto doc = deps.PatientSummary->Print(req.ctx, *id);
      logAccess(deps, req, *id, "print", "Patient summary");
      writePDF(res, doc);
    });
  };
}

}  // namespace

// The viewer and audit routes go into the same registry, so a name used here must not be used
// there as well.
void addReadsHandlers(Registry& r) {
  r.emplace("printSummaryHandler", printSummaryHandler);
  r.emplace("billsHandler", billsHandler);
  r.emplace("directoryHandler", directoryHandler);
  r.emplace("patientHandler", patientHandler);
  r.emplace("visitHandler", visitHandler);
  r.emplace("invoiceHandler", invoiceHandler);
  r.emplace("labOrderHandler", labOrderHandler);
  r.emplace("printInvoiceHandler", printInvoiceHandler);
  r.emplace("printTokenHandler", printTokenHandler);
  r.emplace("printDepositHandler", printDepositHandler);
}

}  // namespace sv::http
