// Money documents drawn warm (the built-in fonts already read): an A4 bill of 20 lines, drawn and
// written out. bench/bill_run prints it beside chromium printing an HTML copy of the same bill;
// bench/bill_http_run prints the ten-line bill beside the server printing it from its records.
#include <benchmark/benchmark.h>

#include "pdf/bill.hpp"
#include "unit/pdf/support.hpp"

namespace {

using namespace sv;
using namespace sv::pdf;

// The bill bench/bill_run writes again as HTML, and bench/bill_http_run seeds (ten lines): keep
// them in step.
Receipt billOf(int lines) {
  Receipt r = test::bill();
  r.Lines.clear();
  r.Doctor = "Dr Anil Rao";
  r.DoctorQuals = "MBBS, MD";
  r.Token = "T-007";
  r.CollectedBy = "Meera";
  for (int i = 1; i <= lines; ++i)
    r.Lines.push_back({.Description = "Investigation " + std::to_string(i) + ", complete blood count",
                       .Qty = 1 + i % 3,
                       .UnitPrice = Paise(25000),
                       .Amount = Paise(25000 * (1 + i % 3))});
  Paise total;
  for (auto& l : r.Lines) total += l.Amount;
  r.Subtotal = r.Total = total;
  return r;
}

void BM_A4Bill20Lines(benchmark::State& state) {
  const Receipt r = billOf(20);
  std::size_t bytes = A4Bill(r).Body.size();  // warm: fonts read, faces opened
  for (auto _ : state) bytes = A4Bill(r).Body.size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_A4Bill20Lines)->Unit(benchmark::kMillisecond);

void BM_A4Bill10Lines(benchmark::State& state) {
  const Receipt r = billOf(10);
  std::size_t bytes = A4Bill(r).Body.size();
  for (auto _ : state) bytes = A4Bill(r).Body.size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_A4Bill10Lines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
