/*
 * Reads back a period's bills, one page at a time with totals over all that match, and the
 * period's credit notes. The bill read first turns the query into plain filter values, then runs
 * two statements with them: one for the totals and, if the page exists, one for its rows. Both
 * must get the same filter values, or the totals would describe other bills than the rows. Stored
 * times become local ones on the way out.
 */
#include <cctype>


#include "core/text.hpp"
#include "modules/records/queries.hpp"
#include "modules/records/reads.hpp"
#include "modules/records/rows.hpp"
#include "domain/tables.hpp"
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
    // The backslash goes in ahead of the special character, so a search for "AB_1" becomes
    // "%ab\_1%".
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  out.push_back('%');
  return out;
}

}  // namespace

service::Bills Reads::Bills(const Ctx& ctx, BillQuery q) const {
  // A size out of range falls back to the default and is not clamped: asking for 500 gives 25
  // rows, not 200.
  if (q.size < 1 || q.size > LargestSize) q.size = DefaultSize;
  if (q.page < 1) q.page = 1;
  const auto [from, to] = Args(q.period);
  const std::string till = q.till == "all" ? "" : q.till;
  std::string first, second;
  // "unpaid" covers two stored statuses, so the filter has two slots. A single status fills both
  // with the same value, and an unknown one leaves both empty, which stands for all bills.
  if (q.status == "unpaid") {
    first = "pending_payment";
    second = "due";
  } else if (q.status == "paid" || q.status == "due" || q.status == "cancelled" || q.status == "pending_payment") {
    first = second = q.status;
  }
  const auto search = trimSpace(q.search);
  // A blank search stays an empty pattern instead of turning into "%%".
  const std::string pattern = search.empty() ? "" : containing(search);

  service::Bills out;
  out.page = q.page;
  out.size = q.size;
  const auto totals =
      db_->One(ctx, q::bills_totals, from, to, till, till, first, first, second, pattern, pattern, pattern);
  out.total = totals.total;
  out.sumPaise = totals.sumPaise;
  out.refundedPaise = totals.refundedPaise;
  // Rounds up: 51 bills at 25 a page give (51 + 24) / 25 = 3 pages. No bills give 0 pages, so even
  // page 1 returns early below.
  out.pages = (out.total + q.size - 1) / q.size;
  // A page past the end holds nothing; its offset is never worked out, so no page number overflows it.
  if (q.page > out.pages) return out;
  // The last two values are the limit and the offset: page 3 at 25 a page skips 50 rows.
  for (auto& b : db_->All(ctx, q::bills_page, from, to, till, till, first, first, second, pattern, pattern, pattern,
                          q.size, (q.page - 1) * q.size)) {
    BillRow r{.invoiceId = b.invoiceId,
              .number = std::move(b.number),
              .patientId = b.patientId,
              .patientName = std::move(b.patientName),
              .till = std::move(b.till),
              .status = std::move(b.status),
              .items = b.items.value_or(""),
              .discountPaise = b.discountPaise,
              .totalPaise = b.totalPaise,
              .mode = b.mode.value_or(""),
              .collectedBy = b.collectedBy.value_or(""),
              .raised = localSQLTime(b.createdAt),
              .refundedPaise = b.refundedPaise};
    if (b.token) r.token = *b.token;
    r.when = b.paidAt ? localSQLTime(*b.paidAt) : r.raised;
    out.rows.push_back(std::move(r));
  }
  return out;
}

std::vector<CreditNoteRow> Reads::CreditNotes(const Ctx& ctx, const Period& period) const {
  const auto [from, to] = Args(period);
  std::vector<CreditNoteRow> out;
  const auto& reasons = tables().refundReasons;
  for (auto& n : db_->All(ctx, q::bills_credit_notes, from, to)) {
    CreditNoteRow c{.invoiceId = n.invoiceId,
                    .number = std::move(n.number),
                    .invoiceNumber = std::move(n.invoiceNumber),
                    .patientName = std::move(n.patientName),
                    .till = std::move(n.till),
                    .amountPaise = n.amountPaise,
                    .mode = std::move(n.mode),
                    .givenBy = n.givenBy.value_or(""),
                    .when = localSQLTime(n.createdAt)};
    // An unknown code leaves the reason empty; the raw code is not shown.
    if (auto it = reasons.find(n.reason); it != reasons.end()) c.reason = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace sv::service
