/*
 * Builds and inspects chains of errors: wrap() stores a copy of the cause behind the new text and
 * carries its refusal mark and status outward, while is() walks the causes to find a kind.
 */
#include "core/error.hpp"

namespace sv {

Error wrap(const std::exception& cause, std::string_view context) {
  std::shared_ptr<const Error> inner;
  if (auto* e = dynamic_cast<const Error*>(&cause))
    inner = e->clone();
  else
    inner = std::make_shared<Error>(cause.what());
  std::string text;
  text.reserve(context.size() + 2 + inner->message().size());
  text.append(context).append(": ").append(inner->message());
  // The wrapper has no kind of its own; is() finds the cause's through cause_.
  Error out(std::move(text));
  out.refusal_ = inner->isRefusal();
  out.status_ = inner->status();
  out.cause_ = std::move(inner);
  return out;
}

bool is(const std::exception& e, const ErrorKind& kind) noexcept {
  auto* err = dynamic_cast<const Error*>(&e);
  for (auto c = err; c; c = c->cause().get())
    if (c->kind() == &kind) return true;
  return false;
}

bool isRefusal(const std::exception& e) noexcept {
  auto* err = dynamic_cast<const Error*>(&e);
  // The outermost mark is enough, because wrap() copies it from the cause.
  return err && err->isRefusal();
}

// The lines joined with single spaces: each is a whole sentence with its full stop.
static std::string joinWarnings(const std::vector<std::string>& list) {
  std::string s;
  for (auto& w : list) s.append(s.empty() ? "" : " ").append(w);
  return s;
}

// The base is built before list_, so the text is joined before the list is moved away.
Warnings::Warnings(std::vector<std::string> list) : Error(joinWarnings(list)), list_(std::move(list)) {
  refusal_ = true;
  status_ = 409;
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Unsigned keeps bytes from 0x80 up out of the control range, so UTF-8 passes unchanged, while
  // 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace sv
