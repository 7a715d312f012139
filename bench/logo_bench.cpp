// scaleLogo of a camera-sized JPEG (4000 × 3000) down to 512 px: what an upload of a photographed
// logo costs before it is stored.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "modules/documents/branding.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

// Callback for the JPEG writer. It may be called several times for one picture, each time with the
// next piece, so it appends; context must point to the std::string that collects them.
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

std::string photo(int w, int h) {
  std::vector<unsigned char> px(std::size_t(w) * std::size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows lie one after another, three bytes a pixel: at width 4000, x = 1 and y = 2 start at
      // byte (8000 + 1) * 3 = 24003.
      auto* p = px.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3;
      // The gradients stay within a byte: x = 3999 of 4000 gives 254.
      p[0] = static_cast<unsigned char>(x * 255 / w), p[1] = static_cast<unsigned char>(y * 255 / h), p[2] = 90;
    }
  std::string out;
  stbi_write_jpg_to_func(appendTo, &out, w, h, 3, px.data(), 90);
  return out;
}

void BM_ScaleLogo_JPEG4000x3000(benchmark::State& state) {
  // Encoded once, before the loop, so the time is scaleLogo's alone.
  const auto jpeg = photo(4000, 3000);
  for (auto _ : state) {
    auto scaled = sv::service::scaleLogo(sv::Ctx(), jpeg, "image/jpeg");
    benchmark::DoNotOptimize(scaled.bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScaleLogo_JPEG4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
