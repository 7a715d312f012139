// Previews of the sample studies: every frame read from the file, drawn, reduced to 1024 px and
// encoded as JPEG, beside the JPEG encoding alone of the same pictures (bench/imaging_run).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "imaging/frames.hpp"
#include "imaging/picture.hpp"
#include "imaging/samples.hpp"

namespace {

std::string sampleFile(const char* kind) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("sv-imaging-bench-" + std::to_string(::getpid()) + "-" + kind + ".dcm"))
                         .string();
  std::ofstream(path, std::ios::binary) << sv::imaging::Sample(kind, "Rao^Asha", "P-101", "RAD-7");
  return path;
}

void previews(benchmark::State& state, const char* kind, int frames) {
  std::string path = sampleFile(kind);
  for (auto _ : state) {
    auto shown = sv::imaging::Frames(path, 1024, frames, 0, 0);
    if (shown.error) state.SkipWithError(shown.error->message().c_str());
    for (const auto& p : shown.pictures) benchmark::DoNotOptimize(sv::imaging::JPEG(p));
  }
  state.SetItemsProcessed(state.iterations() * frames);
  std::filesystem::remove(path);
}

// The same pictures, drawn once beforehand: what the encoding alone costs.
void encodingOnly(benchmark::State& state, const char* kind, int frames) {
  std::string path = sampleFile(kind);
  auto shown = sv::imaging::Frames(path, 1024, frames, 0, 0);
  std::filesystem::remove(path);
  for (auto _ : state)
    for (const auto& p : shown.pictures) benchmark::DoNotOptimize(sv::imaging::JPEG(p));
  state.SetItemsProcessed(state.iterations() * frames);
}

void BM_EchoPreviews_Ours(benchmark::State& s) { previews(s, "echo", 30); }
void BM_EchoPreviews_JPEGOnly(benchmark::State& s) { encodingOnly(s, "echo", 30); }
void BM_XrayPreview_Ours(benchmark::State& s) { previews(s, "xray", 1); }
void BM_XrayPreview_JPEGOnly(benchmark::State& s) { encodingOnly(s, "xray", 1); }
BENCHMARK(BM_EchoPreviews_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoPreviews_JPEGOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XrayPreview_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XrayPreview_JPEGOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
