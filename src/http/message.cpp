/*
 * Holds a request and its answer in memory and takes their text apart. parseTarget has to run
 * before path and rawQuery are used, as it fills them; query and cookie then scan the raw text
 * afresh on each call. Header lookups return views into the stored fields, which are good only
 * until those fields change. In a Response, status 0 means nothing was written yet, and the body
 * writers set 200 through writeHeader.
 */
#include "http/message.hpp"

#include <algorithm>
#include <stdexcept>

namespace sv::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (auto& f : fields_)
    if (equalFold(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& f : fields_)
    if (equalFold(f.name, name)) out.emplace_back(f.value);
  return out;
}

// The first match keeps its place and the spelling of its name. With A: 1, B: 2, a: 3, setting a
// to 9 leaves A: 9, B: 2.
void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return equalFold(f.name, name); });
  if (it == fields_.end()) return add(name, value);
  it->value.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](auto& f) { return equalFold(f.name, name); }), fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // An answer carries a dozen fields or so: one allocation instead of four growth steps.
  if (fields_.capacity() == 0) fields_.reserve(16);
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return equalFold(f.name, name); });
}

FixedFields::FixedFields(std::vector<Headers::Field> fields) : fields_(std::move(fields)) {
  auto breaks = [](std::string_view s, std::string_view bad) { return s.find_first_of(bad) != std::string_view::npos; };
  for (auto& f : fields_) {
    // A line break would start a new header line in the middle of a field, so it is refused before
    // the text is joined into block_.
    if (f.name.empty() || breaks(f.name, ":\r\n ") || breaks(f.value, "\r\n"))
      throw std::invalid_argument("a fixed field would break the head: " + f.name);
    block_.append(f.name).append(": ").append(f.value).append("\r\n");
  }
}

std::optional<std::string_view> Response::field(std::string_view name) const {
  if (auto v = headers.get(name)) return v;
  if (fixed)
    for (auto& f : fixed->fields())
      if (equalFold(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// Names are compared exactly, and a missing parameter looks the same to the caller as an empty
// one.
std::string_view Request::param(std::string_view name) const {
  for (auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' is a blank only in query texts. False on a broken escape.
bool unescape(std::string_view in, std::string& out, bool query) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: a text ending in %4 fails, while %2F gives 2 << 4 | 15 = 47, a
      // slash. On failure out keeps what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(char(h << 4 | l));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool Request::parseTarget() {
  std::string_view t = target;
  if (t.empty() || t.front() != '/') return false;
  auto q = t.find('?');
  // Split before decoding, so that an escaped question mark stays in the path: /a%3Fb?c=1 gives
  // path /a?b and rawQuery c=1.
  auto rawPath = t.substr(0, q);
  rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  return unescape(rawPath, path, false);
}

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view q = rawQuery;
  std::string key, value;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A pair with a broken escape is passed over and the search goes on: a=%zz&a=2 gives 2 for a.
    // The split on & and = comes first, so escaped ones stay part of the name or value.
    if (!unescape(pair.substr(0, eq), key, true) || key != name) continue;
    // A name without = counts as present, with an empty value.
    if (!unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), value, true)) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto header : headers.all("Cookie")) {
    while (!header.empty()) {
      auto semi = header.find(';');
      auto part = header.substr(0, semi);
      header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
      auto b = part.find_first_not_of(' ');
      if (b == std::string_view::npos) continue;
      part.remove_prefix(b);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      auto v = part.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      // A lone quote is both front and back; the size test leaves it in the value.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::remoteIP() const {
  std::string_view a = remoteAddr;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    // In [::1]:80 the bracket closes at index 4, so three characters from index 1 give ::1.
    return std::string(a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = a.rfind(':');
  return std::string(colon == std::string_view::npos ? a : a.substr(0, colon));
}

void Response::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::write(std::string_view data) {
  writeHeader(200);
  if (static_) {
    // New data must follow the static bytes, so these are copied into body_ first; assign drops
    // anything an earlier write left there.
    body_.assign(static_body_);
    static_ = false;
  }
  body_.append(data);
}

void Response::setBody(std::string data) {
  writeHeader(200);
  body_ = std::move(data);
  static_ = false;
}

void Response::setStaticBody(std::string_view data) {
  writeHeader(200);
  // Only the view is kept. Older text in body_ stays but is hidden while static_ is set.
  static_body_ = data;
  static_ = true;
}

}  // namespace sv::http
