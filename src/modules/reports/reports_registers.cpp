// The OP and bill registers as report tables.
#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/tables.hpp"
#include "modules/billing/printing.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "modules/records/queries.hpp"
#include "modules/records/rows.hpp"
#include "modules/reports/queries.hpp"
#include "modules/reports/reports.hpp"
#include "store/db.hpp"

namespace sv::service {

using namespace cell;

namespace {

// Serves both as the limit given to billPage and as the mark of a full page in billTable's loop.
// The two uses must stay the same number, because a page shorter than this ends the reading.
constexpr std::int64_t kBillPage = 200;

// The period's end is exclusive, so a day is taken off before comparing. From 14 Dec to 15 Dec
// steps back to 14 Dec, which is not after the start, so it is one day; an end of 16 Dec steps
// back to 15 Dec and counts as longer. cell::whenIn makes the same test, and the two must agree or
// the Time column's width no longer suits its text.
bool longerThanADay(const Period& p) { return addDate(p.to, 0, 0, -1) > p.from; }

// A till without a label here is shown by its stored code, so a new one still appears in the
// register. statusLabel falls back the same way.
std::string tillLabel(std::string_view till) {
  if (till == "reception") return "Reception";
  if (till == "pharmacy") return "Pharmacy";
  return std::string(till);
}

std::string statusLabel(std::string_view status) {
  if (status == "due") return "Due";
  if (status == "paid") return "Paid";
  if (status == "cancelled") return "Cancelled";
  if (status == "pending_payment") return "Unpaid";
  return std::string(status);
}

// A key row with one sortable entry at `at` and the rest empty.
std::vector<std::string> keyRow(std::size_t width, std::size_t at, std::string key) {
  std::vector<std::string> row(width);
  row[at] = std::move(key);
  return row;
}

}  // namespace

// One query gives the visits, and a single pass turns each into a row, a link and a key row at the
// same index while adding up the sums. Cells, totals and keys go by column position, so inserting
// or moving a column means changing all of them together.
service::Table Reports::opTable(const Ctx& ctx, const ReportScope& scope) const {
  const Period& p = scope.period;
  const bool longer = longerThanADay(p);
  // A longer period puts the day before the clock, and the extra width comes out of Complaint:
  // 0.183 - 0.088 leaves it 0.095, against 0.127 for a single day. The widths add up to 1 either
  // way.
  const double timeWidth = longer ? 0.088 : 0.056;
  service::Table t{
      .key = "op",
      .title = "OP Register",
      .holds = "Every outpatient: token, patient, doctor, complaint, billed, paid, next visit",
      .columns = {{"Sl", 0.026, "R"},
                  {"Token", 0.044, "L"},
                  {"Time", timeWidth, "L"},
                  {"UHID", 0.06, "L"},
                  {"Patient", 0.14, "L"},
                  {"Age/Sex", 0.04, "L"},
                  {"Phone", 0.066, "L"},
                  {"Doctor", 0.095, "L"},
                  {"Complaint", 0.183 - timeWidth, "L"},
                  {"MLC No", 0.06, "L"},
                  {"Next visit", 0.056, "L"},
                  {"Billed", 0.065, "R"},
                  {"Paid", 0.065, "R"},
                  {"Signature", 0.1, "L"}},
      .empty = "No patients were seen in this period.",
      .signatures = {"Prepared by", "Signature of the doctor in charge"},
  };
  // 0 stands for no chosen doctor. The statement takes this value twice, as its last two
  // parameters.
  const std::int64_t doctor = p.doctorId.value_or(0);
  std::vector<OPVisitRow> visits;
  try {
    // Both bounds are local dates and the second is the last day itself, hence the day taken off
    // the exclusive end.
    visits = db_->All(ctx, q::report_op_visits, localDay(p.from), localDay(addDate(p.to, 0, 0, -1)), doctor, doctor);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the day's visits");
  }
  Paise billed, paid;
  std::size_t comeBack = 0, mlc = 0;
  const auto width = t.columns.size();
  t.rows.reserve(visits.size());
  for (auto& v : visits) {
    const auto stamp = SQLTime(v.arrivedAt);
    std::string mlcCell;
    // A medico-legal visit whose number is blank after trimming still shows "YES", so the column
    // marks the case before a number is entered.
    if (v.isMlc == 1) {
      mlcCell = std::string(trimSpace(v.mlcNumber));
      if (mlcCell.empty()) mlcCell = "YES";
      ++mlc;
    }
    if (!v.reviewOn.empty()) ++comeBack;
    billed = billed + v.billedPaise;
    paid = paid + v.paidPaise;
    // Strings are moved out of the visit here, so code after this point may read only the fields
    // that were not moved, such as patientId and reviewOn. The serial is the row count before the
    // push plus one.
    t.rows.push_back({std::to_string(t.rows.size() + 1), v.token.value_or(""),
                      longer ? shortDay(v.day) + " " + cell::clockOf(stamp) : cell::clockOf(stamp), std::move(v.patientCode),
                      std::move(v.patientName), ageSex(v.ageYears, v.sex), std::move(v.phone), v.doctor.value_or(""),
                      std::move(v.reason), std::move(mlcCell), v.reviewOn.empty() ? "" : shortDay(v.reviewOn),
                      rupeeFigure(v.billedPaise), rupeeFigure(v.paidPaise), ""});
    t.links.push_back(fmt::format("/patients/{}", v.patientId));
    // Time and Next visit are shown as text like "14 Dec", which does not sort by date. Their keys
    // carry the full UTC stamp and the stored review date instead; the other entries stay empty.
    auto keys = keyRow(width, 2, sortStamp(stamp));
    keys[10] = v.reviewOn;
    t.keys.push_back(std::move(keys));
  }
  t.totals.resize(width);
  t.totals[10] = "Total";
  t.totals[11] = rupeeFigure(billed);
  t.totals[12] = rupeeFigure(paid);

  t.summary = counted(t.rows.size(), "patient", "patients");
  if (scope.showMoney) t.summary += fmt::format(" \u00b7 billed {} \u00b7 collected {}", billed.Display(), paid.Display());
  if (comeBack > 0) t.summary += fmt::format(" \u00b7 {} to come back", comeBack);
  if (mlc > 0) t.summary += fmt::format(" \u00b7 {} medico-legal {}", mlc, mlc == 1 ? "case" : "cases");
  t.stats = {{"Patients", std::to_string(t.rows.size())},
             {"Billed", billed.Display()},
             {"Paid on these visits", paid.Display()},
             {"To come back", std::to_string(comeBack)}};
  t.figure = std::to_string(t.rows.size());
  // The money columns go last, since the positions used above count them. Only the "Total" label
  // would remain in the totals, so these are cleared, and the stats keep just the patients and
  // those to come back.
  if (!scope.showMoney) {
    withoutColumns(t, {"Billed", "Paid"});
    t.totals.clear();
    t.stats = {t.stats[0], t.stats[3]};
    t.holds = "Every outpatient you saw: token, patient, complaint, next visit";
  }
  return t;
}

// Callers continue from the last id of a page, so the statement has to return bills in ascending
// id order, starting after afterId.
std::vector<RegisterBill> Reports::billPage(const Ctx& ctx, const std::string& from, const std::string& to,
                                            std::int64_t afterId, std::int64_t size) const {
  return db_->All(ctx, q::report_bill_page, from, to, afterId, size);
}

// Bills come first, then credit notes, then deposits, in one run of serial numbers. Only bills
// enter the billed total; the other two have sums of their own, shown in the summary and stats.
service::Table Reports::billTable(const Ctx& ctx, const Period& p) const {
  const bool longer = longerThanADay(p);
  const double timeWidth = longer ? 0.088 : 0.055;
  service::Table t{
      .key = "bills",
      .title = "Bill Register",
      .holds = "Every bill, credit note and deposit, with how it was paid and by whom",
      .columns = {{"Sl", 0.03, "R"},
                  {"Receipt", 0.117, "L"},
                  {"Time", timeWidth, "L"},
                  {"Patient", 0.14, "L"},
                  {"Token", 0.045, "L"},
                  {"Till", 0.07, "L"},
                  {"Items", 0.223 - timeWidth, "L"},
                  {"Disc.", 0.065, "R"},
                  {"Amount", 0.075, "R"},
                  {"Mode", 0.055, "L"},
                  {"Status", 0.065, "L"},
                  {"Collected by", 0.115, "L"}},
      .empty = "No bills were raised in this period.",
      .signatures = {"Prepared by", "Signature of the owner"},
  };
  const auto width = t.columns.size();
  const auto [from, to] = Args(p);
  // Callers pass ten cells, without Sl and Time. The serial goes in front, then the time at index
  // 2, behind the receipt number, which makes the twelve columns. Pushing row, link and key
  // together keeps the three lists aligned.
  auto add = [&](std::vector<std::string> row, std::string link, const std::string& stamp) {
    row.insert(row.begin(), std::to_string(t.rows.size() + 1));
    row.insert(row.begin() + 2, whenIn(stamp, p));
    t.rows.push_back(std::move(row));
    t.links.push_back(std::move(link));
    t.keys.push_back(keyRow(width, 2, sortStamp(stamp)));
  };

  // By id from the first bill on: one consistent list however many bills are raised meanwhile.
  std::vector<RegisterBill> bills;
  try {
    for (std::int64_t after = 0;;) {
      auto page = billPage(ctx, from, to, after, kBillPage);
      // With 450 bills the pages hold 200, 200 and 50, and the third ends the loop. With exactly
      // 400 a third, empty page is read, which is why back() is guarded below.
      const bool last = static_cast<std::int64_t>(page.size()) < kBillPage;
      if (!page.empty()) after = page.back().id;
      bills.insert(bills.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
      if (last) break;
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading the day's bills");
  }
  Paise billed, discount;
  for (auto& b : bills) {
    // A cancelled bill stays in the list and in the count of bills but adds nothing to the billed
    // and discount sums.
    if (b.status != "cancelled") {
      billed = billed + b.totalPaise;
      discount = discount + b.discountPaise;
    }
    add({std::move(b.number), std::move(b.patientName), b.token.value_or(""), tillLabel(b.till),
         b.items.value_or(""), b.discountPaise.value() == 0 ? "" : rupeeFigure(b.discountPaise),
         rupeeFigure(b.totalPaise), modeLabel(b.mode.value_or("")), statusLabel(b.status), b.collectedBy.value_or("")},
        fmt::format("/billing/{}", b.id), SQLTime(b.createdAt));
  }

  const auto notes = db_->All(ctx, q::bills_credit_notes, from, to);
  Paise refunded;
  const auto& reasons = tables().refundReasons;
  // A credit note links to the bill it was raised against and shows its amount with a leading
  // minus. A reason missing from the table is printed as stored.
  for (const auto& n : notes) {
    refunded = refunded + n.amountPaise;
    const auto reason = reasons.find(n.reason);
    add({n.number, n.patientName, "", tillLabel(n.till),
         fmt::format("Credit note against {} \u00b7 {}", n.invoiceNumber,
                     reason != reasons.end() ? reason->second : n.reason),
         "", "- " + rupeeFigure(n.amountPaise), modeLabel(n.mode), "Refund", n.givenBy.value_or("")},
        fmt::format("/billing/{}", n.invoiceId), SQLTime(n.createdAt));
  }

  Paise taken, givenBack;
  const auto deposits = deposits_->periodDeposits(ctx, p);
  // A deposit given back is a row of its own, not a change to the first one. Without an admission
  // number the text says "a bed held", and without an admission id the link is empty but still
  // pushed, so later links keep their rows.
  for (const auto& d : deposits) {
    const bool back = d.kind == "refund";
    (back ? givenBack : taken) = (back ? givenBack : taken) + d.amount;
    std::string stay(trimSpace(d.admissionNumber));
    if (stay.empty()) stay = "a bed held";
    add({d.number, d.patientName, "", "Reception",
         back ? fmt::format("Deposit {} given back \u00b7 {}", d.refundOf, stay) : "Deposit \u00b7 " + stay, "",
         (back ? "- " : "") + rupeeFigure(d.amount), modeLabel(d.mode), back ? "Returned" : "Deposit", d.takenBy},
        d.admissionId ? fmt::format("/ward/stays/{}", d.admissionId) : "", d.createdAt);
  }

  // Credit notes reduce only the kept figure: 1,000 billed and 200 refunded reads as kept 800,
  // while the Total row still shows 1,000.
  t.summary = fmt::format("{} \u00b7 {}", counted(bills.size(), "bill", "bills"), billed.Display());
  if (!notes.empty())
    t.summary += fmt::format(" \u00b7 {} \u00b7 - {} \u00b7 kept {}", counted(notes.size(), "credit note", "credit notes"),
                             refunded.Display(), (billed - refunded).Display());
  if (!deposits.empty())
    t.summary += fmt::format(" \u00b7 deposits {}, given back {} \u2014 not revenue", taken.Display(), givenBack.Display());
  t.totals.resize(width);
  t.totals[6] = "Total";
  t.totals[7] = discount.value() == 0 ? "" : rupeeFigure(discount);
  t.totals[8] = rupeeFigure(billed);
  t.stats = {{"Bills", std::to_string(bills.size())},
             {"Billed", billed.Display()},
             {"Given back", refunded.Display()},
             {"Deposits held", (taken - givenBack).Display()}};
  t.figure = billed.Display();
  return t;
}

}  // namespace sv::service
