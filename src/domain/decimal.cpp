#include "domain/decimal.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace sv {

std::string shortestDecimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  // The scientific form gives the shortest digits and the exponent that decides the form.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  // Read within the digits written: the rest of the buffer is not initialised.
  int exponent = 0;
  const char* e = s.data() + s.find('e') + 1;
  if (*e == '+') ++e;
  std::from_chars(e, s.data() + s.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string plainDecimal(double v) {
  if (!std::isfinite(v)) return shortestDecimal(v);
  char buf[400];  // room for the longest fixed form of a double
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

double roundTo(double v, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(v * scale) / scale;  // std::round takes halves away from zero
}

}  // namespace sv
