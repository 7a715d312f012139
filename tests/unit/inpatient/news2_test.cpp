// The early-warning score at the edges of each band, and the risk each total leads to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/inpatient/news2.hpp"

namespace sv::service {
namespace {

// A set of observations, all normal unless a case says otherwise.
struct Obs {
  // With these defaults a case names only the field it moves, so {.resp = 8} scores 3 from
  // respiration alone and the other fields add 0.
  std::optional<std::int64_t> resp = 16, spo2 = 97;
  std::optional<bool> oxygen = false;
  std::optional<std::int64_t> systolic = 120, pulse = 70;
  std::string avpu = "A";
  std::optional<double> temp = 98.6;
};

// Passes the fields by position; resp, spo2, systolic and pulse share one type, so swapping two of
// them would still compile and would silently score the wrong bands.
News2 score(const Obs& o) { return ScoreNews2(o.resp, o.spo2, o.oxygen, o.systolic, o.pulse, o.avpu, o.temp); }

TEST(News2, EachParameterAtTheEdgesOfItsBands) {
  struct Case {
    const char* what;
    Obs obs;
    std::int64_t score;
    bool red;
  };
  // Most rows sit on either side of a threshold, such as respiration 8 for 3 points and 9 for 1.
  // Each moves one parameter at most, so the total is that parameter's own score, and red goes
  // with a single 3.
  const Case cases[] = {
      {"all normal", {}, 0, false},
      {"respiration 8", {.resp = 8}, 3, true},
      {"respiration 9", {.resp = 9}, 1, false},
      {"respiration 20", {.resp = 20}, 0, false},
      {"respiration 21", {.resp = 21}, 2, false},
      {"respiration 25", {.resp = 25}, 3, true},
      {"SpO2 96", {.spo2 = 96}, 0, false},
      {"SpO2 95", {.spo2 = 95}, 1, false},
      {"SpO2 93", {.spo2 = 93}, 2, false},
      {"SpO2 91", {.spo2 = 91}, 3, true},
      {"systolic 219", {.systolic = 219}, 0, false},
      {"systolic 220", {.systolic = 220}, 3, true},
      {"systolic 90", {.systolic = 90}, 3, true},
      {"systolic 91", {.systolic = 91}, 2, false},
      {"pulse 40", {.pulse = 40}, 3, true},
      {"pulse 41", {.pulse = 41}, 1, false},
      {"pulse 130", {.pulse = 130}, 2, false},
      {"pulse 131", {.pulse = 131}, 3, true},
      {"on oxygen", {.oxygen = true}, 2, false},
      {"C", {.avpu = "C"}, 3, true},
      {"V", {.avpu = "V"}, 3, true},
      {"U", {.avpu = "U"}, 3, true},
      {"95.0 F", {.temp = 95.0}, 3, true},
      {"95.1 F", {.temp = 95.1}, 1, false},
      {"96.8 F", {.temp = 96.8}, 1, false},
      {"96.9 F", {.temp = 96.9}, 0, false},
      {"100.4 F", {.temp = 100.4}, 0, false},
      {"100.5 F", {.temp = 100.5}, 1, false},
      {"102.2 F", {.temp = 102.2}, 1, false},
      {"102.3 F", {.temp = 102.3}, 2, false},
  };
  for (const auto& c : cases) {
    const auto n = score(c.obs);
    EXPECT_EQ(n.score, c.score) << c.what;
    EXPECT_EQ(n.red, c.red) << c.what;
    // Even the extreme values count as present and known, so the set stays complete.
    EXPECT_TRUE(n.complete) << c.what;
  }
}

TEST(News2, TheTotalGivesTheRiskTheIntervalAndWhetherToTellTheDoctor) {
  struct Case {
    const char* what;
    Obs obs;
    std::int64_t score;
    const char* risk;
    double hours;
    bool tell;
  };
  // The medium and high totals add up without a 3: respiration 21 and SpO2 93 give 2 each, and
  // pulse 95 adds 1 for 5 or pulse 115 adds 2 for 6. Oxygen adds 2 to the 5 for 7. Pulse 35
  // reaches only 3, but as a red score it still tells the doctor.
  const Case cases[] = {
      {"all normal", {}, 0, "low", 12, false},
      {"oxygen alone", {.oxygen = true}, 2, "low", 4, false},
      {"one red: pulse 35", {.pulse = 35}, 3, "low-medium", 1, true},
      {"5 without red", {.resp = 21, .spo2 = 93, .pulse = 95}, 5, "medium", 1, true},
      {"6 without red", {.resp = 21, .spo2 = 93, .pulse = 115}, 6, "medium", 1, true},
      {"7", {.resp = 21, .spo2 = 93, .oxygen = true, .pulse = 95}, 7, "high", 0.5, true},
  };
  for (const auto& c : cases) {
    const auto n = score(c.obs);
    EXPECT_EQ(n.score, c.score) << c.what;
    EXPECT_EQ(n.risk, c.risk) << c.what;
    EXPECT_EQ(n.everyHours, c.hours) << c.what;
    EXPECT_EQ(n.tellDoctor, c.tell) << c.what;
  }
}

TEST(News2, WhatIsMissingOrUnknownAddsNothingAndLeavesTheSetIncomplete) {
  // An empty set gets the same risk and interval as a normal one; only complete tells them apart.
  const auto none = ScoreNews2({}, {}, {}, {}, {}, "", {});
  EXPECT_EQ(none.score, 0);
  EXPECT_FALSE(none.complete);
  EXPECT_FALSE(none.red);
  EXPECT_EQ(none.risk, "low");
  EXPECT_EQ(none.everyHours, 12);
  EXPECT_FALSE(none.tellDoctor);

  // The other observations are normal here, so avpu alone makes the set incomplete. Lower case and
  // whole words are not recognised.
  for (const char* avpu : {"a", "alert", "", "X"}) {
    const auto n = score({.avpu = avpu});
    EXPECT_EQ(n.score, 0) << avpu;
    EXPECT_FALSE(n.complete) << avpu;
  }

  // A red score counts even when the rest is missing: pulse 140 lies above the 131 edge.
  const auto pulseOnly = ScoreNews2({}, {}, {}, {}, 140, "", {});
  EXPECT_EQ(pulseOnly.score, 3);
  EXPECT_TRUE(pulseOnly.red);
  EXPECT_EQ(pulseOnly.risk, "low-medium");
  EXPECT_FALSE(pulseOnly.complete);
  EXPECT_TRUE(pulseOnly.tellDoctor);
}

}  // namespace
}  // namespace sv::service
