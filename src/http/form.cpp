/*
 * Splits a multipart/form-data body into named parts, and refuses the whole form rather than
 * returning some of it when the framing is broken. readForm takes the boundary from the
 * Content-Type header through parameters, then walks the body from one delimiter to the next,
 * using parameters again on each Content-Disposition line for the field and file names.
 * extendedValue decodes the filename* form. Part bodies point into req.body, so the request must
 * outlive the result and its body must not change meanwhile.
 */
#include "http/form.hpp"

#include <cctype>

#include "core/text.hpp"

namespace sv::http {

namespace {

// More parts than any of the clinic's forms sends is not a form but an attack on the parser.
constexpr std::size_t kMostParts = 64;

// The cast matters: std::tolower is undefined for negative values, which bytes above 127 are
// wherever char is signed.
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerChar(c);
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerChar(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The parameters of a header value after its first ";": name (lower-cased) to value, quoted
// values unescaped.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  auto at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    const auto eq = value.find_first_of("=;", at);
    // A parameter without "=" is dropped: at a ";" the scan resumes there, and at the end of the
    // value npos ends the loop.
    if (eq == std::string_view::npos || value[eq] == ';') {
      at = eq;
      continue;
    }
    std::string name = lowered(trimSpace(value.substr(at, eq - at)));
    std::string v;
    at = eq + 1;
    if (at < value.size() && value[at] == '"') {
      // Inside quotes a ";" is plain text and a backslash makes the next character literal, so
      // "a\"b;c" gives a"b;c.
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        v.push_back(value[at]);
      }
      at = value.find(';', at);
    } else {
      const auto end = value.find(';', at);
      v = std::string(trimSpace(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
      at = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// RFC 5987's charset'language'percent-encoded form (filename*=UTF-8''scan%20one.pdf).
std::optional<std::string> extendedValue(std::string_view v) {
  const auto first = v.find('\''), second = first == std::string_view::npos ? first : v.find('\'', first + 1);
  // The charset and language before the second quote are skipped unchecked, and the decoded bytes
  // are returned as they are.
  if (second == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = second + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // A "%" needs two hex digits after it, so a value ending in "%2" is refused whole and readForm
    // keeps the plain filename. For "%20" the byte is 2 * 16 + 0 = 32, a space.
    if (i + 2 >= v.size() || hexDigit(v[i + 1]) < 0 || hexDigit(v[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hexDigit(v[i + 1]) * 16 + hexDigit(v[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::vector<FormPart>> readForm(const Request& req) {
  const auto type = req.headers.get("Content-Type");
  if (!type || lowered(trimSpace(type->substr(0, type->find(';')))) != "multipart/form-data") return std::nullopt;
  std::string boundary;
  for (auto& [name, value] : parameters(*type))
    if (name == "boundary") boundary = value;
  // An empty boundary would leave a bare "--" as the delimiter, which ordinary content can
  // contain.
  if (boundary.empty() || boundary.size() > 200) return std::nullopt;

  const std::string_view body = req.body;
  const std::string delimiter = "--" + boundary;
  // A preamble before the first boundary is allowed and ignored.
  std::size_t at = 0;
  if (!body.starts_with(delimiter)) {
    at = body.find("\r\n" + delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    at += 2;
  }
  std::vector<FormPart> parts;
  for (;;) {
    // Here at stands on the first dash of a delimiter. What follows it decides: "--" ends the
    // form, a line break opens a part, and anything else, the end of the body included, refuses
    // the form. The count is tested after the closing check, so 64 parts pass and a 65th does not.
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return parts;  // the closing boundary
    if (body.substr(at, 2) != "\r\n" || parts.size() == kMostParts) return std::nullopt;
    at += 2;
    const auto headersEnd = body.find("\r\n\r\n", at);
    const auto next = body.find("\r\n" + delimiter, at);
    if (headersEnd == std::string_view::npos || next == std::string_view::npos || headersEnd > next)
      return std::nullopt;
    FormPart part;
    bool disposition = false;
    std::optional<std::string> extended;
    for (std::size_t from = at; from < headersEnd;) {
      // This search cannot fail, because headersEnd is itself the line break that ends the last
      // header line.
      auto lineEnd = body.find("\r\n", from);
      const auto line = body.substr(from, lineEnd - from);
      from = lineEnd + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (lowered(trimSpace(line.substr(0, colon))) != "content-disposition") continue;
      const auto value = line.substr(colon + 1);
      if (lowered(trimSpace(value.substr(0, value.find(';')))) != "form-data") return std::nullopt;
      disposition = true;
      for (auto& [name, v] : parameters(value)) {
        if (name == "name") part.name = v;
        if (name == "filename") part.filename = v;
        if (name == "filename*") extended = extendedValue(v);
      }
    }
    if (!disposition) return std::nullopt;
    // Applied after the header loop, so filename* wins over filename whichever came first.
    if (extended) part.filename = *extended;
    part.body = body.substr(headersEnd + 4, next - headersEnd - 4);
    parts.push_back(std::move(part));
    // Stepping over the line break puts at back on the dashes, where the top of the loop expects
    // it.
    at = next + 2;
  }
}

}  // namespace sv::http
