// The hosted edition's sign-up: a clinic made with its owner, its logo stored when one is sent,
// and the owner signed in at once. Once the clinic is made it stays, whatever happens to the
// logo or the sign-in.
#include <optional>
#include <sstream>

#include "auth/auth.hpp"
#include "domain/records.hpp"
#include "http/auth.hpp"
#include "http/clinic.hpp"
#include "http/multipart.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"
#include "modules/documents/branding.hpp"
#include "modules/setup/handlers.hpp"
#include "store/registry.hpp"

namespace sv::http {

namespace {

struct registeredAnswer {
  bool ok = true;
  Staff staff;
};
BOOST_DESCRIBE_STRUCT(registeredAnswer, (), (ok, staff))

// A clinic made whose owner could not be signed in: they sign in themselves.
struct registeredUnsignedAnswer {
  bool ok = true;
  bool signIn = true;
};
BOOST_DESCRIBE_STRUCT(registeredUnsignedAnswer, (), (ok, signIn))

std::string text(const Form& form, std::string_view name) { return form.field(name).value_or(""); }

// Stores the form's logo for the new clinic and puts it on the letterhead; a logo that cannot be
// kept is logged and the clinic goes on without one.
void saveRegistrationLogo(const Deps& deps, Request& req, const Form& form) {
  const auto* file = form.file("logo");
  if (!file) return;
  const std::string name = file->fileName.value_or("");
  service::Asset asset;
  try {
    std::istringstream body{std::string(file->body)};
    asset = deps.Branding->UploadAsset(req.ctx, "logo", name, std::nullopt, body);
  } catch (const std::exception& e) {
    deps.Logger.warn("a new clinic's logo could not be stored", {{"error", e}, {"name", name}});
    return;
  }
  try {
    deps.Branding->SetLogo(req.ctx, asset.id);
  } catch (const std::exception& e) {
    deps.Logger.warn("a new clinic's logo could not be applied", {{"error", e}, {"asset", asset.id}});
  }
}

Handler registerClinicHandler(const Deps& deps) {
  if (!deps.DB || !deps.Auth || !deps.Branding) return notBuilt;
  return [deps](Request& req, Response& res) {
    if (!hosted(deps)) return writeError(res, 404, "This is not the hosted edition.");
    const auto form = readForm(req);
    if (!form) return writeError(res, 400, "That form could not be read.");
    const auto clinicName = text(*form, "clinicName"), ownerName = text(*form, "ownerName");
    const auto email = auth::NormaliseEmail(text(*form, "email")), password = text(*form, "password");
    std::string hash;
    try {
      hash = auth::HashPassword(password);
    } catch (const std::exception& e) {
      if (isRefusal(e)) return writeError(res, 400, e.what());
      deps.Logger.error("hashing a new owner's password", {{"error", e}});
      return writeError(res, 500, "The account could not be created.");
    }
    std::int64_t clinic = 0, staff = 0;
    try {
      std::tie(clinic, staff) = store::Register(req.ctx, *deps.DB, clinicName, ownerName, email, hash);
    } catch (const std::exception& e) {
      if (is(e, store::ErrEmailTaken))
        return writeError(res, 409, "That email address already has an account. Sign in instead.");
      if (is(e, store::ErrClinicNeedsName)) return writeError(res, 400, "The clinic needs a name.");
      if (is(e, store::ErrEmailNeeded)) return writeError(res, 400, "A working email address is needed.");
      deps.Logger.error("registering a clinic", {{"error", e}});
      return writeError(res, 500, "The clinic could not be created.");
    }
    deps.Logger.info("a clinic registered", {{"clinic", clinic}, {"staff", staff}});
    Released bound;
    try {
      bound.fn = bindTo(deps, req, clinic);
      saveRegistrationLogo(deps, req, *form);
    } catch (const std::exception& e) {
      deps.Logger.warn("a new clinic could not be reached for its logo", {{"error", e}, {"clinic", clinic}});
    }
    try {
      auto s = deps.Auth->SignInWithPassword(req.ctx, email, password,
                                             req.headers.get("User-Agent").value_or(""), clientIP(deps, req));
      res.headers.add("Set-Cookie", newSessionCookie(deps.Config, req, s.token, s.expiresAt));
      writeJSON(res, 201, registeredAnswer{true, std::move(s.staff)});
    } catch (const std::exception& e) {
      deps.Logger.warn("could not sign in a newly registered owner", {{"error", e}, {"clinic", clinic}});
      writeJSON(res, 201, registeredUnsignedAnswer{});
    }
  };
}

}  // namespace

void addSignUpHandlers(Registry& r) { r.emplace("registerClinicHandler", registerClinicHandler); }

}  // namespace sv::http
