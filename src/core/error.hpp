#pragma once
// The error family. Every failure a service reports is an sv::Error: a message, an optional
// sentinel kind that callers compare by identity, and the cause it wraps. is() looks through the
// whole chain, so a caller can add context ("reading bills: ...") without hiding the kind.
//
// Two questions the HTTP responder asks of an error decide what a client sees:
//  - refusal(): a domain rule said no and the text is a sentence for staff; it keeps its text
//    and status.
//  - anything else is an infrastructure fault (database, file, network): the client gets a fixed
//    sentence, 500 (or 503 when the database cannot be reached), and the detail goes to the log.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sv {

// A sentinel identity. Declare each once, where it is owned:
//   inline const ErrorKind ErrNotFound{"not found"};
// Two kinds are equal only when they are the same object.
struct ErrorKind {
  explicit constexpr ErrorKind(std::string_view t) : text(t) {}
  std::string_view text;
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
};

class Error : public std::exception {
 public:
  // A plain error with its own text.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error of a kind, with the kind's text.
  explicit Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text) {}
  // An error of a kind with a text of its own (a formatted variant of the kind).
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const ErrorKind* kind() const noexcept { return kind_; }
  const std::shared_ptr<const Error>& cause() const noexcept { return cause_; }

  // A refusal: a domain rule says no, with a sentence for staff and the status it answers
  // (0 leaves the choice to the responder).
  bool isRefusal() const noexcept { return refusal_; }
  int status() const noexcept { return status_; }
  Error&& asRefusal(int status = 0) && {
    refusal_ = true;
    status_ = status;
    return std::move(*this);
  }

  // Copies keep their dynamic type so that a wrapped Warnings is still a Warnings.
  virtual std::shared_ptr<const Error> clone() const { return std::make_shared<Error>(*this); }

 protected:
  friend Error wrap(const std::exception& cause, std::string_view context);
  const ErrorKind* kind_ = nullptr;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  bool refusal_ = false;
  int status_ = 0;
};

// "context: cause", keeping the cause inspectable. A foreign exception becomes a plain cause.
// The wrapper inherits the refusal mark and status of its cause: context added on the way up
// does not turn a domain refusal into an infrastructure fault.
Error wrap(const std::exception& cause, std::string_view context);

template <typename... A>
Error wrapf(const std::exception& cause, fmt::format_string<A...> f, A&&... args) {
  return wrap(cause, fmt::format(f, std::forward<A>(args)...));
}

template <typename... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// A refusal with a sentence for staff.
inline Error refuse(std::string sentence, int status = 0) {
  return Error(std::move(sentence)).asRefusal(status);
}
inline Error refuse(const ErrorKind& kind, int status = 0) { return Error(kind).asRefusal(status); }

// Whether the error, or any error it wraps, is of the kind.
bool is(const std::exception& e, const ErrorKind& kind) noexcept;

// The first error in the chain of the dynamic type T, or nullptr.
template <typename T>
const T* as(const std::exception& e) noexcept {
  if (auto* t = dynamic_cast<const T*>(&e)) return t;
  auto* err = dynamic_cast<const Error*>(&e);
  for (auto c = err ? err->cause().get() : nullptr; c; c = c->cause().get())
    if (auto* t = dynamic_cast<const T*>(c)) return t;
  return nullptr;
}

// Whether a domain rule refused (the error or anything it wraps carries the mark).
bool isRefusal(const std::exception& e) noexcept;

// The confirm protocol: a change that needs confirming is refused with the list of what the
// person should know; the same request with confirm set goes through. Answered 409
// {"warnings":[...]}.
class Warnings : public Error {
 public:
  explicit Warnings(std::vector<std::string> list);
  const std::vector<std::string>& list() const noexcept { return list_; }
  std::shared_ptr<const Error> clone() const override { return std::make_shared<Warnings>(*this); }

 private:
  std::vector<std::string> list_;
};

// Go-style %q: the text in double quotes with quotes, backslashes and control characters escaped.
std::string quote(std::string_view s);

// Shared kinds that the HTTP responder knows by identity.
inline const ErrorKind ErrNotFound{"not found"};
// The database cannot be reached (a connection could not be made or was lost): answered 503.
inline const ErrorKind ErrUnavailable{"the database cannot be reached"};
// The context was cancelled or its deadline passed.
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace sv
