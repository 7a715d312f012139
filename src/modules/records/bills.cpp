#include <cctype>

#include <fmt/format.h>

#include "core/text.hpp"
#include "modules/records/reads.hpp"
#include "domain/tables.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::int64_t DefaultSize = 25, LargestSize = 200;

// The search as a LIKE pattern that finds it anywhere, lower-cased as the columns it is compared
// with are (PostgreSQL's LIKE heeds case, SQLite's does not), its own "%", "_" and "\" taken
// literally.
std::string containing(std::string_view search) {
  std::string out = "%";
  for (char c : search) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  out.push_back('%');
  return out;
}

constexpr std::string_view BillsOf = " FROM invoices i JOIN patients p ON p.id = i.patient_id";
constexpr std::string_view RefundsOf =
    " LEFT JOIN (SELECT invoice_id, SUM(amount_paise) AS paise FROM refunds GROUP BY invoice_id) rf "
    "ON rf.invoice_id = i.id";
// Its arguments: the period's bounds, the till twice ('' for both), the first and second status
// ('' for all), and the pattern three times ('' for no search).
constexpr std::string_view Filters =
    " WHERE i.created_at >= ? AND i.created_at < ? AND (? = '' OR i.till = ?) AND (? = '' OR i.status IN (?, ?)) "
    "AND (? = '' OR LOWER(i.number) LIKE ? ESCAPE '\\' OR LOWER(p.name) LIKE ? ESCAPE '\\')";

}  // namespace

service::Bills Reads::Bills(const Ctx& ctx, BillQuery q) const {
  if (q.size < 1 || q.size > LargestSize) q.size = DefaultSize;
  if (q.page < 1) q.page = 1;
  const auto [from, to] = Args(q.period);
  const std::string till = q.till == "all" ? "" : q.till;
  std::string first, second;
  if (q.status == "unpaid") {
    first = "pending_payment";
    second = "due";
  } else if (q.status == "paid" || q.status == "due" || q.status == "cancelled" || q.status == "pending_payment") {
    first = second = q.status;
  }
  const auto search = trimSpace(q.search);
  const std::string pattern = search.empty() ? "" : containing(search);

  service::Bills out;
  out.page = q.page;
  out.size = q.size;
  std::int64_t sum = 0, refunded = 0;
  wrapped("counting bills", [&] {
    db_->QueryRow(ctx,
                  fmt::format("SELECT COUNT(*), COALESCE(SUM(CASE WHEN i.status <> 'cancelled' THEN i.total_paise "
                              "ELSE 0 END), 0), COALESCE(SUM(rf.paise), 0){}{}{}",
                              BillsOf, RefundsOf, Filters),
                  from, to, till, till, first, first, second, pattern, pattern, pattern)
        .scan(out.total, sum, refunded);
  });
  out.sumPaise = Paise(sum);
  out.refundedPaise = Paise(refunded);
  out.pages = (out.total + q.size - 1) / q.size;
  // A page past the end holds nothing; its offset is never worked out, so no page number overflows it.
  if (q.page > out.pages) return out;

  wrapped("reading bills", [&] {
    auto rows = db_->Query(
        ctx,
        fmt::format("SELECT i.id, i.number, i.patient_id, p.name, v.token, i.till, i.status, "
                    "(SELECT GROUP_CONCAT(d.description, ', ') FROM (SELECT description FROM invoice_items "
                    "WHERE invoice_id = i.id ORDER BY id) d), i.discount_paise, i.total_paise, lp.mode, st.name, "
                    "i.paid_at, i.created_at, COALESCE(rf.paise, 0){} LEFT JOIN visits v ON v.id = i.visit_id "
                    "LEFT JOIN payments lp ON lp.id = (SELECT MAX(y.id) FROM payments y WHERE y.invoice_id = i.id) "
                    "LEFT JOIN staff st ON st.id = lp.collected_by{}{} ORDER BY i.id DESC LIMIT ? OFFSET ?",
                    BillsOf, RefundsOf, Filters),
        from, to, till, till, first, first, second, pattern, pattern, pattern, q.size, (q.page - 1) * q.size);
    while (rows.next()) {
      BillRow r;
      std::optional<std::string> token, items, mode, collector;
      std::optional<Time> paid;
      Time raised{};
      std::int64_t discount = 0, total = 0, back = 0;
      wrapped("reading a bill", [&] {
        rows.scan(r.invoiceId, r.number, r.patientId, r.patientName, token, r.till, r.status, items, discount, total,
                  mode, collector, paid, raised, back);
      });
      if (token) r.token = *token;
      r.items = items.value_or("");
      r.discountPaise = Paise(discount);
      r.totalPaise = Paise(total);
      r.mode = mode.value_or("");
      r.collectedBy = collector.value_or("");
      r.raised = SQLTime(raised);
      r.when = paid ? SQLTime(*paid) : r.raised;
      r.refundedPaise = Paise(back);
      out.rows.push_back(std::move(r));
    }
  });
  return out;
}

std::vector<CreditNoteRow> Reads::CreditNotes(const Ctx& ctx, const Period& period) const {
  const auto [from, to] = Args(period);
  std::vector<CreditNoteRow> out;
  const auto& reasons = tables().refundReasons;
  wrapped("reading credit notes", [&] {
    auto rows = db_->Query(ctx,
                           "SELECT r.invoice_id, r.number, i.number, p.name, r.till, r.amount_paise, r.mode, r.reason, "
                           "s.name, r.created_at FROM refunds r JOIN invoices i ON i.id = r.invoice_id "
                           "JOIN patients p ON p.id = i.patient_id LEFT JOIN staff s ON s.id = r.given_by "
                           "WHERE r.created_at >= ? AND r.created_at < ? ORDER BY r.id",
                           from, to);
    while (rows.next()) {
      CreditNoteRow c;
      std::int64_t amount = 0;
      std::string reason;
      std::optional<std::string> giver;
      Time at{};
      rows.scan(c.invoiceId, c.number, c.invoiceNumber, c.patientName, c.till, amount, c.mode, reason, giver, at);
      c.amountPaise = Paise(amount);
      if (auto it = reasons.find(reason); it != reasons.end()) c.reason = it->second;
      c.givenBy = giver.value_or("");
      c.when = SQLTime(at);
      out.push_back(std::move(c));
    }
  });
  return out;
}

}  // namespace sv::service
