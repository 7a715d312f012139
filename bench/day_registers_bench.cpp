// The OP and bill registers of a day of 2,000 visits and 2,000 bills, each read from its records,
// made into its table and drawn as a landscape A4 PDF, on SQLite and on PostgreSQL bound to a
// clinic; beside them, the anchor: the bare drawing of the same two sheets from tables already
// built. Prints the median and the 95th percentile of each and its ratio to the anchor's.
//
// Usage: day_registers_bench [draws per case, default 20]. PostgreSQL runs only with the URLs of
// scripts/pg (bench/day_registers_run starts it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "modules/billing/billing.hpp"
#include "modules/billing/printing.hpp"
#include "modules/billing/stay_deposits.hpp"
#include "modules/documents/branding.hpp"
#include "modules/reports/reports.hpp"
#include "pdf/register.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "pg_database.hpp"

namespace {

using namespace sv;

constexpr int kVisits = 2'000;
constexpr const char* kDay = "2026-12-14";

struct Clinic {
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<store::DB> db;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Branding> branding;
  service::NoStayDeposits deposits;
  std::unique_ptr<service::Printing> printing;
  std::unique_ptr<service::Reports> reports;

  // A day of visits from 9 AM in Kolkata, a minute apart over four doctors, each with a paid bill
  // of two lines and a review date on every third.
  void setUp(const Ctx& ctx, const std::string& brandingDir) {
    db->InTx(ctx, [&](store::Tx& tx) {
      std::vector<std::int64_t> doctors;
      for (int d = 0; d < 4; ++d)
        doctors.push_back(tx.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', '')",
                                      fmt::format("Dr Ananthanarayanan Subramaniam {}", d)));
      const Time nine = *ParseSQLTime("2026-12-14 03:30:00");
      for (int v = 0; v < kVisits; ++v) {
        const auto at = SQLTime(nine + std::chrono::minutes(v / 4));
        auto patient = tx.InsertID(ctx,
                                   "INSERT INTO patients (code, name, age_years, sex, phone) VALUES (?, ?, ?, ?, ?)",
                                   fmt::format("P-{:06d}", v), fmt::format("Venkataraghavan Ramaswamy Iyer {}", v),
                                   20 + v % 60, v % 2 ? "female" : "male", fmt::format("98{:08d}", v));
        auto visit = tx.InsertID(ctx,
                                 "INSERT INTO visits (patient_id, token, token_date, doctor_id, reason, status, "
                                 "arrived_at) VALUES (?, ?, ?, ?, 'Fever and cough for three days with body ache', "
                                 "'closed', ?)",
                                 patient, fmt::format("A-{:04d}", v), kDay, doctors[v % 4], at);
        tx.Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, ?)", visit,
                doctors[v % 4], v % 3 ? "" : "2026-12-21");
        auto bill = tx.InsertID(ctx,
                                "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                                "total_paise, paid_at, created_at) VALUES (?, ?, ?, 'paid', 65000, 65000, ?, ?)",
                                fmt::format("IN-20261214-{:04d}", v), patient, visit, at, at);
        for (const char* line : {"Consultation", "Complete blood count"})
          tx.Exec(ctx,
                  "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, amount_paise) "
                  "VALUES (?, ?, 'consultation', 32500, 32500)",
                  bill, line);
        tx.Exec(ctx, "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) "
                     "VALUES (?, 'upi', 65000, ?, ?)",
                bill, doctors[0], at);
      }
    });
    billing = std::make_unique<service::Billing>(*db, hub);
    branding = std::make_unique<service::Branding>(*db, brandingDir);
    printing = std::make_unique<service::Printing>(*db, *billing, *branding, deposits);
    reports = std::make_unique<service::Reports>(*db, *printing, deposits);
  }
};

struct Figures {
  double p50 = 0, p95 = 0;
  std::size_t bytes = 0;
};

using Bind = std::function<std::pair<Ctx, std::function<void()>>()>;

Figures timed(int n, const Bind& bind, const std::function<std::size_t(const Ctx&)>& draw) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < n; ++i) {
    auto [ctx, release] = bind();
    const auto start = std::chrono::steady_clock::now();
    f.bytes = draw(ctx);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    release();
  }
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  return f;
}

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
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::printf("%-9s %-14s %6s %10s %10s %10s %10s %7s %7s %7s\n", "database", "register", "rows", "bare p50",
              "bare p95", "p50 ms", "p95 ms", "x p50", "x p95", "pdf");
  const auto dir = std::filesystem::temp_directory_path() / ("sv-bench-registers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    Clinic c;
    c.db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *c.db);
    c.setUp(Ctx(), (dir / "branding").string());
    run("SQLite", c, n, [] { return std::pair<Ctx, std::function<void()>>(Ctx(), [] {}); });
  }
  if (!bench::havePostgres()) {
    std::fprintf(stderr, "PostgreSQL left out: run bench/day_registers_run, which starts it\n");
    std::filesystem::remove_all(dir);
    return 0;
  }
  bench::PgDatabase database("sv_bench_registers_");
  Clinic c;
  c.db = database.app();
  std::int64_t clinic = 0;
  std::tie(clinic, std::ignore) = store::Register(Ctx(), *c.db, "Bench Clinic", "Desk", "desk@example.in", "");
  {
    auto [ctx, release] = c.db->Bind(Ctx(), clinic);
    c.setUp(ctx, (dir / "branding").string());
    release();
  }
  database.migration()->Exec(Ctx(), "ANALYZE");
  run("Postgres", c, n, [&] { return c.db->Bind(Ctx(), clinic); });
  std::filesystem::remove_all(dir);
}
