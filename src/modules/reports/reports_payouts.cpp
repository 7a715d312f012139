// A consultant's payout statement printed for signing: its lines as a register under the clinic's
// heading, the amounts earned, deducted and paid in one closing line, and the payer's and the
// doctor's signatures.
#include <fmt/format.h>

#include "modules/reports/payouts.hpp"
#include "modules/reports/reports.hpp"
#include "pdf/register.hpp"

namespace sv::service {

pdf::Doc Reports::PayoutStatement(const Ctx& ctx, const service::PayoutStatement& st,
                                  std::string_view printedBy) const {
  // The heading is dated by the statement's last day, so a day that cannot be read stops the call
  // before anything is drawn.
  const auto last = payoutDay(st.to);
  if (!last) throw Error(fmt::format("a payout statement's last day does not read: {:?}", st.to));
  pdf::Register r;
  // Assigns only the Receipt part of the register, which carries the heading; the columns, rows,
  // totals and signatures are filled in below.
  static_cast<pdf::Receipt&>(r) =
      registerHead(ctx, "Payout statement \u00b7 " + st.doctorName + " \u00b7 " + st.label, *last, printedBy);
  r.Columns = {{"Sl", 0.05, "R"}, {"Work", 0.35, "L"}, {"Terms", 0.2, "L"},
               {"Count", 0.1, "R"}, {"Collected", 0.15, "R"}, {"Share", 0.15, "R"}};
  for (std::size_t i = 0; i < st.lines.size(); ++i) {
    const auto& l = st.lines[i];
    // A deduction line leaves its count blank, while its amounts are still printed.
    r.Rows.push_back({std::to_string(i + 1), l.label, l.basis, l.deduction ? "" : std::to_string(l.count),
                      cell::rupeeFigure(l.collectedPaise), cell::rupeeFigure(l.sharePaise)});
  }
  // The closing amount is the statement's own earned figure, not a sum made from the rows here.
  r.Totals = {"", "Earned", "", "", "", cell::rupeeFigure(st.earnedPaise)};

  const auto earned = "Earned " + st.earnedPaise.Display();
  // A missing PAN is mentioned only when tax was deducted; without a deduction the line starts
  // straight at the earned amount.
  if (!st.pan.empty())
    r.Summary = "PAN " + st.pan + " \u00b7 " + earned;
  else
    r.Summary = st.tdsPaise > Paise() ? "No PAN on record \u00b7 " + earned : earned;
  if (st.tdsPaise > Paise()) r.Summary += fmt::format(" \u00b7 {} {}", st.tdsNote, st.tdsPaise.Display());
  // A recorded payment gives its amount, day and mode, plus the reference if there is one;
  // otherwise the amount still to pay closes the line.
  if (st.paid) {
    r.Summary += fmt::format(" \u00b7 paid {} on {} by {}", st.paid->amountPaise.Display(), st.paid->on,
                             cell::modeLabel(st.paid->mode));
    if (!st.paid->reference.empty()) r.Summary += " \u00b7 ref " + st.paid->reference;
  } else {
    r.Summary += " \u00b7 to pay " + st.toPayPaise.Display();
  }
  r.Signatures = {"Paid by", "Received by " + st.doctorName};
  return pdf::RegisterSheet(r);
}

}  // namespace sv::service
