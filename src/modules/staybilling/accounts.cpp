/*
 * Keeps the accounts of companies that pay for patients: their details, the statement of each
 * month and the payments received. The file-local functions take a store::On, so the same reads
 * run on the database directly or inside a transaction and then see its own writes. Totals,
 * balance and status are worked out from bills and receipts on each read, while the sent and
 * settled marks are stored on the month's row. Whatever writes to a month goes through monthOn
 * first, which checks the month and the company and makes that row.
 */
#include "modules/staybilling/accounts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/wrapped.hpp"
#include "modules/desk/reception.hpp"
#include "modules/staybilling/queries.hpp"
#include "modules/staybilling/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};

struct YearMonth {
  int year = 0;
  int month = 0;
};

// A statement's month as "YYYY-MM", nothing else.
std::optional<YearMonth> readMonth(std::string_view text) {
  // Length, dash and digits are checked before std::stoi, which would otherwise throw on bad text
  // or accept forms such as "+1". "2024-3" fails on its length, "2024-13" on the range below.
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  YearMonth m{std::stoi(std::string(text.substr(0, 4))), std::stoi(std::string(text.substr(5, 2)))};
  // Later code uses the month minus one as an index into the name and day tables, so nothing
  // outside 1 to 12 may pass.
  if (m.month < 1 || m.month > 12 || m.year < 1900 || m.year > 2199) return std::nullopt;
  return m;
}

// The month must be 1 to 12. February has 29 days in 2024 and 2000, but 28 in 2100, a century year
// that 400 does not divide.
int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The last day of the month after the statement's: when the company is asked to have paid.
std::string dueByOf(YearMonth m) {
  // December rolls over into January of the next year: "2024-12" is due by "31 Jan 2025", and
  // "2024-01" by "29 Feb 2024".
  YearMonth next = m.month == 12 ? YearMonth{m.year + 1, 1} : YearMonth{m.year, m.month + 1};
  return fmt::format("{} {} {}", daysIn(next.year, next.month), kMonthNames[next.month - 1].substr(0, 3), next.year);
}

std::string dayMonthYear(Time t) { return fmt::format("{} {}", dayMonth(t), localParts(t).year); }

// The heading a bill line's category is listed under on a statement.
std::string_view headOf(std::string_view category) {
  if (category == "bed") return "Beds and nursing";
  if (category == "lab") return "Lab tests";
  if (category == "package") return "Health check";
  if (category == "emergency" || category == "procedure") return "Procedure";
  if (category == "consultation" || category == "registration") return "Consultation";
  return "Other";
}

Payer payerOf(PayerRow r) {
  return Payer{r.id, std::move(r.name), std::move(r.place), std::move(r.gstin), std::move(r.address),
               std::move(r.email), std::move(r.phone), r.creditLimitPaise, splitCovers(r.covers), r.active,
               r.usedThisMonthPaise, r.outstandingPaise};
}

// A given id takes precedence and activeOnly is then ignored, so a company that is no longer
// active can still be read by its id. The current month goes into the query either way, for the
// usage figure on each row.
std::vector<Payer> payersOn(const Ctx& ctx, store::On on, const Clock& clock, std::optional<std::int64_t> id,
                            bool activeOnly) {
  std::vector<Payer> out;
  wrapped("reading the company accounts", [&] {
    std::vector<PayerRow> rows;
    if (id)
      rows = on.All(ctx, q::accounts_payers.with(q::accounts_payers_when::id), thisMonth(clock), *id);
    else
      rows = on.All(ctx, q::accounts_payers.with(activeOnly ? q::accounts_payers_when::active : 0u), thisMonth(clock));
    for (auto& r : rows) out.push_back(payerOf(std::move(r)));
  });
  return out;
}

Payer payerOn(const Ctx& ctx, store::On on, const Clock& clock, std::int64_t id) {
  auto found = payersOn(ctx, on, clock, id, false);
  if (found.empty()) throw Error(ErrNotFound);
  return std::move(found.front());
}

// The month's statement of the company; its bills only when asked.
AccountStatement statementOn(const Ctx& ctx, store::On on, const Clock& clock, std::int64_t payerId,
                             std::string_view month, bool withBills) {
  // A malformed month is answered as not found, just like an unknown company, and must be refused
  // before its number picks a month name below.
  const auto m = readMonth(month);
  if (!m) throw Error(ErrNotFound);
  AccountStatement s;
  s.payer = payerOn(ctx, on, clock, payerId);
  s.month = std::string(month);
  s.label = fmt::format("{} {}", kMonthNames[m->month - 1], m->year);
  s.dueBy = dueByOf(*m);
  std::vector<StatementBill> bills;
  wrapped("reading the statement", [&] {
    // Headings are gathered per bill before the bills are read. The set merges repeats and sorts
    // them, so two lab lines and a bed line give "Beds and nursing · Lab tests"; a bill without
    // category rows gets an empty text.
    std::map<std::int64_t, std::set<std::string>> heads;
    for (auto& c : on.All(ctx, q::accounts_statement_categories, payerId, month))
      heads[c.invoiceId].insert(std::string(headOf(c.category)));
    for (auto& b : on.All(ctx, q::accounts_statement_bills, payerId, month)) {
      const auto& h = heads[b.invoiceId];
      bills.push_back(StatementBill{b.invoiceId, std::move(b.number), b.paidAt ? dayMonth(*b.paidAt) : "",
                                    std::move(b.patient), std::move(b.employeeId), std::move(b.slip),
                                    joined(std::vector<std::string>(h.begin(), h.end()), " · "), b.amountPaise});
      // Summed even when the caller wants no bills, because the total, count and balance depend on
      // them.
      s.totalPaise += b.amountPaise;
    }
    for (auto& r : on.All(ctx, q::accounts_statement_receipts, payerId, month)) {
      s.receivedPaise += r.amountPaise;
      s.tdsPaise += r.tdsPaise;
      s.receipts.push_back(AccountReceipt{r.amountPaise, r.tdsPaise, std::move(r.mode), std::move(r.reference),
                                          std::move(r.receivedOn), std::move(r.byName)});
    }
    // A month may have no row yet; both marks then stay empty.
    if (auto marks = on.Maybe(ctx, q::accounts_month_marks, payerId, month)) {
      if (marks->sentAt) s.sentAt = dayMonth(*marks->sentAt);
      if (marks->settledAt) s.settledAt = dayMonthYear(*marks->settledAt);
    }
  });
  s.count = static_cast<std::int64_t>(bills.size());
  // Tax deducted at source counts as paid: 100000 paise billed, 90000 received and 10000 deducted
  // leave 0. Overpayment makes the balance negative.
  s.balancePaise = s.totalPaise - s.receivedPaise - s.tdsPaise;
  // The current month is "open" even when fully paid. Any other month is "due" only above zero, so
  // one without bills or with an overpayment reads "paid".
  s.status = month == thisMonth(clock) ? "open" : s.balancePaise > Paise(0) ? "due" : "paid";
  if (withBills) s.bills = std::move(bills);
  return s;
}

// The company's row of the month, made when missing, after the company is found among the
// clinic's own: a reference alone would also reach another clinic's company.
void monthOn(const Ctx& ctx, store::On on, const Clock& clock, std::int64_t payerId, std::string_view month) {
  if (!readMonth(month)) throw Error(ErrNotFound);
  payerOn(ctx, on, clock, payerId);
  on.Exec(ctx, q::accounts_month_insert, payerId, month);
}

}  // namespace

// The separator goes in only once there is some text, so leading empty parts leave no trace, while
// an empty part further on does: "a", "", "b" joined by "," gives "a,,b".
std::string joined(const std::vector<std::string>& parts, std::string_view by) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += by;
    out += p;
  }
  return out;
}

// Groups categories as headOf does, but one that belongs to no cover gives empty text instead of a
// catch-all, and covered() then answers false whatever the company's list holds.
std::string_view coverOf(std::string_view category) {
  if (category == "bed") return "stay";
  if (category == "lab") return "lab";
  if (category == "package") return "package";
  if (category == "emergency" || category == "procedure") return "procedure";
  if (category == "consultation" || category == "registration") return "consultation";
  return {};
}

bool covered(const std::vector<std::string>& covers, std::string_view category) {
  const auto cover = coverOf(category);
  return !cover.empty() && std::find(covers.begin(), covers.end(), cover) != covers.end();
}

// Pieces that are not among coverKinds are dropped without an error, so the result may be empty.
// Order and repeats are kept.
std::vector<std::string> splitCovers(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const auto piece = trimSpace(text.substr(0, comma));
    if (std::find(std::begin(coverKinds), std::end(coverKinds), piece) != std::end(coverKinds))
      out.emplace_back(piece);
    // The loop must end here: npos + 1 wraps to 0, so the next line would remove nothing and the
    // last piece would be read forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Padded to the form readMonth accepts, since statementOn compares the two as plain text to find
// the open month.
std::string thisMonth(const Clock& clock) {
  const auto p = localParts(clock.now());
  return fmt::format("{:04d}-{:02d}", p.year, p.month);
}

Accounts::Accounts(store::DB& db, const Branding& branding, const Clock& clock)
    : db_(&db), branding_(&branding), clock_(&clock) {}

std::vector<service::Payer> Accounts::Payers(const Ctx& ctx, bool activeOnly) const {
  return payersOn(ctx, *db_, *clock_, std::nullopt, activeOnly);
}

service::Payer Accounts::Payer(const Ctx& ctx, std::int64_t id) const { return payerOn(ctx, *db_, *clock_, id); }

service::Payer Accounts::SavePayer(const Ctx& ctx, service::Payer in) const {
  const std::string name(trimSpace(in.name));
  // Joining and splitting again trims each cover, drops unknown ones and breaks up an entry that
  // itself holds commas. A list with only unknown covers ends up empty and is refused below.
  const auto covers = splitCovers(joined(in.covers, ","));
  if (name.empty() || covers.empty() || in.creditLimitPaise < Paise(0)) throw refuse(ErrPayerShape, 400);
  std::string gstin(trimSpace(in.gstin));
  std::transform(gstin.begin(), gstin.end(), gstin.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string place(trimSpace(in.place)), address(trimSpace(in.address)), email(trimSpace(in.email));
  const std::string phone = normalisePhone(in.phone);
  const std::string stored = joined(covers, ",");
  const int active = in.active ? 1 : 0;
  // An id of 0 means a new company; any other must match a row, or the update reports not found.
  std::int64_t id = in.id;
  if (id != 0) {
    if (db_->Exec(ctx, q::accounts_payer_update, name, place, gstin, address, email, phone,
                  in.creditLimitPaise.value(), stored, active, id)
            .rowsAffected == 0)
      throw Error(ErrNotFound);
  } else {
    wrapped("adding the company", [&] {
      id = db_->InsertID(ctx, q::accounts_payer_insert, name, place, gstin, address, email, phone,
                         in.creditLimitPaise.value(), stored, active);
    });
  }
  // Read back rather than echoed, so the caller gets the cleaned values together with the month's
  // usage and the outstanding sum.
  return Payer(ctx, id);
}

std::vector<AccountStatement> Accounts::Statements(const Ctx& ctx, std::int64_t payerId) const {
  std::vector<std::string> months;
  wrapped("reading the statement", [&] {
    for (auto& m : db_->All<std::string>(ctx, q::accounts_months, payerId, payerId)) months.push_back(std::move(m));
  });
  std::vector<AccountStatement> out;
  // Each month runs the full set of statement queries; only the list of bills is left out of the
  // result.
  for (const auto& m : months) out.push_back(statementOn(ctx, *db_, *clock_, payerId, m, false));
  return out;
}

AccountStatement Accounts::Statement(const Ctx& ctx, std::int64_t payerId, std::string_view month) const {
  return statementOn(ctx, *db_, *clock_, payerId, month, true);
}

void Accounts::month(const Ctx& ctx, std::int64_t payerId, std::string_view month) const {
  monthOn(ctx, *db_, *clock_, payerId, month);
}

void Accounts::MarkSent(const Ctx& ctx, std::int64_t payerId, std::string_view month, std::int64_t staffId) const {
  // One transaction covers making the month's row and marking it, as the mark needs a row to land
  // on.
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    monthOn(ctx, on, *clock_, payerId, month);
    on.Exec(ctx, q::accounts_mark_sent, clock_->now(), staffId, payerId, month);
  });
}

AccountStatement Accounts::RecordReceipt(const Ctx& ctx, std::int64_t payerId, std::string_view month,
                                         std::int64_t staffId, const AccountReceipt& in) const {
  std::string mode(trimSpace(in.mode));
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  std::int64_t sum = 0;
  const bool known = mode == "neft" || mode == "cheque" || mode == "upi" || mode == "cash";
  // Either amount may be zero but not both: 0 received with 5000 deducted passes. The overflow
  // test also fills sum, so it has to stand before the comparison that reads it.
  if (!known || !startOfDay(in.receivedOn) || in.amountPaise < Paise(0) || in.tdsPaise < Paise(0) ||
      __builtin_add_overflow(in.amountPaise.value(), in.tdsPaise.value(), &sum) || sum <= 0)
    throw refuse(ErrReceiptShape, 400);
  AccountStatement out;
  db_->InTx(ctx, [&](store::Tx& tx) {
    store::On on(*db_, tx);
    monthOn(ctx, on, *clock_, payerId, month);
    // The month's row is held while its balance is worked out, so that two receipts at once
    // each see the other and the one that clears the month marks it.
    on.Maybe<std::int64_t>(ctx, q::accounts_lock_month, payerId, month);
    wrapped("recording the payment", [&] {
      on.Exec(ctx, q::accounts_receipt_insert, payerId, month, in.amountPaise.value(), in.tdsPaise.value(), mode,
              trimSpace(in.reference), in.receivedOn, staffId);
    });
    // Read through the same transaction, so the balance already includes the receipt just
    // inserted.
    out = statementOn(ctx, on, *clock_, payerId, month, true);
    // Leaves only the lambda, with the receipt kept. A month that is already settled keeps its
    // first settled date when further money arrives.
    if (out.balancePaise > Paise(0) || !out.settledAt.empty()) return;
    on.Exec(ctx, q::accounts_mark_settled, clock_->now(), payerId, month);
    // The statement read before the mark still has an empty settledAt, so it is built again for
    // the caller.
    out = statementOn(ctx, on, *clock_, payerId, month, true);
  });
  return out;
}

service::StatementDoc Accounts::StatementDoc(const Ctx& ctx, std::int64_t payerId, std::string_view month,
                                             std::int64_t letterheadId) const {
  // Comes first so that an unknown company or month throws before the letterhead is looked up.
  auto statement = Statement(ctx, payerId, month);
  auto paper = branding_->paperFor(ctx, letterheadId, "bills");
  return service::StatementDoc{std::move(statement), std::move(paper.letterhead), std::move(paper.creditLine)};
}

}  // namespace sv::service
