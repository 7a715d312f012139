#pragma once
// Numbers shown to people without a fixed count of decimals: rates, ratios, measured values.

#include <string>

namespace sv {

// The shortest decimal that reads back as the same double, in the general form: plain digits
// while the decimal exponent lies in -4..5 ("12", "2.5", "0.0001"), else scientific with a
// two-digit exponent at least ("1.5e+06", "1e-05"). "NaN", "+Inf" and "-Inf" for the rest.
std::string shortestDecimal(double v);

// The same shortest digits always written out in plain digits, never with an exponent
// ("1500000", "0.00001"): how a measured value reads on a report or a call. Non-finite values as
// shortestDecimal writes them.
std::string plainDecimal(double v);

// `v` rounded to `places` decimals, halves away from zero (2.125 to 2 places is 2.13, -2.125 is
// -2.13), as v × 10^places rounded to a whole number and divided back.
double roundTo(double v, int places);

}  // namespace sv
