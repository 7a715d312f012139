/*
 * Makes a synthetic twelve-lead ECG as a DICOM object and, separately, paints a Waveform onto ECG
 * paper. sampleECG wraps the counts from ecgSamples, which scales one beat formula by a gain for
 * each lead, in the elements that describe them. drawECG fills in the grid and calls trace for
 * each cell and for the strip below, at 125 pixels a second and 50 pixels a millivolt. The order
 * of kLeads ties the channel descriptions to the interleaved samples, so the two must change
 * together.
 */
#include "imaging/ecg.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/time.hpp"
#include "dicomenc/dicomenc.hpp"
#include "imaging/samples.hpp"

namespace sv::imaging {

namespace {

using dicomenc::Elem;
using dicomenc::Item;

struct Lead {
  const char* name;
  double gain;
};
// The order is the channel order of the sample object; drawECG picks channels by number, so
// channel 1, here II, becomes the strip at the bottom.
constexpr Lead kLeads[12] = {{"I", 0.7},  {"II", 1.0},  {"III", 0.4}, {"aVR", -0.8}, {"aVL", 0.3}, {"aVF", 0.6},
                             {"V1", -0.5}, {"V2", 0.2}, {"V3", 0.7},  {"V4", 1.2},   {"V5", 1.0}, {"V6", 0.8}};
// Ten seconds at the 500 samples a second that ecgSamples and sampleECG write out as literals.
constexpr int kSamples = 5000;

// The beat in millivolts at its position b (0 to 1) within 0.8 seconds: P, Q, R, S and T.
double beat(double b) {
  // A bell curve that is 1 at centre c and falls to 1/e at a distance w; the factors below give
  // each wave its height and sign.
  auto g = [&](double c, double w) { return std::exp(-((b - c) / w) * ((b - c) / w)); };
  return 0.15 * g(0.15, 0.03) - 0.12 * g(0.27, 0.008) + 1.1 * g(0.30, 0.012) - 0.28 * g(0.33, 0.01) +
         0.30 * g(0.55, 0.05);
}

Item code(std::string value, std::string scheme, std::string meaning) {
  return {Elem(0x00080100, "SH", std::move(value)), Elem(0x00080102, "SH", std::move(scheme)),
          Elem(0x00080104, "LO", std::move(meaning))};
}

constexpr images::RGBA kBackground{255, 250, 250, 255}, kSmall{248, 214, 214, 255}, kLarge{232, 160, 160, 255},
    kTrace{20, 20, 20, 255};

// Does no bounds check: x and y must lie inside the image, which trace tests and drawECG's loops
// ensure.
void set(images::Image& img, int x, int y, images::RGBA c) {
  auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

void trace(images::Image& img, const Waveform& w, std::size_t channel, int x0, int baseline, double t0, double t1) {
  // A waveform with fewer channels leaves the cell as bare grid.
  if (channel >= w.samples.size()) return;
  const auto& values = w.samples[channel];
  // The range is half open: at 500 samples a second, 2.5 to 5 seconds is samples 1250 to 2499. The
  // loop also stops where the channel's data does.
  auto first = static_cast<long long>(w.rate * t0), end = static_cast<long long>(w.rate * t1);
  bool started = false;
  int prev = 0;
  for (long long i = first; i < end && i < static_cast<long long>(values.size()); ++i) {
    // Sample 1375 at rate 500 is 0.25 s into a cell that starts at 2.5 s, so it lands 31 pixels
    // right of x0. At that rate about four samples share a column.
    int x = x0 + static_cast<int>(std::trunc((static_cast<double>(i) / w.rate - t0) * 125));
    // Values are in microvolts and rows count downward, so 1000 µV is drawn 50 pixels above the
    // baseline.
    int y = baseline - static_cast<int>(std::trunc(values[i] / 1000 * 50));
    if (started && prev >= 0 && x >= 0 && x < img.width) {
      // Fills the column from the previous height to this one, so steep strokes stay joined; rows
      // outside the picture are skipped. The first sample only sets `prev`.
      for (int row = std::min(prev, y); row <= std::max(prev, y); ++row)
        if (row >= 0 && row < img.height) set(img, x, row, kTrace);
    }
    started = true;
    prev = y;
  }
}

}  // namespace

// The samples are interleaved, the twelve leads of one instant side by side, in counts of 2.5 µV.
// A beat spans 400 samples: sample 120 falls at b = 0.30, the peak, where lead II is just under
// 1.1 mV and is stored as 439.
std::vector<std::int16_t> ecgSamples() {
  std::vector<std::int16_t> out(static_cast<std::size_t>(kSamples) * 12);
  for (int i = 0; i < kSamples; ++i) {
    double b = std::fmod(i / 500.0, 0.8) / 0.8;
    double mv = beat(b);
    for (int j = 0; j < 12; ++j)
      out[static_cast<std::size_t>(i) * 12 + j] = static_cast<std::int16_t>(std::trunc(mv * kLeads[j].gain * 1000 / 2.5));
  }
  return out;
}

std::string sampleECG(std::string_view patientName, std::string_view patientID, std::string_view accession) {
  constexpr std::string_view kClass = "1.2.840.10008.5.1.4.1.1.9.1.1";
  LocalParts now = localParts(systemClock.now());
  std::string instance = newUID(), study = newUID(), series = newUID();

  // Each channel declares the 2.5 microvolt step by which ecgSamples divides, so a stored 439
  // reads back as 1097.5 µV. Changing one without the other would alter the heights.
  std::vector<Item> channels;
  for (int k = 1; k <= 12; ++k) {
    channels.push_back({
        Elem(0x003A0208, "SQ", std::vector<Item>{code("5.6.3-9-" + std::to_string(k), "SCPECG",
                                                      std::string("Lead ") + kLeads[k - 1].name)}),
        Elem(0x003A0210, "DS", std::string("2.5")),
        Elem(0x003A0211, "SQ", std::vector<Item>{code("uV", "UCUM", "microvolt")}),
        Elem(0x003A0212, "DS", std::string("1")),
        Elem(0x003A0213, "DS", std::string("0")),
        Elem(0x003A0215, "DS", std::string("0")),
        Elem(0x003A021A, "US", std::uint16_t{16}),
    });
  }
  auto samples = ecgSamples();
  std::string data;
  data.reserve(samples.size() * 2);
  for (auto v : samples) {
    // Made unsigned so that the shift brings in no sign bits; the low byte goes first whatever the
    // host's order, so -2 is written as FE FF.
    auto u = static_cast<std::uint16_t>(v);
    data.push_back(static_cast<char>(u & 0xFF));
    data.push_back(static_cast<char>(u >> 8));
  }
  // The channel count, sample count and 16-bit width must agree with `data`: 5000 × 12 samples of
  // 2 bytes make 120,000 bytes.
  Item waveform = {
      Elem(0x003A0004, "CS", std::string("ORIGINAL")),
      Elem(0x003A0005, "US", std::uint16_t{12}),
      Elem(0x003A0010, "UL", std::uint32_t{kSamples}),
      Elem(0x003A001A, "DS", std::string("500")),
      Elem(0x003A0020, "SH", std::string("RHYTHM")),
      Elem(0x003A0200, "SQ", std::move(channels)),
      Elem(0x54001004, "US", std::uint16_t{16}),
      Elem(0x54001006, "CS", std::string("SS")),
      Elem(0x54001010, "OW", dicomenc::Bytes{std::move(data)}),
  };
  // The elements stand in ascending tag order, as DICOM asks of a data set; a new one belongs at
  // its place in that order.
  std::vector<Elem> ds = {
      Elem(0x00080005, "CS", std::string("ISO_IR 192")),  // the title and names are UTF-8
      Elem(0x00080016, "UI", std::string(kClass)),
      Elem(0x00080018, "UI", instance),
      Elem(0x00080020, "DA", fmt::format("{:04}{:02}{:02}", now.year, now.month, now.day)),
      Elem(0x00080030, "TM", fmt::format("{:02}{:02}{:02}", now.hour, now.minute, now.second)),
      Elem(0x00080050, "SH", std::string(accession)),
      Elem(0x00080060, "CS", std::string("ECG")),
      Elem(0x00080070, "LO", std::string("Sorvantile mock device")),
      Elem(0x00080080, "LO", std::string("SORVANTILE-MOCK")),
      Elem(0x0008103E, "LO", std::string(sampleTitles[3].second)),
      Elem(0x00081090, "LO", std::string("Sample ecg")),
      Elem(0x00100010, "PN", std::string(patientName)),
      Elem(0x00100020, "LO", std::string(patientID)),
      Elem(0x0020000D, "UI", study),
      Elem(0x0020000E, "UI", series),
      Elem(0x00200013, "IS", std::string("1")),
      Elem(0x00204000, "LT", std::string("MOCK SAMPLE - not a patient tracing. Made by Sorvantile to try the viewer.")),
      Elem(0x54000100, "SQ", std::vector<Item>{std::move(waveform)}),
  };
  // The class and instance passed here are those in elements 00080016 and 00080018, so the wrapper
  // and the data set name the same object.
  return dicomenc::Part10(kClass, instance, "1.2.840.10008.1.2.1", dicomenc::Encode(ds, true));
}

images::Image drawECG(const Waveform& w) {
  images::Image img{ECGWidth, ECGHeight, std::vector<std::uint8_t>(static_cast<std::size_t>(ECGWidth) * ECGHeight * 4)};
  // Multiples of 25 are tested first because they are multiples of 5 too. At trace's scale a large
  // square is 0.2 s by 0.5 mV and a small one 0.04 s by 0.1 mV.
  for (int y = 0; y < ECGHeight; ++y)
    for (int x = 0; x < ECGWidth; ++x)
      set(img, x, y, x % 25 == 0 || y % 25 == 0 ? kLarge : x % 5 == 0 || y % 5 == 0 ? kSmall : kBackground);
  // Channels run down the columns: the top row shows 0, 3, 6 and 9. Each column shows its own 2.5
  // seconds, so time runs on from left to right; column 1 starts at x = 312 + 20 = 332.
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) {
      double t0 = 2.5 * k;
      trace(img, w, static_cast<std::size_t>(k * 3 + r), static_cast<int>(std::trunc(125 * t0)) + 20, r * 150 + 120, t0,
            t0 + 2.5);
    }
  }
  // Ten seconds take 1250 pixels, which with the margin of 20 on the left fits the width of 1290.
  trace(img, w, 1, 20, 570, 0, 10);
  return img;
}

}  // namespace sv::imaging
