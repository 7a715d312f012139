/*
 * Guards requests in layers: the session is looked up from the cookie and put on the request's
 * context, and the later checks read it back from there. Route guards compare its permissions with
 * a list of entries, while the record checks compare a patient with the person's care set. A check
 * that returns false has already written the response, so its caller must write nothing more.
 */
#include "http/auth.hpp"

#include <utility>

#include "auth/access.hpp"
#include "auth/access_log.hpp"
#include "auth/auth.hpp"
#include "domain/errors.hpp"
#include "http/clientip.hpp"
#include "http/respond.hpp"
#include "http/security.hpp"

namespace sv::http {

namespace {

// Splits at the first colon. An entry asking for "all" is not met by a key held with "mine", while
// a key held with "all" meets any scope.
bool meets(const auth::Session& s, std::string_view entry) {
  std::string_view key = entry, scope;
  if (auto colon = entry.find(':'); colon != std::string_view::npos) {
    key = entry.substr(0, colon);
    scope = entry.substr(colon + 1);
  }
  auto it = s.staff.permissions.find(key);
  if (it == s.staff.permissions.end()) return false;
  return scope.empty() || it->second == "all" || it->second == scope;
}

}  // namespace

// The handlers keep their own copy of deps, so they do not rely on the caller's reference staying
// alive.
Middleware requireAuth(const Deps& deps) {
  return [deps](Handler next) -> Handler {
    return [deps, next = std::move(next)](Request& req, Response& res) {
      std::shared_ptr<const auth::Session> session;
      try {
        // A missing sign-in service throws the same type as a failed look-up, so both end in the
        // 401 below. A missing cookie is looked up as an empty token.
        if (!deps.Auth) throw Error(auth::ErrSessionEnded);
        session = std::make_shared<const auth::Session>(
            deps.Auth->Lookup(req.ctx, req.cookie(SessionCookieName).value_or("")));
      } catch (const Error&) {
        // Whatever the look-up's failure, the person signs in again.
        clearSessionCookie(deps.Config, res, req);
        writeError(res, 401, "Please sign in again.");
        return;
      }
      // Tested before the session reaches the context, so a refused print pass never gets to the
      // next handler.
      if (session->print && req.method != "GET") {
        writeError(res, 403, "A print pass only reads.");
        return;
      }
      req.ctx = req.ctx.withSession(std::move(session));
      // Called outside the try block: an Error thrown by a handler must not clear the cookie and
      // pass for an ended session.
      next(req, res);
    };
  };
}

// The pointer is borrowed; the context keeps ownership, so it must not outlive the context's hold
// on the session.
const auth::Session* SessionFrom(const Ctx& ctx) noexcept { return ctx.session().get(); }

// Nothing is enforced here: without requireAuth in front the result is null, which is why the
// callers in this file test it.
const auth::Session* mustSession(const Request& req) noexcept { return SessionFrom(req.ctx); }

bool may(const auth::Session& s, std::span<const std::string> entries) {
  for (auto& e : entries)
    if (meets(s, e)) return true;
  return false;
}

bool may(const auth::Session& s, std::initializer_list<std::string_view> entries) {
  for (auto e : entries)
    if (meets(s, e)) return true;
  return false;
}

// Belongs behind requireAuth. Without a session it answers 403, not 401, because a null session
// fails the same test as a missing permission.
Middleware requirePerm(const Deps& deps, std::vector<std::string> entries) {
  return [deps, entries = std::move(entries)](Handler next) -> Handler {
    return [deps, entries, next = std::move(next)](Request& req, Response& res) {
      auto* s = mustSession(req);
      if (s && may(*s, entries)) return next(req, res);
      writeError(res, 403, notYourWork(deps, req));
    };
  };
}

// Without a database the list is empty, which notYourWork turns into its general wording.
std::vector<std::string> staffKeepers(const Deps& deps, const Request& req) {
  if (!deps.DB) return {};
  return auth::StaffKeepers(req.ctx, *deps.DB, deps.Logger);
}

std::string notYourWork(const Deps& deps, const Request& req) {
  std::string out = "This isn't part of your work here. If you need it, ask ";
  auto names = staffKeepers(deps, req);
  if (names.empty()) out += "whoever looks after staff and roles";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += " or ";
    out += names[i];
  }
  out += '.';
  return out;
}

// The call should leave the response unwritten until it can no longer throw the refusal, as the
// 403 is written to the same response.
void ownWork(const Deps& deps, const Request& req, Response& res, const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    // A bare throw passes the original exception on with its type intact.
    if (!is(e, domain::ErrNotYourWork)) throw;
    writeError(res, 403, notYourWork(deps, req));
  }
}

std::string_view tillPermission(std::string_view till) {
  return till == Till::Pharmacy ? "money.pharmacy" : "money.reception";
}

// No value and an empty set are opposites: the first lifts the limit, the second allows no patient
// at all.
std::optional<std::set<std::int64_t>> careOf(const Deps& deps, const Request& req) {
  const auto* s = mustSession(req);
  if (!s) throw Error(auth::ErrSessionEnded);
  if (auto it = s->staff.permissions.find("patients.read"); it != s->staff.permissions.end() && it->second == "all")
    return std::nullopt;
  // Has to throw: returning no value here would open every record.
  if (!deps.DB) throw Error("the care list cannot be read without the database");
  return auth::InCare(req.ctx, *deps.DB, s->staff.id);
}

bool mayRead(const Deps& deps, const Request& req, Response& res, std::int64_t patientId) {
  std::optional<std::set<std::int64_t>> care;
  try {
    // A missing session and a failed read both arrive as exceptions, so access is refused whenever
    // the care set is unknown.
    care = careOf(deps, req);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
    return false;
  }
  if (care && !care->contains(patientId)) {
    writeError(res, 403, "This patient is not in your care. " + notYourWork(deps, req));
    return false;
  }
  return true;
}

namespace {

// mayRead for the patient that `find` reads from the database.
template <typename F>
bool mayReadPatientOf(const Deps& deps, const Request& req, Response& res, F&& find) {
  // The patient is found first and then judged by mayRead, so visits and orders follow the same
  // care rule as a direct patient request.
  std::int64_t patient = 0;
  try {
    if (!deps.DB) throw Error("the patient cannot be found without the database");
    patient = find(*deps.DB);
  } catch (const std::exception& e) {
    respond(res, e, deps.Logger);
    return false;
  }
  return mayRead(deps, req, res, patient);
}

}  // namespace

bool mayReadVisit(const Deps& deps, const Request& req, Response& res, std::int64_t visitId) {
  return mayReadPatientOf(deps, req, res, [&](store::DB& db) { return auth::PatientOfVisit(req.ctx, db, visitId); });
}

bool mayReadOrder(const Deps& deps, const Request& req, Response& res, std::int64_t orderId) {
  return mayReadPatientOf(deps, req, res, [&](store::DB& db) { return auth::PatientOfOrder(req.ctx, db, orderId); });
}

void logAccess(const Deps& deps, const Request& req, std::int64_t patientId, std::string_view action,
               std::string_view context) {
  auto* s = mustSession(req);
  // A patient id of 0 stands for no patient and leaves no row.
  if (!deps.Access || patientId == 0 || !s) return;
  try {
    // The address is worked out inside the try block as well, so a failure there is also only
    // logged.
    deps.Access->Record(req.ctx, s->staff.id, patientId, action, context, clientIP(deps, req));
  } catch (const std::exception& e) {
    deps.Logger.warn("record access not logged", {{"error", e}, {"patient", patientId}});
  }
}

std::string clientIP(const Deps& deps, const Request& req) {
  // Picks the overload that takes the proxy list, which is built from the configuration on each
  // call.
  return clientIP(TrustedProxies(deps.Config), req);
}

}  // namespace sv::http
