/*
 * Converts one column value into the variable a caller reads it into: the overload is picked by
 * the target type, the branch by the kind the value carries. Conversions that would lose or invent
 * meaning end in cannot(), which throws with the column number. NULL is refused by all the
 * overloads here, so a nullable column is read through the header's optional template, which
 * handles NULL before it calls them.
 */
#include "store/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace sv::store {

namespace {

// Never returns, so a switch case may end in this call without a break and not run into the next
// case.
[[noreturn]] void cannot(int col, std::string_view what) { throw errorf("sql: scanning column {}: {}", col, what); }

std::string_view kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Int: return "an integer";
    case Value::Kind::Real: return "a real number";
    case Value::Kind::Text: return "a text";
    case Value::Kind::Blob: return "a blob";
    case Value::Kind::Time: return "a time";
  }
  return "a value";
}

[[noreturn]] void unsupported(const Value& v, int col, std::string_view into) {
  cannot(col, fmt::format("converting {} to {} is unsupported", kindName(v.kind), into));
}

// The whole text must be digits with an optional minus: "12x" stops at the x and is refused,
// though out already holds 12, so use out only on true.
bool parseInt(std::string_view s, std::int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

void assign(const Value& v, std::int64_t& out, int col) {
  switch (v.kind) {
    case Value::Kind::Int: out = v.i; return;
    case Value::Kind::Real:
      // The upper bound is exclusive because the literal rounds to 2^63, one above the largest
      // int64, where the cast would be undefined. 3.0 gives 3 and 3.5 throws; NaN fails the first
      // comparison, infinity the range.
      if (std::trunc(v.d) == v.d && v.d >= -9.2233720368547758e18 && v.d < 9.2233720368547758e18) {
        out = static_cast<std::int64_t>(v.d);
        return;
      }
      cannot(col, fmt::format("converting {} to an integer would lose its value", v.d));
    case Value::Kind::Text:
      if (parseInt(v.s, out)) return;
      cannot(col, fmt::format("converting the text {} to an integer: not a number", quote(v.s)));
    default: unsupported(v, col, "an integer");
  }
}

void assign(const Value& v, int& out, int col) {
  std::int64_t x;
  assign(v, x, col);
  // Checked in 64 bits before narrowing: 2147483648 throws instead of wrapping to a negative
  // number.
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
    cannot(col, fmt::format("the value {} does not fit a 32-bit integer", x));
  out = static_cast<int>(x);
}

void assign(const Value& v, bool& out, int col) {
  if (v.kind == Value::Kind::Int && (v.i == 0 || v.i == 1)) {
    out = v.i == 1;
    return;
  }
  // Matching is exact and case-sensitive, so "TRUE" ends in unsupported().
  if (v.kind == Value::Kind::Text) {
    if (v.s == "1" || v.s == "t" || v.s == "true") {
      out = true;
      return;
    }
    if (v.s == "0" || v.s == "f" || v.s == "false") {
      out = false;
      return;
    }
  }
  if (v.kind == Value::Kind::Int) cannot(col, fmt::format("the value {} is not a truth value (0 or 1)", v.i));
  unsupported(v, col, "a truth value");
}

void assign(const Value& v, double& out, int col) {
  switch (v.kind) {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Value::Kind::Int: out = static_cast<double>(v.i); return;
    case Value::Kind::Real: out = v.d; return;
    case Value::Kind::Text: {
      auto [p, ec] = std::from_chars(v.s.data(), v.s.data() + v.s.size(), out);
      if (ec == std::errc() && p == v.s.data() + v.s.size() && !v.s.empty()) return;
      cannot(col, fmt::format("converting the text {} to a number: not a number", quote(v.s)));
    }
    default: unsupported(v, col, "a real number");
  }
}

void assign(const Value& v, std::string& out, int col) {
  switch (v.kind) {
    case Value::Kind::Text:
    // Copies the bytes, since the view in v ends when the cursor moves on.
    case Value::Kind::Blob: out.assign(v.s); return;
    case Value::Kind::Int: out = fmt::format("{}", v.i); return;
    case Value::Kind::Real: out = fmt::format("{}", v.d); return;
    case Value::Kind::Time: out = SQLTime(v.asTime()); return;
    default: unsupported(v, col, "a text");
  }
}

void assign(const Value& v, sv::Time& out, int col) {
  if (v.kind == Value::Kind::Time) {
    out = v.asTime();
    return;
  }
  // Times stored as text are parsed here; an integer is refused rather than taken as a count since
  // the epoch.
  if (v.kind == Value::Kind::Text) {
    if (auto t = ParseSQLTime(v.s)) {
      out = *t;
      return;
    }
    cannot(col, fmt::format("the text {} is not a time", quote(v.s)));
  }
  unsupported(v, col, "a time");
}

}  // namespace sv::store
