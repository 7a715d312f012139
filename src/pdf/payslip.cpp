/*
 * Draws a month's pay with the building blocks of the bill sheet, from the header down to the
 * closing note. drawPayslip leaves the sheet open for inspection, and PayslipSheet writes it out.
 */
#include "pdf/payslip.hpp"

#include <fmt/format.h>

#include "pdf/bill.hpp"

namespace sv::pdf {
namespace {

Paise sum(const std::vector<BillLine>& lines) {
  Paise total;
  for (const auto& l : lines) total += l.Amount;
  return total;
}

}  // namespace

std::unique_ptr<Sheet> drawPayslip(const Payslip& p) {
  auto s = newSheet(p.Month, p.Paper);
  s->header("PAYSLIP", p.Month, p.Printed);
  if (p.Draft) banner(*s, "DRAFT — the month is not locked yet; figures may change.");
  item(*s, "1", "Name", joinNonEmpty(" · ", p.Name, p.Code, p.Designation));
  item(*s, "2", "Days", fmt::format("{} paid of {}", p.DaysPaid, p.DaysInMonth));
  if (!p.Paid.empty() || !p.BankLast4.empty())
    item(*s, "3", "Paid", joinNonEmpty(" · ", p.Paid, p.BankLast4.empty() ? "" : "account ending " + p.BankLast4));
  down(*s, 3);
  // The table takes its lines grouped by day, so all earnings go in as one entry with blank texts
  // and a default amount.
  lines(*s, "EARNINGS", {BillDay{"", "", p.Earnings, Paise()}}, false);
  if (!p.Deductions.empty()) {
    down(*s, 3);
    lines(*s, "DEDUCTIONS", {BillDay{"", "", p.Deductions, Paise()}}, false);
  }
  down(*s, 3);
  std::vector<BillTotal> figures{{"Earned", sum(p.Earnings), false}};
  // Deductions arrive as positive amounts and are negated for the totals; a sum of zero gets no
  // row.
  if (const Paise deducted = sum(p.Deductions); deducted > Paise()) figures.push_back({"Deducted", -deducted, false});
  // Net pay is taken from p.Net, not worked out from the two sums above, so the three agree only
  // when payroll used the same lines.
  figures.push_back({"Net pay", p.Net, true});
  totals(*s, figures);
  note(*s, "In words: " + InWords(p.Net) + ".");
  note(*s, p.Note);
  return s;
}

Doc PayslipSheet(const Payslip& p) {
  auto s = drawPayslip(p);
  return output(*s->doc, safe("payslip-" + p.Name + "-" + p.Month) + ".pdf");
}

}  // namespace sv::pdf
