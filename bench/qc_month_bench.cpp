// The month's QC log of a busy lab: ten controls (five levels on each of two analysers) of twenty
// tests each, run every day of a thirty-day month, with a warning every seventh value, a rejection
// every fortieth (each opened and closed), and a target change and a release by hand a day. The
// whole log (200 charts with their points, own statistics and change history, and the month's
// rejections, changes and releases) is built on SQLite and on PostgreSQL bound to a clinic.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/qc_month_run starts it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/lab/lab_qc.hpp"
#include "store/db.hpp"
#include "service_fixture.hpp"

namespace {

using namespace sv;
using sv::store::DB;

constexpr int kAnalysers = 2;
constexpr int kLevels = 5;
constexpr int kTests = 20;
// The sizes multiply: 2 analysers by 5 levels by 20 tests are the 200 rows month() insists on, and
// 30 days of them are 6,000 values. The days are also written as dates of kMonth, so the two
// change together: 31 would give April a day it does not have.
constexpr int kDays = 30;
// April 2026 has thirty days; 04:30 UTC is 10:00 in Kolkata.
constexpr char kMonth[] = "2026-04";

struct Bench {
  std::unique_ptr<DB> db;
  SystemClock clock;
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<service::LabQC> qc;
  std::int64_t clinic = 0, staff = 0;
  Staff by;

  // Needs db open and staff set beforehand; month() in turn needs the qc built here. Everything
  // after the rate item goes in through one transaction.
  void seed(const Ctx& ctx) {
    qc = std::make_unique<service::LabQC>(*db, hub, clock);
    by.id = staff;
    by.name = "Lab";
    auto item = db->InsertID(ctx, "INSERT INTO rate_items (code, name, category) VALUES ('T', 'T', 'procedure')");
    int n = 0;
    db->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db, t);
      for (int a = 0; a < kAnalysers; ++a) {
        auto analyser = tx.InsertID(ctx, "INSERT INTO analysers (name) VALUES (?)", fmt::format("Chem {}", a + 1));
        for (int c = 0; c < kTests; ++c)
          tx.Exec(ctx, "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, unit) VALUES (?, ?, ?, ?, ?)",
                  analyser, fmt::format("T{:02d}", c), item, fmt::format("Test {}", c), "mg/dL");
        for (int level = 1; level <= kLevels; ++level) {
          auto control = tx.InsertID(ctx, "INSERT INTO qc_controls (analyser_id, name, level, lot) VALUES (?, ?, ?, ?)",
                                     analyser, "Chem control", std::to_string(level), "L1");
          for (int c = 0; c < kTests; ++c)
            tx.Exec(ctx, "INSERT INTO qc_targets (control_id, code, mean, sd) VALUES (?, ?, ?, ?)", control,
                    fmt::format("T{:02d}", c), 100.0 * level, 2.0 * level);
          for (int day = 1; day <= kDays; ++day) {
            const auto at = fmt::format("{}-{:02d} 04:30:00", kMonth, day);
            auto run = tx.InsertID(ctx,
                                   "INSERT INTO qc_runs (analyser_id, control_id, verdict, received_at) "
                                   "VALUES (?, ?, 'in', ?)",
                                   analyser, control, at);
            for (int c = 0; c < kTests; ++c) {
              ++n;
              // A rejection wins where both fit, as at n = 280, which leaves 150 rejections and
              // 836 warnings in the 6,000 values. 40 is twice kTests, so each rejection lands on
              // T19 on an even day, while 7 shares no factor with 20 and moves the warnings
              // through all the tests.
              const bool rejected = n % 40 == 0, warning = !rejected && n % 7 == 0;
              // Values in control step from -0.8 to 0.8. The measured value is worked back from z
              // and the target, so the two agree: level 3 with z 2.2 gives 300 + 2.2 * 6 = 313.2.
              const double z = rejected ? 3.2 : warning ? 2.2 : ((n % 5) - 2) * 0.4;
              auto value = tx.InsertID(ctx,
                                       "INSERT INTO qc_values (run_id, code, value, z, rules, verdict) "
                                       "VALUES (?, ?, ?, ?, ?, ?)",
                                       run, fmt::format("T{:02d}", c), 100.0 * level + z * 2.0 * level, z,
                                       rejected ? "1-3s" : warning ? "1-2s" : "",
                                       rejected ? "rejected" : warning ? "warning" : "in");
              if (rejected)
                tx.Exec(ctx,
                        "INSERT INTO qc_rejections (value_id, control_id, analyser_id, code, rules, opened_at, actions, "
                        "closed_by, closed_at) VALUES (?, ?, ?, ?, '1-3s', ?, 'Fresh vial', ?, ?)",
                        value, control, analyser, fmt::format("T{:02d}", c), at, staff, at);
            }
          }
        }
        for (int day = 1; day <= kDays; ++day) {
          const auto at = fmt::format("{}-{:02d} 06:00:00", kMonth, day);
          // MIN(id) picks the analyser's first control, level 1, whose T00 target is already 100
          // and 2, so the change repeats it. The placeholders fill in text order: staff and time
          // in the select list, then the analyser.
          tx.Exec(ctx,
                  "INSERT INTO qc_target_changes (control_id, code, mean, sd, source, runs, changed_by, changed_at) "
                  "SELECT MIN(id), 'T00', 100, 2, 'insert', 0, ?, ? FROM qc_controls WHERE analyser_id = ?",
                  staff, at, analyser);
          // The release points at a patient's run, not a control's, so each analyser gets one a
          // day under its own number: 260407-002 is day 7 on the second analyser.
          auto patientRun = tx.InsertID(ctx, "INSERT INTO analyser_runs (analyser_id, sample_number) VALUES (?, ?)",
                                        analyser, fmt::format("2604{:02d}-{:03d}", day, a + 1));
          tx.Exec(ctx, "INSERT INTO qc_overrides (run_id, code, reason, by_staff, at) VALUES (?, 'T00', 'checked', ?, ?)",
                  patientRun, staff, at);
        }
      }
    });
  }
  void month(benchmark::State& s, const Ctx& ctx) {
    auto doc = qc->Month(ctx, kMonth, 0, by);
    std::size_t rows = 0;
    // Counted on every pass, so that an empty or partial log is reported as an error and not as a
    // fast time.
    for (const auto& m : doc.machines) rows += m.rows.size();
    if (rows != kAnalysers * kLevels * kTests) s.SkipWithError("the log does not have a row per control and test");
    benchmark::DoNotOptimize(doc);
  }
};

void BM_Month_SQLite(benchmark::State& s) {
  // The library may call this function several times with growing iteration counts; static seeds
  // the log once, outside the timed loop.
  static bench::OnSQLite<Bench> b("sv-bench-qc-month-");
  Ctx ctx;
  for (auto _ : s) b.month(s, ctx);
  s.SetItemsProcessed(s.iterations());
}

void BM_Month_Postgres(benchmark::State& s) {
  static bench::OnPostgres<Bench> b("sv_bench_qc_month_");
  for (auto _ : s) {
    // Binding and releasing fall inside the timed loop, so this figure includes them; the SQLite
    // case has no such step.
    auto [ctx, release] = b.db->Bind(Ctx(), b.clinic);
    b.month(s, ctx);
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Wall time, because the PostgreSQL server works in a process of its own, whose CPU time would
  // not be counted here.
  benchmark::RegisterBenchmark("BM_Month_SQLite", BM_Month_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime();
  if (bench::havePostgres())
    benchmark::RegisterBenchmark("BM_Month_Postgres", BM_Month_Postgres)->Unit(benchmark::kMillisecond)->UseRealTime();
  else
    std::fprintf(stderr, "PostgreSQL left out: run bench/qc_month_run, which starts it\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
