// Five-line bills raised and paid by 8 clients at once, on SQLite and on PostgreSQL bound to a
// clinic, as the desk does them: one bill, then its payment in cash. A bill whose number clashed
// with another raised in the same millisecond fails as the desk would see it and is counted.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/billing_run starts it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "pg_database.hpp"

namespace {

using namespace sv;
using sv::store::DB;

constexpr int kClients = 8;

// Counts every Error thrown while raising or paying, over all client threads, until a benchmark
// takes the total and sets it back to zero.
std::atomic<std::int64_t> clashes{0};

// Unit prices of 1000, 2000, 3000, 4000 and 5000 paise, 15000 together, which the 20000 tendered
// in cash exceeds. Built once, then only read by the client threads.
const std::vector<service::LineRequest>& fiveLines() {
  static const std::vector<service::LineRequest> lines = [] {
    std::vector<service::LineRequest> out;
    for (int i = 1; i <= 5; ++i)
      out.push_back(service::LineRequest{.description = "Charge " + std::to_string(i),
                                         .unitPricePaise = Paise(1000 * i)});
    return out;
  }();
  return lines;
}

// A derived counter opens db first and then calls setUp, which builds billing on it; after that
// the client threads share all of it.
struct Counter {
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<DB> db;
  std::unique_ptr<service::Billing> billing;
  std::int64_t clinic = 0, patient = 0;
  Staff desk;

  void setUp(const Ctx& ctx, std::int64_t staff) {
    desk.id = staff;
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Ravi', '')");
    billing = std::make_unique<service::Billing>(*db, hub);
  }
  // If the bill fails its payment is skipped, and the failed attempt still counts as an iteration.
  void raiseAndPay(const Ctx& ctx) {
    try {
      auto bill = billing->CreateInvoice(ctx, patient, std::nullopt, "", desk.id, fiveLines());
      billing->MarkPaid(ctx, bill.id, desk, {.tenderedPaise = Paise(20000)});
    } catch (const Error& e) {
      // fetch_add gives the count before this failure, so only the first since the last reset is
      // printed, and only with SV_BENCH_WHY set.
      if (clashes.fetch_add(1) == 0 && std::getenv("SV_BENCH_WHY")) std::fprintf(stderr, "%s\n", e.what());
    }
  }
};

struct SQLiteCounter : Counter {
  SQLiteCounter() {
    dir = std::filesystem::temp_directory_path() / ("sv-bench-billing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    setUp(Ctx(), db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Desk', 'receptionist', '')"));
  }
  ~SQLiteCounter() {
    // The base's members would outlive this body, so the service and then the database are closed
    // here, before their folder is removed.
    billing.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

struct PostgresCounter : Counter {
  PostgresCounter() : database("sv_bench_billing_") {
    db = database.app();
    std::int64_t staff = 0;
    std::tie(clinic, staff) = store::Register(Ctx(), *db, "Bench Clinic", "Desk", "desk@example.in", "");
    // The patient is inserted under the same clinic binding that the timed loop uses.
    auto [ctx, release] = db->Bind(Ctx(), clinic);
    setUp(ctx, staff);
    release();
  }
  ~PostgresCounter() {
    // database is destroyed before the base's members, so the handle it gave out has to be closed
    // here first.
    billing.reset();
    db.reset();
  }
  bench::PgDatabase database;
};

void BM_Bills_SQLite(benchmark::State& s) {
  // Built by the first thread to arrive while the others wait, and kept between runs, so bills
  // pile up in the one file.
  static SQLiteCounter st;
  Ctx ctx;
  for (auto _ : s) st.raiseAndPay(ctx);
  s.SetItemsProcessed(s.iterations());
  // All threads have left the loop by now. One takes the whole count and the rest take 0; the
  // library adds up the threads' counters, so each failure shows once.
  s.counters["failed"] = static_cast<double>(clashes.exchange(0));
}

void BM_Bills_Postgres(benchmark::State& s) {
  static PostgresCounter st;
  for (auto _ : s) {
    // Each bill binds afresh, so the binding's cost is part of the time measured.
    auto [ctx, release] = st.db->Bind(Ctx(), st.clinic);
    st.raiseAndPay(ctx);
    release();
  }
  s.SetItemsProcessed(s.iterations());
  s.counters["failed"] = static_cast<double>(clashes.exchange(0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    // Wall-clock time, because clients waiting on the database use little CPU.
    benchmark::RegisterBenchmark(name, fn)->Threads(kClients)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  add("BM_Bills_SQLite", BM_Bills_SQLite);
  // The PostgreSQL counter is built on its benchmark's first call, so leaving that unregistered
  // means no database is asked for.
  if (bench::havePostgres()) {
    add("BM_Bills_Postgres", BM_Bills_Postgres);
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/billing_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
