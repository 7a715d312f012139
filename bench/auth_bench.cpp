// The costs of signing in and of the session look-up that every signed-in request pays: one
// bcrypt comparison at cost 10 (what a sign-in spends), the token's hash, and Lookup against a
// real SQLite file (one query by the token and the person's held roles).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "auth/auth.hpp"
#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"

namespace {

using namespace sv;

void BM_BcryptCompareCost10(benchmark::State& state) {
  static const std::string hash = auth::HashPIN("246810");
  for (auto _ : state) benchmark::DoNotOptimize(auth::bcryptMatches(hash, "246810"));
}
BENCHMARK(BM_BcryptCompareCost10)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_TokenHash(benchmark::State& state) {
  const std::string token(43, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(auth::TokenHash(token));
}
BENCHMARK(BM_TokenHash);

void BM_Lookup(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sv-auth-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return state.SkipWithError("mkdtemp failed");
  Ctx ctx;
  {
    auto db = store::sqlite::Open(ctx, tmpl + "/sorvantile.db");
    store::sqlite::Migrate(ctx, *db);
    auto id = db->InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES ('Asha', 'doctor', ?)",
                           auth::HashPIN("246810"));
    auth::Service service(*db);
    service.WithLogger(Logger([](std::string_view) {}));
    auto token = service.SignIn(ctx, id, "246810", "bench", "127.0.0.1").token;
    for (auto _ : state) benchmark::DoNotOptimize(service.Lookup(ctx, token));
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_Lookup);

}  // namespace

BENCHMARK_MAIN();
