// The payouts page of June 2025 for 30 consultants (ten each paid by the day, the week and the
// month) over 30,000 bills of two lines each, a thousand a day, one in fifty partly refunded, on
// SQLite and on PostgreSQL bound to a clinic; the page is worked out with its JSON written, as the
// route answers. Beside it, the anchor: one statement reading every paid bill line of the month.
// Prints the median and the 95th percentile of each and the page's ratio to the anchor's.
//
// Usage: payouts_bench [pages per case, default 10]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/payouts_run starts it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "modules/reports/payouts.hpp"
#include "day_clinic.hpp"

namespace {

using namespace sv;

constexpr int kBills = 30'000;
constexpr int kDays = 30;
constexpr int kDoctors = 30;
constexpr int kPatients = 5'000;
constexpr const char* kFirst = "2025-06-01";

void seed(store::DB& db, const Ctx& ctx) {
  const Time june = *startOfDay(kFirst);
  std::vector<std::int64_t> doctors;
  db.InTx(ctx, [&](store::Tx& tx) {
    for (int d = 0; d < kDoctors; ++d)
      doctors.push_back(tx.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', '')",
                                    fmt::format("Dr Subramaniam {:02d}", d)));
    std::vector<std::int64_t> patients;
    for (int p = 0; p < kPatients; ++p)
      patients.push_back(tx.InsertID(ctx, "INSERT INTO patients (code, name) VALUES (?, ?)",
                                     fmt::format("P-{:06d}", p), fmt::format("Venkataraghavan Iyer {}", p)));
    for (int b = 0; b < kBills; ++b) {
      const Time nine = addDate(june, 0, 0, b / (kBills / kDays)) + std::chrono::hours(9);
      const auto at = SQLTime(nine + std::chrono::seconds(30 * (b % (kBills / kDays))));
      const auto visit = tx.InsertID(ctx, "INSERT INTO visits (patient_id, token_date, doctor_id) VALUES (?, ?, ?)",
                                     patients[b % kPatients], localDay(nine), doctors[b % kDoctors]);
      const auto bill = tx.InsertID(ctx,
                                    "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                                    "discount_paise, total_paise, paid_at, created_at) "
                                    "VALUES (?, ?, ?, 'paid', 80000, 5000, 75000, ?, ?)",
                                    fmt::format("IN-{:06d}", b), patients[b % kPatients], visit, at, at);
      const auto line = tx.InsertID(ctx,
                                    "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, "
                                    "discount_paise, amount_paise) VALUES (?, 'Consultation', 'consultation', 50000, "
                                    "5000, 45000)",
                                    bill);
      tx.Exec(ctx,
              "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise) "
              "VALUES (?, 'Dressing', 'procedure', 30000, 30000)",
              bill);
      if (b % 50 == 25) {
        const auto r = tx.InsertID(ctx,
                                   "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, "
                                   "given_by, approved_by, created_at) "
                                   "VALUES (?, ?, 'reception', 'cash', 20000, 'mistake', ?, ?, ?)",
                                   fmt::format("CN-{:06d}", b), bill, doctors[0], doctors[0], at);
        tx.Exec(ctx, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, 20000)", r,
                line);
      }
    }
  });
  // Terms from May: a third of the consultants by the day, a third by the week, a third by the month.
  const service::Payouts payouts(db);
  for (int d = 0; d < kDoctors; ++d) {
    auto terms = service::defaultRule(doctors[d], "2025-05-01");
    terms.period = d % 3 == 0 ? "day" : d % 3 == 1 ? "week" : "month";
    payouts.SaveRule(ctx, doctors[d], doctors[d], terms);
  }
}

void run(const char* name, store::DB& db, int n, const bench::Bind& bind) {
  const service::Payouts payouts(db);
  const Time june = *startOfDay(kFirst);
  const Time july = addDate(june, 0, 1, 0);
  std::size_t statements = 0;
  // The anchor and the page in turn, in the same minute, so the machine's load does the same to both.
  std::vector<double> anchor, page;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    bench::timeOne(bind, [&](const Ctx& ctx) {
      std::size_t rows = 0;
      for (auto r = db.Query(ctx,
                             "SELECT ii.id, ii.amount_paise, i.paid_at FROM invoices i "
                             "JOIN invoice_items ii ON ii.invoice_id = i.id "
                             "WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?",
                             june, july);
           r.next();)
        ++rows;
      return rows;
    }, anchor);
    bytes = bench::timeOne(bind, [&](const Ctx& ctx) {
      const auto rows = payouts.Month(ctx, june);
      statements = 0;
      for (const auto& row : rows) statements += row.statements.size();
      return json::encode(rows).size();
    }, page);
  }
  const auto a = bench::percentiles(anchor, 0), p = bench::percentiles(page, bytes);
  std::printf("%-9s %-8s %10.1f %10.1f %7s %7s %10s\n", name, "anchor", a.p50, a.p95, "1.00", "1.00", "-");
  std::printf("%-9s %-8s %10.1f %10.1f %7.2f %7.2f %10zu  statements: %zu\n", name, "page", p.p50, p.p95,
              p.p50 / a.p50, p.p95 / a.p95, p.bytes, statements);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::printf("%-9s %-8s %10s %10s %7s %7s %10s\n", "database", "read", "p50 ms", "p95 ms", "x p50", "x p95", "json");
  bench::onBothDatabases(
      "payouts", "bench/payouts_run", [&](store::DB& db, const Ctx& ctx) { seed(db, ctx); },
      [&](const char* database, store::DB& db, const bench::Bind& bind) { run(database, db, n, bind); });
}
