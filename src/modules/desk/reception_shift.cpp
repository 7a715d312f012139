// The till shift: one till's day read back from its payments, credit notes and the stays'
// deposits. The day runs from local midnight to the next, start included and end excluded.
#include <chrono>

#include "core/ctx.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

ShiftSummary Reception::Shift(const Ctx& ctx, std::int64_t staffId, std::string_view till) const {
  const bool reception = till != Till::Pharmacy;
  const std::string_view which = reception ? Till::Reception : Till::Pharmacy;
  const Time from = startOfToday(*clock_);
  const Time to = midnight(from + std::chrono::hours(30));
  ShiftSummary s;
  s.till = Till{which};
  // Modes that took no money at this counter today: an account is paid later, a deposit was taken
  // on the day it was made.
  constexpr std::string_view collected =
      "FROM payments p JOIN invoices i ON i.id = p.invoice_id WHERE i.till = ? AND p.created_at >= ? AND "
      "p.created_at < ? AND p.mode NOT IN ('account', 'deposit')";

  std::int64_t sum = 0;
  wrapped("reading today's collections", [&] {
    db_->QueryRow(ctx, std::string("SELECT COALESCE(SUM(p.amount_paise), 0), COUNT(*) ") + std::string(collected),
                  which, from, to)
        .scan(sum, s.payments);
  });
  s.collectedPaise = Paise(sum);
  wrapped("reading your own collections", [&] {
    db_->QueryRow(ctx,
                  std::string("SELECT COALESCE(SUM(p.amount_paise), 0) ") + std::string(collected) +
                      " AND p.collected_by = ?",
                  which, from, to, staffId)
        .scan(sum);
  });
  s.collectedByYouPaise = Paise(sum);
  if (reception) {
    wrapped("reading today's registrations", [&] {
      db_->QueryRow(ctx,
                    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN token IS NULL OR token = '' THEN 0 ELSE 1 END), 0) "
                    "FROM visits WHERE token_date = ?",
                    localDay(from))
          .scan(s.registered, s.tokens);
    });
  }
  wrapped("reading what is still owed", [&] {
    db_->QueryRow(ctx,
                  "SELECT COALESCE(SUM(i.total_paise - (SELECT COALESCE(SUM(y.amount_paise), 0) FROM payments y "
                  "WHERE y.invoice_id = i.id)), 0) FROM invoices i WHERE i.till = ? AND i.status IN "
                  "('pending_payment', 'due') AND i.admission_id IS NULL",
                  which)
        .scan(sum);
  });
  s.outstandingPaise = Paise(sum);
  wrapped("reading payment modes", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT p.mode, SUM(p.amount_paise) FROM payments p JOIN invoices i ON i.id = p.invoice_id "
                           "WHERE i.till = ? AND p.created_at >= ? AND p.created_at < ? AND p.mode <> 'deposit' "
                           "GROUP BY p.mode",
                           which, from, to);
    while (rows.next()) s.byMode.emplace(rows.get<std::string>(0), Paise(rows.get<std::int64_t>(1)));
  });
  std::int64_t cash = 0;
  wrapped("reading today's refunds", [&] {
    db_->QueryRow(ctx,
                  "SELECT COALESCE(SUM(amount_paise), 0), COUNT(*), COALESCE(SUM(CASE WHEN mode = 'cash' THEN "
                  "amount_paise ELSE 0 END), 0) FROM refunds WHERE till = ? AND created_at >= ? AND created_at < ?",
                  which, from, to)
        .scan(sum, s.refunds, cash);
  });
  s.refundedPaise = Paise(sum);
  s.cashRefundedPaise = Paise(cash);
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
  const auto cashIn = s.byMode.find("cash");
  s.drawerPaise = (cashIn == s.byMode.end() ? Paise(0) : cashIn->second) + s.cashDepositsPaise -
                  s.cashRefundedPaise - s.cashDepositsReturnedPaise;

  wrapped("reading today's credit notes", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT r.id, r.number, r.invoice_id, i.number, p.name, r.amount_paise, r.mode, r.reason "
                           "FROM refunds r JOIN invoices i ON i.id = r.invoice_id JOIN patients p ON p.id = "
                           "i.patient_id WHERE r.till = ? AND r.created_at >= ? AND r.created_at < ? "
                           "ORDER BY r.created_at, r.id",
                           which, from, to);
    while (rows.next()) {
      ShiftCreditNote n;
      std::int64_t amount = 0;
      rows.scan(n.id, n.number, n.invoiceId, n.against, n.patientName, amount, n.mode, n.reason);
      n.amountPaise = Paise(amount);
      s.creditNotes.push_back(std::move(n));
    }
  });
  wrapped("reading today's receipts", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT i.id, i.number, p.name, COALESCE(v.token, ''), i.total_paise FROM invoices i "
                           "JOIN payments y ON y.invoice_id = i.id JOIN patients p ON p.id = i.patient_id "
                           "LEFT JOIN visits v ON v.id = i.visit_id WHERE i.till = ? AND y.created_at >= ? AND "
                           "y.created_at < ? ORDER BY i.id DESC, y.id DESC LIMIT 25",
                           which, from, to);
    while (rows.next()) {
      PendingPayment r;
      std::string token;
      std::int64_t total = 0;
      rows.scan(r.invoiceId, r.number, r.patientName, token, total);
      r.token = token;
      r.totalPaise = Paise(total);
      r.till = Till{which};
      s.recent.push_back(std::move(r));
    }
    describeLines(ctx, *db_, s.recent);
  });
  return s;
}

}  // namespace sv::service
