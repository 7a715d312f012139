// Numbers in their shortest decimal form.
#include <gtest/gtest.h>

#include <limits>

#include "domain/decimal.hpp"

namespace sv {
namespace {

// Seven digits before the point switch to an exponent, as 1500000 does and 999999 does not; so
// does 0.00001, but not 0.0001. 0.1 + 0.2 needs 17 digits to read back as the same double.
TEST(ShortestDecimal, ReadsLikeTheGeneralFormWithTheFewestDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1200 / 100.0, "12"},      {250 / 100.0, "2.5"},     {1500000, "1.5e+06"},   {999999, "999999"},
      {123456789, "1.23456789e+08"}, {0.1 + 0.2, "0.30000000000000004"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"},        {-2.5, "-2.5"},           {0, "0"},               {1e300, "1e+300"},
      {inf, "+Inf"},             {-inf, "-Inf"},           {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (auto& c : cases) EXPECT_EQ(shortestDecimal(c.v), c.text) << c.v;
}

// The digits are the same as above, but large and small values are written out with zeros: 1e21
// becomes a 1 and 21 zeros.
TEST(PlainDecimal, KeepsTheShortestDigitsWithoutAnExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {7.1, "7.1"},         {7, "7"},           {1500000, "1500000"}, {0.00001, "0.00001"},
      {-0.5, "-0.5"},       {0.1 + 0.2, "0.30000000000000004"},        {1e21, "1000000000000000000000"},
  };
  for (auto& c : cases) EXPECT_EQ(plainDecimal(c.v), c.text) << c.v;
}

// 2.125 is exact in binary, so it is a true half. EXPECT_EQ compares doubles exactly, so the
// result must be the very double that 2.13 denotes.
TEST(RoundTo, TakesHalvesAwayFromZero) {
  struct Case {
    double v;
    int places;
    double rounded;
  } cases[] = {
      {2.125, 2, 2.13}, {-2.125, 2, -2.13}, {2.5, 0, 3},         {-2.5, 0, -3},       {3.001, 2, 3},
      {2.004, 2, 2},    {0.00005, 4, 0.0001}, {-0.00005, 4, -0.0001}, {12.34, 1, 12.3},
  };
  for (auto& c : cases) EXPECT_EQ(roundTo(c.v, c.places), c.rounded) << c.v << " to " << c.places;
}

}  // namespace
}  // namespace sv
