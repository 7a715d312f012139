/*
 * Exercises the HTTP security layer: response headers, the session cookie, websocket origins and
 * the same-origin check on POST. The tests build a Config and a Request by hand, with no server or
 * socket, and the middleware ones go through one helper that wraps a small handler and hands back
 * the finished Response. What is secure depends on the edition as well as the connection, so
 * several tests walk a table that pairs an edition with TLS or a forwarded protocol. Refusals are
 * checked from both sides: what the client is answered and whether the handler ran.
 */
#include "http/security.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace sv::http {
namespace {

// Fields other than the edition keep their defaults, so a test that needs DevMode or PublicHost
// sets it on the returned copy.
config::Config edition(config::Edition e) {
  config::Config c;
  c.Edition = e;
  return c;
}

// With no forwardedProto the header is left out altogether, which is a different case from sending
// it with some value.
Request request(bool tls, std::optional<std::string> forwardedProto = std::nullopt) {
  Request req;
  req.tls = tls;
  req.remoteAddr = "192.0.2.7:50000";
  if (forwardedProto) req.headers.add("X-Forwarded-Proto", *forwardedProto);
  return req;
}

// Runs one request through securityHeaders; `seen` gets the nonce the handler found.
Response serve(const Middleware& mw, Request& req, std::string* seen = nullptr, bool* ran = nullptr) {
  Response res;
  // The handler is called before serve returns, so capturing the local pointers by reference is
  // sound. A middleware that answers by itself never enters this lambda, and then `seen` and `ran`
  // keep the values the caller gave them.
  auto h = mw([&](Request& r, Response& w) {
    if (seen) *seen = r.ctx.nonce();
    if (ran) *ran = true;
    w.write("ok");
  });
  h(req, res);
  return res;
}

TEST(SecurityHeaders, SetsTheSixHeadersInOrderWithTheExactPolicy) {
  Logger log([](std::string_view) {});
  // A fixed nonce source makes the whole policy predictable, so it can be compared as one exact
  // string. The `+` and `/` in it must reach the header unescaped.
  auto mw = securityHeaders(edition(config::Edition::Offline), log, [] { return std::string("N0nce+/abcdefghijklmno"); });
  auto req = request(false);
  auto res = serve(mw, req);

  // A vector of pairs rather than a map: a changed order, a repeated name or an extra header each
  // makes the comparison fail.
  std::vector<std::pair<std::string, std::string>> got;
  res.eachField([&](std::string_view name, std::string_view value) { got.emplace_back(name, value); });
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self' 'nonce-N0nce+/abcdefghijklmno'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; frame-src 'self' blob:; "
       "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(res.body(), "ok");
}

TEST(SecurityHeaders, SendsHSTSOnlyInTheHostedEditionOnSecureRequests) {
  // `secure` is the expected result of secureRequest and `hsts` whether the header is sent. They
  // differ only for the clinic over TLS, which is secure yet gets no header. A forwarded protocol
  // counts only in the hosted edition, where " HTTPS " still matches despite its blanks and
  // capitals.
  struct Case {
    const char* name;
    config::Edition edition;
    bool tls;
    std::optional<std::string> proto;
    bool secure, hsts;
  } cases[] = {
      {"clinic over TLS", config::Edition::Offline, true, std::nullopt, true, false},
      {"clinic plain, forwarded https", config::Edition::Offline, false, "https", false, false},
      {"hosted over TLS", config::Edition::SaaS, true, std::nullopt, true, true},
      {"hosted plain, forwarded HTTPS with blanks", config::Edition::SaaS, false, " HTTPS ", true, true},
      {"hosted plain, forwarded http", config::Edition::SaaS, false, "http", false, false},
      {"hosted plain, no header", config::Edition::SaaS, false, std::nullopt, false, false},
  };
  Logger log([](std::string_view) {});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = edition(c.edition);
    auto req = request(c.tls, c.proto);
    EXPECT_EQ(secureRequest(cfg, req), c.secure);
    auto res = serve(securityHeaders(cfg, log), req);
    auto hsts = res.field("Strict-Transport-Security");
    if (c.hsts)
      EXPECT_EQ(hsts.value_or(""), "max-age=31536000; includeSubDomains");
    else
      EXPECT_FALSE(hsts);
  }
}

TEST(SecurityHeaders, EachRequestGetsItsOwnNonceInPolicyAndContext) {
  Logger log([](std::string_view) {});
  // No nonce source is passed, so the default one runs. One middleware serves both requests, which
  // would catch a nonce made once when the middleware is built.
  auto mw = securityHeaders(edition(config::Edition::Offline), log);
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto req = request(false);
    // An id is put in the context first, so the check after the call shows that adding the nonce
    // keeps what was already there.
    req.ctx = req.ctx.withRequest("req-7", "");
    std::string seen;
    auto res = serve(mw, req, &seen);
    // ASSERT leaves the test at once on a wrong size, so the comparison after the loop can count
    // on two stored nonces.
    ASSERT_EQ(seen.size(), 22u);
    EXPECT_EQ(seen.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    // The expected policy is rebuilt from the nonce the handler saw, which ties the header to the
    // context without knowing the random value.
    EXPECT_EQ(res.headers.get("Content-Security-Policy").value_or(""), contentSecurityPolicy(seen));
    EXPECT_EQ(req.ctx.requestId(), "req-7");
    nonces.push_back(seen);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(SecurityHeaders, AFailingRandomSourceAnswers500WithoutRunningTheHandler) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  auto mw = securityHeaders(edition(config::Edition::SaaS), log,
                            []() -> std::string { throw Error("the random source failed: entropy gone"); });
  // A hosted request over TLS would normally get Strict-Transport-Security, so its absence below
  // shows that the failure path sends none of the usual headers.
  auto req = request(true);
  bool ran = false;
  auto res = serve(mw, req, nullptr, &ran);
  EXPECT_FALSE(ran);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), "{\"error\":\"The interface could not be served.\"}\n");
  EXPECT_FALSE(res.headers.get("Content-Security-Policy"));
  EXPECT_FALSE(res.field("Strict-Transport-Security"));
  // Exactly one line is logged, and it must exist before lines[0] is read. The cause, "entropy
  // gone", goes to the log while the client sees only the general message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("could not generate a content security nonce"), std::string::npos);
  EXPECT_NE(lines[0].find("entropy gone"), std::string::npos);
}

TEST(SessionCookie, CarriesTheTokenUntilExpiryWithSecureOnlyOnSecureRequests) {
  // 2025-03-04 05:06:07 UTC, a Tuesday.
  Time expiry = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours(5) +
                std::chrono::minutes(6) + std::chrono::seconds(7) + std::chrono::milliseconds(900);
  struct Case {
    const char* name;
    config::Edition edition;
    bool tls;
    std::optional<std::string> proto;
    bool secure;
  } cases[] = {
      {"clinic plain, forwarded https", config::Edition::Offline, false, "https", false},
      {"clinic over TLS", config::Edition::Offline, true, std::nullopt, true},
      {"hosted plain, forwarded https", config::Edition::SaaS, false, "https", true},
      {"hosted plain", config::Edition::SaaS, false, std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = edition(c.edition);
    auto req = request(c.tls, c.proto);
    // Setting and clearing share these flags, so both cookies must follow the same rule for
    // Secure.
    std::string flags = c.secure ? "; HttpOnly; Secure; SameSite=Lax" : "; HttpOnly; SameSite=Lax";
    // The expiry ends in 7.9 seconds and the date must read 05:06:07: the fraction is dropped, not
    // rounded up to 08.
    EXPECT_EQ(newSessionCookie(cfg, req, "tok-EN_123", expiry),
              "sorvantile_session=tok-EN_123; Path=/; Expires=Tue, 04 Mar 2025 05:06:07 GMT" + flags);

    Response res;
    // A cookie set earlier must survive, so clearing has to append its own Set-Cookie field and
    // not replace the existing one.
    res.headers.add("Set-Cookie", "other=1");
    clearSessionCookie(cfg, res, req);
    auto cookies = res.headers.all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], "other=1");
    EXPECT_EQ(cookies[1], "sorvantile_session=; Path=/; Max-Age=0" + flags);
  }
}

TEST(SessionCookie, RefusesATokenThatWouldBreakTheHeader) {
  auto cfg = edition(config::Edition::Offline);
  auto req = request(false);
  // A semicolon would start a new attribute and a line break a new header, so such tokens must
  // throw instead of being escaped or cut. The empty token is refused too.
  for (std::string_view token : {"", "abc; Domain=evil.example", "a b", "a\r\nSet-Cookie: x=1", "\"q\""})
    EXPECT_THROW(newSessionCookie(cfg, req, token, Time{}), Error) << token;
}

TEST(WebsocketOrigins, AnyOriginOnlyInDeveloperMode) {
  config::Config cfg;
  // The same Config is asked twice with only DevMode changed in between, so nothing else can
  // account for the "*".
  EXPECT_TRUE(wsOriginPatterns(cfg).empty());
  cfg.DevMode = true;
  EXPECT_EQ(wsOriginPatterns(cfg), std::vector<std::string>{"*"});
}

// A POST from another origin never reaches its handler; the origin is the scheme and Host the
// request reached the server with, or the public host over https in the hosted edition.
TEST(SameOrigin, OnlyTheServersOwnOriginMayPost) {
  auto hosted = edition(config::Edition::SaaS);
  hosted.PublicHost = "clinic.example.in";
  auto offline = edition(config::Edition::Offline);
  // Copied before DevMode is set, so `offline` itself stays strict.
  auto dev = offline;
  dev.DevMode = true;
  struct Case {
    // A reference, so the three configs above must outlive the table.
    const config::Config& cfg;
    std::string method;
    bool tls;
    std::string host;
    std::optional<std::string> origin;
    bool admitted;
  } cases[] = {
      {offline, "POST", false, "clinic.local:8080", "http://clinic.local:8080", true},
      {offline, "POST", false, "CLINIC.local:8080", "http://clinic.LOCAL:8080", true},
      {offline, "POST", false, "clinic.local", "http://clinic.local:80", true},
      {offline, "POST", true, "clinic.local:8443", "https://clinic.local:8443", true},
      {offline, "POST", false, "clinic.local:8080", std::nullopt, true},
      {offline, "GET", false, "clinic.local:8080", "http://elsewhere.local", true},
      {offline, "POST", false, "clinic.local:8080", "http://clinic.local:8081", false},
      {offline, "POST", true, "clinic.local:8443", "http://clinic.local:8443", false},  // another scheme
      {offline, "POST", false, "clinic.local:8080", "null", false},
      {offline, "POST", false, "clinic.local:8080", "http://lab.clinic.local:8080", false},
      {offline, "POST", false, "clinic.local:8080", "http://clinic.local:8080/page", false},
      {offline, "POST", false, "", "http://clinic.local:8080", false},
      {offline, "POST", false, "clinic.local:8080", "https://clinic.example.in", false},
      // Behind the hosted edition's TLS proxy the request arrives as plain HTTP.
      {hosted, "POST", false, "10.0.0.5:8080", "https://clinic.example.in", true},
      {hosted, "POST", false, "10.0.0.5:8080", "http://clinic.example.in", false},
      {hosted, "POST", false, "10.0.0.5:8080", "https://other.example.in", false},
      {dev, "POST", false, "clinic.local:8080", "http://localhost:5173", true},
  };
  for (auto& c : cases) {
    Request req = request(c.tls);
    req.method = c.method;
    // An empty host stands for a request with no Host header, which leaves nothing to compare the
    // origin with.
    if (!c.host.empty()) req.headers.add("Host", c.host);
    if (c.origin) req.headers.add("Origin", *c.origin);
    bool ran = false;
    auto res = serve(sameOrigin(c.cfg), req, nullptr, &ran);
    std::string what = c.method + " " + c.host + " from " + c.origin.value_or("(none)");
    EXPECT_EQ(ran, c.admitted) << what;
    // Only a refusal has a fixed status and body to check; for an admitted request, the handler
    // having run is the whole test.
    if (!c.admitted) {
      EXPECT_EQ(res.status(), 403) << what;
      EXPECT_EQ(res.body(), "{\"error\":\"That request came from another site.\"}\n") << what;
    }
  }
}

}  // namespace
}  // namespace sv::http
