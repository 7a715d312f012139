/*
 * Checks staff secrets and turns a right one into a session row, which later requests find by the
 * hash of their token. A check passes the lock-out test before any bcrypt work, and each secret
 * that is compared leaves one row in auth_attempts, the table the next lock-out test counts from.
 * A new session is read back through Lookup, so a fresh sign-in and a later request get a Session
 * built the same way. Expiries, attempt times and the lock-out window all use the service's own
 * clock, so they can be compared with one another.
 */
#include "auth/auth.hpp"

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/random.hpp"
#include "permission/holdings.hpp"
#include "store/db.hpp"

namespace sv::auth {

namespace {


// An unknown account, a password not yet chosen and a wrong secret all get this one refusal, so
// its text and status do not tell them apart.
Error wrongPIN() { return refuse(ErrWrongPIN, 401); }
Error inactive() { return refuse(ErrInactive, 403); }
Error sessionEnded() { return refuse(ErrSessionEnded, 401); }

// The PIN hash of an active account; an unknown account answers as a wrong PIN would.
std::string activePINHash(const Ctx& ctx, store::DB& db, std::int64_t staffId) {
  std::string hash;
  bool active = false;
  bool known = false;
  try {
    known = db.QueryRow(ctx, "SELECT pin_hash, active FROM staff WHERE id = ?", staffId).found(hash, active);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the account");
  }
  // Tested before active: when no row is found, active keeps its initial false, and the other
  // order would report an unknown account as inactive.
  if (!known) throw wrongPIN();
  if (!active) throw inactive();
  return hash;
}

std::string newToken() {
  try {
    return randomBase64URL(32);
  } catch (const std::exception& e) {
    throw wrap(e, "generating session token");
  }
}

void setPermissions(Staff& s, const std::vector<permission::Held>& roles) {
  s.permissions = permission::Effective(roles).take();
}

}  // namespace

// With closing at 18:00, a session opened at 08:00 could run to 22:00 but is cut to 18:30; one
// opened at 02:00 ends at 16:00, since that comes before the cut; one opened at 19:00 ends at
// 21:00. The test against closing must come before the cut, or that last session would be given an
// end at 18:30, already past.
Time expiry(Time now, std::optional<Time> closing) {
  Time base = now + SessionLife;
  if (!closing) return base;
  if (now >= *closing) return now + AfterClosingLife;
  Time cut = *closing + ClosingGrace;
  return cut <= base ? cut : base;
}

Service::Service(store::DB& db) : db_(&db), clock_(&systemClock) {}

// The With methods change plain fields without a lock, so they belong to set-up, before requests
// on other threads share the service.
Service& Service::WithLogger(Logger log) {
  log_ = std::move(log);
  return *this;
}

Service& Service::WithClosing(ClosingFunc closing) {
  closing_ = std::move(closing);
  return *this;
}

Service& Service::WithClock(const Clock& clock) {
  // Only the address is kept, so the clock must outlive the service.
  clock_ = &clock;
  return *this;
}

Service& Service::WithOwnPINChanged(std::function<void(const Ctx&, std::int64_t)> fn) {
  own_pin_changed_ = std::move(fn);
  return *this;
}

void Service::checkLockout(const Ctx& ctx, std::int64_t staffId) const {
  // One reading of the clock serves both the window's start and the time named in the refusal. Two
  // failures, a success and then four failures count as 4, because only ids above the last success
  // are taken; with no success at all COALESCE gives 0 and each failure in the window counts.
  Time t = now();
  std::int64_t failures = 0;
  // "After the last success" by id: attempts are written in order, and ids, unlike the stored
  // seconds, never tie.
  try {
    db_->QueryRow(ctx,
                  "SELECT COUNT(*) FROM auth_attempts WHERE staff_id = ? AND succeeded = 0 AND created_at >= ? "
                  "AND id > COALESCE((SELECT MAX(id) FROM auth_attempts WHERE staff_id = ? AND succeeded = 1), 0)",
                  staffId, t - LockoutWindow, staffId)
        .scan(failures);
  } catch (const std::exception& e) {
    throw wrap(e, "checking recent sign-in attempts");
  }
  // The time named is the latest the lock can last: failures at 4:00, 4:01, 4:02, 4:03 and 4:04
  // checked at 4:05 say 4:20, yet the count drops to four just after 4:15. Tries made while locked
  // stop here and are not recorded, so they do not prolong the lock.
  if (failures >= LockoutFailures)
    throw Error(ErrLockedOut, fmt::format("{}: try again after {}", ErrLockedOut.text, clock12(t + LockoutWindow)))
        .asRefusal(429);
}

void Service::record(const Ctx& ctx, std::int64_t staffId, bool succeeded, std::string_view ip,
                     std::string_view userAgent) const {
  // Detached: a client that hangs up right after a wrong PIN must still have it counted. Bounded
  // all the same, so that a lock held elsewhere cannot keep the worker forever.
  try {
    db_->Exec(ctx.detached().withTimeout(RecordPatience),
              "INSERT INTO auth_attempts (staff_id, succeeded, ip, user_agent, created_at) VALUES (?, ?, ?, ?, ?)",
              staffId, succeeded, ip, userAgent, now());
  } catch (const std::exception& e) {
    Error err(ErrAttemptNotRecorded, fmt::format("{}: {}", ErrAttemptNotRecorded.text, e.what()));
    log_.error("the sign-in audit trail is not being written", {{"error", err}, {"staff", staffId}});
    throw err;
  }
}

bool Service::matches(const Ctx& ctx, const std::string& hash, std::string_view secret) const {
  // An account with no secret set fails here, without giving up the connection or running bcrypt.
  if (hash.empty()) return false;
  bool ok = false;
  // The bound connection goes back while bcrypt runs. Taking it back is not cancelled with the
  // request, so that the attempt that follows can still be recorded.
  db_->Away(ctx.detached(), [&] { ok = bcryptMatches(hash, secret); });
  return ok;
}

Session Service::open(const Ctx& ctx, std::int64_t staffId, std::string_view userAgent, std::string_view ip) const {
  // Recorded before the session exists, so a failed write leaves nobody signed in. The row also
  // becomes the last success, which sets the person's failure count back to zero.
  record(ctx, staffId, true, ip, userAgent);
  std::string token = newToken();
  // The closing time and the expiry are worked out from this same moment, so the two cannot fall
  // on different sides of closing.
  Time t = now();
  // orNone wraps the callback's optional in a second one; value_or flattens them, so a fault and a
  // day without a closing time both end as an empty value.
  std::optional<Time> closing;
  // No closing moment that can be known gives the full session life.
  if (closing_)
    closing = orNone(ctx, log_, "working out the clinic's closing time", {AnyFault}, [&] {
                return closing_(ctx, t);
              }).value_or(std::nullopt);
  try {
    db_->Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at, user_agent, ip) VALUES (?, ?, ?, ?, ?)",
              TokenHash(token), staffId, SQLTime(expiry(t, closing)), userAgent, ip);
  } catch (const std::exception& e) {
    throw wrap(e, "opening session");
  }
  try {
    return Lookup(ctx, token);
  } catch (const std::exception& e) {
    throw wrap(e, "reading back the new session");
  }
}

Session Service::SignIn(const Ctx& ctx, std::int64_t staffId, std::string_view pin, std::string_view userAgent,
                        std::string_view ip) const {
  // Comes before the PIN is looked at, so a locked person is refused even with the right one.
  checkLockout(ctx, staffId);
  std::string hash = activePINHash(ctx, *db_, staffId);
  // open writes the success row itself; only the failure is recorded here, which keeps it to one
  // row for each try.
  if (matches(ctx, hash, pin)) return open(ctx, staffId, userAgent, ip);
  record(ctx, staffId, false, ip, userAgent);
  throw wrongPIN();
}

Session Service::SignInWithPassword(const Ctx& ctx, std::string_view email, std::string_view password,
                                    std::string_view userAgent, std::string_view ip) const {
  std::string address = NormaliseEmail(email);
  // Refused before the query, so that a blank address cannot match a staff row whose email is
  // empty.
  if (address.empty()) throw wrongPIN();
  std::int64_t id = 0;
  std::string hash;
  bool active = false;
  bool known = false;
  try {
    known = db_->QueryRow(ctx, "SELECT id, password_hash, active FROM staff WHERE email = ?", address)
                .found(id, hash, active);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the account");
  }
  if (!known) throw wrongPIN();
  // The count is kept by staff id, so this has to wait until the address has been found. It still
  // comes ahead of the password comparison.
  checkLockout(ctx, id);
  if (!active) throw inactive();
  if (hash.empty()) throw wrongPIN();  // invited, no password chosen yet
  if (matches(ctx, hash, password)) return open(ctx, id, userAgent, ip);
  record(ctx, id, false, ip, userAgent);
  throw wrongPIN();
}

Staff Service::Approve(const Ctx& ctx, std::int64_t staffId, std::string_view secret, std::string_view userAgent,
                       std::string_view ip) const {
  checkLockout(ctx, staffId);
  Staff s;
  std::string pinHash, passwordHash;
  std::string role;
  bool known = false;
  try {
    known = db_->QueryRow(ctx,
                          "SELECT id, name, role, pin_hash, password_hash, discount_cap_percent, "
                          "can_approve_discount, active FROM staff WHERE id = ?",
                          staffId)
                .found(s.id, s.name, role, pinHash, passwordHash, s.discountCapPercent, s.canApproveDiscount,
                       s.active);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the account");
  }
  if (!known) throw wrongPIN();
  s.role = Role{std::move(role)};
  if (!s.active) throw inactive();
  // The secret may be either the PIN or the password. Both comparisons end in the single record
  // below, so one wrong secret costs one failure, not two.
  bool ok = !pinHash.empty() && matches(ctx, pinHash, secret);
  if (!ok && !passwordHash.empty()) ok = matches(ctx, passwordHash, secret);
  record(ctx, staffId, ok, ip, userAgent);
  if (!ok) throw wrongPIN();
  // Roles are read only once the secret has proved right, and as held at the service clock's
  // present time.
  setPermissions(s, permission::Roles(ctx, *db_, staffId, *clock_));
  return s;
}

Session Service::Lookup(const Ctx& ctx, std::string_view token) const {
  if (token.empty()) throw sessionEnded();
  // The session, the person and their holdings in one statement: it runs on every signed-in
  // request.
  static const std::string sql = fmt::format(
      "SELECT s.expires_at, s.print, st.id, st.name, st.role, st.speciality, st.qualifications, "
      "st.council_reg_no, st.discount_cap_percent, st.can_approve_discount, st.active, "
      "st.practises, st.reports_radiology, st.signs_lab_reports, st.must_change_pin, {} "
      "FROM sessions s JOIN staff st ON st.id = s.staff_id{} WHERE s.token = ?{}",
      permission::PersonHoldingsColumns, permission::PersonHoldingsJoins, permission::PersonHoldingsOrder);
  // Fifteen columns, 0 to 14, stand before the holdings in the SELECT. A column added there must
  // also be added to scanFrom, and this number raised with it.
  constexpr int holdingsFrom = 15;
  std::string hash = TokenHash(token);
  Session out;
  Staff& s = out.staff;
  // The caller hears only that the session has ended; a fault of the database is worth a line.
  auto failed = [&](const Error& e) {
    log_.error("could not read a session", {{"error", e}});
    return sessionEnded();
  };
  store::Rows rows;
  std::string role;
  try {
    rows = db_->Query(ctx, sql, hash);
    if (!rows.next()) throw sessionEnded();
    // next has been called only once, so rows still stands on its first row when RolesFromRows
    // takes it over below. It must stay open until then.
    rows.scanFrom(0, out.expiresAt, out.print, s.id, s.name, role, s.speciality, s.qualifications, s.councilRegNo,
                  s.discountCapPercent, s.canApproveDiscount, s.active, s.practises, s.reportsRadiology,
                  s.signsLabReports, out.mustChangePin);
  } catch (const Error& e) {
    // The refusal for an unknown token is thrown inside this try as well; passing it on untouched
    // keeps ordinary ended sessions out of the error log.
    if (is(e, ErrSessionEnded)) throw;
    throw failed(e);
  }
  // Copied rather than moved, because the text is needed again for the legacy columns below.
  s.role = Role{role};
  // The account is checked on each look-up, so switching a person off shuts out their open
  // sessions at the next request, even though the rows remain.
  if (!s.active) throw inactive();
  // A session is still good at the exact moment of its expiry, which agrees with the strict
  // comparison in PurgeExpired.
  if (now() > out.expiresAt) {
    // The result is closed first, so that the delete does not run while this read is still open.
    rows.close();
    // Purged later by housekeeping when this fails.
    alsoTry(log_, "deleting an expired session", [&] { db_->Exec(ctx, "DELETE FROM sessions WHERE token = ?", hash); });
    throw sessionEnded();
  }
  out.token = std::string(token);
  // The old columns were read with the person: nothing more to read for a person never given roles.
  permission::LegacyColumns columns{std::move(role), s.practises, s.reportsRadiology, s.signsLabReports,
                                    s.canApproveDiscount};
  try {
    out.roles = permission::RolesFromRows(rows, holdingsFrom, *clock_, columns);
  } catch (const Error& e) {
    throw failed(e);
  }
  setPermissions(s, out.roles);
  return out;
}

void Service::SignOut(const Ctx& ctx, std::string_view token) const {
  // A token with no session matches no row, so signing out twice does no harm.
  db_->Exec(ctx, "DELETE FROM sessions WHERE token = ?", TokenHash(token));
}

// No secret is checked and no attempt recorded, so the caller must already know who staffId is. An
// inactive person's pass is refused later, by Lookup.
PrintPassToken Service::PrintPass(const Ctx& ctx, std::int64_t staffId) const {
  std::string token = newToken();
  std::string hash = TokenHash(token);
  try {
    db_->Exec(ctx,
              "INSERT INTO sessions (token, staff_id, expires_at, user_agent, ip, print) VALUES (?, ?, ?, ?, ?, 1)",
              hash, staffId, SQLTime(now() + PrintPassLife), PrintUserAgent, PrintIP);
  } catch (const std::exception& e) {
    throw wrap(e, "opening a print pass");
  }
  // The release function captures the database pointer, the hash and a detached context, not this
  // service or the clear token. It can therefore run after the request is over, as long as the
  // database object still exists.
  store::DB* db = db_;
  Ctx detached = ctx.detached();
  return {std::move(token), [db, hash, detached] {
            try {
              db->Exec(detached, "DELETE FROM sessions WHERE token = ?", hash);
            } catch (const Error&) {  // clean-up: run where nothing may throw; it expires in two minutes anyway
            }
          }};
}

bool Service::MustChangePIN(const Ctx& ctx, std::int64_t staffId) const {
  bool must = false;
  try {
    db_->QueryRow(ctx, "SELECT must_change_pin FROM staff WHERE id = ?", staffId).scan(must);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the account");
  }
  return must;
}

void Service::ChangePIN(const Ctx& ctx, std::int64_t staffId, std::string_view newPin) const {
  // Hashing comes first because it also checks the format: a PIN such as 12a4 throws here and the
  // stored one stays as it was.
  std::string hash = HashPIN(newPin);
  db_->Exec(ctx, "UPDATE staff SET pin_hash = ?, must_change_pin = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            hash, staffId);
}

void Service::ChangeOwnPIN(const Ctx& ctx, std::int64_t staffId, std::string_view currentPin,
                           std::string_view newPin, std::string_view keepToken, std::string_view userAgent,
                           std::string_view ip) const {
  // The PIN that approves discounts and refunds must not be guessable at an unattended desk.
  checkLockout(ctx, staffId);
  std::string hash = activePINHash(ctx, *db_, staffId);
  bool ok = matches(ctx, hash, currentPin);
  record(ctx, staffId, ok, ip, userAgent);
  if (!ok) throw wrongPIN();
  // The attempt already stands as a success by now, so choosing the same PIN again, or a badly
  // formed one, does not count towards the lock-out.
  if (newPin == currentPin)
    throw Error(ErrPINFormat,
                fmt::format("{}: the new PIN must be different from the current one", ErrPINFormat.text))
        .asRefusal(400);
  ChangePIN(ctx, staffId, newPin);
  try {
    // The table holds hashes, so keepToken is hashed before it is compared. The person's print
    // passes are rows here too and end with the rest.
    db_->Exec(ctx, "DELETE FROM sessions WHERE staff_id = ? AND token <> ?", staffId, TokenHash(keepToken));
  } catch (const std::exception& e) {
    throw wrap(e, "ending the other sessions");
  }
  // Runs last, when the new PIN is stored and the other sessions are gone, so a failing callback
  // undoes neither.
  if (own_pin_changed_) alsoTry(log_, "after a PIN change", [&] { own_pin_changed_(ctx, staffId); });
}

std::vector<SignInOption> Service::SignInOptions(const Ctx& ctx) const {
  std::vector<SignInOption> out;
  store::Rows rows;
  try {
    rows = db_->Query(ctx, "SELECT id, name, role, speciality, practises FROM staff WHERE active = 1 ORDER BY role, name");
  } catch (const std::exception& e) {
    throw wrap(e, "listing staff");
  }
  try {
    while (rows.next()) {
      SignInOption o;
      rows.scan(o.id, o.name, o.role, o.speciality, o.practises);
      out.push_back(std::move(o));
    }
  } catch (const std::exception& e) {
    throw wrap(e, "reading staff");
  }
  return out;
}

std::vector<Attempt> Service::RecentAttempts(const Ctx& ctx, int limit) const {
  if (limit < 1 || limit > 200) limit = 50;
  std::vector<Attempt> out;
  store::Rows rows;
  try {
    // Ordered by id, which does not tie as stored seconds can. The LEFT JOIN keeps attempts whose
    // staff row is gone, and COALESCE gives those a name.
    rows = db_->Query(ctx,
                      "SELECT COALESCE(st.name, 'Unknown'), a.succeeded, a.ip, a.created_at FROM auth_attempts a "
                      "LEFT JOIN staff st ON st.id = a.staff_id ORDER BY a.id DESC LIMIT ?",
                      limit);
  } catch (const std::exception& e) {
    throw wrap(e, "reading sign-in attempts");
  }
  while (rows.next()) {
    Attempt a;
    rows.scan(a.staffName, a.succeeded, a.ip, a.when);
    out.push_back(std::move(a));
  }
  return out;
}

void Service::PurgeExpired(const Ctx& ctx) const {
  // Removes rows that were never looked up again after they expired, and those whose delete in
  // Lookup or in a print pass's release failed.
  db_->Exec(ctx, "DELETE FROM sessions WHERE expires_at < ?", SQLTime(now()));
}

}  // namespace sv::auth
