#pragma once
// A DevTools protocol client over one websocket to a headless browser: commands go out with ids
// counting from 1, one reader thread hands each reply to the call waiting for its id and drops
// events and replies nobody waits for. The websocket itself comes from a Dialer, so this file
// needs no network library; the program's dialer is http::dialWebsocket.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace sv {
class Ctx;
}

namespace sv::printer {

// Messages from the browser may be this large: a PDF comes Base64-encoded in one.
inline constexpr std::size_t MaxDevToolsMessage = std::size_t(64) << 20;

// One websocket connection, used by one reader thread and one writer at a time.
class Socket {
 public:
  virtual ~Socket() = default;
  // The next whole message, without a time limit; nothing once the connection has closed.
  virtual std::optional<std::string> read() = 0;
  // Sends one text message; throws its failure (an sv::Error), or the context's error when the
  // context ends first.
  virtual void write(const Ctx& ctx, std::string_view text) = 0;
  // Closes with status 1000 and no reason; a read waiting ends.
  virtual void close() = 0;
};

// Opens a websocket client connection to a ws:// address, allowing incoming messages up to
// MaxDevToolsMessage; throws its failure as an sv::Error.
using Dialer = std::function<std::unique_ptr<Socket>(const Ctx&, std::string_view address)>;

struct Reply {
  std::string result;  // the raw JSON of "result"; empty when absent
  std::optional<std::string> error;  // "error"."message" when the browser refused
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and waits for its reply: the raw JSON of its result ("" when it has none).
  // paramsJSON is an object's JSON, or empty for none; sessionId empty for the browser itself.
  // Throws "<method>: <cause>" for a failed send or the context's end, "<method>: the browser went
  // away" when the connection closed first, "<method>: <message>" for the browser's error.
  std::string call(const Ctx& ctx, std::string_view sessionId, std::string_view method,
                   std::string_view paramsJSON = {});
  // Closes the websocket with status 1000 and waits for the reader to end.
  void close();

  friend std::unique_ptr<Conn> dial(const Ctx& ctx, std::string_view address, const Dialer& dialer);

 private:
  struct Waiting;
  explicit Conn(std::unique_ptr<Socket> ws);
  void read();

  std::unique_ptr<Socket> ws_;
  std::mutex mu_;  // over next_, waiting_ and ended_
  std::condition_variable cv_;  // a reply came, or the connection closed
  std::int64_t next_ = 0;
  std::map<std::int64_t, std::shared_ptr<Waiting>> waiting_;
  bool ended_ = false;
  std::mutex write_mu_;  // one writer at a time
  std::thread reader_;
  bool closed_ = false;
};

// Opens the connection and starts its reader; the address must be a ws:// URL. A failure to
// connect reads "reaching the browser: <cause>".
std::unique_ptr<Conn> dial(const Ctx& ctx, std::string_view address, const Dialer& dialer);

}  // namespace sv::printer
