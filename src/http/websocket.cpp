// The websocket feed: the handshake's checks, and the hand-over of a connection to a feed. The
// feed itself is built in websocket_plain.cpp and websocket_tls.cpp.
#include "http/websocket_impl.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace sv::http {

namespace {

// The host part of an origin ("https://clinic.local:8443" → "clinic.local:8443").
std::string originHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  if (auto slash = origin.find('/'); slash != std::string_view::npos) origin = origin.substr(0, slash);
  return asciiLower(origin);
}

// Compares whole items without regard to case, since Connection may hold a list: for "keep-alive,
// Upgrade" the second item loses its leading space and matches "upgrade". An empty list matches
// nothing.
bool tokenIn(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    // After the last item the list must be emptied here: npos + 1 wraps to 0, so substr would
    // return the same list and the loop would not end.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

bool acceptFeed(const Request& req, Response& res, const FeedOptions& options, const Logger& log) {
  auto refuse = [&](int status, std::string_view why) {
    log.warn("could not open a live connection", {{"error", why}});
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.writeHeader(status);
    res.write(why);
    res.write("\n");
    return false;
  };
  if (req.method != "GET" || !tokenIn(req.headers.get("Connection").value_or(""), "upgrade") ||
      !equalFold(req.headers.get("Upgrade").value_or(""), "websocket") || !req.headers.get("Sec-WebSocket-Key"))
    return refuse(400, "not a websocket handshake");
  if (req.headers.get("Sec-WebSocket-Version").value_or("") != "13") {
    // Set before refuse, which writes the header; it tells the client which version to offer.
    res.headers.set("Sec-WebSocket-Version", "13");
    return refuse(426, "unsupported websocket version");
  }
  auto origin = req.headers.get("Origin");
  bool any = std::find(options.originPatterns.begin(), options.originPatterns.end(), "*") != options.originPatterns.end();
  if (origin && !any && originHost(*origin) != asciiLower(req.headers.get("Host").value_or("")))
    return refuse(403, fmt::format("origin {} is not allowed", quote(*origin)));
  return true;
}

void openFeed(Request& req, Response& res, FeedOptions options, std::shared_ptr<realtime::Client> client,
              std::function<void()> unregister, std::function<bool()> stillValid) {
  bhttp::request<bhttp::empty_body> upgrade;
  upgrade.method(bhttp::verb::get);
  upgrade.target(req.target);
  upgrade.version(11);
  // insert keeps repeated fields, where set would leave only the last.
  for (auto& f : req.headers) upgrade.insert(f.name, f.value);
  std::vector<std::pair<std::string, std::string>> headers;
  // Copied into strings of their own, because the handshake sends them later, from the takeover.
  res.eachField([&](std::string_view name, std::string_view value) { headers.emplace_back(name, value); });
  bool tls = req.tls;
  FeedStart start{std::move(upgrade), std::move(headers), std::move(options), std::move(client),
                  std::move(unregister), std::move(stillValid), req.offload};
  // Nothing starts until the takeover is called. The flag picks the type that startFeed casts the
  // untyped connection to, so it must match the real stream. The call moves the start data out, so
  // it can serve one connection only.
  res.takeover = [tls, start = std::move(start)](std::shared_ptr<void> conn) mutable {
    if (tls)
      startTLSFeed(conn, std::move(start));
    else
      startPlainFeed(conn, std::move(start));
  };
}

}  // namespace sv::http
