// The desk's day book (GET /api/appointments) of 30 doctors with 40 bookings each, read and
// written as JSON as the route answers it, by 1 and by 8 desks at once, on SQLite and on
// PostgreSQL bound to a clinic.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/daybook_run starts it).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "pg_database.hpp"

namespace {

using namespace sv;
using sv::store::DB;

// Both database variants fill a Book with the same rows for kDay, and each timed pass calls
// read(), which builds the day book through Appointments and serialises it into a new string. The
// length of that string becomes the bytes counter, so a change in the answer shows beside the
// time. Each Book is a function-local static: the first thread to arrive builds it while the
// others wait, before timing begins, and the runs with 1 and 8 threads share it. main registers
// the cases by hand because the PostgreSQL one is added only when havePostgres() says so.
constexpr int kDoctors = 30;
constexpr int kBookings = 40;
constexpr const char* kDay = "2030-03-05";

struct Book {
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<DB> db;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Reception> reception;
  std::unique_ptr<service::Appointments> appointments;
  std::int64_t clinic = 0;

  // Doctors in 5-minute slots, each booked in the first 40 of them by patients of their own.
  void setUp(const Ctx& ctx) {
    // One transaction covers all 2,430 inserts (30 doctors, each with 40 patients and 40
    // appointments), which avoids a commit per row.
    db->InTx(ctx, [&](store::Tx& tx) {
      for (int d = 0; d < kDoctors; ++d) {
        auto doctor = tx.InsertID(ctx,
                                  "INSERT INTO staff (name, role, pin_hash, appointment_minutes) "
                                  "VALUES (?, 'doctor', '', 5)",
                                  fmt::format("Dr {:02d}", d));
        for (int b = 0; b < kBookings; ++b) {
          // The pair (d, b) maps to one running number, so codes and phones do not repeat across
          // doctors: the last patient, d = 29 and b = 39, gets P-001200 and 9800001199.
          auto patient = tx.InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES (?, ?, ?)",
                                     fmt::format("P-{:06d}", d * kBookings + b + 1), fmt::format("Patient {}", b),
                                     fmt::format("98{:08d}", d * kBookings + b));
          // Slots are counted in minutes from 09:00: b = 39 gives 540 + 195 = 735, stored as
          // 12:15.
          int minute = 9 * 60 + 5 * b;
          tx.Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, ?, ?)", patient,
                  doctor, kDay, fmt::format("{:02d}:{:02d}", minute / 60, minute % 60));
        }
      }
    });
    billing = std::make_unique<service::Billing>(*db, hub);
    reception = std::make_unique<service::Reception>(*db, hub, *billing);
    appointments = std::make_unique<service::Appointments>(*db, hub, *reception);
  }
  std::size_t read(const Ctx& ctx) const {
    std::string body;
    json::Writer w(body);
    json::write(w, appointments->DayBook(ctx, kDay));
    return body.size();
  }
};

struct SQLiteBook : Book {
  SQLiteBook() {
    dir = std::filesystem::temp_directory_path() / ("sv-bench-daybook-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    setUp(Ctx());
  }
  ~SQLiteBook() {
    // The handle has to be gone before remove_all deletes the database file under it, and
    // Appointments, built on *db, goes before the handle.
    appointments.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

struct PostgresBook : Book {
  PostgresBook() : database("sv_bench_daybook_") {
    db = database.app();
    std::tie(clinic, std::ignore) = store::Register(Ctx(), *db, "Bench Clinic", "Desk", "desk@example.in", "");
    // The rows are written under the same clinic id that BM_DayBook_Postgres later binds for
    // reading.
    auto [ctx, release] = db->Bind(Ctx(), clinic);
    setUp(ctx);
    release();
    // The statistics autovacuum would gather on a clinic's own tables; without them the planner
    // takes the freshly filled tables for empty ones.
    database.migration()->Exec(Ctx(), "ANALYZE");
  }
  ~PostgresBook() {
    // The member database is destroyed before the base class's members, so leaving db to Book
    // would keep it open past the PgDatabase it came from.
    appointments.reset();
    db.reset();
  }
  bench::PgDatabase database;
};

void BM_DayBook_SQLite(benchmark::State& s) {
  static SQLiteBook st;
  Ctx ctx;
  std::size_t bytes = 0;
  for (auto _ : s) bytes = st.read(ctx);
  s.SetItemsProcessed(s.iterations());
  // Each thread reports its own size and the library adds them up; kAvgThreads divides by the
  // thread count, so 8 desks show the size of one answer, not eight.
  s.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

void BM_DayBook_Postgres(benchmark::State& s) {
  static PostgresBook st;
  std::size_t bytes = 0;
  for (auto _ : s) {
    // Binding and releasing sit inside the timed loop, so the PostgreSQL figure includes them for
    // each read; the SQLite case has no such step.
    auto [ctx, release] = st.db->Bind(Ctx(), st.clinic);
    bytes = st.read(ctx);
    release();
  }
  s.SetItemsProcessed(s.iterations());
  s.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    // Wall time is what a desk waits for; CPU time of this process would miss the work done in the
    // PostgreSQL server.
    for (int clients : {1, 8})
      benchmark::RegisterBenchmark(name, fn)->Threads(clients)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("BM_DayBook_SQLite", BM_DayBook_SQLite);
  if (bench::havePostgres()) {
    add("BM_DayBook_Postgres", BM_DayBook_Postgres);
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/daybook_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
