#pragma once
// Sample objects for trying the viewer and the DICOM path without a machine: a chest X-ray, an
// abdominal ultrasound loop, a beating-heart echo loop and a 12-lead resting ECG, each a Part 10
// file made for one study, each saying in its own elements that it is not a patient image.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv::imaging {

// The kinds of sample and their titles (the Series Description).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> sampleTitles = {{
    {"xray", "Sample X-ray — chest PA"},
    {"ultrasound", "Sample ultrasound — abdomen, a loop"},
    {"echo", "Sample echo — a beating loop"},
    {"ecg", "Sample ECG — 12 leads"},
}};

// A Part 10 file of the kind for the study's patient and accession number; `no sample "kind"`
// for a kind that is none of the above.
std::string Sample(std::string_view kind, std::string_view patientName, std::string_view patientID,
                   std::string_view accession);

// The "ecg" kind: written by our own encoder.
std::string sampleECG(std::string_view patientName, std::string_view patientID, std::string_view accession);

// The ECG's 60,000 samples, interleaved by lead (sample i of lead j at i * 12 + j), in steps of
// 2.5 microvolts.
std::vector<std::int16_t> ecgSamples();

// "2.25." and a uniform 122-bit number from the secure source.
std::string newUID();

// One 12-bit frame of a posteroanterior chest radiograph, the same on every call.
std::vector<std::uint16_t> chestXray(int rows, int columns);

// One 8-bit frame of an ultrasound sector: frame i of a loop of n, with the beating heart or the
// abdomen's cyst.
std::vector<std::uint8_t> sector(int rows, int columns, int i, int n, bool heart);

}  // namespace sv::imaging
