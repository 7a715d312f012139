// The PDF writer drawn warm (the built-in fonts already read): a three-page letterhead sheet,
// a sheet of 200 names in the nine Indian scripts, and 100 sample labels with their barcodes in
// one document, each drawn, shaped and written out.
#include <benchmark/benchmark.h>

#include "pdf/labels.hpp"
#include "pdf/sheet.hpp"

namespace {

using namespace sv::pdf;

Paper paper() {
  Paper p;
  p.ClinicName = "Asha Clinic";
  p.Subtitle = "12 MG Road, Pune 411001 · Ph 020 555 0101";
  p.Registration = "MH-1234";
  p.Footer = "Open 9 AM to 5 PM";
  p.CreditLine = "Powered by Sorvantile";
  return p;
}

void BM_LetterheadSheet3Pages(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = newSheet("March 2026", paper());
    s->header("PATIENT REGISTER", "March 2026", "130 visits");
    s->doc->setFont(s->body, false, 8);
    for (int i = 0; i < 130; ++i) {
      s->room(5);
      s->doc->cell(30, 5, "P-" + std::to_string(10000 + i), true);
      s->doc->cell(80, 5, "Ravi Kumar Sharma, 34 M", true);
      s->doc->cell(0, 5, "₹1,500.00", true, Next::NewLine, Align::Right);
    }
    bytes = output(*s->doc, "register.pdf").Body.size();
  }
  state.counters["pages"] = 3;
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_LetterheadSheet3Pages)->Unit(benchmark::kMillisecond);

void BM_NamesSheet200(benchmark::State& state) {
  const std::vector<std::string> names = {
      "राम कुमार", "முருகன்", "রহিম", "ਗੁਰਪ੍ਰੀਤ", "ભાવેશ", "ପ୍ରିୟା", "శ్రీనివాస్", "ಕೃಷ್ಣ", "മീര",
  };
  for (auto _ : state) {
    auto s = newSheet("", paper());
    s->header("NAMES", "", "");
    s->doc->setFont(s->body, false, 9);
    for (int i = 0; i < 200; ++i)
      s->doc->cell(s->w / 2, 5, names[i % names.size()], false, i % 2 ? Next::NewLine : Next::Right);
    benchmark::DoNotOptimize(output(*s->doc, "names.pdf"));
  }
  state.counters["names"] = benchmark::Counter(200.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NamesSheet200)->Unit(benchmark::kMillisecond);

void BM_SampleLabels100(benchmark::State& state) {
  const std::vector<std::string> names = {"Ravi Kumar Sharma", "सुनीता देवी", "செல்வி முருகன்", "Meena Iyer"};
  std::vector<SampleLabel> labels;
  for (int i = 0; i < 100; ++i)
    labels.push_back({names[i % names.size()], "34 F", "S-20260316-" + std::to_string(1000 + i), "EDTA (lavender)",
                      "CBC, ESR, Peripheral smear", "16 Mar 2026, 9:05 AM"});
  std::size_t bytes = 0;
  for (auto _ : state) bytes = SampleLabels(labels).Body.size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_SampleLabels100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
