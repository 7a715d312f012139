// Sign-in: the people offered on the clinic edition's sign-in screen, signing in by PIN (clinic
// edition) or by e-mail address and password (hosted), signing out, the signed-in profile, and
// the signed-in person's own PIN change.
#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/clinic.hpp"
#include "http/registry.hpp"
#include "http/profile.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"
#include "permission/navigation.hpp"

namespace sv::http {

namespace {

// Counted in bytes of the raw body: 4096 is still read, 4097 gets the 400 of an unreadable
// request.
constexpr std::size_t SignInBodyLimit = 4096;

// One body serves both editions. The hosted edition reads only email and password, the clinic
// edition only staffId and pin; whatever the other pair holds is ignored.
struct signInBody {
  std::int64_t staffId = 0;
  std::string pin;
  std::string email;
  std::string password;
};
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
  // There is no staff id here: the person is taken from the session, so a body cannot name
  // somebody else.
  std::string currentPin;
  std::string newPin;
};
BOOST_DESCRIBE_STRUCT(changePinBody, (), (currentPin, newPin))

// The person as the session's look-up read them, written without a copy of their grants.
struct SessionStaff {
  // Not owned, and null until set. writeJson dereferences it unchecked, so it must be set before
  // the answer is written and the session must outlive the writing.
  const Staff* staff = nullptr;
};
void writeJson(json::Writer& w, const SessionStaff& s) { json::write(w, *s.staff); }

// The initial values are what a part that is not filled in is sent as. Because staff only points
// into the session, this answer must not be kept after the request.
struct meAnswer {
  bool abdm = false;
  bool abha = false;
  std::string expiresAt;
  bool hasWards = false;
  bool hosted = false;
  bool mustChangePin = false;
  std::vector<permission::NavItem> navigation;
  ReceiptFormats receipts;
  std::vector<std::string> roles;
  bool scanShare = false;
  SessionStaff staff;
  std::optional<UpdateOffer> update;
};
BOOST_DESCRIBE_STRUCT(meAnswer, (),
                      (abdm, abha, expiresAt, hasWards, hosted, mustChangePin, navigation, receipts, roles, scanShare,
                       staff, update))

constexpr std::string_view WrongAddressOrPassword = "That email address or password is not correct.";
// Also the answer of a PIN check whose attempt could not be recorded, right PIN or wrong.
constexpr std::string_view SignInNotWorking = "Signing in is not working right now. Try again.";

// The person holds the key with the scope "all".
bool holdsAll(const auth::Session& s, const std::string& key) {
  // A missing key and a narrower scope, such as "mine", both give false.
  auto it = s.staff.permissions.find(key);
  return it != s.staff.permissions.end() && it->second == "all";
}

// Relies on SQLTime giving "YYYY-MM-DD HH:MM:SS": index 10 is the space between day and time,
// which becomes the T, and the Z marks the time as UTC.
std::string utcText(Time t) {
  std::string s = SQLTime(t);
  s[10] = 'T';
  s.push_back('Z');
  return s;
}

std::string userAgent(const Request& req) { return std::string(req.headers.get("User-Agent").value_or("")); }

Handler signInOptionsHandler(const Deps& deps) {
  if (!deps.Auth) return notBuilt;
  // Deps is captured by copy, so the handler does not depend on the caller's object. Whether Auth
  // exists is settled once, when the handler is built, not on each request.
  return [deps](Request& req, Response& res) {
    signInOptionsAnswer out;
    // The hosted edition never lists its staff to whoever asks.
    if (hosted(deps)) return writeJSON(res, 200, out);
    try {
      out.staff = deps.Auth->SignInOptions(req.ctx);
    } catch (const std::exception& e) {
      deps.Logger.error("listing sign-in options", {{"error", e}});
      return writeError(res, 500, "Could not load the staff list.");
    }
    writeJSON(res, 200, out);
  };
}

// Reads the body, finds and binds the clinic when hosted, checks the credentials, then answers
// with the cookie and the person. Failures of the check meet in the one outer catch, which turns
// each kind into its status.
Handler signInHandler(const Deps& deps) {
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    signInBody body;
    try {
      // Thrown inside the try so that an oversized body and a malformed one get the same 400.
      if (req.body.size() > SignInBodyLimit) throw Error("too large");
      json::decode(req.body, body, SignInBodyLimit);
    } catch (const std::exception&) {
      return writeError(res, 400, "That request could not be read.");
    }
    bool saas = hosted(deps);
    // Declared outside the try so that what bindTo returns is held until the handler ends, through
    // the credential check and the answer. In the clinic edition it stays empty.
    Released bound;
    auth::Session s;
    try {
      if (saas) {
        std::int64_t clinic = 0;
        try {
          clinic = clinicForEmail(deps, req, body.email);
        } catch (const Error&) {
          clinic = 0;  // unknown address, suspended clinic, or a failed look-up: nothing to tell apart
        }
        // The same status and words as a wrong password below, so the answer does not tell which
        // addresses have an account.
        if (clinic == 0) return writeError(res, 401, WrongAddressOrPassword);
        try {
          // Must come before SignInWithPassword, which works on the request's context for this
          // clinic. A failure here is not the person's mistake, hence 503 and a log line instead
          // of 401.
          bound.fn = bindTo(deps, req, clinic);
        } catch (const std::exception& e) {
          deps.Logger.error("could not bind a sign-in to its clinic", {{"error", e}, {"clinic", clinic}});
          return writeError(res, 503, ClinicUnreachable);
        }
        s = deps.Auth->SignInWithPassword(req.ctx, body.email, body.password, userAgent(req), clientIP(deps, req));
      } else {
        s = deps.Auth->SignIn(req.ctx, body.staffId, body.pin, userAgent(req), clientIP(deps, req));
      }
    } catch (const std::exception& e) {
      if (is(e, auth::ErrInactive)) return writeError(res, 403, "That account is no longer active. Ask the owner.");
      if (is(e, auth::ErrLockedOut)) return writeError(res, 429, "Too many wrong attempts. Wait a few minutes.");
      // A wrong password arrives as ErrWrongPIN too; only the wording differs by edition.
      if (is(e, auth::ErrWrongPIN)) return writeError(res, 401, saas ? WrongAddressOrPassword : "That PIN is not correct.");
      deps.Logger.error("sign-in could not be completed", {{"error", e}});
      return writeError(res, 503, SignInNotWorking);
    }
    // The token travels in the cookie alone; the JSON answer carries just the expiry and the
    // person.
    res.headers.add("Set-Cookie", newSessionCookie(deps.Config, req, s.token, s.expiresAt));
    writeJSON(res, 200, signInAnswer{utcText(s.expiresAt), std::move(s.staff)});
  };
}

Handler signOutHandler(const Deps& deps) {
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Without a cookie there is nothing to end, yet the answer is still 200, so signing out twice
    // does no harm.
    if (auto token = req.cookie(SessionCookieName)) {
      try {
        deps.Auth->SignOut(req.ctx, *token);
      } catch (const Error&) {
        // The cookie goes whatever happened to the row; an expired row is purged later.
      }
    }
    clearSessionCookie(deps.Config, res, req);
    writeJSON(res, 200, okAnswer{});
  };
}

Handler meHandler(const Deps& deps) {
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Dereferenced unchecked: this handler must only be reached with a session already on the
    // request.
    const auth::Session& s = *mustSession(req);
    // Nothing here fails the request: each part that cannot be read is logged and falls back.
    meAnswer out;
    out.hosted = out.abdm = hosted(deps);
    out.expiresAt = utcText(s.expiresAt);
    out.mustChangePin = s.mustChangePin;
    // The update offer is asked for only when the person holds "clinic.settings" for all, and the
    // abdm part only in the hosted edition with "abdm.link" for all.
    Profile parts = readProfile(
        deps, req.ctx, {.update = holdsAll(s, "clinic.settings"), .abdm = out.hosted && holdsAll(s, "abdm.link")});
    out.hasWards = parts.hasWards;
    out.receipts = std::move(parts.receipts);
    out.update = std::move(parts.update);
    out.abha = parts.abha;
    out.scanShare = parts.scanShare;
    // Needs hasWards from the profile read above, since the wards entry depends on it.
    out.navigation = permission::withWards(permission::sidebarOf(s.roles), out.hasWards);
    out.roles = permission::roleNames(s.roles);
    out.staff.staff = &s.staff;
    writeJSON(res, 200, out);
  };
}

Handler changePinHandler(const Deps& deps) {
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    changePinBody body;
    if (!readBody(req, res, body, "That could not be read.")) return;
    auto* s = mustSession(req);
    try {
      deps.Auth->ChangeOwnPIN(req.ctx, s->staff.id, body.currentPin, body.newPin, s->token, userAgent(req),
                              clientIP(deps, req));
    } catch (const std::exception& e) {
      // Tested before ErrWrongPIN, so that an error matching both still gets the answer that does
      // not say whether the PIN was right.
      if (is(e, auth::ErrAttemptNotRecorded)) return writeError(res, 503, SignInNotWorking);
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
  // What is registered is the function that builds the handler; it still needs a Deps before it
  // can serve a request.
  r.emplace("signInOptionsHandler", signInOptionsHandler);
  r.emplace("signInHandler", signInHandler);
  r.emplace("signOutHandler", signOutHandler);
  r.emplace("meHandler", meHandler);
  r.emplace("changePinHandler", changePinHandler);
}

}  // namespace sv::http
