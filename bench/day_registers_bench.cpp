// The OP and bill registers of a day of 2,000 visits and 2,000 bills, each read from its records,
// made into its table and drawn as a landscape A4 PDF, on SQLite and on PostgreSQL bound to a
// clinic; beside them, the anchor: the bare drawing of the same two sheets from tables already
// built. Prints the median and the 95th percentile of each and its ratio to the anchor's.
//
// Usage: day_registers_bench [draws per case, default 20]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/day_registers_run starts it).
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/time.hpp"
#include "modules/billing/printing.hpp"
#include "modules/reports/reports.hpp"
#include "pdf/register.hpp"
#include "day_clinic.hpp"

namespace {

using namespace sv;

using bench::Bind;
using bench::kDay;
using bench::timed;
using Clinic = bench::DayClinic;

void run(const char* name, Clinic& c, int n, const Bind& bind) {
  const service::ReportScope scope{.period = service::dayPeriod(kDay, SystemClock().now())};
  std::vector<service::Table> tables;
  pdf::Receipt head;
  {
    auto [ctx, release] = bind();
    tables = {c.reports->opTable(ctx, scope), c.reports->billTable(ctx, scope.period)};
    head = c.printing->header(ctx);
    release();
  }
  const char* what[] = {"OP register", "bill register"};
  for (std::size_t k = 0; k < tables.size(); ++k) {
    // The anchor and the register in turn, in the same minute, so the machine's load does the same to both.
    auto anchor = timed(n, bind, [&](const Ctx&) {
      return pdf::RegisterSheet(service::registerOf(tables[k], "", head, scope, SystemClock().now())).Body.size();
    });
    auto full = timed(n, bind, [&](const Ctx& ctx) {
      return (k == 0 ? c.reports->OPRegister(ctx, kDay, "") : c.reports->BillRegister(ctx, kDay, "")).Body.size();
    });
    std::printf("%-9s %-14s %6zu %10.1f %10.1f %10.1f %10.1f %7.2f %7.2f %6zuk\n", name, what[k], tables[k].rows.size(),
                anchor.p50, anchor.p95, full.p50, full.p95, full.p50 / anchor.p50, full.p95 / anchor.p95,
                full.bytes / 1024);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::printf("%-9s %-14s %6s %10s %10s %10s %10s %7s %7s %7s\n", "database", "register", "rows", "bare p50",
              "bare p95", "p50 ms", "p95 ms", "x p50", "x p95", "pdf");
  bench::onEachDatabase("registers", "bench/day_registers_run",
                        [&](const char* name, Clinic& c, const Bind& bind) { run(name, c, n, bind); });
}
