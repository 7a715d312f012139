// Reading analyser messages: a 14-result HL7 ORU^R01 and a framed ASTM transmission of 14 results
// read into results, each beside the floor of any reader, a memchr split of the same bytes into
// lines and fields (bench/analyser_run).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "analyser/message.hpp"

namespace {

std::string message(const char* name) {
  std::ifstream in(std::string(SV_BENCH_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& hl7() {
  static const std::string m = message("analyser_oru.hl7");
  return m;
}
const std::string& astm() {
  static const std::string m = message("analyser_results.astm");
  return m;
}

// Every line cut at CR or LF and every field at "|", touching each byte once.
std::size_t memchrSplit(const std::string& text) {
  std::size_t fields = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
    const char* lineEnd = cr ? cr : end;
    for (const char* f = p; f < lineEnd; ++fields) {
      const char* bar = static_cast<const char*>(std::memchr(f, '|', lineEnd - f));
      f = bar ? bar + 1 : lineEnd;
    }
    p = lineEnd + 1;
  }
  return fields;
}

void run(benchmark::State& state, const std::string& text, bool parse, const char* protocol) {
  for (auto _ : state) {
    if (parse) {
      auto results = sv::analyser::Parse(protocol, text);
      benchmark::DoNotOptimize(results.data());
    } else {
      benchmark::DoNotOptimize(memchrSplit(text));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_HL7_Parse(benchmark::State& s) { run(s, hl7(), true, "hl7"); }
void BM_HL7_MemchrSplit(benchmark::State& s) { run(s, hl7(), false, "hl7"); }
void BM_ASTM_Parse(benchmark::State& s) { run(s, astm(), true, "astm"); }
void BM_ASTM_MemchrSplit(benchmark::State& s) { run(s, astm(), false, "astm"); }
BENCHMARK(BM_HL7_Parse);
BENCHMARK(BM_HL7_MemchrSplit);
BENCHMARK(BM_ASTM_Parse);
BENCHMARK(BM_ASTM_MemchrSplit);

}  // namespace

BENCHMARK_MAIN();
