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

bool namesGroupConcat(std::string_view s) {
  static constexpr std::string_view name = "group_concat";
  if (s.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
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

}  // namespace sv::store
