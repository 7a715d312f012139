#pragma once
// A clinic's day of 2,000 visits and 2,000 paid bills for the benchmarks of the day's registers and
// files, with the report shelf over it. The visits run from 9 AM in Kolkata on 14 Dec 2026, a
// minute apart over four doctors, each with a bill of two lines paid by UPI and a review date on
// every third. Around it, the percentiles of timed calls and the run over both databases.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "service_fixture.hpp"

namespace sv::bench {

constexpr int kDayVisits = 2'000;
constexpr const char* kDay = "2026-12-14";

struct DayClinic {
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<store::DB> db;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Branding> branding;
  service::NoStayDeposits deposits;
  std::unique_ptr<service::Printing> printing;
  std::unique_ptr<service::Reports> reports;

  void setUp(const Ctx& ctx, const std::string& brandingDir) {
    db->InTx(ctx, [&](store::Tx& tx) {
      std::vector<std::int64_t> doctors;
      for (int d = 0; d < 4; ++d)
        doctors.push_back(tx.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', '')",
                                      fmt::format("Dr Ananthanarayanan Subramaniam {}", d)));
      const Time nine = *ParseSQLTime("2026-12-14 03:30:00");
      for (int v = 0; v < kDayVisits; ++v) {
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

using Call = std::function<std::size_t(const Ctx&)>;

// One call in a context of its own, its milliseconds added to `ms`; the size it made.
inline std::size_t timeOne(const Bind& bind, const Call& call, std::vector<double>& ms) {
  auto [ctx, release] = bind();
  const auto start = std::chrono::steady_clock::now();
  const auto bytes = call(ctx);
  ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  release();
  return bytes;
}

inline Figures percentiles(std::vector<double> ms, std::size_t bytes) {
  std::sort(ms.begin(), ms.end());
  return {.p50 = ms[ms.size() / 2], .p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], .bytes = bytes};
}

// `n` calls of `call`, each timed alone; `call` gives the size it made.
inline Figures timed(int n, const Bind& bind, const Call& call) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) bytes = timeOne(bind, call, ms);
  return percentiles(std::move(ms), bytes);
}

// The day seeded on SQLite, then (with the URLs of scripts/pg, which `script` starts) on PostgreSQL
// in a clinic of its own, and `run` over each with the database's name.
inline void onEachDatabase(const std::string& name, const char* script,
                           const std::function<void(const char*, DayClinic&, const Bind&)>& run) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const auto dir = std::filesystem::temp_directory_path() / ("sv-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    DayClinic c;
    c.db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *c.db);
    c.setUp(Ctx(), (dir / "branding").string());
    run("SQLite", c, [] { return std::pair<Ctx, std::function<void()>>(Ctx(), [] {}); });
  }
  if (!havePostgres()) {
    std::fprintf(stderr, "PostgreSQL left out: run %s, which starts it\n", script);
    std::filesystem::remove_all(dir);
    return;
  }
  PgDatabase database("sv_bench_" + name + "_");
  DayClinic c;
  c.db = database.app();
  std::int64_t clinic = 0;
  std::tie(clinic, std::ignore) = store::Register(Ctx(), *c.db, "Bench Clinic", "Desk", "desk@example.in", "");
  {
    auto [ctx, release] = c.db->Bind(Ctx(), clinic);
    c.setUp(ctx, (dir / "branding").string());
    release();
  }
  database.migration()->Exec(Ctx(), "ANALYZE");
  run("Postgres", c, [&] { return c.db->Bind(Ctx(), clinic); });
  std::filesystem::remove_all(dir);
}

}  // namespace sv::bench
