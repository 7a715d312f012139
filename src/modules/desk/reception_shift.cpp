// The till shift: one till's day read back from its payments, credit notes and the stays'
// deposits. The day runs from local midnight to the next, start included and end excluded.
#include <chrono>

#include "core/ctx.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/reception.hpp"
#include "modules/desk/rows.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

// Fills the summary with separate queries sharing one till name and one pair of day bounds. Visits
// and deposits are read for the reception only, so those fields keep their defaults for the
// pharmacy.
ShiftSummary Reception::Shift(const Ctx& ctx, std::int64_t staffId, std::string_view till) const {
  const bool reception = till != Till::Pharmacy;
  const std::string_view which = reception ? Till::Reception : Till::Pharmacy;
  const Time from = startOfToday(*clock_);
  // Thirty hours after midnight falls inside the next day whether today lasts 23, 24 or 25 hours,
  // and midnight() brings it back to that day's start. Adding 24 hours would miss it on a day when
  // the clocks change.
  const Time to = midnight(from + std::chrono::hours(30));
  ShiftSummary s;
  s.till = Till{which};
  const auto collected = db_->One(ctx, q::shift_collected.with(0), which, from, to);
  s.collectedPaise = collected.totalPaise;
  s.payments = collected.count;
  s.collectedByYouPaise =
      db_->One(ctx, q::shift_collected.with(q::shift_collected_when::by_staff), which, from, to, staffId).totalPaise;
  if (reception) {
    const auto visits = db_->One(ctx, q::shift_visits, localDay(from));
    s.registered = visits.registered;
    s.tokens = visits.tokens;
  }
  // Takes no day bounds, unlike its neighbours: unpaid bills count whatever day they were raised.
  s.outstandingPaise = Paise(db_->Value<std::int64_t>(ctx, q::shift_outstanding, which));
  for (auto& m : db_->All(ctx, q::shift_by_mode, which, from, to)) s.byMode.emplace(std::move(m.mode), m.totalPaise);
  const auto refunds = db_->One(ctx, q::shift_refunds, which, from, to);
  s.refundedPaise = refunds.totalPaise;
  s.refunds = refunds.count;
  s.cashRefundedPaise = refunds.cashPaise;
  if (reception) {
    // Deposits belong to stays, not to a till; their money passes the reception's drawer.
    wrapped("reading today's deposits", [&] {
      const auto& settlement = *billing_->neighbours().settlement;
      const auto taken = settlement.deposits(ctx, *db_, "deposit", from, to);
      const auto back = settlement.deposits(ctx, *db_, "refund", from, to);
      s.deposits = taken.count;
      s.depositsTakenPaise = taken.sum;
      s.cashDepositsPaise = taken.cash;
      s.depositsBack = back.count;
      s.depositsReturnedPaise = back.sum;
      s.cashDepositsReturnedPaise = back.cash;
    });
  }
  // A day without cash payments has no "cash" entry, hence the zero. Cash payments of 5000,
  // deposits of 2000, refunds of 300 and returned deposits of 500 leave 6200 in the drawer. Other
  // modes do not enter into it.
  const auto cashIn = s.byMode.find("cash");
  s.drawerPaise = (cashIn == s.byMode.end() ? Paise(0) : cashIn->second) + s.cashDepositsPaise -
                  s.cashRefundedPaise - s.cashDepositsReturnedPaise;

  s.creditNotes = db_->All(ctx, q::shift_credit_notes, which, from, to);
  wrapped("reading today's receipts", [&] {
    s.recent = db_->All(ctx, q::shift_receipts, which, from, to);
    // A receipt is also a PendingPayment, so the same helper fills its items, with one query for
    // each receipt.
    for (auto& row : s.recent) describeLines(ctx, *db_, row);
  });
  return s;
}

}  // namespace sv::service
