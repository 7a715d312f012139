// The till shift of a busy day: 2,500 bills each paid half in cash and half by UPI (5,000
// payments) and 50 credit notes, read back as the counter's summary, on SQLite and on
// PostgreSQL bound to a clinic.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/shift_run starts it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/ctx.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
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

// Bills sit ten seconds apart going back from noon, so the last is 24,990 seconds earlier, at
// 05:03:30. Past 4,321 bills the seed would spill into the day before.
constexpr int kBills = 2500;
constexpr int kCreditNotes = 50;

// Noon of one clinic day, so that every payment of the seed falls within it.
struct Noon final : Clock {
  Time now() const override { return *startOfDay("2026-10-12") + std::chrono::hours(12); }
};

// What both databases share. A derived constructor must set db and staff before calling seed,
// which builds the services on that handle and writes staff into the payments.
struct Till {
  realtime::Hub hub{Logger([](std::string_view) {})};
  Noon clock;
  std::unique_ptr<DB> db;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Reception> reception;
  std::int64_t clinic = 0, staff = 0;

  void seed(const Ctx& ctx) {
    // Billing comes first because Reception is built from it. Both get the fixed clock, the same
    // one that dates the rows below.
    billing = std::make_unique<service::Billing>(*db, hub, clock, service::BillingNeighbours{});
    reception = std::make_unique<service::Reception>(*db, hub, *billing, clock);
    auto patient = db->InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Ravi', '')");
    const Time noon = clock.now();
    db->InTx(ctx, [&](store::Tx& tx) {
      for (int i = 0; i < kBills; ++i) {
        const Time at = noon - std::chrono::seconds(10 * i);
        auto bill = tx.InsertID(ctx,
                                "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise, "
                                "paid_at, created_at) VALUES (?, ?, 'paid', 60000, 60000, ?, ?)",
                                "IN-" + std::to_string(i), patient, at, at);
        auto line = tx.InsertID(ctx,
                                "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, "
                                "amount_paise) VALUES (?, 'Dressing', 'procedure', 60000, 60000)",
                                bill);
        // 30,000 in each mode adds up to the bill's 60,000 and gives two payment rows a bill, the
        // count that read checks.
        for (const char* mode : {"cash", "upi"})
          tx.Exec(ctx,
                  "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) "
                  "VALUES (?, ?, 30000, ?, ?)",
                  bill, mode, staff, at);
        // The notes go to the first 50 bills, the latest of the day: from noon back to 11:51:50,
        // each for 1,000 of its bill's 60,000.
        if (i < kCreditNotes) {
          auto note = tx.InsertID(ctx,
                                  "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, "
                                  "given_by, approved_by, created_at) VALUES (?, ?, 'reception', 'cash', 1000, "
                                  "'mistake', ?, ?, ?)",
                                  "CN-" + std::to_string(i), bill, staff, staff, at);
          tx.Exec(ctx, "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, 1000)", note,
                  line);
        }
      }
    });
  }
  void read(const Ctx& ctx, benchmark::State& s) {
    auto sum = reception->Shift(ctx, staff, "reception");
    // 2 * 2,500 = 5,000 payments. A read that missed some of them would do less work and look
    // fast, so it is reported as an error.
    if (sum.payments != 2 * kBills) s.SkipWithError("the shift did not count the day's payments");
  }
};

struct SQLiteTill : Till {
  SQLiteTill() {
    dir = std::filesystem::temp_directory_path() / ("sv-bench-shift-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    staff = db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Desk', 'receptionist', '')");
    seed(Ctx());
  }
  ~SQLiteTill() {
    // The base's members outlive this body, so the handle is let go here by hand, after the
    // services built on it and before the folder with its file is removed.
    reception.reset();
    billing.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

struct PostgresTill : Till {
  PostgresTill() : database("sv_bench_shift_") {
    db = database.app();
    std::tie(clinic, staff) = store::Register(Ctx(), *db, "Bench Clinic", "Desk", "desk@example.in", "");
    auto [ctx, release] = db->Bind(Ctx(), clinic);
    seed(ctx);
    release();
  }
  ~PostgresTill() {
    // The database member belongs to this struct and is destroyed before the base's db, so the
    // services and the handle have to go first.
    reception.reset();
    billing.reset();
    db.reset();
  }
  bench::PgDatabase database;
};

void BM_Shift_SQLite(benchmark::State& s) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the day is seeded once, outside the timed loop.
  static SQLiteTill till;
  Ctx ctx;
  for (auto _ : s) till.read(ctx, s);
  s.SetItemsProcessed(s.iterations());
}

void BM_Shift_Postgres(benchmark::State& s) {
  static PostgresTill till;
  for (auto _ : s) {
    // Bind and release are inside the loop, so their cost is part of each timed read.
    auto [ctx, release] = till.db->Bind(Ctx(), till.clinic);
    till.read(ctx, s);
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_Shift_SQLite", BM_Shift_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime();
  if (bench::havePostgres()) {
    // Real time matters here: the server works in a process of its own, whose work this one's CPU
    // time leaves out.
    benchmark::RegisterBenchmark("BM_Shift_Postgres", BM_Shift_Postgres)->Unit(benchmark::kMillisecond)->UseRealTime();
  } else {
    std::fprintf(stderr, "PostgreSQL left out: run bench/shift_run, which starts it\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
