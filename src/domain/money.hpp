#pragma once
// Money. `Paise` is a signed 64-bit count of paise (100 to the rupee), never a double, so that
// sums are exact. In JSON it is a plain integer under a key ending in "Paise".
//
// Arithmetic is checked: a sum, difference or product that does not fit in 64 bits throws an
// sv::Error rather than wrapping round into a wrong (often negative) amount. The two rounding
// rules (`PercentOf`, `TaxIncluded`) work on 128-bit intermediates for the same reason.

#include <compare>
#include <cstdint>
#include <string>

namespace boost::json {
class value;
}

namespace sv {
namespace json {
class Writer;
struct FromRequest;
}
namespace store {
struct Value;
}

class Paise {
 public:
  constexpr Paise() noexcept = default;
  constexpr explicit Paise(std::int64_t paise) noexcept : v_(paise) {}

  constexpr std::int64_t value() const noexcept { return v_; }

  // Rupees with Indian digit grouping, a dot and two digits of paise, no currency sign:
  // 1,23,456.78; -2.50; 0.05.
  std::string String() const;
  // "₹" followed by String(): the form of money in every sentence, message and document.
  std::string Display() const;
  // The amount times `bp` basis points over 10000, halves rounded away from zero; 0 for a
  // rate of 0 or less. Percentages are passed as percent × 100 (10 % is 1000).
  Paise PercentOf(std::int64_t bp) const;
  // The GST part inside this tax-inclusive amount at `bp` basis points: the amount less its
  // net part, where net = (amount × 10000 + (10000 + bp) / 2) / (10000 + bp) with divisions
  // truncating toward zero; 0 for a rate of 0 or less.
  Paise TaxIncluded(std::int64_t bp) const;

  friend constexpr bool operator==(Paise, Paise) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(Paise, Paise) noexcept = default;

  friend Paise operator+(Paise a, Paise b) {
    std::int64_t r;
    if (__builtin_add_overflow(a.v_, b.v_, &r)) overflow("adding");
    return Paise(r);
  }
  friend Paise operator-(Paise a, Paise b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a.v_, b.v_, &r)) overflow("subtracting");
    return Paise(r);
  }
  Paise operator-() const { return Paise() - *this; }
  // A unit price times a quantity.
  friend Paise operator*(Paise a, std::int64_t n) {
    std::int64_t r;
    if (__builtin_mul_overflow(a.v_, n, &r)) overflow("multiplying");
    return Paise(r);
  }
  friend Paise operator*(std::int64_t n, Paise a) { return a * n; }
  Paise& operator+=(Paise b) { return *this = *this + b; }
  Paise& operator-=(Paise b) { return *this = *this - b; }
  Paise& operator*=(std::int64_t n) { return *this = *this * n; }

 private:
  [[noreturn]] static void overflow(const char* what);
  std::int64_t v_ = 0;
};

// The largest amount JSON carries in either direction: ₹100 crore.
inline constexpr Paise MaxAmount{100'000'000'000};

// JSON: a plain integer. Reading refuses fractions (also 100.0) and texts, and in a request
// amounts past MaxAmount either way (json::ErrBound, naming the member); null leaves the member
// as it was, like any other plain member.
void writeJson(json::Writer& w, const Paise& p);
void readJson(const boost::json::value& j, Paise& p);
void readJson(const boost::json::value& j, Paise& p, json::FromRequest);
// A column of a named query: an integer count of paise.
void readColumn(const store::Value& v, Paise& p, int col);

}  // namespace sv
