// Password reset and invitation (hosted edition): asking for a link by mail, setting a password
// with it, and the two mails. The clinic edition has neither endpoint: its owner resets PINs.
#include "modules/identity/handlers_reset.hpp"

#include <boost/describe.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "http/auth.hpp"
#include "http/clinic.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "mail/mail.hpp"
#include "store/registry.hpp"

namespace sv::http {

namespace {

constexpr std::string_view AskTheOwner = "Ask the owner to reset your PIN from the Staff screen.";
constexpr std::string_view OnItsWay = "If that address has an account, a link to set a new password is on its way.";
constexpr std::string_view LinkNotValid = "That reset link is not valid. Ask for a new one.";

struct forgotBody {
  std::string email;
};
BOOST_DESCRIBE_STRUCT(forgotBody, (), (email))

struct resetBody {
  std::string token;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(resetBody, (), (token, password))

struct messageAnswer {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(messageAnswer, (), (message))

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

void send(const Deps& d, const Request& req, const std::string& to, const std::string& subject,
          const std::string& body, std::string_view failure) {
  std::shared_ptr<mail::Sender> sender = d.Mail ? d.Mail : mail::New(mail::Config{}, d.Logger);
  try {
    sender->Send(req.ctx, to, subject, body);
  } catch (const std::exception& e) {
    // The link is a bearer secret: the address and the error only.
    d.Logger.error(failure, {{"error", e}, {"email", to}});
  }
}

// What a mail sent after the answer needs of its request: a context of its own (the request's
// ends with the answer, and its clinic binding is released), bounded by the mail's own limit.
Request detachedCopy(const Request& req) {
  Request copy;
  copy.ctx = Ctx().withTimeout(std::chrono::seconds(30)).withRequest(req.ctx.requestId(), "");
  copy.headers = req.headers;
  copy.remoteAddr = req.remoteAddr;
  copy.tls = req.tls;
  return copy;
}

Handler notInClinicEdition() {
  return [](Request&, Response& res) { writeError(res, 404, AskTheOwner); };
}

Handler forgotPasswordHandler(const Deps& deps) {
  if (!hosted(deps)) return notInClinicEdition();
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    forgotBody body;
    if (!readBody(req, res, body, "That form could not be read.")) return;
    std::string email = auth::NormaliseEmail(body.email);
    if (email.empty()) return writeError(res, 400, "An email address is needed.");
    // From here on every way out gives the same answer, so that it tells nobody whether the
    // address has an account.
    const messageAnswer common{std::string(OnItsWay)};
    std::int64_t clinic = 0;
    try {
      clinic = clinicForEmail(deps, req, email);
    } catch (const Error&) {
      clinic = 0;
    }
    if (clinic == 0) return writeJSON(res, 200, common);
    Released bound;
    try {
      bound.fn = bindTo(deps, req, clinic);
    } catch (const std::exception& e) {
      deps.Logger.error("could not bind a reset to its clinic", {{"error", e}, {"clinic", clinic}});
      return writeJSON(res, 200, common);
    }
    auth::Reset r;
    try {
      r = deps.Auth->BeginReset(req.ctx, email, clientIP(deps, req));
    } catch (const Error&) {
      return writeJSON(res, 200, common);
    }
    writeJSON(res, 200, common);
    // The mail goes out after the answer, so that how long the answer takes does not tell whether
    // the address has an account (an SMTP exchange takes far longer than the lookups).
    auto mail = [deps, r, req = std::make_shared<Request>(detachedCopy(req))] {
      RequestScope logged(req->ctx.requestId());  // its lines are still the request's
      deliverReset(deps, *req, r);
    };
    if (req.offload)
      req.offload(std::move(mail));
    else
      mail();
  };
}

Handler resetPasswordHandler(const Deps& deps) {
  if (!hosted(deps)) return notInClinicEdition();
  if (!deps.Auth) return notBuilt;
  return [deps](Request& req, Response& res) {
    resetBody body;
    if (!readBody(req, res, body, "That form could not be read.")) return;
    std::string token(trimSpace(body.token));
    if (token.empty()) return writeError(res, 400, "That reset link is not valid.");
    if (codePoints(body.password) < std::size_t(auth::MinPasswordChars))
      return writeError(res, 400, fmt::format("A password must be at least {} characters.", auth::MinPasswordChars));
    std::int64_t clinic = 0;
    try {
      clinic = store::ClinicForReset(req.ctx, *deps.DB, auth::HashResetToken(token));
    } catch (const Error&) {
      clinic = 0;
    }
    if (clinic == 0) return writeError(res, 400, LinkNotValid);
    Released bound;
    try {
      bound.fn = bindTo(deps, req, clinic);
    } catch (const std::exception& e) {
      deps.Logger.error("could not bind a reset to its clinic", {{"error", e}, {"clinic", clinic}});
      return writeError(res, 503, ClinicUnreachable);
    }
    try {
      deps.Auth->CompleteReset(req.ctx, token, body.password);
    } catch (const std::exception& e) {
      if (is(e, auth::ErrResetExpired)) return writeError(res, 400, "That reset link has expired. Ask for a new one.");
      if (is(e, auth::ErrResetUsed)) return writeError(res, 400, "That reset link has already been used.");
      if (is(e, auth::ErrPasswordShort)) return writeError(res, 400, e.what());
      if (is(e, auth::ErrResetInvalid)) return writeError(res, 400, LinkNotValid);
      deps.Logger.error("completing a password reset", {{"error", e}});
      return writeError(res, 500, "The password could not be set.");
    }
    writeJSON(res, 200, messageAnswer{"Your password is set. Sign in with it."});
  };
}

}  // namespace

std::string resetLink(const Deps& d, std::string_view token) {
  // Always the configured host: a link built from the request's Host header would let a forged
  // request mail someone a live token that points elsewhere.
  auto host = trimSpace(d.Config.PublicHost);
  if (host.empty()) throw Error("no public host is configured (SORVANTILE_PUBLIC_HOST), so no link can be made");
  return fmt::format("https://{}/reset?token={}", host, token);
}

constexpr std::string_view ResetNotSent = "could not send a reset email";
constexpr std::string_view InviteNotSent = "could not send a staff invitation";

void deliverReset(const Deps& d, const Request& req, const auth::Reset& r) {
  std::string link;
  try {
    link = resetLink(d, r.Token);
  } catch (const std::exception& e) {
    d.Logger.error(ResetNotSent, {{"error", e}, {"email", r.Email}});
    return;
  }
  send(d, req, r.Email, "Set a new Sorvantile password",
       fmt::format("{},\n\nSomebody asked to set a new password for your Sorvantile account. If that was\n"
                   "you, open this link within the hour:\n\n{}\n\nIf it was not you, nothing has changed and you "
                   "can ignore this. Your current\npassword still works.\n",
                   r.Name, link),
       ResetNotSent);
}

void deliverInvite(const Deps& d, const Request& req, const auth::Reset& r, std::string_view clinicName) {
  std::string clinic(trimSpace(clinicName));
  if (clinic.empty()) clinic = "your clinic";
  std::string link;
  try {
    link = resetLink(d, r.Token);
  } catch (const std::exception& e) {
    d.Logger.error(InviteNotSent, {{"error", e}, {"email", r.Email}});
    return;
  }
  send(d, req, r.Email, "You have been added to " + clinic + " on Sorvantile",
       fmt::format("{},\n\nYou have been added to {} on Sorvantile. To start, choose a password from this\n"
                   "link within the hour:\n\n{}\n\nYou will sign in with this email address and that password. If "
                   "the link has\nexpired, use \"Forgot your password?\" on the sign-in page to get a new one.\n\n"
                   "If you were not expecting this, you can ignore it: nothing happens until a\npassword is "
                   "chosen.\n",
                   r.Name, clinic, link),
       InviteNotSent);
}

void addResetHandlers(Registry& r) {
  r.emplace("forgotPasswordHandler", forgotPasswordHandler);
  r.emplace("resetPasswordHandler", resetPasswordHandler);
}

}  // namespace sv::http
