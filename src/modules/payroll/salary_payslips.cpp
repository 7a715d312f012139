// The outputs of pay: a person's payslip of a month drawn from the month's sheet, and the sheet
// as a CSV file.
#include <array>

#include <fmt/format.h>

#include "domain/csv.hpp"
#include "domain/records.hpp"
#include "modules/documents/branding.hpp"
#include "modules/payroll/salary.hpp"
#include "modules/payroll/queries.hpp"
#include "pdf/payslip.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// Indexed by the month number less one. Payslip also cuts the first three letters for its printed
// date, so "September" gives "Sep".
constexpr std::array<const char*, 12> kMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November",
                                                     "December"};

// "October 2026" of "2026-10".
std::string monthName(std::string_view month) {
  // Reads positions 5 and 6 without checking them, so the caller must pass a "YYYY-MM" from 01 to
  // 12: "2026-10" gives 10 and picks index 9.
  const int mm = (month[5] - '0') * 10 + (month[6] - '0');
  return fmt::format("{} {}", kMonthNames[mm - 1], month.substr(0, 4));
}

std::string paidLabel(std::string_view mode) {
  if (mode == "cash") return "Cash";
  if (mode == "upi") return "UPI";
  if (mode == "bank") return "Bank transfer";
  return std::string(mode);
}

// A head's share of the paid days, the fraction dropped.
Paise headShare(Paise head, std::int64_t paidDays, std::int64_t daysInMonth) {
  // Multiplies before dividing so that only one fraction is lost: 1,000,000 paise for 29 of 31
  // days is 29,000,000 / 31, or 935,483. A line without days gives zero instead of a division by
  // zero.
  return daysInMonth > 0 ? Paise((head * paidDays).value() / daysInMonth) : Paise();
}

}  // namespace

std::string whys(const service::Sheet& sheet, std::int64_t staffId, std::string_view kind) {
  std::string out;
  for (const auto& x : sheet.extras) {
    if (x.staffId != staffId || x.kind != kind) continue;
    // The result opens with its own separator, so callers append it straight to a label, and a
    // person with no such one-off leaves the label as it was.
    out += out.empty() ? " · " : "; ";
    out += x.why;
  }
  return out;
}

std::string rupeeText(Paise p) {
  const std::int64_t v = p.value();
  // The magnitude as unsigned, so that the most negative amount has one too.
  const std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // The sign is written apart from the rupees because -5 paise has zero whole rupees and would
  // lose it: it comes out as "-0.05".
  return fmt::format("{}{}.{:02}", v < 0 ? "-" : "", m / 100, m % 100);
}

pdf::Doc Salary::Payslip(const Ctx& ctx, std::string_view month, std::int64_t staffId, const Staff& actor) const {
  // Every amount comes from the sheet and no pay is worked out again here, so payslip and sheet
  // agree.
  const service::Sheet sheet = Sheet(ctx, month, actor);
  const SheetLine* line = nullptr;
  for (const auto& l : sheet.lines)
    if (l.staffId == staffId) line = &l;
  if (!line) throw refuse(ErrPayNoLine, 400);

  const auto printed = localParts(clock_->now());
  pdf::Payslip p{.Month = monthName(month),
                 .Printed = fmt::format("{} {} {}", printed.day,
                                        std::string_view(kMonthNames[printed.month - 1]).substr(0, 3), printed.year),
                 .Name = line->name,
                 .DaysInMonth = static_cast<int>(line->daysInMonth),
                 .DaysPaid = static_cast<int>(line->daysInMonth - line->lopDays),
                 .Net = line->netPaise,
                 .Draft = sheet.status != "locked"};
  // Without an employment record the slip is still drawn, with these fields left as they were.
  if (auto e = db_->Maybe(ctx, q::pay_employment, staffId)) {
    p.Code = e->employeeCode;
    p.Designation = e->designation;
    // An account of four characters or fewer is left out, since its last four would show all of
    // it.
    if (e->bankAccount.size() > 4) p.BankLast4 = e->bankAccount.substr(e->bankAccount.size() - 4);
  }
  if (!line->paidMode.empty()) p.Paid = paidLabel(line->paidMode) + " on " + line->paidOn;

  const Structure& parts = line->parts;
  const std::pair<const char*, Paise> heads[] = {
      {"Basic", parts.basicPaise},         {"Dearness allowance", parts.daPaise},
      {"House rent allowance", parts.hraPaise}, {"Conveyance", parts.conveyancePaise},
      {"Special allowance", parts.specialPaise}, {"Other", parts.otherPaise}};
  // Sums the shares as printed, each with its fraction dropped, so that the first row can take up
  // the difference. Heads of 1,000,000 and 500,000 for 29 of 31 days give 935,483 + 467,741 =
  // 1,403,224; if the sheet earned 1,403,200, the first row drops by 24 to 935,459.
  Paise headsTotal;
  for (const auto& [name, head] : heads) {
    if (head <= Paise()) continue;
    p.Earnings.push_back({name, "", headShare(head, p.DaysPaid, line->daysInMonth)});
    headsTotal += p.Earnings.back().Amount;
  }
  // The heads add up to the earned pay on the sheet, which is rounded to the rupee.
  if (!p.Earnings.empty()) p.Earnings.front().Amount += line->earnedPaise - headsTotal;
  // Tests the amount and not the count, so nights that earn nothing get no row.
  if (line->nightPaise > Paise())
    p.Earnings.push_back({fmt::format("Night allowance · {} nights", line->nights), "", line->nightPaise});
  if (line->overtimePaise > Paise())
    p.Earnings.push_back({fmt::format("Overtime · {} h {} min", line->overtimeMinutes / 60, line->overtimeMinutes % 60),
                          "", line->overtimePaise});
  if (line->additionsPaise > Paise())
    p.Earnings.push_back({"Additions" + whys(sheet, staffId, "addition"), "", line->additionsPaise});
  if (line->advancePaise > Paise()) p.Deductions.push_back({"Advance recovered", "", line->advancePaise});
  if (line->deductionsPaise > Paise())
    p.Deductions.push_back({"Deductions" + whys(sheet, staffId, "deduction"), "", line->deductionsPaise});
  if (line->lopDays > 0)
    p.Note = fmt::format("Loss of pay: {} of {} days.{}", line->lopDays, line->daysInMonth,
                         whys(sheet, staffId, "lop_days"));

  // Checked before the log row, so a slip refused for want of a letterhead is not logged as
  // "payslip".
  if (!branding_) throw errorf("the payslip has no letterhead service");
  p.Paper = branding_->pdfPaper(ctx, 0, "bills");
  log(ctx, staffId, "payslip", month, actor);
  return pdf::PayslipSheet(p);
}

void Salary::CSV(const Ctx& ctx, std::string_view month, std::string& out, const Staff& actor) const {
  const service::Sheet sheet = Sheet(ctx, month, actor);
  // Built apart from the caller's string, so an exception while writing rows leaves `out`
  // untouched.
  std::string file;
  SafeCSV csv(file);
  // The titles and the row values below are matched by position alone; a column added or moved in
  // one must change in the other.
  csv.Write({"Month", "Name", "Days in month", "Loss of pay days", "Basic", "DA", "HRA", "Conveyance", "Special",
             "Other", "Gross", "Earned", "Nights", "Night allowance", "Overtime minutes", "Overtime", "Additions",
             "Deductions", "Advance recovered", "Net", "Paid by", "Paid on"});
  for (const auto& l : sheet.lines) {
    const auto& s = l.parts;
    csv.Write({std::string(month), l.name, std::to_string(l.daysInMonth), std::to_string(l.lopDays),
               rupeeText(s.basicPaise), rupeeText(s.daPaise), rupeeText(s.hraPaise), rupeeText(s.conveyancePaise),
               rupeeText(s.specialPaise), rupeeText(s.otherPaise), rupeeText(l.grossPaise), rupeeText(l.earnedPaise),
               std::to_string(l.nights), rupeeText(l.nightPaise), std::to_string(l.overtimeMinutes),
               rupeeText(l.overtimePaise), rupeeText(l.additionsPaise), rupeeText(l.deductionsPaise),
               rupeeText(l.advancePaise), rupeeText(l.netPaise), l.paidMode, l.paidOn});
  }
  // The writer holds on to `file`, so it has to be flushed before the string is moved away.
  csv.Flush();
  out = std::move(file);
  // Staff id 0 because the export covers the whole sheet and not one person.
  log(ctx, 0, "exported", fmt::format("salary sheet {}", month), actor);
}

}  // namespace sv::service
