/*
 * Turns each stay's charges, payments and deposits into a row for the billing desk, sorts the rows
 * into lists, and passes one stay's running total to the message service. A condition picks the
 * rows read, `row` converts each one and has `inpatientMoney` work out its figures, and
 * `inpatientRows` then adds a company's credit where it is near or over its limit. `inpatientList`
 * works on finished rows, so its groups, totals and order depend on the money rules having run
 * first. The deposit share is read from the ward settings once per request and handed down to the
 * rows and the list.
 */
#include "modules/staybilling/inpatients.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/rows.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/stay_view.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"

namespace sv::service {

// Needs the amounts, `payerId` and `settled` filled in beforehand. With 50,000 charged, 10,000
// paid and 30,000 held, 40,000 is unpaid, the balance is 10,000 and 133 percent of the deposit is
// used. A negative balance means the deposit held exceeds what is unpaid.
void inpatientMoney(InpatientRow& r, std::int64_t percent) {
  const Paise unpaid = r.chargedPaise - r.paidPaise;
  r.balancePaise = unpaid - r.heldPaise;
  r.farOverEstimate = estimateMarks(r.estimatePaise, r.chargedPaise).farOver;
  // Division of integers cuts toward zero, as the share shown is meant to.
  r.usedPercent = r.heldPaise > Paise() ? (unpaid * 100).value() / r.heldPaise.value() : 0;
  r.depositDue = !r.settled && depositDue(r.payerId != 0, unpaid, r.heldPaise, r.askedPaise, percent);
}

struct Inpatients inpatientList(std::vector<InpatientRow> inBed, std::vector<InpatientRow> left,
                                std::int64_t percent) {
  struct Inpatients out;
  out.sharePercent = percent;
  for (auto& r : inBed) {
    // The totals are taken while the row is still whole; the push below moves it out.
    ++out.beds;
    out.heldPaise += r.heldPaise;
    out.chargedPaise += r.chargedPaise;
    if (r.depositDue) ++out.depositDue;
    (r.fitAt.empty() ? out.inBeds : out.going).push_back(std::move(r));
  }
  for (auto& r : left) {
    // Either money owed or a deposit still held keeps the stay on the list, so one with nothing
    // unpaid and 2,000 held stays.
    if (r.chargedPaise - r.paidPaise <= Paise() && r.heldPaise <= Paise()) continue;
    r.depositDue = false;  // the patient has gone: what is owed is settled, not asked for as deposit
    out.unsettled.push_back(std::move(r));
  }
  std::stable_sort(out.going.begin(), out.going.end(),
                   [](const InpatientRow& a, const InpatientRow& b) { return a.fitAt < b.fitAt; });
  std::sort(out.unsettled.begin(), out.unsettled.end(),
            [](const InpatientRow& a, const InpatientRow& b) { return a.admissionId < b.admissionId; });
  // Patients paying for themselves first, those owing a deposit first among them, then the most
  // of the deposit used; the stay id settles every tie.
  auto rank = [](const InpatientRow& r) {
    // False sorts before true, hence the negated `depositDue`, and the minus sign puts the larger
    // percentage first: 133 comes before 90.
    return std::tuple(r.payerId != 0, !r.depositDue, -r.usedPercent, r.admissionId);
  };
  std::sort(out.inBeds.begin(), out.inBeds.end(),
            [&](const InpatientRow& a, const InpatientRow& b) { return rank(a) < rank(b); });
  return out;
}

InpatientRow InpatientDesk::row(InpatientReadRow&& r, std::int64_t percent, Time now) const {
  // The attendant's name is copied for the display text before it is moved out, an order that
  // follows the struct's field declarations.
  InpatientRow out{.admissionId = r.admissionId,
                   .number = std::move(r.number),
                   .patientId = r.patientId,
                   .patientName = std::move(r.patientName),
                   .ageSex = ageSex(r.ageYears, r.sex),
                   .bed = std::move(r.bed),
                   .ward = std::move(r.ward),
                   .isMlc = r.isMlc,
                   .consultant = std::move(r.consultant),
                   .fitAt = r.fitAt ? RFC3339FromSQL(*r.fitAt) : std::string(),
                   .fitBy = std::move(r.fitBy),
                   .payer = std::move(r.payer),
                   .chargedPaise = r.chargedPaise,
                   .paidPaise = r.paidPaise,
                   .heldPaise = r.heldPaise,
                   .askedPaise = r.payerId != 0 ? Paise() : r.askedPaise,
                   .attendant = r.attendantName,
                   .estimatePaise = r.estimatePaise,
                   .package = std::move(r.package),
                   .settled = r.settled,
                   .duesPaise = r.duesPaise,
                   .attendantName = std::move(r.attendantName),
                   .attendantPhone = std::move(r.attendantPhone),
                   .payerId = r.payerId,
                   .admittedAt = std::move(r.admittedAt),
                   .dischargedAt = r.dischargedAt.value_or("")};
  if (r.openInvoiceId != 0) out.openInvoiceId = r.openInvoiceId;
  if (!r.attendantRelation.empty()) out.attendant += ", " + asciiLower(r.attendantRelation);
  // Reads the time from `out`, since `r.admittedAt` has been moved from.
  if (auto admitted = ParseSQLTime(out.admittedAt)) out.day = dayOfStay(*admitted, now);
  inpatientMoney(out, percent);
  return out;
}

std::vector<InpatientRow> InpatientDesk::inpatientRows(const Ctx& ctx, std::int64_t percent,
                                                       const StayCondition& where) const {
  namespace when = q::inpatient_rows_when;
  std::vector<InpatientReadRow> read;
  switch (where.form_) {
    case StayCondition::Form::InBed:
      read = db_->All(ctx, q::inpatient_rows.with(when::in_bed));
      break;
    case StayCondition::Form::Left:
      read = db_->All(ctx, q::inpatient_rows.with(when::left));
      break;
    case StayCondition::Form::InBedStay:
      read = db_->All(ctx, q::inpatient_rows.with(when::in_bed | when::stay), where.stayId_);
      break;
    case StayCondition::Form::InPeriod:
      // The end is bound before the start, the reverse of `InPeriod`'s parameters; swapping them
      // would select other stays.
      read = db_->All(ctx, q::inpatient_rows.with(when::in_period), where.to_, where.from_);
      break;
  }
  // One reading of the clock serves the whole list, so the day of each stay is counted to the same
  // moment.
  const Time now = clock_->now();
  std::vector<InpatientRow> out;
  out.reserve(read.size());
  for (auto& r : read) out.push_back(row(std::move(r), percent, now));
  for (auto& r : out) {
    if (r.payerId == 0) continue;
    auto limit = accounts_->companyLimit(ctx, r.payerId, r.admissionId);
    if (limit && (limit->near || limit->over)) r.company = std::move(*limit);
  }
  return out;
}

struct Inpatients InpatientDesk::Inpatients(const Ctx& ctx) const {
  const auto percent = wards_->StaySettings(ctx).depositDuePercent;
  return inpatientList(inpatientRows(ctx, percent, StayCondition::InBed()),
                       inpatientRows(ctx, percent, StayCondition::Left()), percent);
}

ReportSent InpatientDesk::SendStayTotal(const Ctx& ctx, std::int64_t stayId, const Messages& messages) const {
  const auto percent = wards_->StaySettings(ctx).depositDuePercent;
  const auto rows = inpatientRows(ctx, percent, StayCondition::InBedStay(stayId));
  if (rows.empty()) throw refuse(ErrStayEnded, 400);
  // The condition names a single stay, so the first row is the whole answer.
  const auto& r = rows.front();
  return messages.SendStayTotal(ctx, r.admissionId, r.patientId, r.patientName, r.attendantName, r.attendantPhone,
                                r.number, r.chargedPaise, r.heldPaise, r.balancePaise);
}

}  // namespace sv::service
