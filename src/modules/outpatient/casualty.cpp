/*
 * Runs an emergency visit from opening its case sheet to printing it. Open stores the case and
 * makes sure a bill exists; Update and the charge methods then work on it while it is open, and
 * most operations end by rereading the case through Get. Both ways of closing go through close,
 * which locks the case row, takes stock and stores the ending in one transaction. What reaches
 * beyond the database, such as hub events and the ward's bed request, comes after the commit, so a
 * failure there leaves the stored closing in place.
 */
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
#include "modules/outpatient/queries.hpp"
#include "modules/outpatient/rows.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The reason handed to billing with each release in AddCharges, so it ends up in the record of
// work started unpaid.
constexpr std::string_view kReleaseNote = "Emergency: work started before payment";
// Rate card code of the one line a new case bill starts with. The refusal in ensureInvoice spells
// the same code out in its text, so change both together.
constexpr std::string_view kAttendance = "EMG-ATT";
// How a case may end; empty while it is open.
constexpr std::array<std::string_view, 6> kOutcomes{"", "discharged", "referred", "admitted", "absconded", "died"};

// The flag follows the case type alone: Open and Update both work it out again from the table, so
// saving a different type can turn the police intimation rule in close on or off.
bool isMedicoLegal(std::string_view type) { return tables().medicoLegalCaseTypes.contains(type); }

void checkCaseType(std::string_view type) {
  if (!tables().caseTypeLabels.contains(type)) throw refuse(ErrCaseType, 400);
}

// The empty outcome passes, because Update may save a sheet whose ending is not known yet. Close
// puts "discharged" in place of an empty one before calling this, so no case is closed through it
// without an ending.
void checkOutcome(std::string_view outcome) {
  for (auto o : kOutcomes)
    if (o == outcome) return;
  throw refuse(ErrCaseOutcome, 400);
}

// Turns an id of 0 or less into a database null, so "nobody named" is not stored as a staff
// number: 7 stays 7, 0 becomes null.
std::optional<std::int64_t> positive(std::int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

// "5 Mar 2026, 3:04 PM" in local time; empty for a time that is missing or unreadable.
std::string printedTime(std::string_view text) {
  // Receives both the clock's SQL text and the local stamps that Get produces. A text that does
  // not parse prints as a blank instead of stopping the sheet.
  auto t = ParseSQLTime(text);
  if (!t) return {};
  return fmt::format("{} {}, {}", dayMonth(*t), localParts(*t).year, clock12(*t));
}

// "Absconded", "Died": the outcome as the sheet prints it.
std::string outcomeLabel(std::string outcome) {
  // Works on its own copy, so the stored code is untouched. The cast to unsigned char is needed
  // because toupper is undefined for negative char values, and the empty check keeps the
  // first-letter write off an empty string.
  for (auto& c : outcome)
    if (c == '_') c = ' ';
  if (!outcome.empty()) outcome[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(outcome[0])));
  return outcome;
}

// The visit's first bill, whatever its status; 0 when it has none.
std::int64_t firstBill(const Ctx& ctx, store::On on, std::int64_t visitId) {
  // Takes store::On so that the same lookup serves a plain read in Get and a read inside the
  // closing transaction in close.
  return on.Maybe<std::int64_t>(ctx, q::casualty_first_bill, visitId).value_or(0);
}

}  // namespace

// Only addresses are kept, so everything passed in must outlive this object. The bed requests are
// not set here: until WithBedRequests is called, a case closed as admitted still closes but
// answers with the 409 refusal.
Casualty::Casualty(store::DB& db, realtime::Hub& hub, const Billing& billing, const Medicines& medicines,
                   const Branding& branding, const Printing& printing, const Clock& clock)
    : db_(&db),
      hub_(&hub),
      billing_(&billing),
      medicines_(&medicines),
      branding_(&branding),
      printing_(&printing),
      clock_(&clock) {}

Case Casualty::Open(const Ctx& ctx, std::int64_t visitId, std::string_view caseType, std::string_view broughtBy,
                    const Staff& by) const {
  const auto visit = db_->Maybe(ctx, q::casualty_visit, visitId);
  if (!visit) throw Error(ErrNotFound);
  const std::int64_t patientId = visit->patientId;
  const std::string& kind = visit->kind;
  if (kind != VisitKind::Casualty) throw refuse(ErrNotCasualty, 400);
  const std::string type = caseType.empty() ? std::string("other") : std::string(caseType);
  checkCaseType(type);

  const Time now = clock_->now();
  // Runs outside the billing transaction below and must come first, since ensureInvoice locks the
  // case row and so needs it to exist.
  db_->Exec(ctx, q::casualty_open, visitId, type, broughtBy, positive(by.id), isMedicoLegal(type), now, now, now);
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
      // The lock has to precede the bill lookup. The other way round, two openings could both see
      // no bill and each create one; this way the second waits and then finds the first one's
      // bill.
      tx.One<std::int64_t>(ctx, q::casualty_lock_case, visitId);
      id = tx.Maybe<std::int64_t>(ctx, q::outpatient_open_bill_of_visit, visitId).value_or(0);
    });
    // Leaves only the lambda: the transaction ends with nothing written, and `made` stays empty so
    // no bill is announced twice.
    if (id > 0) return;
    const auto rateItem = tx.Maybe<std::int64_t>(ctx, q::casualty_attendance_rate, kAttendance);
    if (!rateItem) throw refuse("reading the emergency attendance rate: the rate card has no active EMG-ATT item", 400);
    made = billing_->createInvoiceTx(ctx, tx, patientId, visitId, Till::Reception, staffId,
                                     {LineRequest{.rateItemId = *rateItem, .qty = 1}});
    id = made->id;
  });
  // Announced after the transaction has returned, so a bill that was rolled back is not shown as
  // pending.
  if (made) billing_->announcePending(ctx, *made);
  return id;
}

Case Casualty::Get(const Ctx& ctx, std::int64_t visitId) const {
  auto r = db_->Maybe(ctx, q::casualty_case, visitId);
  if (!r) throw Error(ErrNotFound);
  Case c{.id = r->id,
         .visitId = r->visitId,
         .patientId = r->patientId,
         .patientName = std::move(r->patientName),
         .token = r->token.value_or(""),
         .caseType = std::move(r->caseType),
         .broughtBy = std::move(r->broughtBy),
         .attendingDoctorId = r->attendingDoctor,
         .assistingNurseId = r->assistingNurse,
         .onArrival = std::move(r->onArrival),
         .treatment = std::move(r->treatment),
         .outcome = std::move(r->outcome),
         .isMlc = r->isMlc,
         .policeStation = std::move(r->policeStation),
         .mlcNumber = std::move(r->mlcNumber),
         .arrivedAt = localStamp(r->arrivedAt)};
  // These three times may be missing; the field then stays empty, and CaseSheetDoc relies on that
  // to print blanks and to tell an open case from a closed one.
  if (r->mlcIntimatedAt) c.mlcIntimatedAt = localStamp(*r->mlcIntimatedAt);
  if (r->dischargedAt) c.dischargedAt = localStamp(*r->dischargedAt);
  if (r->closedAt) c.closedAt = localStamp(*r->closedAt);
  c.invoiceId = firstBill(ctx, *db_, visitId);
  if (c.invoiceId > 0) c.invoice = billing_->Get(ctx, c.invoiceId);
  return c;
}

Case Casualty::Update(const Ctx& ctx, std::int64_t visitId, const UpdateRequest& in) const {
  const auto state = db_->Maybe(ctx, q::casualty_type_and_closed, visitId);
  if (!state) throw Error(ErrNotFound);
  if (state->closedAt) throw refuse(ErrCaseClosed, 400);
  // Falls back from the request to the stored type and then to "other". The result is checked
  // whichever it was, so a stored type no longer in the table blocks saving until a listed one is
  // sent.
  std::string type = in.caseType.empty() ? state->caseType : in.caseType;
  if (type.empty()) type = "other";
  checkCaseType(type);
  checkOutcome(in.outcome);
  if (in.assistingNurseId > 0 && !db_->Maybe<std::int64_t>(ctx, q::casualty_staff_exists, in.assistingNurseId))
    throw refuse(ErrNurseNotStaff, 400);
  const Time now = clock_->now();
  std::optional<Time> intimated;
  if (in.mlcIntimated) intimated = now;
  const auto r = db_->Exec(ctx, q::casualty_update, type, in.broughtBy, in.onArrival, in.treatment, in.outcome,
                           in.policeStation, in.mlcNumber, positive(in.assistingNurseId), isMedicoLegal(type),
                           intimated, now, visitId);
  // Closed between the read and the save: the closing stands.
  if (r.rowsAffected == 0) throw refuse(ErrCaseClosed, 400);
  return Get(ctx, visitId);
}

// The common gate for adding, removing and changing charges: a missing case, a closed case and a
// case without a bill each fail here, before billing is touched.
std::int64_t Casualty::openBill(const Ctx& ctx, std::int64_t visitId) const {
  const auto state = db_->Maybe(ctx, q::casualty_type_and_closed, visitId);
  if (!state) throw Error(ErrNotFound);
  if (state->closedAt) throw refuse(ErrCaseClosed, 400);
  const auto bill = firstBill(ctx, *db_, visitId);
  if (bill == 0) throw Error(ErrNotFound, fmt::format("{}: the case has no bill", ErrNotFound.text));
  return bill;
}

Case Casualty::AddCharges(const Ctx& ctx, std::int64_t visitId, const std::vector<LineRequest>& lines,
                          const Staff& by) const {
  const auto bill = openBill(ctx, visitId);
  // Emergency work never waits for payment: the lines go on the bill with their work started,
  // each start written down as an exemption, or not at all.
  db_->InTx(ctx, [&](store::Tx& tx) {
    // The lines must exist before their work can be released, and both calls share the
    // transaction: the release gets it through store::On, so a failed release takes the new lines
    // back too.
    billing_->addLinesTx(ctx, tx, bill, lines, by.id);
    billing_->releaseBeforePayment(ctx, store::On(*db_, tx), bill, visitId, kCasualty, kReleaseNote, by.id);
  });
  return Get(ctx, visitId);
}

Case Casualty::ApplyPackage(const Ctx& ctx, std::int64_t visitId, std::int64_t packageId, const Staff& by) const {
  std::vector<LineRequest> lines;
  for (const auto& l : db_->All(ctx, q::casualty_package_lines, packageId))
    lines.push_back(LineRequest{.rateItemId = l.rateItemId, .qty = l.qty});
  // An unknown package and one that yields no lines look the same here, and both are reported as
  // not found instead of adding nothing silently.
  if (lines.empty()) throw Error(ErrNotFound, fmt::format("{}: casualty package {}", ErrNotFound.text, packageId));
  return AddCharges(ctx, visitId, lines, by);
}

Case Casualty::RemoveCharge(const Ctx& ctx, std::int64_t visitId, std::int64_t lineId) const {
  // The bill id is worked out as an argument, so a closed case throws before RemoveLine starts;
  // ChangeCharge depends on the same order.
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
  // Commits before the bed is requested. Any error from here on finds the case closed, and calling
  // Close again is refused with ErrCaseClosed.
  close(ctx, visitId, ending, by, true);
  auto c = Get(ctx, visitId);
  if (ending != "admitted") return c;

  // The ward is given the treatment text, or the arrival notes when the treatment is blank: a
  // treatment of two spaces with arrival notes "Fall" sends "Fall".
  std::string reason(trimSpace(c.treatment));
  if (reason.empty()) reason = trimSpace(c.onArrival);
  try {
    // Thrown inside the try on purpose of the handler below: a missing bed service gives the same
    // 409 as a failed request, because the case is already closed by now.
    if (!beds_) throw Error("the casualty desk was assembled without the wards' bed requests");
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
    const auto c = tx.Maybe(ctx, q::casualty_lock_for_close, visitId);
    // With mustBeOpen false, a missing or closed case ends the lambda quietly; closedNow stays
    // false, so no event goes out either.
    if (!c) {
      if (mustBeOpen) throw Error(ErrNotFound);
      return;
    }
    if (c->closedAt) {
      if (mustBeOpen) throw refuse(ErrCaseClosed, 400);
      return;
    }
    // Applies to admissions through closeForAdmission as well, whatever mustBeOpen says. Station,
    // number and intimation time are all required, and a text of only spaces counts as missing.
    if (c->isMlc && (trimSpace(c->policeStation).empty() || trimSpace(c->mlcNumber).empty() || !c->mlcIntimatedAt))
      throw refuse(ErrNeedsIntimation, 400);
    bill = firstBill(ctx, store::On(*db_, tx), visitId);
    // Stock moves before the closing is stored, but in the same transaction, so an error in either
    // undoes both.
    if (bill > 0) consumeStock(ctx, tx, bill, by.id);
    const Time now = clock_->now();
    closedNow = tx.Exec(ctx, q::casualty_close, outcome, now, now, positive(by.id), now, visitId).rowsAffected > 0;
  });
  // Published only when the update changed a row, and after the commit, so listeners that reread
  // the case find it closed. The invoice id is 0 for a case without a bill.
  if (closedNow)
    hub_->Publish(ctx, {.topic = realtime::topic::Billing,
                        .kind = realtime::kind::CasualtyClosed,
                        .payload = realtime::payload::CasualtyClosed{.visitId = visitId, .invoiceId = bill}});
}

void Casualty::consumeStock(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, std::int64_t staffId) const {
  const auto lines = tx.All(ctx, q::casualty_stock_lines, invoiceId);
  const store::On on(*db_, tx);
  for (const auto& l : lines) {
    std::int64_t medicine = 0;
    // Named by its line: the statement alone does not say which charge failed.
    try {
      // The bill line is tied to a medicine through its description text. A line that matches
      // nothing on the shelf is skipped and the closing goes on.
      auto shelf = tx.Maybe<std::int64_t>(ctx, q::casualty_shelf_medicine, l.description);
      if (!shelf) continue;
      medicine = *shelf;
    } catch (const Error& e) {
      throw wrapf(e, "finding {} on the shelf", l.description);
    }
    PickedBatch batch;
    try {
      // One batch must cover the whole line, as quantities are not split: a line of 10 against
      // batches of 6 and 5 takes no stock. Other errors are rethrown and undo the closing.
      batch = medicines_->pickBatch(ctx, on, medicine, 0, l.qty);
    } catch (const Error& e) {
      // No unexpired batch holds the quantity: the line is given from elsewhere, not held up.
      if (isRefusal(e) || is(e, ErrNotFound)) continue;
      throw;
    }
    // The delta is negative because stock leaves: a line of 3 moves -3. An error here is not
    // caught, so it stops the closing too.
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
  // Three separate reads without a shared transaction, so a case opened in between may show among
  // the open cases or the arrivals according to when each list was read.
  Board b;
  b.cases = openCases(ctx);
  b.waiting = waiting(ctx);
  b.packages = packages(ctx);
  return b;
}

// Fills only what the board shows. The case id, patient id and invoice id stay 0 and the sheet's
// texts stay empty, so use the visit id with Get for the full case.
std::vector<Case> Casualty::openCases(const Ctx& ctx) const {
  std::vector<Case> out;
  for (auto& r : db_->All(ctx, q::casualty_open_cases))
    out.push_back({.visitId = r.visitId,
                   .patientName = std::move(r.patientName),
                   .token = r.token.value_or(""),
                   .caseType = std::move(r.caseType),
                   .isMlc = r.isMlc,
                   .arrivedAt = localStamp(r.arrivedAt)});
  return out;
}

std::vector<Waiting> Casualty::waiting(const Ctx& ctx) const {
  std::vector<Waiting> out;
  for (auto& r : db_->All(ctx, q::casualty_waiting))
    out.push_back({.visitId = r.visitId,
                   .patientName = std::move(r.patientName),
                   .token = r.token.value_or(""),
                   .arrivedAt = localStamp(r.arrivedAt),
                   .ageSex = ageSex(r.ageYears, r.sex),
                   .reason = std::move(r.reason)});
  return out;
}

std::vector<CasualtyPackage> Casualty::packages(const Ctx& ctx) const { return db_->All(ctx, q::casualty_packages); }

StayDoc Casualty::CaseSheetDoc(const Ctx& ctx, std::int64_t visitId) const {
  // Get comes first so that a visit without a case ends in ErrNotFound before the people on the
  // sheet are looked up.
  const auto c = Get(ctx, visitId);
  const auto people = db_->One(ctx, q::casualty_sheet_people, visitId);
  CaseSheet s;
  s.PatientCode = people.patientCode;
  s.Doctor = people.doctor;
  s.Nurse = people.nurse;
  s.Paper = branding_->pdfPaper(ctx, 0, "stay_forms");
  s.Token = c.token;
  s.Printed = "Printed " + printedTime(SQLTime(clock_->now()));
  s.PatientName = c.patientName;
  s.AgeSex = ageSex(people.ageYears, people.sex);
  const auto& labels = tables().caseTypeLabels;
  // A type no longer in the label table prints as its stored code, so old sheets can still be
  // printed.
  auto label = labels.find(c.caseType);
  s.CaseType = label == labels.end() ? c.caseType : label->second;
  s.BroughtBy = c.broughtBy;
  s.OnArrival = c.onArrival;
  s.Treatment = c.treatment;
  s.Arrived = printedTime(c.arrivedAt);
  s.Left = printedTime(c.dischargedAt);
  s.IntimatedAt = printedTime(c.mlcIntimatedAt);
  s.ClosedAt = printedTime(c.closedAt);
  // Update can save an outcome while the case is open, so the sheet shows it only once the closing
  // time is set.
  if (!c.closedAt.empty()) s.Outcome = outcomeLabel(c.outcome);
  s.IsMLC = c.isMlc;
  s.PoliceStation = c.policeStation;
  s.MLCNumber = c.mlcNumber;
  return {printing_->CaseSheetPDF(s), c.patientId};
}

}  // namespace sv::service
