/*
 * Exercises the auth service against a clinic database with a clock the tests move by hand. A
 * sign-in checks a PIN or password, records the attempt and opens a session, and look-ups then
 * judge that session by its expiry and the person's present state. Sign-ins, approvals and PIN
 * changes share one record of attempts, from which the lock-out is worked out. So most tests first
 * lay down attempts or sessions, move the clock, and then see who is still let in.
 */
#include <gtest/gtest.h>

#include <functional>

#include "auth/auth.hpp"
#include "support/clinic_db.hpp"

namespace sv::auth {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::thrown;

// 10:00 UTC is 3:30 PM in Kolkata.
const Time Start = at("2025-03-05 10:00:00");

// Gives each test a database with one active owner, Asha, whose PIN is 1234, and a service that
// tells the time by `clock`.
class SessionTest : public test::ClinicDB {
 protected:
  // bcrypt is slow by design, so the PIN is hashed once for the whole suite and not before each
  // test.
  static void SetUpTestSuite() { hash1234 = new std::string(HashPIN("1234")); }
  static void TearDownTestSuite() { delete hash1234; }

  void SetUp() override {
    test::ClinicDB::SetUp();
    auth = std::make_unique<Service>(*db);
    // The clock must be in place before the first call, because expiries and the lock-out window
    // are reckoned from it.
    auth->WithClock(clock).WithLogger(Logger([](std::string_view) {}));
    asha = addStaff("Asha", "owner", *hash1234);
  }

  // Counts successes and failures alike, so it shows whether an attempt was recorded at all.
  std::int64_t attempts(std::int64_t staff) {
    return count("SELECT COUNT(*) FROM auth_attempts WHERE staff_id = " + std::to_string(staff));
  }
  // Expects ErrWrongPIN each time, so at most five may fall within one window: a sixth would meet
  // ErrLockedOut and fail here.
  void wrongPINs(int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, asha, "9999", "test", "10.0.0.5"); }, ErrWrongPIN).first);
  }

  static inline std::string* hash1234 = nullptr;
  // Stands still unless a test moves it, so attempts in a row share one stored second.
  test::FakeClock clock{Start};
  std::unique_ptr<Service> auth;
  std::int64_t asha = 0;
};

// The end is the sooner of 14 hours from now and half an hour past closing: from 09:00 with
// closing at 20:00 that is 20:30 and not 23:00, while from 07:00 the 14 hours win at 21:00. At or
// after closing it is two hours from now, so 22:10 gives 00:10 the next day.
TEST(Expiry, FollowsTheClinicsClosingTime) {
  struct Case {
    const char* now;
    const char* closing;  // nullptr: no closing moment
    const char* want;
  } cases[] = {
      {"2025-03-05 09:00:00", "2025-03-05 20:00:00", "2025-03-05 20:30:00"},
      {"2025-03-05 19:45:00", "2025-03-05 20:00:00", "2025-03-05 20:30:00"},
      {"2025-03-05 19:40:00", "2025-03-05 20:00:00", "2025-03-05 20:30:00"},  // 20 minutes before: 50 minutes
      {"2025-03-05 20:00:00", "2025-03-05 20:00:00", "2025-03-05 22:00:00"},  // at the closing moment: 2 hours
      {"2025-03-05 22:10:00", "2025-03-05 20:00:00", "2025-03-06 00:10:00"},
      {"2025-03-05 07:00:00", "2025-03-05 23:00:00", "2025-03-05 21:00:00"},  // the base is sooner
      {"2025-03-05 09:00:00", nullptr, "2025-03-05 23:00:00"},                 // a clinic with wards
  };
  for (auto& c : cases) {
    std::optional<Time> closing;
    // An empty optional leaves just the 14 hours: 09:00 becomes 23:00.
    if (c.closing) closing = at(c.closing);
    EXPECT_EQ(SQLTime(expiry(at(c.now), closing)), c.want) << c.now << " closing " << (c.closing ? c.closing : "-");
  }
}

// Carries the rule through a real sign-in. In UTC the person signs in at 03:30 and the clinic
// closes at 14:30, so the session ends at 15:00, sooner than the 17:30 that 14 hours would give.
TEST_F(SessionTest, ASignInEndsHalfAnHourAfterClosing) {
  clock.set(at("2025-03-05 03:30:00"));  // 09:00 in Kolkata
  auth->WithClosing([](const Ctx&, Time) { return std::optional<Time>(at("2025-03-05 14:30:00")); });  // 20:00
  auto s = auth->SignIn(ctx, asha, "1234", "test", "10.0.0.5");
  EXPECT_EQ(SQLTime(s.expiresAt), "2025-03-05 15:00:00");
  std::string stored;
  db->QueryRow(ctx, "SELECT expires_at FROM sessions").scan(stored);
  // The row must hold the same moment the caller was told, since later look-ups go by the table.
  EXPECT_EQ(stored, "2025-03-05 15:00:00");
}

TEST_F(SessionTest, ASignInCarriesThePersonAndTheirMergedPermissions) {
  auto s = auth->SignIn(ctx, asha, "1234", "Firefox", "10.0.0.5");
  EXPECT_EQ(s.staff.id, asha);
  EXPECT_EQ(s.staff.name, "Asha");
  EXPECT_TRUE(s.staff.active);
  EXPECT_FALSE(s.print);
  EXPECT_EQ(s.token.size(), 43u);
  ASSERT_FALSE(s.roles.empty());
  EXPECT_EQ(s.staff.permissions.at("clinic.staff"), "all");
  // No closing time was set for this service, so the full 14 hours apply.
  EXPECT_EQ(SQLTime(s.expiresAt), SQLTime(Start + 14h));
  std::string ua, ip;
  db->QueryRow(ctx, "SELECT user_agent, ip FROM sessions").scan(ua, ip);
  EXPECT_EQ(ua, "Firefox");
  EXPECT_EQ(ip, "10.0.0.5");
  // A success is recorded as well as a failure; the lock-out count depends on it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_attempts WHERE succeeded = 1"), 1);
}

// Someone who reads the table must not gain a working session, so the row holds a SHA-256 in hex,
// 64 characters, in place of the 43-character token.
TEST_F(SessionTest, TheTableKeepsOnlyTheTokensHash) {
  auto s = auth->SignIn(ctx, asha, "1234", "test", "10.0.0.5");
  std::string stored;
  db->QueryRow(ctx, "SELECT token FROM sessions").scan(stored);
  EXPECT_NE(stored, s.token);
  EXPECT_EQ(stored, TokenHash(s.token));
  EXPECT_EQ(stored.size(), 64u);
  // The stored value is no key: presenting it finds nothing.
  EXPECT_TRUE(thrown([&] { auth->Lookup(ctx, stored); }, ErrSessionEnded).first);
  EXPECT_EQ(auth->Lookup(ctx, s.token).staff.id, asha);
}

// Once five failures stand, the right PIN is refused too; otherwise a guesser would learn from the
// answer that it was right.
TEST_F(SessionTest, FiveWrongPINsLockThePersonOutEvenFromTheRightOne) {
  wrongPINs(5);
  auto [locked, text] = thrown([&] { auth->SignIn(ctx, asha, "1234", "test", "10.0.0.5"); }, ErrLockedOut);
  EXPECT_TRUE(locked);
  // The failures were at 10:00 UTC, 3:30 PM in Kolkata, and the window is 15 minutes, hence 3:45
  // PM. The time is given on the clinic's clock, not in UTC.
  EXPECT_EQ(text, "too many wrong PINs: try again after 3:45 PM");
  EXPECT_EQ(attempts(asha), 5);  // the locked attempt is not recorded
}

// Eight failures fall at one moment, but the success in the middle starts the count again, so
// neither run of four reaches five.
TEST_F(SessionTest, ASuccessClearsTheCount) {
  wrongPINs(4);
  auth->SignIn(ctx, asha, "1234", "test", "10.0.0.5");
  wrongPINs(4);
  EXPECT_NO_THROW(auth->SignIn(ctx, asha, "1234", "test", "10.0.0.5"));
}

TEST_F(SessionTest, FailuresInTheSecondOfASuccessStillCount) {
  // The clock stands still: every attempt carries the same stored second.
  auth->SignIn(ctx, asha, "1234", "test", "10.0.0.5");
  // Counting failures stamped later than the last success would miss all five, as their times are
  // equal; the order within a second has to come from something else.
  wrongPINs(5);
  EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, asha, "1234", "t", "ip"); }, ErrLockedOut).first);
}

// Five failures in all, but four are 15 minutes and a second old by the last sign-in, so one
// counts.
TEST_F(SessionTest, FailuresOlderThanTheWindowDoNotCount) {
  wrongPINs(4);
  clock.advance(15min + 1s);
  wrongPINs(1);
  EXPECT_NO_THROW(auth->SignIn(ctx, asha, "1234", "test", "10.0.0.5"));
}

// Tries both sides of the 15 minutes: still locked at 14:00, open at 15:01. The refused try
// between them is not recorded, so it does not prolong the lock.
TEST_F(SessionTest, TheLockLiftsWhenTheFailuresLeaveTheWindow) {
  wrongPINs(5);
  clock.advance(14min);
  EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, asha, "1234", "t", "ip"); }, ErrLockedOut).first);
  clock.advance(1min + 1s);
  EXPECT_NO_THROW(auth->SignIn(ctx, asha, "1234", "t", "ip"));
}

// Approvals and sign-ins share one count; with separate ones a guesser could go on at the other
// door.
TEST_F(SessionTest, WrongApprovalsLockTheSignIn) {
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(thrown([&] { auth->Approve(ctx, asha, "9999", "t", "ip"); }, ErrWrongPIN).first);
  EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, asha, "1234", "t", "ip"); }, ErrLockedOut).first);
}

// An approval accepts either secret and hands back the person with their permissions, for the
// caller to judge. Both checks go on record, yet no session row appears.
TEST_F(SessionTest, AnApprovalByPINOrPasswordOpensNoSession) {
  auto pw = HashPassword("correct horse battery");
  db->Exec(ctx, "UPDATE staff SET password_hash = ? WHERE id = ?", pw, asha);
  EXPECT_EQ(auth->Approve(ctx, asha, "1234", "t", "ip").id, asha);
  auto s = auth->Approve(ctx, asha, "correct horse battery", "t", "ip");
  EXPECT_EQ(s.name, "Asha");
  EXPECT_EQ(s.permissions.at("money.approve"), "all");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_attempts WHERE succeeded = 1"), 2);
}

TEST_F(SessionTest, AnUnknownPersonOrAnInactiveOneIsRefusedAndNothingRecorded) {
  // An unknown id gets the same error as a wrong PIN, so the answer does not tell which ids exist.
  EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, 999, "1234", "t", "ip"); }, ErrWrongPIN).first);
  auto ravi = addStaff("Ravi", "nurse", *hash1234, false);
  EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, ravi, "1234", "t", "ip"); }, ErrInactive).first);
  // A wrong PIN also gives ErrInactive, so the person's state is looked at before the PIN.
  EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, ravi, "0000", "t", "ip"); }, ErrInactive).first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_attempts"), 0);
}

TEST_F(SessionTest, ASessionIsValidUpToItsExpiryMoment) {
  auto s = auth->SignIn(ctx, asha, "1234", "t", "ip");
  // Exactly at the expiry the session still holds; the comparison must be strict.
  clock.set(s.expiresAt);
  EXPECT_NO_THROW(auth->Lookup(ctx, s.token));
  clock.advance(1s);
  EXPECT_TRUE(thrown([&] { auth->Lookup(ctx, s.token); }, ErrSessionEnded).first);
  // The look-up that found the session expired also deleted its row; no purge has run here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(SessionTest, ASessionOfAPersonMadeInactiveIsRefusedButKept) {
  auto s = auth->SignIn(ctx, asha, "1234", "t", "ip");
  db->Exec(ctx, "UPDATE staff SET active = 0");
  EXPECT_TRUE(thrown([&] { auth->Lookup(ctx, s.token); }, ErrInactive).first);
  // Unlike an expired session this row stays: the refusal comes from the person's state, which is
  // read at each look-up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

// Compares the roles a look-up returns with permission::Roles and permission::Effective for the
// same person, so the two ways of reading them cannot drift apart. Names are checked against a
// fixed list too, since both could be wrong together.
TEST_F(SessionTest, TheLookUpReadsTheRolesHeldTodayWithTheirGrants) {
  auto readyMade = [&](const char* key) {
    std::int64_t id = 0;
    db->QueryRow(ctx, "SELECT id FROM roles WHERE key = ?", key).scan(id);
    return id;
  };
  // Adds a role of the clinic's own, based on nurse and without a key, with one permission row for
  // each pair given.
  auto own = [&](const char* name, std::vector<std::pair<const char*, const char*>> grants) {
    auto id = db->InsertID(ctx, "INSERT INTO roles (base, name) VALUES ('nurse', ?)", name);
    for (auto& [permission, scope] : grants)
      db->Exec(ctx, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, ?, ?)", id, permission, scope);
    return id;
  };
  // The last grant is a key the program does not know; it must be dropped without spoiling the two
  // beside it.
  auto manager = own("Manager", {{"clinic.staff", "all"}, {"patients.read", "care"}, {"no.such.key", "all"}});
  auto old = own("Old", {{"money.discount", "all"}});
  // A role with no grants must still be listed; a join that wanted a permission row would lose it.
  auto bare = own("Bare", {});
  // `until` is the last day of the holding, as a date; an empty string means it has no end.
  struct Holding {
    std::int64_t role;
    int position;
    const char* until;
  };
  // The first and last cases look alike but differ. With no rows in staff_roles the person falls
  // back on the role in the staff record, Owner; with rows that have all ended they hold no role
  // at all.
  struct Case {
    const char* name;
    std::vector<Holding> holdings;
    std::vector<std::string> want;
  } cases[] = {
      {"never given roles", {}, {"Owner"}},
      {"a ready-made role", {{readyMade("doctor"), 0, ""}}, {"Doctor"}},
      {"in holding order", {{manager, 1, ""}, {readyMade("nurse"), 0, ""}, {bare, 2, ""}}, {"Nurse", "Manager", "Bare"}},
      // Today is 2025-03-05 in Kolkata: a holding counts to the end of its last day.
      {"ended yesterday, ending today", {{old, 0, "2025-03-04"}, {manager, 1, "2025-03-05"}}, {"Manager"}},
      {"every holding ended", {{old, 0, "2025-03-04"}}, {}},
  };
  // One session serves every case, so a role set remembered from sign-in would show up as a wrong
  // answer.
  auto s = auth->SignIn(ctx, asha, "1234", "t", "ip");
  for (auto& c : cases) {
    // Clears the previous case's holdings; in the first case this leaves none.
    db->Exec(ctx, "DELETE FROM staff_roles WHERE staff_id = ?", asha);
    for (auto& h : c.holdings)
      db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id, position, until) VALUES (?, ?, ?, ?)", asha, h.role,
               h.position, h.until);
    auto got = auth->Lookup(ctx, s.token);
    std::vector<std::string> names;
    for (auto& r : got.roles) names.push_back(r.name);
    EXPECT_EQ(names, c.want) << c.name;
    // The same roles and grants as the person's roles read on their own.
    auto want = permission::Roles(ctx, *db, asha, clock);
    // Asserted before the loop, because the loop indexes both lists by the length of `want`.
    ASSERT_EQ(got.roles.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.roles[i].roleId, want[i].roleId) << c.name;
      EXPECT_EQ(std::string(got.roles[i].key), std::string(want[i].key)) << c.name;
      EXPECT_EQ(got.roles[i].base, want[i].base) << c.name;
      EXPECT_EQ(std::string(got.roles[i].until), std::string(want[i].until)) << c.name;
      EXPECT_EQ(got.roles[i].grants, want[i].grants) << c.name;
    }
    const permission::Grants::Map& merged = got.staff.permissions;
    EXPECT_EQ(merged, permission::Effective(want).take()) << c.name;
  }
  // The clinic's own role carries its rows, an unknown key skipped.
  db->Exec(ctx, "DELETE FROM staff_roles WHERE staff_id = ?", asha);
  db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id) VALUES (?, ?)", asha, manager);
  auto got = auth->Lookup(ctx, s.token);
  const permission::Grants::Map& merged = got.staff.permissions;
  // Just the two known grants: the nurse base adds nothing of its own to them.
  EXPECT_EQ(merged, (permission::Grants::Map{{"clinic.staff", "all"}, {"patients.read", "care"}}));
}

TEST_F(SessionTest, AnEmptyOrUnknownTokenHasEnded) {
  // An empty token is an ended session like any other unknown one, not an error of its own kind.
  EXPECT_TRUE(thrown([&] { auth->Lookup(ctx, ""); }, ErrSessionEnded).first);
  EXPECT_TRUE(thrown([&] { auth->Lookup(ctx, "nope"); }, ErrSessionEnded).first);
}

// A pass is a short session that a look-up marks as `print`. It ends in one of two ways, by its
// age or by release(), and both are tried.
TEST_F(SessionTest, APrintPassIsMarkedLastsTwoMinutesAndIsReleased) {
  auto pass = auth->PrintPass(ctx, asha);
  auto s = auth->Lookup(ctx, pass.token);
  EXPECT_TRUE(s.print);
  // No PIN or password was checked, so there is no attempt to record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_attempts"), 0);
  clock.advance(2min + 1s);
  EXPECT_TRUE(thrown([&] { auth->Lookup(ctx, pass.token); }, ErrSessionEnded).first);

  auto second = auth->PrintPass(ctx, asha);
  second.release();
  // Zero covers both passes: the first went when its look-up found it expired, the second when it
  // was released.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

// The user agent comes from the client, so the mark has to rest on something the client cannot
// choose.
TEST_F(SessionTest, AnOrdinarySessionIsNotAPrintPassWhateverItsUserAgent) {
  auto s = auth->SignIn(ctx, asha, "1234", "Sorvantile print", "ip");
  EXPECT_FALSE(auth->Lookup(ctx, s.token).print);
}

// The look-up reads the PIN flag as it stands at each request, so the profile can ask for a new
// PIN, and stops asking once it is chosen.
TEST_F(SessionTest, TheLookUpReadsWhetherThePersonMustChooseANewPIN) {
  auto s = auth->SignIn(ctx, asha, "1234", "t", "ip");
  EXPECT_FALSE(auth->Lookup(ctx, s.token).mustChangePin);
  // Set behind the open session's back: the same token must show the change at its next look-up.
  db->Exec(ctx, "UPDATE staff SET must_change_pin = 1 WHERE id = ?", asha);
  EXPECT_TRUE(auth->Lookup(ctx, s.token).mustChangePin);
  auth->ChangeOwnPIN(ctx, asha, "1234", "5678", s.token, "t", "ip");
  // The token was passed to ChangeOwnPIN, so its session survives the change and can show the
  // cleared flag.
  EXPECT_FALSE(auth->Lookup(ctx, s.token).mustChangePin);
}

// A new PIN should shut out whoever used the old one elsewhere. The token handed in says which
// session is the person's own and stays open.
TEST_F(SessionTest, ChangingTheOwnPINKeepsThisSessionAndEndsTheOthers) {
  std::int64_t changed = 0;
  // Told the id of the person whose PIN was changed; starting from 0 shows that the call was made.
  auth->WithOwnPINChanged([&](const Ctx&, std::int64_t id) { changed = id; });
  auto here = auth->SignIn(ctx, asha, "1234", "t", "ip");
  auto there = auth->SignIn(ctx, asha, "1234", "t", "ip");
  db->Exec(ctx, "UPDATE staff SET must_change_pin = 1");
  auth->ChangeOwnPIN(ctx, asha, "1234", "5678", here.token, "t", "ip");
  EXPECT_NO_THROW(auth->Lookup(ctx, here.token));
  EXPECT_TRUE(thrown([&] { auth->Lookup(ctx, there.token); }, ErrSessionEnded).first);
  EXPECT_FALSE(auth->MustChangePIN(ctx, asha));
  EXPECT_EQ(changed, asha);
  EXPECT_NO_THROW(auth->SignIn(ctx, asha, "5678", "t", "ip"));
  EXPECT_TRUE(thrown([&] { auth->SignIn(ctx, asha, "1234", "t", "ip"); }, ErrWrongPIN).first);
}

// The current PIN is right in both tries, so the refusals come from the new one: first it is the
// same, then it is too short at two digits.
TEST_F(SessionTest, TheNewPINMustDiffer) {
  auto s = auth->SignIn(ctx, asha, "1234", "t", "ip");
  auto [format, text] = thrown([&] { auth->ChangeOwnPIN(ctx, asha, "1234", "1234", s.token, "t", "ip"); }, ErrPINFormat);
  EXPECT_TRUE(format);
  // The text opens with ErrPINFormat's own and adds the reason, so callers can go by the kind
  // while people read the whole.
  EXPECT_EQ(text, "a PIN must be 4 to 8 digits: the new PIN must be different from the current one");
  EXPECT_TRUE(thrown([&] { auth->ChangeOwnPIN(ctx, asha, "1234", "12", s.token, "t", "ip"); }, ErrPINFormat).first);
}

// Having a session does not free the holder from the count: five wrong current PINs lock the
// change itself, and approvals with the right PIN too.
TEST_F(SessionTest, GuessingTheCurrentPINAtAnOpenDeskLocksThePersonOut) {
  auto s = auth->SignIn(ctx, asha, "1234", "t", "ip");
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(
        thrown([&] { auth->ChangeOwnPIN(ctx, asha, "9999", "5678", s.token, "t", "ip"); }, ErrWrongPIN).first);
  EXPECT_TRUE(
      thrown([&] { auth->ChangeOwnPIN(ctx, asha, "1234", "5678", s.token, "t", "ip"); }, ErrLockedOut).first);
  EXPECT_TRUE(thrown([&] { auth->Approve(ctx, asha, "1234", "t", "ip"); }, ErrLockedOut).first);
}

TEST_F(SessionTest, ACheckWhoseAttemptCannotBeRecordedFailsWhetherOrNotTheSecretWasRight) {
  // Opened before the trigger exists, since no sign-in can succeed after it; the PIN change needs
  // its token.
  auto kept = auth->SignIn(ctx, asha, "1234", "t", "ip");
  // What a full disk or a lock held elsewhere does to the audit trail, without the wait.
  db->Exec(ctx, "CREATE TRIGGER no_room BEFORE INSERT ON auth_attempts BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  // Each way of checking a secret comes with a right and a wrong one. Were a wrong PIN still
  // answered as wrong, guesses would go uncounted; were a right one let through, it would leave no
  // trace.
  struct Case {
    const char* what;
    std::function<void()> check;
  } cases[] = {
      {"sign-in, right PIN", [&] { auth->SignIn(ctx, asha, "1234", "t", "ip"); }},
      {"sign-in, wrong PIN", [&] { auth->SignIn(ctx, asha, "9999", "t", "ip"); }},
      {"approval, right PIN", [&] { auth->Approve(ctx, asha, "1234", "t", "ip"); }},
      {"approval, wrong PIN", [&] { auth->Approve(ctx, asha, "9999", "t", "ip"); }},
      {"own PIN change, right PIN", [&] { auth->ChangeOwnPIN(ctx, asha, "1234", "5678", kept.token, "t", "ip"); }},
      {"own PIN change, wrong PIN", [&] { auth->ChangeOwnPIN(ctx, asha, "9999", "5678", kept.token, "t", "ip"); }},
  };
  for (int round = 0; round < 2; ++round)  // more than five failures: still no lock-out to lean on
    for (auto& c : cases) {
      auto [notRecorded, text] = thrown(c.check, ErrAttemptNotRecorded);
      EXPECT_TRUE(notRecorded) << c.what << ": " << text;
      // The text is the same for right and wrong secrets, so it does not give away which it was.
      EXPECT_EQ(text, "recording a sign-in attempt: database or disk is full") << c.what;
    }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);  // only the one opened before
  db->Exec(ctx, "DROP TRIGGER no_room");
  EXPECT_NO_THROW(auth->SignIn(ctx, asha, "1234", "t", "ip"));  // the PIN was not changed
}

// Role comes before name: both doctors precede the owner although Asha is first in the alphabet,
// and Bala precedes Zoya although she was added later. The inactive person is left out.
TEST_F(SessionTest, SignInOptionsListActiveStaffByRoleThenName) {
  addStaff("Zoya", "doctor");
  addStaff("Bala", "doctor");
  addStaff("Gone", "lab", "x", false);
  auto list = auth->SignInOptions(ctx);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Bala");
  EXPECT_EQ(list[1].name, "Zoya");
  EXPECT_EQ(list[2].name, "Asha");
}

TEST_F(SessionTest, RecentAttemptsKeepWithinTheirLimits) {
  // Writes 210 attempts in one statement, each with its number in the address; the last has no
  // staff id.
  db->Exec(ctx,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
           "INSERT INTO auth_attempts (staff_id, succeeded, ip) SELECT CASE WHEN i = 210 THEN NULL ELSE ? END, 0, "
           "'10.0.0.' || i FROM n",
           asha);
  // A limit outside 1 to 200 falls back to 50 and is not cut to the nearest bound: 201 gives 50
  // rows, not 200.
  EXPECT_EQ(auth->RecentAttempts(ctx, 0).size(), 50u);
  EXPECT_EQ(auth->RecentAttempts(ctx, -3).size(), 50u);
  EXPECT_EQ(auth->RecentAttempts(ctx, 201).size(), 50u);
  EXPECT_EQ(auth->RecentAttempts(ctx, 200).size(), 200u);
  auto newest = auth->RecentAttempts(ctx, 2);
  ASSERT_EQ(newest.size(), 2u);
  // The newest attempt belongs to nobody on the staff, so it must be kept and named "Unknown"; an
  // inner join would lose it.
  EXPECT_EQ(newest[0].staffName, "Unknown");
  EXPECT_EQ(newest[0].ip, "10.0.0.210");
  EXPECT_EQ(newest[1].staffName, "Asha");
}

TEST_F(SessionTest, PurgeRemovesOnlyExpiredSessions) {
  // Both expiries have passed by the database's own clock; the service's clock, which wrote them, decides.
  db->Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('old', ?, ?)", asha, SQLTime(Start - 1min));
  db->Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('new', ?, ?)", asha, SQLTime(Start + 1min));
  // The two rows lie a minute either side of the service's time, so just 'old' is due.
  auth->PurgeExpired(ctx);
  std::string left;
  db->QueryRow(ctx, "SELECT token FROM sessions").scan(left);
  EXPECT_EQ(left, "new");
}

// The address is normalised before the search, so the stored one must already be trimmed and in
// lower case, as it is here.
TEST_F(SessionTest, AnAddressFindsItsPersonWhateverItsBlanksAndCapitals) {
  auto pw = HashPassword("correct horse battery");
  db->Exec(ctx, "UPDATE staff SET email = 'asha@clinic.in', password_hash = ? WHERE id = ?", pw, asha);
  EXPECT_EQ(auth->SignInWithPassword(ctx, "  Asha@Clinic.IN ", "correct horse battery", "t", "ip").staff.id, asha);
  EXPECT_TRUE(
      thrown([&] { auth->SignInWithPassword(ctx, "asha@clinic.in", "wrong horse battery", "t", "ip"); }, ErrWrongPIN)
          .first);
}

// No password hash was set, and an empty password must not match that absence. A blank address
// finds nobody and gets the same error.
TEST_F(SessionTest, AnInvitedPersonWithoutAPasswordCannotSignIn) {
  db->Exec(ctx, "UPDATE staff SET email = 'asha@clinic.in' WHERE id = ?", asha);
  EXPECT_TRUE(thrown([&] { auth->SignInWithPassword(ctx, "asha@clinic.in", "", "t", "ip"); }, ErrWrongPIN).first);
  EXPECT_TRUE(thrown([&] { auth->SignInWithPassword(ctx, "   ", "x", "t", "ip"); }, ErrWrongPIN).first);
  // Neither refusal is recorded, so tries at an address without a password do not lock its owner
  // out of the PIN sign-in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_attempts"), 0);
}

}  // namespace
}  // namespace sv::auth
