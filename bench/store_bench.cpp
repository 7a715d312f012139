// The placeholder rewrite that every PostgreSQL statement passes through, on a long statement
// with quoted literals, comments and GROUP_CONCAT.
#include <benchmark/benchmark.h>

#include <string>

#include "store/dialect.hpp"

namespace {

// Holds 122 question marks, of which 81 are placeholders: two on each of the 40 repeated lines and
// the LIMIT. The others sit inside a quoted literal, which the doubled quote does not end, or in
// the line comment, which its newline must close before the next condition.
std::string longStatement() {
  std::string sql =
      "SELECT i.id, i.number, p.name, GROUP_CONCAT(it.description, ', ') AS lines\n"
      "  FROM invoices i JOIN patients p ON p.id = i.patient_id\n"
      "  JOIN invoice_items it ON it.invoice_id = i.id\n"
      " WHERE i.status IN ('pending_payment', 'due') -- what is still owed?\n";
  for (int i = 0; i < 40; ++i)
    sql += "   AND (i.till = ? OR i.note LIKE 'it''s ?' OR i.created_at >= ?)\n";
  sql += " GROUP BY i.id, i.number, p.name ORDER BY i.created_at DESC LIMIT ?";
  return sql;
}

void BM_PostgresRebind(benchmark::State& s) {
  auto sql = longStatement();
  for (auto _ : s) benchmark::DoNotOptimize(sv::store::PostgresRebind(sql));
  s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(sql.size()));
}
BENCHMARK(BM_PostgresRebind);

void BM_PostgresRebindAndGroupConcat(benchmark::State& s) {
  auto sql = longStatement();
  // The second pass reads the first one's output, so the gap to BM_PostgresRebind is roughly its
  // cost.
  for (auto _ : s) benchmark::DoNotOptimize(sv::store::RewriteGroupConcat(sv::store::PostgresRebind(sql)));
  s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(sql.size()));
}
BENCHMARK(BM_PostgresRebindAndGroupConcat);

}  // namespace

BENCHMARK_MAIN();
