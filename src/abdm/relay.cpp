/*
 * Carries each relay request over one blocking libcurl transfer and turns the JSON answer into
 * typed values. Inbox, Ack and Gateway build the path and body; send checks the key and address,
 * runs the transfer and throws on failure; decoded parses what Inbox and Gateway get back. The
 * libcurl callbacks share one Exchange on send's stack, and its flags tell send afterwards why a
 * transfer was stopped. Every send opens its own handle, so calls share nothing but the client's
 * fields.
 */
#include "abdm/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "abdm/address.hpp"
#include "core/ctx.hpp"
#include "core/curl.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace sv::abdm {

void writeJson(json::Writer& w, const RawJSON& v) { w.rawValue(v.text); }

// A JSON null becomes the empty text, so empty() holds for it; a JSON string keeps its quotes.
void readJson(const boost::json::value& j, RawJSON& v) { v.text = j.is_null() ? "" : boost::json::serialize(j); }

void writeJson(json::Writer& w, const Bytes& v) {
  std::string text = base64(v.bytes, false);
  // Pads to a multiple of four: 6 characters get 2 "=". The outer % 4 keeps a length of 8 from
  // getting 4 more.
  text.append((4 - text.size() % 4) % 4, '=');
  w.string(text);
}

void readJson(const boost::json::value& j, Bytes& v) {
  if (!j.is_string()) json::detail::typeError("base64 text");
  auto bytes = decodeBase64(std::string_view(j.get_string()));
  if (!bytes) json::detail::typeError("base64 text");
  v.bytes = std::move(*bytes);
}

namespace {

// What is read of an answer: a card image fits many times over; past it the call fails.
constexpr std::size_t MaxAnswer = 8 << 20;
constexpr std::size_t MaxHeaders = 64 * 1024;
// What a refusal's text shows of the relay's body.
constexpr std::size_t RefusalText = 1024;

constexpr std::string_view Preparing = "preparing the request to the ABDM relay";

struct Exchange {
  std::string body;
  bool over = false;  // the answer passed the cap
  std::size_t headerBytes = 0;
  std::string statusLine;  // "503 Service Unavailable"
  bool https = false;
  bool internal = false;  // a connection into this server's own network was refused
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  x->headerBytes += len;
  // Returning less than len makes libcurl abort. headerBytes stays above the cap, which is how
  // send recognises this case.
  if (x->headerBytes > MaxHeaders) return 0;
  std::string_view line(data, len);
  // Each response in a transfer starts with such a line, an interim 100 included, so the last one
  // wins. "HTTP/1.1 503 Service Unavailable" leaves "503 Service Unavailable".
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    x->statusLine = std::string(trimSpace(space == std::string_view::npos ? "" : line.substr(space + 1)));
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // body never grows past MaxAnswer, so the subtraction cannot wrap, whereas adding len to the
  // size could.
  if (len > MaxAnswer - x->body.size()) {
    x->over = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

// An https relay whose name leads into this server's own network gets no socket: the owner's
// address must not aim the shared server at its neighbours.
curl_socket_t onOpen(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* x = static_cast<Exchange*>(user);
  if (x->https && purpose == CURLSOCKTYPE_IPCXN) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* at = nullptr;
    if (a->family == AF_INET) at = &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr;
    if (a->family == AF_INET6) at = &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr;
    // A family other than IPv4 or IPv6 leaves `at` null and is refused too. libcurl may still try
    // the name's next address, so `internal` records a refused attempt, not a failed transfer;
    // send reads it only after a failure.
    if (!at || !inet_ntop(a->family, at, text, sizeof text) || internalAddress(text)) {
      x->internal = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype, a->protocol);
}

template <typename T>
void set(CURL* h, CURLoption opt, T value) {
  curl::set(h, opt, value, Preparing);
}

[[noreturn]] void unreached(const std::exception& cause) { throw wrap(cause, "reaching the ABDM relay"); }

struct AckBody {
  std::vector<std::int64_t> ids;
};
BOOST_DESCRIBE_STRUCT(AckBody, (), (ids))

struct InboxBody {
  std::vector<Message> messages;
};
BOOST_DESCRIBE_STRUCT(InboxBody, (), (messages))

template <typename T>
T decoded(const std::string& body) {
  T out;
  try {
    json::decode(body, out, MaxAnswer);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the ABDM relay's answer");
  }
  return out;
}

}  // namespace

std::string RelayClient::send(const Ctx& parent, const char* method, std::string_view path, const std::string* body,
                              std::chrono::seconds deadline) const {
  // The key goes into a header line as it stands, and a line break in it would start another
  // header.
  if (curl::hasControl(Key)) unreached(Error("the relay key holds a control character"));
  // URL is a public field that may change between calls, so it is checked on every send.
  auto base = relayAddress(URL, PlainLoopback);
  if (!base) unreached(Error("the relay's address is not an https address this server may reach"));
  Ctx ctx = parent.withTimeout(deadline);
  try {
    ctx.check();
    curl::start();
  } catch (const Error& e) {
    unreached(e);
  }
  std::string url = *base + std::string(path);
  std::string authorization = "Authorization: Bearer " + Key;

  // Declared before the handle: libcurl may call back while the handle closes.
  Exchange x;
  x.https = base->starts_with("https:") || base->starts_with("HTTPS:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl::Easy easy;
  if (!easy.h) unreached(Error("libcurl could not start a request"));
  CURL* h = easy.h;
  // The empty "Expect:" stops libcurl from adding "Expect: 100-continue" and waiting for the
  // relay's go-ahead before a larger body.
  if (!curl::addHeaders(easy, {authorization.c_str(), "Content-Type: application/json", "Expect:"}))
    unreached(Error("out of memory"));
  // The time already spent since the deadline was set is taken off. At least 1 ms is passed on,
  // because 0 means no time limit to libcurl.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() - Ctx::Clock::now());
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
  curl::verifyPeer(h, Preparing);
  set(h, CURLOPT_HTTPHEADER, easy.list);
  set(h, CURLOPT_CUSTOMREQUEST, method);
  // libcurl keeps only a pointer to the body, so the caller's string must live until the transfer
  // ends. CURLOPT_CUSTOMREQUEST changes only the method's name; these options decide whether a
  // body is sent.
  if (body) {
    set(h, CURLOPT_POSTFIELDS, body->c_str());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  } else {
    set(h, CURLOPT_HTTPGET, 1L);
  }
  set(h, CURLOPT_WRITEFUNCTION, onWrite);
  set(h, CURLOPT_WRITEDATA, &x);
  set(h, CURLOPT_HEADERFUNCTION, onHeader);
  set(h, CURLOPT_HEADERDATA, &x);
  set(h, CURLOPT_OPENSOCKETFUNCTION, onOpen);
  set(h, CURLOPT_OPENSOCKETDATA, &x);
  curl::cancelWith(h, ctx, Preparing);
  set(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Asked first, so that a cancelled or expired context is reported as such and not as libcurl's
    // general failure.
    if (ctx.done()) {
      try {
        ctx.check();
      } catch (const Error& e) {
        unreached(e);
      }
    }
    // libcurl's own timer is set to the deadline and may fire a moment before the context sees it.
    if (rc == CURLE_OPERATION_TIMEDOUT) unreached(Error(ErrDeadlineExceeded));
    // Both caps end in the same libcurl write error; only the Exchange tells them apart.
    if (x.over) unreached(Error(fmt::format("the answer is over {} MiB", MaxAnswer >> 20)));
    if (x.headerBytes > MaxHeaders) unreached(Error("the answer's headers are over 64 KiB"));
    if (x.internal)
      unreached(Error("the relay's address is in this server's own network"));
    unreached(Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401) throw Error(ErrRelayKey);
  // Redirects count as refusals too. This is the relay's own HTTP status; ABDM's status travels
  // inside the Answer.
  if (status >= 300) {
    std::string_view text(x.body);
    text = trimSpace(text.substr(0, RefusalText));
    std::string line = x.statusLine.empty() ? std::to_string(status) : x.statusLine;
    throw errorf("the relay said {}: {}", line, text);
  }
  return std::move(x.body);
}

std::vector<Message> RelayClient::Inbox(const Ctx& ctx, std::chrono::seconds wait) const {
  auto path = fmt::format("/v1/inbox?wait={}", wait.count());
  // The deadline outlasts the time the relay may hold the request: a wait of 30 seconds gives 45.
  // With equal times an empty inbox could end as a timeout.
  return decoded<InboxBody>(send(ctx, "GET", path, nullptr, wait + std::chrono::seconds(15))).messages;
}

void RelayClient::Ack(const Ctx& ctx, const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return;
  std::string body = json::encode(AckBody{ids});
  // The answer's body is dropped; returning without an exception means the relay gave a status
  // below 300.
  send(ctx, "POST", "/v1/ack", &body, std::chrono::seconds(15));
}

Answer RelayClient::Gateway(const Ctx& ctx, const Call& call) const {
  std::string body = json::encode(call);
  return decoded<Answer>(send(ctx, "POST", "/v1/gateway", &body, std::chrono::seconds(45)));
}

}  // namespace sv::abdm
