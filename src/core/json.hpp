#pragma once
// JSON on the wire, both directions driven by a record's Boost.Describe declaration:
//
//   struct Staff { std::int64_t id; std::string name; Omit<std::string> speciality; ... };
//   BOOST_DESCRIBE_STRUCT(Staff, (), (id, name, speciality, ...))
//
// Writing: members in declaration order; maps with their keys in sorted order; `Omit<T>` members
// left out when empty (an absent optional, an empty text, list or map); `std::optional<T>` written
// as null when absent; `Time` as RFC 3339 with fractions in the local zone; "<", ">", "&", U+2028
// and U+2029 escaped; integers exact to 64 bits; no spaces.
// Reading: member names match case-insensitively, an exact match winning; unknown members are
// ignored, a null leaves a member as it was, a value of the wrong type is refused, and a body is
// refused when its first value does not end within the size limit. A request's texts are also
// bounded (decodeRequest): no control character but tab and line feed, and at most 200
// characters, or 10,000 for the free-text members named in `proseKeys`. Stored texts read back
// (decode) are not.
// A member named with a trailing underscore (`default_`) carries the JSON key without it.
// Other types join in through two functions found by argument-dependent lookup:
//   void writeJson(sv::json::Writer&, const T&);
//   void readJson(const boost::json::value&, T&);   // throws sv::json::TypeError
// and, for a type whose values a request may send only within bounds, the reading of a request's:
//   void readJson(const boost::json::value&, T&, sv::json::FromRequest);

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace sv::json {

// A body that could not be decoded. Decoding errors are refusals (the client sent it); handlers
// answer them with a sentence of their own.
inline const ErrorKind ErrDecode{"the request body could not be read"};
// A value of a request that cannot be kept as sent: a text too long for its member or holding a
// control character, an amount past its bound. Unlike a wrong type it is answered with its own
// sentence, naming the member.
inline const ErrorKind ErrBound{"a value cannot be kept as sent"};
inline constexpr std::string_view UnstorableText = "That text holds a character that cannot be stored.";

// Marks the reading hook of a value sent in a request, which may be bounded more tightly than
// a stored one read back.
struct FromRequest {};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {
    if (out_.capacity() < 1024) out_.reserve(1024);
  }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k) {
    comma();
    quoted(k);
    out_.push_back(':');
    pending_ = false;
  }
  // A key that needs no escaping (a record's member name), given as `,"key":` with its comma,
  // which is left off where none is due: one copy into the output for the whole key.
  void plainKey(std::string_view commaKeyColon) {
    const std::size_t skip = pending_ ? 0 : 1;
    out_.append(commaKeyColon.data() + skip, commaKeyColon.size() - skip);
    pending_ = false;
  }
  void string(std::string_view s) {
    comma();
    quoted(s);
    pending_ = true;
  }
  // RFC 3339 with fractions: written straight into the output, as it holds nothing to escape.
  void time(Time t) {
    comma();
    out_.push_back('"');
    appendRFC3339(out_, t, true);
    out_.push_back('"');
    pending_ = true;
  }
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void real(double v);
  void boolean(bool v) { rawValue(v ? "true" : "false"); }
  void null() { rawValue("null"); }
  // A value that is already JSON text.
  void rawValue(std::string_view json) {
    comma();
    out_.append(json);
    pending_ = true;
  }

  std::string& out() { return out_; }

 private:
  void comma() {
    if (pending_) out_.push_back(',');
  }
  void open(char c) {
    comma();
    out_.push_back(c);
    pending_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    pending_ = true;
  }
  void quoted(std::string_view s);

  std::string& out_;
  bool pending_ = false;
};

// A value of the wrong JSON type for its member; `path` names the member ("items[2].qty"). Of the
// kind ErrBound, a value past its member's bound.
class TypeError : public Error {
 public:
  TypeError(std::string path, std::string_view expected, const ErrorKind& kind = ErrDecode);
  std::shared_ptr<const Error> clone() const override { return std::make_shared<TypeError>(*this); }
  const std::string& path() const noexcept { return path_; }
  const std::string& expected() const noexcept { return expected_; }
  // The same error one level further out.
  TypeError within(std::string_view outer) const;

 private:
  std::string path_, expected_;
};

namespace detail {

template <typename T> struct IsOmit : std::false_type {};
template <typename T> struct IsOmit<Omit<T>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T, typename A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename V, typename C, typename A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
concept HasWriteHook = requires(Writer& w, const T& v) { writeJson(w, v); };
template <typename T>
concept HasReadHook = requires(const boost::json::value& j, T& v) { readJson(j, v); };
template <typename T>
concept HasRequestHook = requires(const boost::json::value& j, T& v) { readJson(j, v, FromRequest{}); };
template <typename T>
concept Described = boost::describe::has_describe_members<T>::value;

constexpr std::string_view keyOf(const char* name) {
  std::string_view k(name);
  if (!k.empty() && k.back() == '_') k.remove_suffix(1);
  return k;
}

// Whether a key is letters, digits and "_" only, which JSON carries unescaped.
constexpr bool plainKey(std::string_view k) {
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A plain key as Writer::plainKey takes it, `,"key":`, built at compile time.
template <std::size_t N>
struct PlainKey {
  char text[N + 4];
  constexpr explicit PlainKey(std::string_view k) : text{',', '"'} {
    for (std::size_t i = 0; i < N; ++i) text[2 + i] = k[i];
    text[N + 2] = '"';
    text[N + 3] = ':';
  }
  constexpr std::string_view view() const { return {text, N + 4}; }
};

template <typename T>
bool empty(const T& v) {
  if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else
    return v.empty();
}

// The member of `obj` that matches `key`: the exact one, else the last that matches ignoring case.
const boost::json::value* findMember(const boost::json::object& obj, std::string_view key) noexcept;
[[noreturn]] void typeError(std::string_view expected);
std::int64_t toInt64(const boost::json::value& j, std::int64_t lo, std::int64_t hi);
std::uint64_t toUint64(const boost::json::value& j, std::uint64_t hi);

// The most characters (code points) a text member of a request holds.
inline constexpr std::size_t LineChars = 200, ProseChars = 10000;
// Members that hold free text (and the messaging token, which is long), by their JSON key.
inline constexpr std::string_view proseKeys[] = {
    "address",  "advice", "allergies", "body",  "clinical", "complaint", "conditions", "diagnosis", "examination",
    "findings", "footerText", "history", "impression", "instructions", "message", "note", "notes", "remarks",
    "summary",  "template", "text", "token", "treatment", "wording",
    "condition", "course", "deathCause", "diagnosisAdmission", "investigations", "procedures"};
constexpr std::size_t textLimit(std::string_view key) {
  for (auto k : proseKeys)
    if (k == key) return ProseChars;
  return LineChars;
}
// Refuses a request's text with a control character other than tab and line feed (ErrBound with
// UnstorableText) or with more than `limit` code points (a TypeError of the kind ErrBound).
void checkText(std::string_view s, std::size_t limit);

}  // namespace detail

template <typename T>
void write(Writer& w, const T& v);

template <typename T>
void writeMembers(Writer& w, const T& v) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>>(
      [&](auto d) {
        const auto& m = v.*d.pointer;
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (detail::IsOmit<M>::value) {
          if (detail::empty(m)) return;
        }
        constexpr std::string_view key = detail::keyOf(decltype(d)::name);
        if constexpr (detail::plainKey(key)) {
          static constexpr detail::PlainKey<key.size()> text(key);
          w.plainKey(text.view());
        } else {
          w.key(key);
        }
        write(w, m);
      });
}

template <typename T>
void write(Writer& w, const T& v) {
  if constexpr (detail::HasWriteHook<T>) {
    writeJson(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.real(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.time(v);
  } else if constexpr (detail::IsOmit<T>::value) {
    write(w, static_cast<const typename T::wrapped_type&>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v)
      write(w, *v);
    else
      w.null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (detail::IsMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {  // std::map iterates in sorted order
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else if constexpr (detail::Described<T>) {
    w.beginObject();
    writeMembers(w, v);
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form");
  }
}

// The JSON text of a value.
template <typename T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}

// `texts` is the most characters a text may hold, 0 for a stored value whose texts are not checked.
template <typename T>
void read(const boost::json::value& j, T& v, std::size_t texts = 0);

template <typename T>
void readMembers(const boost::json::object& obj, T& v, bool request) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>>(
      [&](auto d) {
        constexpr std::string_view key = detail::keyOf(decltype(d)::name);
        constexpr std::size_t limit = detail::textLimit(key);
        if (auto* j = detail::findMember(obj, key)) {
          try {
            read(*j, v.*d.pointer, request ? limit : 0);
          } catch (const TypeError& e) {
            throw e.within(key);
          }
        }
      });
}

template <typename T>
void read(const boost::json::value& j, T& v, std::size_t texts) {
  if constexpr (detail::HasRequestHook<T>) {
    if (texts)
      readJson(j, v, FromRequest{});
    else
      readJson(j, v);
  } else if constexpr (detail::HasReadHook<T>) {
    readJson(j, v);
  } else if constexpr (detail::IsOmit<T>::value) {
    read(j, static_cast<typename T::wrapped_type&>(v), texts);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
    } else {
      if (!v) v.emplace();
      read(j, *v, texts);
    }
  } else if (j.is_null()) {
    return;  // null leaves a plain member as it was
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) detail::typeError("true or false");
    v = j.get_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    v = T(detail::toInt64(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T>) {
    v = T(detail::toUint64(j, std::numeric_limits<T>::max()));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) detail::typeError("a number");
    v = T(j.to_number<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) detail::typeError("a text");
    if (texts) detail::checkText(j.get_string(), texts);
    v.assign(j.get_string().data(), j.get_string().size());
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) detail::typeError("a time");
    auto t = ParseSQLTime(std::string_view(j.get_string()));
    if (!t) detail::typeError("a time");
    v = *t;
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) detail::typeError("a list");
    const auto& a = j.get_array();
    v.clear();
    v.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      try {
        read(a[i], v[i], texts);
      } catch (const TypeError& e) {
        throw e.within(fmt::format("[{}]", i));
      }
    }
  } else if constexpr (detail::IsMap<T>::value) {
    if (!j.is_object()) detail::typeError("an object");
    for (const auto& kv : j.get_object()) {
      std::string k(kv.key());
      try {
        read(kv.value(), v[k], texts);
      } catch (const TypeError& e) {
        throw e.within(k);
      }
    }
  } else if constexpr (detail::Described<T>) {
    if (!j.is_object()) detail::typeError("an object");
    readMembers(j.get_object(), v, texts != 0);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form");
  }
}

// Parses the first JSON value of `body`; what follows it is not read. Refused (ErrDecode): an
// empty body, malformed JSON, and a first value that does not end within `limit` bytes.
boost::json::value parseFirst(std::string_view body, std::size_t limit);

// Parses and binds a stored text to a record.
template <typename T>
void decode(std::string_view body, T& v, std::size_t limit = 1 << 20) {
  auto j = parseFirst(body, limit);
  read(j, v);
}

// Parses and binds a request's body to a record, its texts bounded (ErrBound).
template <typename T>
void decodeRequest(std::string_view body, T& v, std::size_t limit) {
  auto j = parseFirst(body, limit);
  read(j, v, detail::LineChars);
}

}  // namespace sv::json
