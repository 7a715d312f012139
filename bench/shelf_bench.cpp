// The report shelf's pharmacy and stock tables over the last 30 days: 2,000 medicines of five
// batches each and 200,000 stock movements, the last 50,000 of them dispenses on 25,000 paid bills
// of two medicine lines (two bills in three on a visit, the rest at the counter) within the period,
// the 150,000 before it purchases, dispenses and corrections over the 90 days before. On SQLite and
// on PostgreSQL bound to a clinic; each table is built with its JSON written, as the route answers.
// Beside them, the anchor: one statement summing the period's movements by batch.
// Prints the median and the 95th percentile of each and each table's ratio to the anchor's.
//
// Usage: shelf_bench [tables per case, default 10]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/shelf_run starts it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "day_clinic.hpp"

namespace {

using namespace sv;

constexpr int kMedicines = 2'000;
constexpr int kBatches = kMedicines * 5;
constexpr int kBefore = 150'000;    // movements in the 90 days before the period
constexpr int kDispenses = 50'000;  // in the period, two to a bill
constexpr int kGap = 51;            // seconds between movements: 50,000 of them fill the 30 days
constexpr int kLead = 90 * 86'400;

service::Period lastMonth() { return service::ResolveDashboardPeriod("30days", "", "", systemClock.now()); }

// A time `seconds` (an SQL expression) after a bound start, in the database's own words.
std::string after(const store::DB& db, std::string_view seconds) {
  return db.Dialect().Name() == "postgres" ? fmt::format("CAST(? AS TIMESTAMP) + ({}) * INTERVAL '1 second'", seconds)
                                           : fmt::format("datetime(?, '+' || ({}) || ' seconds')", seconds);
}

std::string counted(int to, std::string_view insert) {
  return fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) {}", to, insert);
}

void seed(store::DB& db, const Ctx& ctx) {
  const auto p = lastMonth();
  const auto start = SQLTime(p.from - std::chrono::seconds(kLead));
  // The period's i-th dispense, in seconds from the start.
  const auto inPeriod = fmt::format("{} + (i - 1) * {}", kLead, kGap);
  db.InTx(ctx, [&](store::Tx& tx) {
    tx.Exec(ctx, counted(kMedicines,
                         "INSERT INTO medicines (id, name, mrp_paise, reorder_level) "
                         "SELECT i, 'Tab Amlodipine ' || i || ' mg', 1000, 40 FROM n"));
    // Of each medicine's five batches one is expired and one expires within three months.
    tx.Exec(ctx, counted(kBatches,
                         "INSERT INTO medicine_batches (id, medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
                         "SELECT i, (i - 1) / 5 + 1, 'AM' || i, CASE i % 5 WHEN 0 THEN '2025-06' WHEN 1 THEN ? "
                         "ELSE '2029-03' END, 20 + i % 60, 600, 1000 FROM n"),
            localDay(p.to + std::chrono::hours(24 * 40)).substr(0, 7));
    tx.Exec(ctx, counted(kBefore,
                         fmt::format("INSERT INTO stock_movements (id, medicine_id, batch_id, delta, reason, note, "
                                     "created_at) "
                                     "SELECT i, (i - 1) % {0} / 5 + 1, (i - 1) % {0} + 1, "
                                     "CASE WHEN i % 10 = 0 THEN 200 WHEN i % 97 = 0 THEN -2 ELSE -1 END, "
                                     "CASE WHEN i % 10 = 0 THEN 'purchase' WHEN i % 97 = 0 THEN 'adjustment' "
                                     "ELSE 'dispense' END, CASE WHEN i % 97 = 0 THEN 'Strip torn' ELSE '' END, {1} "
                                     "FROM n",
                                     kBatches, after(db, fmt::format("(i - 1) * {}", kLead / kBefore)))),
            start);
    tx.Exec(ctx, counted(5'000, "INSERT INTO patients (id, code, name) SELECT i, 'P-' || i, 'Lakshmi Narayanan ' || i "
                                "FROM n"));
    tx.Exec(ctx, counted(kDispenses / 2,
                         "INSERT INTO visits (id, patient_id, token_date, status) SELECT i, i % 5000 + 1, ?, 'closed' "
                         "FROM n WHERE i % 3 <> 0"),
            localDay(p.from));
    tx.Exec(ctx, counted(kDispenses / 2,
                         fmt::format("INSERT INTO invoices (id, number, patient_id, visit_id, status, subtotal_paise, "
                                     "total_paise, paid_at, created_at) "
                                     "SELECT i, 'IN-' || i, i % 5000 + 1, CASE WHEN i % 3 <> 0 THEN i END, 'paid', "
                                     "(2 + (2 * i - 1) % 3 + (2 * i) % 3) * 1000, (2 + (2 * i - 1) % 3 + (2 * i) % 3) "
                                     "* 1000, {0}, {0} FROM n",
                                     after(db, fmt::format("{} + (2 * i - 1) * {}", kLead, kGap)))),
            start, start);
    // Dispense i is on line i of bill (i + 1) / 2, 1 to 3 units of batch i.
    tx.Exec(ctx, counted(kDispenses,
                         "INSERT INTO invoice_items (id, invoice_id, description, category, qty, unit_price_paise, "
                         "amount_paise) SELECT i, (i + 1) / 2, 'Tab Amlodipine', 'medicine', 1 + i % 3, 1000, "
                         "(1 + i % 3) * 1000 FROM n"));
    tx.Exec(ctx, counted(kDispenses,
                         fmt::format("INSERT INTO dispenses (id, invoice_item_id, medicine_id, batch_id, qty, "
                                     "dispensed_at) SELECT i, i, (i - 1) % {} / 5 + 1, (i - 1) % {} + 1, 1 + i % 3, {} "
                                     "FROM n",
                                     kBatches, kBatches, after(db, inPeriod))),
            start);
    tx.Exec(ctx, counted(kDispenses,
                         fmt::format("INSERT INTO stock_movements (id, medicine_id, batch_id, delta, reason, ref_type, "
                                     "ref_id, created_at) "
                                     "SELECT {} + i, (i - 1) % {} / 5 + 1, (i - 1) % {} + 1, -(1 + i % 3), 'dispense', "
                                     "'invoice', (i + 1) / 2, {} FROM n",
                                     kBefore, kBatches, kBatches, after(db, inPeriod))),
            start);
  });
}

void run(const char* name, store::DB& db, int n, const bench::Bind& bind) {
  bench::TempFolder folder("sv-bench-shelf-branding-");
  realtime::Hub hub{Logger([](std::string_view) {})};
  service::Billing billing(db, hub);
  service::Branding branding(db, folder.path.string());
  service::NoStayDeposits deposits;
  service::Printing printing(db, billing, branding, deposits);
  const service::Reports reports(db, printing, deposits);
  const auto p = lastMonth();
  const auto period = service::Args(p);

  const service::ReportScope scope{.period = p};
  // Each table built and written as the route answers it; its rows counted.
  auto table = [&](std::size_t& rows, auto build) {
    return [&scope, &out = rows, build](const Ctx& ctx) {
      const auto t = build(ctx);
      out = t.rows.size();
      return json::encode(service::View(t, scope, systemClock.now())).size();
    };
  };
  std::size_t pharmacyRows = 0, stockRows = 0;
  const bench::Call pharmacy = table(pharmacyRows, [&](const Ctx& ctx) { return reports.pharmacyTable(ctx, p); });
  const bench::Call stock = table(stockRows, [&](const Ctx& ctx) { return reports.stockTable(ctx, p); });
  const bench::Call anchor = [&](const Ctx& ctx) {
    std::size_t rows = 0;
    for (auto r = db.Query(ctx,
                           "SELECT batch_id, SUM(delta) FROM stock_movements "
                           "WHERE created_at >= ? AND created_at < ? GROUP BY batch_id",
                           period.first, period.second);
         r.next();)
      ++rows;
    return rows;
  };

  // The anchor and each table in turn, in the same minute, so the machine's load does the same to all.
  std::vector<double> anchorMs, pharmacyMs, stockMs;
  std::size_t pharmacyBytes = 0, stockBytes = 0;
  for (int i = 0; i < n; ++i) {
    bench::timeOne(bind, anchor, anchorMs);
    pharmacyBytes = bench::timeOne(bind, pharmacy, pharmacyMs);
    stockBytes = bench::timeOne(bind, stock, stockMs);
  }
  const auto a = bench::percentiles(anchorMs, 0);
  std::printf("%-9s %-8s %10.1f %10.1f %7s %7s %10s\n", name, "anchor", a.p50, a.p95, "1.00", "1.00", "-");
  auto line = [&](const char* read, const std::vector<double>& ms, std::size_t bytes) {
    const auto t = bench::percentiles(ms, bytes);
    std::printf("%-9s %-8s %10.1f %10.1f %7.2f %7.2f %10zu\n", name, read, t.p50, t.p95, t.p50 / a.p50,
                t.p95 / a.p95, t.bytes);
  };
  line("pharmacy", pharmacyMs, pharmacyBytes);
  line("stock", stockMs, stockBytes);
  std::printf("%-9s rows: %zu medicines in the pharmacy table, %zu batches in the stock table\n", name, pharmacyRows,
              stockRows);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::printf("%-9s %-8s %10s %10s %7s %7s %10s\n", "database", "read", "p50 ms", "p95 ms", "x p50", "x p95", "json");
  bench::onBothDatabases(
      "shelf", "bench/shelf_run", [&](store::DB& db, const Ctx& ctx) { seed(db, ctx); },
      [&](const char* database, store::DB& db, const bench::Bind& bind) { run(database, db, n, bind); });
}
