#include "http/clinic.hpp"

#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"

namespace sv::http {

Middleware requestConnection(const Deps& deps) {
  if (!deps.DB) return [](Handler next) { return next; };
  return [db = deps.DB](Handler next) -> Handler {
    return [db, next = std::move(next)](Request& req, Response& res) {
      store::RequestConn held(*db);
      next(req, res);
    };
  };
}

Middleware withClinic(const Deps& deps) {
  if (!hosted(deps)) return [](Handler next) { return next; };
  return [deps](Handler next) -> Handler {
    return [deps, next = std::move(next)](Request& req, Response& res) {
      auto token = req.cookie(SessionCookieName);
      if (!token || token->empty()) return next(req, res);
      std::optional<std::pair<Ctx, std::function<void()>>> bound;
      try {
        // Judged by the clock that wrote the expiry: the sign-in service's (the system's without
        // one). The table keeps the token's hash, never the token.
        const Time now = deps.Auth ? deps.Auth->now() : SystemClock().now();
        bound = store::BindSession(req.ctx, *deps.DB, auth::TokenHash(*token), now);
      } catch (const std::exception& e) {
        deps.Logger.error("could not bind the request to a clinic", {{"error", e}});
        return writeError(res, 503, ClinicUnreachable);
      }
      // No such session, or an expired one: the request goes on unbound, and the signed-in
      // routes answer 401.
      if (!bound) return next(req, res);
      // The binding ends with the handler, however it ends. The request keeps the bound context
      // afterwards, so that nothing of it runs on the pool unbound.
      struct Release {
        std::function<void()>& fn;
        ~Release() { fn(); }
      } guard{bound->second};
      req.ctx = std::move(bound->first);
      next(req, res);
    };
  };
}

std::function<void()> bindTo(const Deps& deps, Request& req, std::int64_t clinicID) {
  if (!hosted(deps)) return [] {};
  auto [ctx, release] = deps.DB->Bind(req.ctx, clinicID);
  req.ctx = std::move(ctx);
  return std::move(release);
}

std::int64_t clinicForEmail(const Deps& deps, const Request& req, std::string_view email) {
  if (!hosted(deps)) return 0;
  return store::ClinicForLogin(req.ctx, *deps.DB, auth::NormaliseEmail(email));
}

std::optional<std::int64_t> ClinicOf(const Request& req) noexcept { return store::ClinicFrom(req.ctx); }

}  // namespace sv::http
