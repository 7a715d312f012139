// Registering patients at 8 desks at once, on SQLite and on PostgreSQL bound to a clinic, beside
// plain inserts of the same rows (a patient and a visit in one transaction, with codes made
// elsewhere): what the phone look-up, the counter lock and the rest of a registration cost.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/register_run starts it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "pg_database.hpp"

namespace {

using namespace sv;
using sv::store::DB;

constexpr int kDesks = 8;

std::atomic<std::int64_t> serial{0};

// A new caller each time: a phone nobody has yet.
service::RegisterRequest caller() {
  service::RegisterRequest r;
  auto n = serial.fetch_add(1);
  r.phone = fmt::format("9{:09d}", n);
  r.name = fmt::format("Patient {}", n);
  r.ageYears = 30;
  r.reason = "fever";
  return r;
}

// The same two rows without the desk's rules: a code of its own, no look-up, no counter.
void plainInsert(const Ctx& ctx, DB& db) {
  auto r = caller();
  db.InTx(ctx, [&](store::Tx& tx) {
    auto id = tx.InsertID(ctx, "INSERT INTO patients (code, name, phone, age_years) VALUES (?, ?, ?, ?)",
                          "B-" + r.phone, r.name, r.phone, r.ageYears);
    tx.Exec(ctx, "INSERT INTO visits (patient_id, token_date, reason) VALUES (?, '2026-03-05', ?)", id, r.reason);
  });
}

struct Desks {
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<DB> db;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Reception> reception;
  std::int64_t clinic = 0, staff = 0;

  // The desk over the open database; each registration raises its visit's bill.
  void openDesk() {
    billing = std::make_unique<service::Billing>(*db, hub);
    reception = std::make_unique<service::Reception>(*db, hub, *billing);
  }
  void closeDesk() {
    reception.reset();
    billing.reset();
  }
};

// --- SQLite

struct SQLiteDesks : Desks {
  SQLiteDesks() {
    dir = std::filesystem::temp_directory_path() / ("sv-bench-register-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    staff = db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Desk', 'receptionist', '')");
    openDesk();
  }
  ~SQLiteDesks() {
    closeDesk();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

SQLiteDesks& sqlite() {
  static SQLiteDesks st;
  return st;
}

void BM_Register_SQLite(benchmark::State& s) {
  auto& st = sqlite();
  Ctx ctx;
  for (auto _ : s) st.reception->Register(ctx, st.staff, caller());
  s.SetItemsProcessed(s.iterations());
}

void BM_Plain_SQLite(benchmark::State& s) {
  auto& st = sqlite();
  Ctx ctx;
  for (auto _ : s) plainInsert(ctx, *st.db);
  s.SetItemsProcessed(s.iterations());
}

// --- PostgreSQL

// A database of its own with one registered clinic; each desk binds to it as a request does.
struct PostgresDesks : Desks {
  PostgresDesks() : database("sv_bench_register_") {
    db = database.app();
    std::tie(clinic, staff) = store::Register(Ctx(), *db, "Bench Clinic", "Desk", "desk@example.in", "");
    openDesk();
  }
  ~PostgresDesks() {
    closeDesk();
    db.reset();
  }
  bench::PgDatabase database;
};

PostgresDesks& pg() {
  static PostgresDesks st;
  return st;
}

void BM_Register_Postgres(benchmark::State& s) {
  auto& st = pg();
  for (auto _ : s) {
    auto [ctx, release] = st.db->Bind(Ctx(), st.clinic);
    st.reception->Register(ctx, st.staff, caller());
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

void BM_Plain_Postgres(benchmark::State& s) {
  auto& st = pg();
  for (auto _ : s) {
    auto [ctx, release] = st.db->Bind(Ctx(), st.clinic);
    plainInsert(ctx, *st.db);
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Threads(kDesks)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  add("BM_Register_SQLite", BM_Register_SQLite);
  add("BM_Plain_SQLite", BM_Plain_SQLite);
  if (bench::havePostgres()) {
    add("BM_Register_Postgres", BM_Register_Postgres);
    add("BM_Plain_Postgres", BM_Plain_Postgres);
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/register_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
