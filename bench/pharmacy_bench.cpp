// Taking stock at 8 counters at once on SQLite and on PostgreSQL bound to a clinic: each move is
// the batch choice (first expiry holding the quantity) and the guarded move with its ledger row,
// in one transaction, on one medicine of 20 batches, as a dispense or a casualty close takes it.
// Then whole counter sales at 8 counters: a settled walk-in of three medicines, each sale the
// checks, the bill, its holds, the payment and the hand-over.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/pharmacy_run starts it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/pharmacy/dispensing.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "pg_database.hpp"

namespace {

using namespace sv;
using sv::store::DB;

constexpr int kCounters = 8;
constexpr int kBatches = 20;

struct Shelf {
  std::unique_ptr<DB> db;
  std::unique_ptr<service::Pharmacy> pharmacy;
  std::unique_ptr<realtime::Hub> hub;
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Dispensary> counter;
  std::int64_t clinic = 0, staff = 0, medicine = 0;
  std::vector<std::int64_t> sold;  // the three medicines of a counter sale

  // Medicines of 20 batches a year apart in expiry, each as deep as one receipt may make it:
  // 20 million units, more than any run takes two at a time.
  std::int64_t shelved(const Ctx& ctx, std::int64_t supplier, const std::string& name) {
    auto id = service::SaveMedicine(ctx, *db, {.name = name, .mrpPaise = 200});
    service::PurchaseRequest in{.supplierId = supplier, .invoiceNo = "INV-" + name, .invoiceDate = "",
                                .confirm = true};
    for (int i = 0; i < kBatches; ++i)
      in.lines.push_back({.medicineId = id, .batch = fmt::format("B{:02d}", i),
                          .expiry = fmt::format("{}-06", 2030 + i), .qty = service::MostStockMoved,
                          .costPaise = Paise(100), .mrpPaise = Paise(200)});
    pharmacy->ReceiveStock(ctx, staff, in);
    return id;
  }
  void stock(const Ctx& ctx) {
    pharmacy = std::make_unique<service::Pharmacy>(*db);
    hub = std::make_unique<realtime::Hub>(Logger([](std::string_view) {}));
    billing = std::make_unique<service::Billing>(*db, *hub, clock,
                                                 service::BillingNeighbours{.medicines = pharmacy.get()});
    counter = std::make_unique<service::Dispensary>(*db, *hub, *billing, clock);
    auto supplier = service::SaveSupplier(ctx, *db, {.name = "Medline"});
    medicine = shelved(ctx, supplier, "Paracetamol 500");
    sold = {medicine, shelved(ctx, supplier, "Cetirizine 10"), shelved(ctx, supplier, "Pantoprazole 40")};
  }
  void sell(const Ctx& ctx) {
    service::DispenseRequest in{.settle = true, .walkIn = true};
    for (auto m : sold) in.lines.push_back({.medicineId = m, .qty = 2});
    in.payment.mode = "cash";
    counter->Dispense(ctx, in, Staff{.id = staff, .name = "Counter"});
  }
  void drop() {
    counter.reset();
    billing.reset();
    hub.reset();
    pharmacy.reset();
    db.reset();
  }
  SystemClock clock;
  void take(const Ctx& ctx, std::int64_t invoice) {
    db->InTx(ctx, [&](store::Tx& tx) {
      store::On on(*db, tx);
      auto picked = pharmacy->pickBatch(ctx, on, medicine, 0, 2);
      pharmacy->moveStock(ctx, on,
                          service::StockMove{.medicineId = medicine, .batchId = picked.batchId, .delta = -2,
                                             .reason = "dispense", .refType = "invoice", .refId = invoice,
                                             .staffId = staff});
    });
  }
};

// Each benchmark's shelf in a folder (or a database) of its own: both live to the end of the run.
struct SQLiteShelf : Shelf {
  explicit SQLiteShelf(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    staff = db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Counter', 'pharmacist', '')");
    stock(Ctx());
  }
  ~SQLiteShelf() {
    drop();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

struct PostgresShelf : Shelf {
  explicit PostgresShelf(const std::string& prefix) : database(prefix) {
    db = database.app();
    std::tie(clinic, staff) = store::Register(Ctx(), *db, "Bench Clinic", "Counter", "counter@example.in", "");
    auto [ctx, release] = db->Bind(Ctx(), clinic);
    stock(ctx);
    release();
  }
  ~PostgresShelf() { drop(); }
  bench::PgDatabase database;
};

void BM_Take_SQLite(benchmark::State& s) {
  static SQLiteShelf shelf("sv-bench-pharmacy-take-");
  Ctx ctx;
  std::int64_t n = 0;
  for (auto _ : s) shelf.take(ctx, ++n);
  s.SetItemsProcessed(s.iterations());
}

void BM_Take_Postgres(benchmark::State& s) {
  static PostgresShelf shelf("sv_bench_pharmacy_take_");
  std::int64_t n = 0;
  for (auto _ : s) {
    auto [ctx, release] = shelf.db->Bind(Ctx(), shelf.clinic);
    shelf.take(ctx, ++n);
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

void BM_Sell_SQLite(benchmark::State& s) {
  static SQLiteShelf shelf("sv-bench-pharmacy-sell-");
  for (auto _ : s) shelf.sell(Ctx());
  s.SetItemsProcessed(s.iterations());
}

void BM_Sell_Postgres(benchmark::State& s) {
  static PostgresShelf shelf("sv_bench_pharmacy_sell_");
  for (auto _ : s) {
    auto [ctx, release] = shelf.db->Bind(Ctx(), shelf.clinic);
    shelf.sell(ctx);
    release();
  }
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Threads(kCounters)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  add("BM_Take_SQLite", BM_Take_SQLite);
  add("BM_Sell_SQLite", BM_Sell_SQLite);
  if (bench::havePostgres()) {
    add("BM_Take_Postgres", BM_Take_Postgres);
    add("BM_Sell_Postgres", BM_Sell_Postgres);
  } else
    std::fprintf(stderr, "PostgreSQL left out: run bench/pharmacy_run, which starts it\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
