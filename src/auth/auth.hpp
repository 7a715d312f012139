#pragma once
// The session service: the one place where staff credentials are checked. It hashes PINs and
// passwords, signs people in (by PIN in the clinic edition, by e-mail address and password in the
// hosted one), keeps the sign-in audit trail and the lock-out derived from it, opens sessions and
// looks them up on every signed-in request, checks a person's PIN on the spot without opening a
// session, issues the short read-only print pass, and changes PINs.
//
// It keeps nothing in memory between calls: its state is the sessions and auth_attempts tables
// and the credential columns of staff. Any number of requests may call one Service at once.
//
// Tokens. A session token is 32 random bytes in unpadded URL-safe base64 (43 characters). The
// browser's cookie carries it; the sessions table holds only its SHA-256 in hex (TokenHash), so a
// copy of the database opens no session.
//
// Lock-out. Five failed attempts of one person within 15 minutes, counted after their last
// success, lock the person for as long as that holds. Sign-in, approval and the person's own PIN
// change share the count, and each records its attempts. A check whose attempt cannot be
// recorded fails with ErrAttemptNotRecorded whether or not the secret was right: an audit trail
// that cannot be written must not turn into unlimited guesses, nor tell which guess was right.
//
// Refusals are the named error kinds below, thrown as refusals; callers compare them with is().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "permission/catalogue.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::auth {

inline const ErrorKind ErrWrongPIN{"that PIN is not correct"};
inline const ErrorKind ErrInactive{"that account is not active"};
// Always carried as "too many wrong PINs: try again after 4:15 PM".
inline const ErrorKind ErrLockedOut{"too many wrong PINs"};
inline const ErrorKind ErrSessionEnded{"your session has ended"};
inline const ErrorKind ErrPINFormat{"a PIN must be 4 to 8 digits"};
// Carried as "recording a sign-in attempt: <the database's error>".
inline const ErrorKind ErrAttemptNotRecorded{"recording a sign-in attempt"};
inline constexpr int MinPasswordChars = 10;
inline const ErrorKind ErrPasswordShort{"a password must be at least 10 characters"};
inline const ErrorKind ErrResetInvalid{"that reset link is not valid"};
inline const ErrorKind ErrResetExpired{"that reset link has expired"};
inline const ErrorKind ErrResetUsed{"that reset link has already been used"};
inline constexpr auto ResetLife = std::chrono::hours(1);
inline constexpr int MaxOpenResets = 3;

inline constexpr auto SessionLife = std::chrono::hours(14);
inline constexpr auto AfterClosingLife = std::chrono::hours(2);
inline constexpr auto ClosingGrace = std::chrono::minutes(30);
inline constexpr auto PrintPassLife = std::chrono::minutes(2);
inline constexpr auto LockoutWindow = std::chrono::minutes(15);
inline constexpr int LockoutFailures = 5;
// How long recording an attempt waits for the database (a write lock held elsewhere) before the
// check fails: SQLite's own busy wait, well inside the route's time-out.
inline constexpr auto RecordPatience = std::chrono::seconds(5);
inline constexpr int BcryptCost = 10;
inline constexpr std::size_t BcryptMaxBytes = 72;
inline constexpr std::string_view PrintUserAgent = "Sorvantile print";
inline constexpr std::string_view PrintIP = "127.0.0.1";

// A signed-in session. JSON: {"staff": ..., "expiresAt": ...}; the token, roles and print flag
// are never sent.
struct Session {
  std::string token;  // the cookie's value
  // The person as read at look-up, with `permissions` set to the merged grants of the roles held
  // today; active is always true.
  Staff staff;
  Time expiresAt{};
  std::vector<permission::Held> roles;  // held today, in held order
  bool print = false;                   // a print pass: short-lived, and only reads
  bool mustChangePin = false;           // the person is to choose a new PIN, as read at look-up
};
BOOST_DESCRIBE_STRUCT(Session, (), (staff, expiresAt))

// One row of the sign-in audit page.
struct Attempt {
  std::string staffName;  // "Unknown" when the attempt has no staff row
  bool succeeded = false;
  std::string ip;
  std::string when;  // the stored time as text
};
BOOST_DESCRIBE_STRUCT(Attempt, (), (staffName, succeeded, ip, when))

// One person offered on the clinic edition's sign-in screen.
struct SignInOption {
  std::int64_t id = 0;
  std::string name;
  Role role;
  Omit<std::string> speciality;
  bool practises = false;
};
BOOST_DESCRIBE_STRUCT(SignInOption, (), (id, name, role, speciality, practises))

// The clinic's closing moment on the day of `now`, or nothing when sessions are not cut short
// that day (a clinic with wards, or hours that cannot be read).
using ClosingFunc = std::function<std::optional<Time>(const Ctx&, Time now)>;

// When a session opened at `now` ends: 14 hours later; with a closing moment C that day, C plus
// 30 minutes when that comes sooner, or 2 hours when `now` is at C or later.
Time expiry(Time now, std::optional<Time> closing);

// A started reset or invitation. The clear token lives only here and in the mailed link.
struct Reset {
  std::string Token;
  std::int64_t StaffID = 0;
  std::string Name;
  std::string Email;  // normalised
  Time ExpiresAt{};
};

// A print pass and the function that ends it (safe to call after its request has ended).
struct PrintPassToken {
  std::string token;
  std::function<void()> release;
};

class Service {
 public:
  // NewService: the database handle, the process's default logger, no closing rule.
  explicit Service(store::DB& db);

  Service& WithLogger(Logger log);
  Service& WithClosing(ClosingFunc closing);
  // The clock of expiries, the lock-out window and attempt times (tests).
  Service& WithClock(const Clock& clock);
  // Called after a person changed their own PIN, with their staff id.
  Service& WithOwnPINChanged(std::function<void(const Ctx&, std::int64_t staffId)> fn);

  // Clinic edition: a person by staff id and PIN.
  Session SignIn(const Ctx& ctx, std::int64_t staffId, std::string_view pin, std::string_view userAgent,
                 std::string_view ip) const;
  // Hosted edition: on a context bound to the address's clinic.
  Session SignInWithPassword(const Ctx& ctx, std::string_view email, std::string_view password,
                             std::string_view userAgent, std::string_view ip) const;
  // A person's PIN or password checked on the spot, under the lock-out and recorded like a
  // sign-in; opens no session. The person with merged permissions.
  Staff Approve(const Ctx& ctx, std::int64_t staffId, std::string_view secret, std::string_view userAgent,
                std::string_view ip) const;
  Session Lookup(const Ctx& ctx, std::string_view token) const;
  void SignOut(const Ctx& ctx, std::string_view token) const;
  PrintPassToken PrintPass(const Ctx& ctx, std::int64_t staffId) const;
  bool MustChangePIN(const Ctx& ctx, std::int64_t staffId) const;
  // Sets a new PIN and clears must_change_pin; sessions are not touched.
  void ChangePIN(const Ctx& ctx, std::int64_t staffId, std::string_view newPin) const;
  // The person's own change: the current PIN is checked under the lock-out and recorded; every
  // other session of the person ends, the one named by keepToken stays.
  // The user agent and address go into the attempt's record.
  void ChangeOwnPIN(const Ctx& ctx, std::int64_t staffId, std::string_view currentPin, std::string_view newPin,
                    std::string_view keepToken, std::string_view userAgent, std::string_view ip) const;
  std::vector<SignInOption> SignInOptions(const Ctx& ctx) const;
  // Newest first; a limit outside 1 to 200 means 50.
  std::vector<Attempt> RecentAttempts(const Ctx& ctx, int limit) const;
  void PurgeExpired(const Ctx& ctx) const;

  // Hosted edition: a reset link for the active person with this address (on a context bound to
  // the address's clinic); ErrResetInvalid for anyone else or a person with three open links.
  Reset BeginReset(const Ctx& ctx, std::string_view email, std::string_view requesterIP) const;
  // Claims the link, sets the password, ends the person's sessions and burns their other links,
  // all in one transaction.
  void CompleteReset(const Ctx& ctx, std::string_view token, std::string_view newPassword) const;
  void PurgeExpiredResets(const Ctx& ctx) const;
  // The clock every expiry is written and judged by: the database's may differ (another machine).
  Time now() const { return clock_->now(); }

 private:
  void checkLockout(const Ctx& ctx, std::int64_t staffId) const;
  void record(const Ctx& ctx, std::int64_t staffId, bool succeeded, std::string_view ip,
              std::string_view userAgent) const;
  bool matches(const Ctx& ctx, const std::string& hash, std::string_view secret) const;
  Session open(const Ctx& ctx, std::int64_t staffId, std::string_view userAgent, std::string_view ip) const;

  store::DB* db_;
  Logger log_;
  ClosingFunc closing_;
  const Clock* clock_;
  std::function<void(const Ctx&, std::int64_t)> own_pin_changed_;
};

// The bcrypt hash (cost 10) of a PIN of 4 to 8 ASCII digits; ErrPINFormat for any other text.
std::string HashPIN(std::string_view pin);
// The bcrypt hash (cost 10) of a password of at least 10 characters (code points) and at most
// 72 bytes; ErrPasswordShort when shorter, "hashing password: %w" when longer.
std::string HashPassword(std::string_view password);
// Surrounding white space trimmed, then Unicode lower case: the one form of an address.
std::string NormaliseEmail(std::string_view email);

// Whether `pin` has the PIN format.
bool validPIN(std::string_view pin) noexcept;
// The bcrypt hash of `secret` at `cost`; throws for a secret bcrypt cannot take whole (over 72
// bytes, or a NUL byte).
std::string bcryptHash(std::string_view secret, int cost = BcryptCost);
// How many bcrypt computations run at once in the process: half the cores, at least one. More
// wait their turn, so that a burst of sign-ins leaves the other requests cores to run on.
int bcryptParallelism() noexcept;
// Whether `secret` matches a bcrypt hash ("$2b$", "$2a$" or "$2y$"); an empty or malformed hash
// never matches.
bool bcryptMatches(std::string_view hash, std::string_view secret) noexcept;
// The stored form of a token: its SHA-256 as 64 lower-case hexadecimal digits.
std::string TokenHash(std::string_view token);
// The stored form of a reset token.
std::string HashResetToken(std::string_view token);

}  // namespace sv::auth
