#pragma once
// The pieces of the HTTP layer that every signed-in request passes: the session guard, the
// acting person, the permission test of the route guards and its refusal sentence, the
// record-access hook and the client's address for audit rows.
//
// A permission entry is a key of the catalogue ("care.patients") or a key, a colon and a scope
// ("clinic.analytics:mine"). An entry without a scope is met by the key held with any scope; an
// entry with one is met when the key is held with "all" or with exactly that scope. Keys are
// compared exactly.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/deps.hpp"
#include "http/message.hpp"

namespace sv::auth {
struct Session;
}

namespace sv::http {

// Turns the session cookie into the request's session. Any failure of the look-up (no cookie, an
// unknown or expired token, a person made inactive, a database fault) expires the cookie and
// answers 401 "Please sign in again."; a print pass that asks for anything but GET answers 403
// "A print pass only reads.".
Middleware requireAuth(const Deps& deps);

// The session that requireAuth put on the context, or nullptr.
const auth::Session* SessionFrom(const Ctx& ctx) noexcept;
// The acting person of a request behind requireAuth (never null there).
const auth::Session* mustSession(const Request& req) noexcept;

// Whether the session meets at least one entry; an empty list is never met.
bool may(const auth::Session& s, std::span<const std::string> entries);
bool may(const auth::Session& s, std::initializer_list<std::string_view> entries);

// The route guard: lets the request through when it holds a session that `may` finds one of the
// entries in, else answers 403 with notYourWork.
Middleware requirePerm(const Deps& deps, std::vector<std::string> entries);

// "This isn't part of your work here. If you need it, ask <keepers joined by " or ">." with
// "whoever looks after staff and roles" when nobody can be named.
std::string notYourWork(const Deps& deps, const Request& req);
// Makes a service call that checks whose work an order is: its refusal of another bench's work
// (domain::ErrNotYourWork) is answered 403 with notYourWork, as the route guard answers; any
// other error goes on to the caller.
void ownWork(const Deps& deps, const Request& req, Response& res, const std::function<void()>& call);
// At most two names of active people whose roles give clinic.staff: owners first, then by id.
std::vector<std::string> staffKeepers(const Deps& deps, const Request& req);

// The permission of the till a bill was raised at: money.pharmacy for the pharmacy's, else
// money.reception.
std::string_view tillPermission(std::string_view till);

// The patients the signed-in person may read: none (no limit) when their grants hold
// patients.read with scope "all", else the patients in their care today (which may be none).
std::optional<std::set<std::int64_t>> careOf(const Deps& deps, const Request& req);

// Whether the signed-in person may read this patient's record. When not, the answer is written
// (403 "This patient is not in your care. " and the permission refusal, or the error of reading
// the care set) and the caller returns at once.
bool mayRead(const Deps& deps, const Request& req, Response& res, std::int64_t patientId);
// The same for the patient of a visit; an unknown visit is answered 404.
bool mayReadVisit(const Deps& deps, const Request& req, Response& res, std::int64_t visitId);
// The same for the patient of an order; an unknown order is answered 404.
bool mayReadOrder(const Deps& deps, const Request& req, Response& res, std::int64_t orderId);

// Records that the signed-in person opened (or printed, exported, attached to) a patient's
// record. Does nothing without the access log, a session or a patient; a failure is logged as a
// warning and never reaches the caller's answer.
void logAccess(const Deps& deps, const Request& req, std::int64_t patientId, std::string_view action,
               std::string_view context);

// The client's address under the configured trusted proxies.
std::string clientIP(const Deps& deps, const Request& req);

}  // namespace sv::http
