// Filing a control result as the analyser side offers it: a 20-test control with nine earlier
// runs and three other levels run within the hour, each run filed with its values and checked
// (history and other levels per test) in one transaction, on SQLite and on PostgreSQL bound to
// a clinic. The run filed is taken away again outside the timing, so every run meets the same
// nine earlier runs. Beside it, the holds the analyser side reads on a patient run of 20 tests
// from an analyser with ten open rejections.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/qc_run starts it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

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

constexpr int kTests = 20;
constexpr int kEarlier = 9;
constexpr int kOtherLevels = 3;
constexpr int kOpenRejections = 10;

struct Bench {
  std::unique_ptr<DB> db;
  SystemClock clock;
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<service::LabQC> qc;
  std::int64_t clinic = 0, staff = 0, analyser = 0;
  service::analyser::Result result;

  // One analyser with four levels of a 20-test control; the one the result is sent for has nine
  // runs, the others one each.
  void seed(const Ctx& ctx) {
    qc = std::make_unique<service::LabQC>(*db, hub, clock);
    analyser = db->InsertID(ctx, "INSERT INTO analysers (name) VALUES ('Chem')");
    Staff by;
    by.id = staff;
    for (int level = 0; level <= kOtherLevels; ++level) {
      service::QCControl c{.analyserId = analyser, .name = "Chem", .level = std::to_string(level + 1),
                           .sampleName = fmt::format("QC-{}", level + 1), .active = true};
      for (int t = 0; t < kTests; ++t)
        c.targets.push_back({.code = fmt::format("T{:02d}", t), .mean = 100.0 * (level + 1), .sd = 2.0 * (level + 1)});
      auto id = qc->SaveControl(ctx, c, by).id;
      for (int r = 0; r < (level == 0 ? kEarlier : 1); ++r) {
        std::map<std::string, double> values;
        for (const auto& t : c.targets) values[t.code] = t.mean + t.sd * ((r % 3) - 1) * 0.5;
        qc->Enter(ctx, id, values, by);
      }
    }
    result.sample = "qc-1";
    for (int t = 0; t < kTests; ++t) result.values.push_back({.code = fmt::format("T{:02d}", t), .num = 100.5});
    seedHolds(ctx);
  }
  // Ten open rejections of ten tests on the analyser, and a patient run of all 20 tests received
  // after them with one test released by an override.
  void seedHolds(const Ctx& ctx) {
    held = clock.now();
    std::int64_t control = 0, value = 0;
    db->QueryRow(ctx, "SELECT MIN(id) FROM qc_controls").scan(control);
    db->QueryRow(ctx, "SELECT MIN(id) FROM qc_values").scan(value);
    for (int t = 0; t < kOpenRejections; ++t)
      db->Exec(ctx,
               "INSERT INTO qc_rejections (value_id, control_id, analyser_id, code, rules, opened_at) "
               "VALUES (?, ?, ?, ?, '1-3s,2-2s', ?)",
               value, control, analyser, fmt::format("T{:02d}", t), held - std::chrono::minutes(30 - t));
    patientRun = db->InsertID(
        ctx, "INSERT INTO analyser_runs (analyser_id, status, received_at) VALUES (?, 'to_verify', ?)", analyser, held);
    for (int t = 0; t < kTests; ++t)
      db->Exec(ctx, "INSERT INTO analyser_values (run_id, code, value_num) VALUES (?, ?, 100)", patientRun,
               fmt::format("T{:02d}", t));
    db->Exec(ctx, "INSERT INTO qc_overrides (run_id, code, reason, by_staff) VALUES (?, 'T03', 'Urgent', ?)",
             patientRun, staff);
  }
  void holds(benchmark::State& s, const Ctx& ctx) {
    if (qc->holds(ctx, analyser, patientRun, held).size() != std::size_t{kOpenRejections}) s.SkipWithError("the holds are wrong");
  }
  std::int64_t patientRun = 0;
  Time held;
  void file(benchmark::State& s, const Ctx& ctx) {
    if (!qc->File(ctx, analyser, "H|\\^&|||", false, result)) s.SkipWithError("the result was not taken as QC");
    s.PauseTiming();
    db->Exec(ctx, "DELETE FROM qc_runs WHERE id = (SELECT MAX(id) FROM qc_runs)");
    s.ResumeTiming();
  }
};

// One database of each kind for every benchmark of the run.
Bench& sqlite() {
  static bench::OnSQLite<Bench> b("sv-bench-qc-");
  return b;
}

Bench& postgres() {
  static bench::OnPostgres<Bench> b("sv_bench_qc_");
  return b;
}

using Step = void (Bench::*)(benchmark::State&, const Ctx&);

template <Step step>
void onSQLite(benchmark::State& s) {
  auto& b = sqlite();
  Ctx ctx;
  for (auto _ : s) (b.*step)(s, ctx);
  s.SetItemsProcessed(s.iterations());
}

// Bound for each call as each analyser message is (`bindEach`), or once, as the analyser side
// reads a patient run within one request.
template <Step step, bool bindEach>
void onPostgres(benchmark::State& s) {
  auto& b = postgres();
  if constexpr (bindEach) {
    for (auto _ : s) {
      auto [ctx, release] = b.db->Bind(Ctx(), b.clinic);
      (b.*step)(s, ctx);
      release();
    }
  } else {
    auto [ctx, release] = b.db->Bind(Ctx(), b.clinic);
    for (auto _ : s) (b.*step)(s, ctx);
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_File_SQLite", onSQLite<&Bench::file>)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Holds_SQLite", onSQLite<&Bench::holds>)->Unit(benchmark::kMicrosecond)->UseRealTime();
  if (bench::havePostgres()) {
    benchmark::RegisterBenchmark("BM_File_Postgres", onPostgres<&Bench::file, true>)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Holds_Postgres", onPostgres<&Bench::holds, false>)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  } else
    std::fprintf(stderr, "PostgreSQL left out: run bench/qc_run, which starts it\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
