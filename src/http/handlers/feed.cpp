// GET /api/ws: the realtime feed of the signed-in person's clinic.
#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/security.hpp"
#include "http/websocket.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

namespace sv::http {

namespace {

Handler wsHandler(const Deps& deps) {
  FeedOptions options;
  options.originPatterns = wsOriginPatterns(deps.Config);
  return [deps, options](Request& req, Response& res) {
    const auth::Session* session = mustSession(req);
    // An open feed holds no database connection: the clinic id stays readable from the context.
    deps.DB->Unbind(req.ctx);
    if (!acceptFeed(req, res, options, deps.Logger)) return;
    auto perms = session->staff.permissions;
    auto reg = deps.Hub->Register(req.ctx.clinicId().value_or(0), session->staff.id,
                                  realtime::Perms(perms.begin(), perms.end()));
    // The feed closes at the first ping after the session ended, its person left or their
    // permissions changed; keeping the first permissions would let someone who left go on
    // receiving the clinic's events.
    auto stillValid = [auth = deps.Auth, ctx = req.ctx.detached(), token = session->token, perms]() {
      try {
        return auth->Lookup(ctx, token).staff.permissions == perms;
      } catch (const Error&) {
        return false;
      }
    };
    openFeed(req, res, options, reg.client, reg.unregister, stillValid);
  };
}

}  // namespace

void addFeedHandlers(Registry& r) { r.emplace("wsHandler", wsHandler); }

}  // namespace sv::http
