#pragma once
// The program's websocket client, for the headless browser's DevTools connection. Beast stays in
// websocket_client.cpp.

#include <memory>
#include <string_view>

#include "printer/devtools.hpp"

namespace sv::http {

// A printer::Dialer: a plain ws:// connection to a numeric address and port, sent without an
// Origin header, taking messages up to printer::MaxDevToolsMessage.
std::unique_ptr<printer::Socket> dialWebsocket(const Ctx& ctx, std::string_view address);

}  // namespace sv::http
