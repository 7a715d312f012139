/*
 * Guards browser sessions with response headers, an Origin check and cookie strings. Each
 * middleware factory copies what it needs from the Config into the handler it returns, so the
 * handler does not depend on the caller's object. For a request, one nonce is written into the
 * policy and handed on in the request's context, so what a later handler reads there matches the
 * header already set. secureRequest is the shared decision behind both Strict-Transport-Security
 * and the cookies' Secure flag.
 */
#include "http/security.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/random.hpp"
#include "core/time.hpp"
#include "http/respond.hpp"

namespace sv::http {

namespace {

// Strips spaces and tabs only, and gives an empty view for blank input. The result points into
// `s`, so it must not outlive that text.
std::string_view trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The cookie standard's cookie-octet: no blanks, quotes, commas, semicolons or backslashes.
bool cookieOctet(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && u != '"' && u != ',' && u != ';' && u != '\\';
}

// The attributes both cookies share, after name, value and the lifetime.
void cookieFlags(std::string& out, bool secure) {
  out += "; HttpOnly";
  if (secure) out += "; Secure";
  out += "; SameSite=Lax";
}

// The security headers but the policy, whose nonce is each answer's own: the same for every
// answer, so kept once, with Strict-Transport-Security or without.
const FixedFields& fixedSecurityFields(bool hsts) {
  static const auto fields = [](bool withHSTS) {
    std::vector<Headers::Field> f = {
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
    };
    if (withHSTS) f.push_back({"Strict-Transport-Security", "max-age=31536000; includeSubDomains"});
    return FixedFields(std::move(f));
  };
  // Both sets are built on the first call and live until the process ends, which is what lets an
  // answer keep a bare pointer to one of them.
  static const FixedFields plain = fields(false), secure = fields(true);
  return hsts ? secure : plain;
}

void setSecurityHeaders(const config::Config& cfg, const Request& req, Response& res, std::string_view nonce) {
  res.headers.set("Content-Security-Policy", contentSecurityPolicy(nonce));
  // secureRequest is also true for direct TLS in the other edition, so the edition is tested here
  // as well to keep Strict-Transport-Security to the hosted one.
  res.fixed = &fixedSecurityFields(cfg.Edition == config::Edition::SaaS && secureRequest(cfg, req));
}

// "host:port" without the scheme's default port, which browsers leave out of an Origin.
std::string_view withoutDefaultPort(std::string_view host, std::string_view scheme) {
  std::string_view port = equalFold(scheme, "https") ? ":443" : ":80";
  // With https, "clinic.example:443" becomes "clinic.example" while "clinic.example:80" stays
  // whole. The size test keeps a text that is nothing but the port from becoming empty.
  if (host.size() > port.size() && host.ends_with(port)) host.remove_suffix(port.size());
  return host;
}

bool originIs(std::string_view origin, std::string_view scheme, std::string_view host) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) return false;
  auto theirScheme = origin.substr(0, sep);
  return equalFold(theirScheme, scheme) &&
         equalFold(withoutDefaultPort(origin.substr(sep + 3), scheme), withoutDefaultPort(host, scheme));
}

}  // namespace

std::string contentSecurityPolicy(std::string_view nonce) {
  // Written for every answer: put together from its two fixed halves, in one allocation.
  static constexpr std::string_view before = "default-src 'self'; script-src 'self' 'nonce-";
  static constexpr std::string_view after =
      "'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
      "frame-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  std::string out;
  out.reserve(before.size() + nonce.size() + after.size());
  out.append(before).append(nonce).append(after);
  return out;
}

std::string newNonce() { return randomBase64(16); }

Middleware securityHeaders(const config::Config& config, const Logger& log) {
  return securityHeaders(config, log, newNonce);
}

Middleware securityHeaders(const config::Config& config, const Logger& log, std::function<std::string()> draw) {
  auto cfg = std::make_shared<const config::Config>(config);
  return [cfg, log, draw = std::move(draw)](Handler next) -> Handler {
    return [cfg, log, draw, next = std::move(next)](Request& req, Response& res) {
      std::string nonce;
      try {
        nonce = draw();
      } catch (const std::exception& e) {
        log.error("could not generate a content security nonce", {{"error", e}});
        writeError(res, 500, "The interface could not be served.");
        return;
      }
      // Must come before the next line, which moves the nonce away. withRequest takes the id and
      // nonce together, so the present id is passed back in.
      setSecurityHeaders(*cfg, req, res, nonce);
      req.ctx = req.ctx.withRequest(req.ctx.requestId(), std::move(nonce));
      next(req, res);
    };
  };
}

std::function<void(const Request&, Response&)> serverAnswerHeaders(const config::Config& config) {
  auto cfg = std::make_shared<const config::Config>(config);
  return [cfg](const Request& req, Response& res) { setSecurityHeaders(*cfg, req, res, newNonce()); };
}

Middleware sameOrigin(const config::Config& config) {
  if (config.DevMode) return [](Handler next) { return next; };
  // Left empty outside the hosted edition, which makes the second originIs below false for every
  // Origin.
  std::string publicHost = config.Edition == config::Edition::SaaS ? std::string(trimSpace(config.PublicHost)) : "";
  return [publicHost](Handler next) -> Handler {
    return [publicHost, next = std::move(next)](Request& req, Response& res) {
      if (req.method == "POST") {
        if (auto origin = req.headers.get("Origin")) {
          auto host = req.headers.get("Host").value_or("");
          // Behind a TLS-terminating proxy req.tls is false, so a browser's https Origin fails the
          // first comparison and is admitted by the second, against the public host. Refusal needs
          // both to fail.
          if (!originIs(*origin, req.tls ? "https" : "http", host) && !originIs(*origin, "https", publicHost))
            return writeError(res, 403, "That request came from another site.");
        }
      }
      next(req, res);
    };
  };
}

bool secureRequest(const config::Config& config, const Request& req) {
  if (req.tls) return true;
  if (config.Edition != config::Edition::SaaS) return false;
  auto proto = req.headers.get("X-Forwarded-Proto");
  return proto && equalFold(trimSpace(*proto), "https");
}

std::string newSessionCookie(const config::Config& config, const Request& req, std::string_view token, Time expiry) {
  // A token outside the cookie alphabet would end the header early or smuggle attributes in.
  if (token.empty() || !std::all_of(token.begin(), token.end(), cookieOctet))
    throw Error("the session token cannot be carried in a cookie");
  std::string out = fmt::format("{}={}; Path=/; Expires={}", SessionCookieName, token, HTTPDate(expiry));
  cookieFlags(out, secureRequest(config, req));
  return out;
}

void clearSessionCookie(const config::Config& config, Response& res, const Request& req) {
  std::string out = fmt::format("{}=; Path=/; Max-Age=0", SessionCookieName);
  cookieFlags(out, secureRequest(config, req));
  // Added rather than set, so a Set-Cookie already on the answer stays.
  res.headers.add("Set-Cookie", out);
}

std::vector<std::string> wsOriginPatterns(const config::Config& config) {
  if (config.DevMode) return {"*"};
  return {};
}

}  // namespace sv::http
