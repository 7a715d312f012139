// Counter draws from 8 benches at once on SQLite and on PostgreSQL bound to a clinic: each draw
// numbers one tube of the day and links its test, in one transaction, as POST
// /api/lab/samples/collect does. Prints draws per second and how many numbers were skipped, which
// is how many times a draw had to number its tube again after a clash.
//
// Its own main: every draw needs a visit of its own, made before the clock starts.
// PostgreSQL runs only with the URLs of scripts/pg (bench/samples_run starts it).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "pg_database.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/lab/samples.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"

namespace {

using namespace sv;

constexpr int kBenches = 8;

struct Result {
  double drawsPerSecond = 0;
  std::int64_t draws = 0, skipped = 0;
};

// `perBench` visits with one paid test each per bench, then every bench draws its own at once.
Result run(store::DB& db, std::int64_t staff, int perBench, const std::function<std::pair<Ctx, std::function<void()>>()>& bind) {
  realtime::Hub hub{Logger([](std::string_view) {})};
  service::Billing billing(db, hub);
  service::Samples samples(db, hub, billing);
  const Staff by{.id = staff, .name = "Bench"};
  std::vector<std::vector<std::int64_t>> visits(kBenches);
  {
    auto [ctx, release] = bind();
    std::int64_t item = 0;
    db.QueryRow(ctx, "SELECT id FROM rate_items WHERE code = 'LAB-CBC'").scan(item);
    db.InTx(ctx, [&](store::Tx& tx) {
      store::On on(db, tx);
      for (int b = 0; b < kBenches; ++b)
        for (int i = 0; i < perBench; ++i) {
          auto patient = on.InsertID(ctx, "INSERT INTO patients (code, name) VALUES (?, 'Bench patient')",
                                     "B-" + std::to_string(b) + "-" + std::to_string(i));
          auto visit = on.InsertID(ctx, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-01-01')", patient);
          on.Exec(ctx,
                  "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, released_at) "
                  "VALUES (?, ?, 'lab', 'CBC', 'in_queue', CURRENT_TIMESTAMP)",
                  visit, item);
          visits[b].push_back(visit);
        }
    });
    release();
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int b = 0; b < kBenches; ++b)
    threads.emplace_back([&, b] {
      for (auto visit : visits[b]) {
        auto [ctx, release] = bind();
        samples.Collect(ctx, visit, {}, by);
        release();
      }
    });
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  Result r;
  auto [ctx, release] = bind();
  std::int64_t highest = 0;
  db.QueryRow(ctx, "SELECT COUNT(*), COALESCE(MAX(CAST(SUBSTR(number, 10) AS INTEGER)), 0) FROM lab_samples")
      .scan(r.draws, highest);
  release();
  r.skipped = highest - r.draws;
  r.drawsPerSecond = static_cast<double>(r.draws) / took.count();
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("%-10s %10lld %10.0f %22lld\n", name, static_cast<long long>(r.draws), r.drawsPerSecond,
              static_cast<long long>(r.skipped));
}

}  // namespace

int main(int argc, char** argv) {
  const int perBench = argc > 1 ? std::stoi(argv[1]) : 250;
  std::printf("%-10s %10s %10s %22s\n", "8 benches", "draws", "draws/s", "renumbering retries");
  {
    auto dir = std::filesystem::temp_directory_path() / ("sv-bench-samples-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
      auto db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
      store::sqlite::Migrate(Ctx(), *db);
      auto staff = db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Bench', 'lab', '')");
      print("SQLite", run(*db, staff, perBench, [] { return std::pair<Ctx, std::function<void()>>(Ctx(), [] {}); }));
    }
    std::filesystem::remove_all(dir);
  }
  if (!bench::havePostgres()) {
    std::fprintf(stderr, "PostgreSQL left out: run bench/samples_run, which starts it\n");
    return 0;
  }
  bench::PgDatabase database("sv_bench_samples_");
  auto db = database.app();
  auto [clinic, staff] = store::Register(Ctx(), *db, "Bench Clinic", "Bench", "bench@example.in", "");
  print("Postgres", run(*db, staff, perBench, [&, clinic = clinic] { return db->Bind(Ctx(), clinic); }));
}
