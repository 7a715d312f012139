// The month's admissions register: a line for each stay admitted in the month in number order,
// the month's occupancy from the midnight counts, and how the stays that ended in it ended.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/csv.hpp"
#include "domain/tables.hpp"
#include "modules/billing/printing.hpp"
#include "pdf/register.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

bool digits(std::string_view s) {
  // An empty string is not a number here, although it holds no character that is not a digit.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// "3 Jan" of a stored time; empty when it does not read.
std::string shortDay(std::string_view stored) {
  const auto t = ParseSQLTime(stored);
  return t ? dayMonth(*t) : std::string();
}

std::string leavingWord(std::string_view kind) {
  const auto& words = tables().outcomeWords;
  // A kind missing from the table gives an empty word, so the register shows a blank instead of
  // failing.
  const auto w = words.find(kind);
  return w == words.end() ? std::string() : w->second;
}

// The lines of the register under the CSV's and the sheet's heads alike.
std::vector<std::string> cells(const RegisterRow& r) {
  // The order must match the CSV's head and the sheet's columns, which has a serial number in
  // front. A cell added or moved here has to change in both.
  return {r.number, r.admitted, r.patientCode, r.patient, r.ageSex, r.address, r.under, r.from, r.mlc, r.out, r.how};
}

// "1 admission", "2 admissions".
std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

// The span runs from the month's first midnight to that of the next: "2025-02" gives 1 February to
// 1 March. The length is tested first, which keeps the index and substr calls in range. A month
// that has not begun by now is refused, as is any text that is not a date.
MonthSpan monthOf(std::string_view month, Time now) {
  if (month.size() == 7 && month[4] == '-' && digits(month.substr(0, 4)) && digits(month.substr(5))) {
    const auto start = startOfDay(std::string(month) + "-01");
    if (start && *start <= now) return {*start, addDate(*start, 0, 1, 0)};
  }
  throw refuse(ErrRegisterMonth, 400);
}

std::string AdmissionsRegister::summary() const {
  // Cancelled stays are among the rows but not among the admissions: 12 rows with 2 cancelled read
  // "10 admissions · 2 cancelled".
  std::vector<std::string> parts{counted(static_cast<std::int64_t>(rows.size()) - cancelled, "admission", "admissions")};
  if (cancelled > 0) parts.push_back(counted(cancelled, "cancelled", "cancelled"));
  parts.push_back(fmt::format("occupancy {}%", occupancy));
  if (averageStay > 0) parts.push_back(fmt::format("average stay {:.1f} days", averageStay));
  // Only these four endings are named, in this order, and one with no stays is left out.
  for (const char* kind : {"against_advice", "referred", "absconded", "died"})
    if (const auto n = left.find(kind); n != left.end() && n->second > 0)
      parts.push_back(fmt::format("{} {}", n->second, leavingWord(kind)));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
  return out;
}

AdmissionsRegister Admissions::Register(const Ctx& ctx, std::string_view month) const {
  const auto now = clock_->now();
  // An empty month means the current one by the clinic's local day.
  const auto asked = month.empty() ? localDay(now).substr(0, 7) : std::string(month);
  const auto span = monthOf(asked, now);
  AdmissionsRegister reg{.month = asked};
  std::vector<RegisterReadRow> rows;
  try {
    rows = db_->All(ctx, q::register_rows, span.start, span.end);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the admissions register");
  }
  for (auto& r : rows) {
    RegisterRow row{.admissionId = r.id,
                    .number = std::move(r.number),
                    .admitted = shortDay(r.admittedAt),
                    .patientCode = std::move(r.patientCode),
                    .patient = std::move(r.patient),
                    .ageSex = ageSex(r.ageYears, r.sex),
                    .address = std::move(r.address),
                    .under = std::move(r.under)};
    // Trimmed because the token may be blank, which would leave a space after the word.
    if (r.fromKind == "op")
      row.from = trimmed("OP " + r.token);
    else if (r.fromKind == "casualty")
      row.from = trimmed("casualty " + r.token);
    else
      row.from = r.fromKind;
    if (r.isMlc) {
      row.mlc = trimmed(r.mlcNumber);
      // A medico-legal stay without a number still has to show as one.
      if (row.mlc.empty()) row.mlc = "YES";
    }
    // Cancellation is tested first, so a cancelled stay shows no leaving day and is not counted as
    // in a bed, whatever its other fields say.
    if (r.cancelledAt) {
      row.cancelled = true;
      row.how = "cancelled";
      ++reg.cancelled;
    } else if (r.dischargedAt) {
      row.out = shortDay(*r.dischargedAt);
      row.how = leavingWord(r.dischargeKind);
    } else {
      row.how = "in " + r.bed;
      ++reg.inBeds;
    }
    reg.rows.push_back(std::move(row));
  }

  const auto nights = db_->One(ctx, q::register_census, localDay(span.start), localDay(span.end));
  // Adding half the divisor rounds to the nearest whole percent: 2 of 3 beds gives (200 + 1) / 3 =
  // 67, where plain division gives 66. With no beds counted the division is skipped.
  if (nights.beds > 0) reg.occupancy = (nights.inBeds * 100 + nights.beds / 2) / nights.beds;

  std::int64_t days = 0, timed = 0;
  for (const auto& e : db_->All(ctx, q::register_ended, span.start, span.end)) {
    ++reg.left[e.dischargeKind];
    const auto in = ParseSQLTime(e.admittedAt);
    const auto out = ParseSQLTime(e.dischargedAt);
    // A stay whose times do not both read still counts in how stays ended, but not in the average.
    if (in && out) {
      days += dayOfStay(*in, *out);
      ++timed;
    }
  }
  // Rounded to one decimal: 10 days over 3 stays gives 33.3, plus 0.5 and cut to 33, so 3.3.
  if (timed > 0) reg.averageStay = std::trunc(static_cast<double>(days) * 10 / timed + 0.5) / 10;
  return reg;
}

void Admissions::RegisterCSV(const Ctx& ctx, std::string_view month, std::string& out) const {
  const auto reg = Register(ctx, month);
  std::vector<std::vector<std::string>> lines{
      {"IP no", "Admitted", "UHID", "Patient", "Age/Sex", "Address", "Under", "From", "MLC no", "Left", "How"}};
  for (const auto& r : reg.rows) lines.push_back(cells(r));
  std::string file;
  SafeCSV(file).WriteAll(lines);
  // Set only once the whole file is written, so a failure leaves the caller's string as it was.
  out = std::move(file);
}

pdf::Doc Admissions::RegisterPDF(const Ctx& ctx, std::string_view month, std::string_view by) const {
  static constexpr const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  const auto reg = Register(ctx, month);
  if (!n_.printing) throw Error("the registers are not printed here");
  pdf::Register sheet;
  // Assigns the whole receipt part of the sheet at once, so any field that belongs to it must be
  // set after this line.
  static_cast<pdf::Receipt&>(sheet) = n_.printing->header(ctx);
  // Register has already accepted this month, so parsing it again here only serves to get its name
  // and year.
  const auto start = localParts(monthOf(reg.month, clock_->now()).start);
  sheet.Kind = "Admissions Register";
  sheet.Number = fmt::format("{} {}", months[start.month - 1], start.year);
  sheet.IssuedAt = clock_->now();
  sheet.CollectedBy = trimmed(by);
  // The widths are shares of the line and add up to 1, so widening one column means narrowing
  // another.
  sheet.Columns = {{"Sl", 0.026, "R"},      {"IP No", 0.084, "L"}, {"Admitted", 0.056, "L"}, {"UHID", 0.064, "L"},
                   {"Patient", 0.14, "L"},  {"Age/Sex", 0.044, "L"}, {"Address", 0.17, "L"}, {"Under", 0.11, "L"},
                   {"From", 0.08, "L"},     {"MLC No", 0.07, "L"}, {"Left", 0.052, "L"},     {"How", 0.104, "L"}};
  for (std::size_t i = 0; i < reg.rows.size(); ++i) {
    auto line = cells(reg.rows[i]);
    // The serial number goes in front of the shared cells, giving the twelve that the columns
    // above expect.
    line.insert(line.begin(), std::to_string(i + 1));
    sheet.Rows.push_back(std::move(line));
  }
  sheet.Summary = reg.summary();
  sheet.Signatures = {"Prepared by", "Signature of the doctor in charge"};
  return pdf::RegisterSheet(sheet);
}

}  // namespace sv::service
