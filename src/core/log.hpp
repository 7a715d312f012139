#pragma once
// The logger: one text line per event, "time=… level=INFO msg=\"…\" key=value …", written with a
// single write so that lines from different threads never interleave.

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sv {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute. Values are texts, numbers, truth values or errors (their text).
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), text(v), kind(Text) {}
  Attr(std::string_view k, const char* v) : key(k), text(v ? v : ""), kind(Text) {}
  Attr(std::string_view k, const std::string& v) : key(k), text(v), kind(Text) {}
  Attr(std::string_view k, bool v) : key(k), number(v), kind(Bool) {}
  Attr(std::string_view k, int v) : key(k), number(v), kind(Int) {}
  Attr(std::string_view k, long v) : key(k), number(v), kind(Int) {}
  Attr(std::string_view k, long long v) : key(k), number(v), kind(Int) {}
  Attr(std::string_view k, unsigned v) : key(k), number(v), kind(Int) {}
  Attr(std::string_view k, unsigned long v) : key(k), number(std::int64_t(v)), kind(Int) {}
  Attr(std::string_view k, double v) : key(k), real(v), kind(Real) {}
  Attr(std::string_view k, const std::exception& e) : key(k), text(e.what()), kind(Text) {}

  std::string_view key;
  std::string_view text;
  std::int64_t number = 0;
  double real = 0;
  enum Kind { Text, Int, Bool, Real } kind;
};

// While one lives, every line a logger writes from this thread ends with request_id=<id>, so that
// the lines of one request, from any layer, are found by its id. Made where a request starts
// being served, on the thread that serves it; scopes nest.
class RequestScope {
 public:
  explicit RequestScope(std::string_view requestId);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::string previous_;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  Logger(Level min = Level::Info);
  Logger(Sink sink, Level min = Level::Info);

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

  // The line as it would be written, without the trailing newline (also used by tests).
  static std::string format(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  struct Shared {
    Sink sink;
    std::mutex mu;
  };
  std::shared_ptr<Shared> shared_;
  Level min_;
};

}  // namespace sv
