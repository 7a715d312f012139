#include "modules/outpatient/casualty.hpp"

#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/documents.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/documents/branding.hpp"
#include "modules/billing/printing.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {


constexpr std::string_view kReleaseNote = "Emergency: work started before payment";
constexpr std::string_view kAttendance = "EMG-ATT";
// How a case may end; empty while it is open.
constexpr std::array<std::string_view, 6> kOutcomes{"", "discharged", "referred", "admitted", "absconded", "died"};

bool isMedicoLegal(std::string_view type) { return tables().medicoLegalCaseTypes.contains(type); }

void checkCaseType(std::string_view type) {
  if (!tables().caseTypeLabels.contains(type)) throw refuse(ErrCaseType, 400);
}

void checkOutcome(std::string_view outcome) {
  for (auto o : kOutcomes)
    if (o == outcome) return;
  throw refuse(ErrCaseOutcome, 400);
}

std::optional<std::int64_t> positive(std::int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

// "5 Mar 2026, 3:04 PM" in local time; empty for a time that is missing or unreadable.
std::string printedTime(std::string_view text) {
  auto t = ParseSQLTime(text);
  if (!t) return {};
  return fmt::format("{} {}, {}", dayMonth(*t), localParts(*t).year, clock12(*t));
}

// "Absconded", "Died": the outcome as the sheet prints it.
std::string outcomeLabel(std::string outcome) {
  for (auto& c : outcome)
    if (c == '_') c = ' ';
  if (!outcome.empty()) outcome[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(outcome[0])));
  return outcome;
}

// The visit's first bill, whatever its status; 0 when it has none.
std::int64_t firstBill(const Ctx& ctx, store::On on, std::int64_t visitId) {
  std::int64_t id = 0;
  wrapped("reading the case bill", [&] {
    on.QueryRow(ctx, "SELECT id FROM invoices WHERE visit_id = ? ORDER BY id LIMIT 1", visitId).found(id);
  });
  return id;
}

}  // namespace

std::int64_t NoBedRequests::RequestBed(const Ctx&, const BedRequestInput&, const Staff&) const {
  throw refuse(ErrWardsNotBuilt, 400);
}

Casualty::Casualty(store::DB& db, realtime::Hub& hub, const Billing& billing, const Medicines& medicines,
                   const Branding& branding, const Printing& printing, const BedRequests& beds, const Clock& clock)
    : db_(&db),
      hub_(&hub),
      billing_(&billing),
      medicines_(&medicines),
      branding_(&branding),
      printing_(&printing),
      beds_(&beds),
      clock_(&clock) {}

Casualty::Casualty(store::DB& db, realtime::Hub& hub, const Billing& billing, const Medicines& medicines,
                   const Branding& branding, const Printing& printing, const BedRequests& beds)
    : Casualty(db, hub, billing, medicines, branding, printing, beds, systemClock) {}

Case Casualty::Open(const Ctx& ctx, std::int64_t visitId, std::string_view caseType, std::string_view broughtBy,
                    const Staff& by) const {
  std::int64_t patientId = 0;
  std::string kind;
  wrapped("reading the visit", [&] {
    if (!db_->QueryRow(ctx, "SELECT patient_id, kind FROM visits WHERE id = ?", visitId).found(patientId, kind))
      throw Error(ErrNotFound);
  });
  if (kind != VisitKind::Casualty) throw refuse(ErrNotCasualty, 400);
  const std::string type = caseType.empty() ? std::string("other") : std::string(caseType);
  checkCaseType(type);

  const Time now = clock_->now();
  // The unique visit makes a second opening, also one racing this one, change nothing.
  wrapped("opening the case sheet", [&] {
    db_->Exec(ctx,
              "INSERT INTO casualty_cases (visit_id, case_type, brought_by, attending_doctor, is_mlc, arrived_at, "
              "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (visit_id) DO NOTHING",
              visitId, type, broughtBy, positive(by.id), isMedicoLegal(type), now, now, now);
  });
  // The case stays opened when the bill cannot be made; opening again retries it.
  ensureInvoice(ctx, visitId, patientId, by.id);
  hub_->Publish(ctx, {.topic = realtime::topic::Tokens,
                      .kind = realtime::kind::CasualtyOpened,
                      .payload = realtime::payload::Visit{.visitId = visitId}});
  return Get(ctx, visitId);
}

std::int64_t Casualty::ensureInvoice(const Ctx& ctx, std::int64_t visitId, std::int64_t patientId,
                                     std::int64_t staffId) const {
  std::optional<Invoice> made;
  std::int64_t id = 0;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The case row is held so that two openings at once raise one bill.
    wrapped("looking for the case bill", [&] {
      std::int64_t caseId = 0;
      tx.QueryRow(ctx, "SELECT id FROM casualty_cases WHERE visit_id = ? FOR UPDATE", visitId).scan(caseId);
      tx.QueryRow(ctx,
                  "SELECT id FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due') "
                  "ORDER BY id LIMIT 1",
                  visitId)
          .found(id);
    });
    if (id > 0) return;
    std::int64_t rateItem = 0;
    wrapped("reading the emergency attendance rate", [&] {
      if (!tx.QueryRow(ctx, "SELECT id FROM rate_items WHERE code = ? AND active = 1", kAttendance).found(rateItem))
        throw refuse("reading the emergency attendance rate: the rate card has no active EMG-ATT item", 400);
    });
    made = billing_->createInvoiceTx(ctx, tx, patientId, visitId, Till::Reception, staffId,
                                     {LineRequest{.rateItemId = rateItem, .qty = 1}});
    id = made->id;
  });
  if (made) billing_->announcePending(ctx, *made);
  return id;
}

Case Casualty::Get(const Ctx& ctx, std::int64_t visitId) const {
  Case c;
  wrapped("reading the case sheet", [&] {
    std::optional<std::string> token, intimated, discharged, closed;
    std::optional<std::int64_t> doctor, nurse;
    if (!db_->QueryRow(ctx,
                       "SELECT c.id, c.visit_id, v.patient_id, p.name, v.token, c.case_type, c.brought_by, "
                       "c.attending_doctor, c.assisting_nurse, c.on_arrival, c.treatment, c.outcome, c.is_mlc, "
                       "c.police_station, c.mlc_number, c.mlc_intimated_at, c.arrived_at, c.discharged_at, "
                       "c.closed_at FROM casualty_cases c JOIN visits v ON v.id = c.visit_id "
                       "JOIN patients p ON p.id = v.patient_id WHERE c.visit_id = ?",
                       visitId)
             .found(c.id, c.visitId, c.patientId, c.patientName, token, c.caseType, c.broughtBy, doctor, nurse,
                    c.onArrival, c.treatment, c.outcome, c.isMlc, c.policeStation, c.mlcNumber, intimated,
                    c.arrivedAt, discharged, closed))
      throw Error(ErrNotFound);
    c.token = token.value_or("");
    c.attendingDoctorId = doctor;
    c.assistingNurseId = nurse;
    c.arrivedAt = localStamp(c.arrivedAt);
    if (intimated) c.mlcIntimatedAt = localStamp(*intimated);
    if (discharged) c.dischargedAt = localStamp(*discharged);
    if (closed) c.closedAt = localStamp(*closed);
  });
  c.invoiceId = firstBill(ctx, *db_, visitId);
  if (c.invoiceId > 0) c.invoice = billing_->Get(ctx, c.invoiceId);
  return c;
}

Case Casualty::Update(const Ctx& ctx, std::int64_t visitId, const UpdateRequest& in) const {
  std::string stored;
  std::optional<std::string> closed;
  wrapped("reading the case sheet", [&] {
    if (!db_->QueryRow(ctx, "SELECT case_type, closed_at FROM casualty_cases WHERE visit_id = ?", visitId)
             .found(stored, closed))
      throw Error(ErrNotFound);
  });
  if (closed) throw refuse(ErrCaseClosed, 400);
  std::string type = in.caseType.empty() ? stored : in.caseType;
  if (type.empty()) type = "other";
  checkCaseType(type);
  checkOutcome(in.outcome);
  if (in.assistingNurseId > 0) {
    bool staff = false;
    wrapped("reading the assisting nurse", [&] {
      std::int64_t id = 0;
      staff = db_->QueryRow(ctx, "SELECT id FROM staff WHERE id = ?", in.assistingNurseId).found(id);
    });
    if (!staff) throw refuse(ErrNurseNotStaff, 400);
  }
  const Time now = clock_->now();
  // The first intimation time is kept: saying it again, or taking it back, never moves it.
  std::optional<Time> intimated;
  if (in.mlcIntimated) intimated = now;
  store::ExecResult r;
  wrapped("saving the case sheet", [&] {
    r = db_->Exec(ctx,
                  "UPDATE casualty_cases SET case_type = ?, brought_by = ?, on_arrival = ?, treatment = ?, "
                  "outcome = ?, police_station = ?, mlc_number = ?, assisting_nurse = ?, is_mlc = ?, "
                  "mlc_intimated_at = COALESCE(mlc_intimated_at, ?), updated_at = ? "
                  "WHERE visit_id = ? AND closed_at IS NULL",
                  type, in.broughtBy, in.onArrival, in.treatment, in.outcome, in.policeStation, in.mlcNumber,
                  positive(in.assistingNurseId), isMedicoLegal(type), intimated, now, visitId);
  });
  // Closed between the read and the save: the closing stands.
  if (r.rowsAffected == 0) throw refuse(ErrCaseClosed, 400);
  return Get(ctx, visitId);
}

std::int64_t Casualty::openBill(const Ctx& ctx, std::int64_t visitId) const {
  std::optional<std::string> closed;
  wrapped("reading the case sheet", [&] {
    std::int64_t id = 0;
    if (!db_->QueryRow(ctx, "SELECT id, closed_at FROM casualty_cases WHERE visit_id = ?", visitId).found(id, closed))
      throw Error(ErrNotFound);
  });
  if (closed) throw refuse(ErrCaseClosed, 400);
  const auto bill = firstBill(ctx, *db_, visitId);
  if (bill == 0) throw Error(ErrNotFound, fmt::format("{}: the case has no bill", ErrNotFound.text));
  return bill;
}

Case Casualty::AddCharges(const Ctx& ctx, std::int64_t visitId, const std::vector<LineRequest>& lines,
                          const Staff& by) const {
  const auto bill = openBill(ctx, visitId);
  billing_->AddLines(ctx, bill, lines, by.id);
  // Emergency work never waits for payment; each start is written down as an exemption.
  billing_->releaseBeforePayment(ctx, bill, visitId, kCasualty, kReleaseNote, by.id);
  return Get(ctx, visitId);
}

Case Casualty::ApplyPackage(const Ctx& ctx, std::int64_t visitId, std::int64_t packageId, const Staff& by) const {
  std::vector<LineRequest> lines;
  wrapped("reading the package", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT i.rate_item_id, i.default_qty FROM package_items i "
                           "JOIN packages k ON k.id = i.package_id JOIN rate_items r ON r.id = i.rate_item_id "
                           "WHERE k.id = ? AND k.kind = 'casualty' AND k.active = 1 AND r.active = 1 "
                           "ORDER BY i.sort_order, i.id",
                           packageId);
    while (rows.next())
      lines.push_back(LineRequest{.rateItemId = rows.get<std::int64_t>(0), .qty = rows.get<std::int64_t>(1)});
  });
  if (lines.empty()) throw Error(ErrNotFound, fmt::format("{}: casualty package {}", ErrNotFound.text, packageId));
  return AddCharges(ctx, visitId, lines, by);
}

Case Casualty::RemoveCharge(const Ctx& ctx, std::int64_t visitId, std::int64_t lineId) const {
  billing_->RemoveLine(ctx, openBill(ctx, visitId), lineId);
  return Get(ctx, visitId);
}

Case Casualty::ChangeCharge(const Ctx& ctx, std::int64_t visitId, std::int64_t lineId, std::int64_t qty,
                            Paise unitPrice, std::string_view reason, const Staff& by) const {
  billing_->ChangeLine(ctx, openBill(ctx, visitId), lineId, qty, unitPrice, reason, by);
  return Get(ctx, visitId);
}

Case Casualty::Close(const Ctx& ctx, std::int64_t visitId, std::string_view outcome, std::int64_t wardId,
                     const Staff& by) const {
  const std::string_view ending = outcome.empty() ? std::string_view("discharged") : outcome;
  checkOutcome(ending);
  close(ctx, visitId, ending, by, true);
  auto c = Get(ctx, visitId);
  if (ending != "admitted") return c;

  std::string reason(trimSpace(c.treatment));
  if (reason.empty()) reason = trimSpace(c.onArrival);
  try {
    beds_->RequestBed(ctx,
                      {.patientId = c.patientId,
                       .fromKind = "casualty",
                       .fromVisitId = visitId,
                       .doctorId = c.attendingDoctorId.value_or(0),
                       .wardId = wardId,
                       .reason = reason},
                      by);
  } catch (const Error& e) {
    // The closing stands; the desk asks for the bed by hand. Only a refusal's own words are shown.
    const std::string why = isRefusal(e) ? e.message() : "something went wrong on the server";
    throw refuse(fmt::format("The case is closed as admitted, but the ward could not be told: {}. Ask for a bed from "
                             "the patient's record.",
                             why),
                 409);
  }
  return c;
}

void Casualty::closeForAdmission(const Ctx& ctx, std::int64_t visitId, const Staff& by) const {
  close(ctx, visitId, "admitted", by, false);
}

void Casualty::close(const Ctx& ctx, std::int64_t visitId, std::string_view outcome, const Staff& by,
                     bool mustBeOpen) const {
  std::int64_t bill = 0;
  bool closedNow = false;
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The case row is held to the end, so a second closing waits and then finds it closed: the
    // stock goes with the one closing that is stored, and only with it.
    bool found = false, mlc = false;
    std::string station, number;
    std::optional<std::string> intimated, closed;
    wrapped("reading the case sheet", [&] {
      found = tx.QueryRow(ctx,
                          "SELECT is_mlc, police_station, mlc_number, mlc_intimated_at, closed_at FROM casualty_cases "
                          "WHERE visit_id = ? FOR UPDATE",
                          visitId)
                  .found(mlc, station, number, intimated, closed);
    });
    if (!found) {
      if (mustBeOpen) throw Error(ErrNotFound);
      return;
    }
    if (closed) {
      if (mustBeOpen) throw refuse(ErrCaseClosed, 400);
      return;
    }
    if (mlc && (trimSpace(station).empty() || trimSpace(number).empty() || !intimated))
      throw refuse(ErrNeedsIntimation, 400);
    bill = firstBill(ctx, store::On(*db_, tx), visitId);
    if (bill > 0) consumeStock(ctx, tx, bill, by.id);
    const Time now = clock_->now();
    wrapped("closing the case", [&] {
      closedNow = tx.Exec(ctx,
                          "UPDATE casualty_cases SET outcome = ?, discharged_at = ?, closed_at = ?, closed_by = ?, "
                          "updated_at = ? WHERE visit_id = ? AND closed_at IS NULL",
                          outcome, now, now, positive(by.id), now, visitId)
                      .rowsAffected > 0;
    });
  });
  if (closedNow)
    hub_->Publish(ctx, {.topic = realtime::topic::Billing,
                        .kind = realtime::kind::CasualtyClosed,
                        .payload = realtime::payload::CasualtyClosed{.visitId = visitId, .invoiceId = bill}});
}

void Casualty::consumeStock(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, std::int64_t staffId) const {
  struct Line {
    std::string description;
    std::int64_t qty = 0;
  };
  std::vector<Line> lines;
  wrapped("reading the case's charges", [&] {
    auto rows = tx.Query(ctx,
                         "SELECT description, qty FROM invoice_items WHERE invoice_id = ? "
                         "AND category IN ('consumable', 'medicine') ORDER BY id",
                         invoiceId);
    while (rows.next()) lines.push_back({rows.get<std::string>(0), rows.get<std::int64_t>(1)});
  });
  const store::On on(*db_, tx);
  for (const auto& l : lines) {
    std::int64_t medicine = 0;
    try {
      if (!tx.QueryRow(ctx,
                       "SELECT id FROM medicines WHERE active = 1 AND LOWER(name) = LOWER(?) ORDER BY id LIMIT 1",
                       l.description)
               .found(medicine))
        continue;
    } catch (const Error& e) {
      throw wrapf(e, "finding {} on the shelf", l.description);
    }
    PickedBatch batch;
    try {
      batch = medicines_->pickBatch(ctx, on, medicine, 0, l.qty);
    } catch (const Error& e) {
      // No unexpired batch holds the quantity: the line is given from elsewhere, not held up.
      if (isRefusal(e) || is(e, ErrNotFound)) continue;
      throw;
    }
    medicines_->moveStock(ctx, on,
                          {.medicineId = medicine,
                           .batchId = batch.batchId,
                           .delta = -l.qty,
                           .reason = "dispense",
                           .refType = "invoice",
                           .refId = invoiceId,
                           .staffId = staffId});
  }
}

Board Casualty::OpenBoard(const Ctx& ctx) const {
  Board b;
  b.cases = openCases(ctx);
  b.waiting = waiting(ctx);
  b.packages = packages(ctx);
  return b;
}

std::vector<Case> Casualty::openCases(const Ctx& ctx) const {
  std::vector<Case> out;
  wrapped("reading open cases", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT c.visit_id, p.name, v.token, c.case_type, c.is_mlc, c.arrived_at "
                           "FROM casualty_cases c JOIN visits v ON v.id = c.visit_id "
                           "JOIN patients p ON p.id = v.patient_id WHERE c.closed_at IS NULL "
                           "ORDER BY c.arrived_at DESC, c.id DESC");
    while (rows.next()) {
      Case c;
      std::optional<std::string> token;
      wrapped("reading an open case",
              [&] { rows.scan(c.visitId, c.patientName, token, c.caseType, c.isMlc, c.arrivedAt); });
      c.token = token.value_or("");
      c.arrivedAt = localStamp(c.arrivedAt);
      out.push_back(std::move(c));
    }
  });
  return out;
}

std::vector<Waiting> Casualty::waiting(const Ctx& ctx) const {
  std::vector<Waiting> out;
  wrapped("reading casualty arrivals", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT v.id, p.name, v.token, v.arrived_at, p.age_years, p.sex, v.reason "
                           "FROM visits v JOIN patients p ON p.id = v.patient_id "
                           "WHERE v.kind = 'casualty' AND v.status NOT IN ('closed', 'cancelled') "
                           "AND NOT EXISTS (SELECT 1 FROM casualty_cases c WHERE c.visit_id = v.id) "
                           "ORDER BY v.arrived_at, v.id");
    while (rows.next()) {
      Waiting w;
      std::optional<std::string> token;
      std::optional<std::int64_t> age;
      std::string sex, reason;
      wrapped("reading a casualty arrival", [&] { rows.scan(w.visitId, w.patientName, token, w.arrivedAt, age, sex, reason); });
      w.token = token.value_or("");
      w.arrivedAt = localStamp(w.arrivedAt);
      w.ageSex = ageSex(age, sex);
      w.reason = reason;
      out.push_back(std::move(w));
    }
  });
  return out;
}

std::vector<CasualtyPackage> Casualty::packages(const Ctx& ctx) const {
  std::vector<CasualtyPackage> out;
  wrapped("reading packages", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT k.id, k.code, k.name, COUNT(i.id), SUM(i.default_qty * r.rate_paise) "
                           "FROM packages k JOIN package_items i ON i.package_id = k.id "
                           "JOIN rate_items r ON r.id = i.rate_item_id AND r.active = 1 "
                           "WHERE k.kind = 'casualty' AND k.active = 1 GROUP BY k.id, k.code, k.name "
                           "ORDER BY k.name, k.id");
    while (rows.next()) {
      CasualtyPackage p;
      std::int64_t total = 0;
      wrapped("reading a package", [&] { rows.scan(p.id, p.code, p.name, p.lines, total); });
      p.indicativeTotalPaise = Paise(total);
      out.push_back(std::move(p));
    }
  });
  return out;
}

StayDoc Casualty::CaseSheetDoc(const Ctx& ctx, std::int64_t visitId) const {
  const auto c = Get(ctx, visitId);
  CaseSheet s;
  std::optional<std::int64_t> age;
  std::string sex;
  wrapped("reading the case sheet", [&] {
    db_->QueryRow(ctx,
                  "SELECT p.code, p.age_years, p.sex, COALESCE(d.name, ''), COALESCE(n.name, '') "
                  "FROM casualty_cases c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id "
                  "LEFT JOIN staff d ON d.id = c.attending_doctor LEFT JOIN staff n ON n.id = c.assisting_nurse "
                  "WHERE c.visit_id = ?",
                  visitId)
        .scan(s.PatientCode, age, sex, s.Doctor, s.Nurse);
  });
  s.Paper = branding_->pdfPaper(ctx, 0, "stay_forms");
  s.Token = c.token;
  s.Printed = "Printed " + printedTime(SQLTime(clock_->now()));
  s.PatientName = c.patientName;
  s.AgeSex = ageSex(age, sex);
  const auto& labels = tables().caseTypeLabels;
  auto label = labels.find(c.caseType);
  s.CaseType = label == labels.end() ? c.caseType : label->second;
  s.BroughtBy = c.broughtBy;
  s.OnArrival = c.onArrival;
  s.Treatment = c.treatment;
  s.Arrived = printedTime(c.arrivedAt);
  s.Left = printedTime(c.dischargedAt);
  s.IntimatedAt = printedTime(c.mlcIntimatedAt);
  s.ClosedAt = printedTime(c.closedAt);
  if (!c.closedAt.empty()) s.Outcome = outcomeLabel(c.outcome);
  s.IsMLC = c.isMlc;
  s.PoliceStation = c.policeStation;
  s.MLCNumber = c.mlcNumber;
  return {printing_->CaseSheetPDF(s), c.patientId};
}

}  // namespace sv::service
