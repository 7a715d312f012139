// The TDS quarter: every consultant payout made in one quarter of the financial year with its
// PAN, rate and tax, on screen and as the CSV the quarterly return is prepared from. It only reads
// what the paid statements and the terms hold.
#include <fmt/format.h>

#include <chrono>
#include <map>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "domain/csv.hpp"
#include "modules/billing/billing.hpp"
#include "modules/reports/payouts.hpp"
#include "modules/reports/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// "Jun" of "5 Jun".
std::string tdsShortMonth(Time t) {
  const auto day = dayMonth(t);
  return day.substr(day.find(' ') + 1);
}

// The kind of period a paid statement covered, read from its days.
std::string tdsPeriodKind(Time first, Time last) {
  if (first == last) return "day";
  return last - first < std::chrono::days(7) ? "week" : "month";
}

}  // namespace

PayoutQuarter quarterOf(Time day) {
  const Time first = midnight(day);
  const auto p = localParts(first);
  const int month = (p.month - 1) / 3 * 3 + 1;
  // To the month's first day before moving months, so that no day rolls over.
  const Time start = addDate(addDate(first, 0, 0, 1 - p.day), 0, month - p.month, 0);
  const Time end = addDate(start, 0, 3, 0);
  const Time lastMonth = addDate(end, 0, -1, 0);
  const int year = financialYear(start);
  return {start, end,
          fmt::format("Q{} {}-{:02d} ({} \u2013 {} {})", (month + 8) % 12 / 3 + 1, year, (year + 1) % 100,
                      tdsShortMonth(start), tdsShortMonth(lastMonth), localParts(lastMonth).year)};
}

TDSList Payouts::TDSQuarter(const Ctx& ctx, Time day) const {
  const auto quarter = quarterOf(day);
  TDSList list;
  list.label = quarter.label;
  list.from = localDay(quarter.start);
  list.to = localDay(addDate(quarter.end, 0, 0, -1));
  try {
    const auto paid = db_->All(ctx, q::payout_quarter_paid, list.from, localDay(quarter.end));
    // Each doctor's terms once for the call, however many of their statements the quarter holds.
    std::map<std::int64_t, std::vector<PayoutRule>> terms;
    for (const auto& p : paid) {
      auto [found, added] = terms.try_emplace(p.doctorId);
      if (added) found->second = rulesFor(ctx, p.doctorId);
      const auto first = payoutDay(p.periodFrom), last = payoutDay(p.periodTo);
      if (!first || !last) throw Error(fmt::format("a paid statement's days do not read: {} to {}", p.periodFrom,
                                                   p.periodTo));
      TDSRow row{.doctorId = p.doctorId,
                 .doctor = p.doctor,
                 .period = periodLabel(tdsPeriodKind(*first, *last), *first, *last),
                 .paidOn = p.paidOn,
                 .amountPaise = p.earnedPaise,
                 .tdsPaise = p.tdsPaise,
                 .paidPaise = p.paidPaise,
                 .mode = p.mode,
                 .reference = p.reference};
      if (const auto* version = effective(found->second, p.periodTo)) {
        row.pan = std::string(trimSpace(version->pan));
        if (row.tdsPaise > Paise()) row.rate = tdsRateText(tdsRateBp(*version));
      }
      list.amountPaise += row.amountPaise;
      list.tdsPaise += row.tdsPaise;
      list.rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading the quarter's payouts");
  }
  return list;
}

void Payouts::TDSCSV(const Ctx& ctx, Time day, std::string& out) const {
  const auto list = TDSQuarter(ctx, day);
  SafeCSV w(out);
  w.Write({"Consultant", "PAN", "Section", "For", "Paid on", "Amount credited", "TDS rate", "TDS", "Paid", "Mode",
           "Reference"});
  for (const auto& r : list.rows) {
    // The rate's section has a column of its own.
    const auto rate = r.rate.substr(0, r.rate.find(" \u00b7 "));
    w.Write({r.doctor, r.pan, "194J", r.period, r.paidOn, r.amountPaise.String(), rate, r.tdsPaise.String(),
             r.paidPaise.String(), r.mode, r.reference});
  }
  w.Write({"Total", "", "", "", "", list.amountPaise.String(), "", list.tdsPaise.String(), "", "", ""});
  w.Flush();
}

}  // namespace sv::service
