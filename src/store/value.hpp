#pragma once
// Statement parameters and column values as they cross the driver interface.
//
// Arguments are converted once, on the caller's stack, into a small array of Value handed to the
// driver: texts are views of the caller's own strings (no copy), times travel as time points and
// the driver binds them as the stored UTC text of SQLTime. Columns come back the same way: a Value
// whose text view lives until the cursor moves on, converted into the caller's type by assign().

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/time.hpp"

namespace sv::store {

// An id of 0, the mark of no row, bound as NULL: a column that refers to another table holds no 0.
inline std::optional<std::int64_t> orNull(std::int64_t id) noexcept { return id ? std::optional(id) : std::nullopt; }

struct Value {
  enum class Kind : std::uint8_t { Null, Int, Real, Text, Blob, Time };
  Kind kind = Kind::Null;
  union {
    std::int64_t i = 0;  // Int; Time as nanoseconds since the epoch
    double d;            // Real
  };
  std::string_view s;  // Text, Blob

  static Value integer(std::int64_t v) noexcept {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static Value real(double v) noexcept {
    Value x;
    x.kind = Kind::Real;
    x.d = v;
    return x;
  }
  static Value text(std::string_view v) noexcept {
    Value x;
    x.kind = Kind::Text;
    x.s = v;
    return x;
  }
  static Value blob(std::string_view v) noexcept {
    Value x;
    x.kind = Kind::Blob;
    x.s = v;
    return x;
  }
  static Value time(sv::Time t) noexcept {
    Value x;
    x.kind = Kind::Time;
    x.i = t.time_since_epoch().count();
    return x;
  }
  sv::Time asTime() const noexcept { return sv::Time{std::chrono::nanoseconds{i}}; }
};

// What a statement that returns no rows reports.
struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// Arguments. Truth values are bound as 0 and 1, an empty optional and nullptr as NULL.
inline Value toValue(std::nullptr_t) noexcept { return {}; }
inline Value toValue(bool v) noexcept { return Value::integer(v ? 1 : 0); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
Value toValue(T v) noexcept {
  static_assert(std::is_signed_v<T> || sizeof(T) < 8, "an unsigned 64-bit value may not fit a column; cast it");
  return Value::integer(static_cast<std::int64_t>(v));
}
inline Value toValue(double v) noexcept { return Value::real(v); }
inline Value toValue(float v) noexcept { return Value::real(v); }
inline Value toValue(std::string_view v) noexcept { return Value::text(v); }
inline Value toValue(const std::string& v) noexcept { return Value::text(v); }
inline Value toValue(const char* v) noexcept { return v ? Value::text(v) : Value{}; }
// Bytes for a BLOB (BYTEA) column, bound as bytes rather than as text.
struct Bytes {
  std::string_view data;
};
inline Value toValue(Bytes b) noexcept { return Value::blob(b.data); }
template <typename D>
Value toValue(std::chrono::sys_time<D> t) noexcept {
  return Value::time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}
template <typename T>
Value toValue(const std::optional<T>& v) noexcept {
  return v ? toValue(*v) : Value{};
}

// Columns into the caller's variables. A NULL into a type that cannot hold it, a text that is not
// a number or a time, or a number out of range throws an sv::Error naming the column.
void assign(const Value& v, std::int64_t& out, int col);
void assign(const Value& v, int& out, int col);
void assign(const Value& v, bool& out, int col);
void assign(const Value& v, double& out, int col);
void assign(const Value& v, std::string& out, int col);
void assign(const Value& v, sv::Time& out, int col);
template <typename T>
void assign(const Value& v, std::optional<T>& out, int col) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return;
  }
  T x{};
  assign(v, x, col);
  out = std::move(x);
}
// long long and long are distinct types on some platforms; both read as 64-bit integers.
template <std::integral T>
  requires(!std::same_as<T, std::int64_t> && !std::same_as<T, int> && !std::same_as<T, bool> &&
           std::is_signed_v<T> && sizeof(T) == 8)
void assign(const Value& v, T& out, int col) {
  std::int64_t x;
  assign(v, x, col);
  out = x;
}

}  // namespace sv::store
