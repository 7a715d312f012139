// The stay view with its discharge checklist and orders, and the documents printed from a stay:
// the admission form's data, the wristband and the form for leaving against medical advice.
#include "modules/wards/stay_view.hpp"

#include <fmt/format.h>

#include "core/none.hpp"
#include "core/text.hpp"
#include "modules/billing/printing.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/stay_money.hpp"
#include "pdf/care_sheets.hpp"
#include "pdf/labels.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// A null time becomes empty text, which is how the view and the checklist tell that something has
// not happened yet.
std::string stamp(const std::optional<std::string>& stored) { return stored ? RFC3339FromSQL(*stored) : std::string(); }

// "5 Mar 2026, 2:07 PM".
std::string printed(Time t) { return fmt::format("{} {}, {}", dayMonth(t), localParts(t).year, clock12(t)); }

// The same of a stored time; the stored text itself when it does not read.
std::string printed(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  if (!t) return std::string(stored);
  return printed(*t);
}

}  // namespace

// Reads only what the view already carries, so the fit, police, summary and bill fields must be
// filled before the call. Only the doctor's word and the police item come without the `fact` mark;
// the rest are for information.
std::vector<Check> checklist(const StayView& s, std::string_view leaving) {
  std::vector<Check> out;
  // Any way of leaving other than "home" drops the doctor's item altogether, while the stay view,
  // which passes "", keeps it.
  if (leaving.empty() || leaving == "home") {
    Check fit{.item = "Doctor says fit to go", .done = !s.fitAt.empty()};
    if (fit.done) fit.detail = s.fitBy;
    out.push_back(std::move(fit));
  }
  if (s.isMlc) {
    Check police{.item = "Police told of the discharge", .done = !s.policeToldAt.empty()};
    police.detail = s.policeStation + " police station";
    out.push_back(std::move(police));
  }
  // Any other status, an empty one included, gives the unsigned line.
  if (s.summaryStatus == "signed") {
    out.push_back({.item = "Discharge summary signed", .done = true, .fact = true});
  } else {
    Check summary{.item = "Discharge summary not signed yet", .fact = true};
    summary.detail = "the doctor writes it on the Summary tab — it never stops the patient leaving";
    out.push_back(std::move(summary));
  }
  // At most one bill line is added. Dues count only while money is still owed, so a settled bill
  // with ₹500 of dues since paid, nothing owed and nothing held reads "Bill settled". A settled
  // bill with nothing owed but ₹200 of deposit still held falls through to "not settled yet". An
  // unsettled stay with nothing owed or held gets no line.
  const auto& b = s.bill;
  if (b.settled && b.duesPaise > Paise() && b.owedPaise > Paise()) {
    Check dues{.item = b.duesPaise.Display() + " left due", .done = true, .fact = true};
    dues.detail = b.duesBy.empty() ? std::string(b.duesReason) : b.duesReason + " · by " + b.duesBy;
    out.push_back(std::move(dues));
  } else if (b.settled && b.owedPaise == Paise() && b.heldPaise == Paise()) {
    out.push_back({.item = "Bill settled", .done = true, .fact = true});
  } else if (b.owedPaise > Paise() || b.heldPaise > Paise()) {
    Check bill{.item = "Bill not settled yet", .fact = true};
    bill.detail = "the desk prepares the final bill — it never stops the patient leaving";
    out.push_back(std::move(bill));
  }
  return out;
}

std::int64_t Admissions::patientOf(const Ctx& ctx, std::int64_t admissionId) const {
  auto p = db_->Maybe<std::int64_t>(ctx, q::stay_patient, admissionId);
  if (!p) throw Error(ErrNotFound);
  return *p;
}

// Builds the view from one joined row, then adds payer, package, money, records, orders and events
// by further reads. The other documents here start from this view, so a stay that is not found
// stops them with the same error.
StayView Admissions::Stay(const Ctx& ctx, std::int64_t admissionId) const {
  std::optional<StayViewRow> found;
  try {
    found = db_->Maybe(ctx, q::stay_view, admissionId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay");
  }
  // Thrown outside the try above, so a missing stay keeps its plain not-found error and only a
  // failed read is wrapped.
  if (!found) throw Error(ErrNotFound);
  // The row's texts are moved out through this reference, so a moved field must not be read again
  // further down.
  auto& r = *found;
  StayView s{.id = r.id,
             .visitId = r.visitId,
             .number = std::move(r.number),
             .patientId = r.patientId,
             .patientName = std::move(r.patientName),
             .patientCode = std::move(r.patientCode),
             .ageSex = ageSex(r.ageYears, r.sex),
             .phone = std::move(r.phone),
             .address = std::move(r.address),
             .allergies = std::move(r.allergies),
             .bedId = r.bedId,
             .bed = std::move(r.bed),
             .ward = std::move(r.ward),
             .consultantId = r.consultantId,
             .consultant = std::move(r.consultant),
             .fromKind = std::move(r.fromKind)};
  s.fromLabel = std::move(r.fromLabel);
  s.reason = std::move(r.reason);
  // Asks for inactive accounts too, so a stay keeps its payer's name after the account is closed
  // to new stays. An id that matches no account leaves the payer empty.
  if (r.payerId != 0)
    for (auto& p : n_.money->payers(ctx, false))
      if (p.id == r.payerId) s.payer = std::move(p.name);
  s.payerRef = std::move(r.payerRef);
  s.attendant = {std::move(r.attendantName), std::move(r.attendantRelation), std::move(r.attendantPhone)};
  s.isMlc = r.isMlc;
  s.mlcNumber = std::move(r.mlcNumber);
  s.policeStation = std::move(r.policeStation);
  s.admittedAt = RFC3339FromSQL(r.admittedAt);
  // Copied, not moved, because the same text is parsed below to count the day; the printed
  // documents use this stored form.
  s.admittedStored = r.admittedAt;
  s.dischargedStored = r.dischargedAt.value_or("");
  s.admittedBy = std::move(r.admittedBy);
  const auto admitted = ParseSQLTime(r.admittedAt);
  const auto discharged = r.dischargedAt ? ParseSQLTime(*r.dischargedAt) : std::nullopt;
  // The count stops at the discharge and otherwise runs to now. An admission time that does not
  // read leaves the day at 0.
  if (admitted) s.day = dayOfStay(*admitted, discharged.value_or(clock_->now()));
  s.fitAt = stamp(r.fitAt);
  if (!s.fitAt.empty()) s.fitBy = std::move(r.fitBy);
  s.policeToldAt = stamp(r.policeToldAt);
  s.dischargedAt = stamp(r.dischargedAt);
  // Kind and note are shown only once a discharge time is stored, so until then they stay empty in
  // the view.
  if (r.dischargedAt) {
    s.dischargeKind = std::move(r.dischargeKind);
    s.dischargeNote = std::move(r.dischargeNote);
  }
  s.cancelledAt = stamp(r.cancelledAt);
  if (r.cancelledAt) s.cancelReason = std::move(r.cancelReason);

  s.bill.settled = r.settledAt.has_value();
  s.bill.duesPaise = r.duesPaise;
  s.bill.duesReason = std::move(r.duesReason);
  s.bill.duesBy = std::move(r.duesBy);
  s.estimatePaise = r.estimatePaise;
  s.estimateNote = std::move(r.estimateNote);
  if (auto p = db_->Maybe(ctx, q::stay_package, s.id)) s.package = std::move(*p);
  s.bill.owedPaise = stayOwed(ctx, *db_, s.id);
  s.bill.heldPaise = held(ctx, *db_, s.id, 0);
  s.summaryStatus = n_.records->summaryState(ctx, s.id);
  s.consentsOwed = n_.records->consentsOwed(ctx, s.id);
  // Comes after the bill, summary, fitness and police fields because the checklist is worked out
  // from them; moved earlier, it would report an unsettled, unsigned stay.
  s.checklist = checklist(s, "");
  s.orders = orders(ctx, s.visitId);
  for (auto& e : db_->All(ctx, q::stay_events, s.id))
    s.events.push_back(StayEvent{RFC3339FromSQL(e.at),
                                 e.byName.empty() ? std::string("Sorvantile") : std::move(e.byName), std::move(e.kind),
                                 std::move(e.text)});
  return s;
}

// Orders hang on the visit, not on the stay, so the caller passes the visit's id. Their stored
// times are rewritten in place as RFC 3339.
std::vector<StayOrder> Admissions::orders(const Ctx& ctx, std::int64_t visitId) const {
  std::vector<StayOrder> out;
  try {
    out = db_->All(ctx, q::stay_orders, visitId);
    for (auto& o : out) o.orderedAt = RFC3339FromSQL(o.orderedAt);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay's orders");
  }
  return out;
}

AdmissionForm Admissions::Form(const Ctx& ctx, std::int64_t admissionId, std::int64_t letterheadId) const {
  AdmissionForm f{.stay = Stay(ctx, admissionId)};
  auto paper = n_.branding->paperFor(ctx, letterheadId, "stay_forms");
  f.letterhead = std::move(paper.letterhead);
  f.creditLine = std::move(paper.creditLine);
  f.settings = n_.wards->Settings(ctx);
  // Rates that cannot be read print as none: they never stop the form.
  if (auto rates = orNone(ctx, log_, "reading the ward's day rates", {AnyFault},
                          [&] { return db_->Maybe(ctx, q::stay_ward_rates, f.stay.bedId); });
      rates && *rates) {
    // Two levels are checked before this: the outer is empty when the read failed, the inner when
    // the bed has no rates row. In both cases the rates keep their zero default.
    f.bedRatePaise = (*rates)->bedRatePaise;
    f.nursingRatePaise = (*rates)->nursingRatePaise;
  }
  return f;
}

StayDoc Admissions::Wristband(const Ctx& ctx, std::int64_t admissionId) const {
  const auto s = Stay(ctx, admissionId);
  // Allergies are trimmed so that a field holding only blanks reaches the band as empty text.
  auto doc = pdf::WristbandPDF(s.patientName, s.ageSex, s.number, s.patientCode, s.consultant,
                               printed(s.admittedStored), trimSpace(s.allergies));
  return {std::move(doc), s.patientId};
}

// Can be printed before or after the discharge, and the leaving time and reason depend on which.
StayDoc Admissions::AgainstAdviceForm(const Ctx& ctx, std::int64_t admissionId) const {
  const auto s = Stay(ctx, admissionId);
  // Read once, so the printing date and a leaving time taken from now cannot fall on different
  // days.
  const auto now = clock_->now();
  pdf::AgainstAdvice a{.Paper = n_.branding->pdfPaper(ctx, 0, "stay_forms"),
                       .Number = s.number,
                       .Printed = fmt::format("{} {}", dayMonth(now), localParts(now).year),
                       .PatientName = s.patientName,
                       .PatientCode = s.patientCode,
                       .AgeSex = s.ageSex};
  a.Bed = s.bed;
  // Bed "12" in ward "General" gives "12, General"; with no bed the ward stands alone, without a
  // leading comma.
  if (!s.ward.empty()) a.Bed += a.Bed.empty() ? s.ward : ", " + s.ward;
  a.Doctor = s.consultant;
  // Tests the converted time but prints the stored one, so a time whose conversion came out empty
  // leaves a blank instead of raw stored text.
  a.Admitted = s.admittedAt.empty() ? std::string() : printed(s.admittedStored);
  // Until a discharge is stored the form takes the present moment; a later reprint shows the
  // recorded time.
  a.LeavingAt = s.dischargedStored.empty() ? printed(now) : printed(s.dischargedStored);
  a.Attendant = s.attendant.name;
  a.Relation = asciiLower(s.attendant.relation);
  // Blank before the discharge, since the view fills the note only afterwards.
  a.Reason = s.dischargeNote;
  return {pdf::AgainstAdviceSheet(a), s.patientId};
}

}  // namespace sv::service
