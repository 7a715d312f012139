#pragma once
// The request and response every handler sees. The HTTP server (the one file that includes
// Beast) fills a Request and sends the Response the handler left; nothing else of the program
// touches the network library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "core/text.hpp"

namespace sv::http {
class BodyFile;
}

namespace sv::http {

// Header fields in their order, names compared without regard to letter case.
class Headers {
 public:
  struct Field {
    std::string name, value;
  };
  // The first value of the field.
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every value of the field with this one, keeping the place of the first.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::vector<std::string_view> all(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Fields that answers carry unchanged all the program's life (the security headers), kept once
// with their text as it goes into a head, so that an answer points at them instead of copying
// them. Throws std::invalid_argument for a name or value that would break the head.
class FixedFields {
 public:
  explicit FixedFields(std::vector<Headers::Field> fields);
  const std::vector<Headers::Field>& fields() const noexcept { return fields_; }
  // "Name: value\r\n" for each field.
  std::string_view block() const noexcept { return block_; }

 private:
  std::vector<Headers::Field> fields_;
  std::string block_;
};

// The most of a JSON body any handler reads.
inline constexpr std::size_t MaxJSONBody = 1 << 20;

// How much of a request's body the server holds for a route, known once the header is read.
struct BodyLimit {
  std::size_t bytes = MaxJSONBody;
  // Past `bytes`: true answers 413 before the handler (an upload); false hands the handler the
  // first `bytes` with `bodyCut` set, leaves the rest unread and closes the connection after
  // the answer (a route that reads only the start of its body).
  bool refuse = false;
  // The body goes to an unnamed temporary file (Request::bodyFile), never into memory, and is
  // refused past `bytes` as an upload is.
  bool spool = false;
  // The sentence a refusal past `bytes` answers with; none for a bare 413.
  std::string_view tooLarge = {};
  // The route checks a request before its body is read (ServerOptions::headerCheck).
  bool checked = false;
  // The route's handler never blocks and runs on the I/O thread (ServerOptions::atOnce).
  bool atOnce = false;
};
using BodyLimits = std::function<BodyLimit(std::string_view method, std::string_view path)>;

class Request {
 public:
  std::string method;  // as sent: "GET", "POST", "HEAD", ...
  std::string target;  // the request target as sent: "/api/patients?q=ram"
  std::string path;    // the target's path, percent-decoded
  std::string rawQuery;
  Headers headers;
  std::string body;
  bool bodyCut = false;    // the body went on past the route's limit: `body` is its start
  // A spooled route's body, whole (`body` stays empty); the file goes when the request does.
  std::shared_ptr<const BodyFile> bodyFile;
  std::string remoteAddr;  // the peer's "ip:port" ("[ip]:port" for IPv6)
  bool tls = false;        // arrived over the HTTPS listener
  Ctx ctx;                 // replaced by middleware as it adds deadline, binding, session, nonce
  // Runs blocking work on the server's worker pool (for code that answers from an I/O thread,
  // like a websocket feed).
  std::function<void(std::function<void()>)> offload;
  // The handler runs on the connection's I/O thread (a route answered at once): nothing it does
  // may block; what must wait goes to Response::onWorker.
  bool ioThread = false;

  // Route parameters, set by the router.
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view param(std::string_view name) const;

  // The first value of a query parameter, decoded.
  std::optional<std::string> query(std::string_view name) const;
  // The value of a cookie sent with the request.
  std::optional<std::string> cookie(std::string_view name) const;
  // The peer's address without its port.
  std::string remoteIP() const;

  // Fills path and rawQuery from target; false when the target is not an origin-form path.
  bool parseTarget();
};

class Response {
 public:
  Headers headers;
  // Fixed fields the answer carries after its own; a field of the same name among its own takes
  // the place of the fixed one. They must outlive the answer.
  const FixedFields* fixed = nullptr;

  // The first value of a field the answer carries, its own or fixed.
  std::optional<std::string_view> field(std::string_view name) const;
  // Every field the answer carries, its own first: f(name, value).
  template <class F>
  void eachField(F&& f) const {
    for (auto& x : headers) f(std::string_view(x.name), std::string_view(x.value));
    if (fixed)
      for (auto& x : fixed->fields())
        if (!headers.get(x.name)) f(std::string_view(x.name), std::string_view(x.value));
  }

  // Sets the status; the first call wins, as once an answer has started it cannot change.
  void writeHeader(int status);
  // Appends to the body (and starts the answer with 200 when no status was written).
  void write(std::string_view data);
  // The body as one piece: owned text, or bytes that live as long as the program (built-in files).
  void setBody(std::string data);
  void setStaticBody(std::string_view data);

  // Drops the status and body so that another answer can be given; the headers stay.
  void discard() noexcept {
    status_ = 0;
    body_.clear();
    static_ = false;
    stream_.reset();
  }

  bool written() const noexcept { return status_ != 0; }
  int status() const noexcept { return status_ ? status_ : 200; }
  std::string_view body() const noexcept { return static_ ? static_body_ : std::string_view(body_); }

  // An answer written in pieces after the handler has returned, on its worker: `put` sends a piece
  // and throws once the client is gone. `length`, when known, is sent as Content-Length, else
  // the pieces go chunked. A writer that throws ends the answer short and the connection with
  // it, so a failure never reads as a whole answer. No time limit cuts it once it has begun:
  // the handler's context is over by then, and the writer works under one of its own.
  using Put = std::function<void(std::string_view)>;
  struct Stream {
    std::optional<std::uint64_t> length;
    std::function<void(const Put& put)> write;
  };
  void stream(int status, Stream s) {
    writeHeader(status);
    stream_ = std::make_shared<Stream>(std::move(s));
  }
  const std::shared_ptr<Stream>& streamed() const noexcept { return stream_; }

  // Set by a handler that takes the connection over (the websocket upgrade): the server sends
  // nothing itself and hands the connection to it.
  std::function<void(std::shared_ptr<void> connection)> takeover;

  // Set by a handler on an I/O thread (Request::ioThread) that finds it must wait after all: the
  // server runs it on a worker, outside the middleware, and it finishes the answer there.
  std::function<void(Response&)> onWorker;

 private:
  int status_ = 0;
  std::string body_;
  std::string_view static_body_;
  bool static_ = false;
  std::shared_ptr<Stream> stream_;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace sv::http
