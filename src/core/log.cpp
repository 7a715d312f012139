/*
 * Builds a log event as one line of text and hands it to a sink. format renders time, level,
 * message and attributes; log drops events below the minimum, adds the thread's request id and the
 * newline, then calls the sink under a lock. RequestScope sets that id for a stretch of work on
 * one thread.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/time.hpp"

namespace sv {
namespace {

// An empty value counts too, so it shows as "" and not as a bare key=. Bytes above 0x7f pass,
// which leaves UTF-8 text unquoted.
bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (!needsQuotes(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(char(c));
    }
  }
  out.push_back('"');
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// write may take only part of the text, so the loop goes on with the remainder and gives up once a
// call fails or writes nothing.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

Logger::Logger(Level min) : Logger([](std::string_view line) { writeAll(1, line); }, min) {}

// Copies of a logger share the sink and its mutex through shared_, while each copy keeps its own
// min_.
Logger::Logger(Sink sink, Level min) : shared_(std::make_shared<Shared>()), min_(min) { shared_->sink = std::move(sink); }

std::string Logger::format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  line.append("time=").append(RFC3339(Time{now}, true));
  line.append(" level=").append(levelName(level));
  line.append(" msg=");
  appendText(line, msg);
  for (auto& a : attrs) {
    line.push_back(' ');
    line.append(a.key).push_back('=');
    switch (a.kind) {
      case Attr::Text: appendText(line, a.text); break;
      case Attr::Int: line += fmt::format("{}", a.number); break;
      case Attr::Bool: line.append(a.number ? "true" : "false"); break;
      case Attr::Real: line += fmt::format("{}", a.real); break;
    }
  }
  return line;
}

namespace {
// The id of the request this thread is serving; empty outside one.
thread_local std::string currentRequest;
}  // namespace

// The outer id is moved into previous_ before the body overwrites it; the destructor puts it back,
// so scopes must end in reverse order on their own thread.
RequestScope::RequestScope(std::string_view requestId) : previous_(std::move(currentRequest)) {
  currentRequest.assign(requestId);
}

RequestScope::~RequestScope() { currentRequest = std::move(previous_); }

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (level < min_) return;
  auto line = format(level, msg, attrs);
  if (!currentRequest.empty()) {
    line.append(" request_id=");
    appendText(line, currentRequest);
  }
  line.push_back('\n');
  // Formatting is finished before the lock is taken. The mutex is not recursive, so a sink must
  // not log through this logger or a copy of it.
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

}  // namespace sv
