// The day file of a day of 2,000 visits and 2,000 bills as its reader with every report gets it:
// the shelf list of the day, the day file as one PDF and as one workbook, each made from the
// records, on SQLite and on PostgreSQL bound to a clinic. Beside them, the anchor: a plain read of
// the same rows (the day's visits with their patients, and the day's bills). The four take turns
// call by call, so the machine's load falls on each alike. Prints the median and the 95th
// percentile of each and its ratio to the anchor's.
//
// Usage: day_file_bench [calls per case, default 20]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/day_file_run starts it).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "modules/reports/reports.hpp"
#include "day_clinic.hpp"

namespace {

using namespace sv;

// The day's rows with the columns the registers show, read and dropped: what any reading of the
// day costs the database at the least.
std::size_t plainRead(store::DB& db, const Ctx& ctx, const service::Period& p) {
  std::size_t rows = 0;
  std::string a, b, c, d;
  for (auto r = db.Query(ctx,
                         "SELECT v.token, p.name, p.phone, v.reason FROM visits v JOIN patients p ON p.id = "
                         "v.patient_id WHERE v.token_date = ? ORDER BY v.arrived_at, v.id",
                         bench::kDay);
       r.next(); ++rows)
    r.scan(a, b, c, d);
  for (auto r = db.Query(ctx,
                         "SELECT i.number, i.status, i.created_at, y.mode FROM invoices i LEFT JOIN payments y ON "
                         "y.invoice_id = i.id WHERE i.created_at >= ? AND i.created_at < ? ORDER BY i.id",
                         SQLTime(p.from), SQLTime(p.to));
       r.next(); ++rows)
    r.scan(a, b, c, d);
  return rows;
}

void run(const char* name, bench::DayClinic& c, int n, const bench::Bind& bind) {
  const auto now = SystemClock().now();
  const service::ReportScope scope{.period = service::dayPeriod(bench::kDay, now), .showMoney = true};
  // The tables this clinic can make: those fed by services the bench does not build answer "not built".
  std::vector<std::string> keys;
  {
    auto [ctx, release] = bind();
    for (auto k : service::Reports::Keys()) try {
        c.reports->Table(ctx, k, scope);
        keys.emplace_back(k);
      } catch (const std::exception& e) {
        if (!is(e, service::ErrReportNotBuilt)) throw;
      }
  }
  const char* what[] = {"plain read", "shelf list", "day file PDF", "day file XLSX"};
  const bench::Call calls[] = {
      [&](const Ctx& ctx) { return plainRead(*c.db, ctx, scope.period); },
      [&](const Ctx& ctx) { return c.reports->Lines(ctx, keys, scope).size(); },
      [&](const Ctx& ctx) { return c.reports->DayFile(ctx, keys, "Bench Owner", scope).Body.size(); },
      [&](const Ctx& ctx) { return service::WriteXLSX(c.reports->Tables(ctx, keys, scope), scope, now).size(); },
  };
  std::vector<double> ms[4];
  std::size_t bytes[4] = {};
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) bytes[k] = bench::timeOne(bind, calls[k], ms[k]);
  const auto anchor = bench::percentiles(ms[0], bytes[0]);
  for (int k = 0; k < 4; ++k) {
    const auto f = bench::percentiles(ms[k], bytes[k]);
    std::printf("%-9s %-14s %10.1f %10.1f %7.2f %7.2f %10zu\n", name, what[k], f.p50, f.p95, f.p50 / anchor.p50,
                f.p95 / anchor.p95, f.bytes);
  }
  std::printf("%-9s keys: %zu (", name, keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) std::printf("%s%s", i ? " " : "", keys[i].c_str());
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The last column: rows read, reports listed, or the file's bytes.
  std::printf("%-9s %-14s %10s %10s %7s %7s %10s\n", "database", "case", "p50 ms", "p95 ms", "x p50", "x p95",
              "size");
  bench::onEachDatabase("day_file", "bench/day_file_run",
                        [&](const char* name, bench::DayClinic& c, const bench::Bind& bind) { run(name, c, n, bind); });
}
