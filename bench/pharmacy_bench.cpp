// Taking stock at 8 counters at once on SQLite and on PostgreSQL bound to a clinic: each move is
// the batch choice (first expiry holding the quantity) and the guarded move with its ledger row,
// in one transaction, on one medicine of 20 batches, as a dispense or a casualty close takes it.
//
// PostgreSQL runs only with the URLs of scripts/pg (bench/pharmacy_run starts it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "service/pharmacy.hpp"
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
  std::int64_t clinic = 0, staff = 0, medicine = 0;

  // One medicine of 20 batches a year apart in expiry, each deep enough for any run.
  void stock(const Ctx& ctx) {
    pharmacy = std::make_unique<service::Pharmacy>(*db);
    medicine = service::SaveMedicine(ctx, *db, {.name = "Paracetamol 500", .mrpPaise = 200});
    auto supplier = service::SaveSupplier(ctx, *db, {.name = "Medline"});
    service::PurchaseRequest in{.supplierId = supplier, .invoiceNo = "INV-1", .invoiceDate = "", .confirm = true};
    for (int i = 0; i < kBatches; ++i)
      in.lines.push_back({.medicineId = medicine, .batch = fmt::format("B{:02d}", i),
                          .expiry = fmt::format("{}-06", 2030 + i), .qty = 100'000'000,
                          .costPaise = Paise(100), .mrpPaise = Paise(200)});
    pharmacy->ReceiveStock(ctx, staff, in);
  }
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

struct SQLiteShelf : Shelf {
  SQLiteShelf() {
    dir = std::filesystem::temp_directory_path() / ("sv-bench-pharmacy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = store::sqlite::Open(Ctx(), (dir / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    staff = db->InsertID(Ctx(), nullptr, "INSERT INTO staff (name, role, pin_hash) VALUES ('Counter', 'pharmacist', '')");
    stock(Ctx());
  }
  ~SQLiteShelf() {
    pharmacy.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

struct PostgresShelf : Shelf {
  PostgresShelf() : database("sv_bench_pharmacy_") {
    db = database.app();
    std::tie(clinic, staff) = store::Register(Ctx(), *db, "Bench Clinic", "Counter", "counter@example.in", "");
    auto [ctx, release] = db->Bind(Ctx(), clinic);
    stock(ctx);
    release();
  }
  ~PostgresShelf() {
    pharmacy.reset();
    db.reset();
  }
  bench::PgDatabase database;
};

void BM_Take_SQLite(benchmark::State& s) {
  static SQLiteShelf shelf;
  Ctx ctx;
  std::int64_t n = 0;
  for (auto _ : s) shelf.take(ctx, ++n);
  s.SetItemsProcessed(s.iterations());
}

void BM_Take_Postgres(benchmark::State& s) {
  static PostgresShelf shelf;
  std::int64_t n = 0;
  for (auto _ : s) {
    auto [ctx, release] = shelf.db->Bind(Ctx(), shelf.clinic);
    shelf.take(ctx, ++n);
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
  if (bench::havePostgres())
    add("BM_Take_Postgres", BM_Take_Postgres);
  else
    std::fprintf(stderr, "PostgreSQL left out: run bench/pharmacy_run, which starts it\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
