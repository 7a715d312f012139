// Sign-in: the people offered on the clinic edition's sign-in screen, signing in by PIN, and
// the signed-in person's own PIN change.
#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/handlers/handlers.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"

namespace sv::http {

namespace {

// In bytes. signInHandler tests the body against it before decoding, so an oversized request is
// refused without being parsed.
constexpr std::size_t SignInBodyLimit = 4096;

struct signInBody {
  std::int64_t staffId = 0;
  std::string pin;
  std::string email;
  std::string password;
};
// Boost.Describe exposes just the members listed here, so a field added to the struct must be
// added to the list too before code that walks the description can see it.
BOOST_DESCRIBE_STRUCT(signInBody, (), (staffId, pin, email, password))

struct signInAnswer {
  std::string expiresAt;  // RFC 3339, to the second, UTC: the expiry as stored
  Staff staff;
};
BOOST_DESCRIBE_STRUCT(signInAnswer, (), (expiresAt, staff))

struct signInOptionsAnswer {
  std::vector<auth::SignInOption> staff;
};
BOOST_DESCRIBE_STRUCT(signInOptionsAnswer, (), (staff))

struct changePinBody {
  std::string currentPin;
  std::string newPin;
};
BOOST_DESCRIBE_STRUCT(changePinBody, (), (currentPin, newPin))

struct okAnswer {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(okAnswer, (), (ok))

std::string utcText(Time t) {
  // Relies on SQLTime giving UTC text with the date and time separated at index 10: "2025-03-01
  // 09:30:00" becomes "2025-03-01T09:30:00Z". The "Z" is appended, not worked out, so a local time
  // here would be mislabelled.
  std::string s = SQLTime(t);
  s[10] = 'T';
  s.push_back('Z');
  return s;
}

// A request without the header gives an empty string, so signing in does not depend on it.
std::string userAgent(const Request& req) { return std::string(req.headers.get("User-Agent").value_or("")); }

// A router over a record without the session service (a test server) answers as unbuilt.
void noSessions(Request&, Response& res) { writeError(res, 501, "This part of Sorvantile is not built yet."); }

Handler signInOptionsHandler(const Deps& deps) {
  // Tested once, when the handler is made, and not on each request. The lambda keeps its own copy
  // of deps, so a service set in the original afterwards is not noticed.
  if (!deps.Auth) return noSessions;
  return [deps](Request& req, Response& res) {
    signInOptionsAnswer out;
    // The hosted edition never lists its staff to whoever asks.
    if (deps.Config.Edition == config::Edition::SaaS) return writeJSON(res, 200, out);
    try {
      out.staff = deps.Auth->SignInOptions(req.ctx);
    } catch (const std::exception& e) {
      // The cause goes to the log, while the client gets a fixed sentence without the exception's
      // text.
      deps.Logger.error("listing sign-in options", {{"error", e}});
      return writeError(res, 500, "Could not load the staff list.");
    }
    writeJSON(res, 200, out);
  };
}

// Signs in by staff id and PIN in a fixed order: read the body, turn away the hosted edition, ask
// the auth service for a session, then set the cookie and answer. Each failure returns at once, so
// the cookie is added only after SignIn has succeeded.
Handler signInHandler(const Deps& deps) {
  if (!deps.Auth) return noSessions;
  return [deps](Request& req, Response& res) {
    signInBody body;
    try {
      // Thrown inside the try so that an oversized body and one that does not decode get the same
      // 400.
      if (req.body.size() > SignInBodyLimit) throw Error("too large");
      json::decode(req.body, body, SignInBodyLimit);
    } catch (const std::exception&) {
      return writeError(res, 400, "That request could not be read.");
    }
    // Signing in by e-mail address needs the hosted clinic registry and binding.
    if (deps.Config.Edition == config::Edition::SaaS)
      return writeError(res, 501, "This part of Sorvantile is not built yet.");
    auth::Session s;
    try {
      s = deps.Auth->SignIn(req.ctx, body.staffId, body.pin, userAgent(req), clientIP(deps, req));
    } catch (const std::exception& e) {
      // The three expected refusals get their own status and are not logged. Whatever else SignIn
      // throws is logged as a failure of the service and answered 503.
      if (is(e, auth::ErrInactive)) return writeError(res, 403, "That account is no longer active. Ask the owner.");
      if (is(e, auth::ErrLockedOut)) return writeError(res, 429, "Too many wrong attempts. Wait a few minutes.");
      if (is(e, auth::ErrWrongPIN)) return writeError(res, 401, "That PIN is not correct.");
      deps.Logger.error("sign-in could not be completed", {{"error", e}});
      return writeError(res, 503, "Signing in is not working right now. Try again.");
    }
    // The session token travels in the cookie; signInAnswer has no field for it. Only s.staff is
    // moved from below, so the token and expiry are still intact here.
    res.headers.add("Set-Cookie", newSessionCookie(deps.Config, req, s.token, s.expiresAt));
    writeJSON(res, 200, signInAnswer{utcText(s.expiresAt), std::move(s.staff)});
  };
}

Handler changePinHandler(const Deps& deps) {
  if (!deps.Auth) return noSessions;
  return [deps](Request& req, Response& res) {
    changePinBody body;
    try {
      decodeBody(req, body);
    } catch (const std::exception&) {
      return writeError(res, 400, "That could not be read.");
    }
    // The result is dereferenced without a null test, so this handler belongs on a route where a
    // session has already been established.
    auto* s = mustSession(req);
    try {
      // The staff id comes from the session and not from the body, so a request cannot name
      // another person's PIN to change.
      deps.Auth->ChangeOwnPIN(req.ctx, s->staff.id, body.currentPin, body.newPin, s->token, userAgent(req),
                              clientIP(deps, req));
    } catch (const std::exception& e) {
      if (is(e, auth::ErrWrongPIN)) return writeError(res, 401, "That is not your current PIN.");
      if (is(e, auth::ErrPINFormat)) return writeError(res, 400, "Choose a different PIN of 4 to 8 digits.");
      if (is(e, auth::ErrInactive)) return writeError(res, 403, "That account is no longer active.");
      if (is(e, auth::ErrLockedOut)) return writeError(res, 429, "Too many wrong attempts. Wait a few minutes.");
      return writeError(res, 500, "That PIN could not be changed.");
    }
    writeJSON(res, 200, okAnswer{});
  };
}

}  // namespace

void addAuthHandlers(Registry& r) {
  // The registry's keys are string views that do not own their text; string literals fit because
  // they last as long as the program. These constructors take Deps alone, so each lands in
  // HandlerFactory's plain form, and a route that gave one an argument would make registryHandler
  // throw.
  r.emplace("signInOptionsHandler", signInOptionsHandler);
  r.emplace("signInHandler", signInHandler);
  r.emplace("changePinHandler", changePinHandler);
}

}  // namespace sv::http
