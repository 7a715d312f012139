#include "domain/money.hpp"

#include <limits>

#include "core/json.hpp"
#include "store/value.hpp"

namespace sv {
namespace {

constexpr std::int64_t kBasis = 10000;

Paise fromWide(__int128 v, const char* what) {
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max())
    throw errorf("{}: the amount is out of range", what);
  return Paise(std::int64_t(v));
}

}  // namespace

// Amounts come from what people type: one too large to work with is theirs to correct.
void Paise::overflow(const char* what) {
  throw refuse(fmt::format("{} amounts: the result is too large to keep", what), 400);
}

std::string Paise::String() const {
  // The magnitude as unsigned, so that the smallest amount has one too.
  std::uint64_t abs = v_ < 0 ? 0 - std::uint64_t(v_) : std::uint64_t(v_);
  fmt::format_int rupees(abs / 100);
  std::string_view digits(rupees.data(), rupees.size());

  std::string out;
  out.reserve(digits.size() + digits.size() / 2 + 5);
  if (v_ < 0) out.push_back('-');
  if (digits.size() <= 3) {
    out.append(digits);
  } else {
    // Indian grouping: the last three digits, and groups of two before them.
    size_t head = digits.size() - 3;
    size_t first = head % 2 ? 1 : 2;
    out.append(digits.substr(0, first));
    for (size_t i = first; i < head; i += 2) out.append(",").append(digits.substr(i, 2));
    out.append(",").append(digits.substr(head));
  }
  unsigned cents = unsigned(abs % 100);
  out.push_back('.');
  out.push_back(char('0' + cents / 10));
  out.push_back(char('0' + cents % 10));
  return out;
}

std::string Paise::Display() const { return "\u20b9" + String(); }

Paise Paise::PercentOf(std::int64_t bp) const {
  if (bp <= 0) return Paise();
  __int128 x = __int128(v_) * bp;
  __int128 r = x >= 0 ? (x + kBasis / 2) / kBasis : -((kBasis / 2 - x) / kBasis);
  return fromWide(r, "taking a share of an amount");
}

Paise Paise::TaxIncluded(std::int64_t bp) const {
  if (bp <= 0) return Paise();
  __int128 d = __int128(kBasis) + bp;
  __int128 net = (__int128(v_) * kBasis + d / 2) / d;
  return fromWide(__int128(v_) - net, "taking the tax out of an amount");
}

void writeJson(json::Writer& w, const Paise& p) { w.integer(p.value()); }

void readColumn(const store::Value& v, Paise& p, int col) {
  std::int64_t paise = 0;
  store::assign(v, paise, col);
  p = Paise(paise);
}

void readJson(const boost::json::value& j, Paise& p) {
  if (j.is_null()) return;
  if (j.is_int64()) {
    p = Paise(j.get_int64());
    return;
  }
  if (j.is_uint64() && j.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    p = Paise(std::int64_t(j.get_uint64()));
    return;
  }
  json::detail::typeError("a whole number of paise");
}

void readJson(const boost::json::value& j, Paise& p, json::FromRequest) {
  // Far past any amount a clinic handles: a larger one is a mistake, and would overflow in sums.
  if ((j.is_int64() && (j.get_int64() > MaxAmount.value() || j.get_int64() < -MaxAmount.value())) || j.is_uint64())
    throw json::TypeError("", "an amount of at most " + MaxAmount.Display(), json::ErrBound);
  readJson(j, p);
}

}  // namespace sv
