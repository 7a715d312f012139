#include "http/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/viewstream.hpp"
#include "http/spool.hpp"

namespace sv::http {

namespace {

// No screen sends more than a handful; a body of thousands of empty parts is refused.
constexpr std::size_t MaxParts = 64;
// A spooled body is a machine's files chosen at once: thousands, each part kept as a range.
constexpr std::size_t MaxSpooledParts = 10000;
// What of a spooled body is read into memory: a part's header, a plain field.
constexpr std::size_t MaxPartHeader = 16 << 10;
constexpr std::size_t MaxSpooledField = 64 << 10;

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

// The part's name and file name from its header lines; throws when it has no name.
void readPartHeader(std::string_view header, FormPart& part) {
  bool named = false;
  for (std::size_t line = 0; line < header.size();) {
    auto end = header.find("\r\n", line);
    if (end == std::string_view::npos) end = header.size();
    auto h = header.substr(line, end - line);
    line = end + 2;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || asciiLower(trim(h.substr(0, colon))) != "content-disposition") continue;
    auto value = h.substr(colon + 1);
    if (auto n = parameter(value, "name")) part.name = *n, named = true;
    part.fileName = parameter(value, "filename");
  }
  if (!named) throw Error("a part without its name");
}

// Where `needle` occurs in the file, at most `most` places (one more is an error), read in
// pieces of 1 MiB that overlap by the needle's length.
std::vector<std::uint64_t> occurrences(const BodyFile& file, std::string_view needle, std::size_t most) {
  constexpr std::size_t Step = 1 << 20;
  std::vector<std::uint64_t> at;
  std::string piece(Step + needle.size(), '\0');
  for (std::uint64_t offset = 0; offset < file.size(); offset += Step) {
    auto got = file.readAt(piece.data(), piece.size(), offset);
    std::string_view view(piece.data(), got);
    for (std::size_t from = 0;;) {
      auto p = view.find(needle, from);
      // A match starting past the step is found again by the next piece.
      if (p == std::string_view::npos || p >= Step) break;
      if (at.size() == most) throw Error("too many parts");
      at.push_back(offset + p);
      from = p + 1;
    }
  }
  return at;
}

}  // namespace

std::unique_ptr<std::istream> FormPart::open() const {
  if (file) return BodyFile::open(file, offset, size);
  return std::make_unique<ViewStream>(body);
}

Form::Form(const Request& req) {
  const auto type = req.headers.get("Content-Type").value_or("");
  if (asciiLower(trim(type.substr(0, type.find(';')))) != "multipart/form-data") throw Error("not a form");
  const auto boundary = parameter(type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) throw Error("a form without its boundary");
  if (req.bodyFile) {
    readSpooled(*req.bodyFile, req.bodyFile, *boundary);
    return;
  }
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
    readPartHeader(body.substr(headerStart, headerEnd + 2 - headerStart), part);
    part.body = body.substr(headerEnd + 4, next - (headerEnd + 4));
    parts_.push_back(std::move(part));
    at = next + delimiter.size();
  }
}

// The same reading over the body's file: the delimiters are found first, then each part's
// header read from where its boundary line ends.
void Form::readSpooled(const BodyFile& file, std::shared_ptr<const BodyFile> holder, const std::string& boundary) {
  const std::string dash = "--" + boundary;
  const std::string delimiter = "\r\n" + dash;
  const auto delimiters = occurrences(file, delimiter, MaxSpooledParts + 1);
  std::string buf(MaxPartHeader, '\0');
  auto read = [&](std::uint64_t offset, std::size_t n) {
    return std::string_view(buf.data(), file.readAt(buf.data(), std::min(n, buf.size()), offset));
  };
  std::uint64_t at;
  if (read(0, dash.size()) == dash) at = dash.size();
  else if (!delimiters.empty()) at = delimiters.front() + delimiter.size();
  else throw Error("a form without its first boundary");
  for (;;) {
    auto head = read(at, MaxPartHeader);
    if (head.substr(0, 2) == "--") return;
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos || !trim(head.substr(0, eol)).empty()) throw Error("a broken boundary");
    const auto headerEnd = head.find("\r\n\r\n", eol);
    if (headerEnd == std::string_view::npos) throw Error("a part without its header");
    const std::uint64_t start = at + headerEnd + 4;
    auto next = std::lower_bound(delimiters.begin(), delimiters.end(), start);
    if (next == delimiters.end()) throw Error("a part without its closing boundary");
    if (parts_.size() == MaxSpooledParts) throw Error("too many parts");

    FormPart part;
    readPartHeader(head.substr(eol + 2, headerEnd - eol), part);
    const std::uint64_t size = *next - start;
    if (part.fileName) {
      part.file = holder;
      part.offset = start;
      part.size = size;
    } else {
      if (size > MaxSpooledField) throw Error("a field too long");
      auto& text = *fields_.emplace_back(std::make_unique<std::string>(size, '\0'));
      if (file.readAt(text.data(), size, start) != size) throw Error("a part without its closing boundary");
      part.body = text;
    }
    parts_.push_back(std::move(part));
    at = *next + delimiter.size();
  }
}

const FormPart* Form::file(std::string_view name) const {
  for (const auto& p : parts_)
    if (p.fileName && p.name == name) return &p;
  return nullptr;
}

std::vector<const FormPart*> Form::files(std::string_view name) const {
  std::vector<const FormPart*> out;
  for (const auto& p : parts_)
    if (p.fileName && p.name == name) out.push_back(&p);
  return out;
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

std::string boundedField(const Form& form, std::string_view name) {
  auto value = form.field(name).value_or("");
  try {
    json::detail::checkText(value, json::detail::textLimit(name));
  } catch (const json::TypeError& e) {
    throw e.within(name);
  }
  return value;
}

}  // namespace sv::http
