/*
 * Writes records as comma-separated lines to a stream or a string. Each cell is first guarded
 * against being read as a formula, then quoted if its characters call for it, and the finished
 * line goes out in one piece. A stream is checked after each record and again on flushing.
 */
#include "domain/csv.hpp"

#include <ostream>

#include <re2/re2.h>

#include "core/error.hpp"

namespace sv {
namespace {

const re2::RE2& compileNumberPattern() {
  static const re2::RE2 pattern(R"(^[-+]?\s*\d[\d,]*(\.\d+)?%?$)", re2::RE2::Quiet);
  // Quiet stops RE2 from logging a bad pattern; the object only records the error, so it has to be
  // asked for here.
  if (!pattern.ok()) throw errorf("compiling the CSV number pattern: {}", pattern.error());
  return pattern;
}

// Whether the text begins with a character of Unicode's White_Space property (UTF-8).
bool beginsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  // Gives 0 past the end, so a cut-off UTF-8 sequence matches nothing and no byte outside the text
  // is read.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c == 0xC2) return b(1) == 0x85 || b(1) == 0xA0;  // U+0085, U+00A0
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {                      // U+2000..U+200A, U+2028, U+2029, U+202F
    unsigned d = b(2);
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;
  }
  if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F;  // U+205F
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
  return false;
}

bool needsQuotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos || beginsWithSpace(field);
}

void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

const re2::RE2& csvNumberPattern() {
  static const re2::RE2& pattern = compileNumberPattern();
  return pattern;
}

std::string CSVCell(std::string_view s) {
  if (s.empty()) return std::string(s);
  switch (s.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': break;
    default: return std::string(s);
  }
  // -1,23,456.78 stays as it is, but +91 98765 has a space after its first digits and gets the
  // apostrophe.
  if (re2::RE2::PartialMatch(s, csvNumberPattern())) return std::string(s);
  std::string out;
  out.reserve(s.size() + 1);
  out.push_back('\'');
  out.append(s);
  return out;
}

void SafeCSV::Write(const std::vector<std::string>& record) {
  line_.clear();
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) line_.push_back(',');
    // The guard must come before the quoting: a quote mark in front would hide a leading = from
    // CSVCell.
    appendField(line_, CSVCell(record[i]));
  }
  line_.push_back('\n');
  if (str_) {
    str_->append(line_);
    return;
  }
  os_->write(line_.data(), std::streamsize(line_.size()));
  check();
}

void SafeCSV::WriteAll(const std::vector<std::vector<std::string>>& records) {
  for (const auto& r : records) Write(r);
  Flush();
}

void SafeCSV::Flush() {
  // Over a string os_ is null, and there is nothing to push on.
  if (str_) return;
  os_->flush();
  check();
}

void SafeCSV::check() {
  if (!*os_) throw Error("writing CSV: the output could not be written");
}

}  // namespace sv
