/*
 * Turns text into Code 128 bar and space widths and paints them into a box on a page. The encoder
 * works in whole modules and knows nothing of the page; the drawing scales its result to the width
 * given. An empty result from the encoder is how text that cannot be encoded reaches the drawing,
 * which then paints nothing and returns 0.
 */
#include "pdf/barcode.hpp"

#include <array>
#include <cmath>
#include <numeric>

namespace sv::pdf {
namespace {

// The published Code 128 patterns by symbol value: bar, space, bar, space, bar, space widths of
// 11 modules. 103-105 are the start characters, 106 the stop with its termination bar.
constexpr std::array<std::string_view, 107> patterns{
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};
constexpr unsigned startB = 104, stop = 106;
constexpr int quietModules = 10;

// The value indexes the table directly, so it must be at most 106.
void append(std::vector<std::uint8_t>& out, unsigned value) {
  for (char w : patterns[value]) out.push_back(std::uint8_t(w - '0'));
}

}  // namespace

std::vector<std::uint8_t> code128(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::uint8_t> out;
  // Six widths for the start, each character and the check symbol, and seven for the stop.
  out.reserve(6 * (text.size() + 2) + 7);
  append(out, startB);
  // The check sum starts at the start symbol's value and adds each character's value times its
  // place, counted from 1. For "AB" that is 104 + 33 × 1 + 34 × 2 = 205, and 205 mod 103 is 102.
  std::uint64_t sum = startB;
  std::uint64_t p = 1;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return {};
    unsigned value = c - 32;
    append(out, value);
    sum = (sum + p % 103 * value) % 103;
    ++p;
  }
  append(out, unsigned(sum));
  append(out, stop);
  return out;
}

double drawBarcode(Document& d, std::string_view text, double x, double y, double width, double height) {
  // Written as a negated list of what must hold, so that a NaN width or height, which fails every
  // comparison, is turned away too.
  if (!(std::isfinite(x) && std::isfinite(y) && width > 0 && height > 0 && std::isfinite(width) &&
        std::isfinite(height)))
    return 0;
  auto widths = code128(text);
  if (widths.empty()) return 0;
  const double modules = std::accumulate(widths.begin(), widths.end(), 0.0);
  // One character makes 46 modules, and the quiet zones bring that to 66, so a box 66 wide gives
  // modules 1 wide.
  const double module = width / (modules + 2 * quietModules);
  const Colour fill = d.fillColour();
  d.setFillColour({0, 0, 0});
  double at = x + quietModules * module;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    double w = widths[i] * module;
    // Symbols before the stop have six widths, so even places stay bars right across symbol
    // borders; spaces only move the position on.
    if (i % 2 == 0) d.rect(at, y, w, height, true, false);
    at += w;
  }
  d.setFillColour(fill);
  return height;
}

}  // namespace sv::pdf
