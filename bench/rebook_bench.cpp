// The worst rebooking: a booking on a day of leave whose doctor has every session of the next 90
// days full, so that the search looks at all 91 days, finds nothing and books the patient back
// into their old place; on SQLite and on PostgreSQL bound to a clinic.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/rebook_run starts it).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/ctx.hpp"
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

constexpr const char* kDay = "2030-03-05";
// Must reach the last day the search looks at. One day short would leave a free session, and
// rebook() would throw.
constexpr int kFullDays = 90;

struct Rebooking {
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<DB> db;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Reception> reception;
  std::unique_ptr<service::Appointments> appointments;
  std::int64_t clinic = 0, desk = 0, booking = 0;

  // One session a day that takes one patient, every one of the 90 days after the leave taken.
  void setUp(const Ctx& ctx) {
    db->InTx(ctx, [&](store::Tx& tx) {
      desk = tx.InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES ('Desk', 'receptionist', '')");
      // A session limit of 1 lets a single appointment fill a day.
      auto doctor = tx.InsertID(
          ctx, "INSERT INTO staff (name, role, pin_hash, session_limit) VALUES ('Dr Rao', 'doctor', '', 1)");
      // A session on all seven weekdays leaves no day that the search could pass over for want of
      // one.
      for (int w = 0; w < 7; ++w)
        tx.Exec(ctx, "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, ?, '09:00', '13:00')",
                doctor, w);
      auto patient = tx.InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Meena', '')");
      // Written straight into the table together with the leave on the same day, which gives the
      // state a rebooking starts from: a patient booked with a doctor who is away.
      booking =
          tx.InsertID(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, ?, '10:30')",
                      patient, doctor, kDay);
      tx.Exec(ctx, "INSERT INTO doctor_leave (doctor_id, from_day, to_day) VALUES (?, ?, ?)", doctor, kDay, kDay);
      // Starts at 1 because the day of leave is closed already. n = 1 is 2030-03-06 and n = 90 is
      // 2030-06-03.
      for (int n = 1; n <= kFullDays; ++n)
        tx.Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, ?, '09:00')", patient,
                doctor, localDay(addDate(*startOfDay(kDay), 0, 0, n)));
    });
    // Each service is built on the one before it, so the order is fixed.
    billing = std::make_unique<service::Billing>(*db, hub);
    reception = std::make_unique<service::Reception>(*db, hub, *billing);
    appointments = std::make_unique<service::Appointments>(*db, hub, *reception);
  }
  // One rebooking that must find nothing.
  void rebook(const Ctx& ctx) const {
    try {
      appointments->Rebook(ctx, booking, desk);
    } catch (const Error& e) {
      if (is(e, service::ErrNoFreeTime)) return;
      throw;
    }
    // Reached only when Rebook() returns normally. The booking would then have moved, and later
    // iterations would measure something else. It stands outside the try, so the catch above
    // cannot take it.
    throw Error("the rebooking found a free time");
  }
};

struct SQLiteRebooking : Rebooking {
  SQLiteRebooking() {
    dir = std::filesystem::temp_directory_path() / ("sv-bench-rebook-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    setUp(Ctx());
  }
  // The database is closed before its directory is removed.
  ~SQLiteRebooking() {
    appointments.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

struct PostgresRebooking : Rebooking {
  PostgresRebooking() : database("sv_bench_rebook_") {
    db = database.app();
    std::tie(clinic, std::ignore) = store::Register(Ctx(), *db, "Bench Clinic", "Desk", "desk@example.in", "");
    // setUp() runs bound to the clinic, so its rows belong to the one the benchmark binds to
    // later.
    auto [ctx, release] = db->Bind(Ctx(), clinic);
    setUp(ctx);
    release();
    // Gives the planner statistics on the freshly filled tables; otherwise it would plan without
    // knowing their sizes.
    database.migration()->Exec(Ctx(), "ANALYZE");
  }
  // `database` belongs to this struct and `db` to the base, whose members are destroyed later.
  // Without the reset here, the handle would still be open when `database` is destroyed.
  ~PostgresRebooking() {
    appointments.reset();
    db.reset();
  }
  bench::PgDatabase database;
};

void BM_Rebook_SQLite(benchmark::State& s) {
  // Built on the first call and kept for the later ones, so the set-up stays out of the timed
  // loop.
  static SQLiteRebooking st;
  Ctx ctx;
  for (auto _ : s) st.rebook(ctx);
  s.SetItemsProcessed(s.iterations());
}

void BM_Rebook_Postgres(benchmark::State& s) {
  static PostgresRebooking st;
  for (auto _ : s) {
    // Each iteration binds and releases as part of the measured time, which the SQLite case does
    // not do.
    auto [ctx, release] = st.db->Bind(Ctx(), st.clinic);
    st.rebook(ctx);
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_Rebook_SQLite", BM_Rebook_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime();
  // Registering by hand instead of by macro lets the PostgreSQL case exist only where there is a
  // server for it.
  if (bench::havePostgres()) {
    benchmark::RegisterBenchmark("BM_Rebook_Postgres", BM_Rebook_Postgres)->Unit(benchmark::kMillisecond)->UseRealTime();
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/rebook_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
