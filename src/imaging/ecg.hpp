#pragma once
// An ECG waveform drawn on ECG paper: twelve leads in three rows of four columns of 2.5 seconds
// each, and a ten-second rhythm strip of the second channel below. No text is drawn.

#include <vector>

#include "images/images.hpp"

namespace sv::imaging {

struct Waveform {
  double rate = 500;                          // samples a second
  std::vector<std::vector<double>> samples;  // a list per channel, in microvolts
};

inline constexpr int ECGWidth = 1290, ECGHeight = 640;

images::Image drawECG(const Waveform& w);

}  // namespace sv::imaging
