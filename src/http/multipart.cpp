#include "http/multipart.hpp"

#include <cctype>

#include "core/text.hpp"
#include "core/error.hpp"

namespace sv::http {

namespace {

// No screen sends more than a handful; a body of thousands of empty parts is refused.
constexpr std::size_t MaxParts = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameter of a header value ("form-data; name=\"file\"; filename=\"a.png\""), unquoted,
// with backslash escapes undone; nothing when absent.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    auto eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const auto k = asciiLower(trim(value.substr(i, eq - i)));
    std::string v;
    std::size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
      }
      if (j >= value.size()) throw Error("an unterminated quoted parameter");
      ++j;
    } else {
      auto end = value.find(';', j);
      v = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      j = end == std::string_view::npos ? value.size() : end;
    }
    if (k == key) return v;
    i = value.find(';', j);
  }
  return std::nullopt;
}

}  // namespace

Form::Form(const Request& req) {
  const auto type = req.headers.get("Content-Type").value_or("");
  if (asciiLower(trim(type.substr(0, type.find(';')))) != "multipart/form-data") throw Error("not a form");
  const auto boundary = parameter(type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) throw Error("a form without its boundary");
  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\r\n" + dash;
  std::string_view body = req.body;

  // The first boundary may follow a preamble; each part ends at the next delimiter.
  std::size_t at;
  if (body.starts_with(dash)) at = dash.size();
  else if (auto p = body.find(delimiter); p != std::string_view::npos) at = p + delimiter.size();
  else throw Error("a form without its first boundary");
  for (;;) {
    if (body.substr(at, 2) == "--") return;  // the closing boundary
    // The rest of the boundary line may carry blanks.
    auto eol = body.find("\r\n", at);
    if (eol == std::string_view::npos || !trim(body.substr(at, eol - at)).empty()) throw Error("a broken boundary");
    const auto headerStart = eol + 2;
    const auto headerEnd = body.find("\r\n\r\n", headerStart - 2);
    if (headerEnd == std::string_view::npos) throw Error("a part without its header");
    const auto next = body.find(delimiter, headerEnd + 4);
    if (next == std::string_view::npos) throw Error("a part without its closing boundary");
    if (parts_.size() == MaxParts) throw Error("too many parts");

    FormPart part;
    bool named = false;
    for (auto line = headerStart; line < headerEnd + 2;) {
      auto end = body.find("\r\n", line);
      auto h = body.substr(line, end - line);
      line = end + 2;
      auto colon = h.find(':');
      if (colon == std::string_view::npos || asciiLower(trim(h.substr(0, colon))) != "content-disposition") continue;
      auto value = h.substr(colon + 1);
      if (auto n = parameter(value, "name")) part.name = *n, named = true;
      part.fileName = parameter(value, "filename");
    }
    if (!named) throw Error("a part without its name");
    part.body = body.substr(headerEnd + 4, next - (headerEnd + 4));
    parts_.push_back(std::move(part));
    at = next + delimiter.size();
  }
}

const FormPart* Form::file(std::string_view name) const {
  for (const auto& p : parts_)
    if (p.fileName && p.name == name) return &p;
  return nullptr;
}

std::optional<std::string> Form::field(std::string_view name) const {
  for (const auto& p : parts_)
    if (!p.fileName && p.name == name) return std::string(p.body);
  return std::nullopt;
}

std::optional<Form> readForm(const Request& req) {
  try {
    return Form(req);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace sv::http
