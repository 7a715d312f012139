// A read-heavy mix of the statements every signed-in request runs (a session look-up, staff and
// settings reads, a staff list, a lock-out count, one settings write), the same text on SQLite and
// on PostgreSQL: unbound (a role the isolation does not apply to) and bound to the clinic (row-level
// security filtering every statement). One clinic's rows, so that every mode sees the same rows.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/store_mix_run starts it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "pg_database.hpp"

namespace {

using namespace sv;
using sv::store::DB;

constexpr int kStaff = 50;
constexpr int kStatements = 10;  // per round of the mix

const char* const kSettings[] = {"brand.accent", "brand.hospital_name", "security.max_attempts"};

// The staff, their sessions and attempts, written through the shared statements on `ctx`.
void fill(const Ctx& ctx, DB& db) {
  for (int i = 0; i < kStaff; ++i) {
    auto id = db.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'nurse', '')",
                          "Staff " + std::to_string(i));
    db.Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)", "token-" + std::to_string(id), id,
            SystemClock().now() + std::chrono::hours(1));
    for (int j = 0; j < 4; ++j) db.Exec(ctx, "INSERT INTO auth_attempts (staff_id, succeeded) VALUES (?, ?)", id, j % 2);
  }
}

// One round: ten statements.
void mix(const Ctx& ctx, DB& db, std::int64_t round, std::int64_t firstStaff) {
  auto staff = firstStaff + round % (kStaff - 1);
  std::string name, role;
  for (int i = 0; i < 3; ++i) db.QueryRow(ctx, "SELECT name, role FROM staff WHERE id = ?", staff + i % 2).scan(name, role);
  std::string value;
  for (auto* key : kSettings) db.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).scan(value);
  std::int64_t who = 0;
  Time until;
  db.QueryRow(ctx, "SELECT staff_id, expires_at FROM sessions WHERE token = ?", "token-" + std::to_string(staff)).scan(who, until);
  int listed = 0;
  for (auto rows = db.Query(ctx, "SELECT id, name FROM staff WHERE active = 1 ORDER BY name"); rows.next();) ++listed;
  benchmark::DoNotOptimize(listed);
  std::int64_t failures = 0;
  db.QueryRow(ctx, "SELECT COUNT(*) FROM auth_attempts WHERE staff_id = ? AND succeeded = 0 AND created_at > ?", staff,
              SystemClock().now() - std::chrono::minutes(15))
      .scan(failures);
  db.Exec(ctx, "UPDATE settings SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE key = 'brand.tagline'",
          std::to_string(round));
}

std::int64_t firstStaffOf(const Ctx& ctx, DB& db) {
  std::int64_t id = 0;
  db.QueryRow(ctx, "SELECT MIN(id) FROM staff WHERE name LIKE 'Staff %'").scan(id);
  return id;
}

void count(benchmark::State& s) {
  s.counters["stmts/s"] = benchmark::Counter(double(s.iterations()) * kStatements, benchmark::Counter::kIsRate);
}

// --- SQLite

struct SQLiteStore {
  SQLiteStore() {
    dir = std::filesystem::temp_directory_path() / ("sv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    fill(Ctx(), *db);
    first = firstStaffOf(Ctx(), *db);
  }
  ~SQLiteStore() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<DB> db;
  std::int64_t first = 0;
};

void BM_Mix_SQLite(benchmark::State& s) {
  static SQLiteStore st;
  Ctx ctx;
  std::int64_t round = 0;
  for (auto _ : s) mix(ctx, *st.db, round++, st.first);
  count(s);
}
BENCHMARK(BM_Mix_SQLite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- PostgreSQL

// A database of its own with one registered clinic, filled through a connection bound to it.
struct PostgresStore {
  PostgresStore() : database("sv_bench_"), appDB(database.app()), bypassDB(database.migration()) {
    auto [clinicID, owner] = store::Register(Ctx(), *appDB, "Bench Clinic", "", "bench@example.in", "");
    clinic = clinicID;
    auto [bound, release] = appDB->Bind(Ctx(), clinic);
    fill(bound, *appDB);
    first = firstStaffOf(bound, *appDB);
    release();
  }
  bench::PgDatabase database;
  std::unique_ptr<DB> appDB, bypassDB;
  std::int64_t clinic = 0, first = 0;
};

PostgresStore& pg() {
  static PostgresStore st;
  return st;
}

// No isolation: a role that bypasses row-level security, statements on the pool.
void BM_Mix_PostgresUnbound(benchmark::State& s) {
  auto& st = pg();
  Ctx ctx;
  std::int64_t round = 0;
  for (auto _ : s) mix(ctx, *st.bypassDB, round++, st.first);
  count(s);
}

// The application's role bound to the clinic: one reserved connection, every statement filtered.
void BM_Mix_PostgresBound(benchmark::State& s) {
  auto& st = pg();
  auto [ctx, release] = st.appDB->Bind(Ctx(), st.clinic);
  std::int64_t round = 0;
  for (auto _ : s) mix(ctx, *st.appDB, round++, st.first);
  release();
  count(s);
}

// As a request does it: bind, the mix, release.
void BM_Mix_PostgresBoundPerRequest(benchmark::State& s) {
  auto& st = pg();
  std::int64_t round = 0;
  for (auto _ : s) {
    auto [ctx, release] = st.appDB->Bind(Ctx(), st.clinic);
    mix(ctx, *st.appDB, round++, st.first);
    release();
  }
  count(s);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (bench::havePostgres()) {
    benchmark::RegisterBenchmark("BM_Mix_PostgresUnbound", BM_Mix_PostgresUnbound)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Mix_PostgresBound", BM_Mix_PostgresBound)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Mix_PostgresBoundPerRequest", BM_Mix_PostgresBoundPerRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/store_mix_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
