#include "http/routes.hpp"

#include <chrono>
#include <map>

#include "http/auth.hpp"
#include "http/clientip.hpp"
#include "http/clinic.hpp"
#include "http/handlers/handlers.hpp"
#include "http/middleware.hpp"
#include "http/ratelimit.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"
#include "http/webfiles.hpp"

namespace sv::http {

namespace {

using namespace std::chrono_literals;

// Where a route sits, which decides the layers in front of it.
enum class Group {
  Root,        // after the root chain, nothing more
  Public,      // 30 s time-out, public limiter
  PublicStrict,  // as Public, then a strict limiter of the route's own
  SignedIn,      // requireAuth, 30 s time-out, then the route's permission list when it has one
  Websocket,     // requireAuth only: no time-out, no rate limit
};

struct Route {
  Group group;
  std::string_view method;
  std::string_view path;
  std::string_view handler;  // the constructor's name in the handler registry
  // Signed-in routes: the permission entries of the route's guard, separated by blanks ("key" or
  // "key:scope"); empty for a route every signed-in person may use.
  std::string_view perms = {};
};

// The routes served so far, one line each. Paths under /api are written whole.
constexpr Route routes[] = {
    {Group::Root, "GET", "/manifest.webmanifest", "manifestHandler"},
    {Group::Root, "GET", "/sorvantile-ca.crt", "caCertificateHandler"},
    {Group::Root, "GET", "/icon-192.png", "iconHandler"},
    {Group::Root, "GET", "/icon-512.png", "iconHandler"},
    {Group::Public, "GET", "/api/health", "healthHandler"},
    {Group::Public, "GET", "/api/auth/staff", "signInOptionsHandler"},
    {Group::PublicStrict, "POST", "/api/auth/signin", "signInHandler"},
    {Group::Public, "POST", "/api/auth/signout", "signOutHandler"},
    {Group::Public, "GET", "/api/branding", "brandingHandler"},
    {Group::Public, "GET", "/api/branding/asset/{id}", "assetHandler"},
    {Group::Public, "GET", "/api/branding/fonts.css", "fontCSSHandler"},
    {Group::Public, "GET", "/api/branding/favicon", "faviconHandler"},
    {Group::Public, "GET", "/api/setup", "setupStateHandler"},
    {Group::Public, "POST", "/api/setup/install", "installHandler"},
    {Group::Public, "POST", "/api/setup/logo", "setupLogoHandler"},
    {Group::Public, "POST", "/api/setup/restore", "setupRestoreHandler"},
    {Group::PublicStrict, "POST", "/api/register", "registerClinicHandler"},
    {Group::PublicStrict, "POST", "/api/auth/forgot-password", "forgotPasswordHandler"},
    {Group::PublicStrict, "POST", "/api/auth/reset-password", "resetPasswordHandler"},
    {Group::Websocket, "GET", "/api/ws", "wsHandler"},
    {Group::SignedIn, "GET", "/api/auth/me", "meHandler"},
    {Group::SignedIn, "POST", "/api/auth/change-pin", "changePinHandler"},
    {Group::SignedIn, "GET", "/api/lab/verify", "runsHandler", "lab.verify"},
};

std::vector<std::string> entries(std::string_view perms) {
  std::vector<std::string> out;
  while (!perms.empty()) {
    auto blank = perms.find(' ');
    if (blank != 0) out.emplace_back(perms.substr(0, blank));
    if (blank == std::string_view::npos) break;
    perms.remove_prefix(blank + 1);
  }
  return out;
}

// The answer of a route whose handler is not built yet: honest, never a fake success.
void notBuilt(Request&, Response& res) { writeError(res, 501, "This part of Sorvantile is not built yet."); }

Handler make(std::string_view name, const Deps& deps) {
  auto& built = handlerRegistry();
  if (auto it = built.find(name); it != built.end()) return it->second(deps);
  return notBuilt;
}

}  // namespace

Router buildRouter(const Deps& deps) {
  Router root;
  auto proxies = std::make_shared<const TrustedProxies>(deps.Config);
  auto client = [proxies](const Request& req) { return clientIP(*proxies, req); };

  root.use(requestID());
  root.use(recoverer(deps.Logger));
  root.use(securityHeaders(deps.Config, deps.Logger));
  root.use(withClinic(deps));

  auto pub = root.group();
  pub.use(timeout(30s));
  pub.use(rateLimit(deps.Config, GeneralRate, client));

  auto signedIn = root.group();
  signedIn.use(requireAuth(deps));
  signedIn.use(timeout(30s));

  auto websocket = root.group();
  websocket.use(requireAuth(deps));

  for (auto& r : routes) {
    auto h = make(r.handler, deps);
    switch (r.group) {
      case Group::Root: root.handle(r.method, r.path, std::move(h)); break;
      case Group::Public: pub.handle(r.method, r.path, std::move(h)); break;
      case Group::Websocket: websocket.handle(r.method, r.path, std::move(h)); break;
      case Group::PublicStrict: {
        auto strict = pub.group();
        strict.use(rateLimit(deps.Config, StrictRate, client));
        strict.handle(r.method, r.path, std::move(h));
        break;
      }
      case Group::SignedIn: {
        if (r.perms.empty()) {
          signedIn.handle(r.method, r.path, std::move(h));
          break;
        }
        auto guarded = signedIn.group();
        guarded.use(requirePerm(deps, entries(r.perms)));
        guarded.handle(r.method, r.path, std::move(h));
        break;
      }
    }
  }

  root.notFound(SPAHandler(webFiles(deps.Config, deps.Assets)));
  return root;
}

Handler NewRouter(const Deps& deps) { return buildRouter(deps).handler(); }

}  // namespace sv::http
