#include <cstring>

#include <fmt/format.h>

#include "store/dialect.hpp"

namespace sv::store {

std::string PostgresRebind(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  bool quoted = false;
  unsigned n = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (!quoted && c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      auto end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.append(sql.substr(i, end - i));
      i = end - 1;  // the line feed itself is copied by the next round
      continue;
    }
    if (c == '\'') {
      quoted = !quoted;
      out.push_back(c);
    } else if (c == '?' && !quoted) {
      out.push_back('$');
      fmt::format_to(std::back_inserter(out), "{}", ++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

bool wordByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether s starts with the lower-case word `name`, in any letter case.
bool startsWithName(std::string_view s, std::string_view name) {
  if (s.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

bool namesGroupConcat(std::string_view s) { return startsWithName(s, "group_concat"); }

// The length of a FOR UPDATE clause that starts at sql[i] (a word start), or 0.
std::size_t forUpdateAt(std::string_view sql, std::size_t i) {
  if (!startsWithName(sql.substr(i), "for")) return 0;
  std::size_t j = i + 3;
  if (j >= sql.size() || !blank(sql[j])) return 0;
  while (j < sql.size() && blank(sql[j])) ++j;
  if (!startsWithName(sql.substr(j), "update")) return 0;
  j += 6;
  if (j < sql.size() && wordByte(static_cast<unsigned char>(sql[j]))) return 0;
  return j - i;
}

// Whether "for" and a blank, in any letter case, occur anywhere. Most statements have none, and
// two memchr passes cost far less than the quote-aware scan that every statement would pay.
bool mayHoldFor(std::string_view sql) {
  const char* end = sql.data() + sql.size();
  for (char f : {'f', 'F'}) {
    for (const char* p = sql.data(); (p = static_cast<const char*>(std::memchr(p, f, end - p))); ++p)
      if (end - p >= 4 && (p[1] | 0x20) == 'o' && (p[2] | 0x20) == 'r' && blank(p[3])) return true;
  }
  return false;
}

}  // namespace

std::string RewriteGroupConcat(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    if ((sql[i] == 'g' || sql[i] == 'G') && (i == 0 || !wordByte(static_cast<unsigned char>(sql[i - 1]))) &&
        namesGroupConcat(sql.substr(i))) {
      std::size_t j = i + 12;
      while (j < sql.size() && blank(sql[j])) ++j;
      if (j < sql.size() && sql[j] == '(') {
        out.append("string_agg(");
        i = j + 1;
        continue;
      }
    }
    out.push_back(sql[i++]);
  }
  return out;
}

std::string_view DropForUpdate(std::string_view sql, std::string& buf) {
  if (!mayHoldFor(sql)) return sql;
  bool quoted = false, copying = false;
  std::size_t kept = 0;  // sql[kept, i) is still to be copied once copying
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if ((c != 'f' && c != 'F') || (i > 0 && wordByte(static_cast<unsigned char>(sql[i - 1])))) continue;
    std::size_t n = forUpdateAt(sql, i);
    if (n == 0) continue;
    if (!copying) {
      buf.clear();
      buf.reserve(sql.size());
      copying = true;
    }
    // Blanks on the same line only: a line feed may end a comment before the clause.
    std::size_t start = i;
    while (start > kept && (sql[start - 1] == ' ' || sql[start - 1] == '\t')) --start;
    buf.append(sql.substr(kept, start - kept));
    kept = i + n;
    i = kept - 1;
  }
  if (!copying) return sql;
  buf.append(sql.substr(kept));
  return buf;
}

}  // namespace sv::store
