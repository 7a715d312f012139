#pragma once
// Browser security headers with a per-request script nonce, the rule for a secure request, the
// session cookie and the websocket origins.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "http/message.hpp"

namespace sv::http {

inline constexpr std::string_view SessionCookieName = "sorvantile_session";

// The policy: scripts only from the server itself or inline with this request's nonce.
std::string contentSecurityPolicy(std::string_view nonce);

// 16 bytes from the system's secure random source in standard base64 without padding: 22
// characters. Throws sv::Error when the source fails.
std::string newNonce();

// Draws a fresh nonce for each request, sets the security headers (Strict-Transport-Security
// only in the hosted edition on a secure request) and passes the request on with the nonce in
// its context. When no nonce can be drawn the answer is 500 and the next handler does not run:
// nothing is served without one.
Middleware securityHeaders(const config::Config& config, const Logger& log);
// The same with the nonce drawn by `draw` (which throws when it cannot).
Middleware securityHeaders(const config::Config& config, const Logger& log, std::function<std::string()> draw);

// The security headers of an answer the HTTP server writes itself, before any handler (a request
// it could not read): the same as every other answer's, with a nonce of their own.
std::function<void(const Request&, Response&)> serverAnswerHeaders(const config::Config& config);

// Refuses with 403 "That request came from another site." a POST whose Origin is present and is
// neither this server's own origin (the scheme and Host the request reached it with, or https
// and the public host in the hosted edition) nor admitted by developer mode. Same-site pages
// on another port or a sibling host share the session cookie; an Origin is what tells them
// apart. Requests without Origin (devices, agents, scripts) pass.
Middleware sameOrigin(const config::Config& config);

// Whether the request came over TLS; in the hosted edition also when its X-Forwarded-Proto,
// trimmed, is "https" in any letter case (the hosted server sits behind a TLS-terminating
// proxy). The clinic edition ignores the header.
bool secureRequest(const config::Config& config, const Request& req);

// The Set-Cookie value that signs a browser in: the session token until `expiry`, host-only,
// Path=/, HttpOnly, SameSite=Lax, Secure on a secure request. Throws sv::Error for a token
// that a cookie cannot carry as it is.
std::string newSessionCookie(const config::Config& config, const Request& req, std::string_view token, Time expiry);

// Adds the Set-Cookie that deletes the session cookie at once (empty value, Max-Age=0), with the
// sign-in cookie's name, Path and flags.
void clearSessionCookie(const config::Config& config, Response& res, const Request& req);

// The origins the websocket server admits: any ("*") in developer mode; otherwise none beyond
// a request without Origin or one naming the request's own host.
std::vector<std::string> wsOriginPatterns(const config::Config& config);

}  // namespace sv::http
