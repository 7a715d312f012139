#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>

namespace sv::json {

void Writer::integer(std::int64_t v) {
  comma();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
  pending_ = true;
}

void Writer::uinteger(std::uint64_t v) {
  comma();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
  pending_ = true;
}

// The shortest digits that read back as the same double, always in plain decimal: a reader that
// shows the number as sent never meets "1e-05" or "5e+06".
void Writer::real(double v) {
  if (!std::isfinite(v)) return null();
  comma();
  std::array<char, 400> buf;  // the longest such form of a double is under 330 characters
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  out_.append(buf.data(), r.ptr);
  pending_ = true;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3) {
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
  }
  if (n == 4) {
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
  }
  return n;
}

// What each byte becomes inside a JSON text: itself (no length), its escape, or for a byte
// that starts or continues a UTF-8 sequence a check of that sequence (NonASCII).
struct Escape {
  std::uint8_t length = 0;
  char text[6] = {};
};
constexpr std::uint8_t NonASCII = 0xFF;

constexpr auto escapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 256> t{};
  auto unicode = [&](int c) { t[c] = {6, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}}; };
  for (int c = 0; c < 0x20; ++c) unicode(c);
  for (int c : {'<', '>', '&'}) unicode(c);
  t['"'] = {2, {'\\', '"'}};
  t['\\'] = {2, {'\\', '\\'}};
  t['\n'] = {2, {'\\', 'n'}};
  t['\r'] = {2, {'\\', 'r'}};
  t['\t'] = {2, {'\\', 't'}};
  for (int c = 0x80; c < 0x100; ++c) t[c].length = NonASCII;
  return t;
}();

}  // namespace

void Writer::quoted(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && escapes[static_cast<unsigned char>(*p)].length == 0) ++p;
    out_.append(run, size_t(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    const Escape& e = escapes[c];
    if (e.length != NonASCII) {
      out_.append(e.text, e.length);
      ++p;
      continue;
    }
    size_t n = utf8Len(s, size_t(p - s.data()));
    if (n == 0) {  // an invalid byte becomes U+FFFD so the output stays valid UTF-8
      out_.append("\\ufffd", 6);
      ++p;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
               (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {  // U+2028, U+2029
      out_.append(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    } else {
      out_.append(p, n);
      p += n;
    }
  }
  out_.push_back('"');
}

TypeError::TypeError(std::string path, std::string_view expected, const ErrorKind& kind)
    : Error(kind, path.empty() ? fmt::format("the body should be {}", expected)
                                    : fmt::format("{} should be {}", quote(path), expected)),
      path_(std::move(path)),
      expected_(expected) {
  refusal_ = true;
  status_ = 400;
}

TypeError TypeError::within(std::string_view outer) const {
  std::string p(outer);
  if (!path_.empty()) {
    if (path_.front() != '[') p.push_back('.');
    p += path_;
  }
  return TypeError(std::move(p), expected_, *kind_);
}

namespace detail {

const boost::json::value* findMember(const boost::json::object& obj, std::string_view key) noexcept {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj)
    if (equalFold(kv.key(), key)) found = &kv.value();
  return found;
}

void typeError(std::string_view expected) { throw TypeError("", expected); }

std::int64_t toInt64(const boost::json::value& j, std::int64_t lo, std::int64_t hi) {
  if (j.is_int64()) {
    auto v = j.get_int64();
    if (v >= lo && v <= hi) return v;
  } else if (j.is_uint64()) {
    auto v = j.get_uint64();
    if (v <= std::uint64_t(hi)) return std::int64_t(v);
  } else if (!j.is_double()) {
    typeError("a whole number");
  }
  typeError(fmt::format("a whole number from {} to {}", lo, hi));
}

std::uint64_t toUint64(const boost::json::value& j, std::uint64_t hi) {
  if (j.is_int64() && j.get_int64() >= 0 && std::uint64_t(j.get_int64()) <= hi) return std::uint64_t(j.get_int64());
  if (j.is_uint64() && j.get_uint64() <= hi) return j.get_uint64();
  if (!j.is_number()) typeError("a whole number");
  typeError(fmt::format("a whole number from 0 to {}", hi));
}

void checkText(std::string_view s, std::size_t limit) {
  // One pass: a byte below 0x20 is a control (UTF-8 never uses them inside a character), and
  // every byte that is not a continuation byte starts a code point.
  std::size_t chars = 0;
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n') throw Error(ErrBound, std::string(UnstorableText)).asRefusal(400);
    chars += (c & 0xC0) != 0x80;
  }
  if (chars > limit) {
    auto count = limit < 1000 ? fmt::format("{}", limit) : fmt::format("{},{:03}", limit / 1000, limit % 1000);
    throw TypeError("", fmt::format("at most {} characters long", count), ErrBound);
  }
}

}  // namespace detail

boost::json::value parseFirst(std::string_view body, std::size_t limit) {
  auto fail = [](std::string_view why) { return Error(ErrDecode, fmt::format("{}: {}", ErrDecode.text, why)).asRefusal(400); };
  size_t n = std::min(body.size(), limit);
  auto start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) throw fail(body.empty() ? "the body is empty" : "the body holds no value");
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), n, ec);
  // Only a body that ends inside the limit may end its value by ending (a bare number).
  if (!ec && !p.done() && body.size() <= limit) p.finish(ec);
  if (ec || !p.done()) {
    if (body.size() > limit) throw fail(fmt::format("the body is over {} bytes", limit));
    throw fail(ec ? ec.message() : "the body ends inside its value");
  }
  return p.release();
}

}  // namespace sv::json
