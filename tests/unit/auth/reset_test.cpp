// Reset links on the real PostgreSQL (the hosted edition's table): starting one, the three-link
// limit and its hour, completing one in one transaction, and the purge.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/auth.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "support/clinic_db.hpp"
#include "unit/store/pg.hpp"

namespace sv::auth {
namespace {

using test::FakeClock;
using test::thrown;

// Two clinics share one hosted database. `bound` is a context tied to Clinic A, through which its
// service calls are made; `ctx` is tied to none and serves registration, the purge and direct
// checks.
class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(urls);
    hosted = std::make_unique<store::testing::HostedDatabase>(urls);
    std::tie(clinic, owner) = store::Register(ctx, db(), "Clinic A", "Asha", "asha@example.in", HashPassword("old password 1"));
    // Bela is there to be missed: her address exists, but in a clinic to which `bound` has no
    // view.
    std::tie(other, otherOwner) = store::Register(ctx, db(), "Clinic B", "Bela", "bela@example.in", "");
    std::tie(bound, release) = db().Bind(ctx, clinic);
    service = std::make_unique<Service>(db());
    service->WithClock(clock);
  }
  void TearDown() override {
    // SetUp may end before the binding is made, and calling an empty std::function throws.
    if (release) release();
  }
  store::DB& db() { return *hosted->db; }
  // Goes over the separate `super` connection with the unbound context, so the figure does not
  // depend on the service's binding.
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    hosted->super->QueryRow(ctx, sql).scan(n);
    return n;
  }

  Ctx ctx, bound;
  std::function<void()> release;
  std::unique_ptr<store::testing::HostedDatabase> hosted;
  std::int64_t clinic = 0, owner = 0, other = 0, otherOwner = 0;
  FakeClock clock{test::at("2026-03-02 04:30:00")};
  std::unique_ptr<Service> service;
};

// Covers what the caller gets back, what the table keeps, and who is refused. The address is given
// with blanks and capitals and must come back, and be stored, in its normal form.
TEST_F(ResetTest, ALinkIsMadeForAnActivePersonOfTheBoundClinicAndOnlyItsHashIsKept) {
  Reset r = service->BeginReset(bound, "  Asha@Example.IN ", "203.0.113.9");
  EXPECT_EQ(r.StaffID, owner);
  EXPECT_EQ(r.Name, "Asha");
  EXPECT_EQ(r.Email, "asha@example.in");
  EXPECT_EQ(r.ExpiresAt, clock.now() + ResetLife);
  // 32 bytes in URL-safe base64 without padding take 43 characters: 256 bits at 6 bits each,
  // rounded up. Nothing in that alphabet needs escaping in the link.
  ASSERT_EQ(r.Token.size(), 43u);
  EXPECT_EQ(r.Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

  std::string hash, email, ip, expires;
  std::int64_t rowClinic = 0;
  hosted->super->QueryRow(ctx, "SELECT token_hash, clinic_id, email, requested_ip, expires_at::text FROM password_resets")
      .scan(hash, rowClinic, email, ip, expires);
  EXPECT_EQ(hash, HashResetToken(r.Token));
  // The token itself must not be in the table: a copy of the rows should not yield working links.
  EXPECT_NE(hash, r.Token);
  EXPECT_EQ(rowClinic, clinic);
  EXPECT_EQ(email, "asha@example.in");
  EXPECT_EQ(ip, "203.0.113.9");
  EXPECT_EQ(expires, "2026-03-02 05:30:00");
  // Asked with the unbound context, because whoever opens a link has no clinic yet; the hash alone
  // leads to it.
  EXPECT_EQ(store::ClinicForReset(ctx, db(), hash), clinic);

  // Another clinic's person is not seen from this binding; nor an inactive one, nor nobody.
  EXPECT_TRUE(thrown([&] { service->BeginReset(bound, "bela@example.in", ""); }, ErrResetInvalid).first);
  EXPECT_TRUE(thrown([&] { service->BeginReset(bound, "nobody@example.in", ""); }, ErrResetInvalid).first);
  EXPECT_TRUE(thrown([&] { service->BeginReset(bound, "   ", ""); }, ErrResetInvalid).first);
  db().Exec(bound, "UPDATE staff SET active = 0 WHERE id = ?", owner);
  EXPECT_TRUE(thrown([&] { service->BeginReset(bound, "asha@example.in", ""); }, ErrResetInvalid).first);
  // Still the one row from the start: none of the four refusals left a link behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets"), 1);
}

TEST_F(ResetTest, AtMostThreeOpenLinksUntilTheOldestExpires) {
  for (int i = 0; i < MaxOpenResets; ++i) {
    // The links are made at 04:30, 04:40 and 04:50, and the clock stands at 05:00 after the loop.
    service->BeginReset(bound, "asha@example.in", "");
    clock.advance(std::chrono::minutes(10));
  }
  // The limit answers with the same error as an unknown address, so callers cannot tell the two
  // apart by its kind.
  EXPECT_TRUE(thrown([&] { service->BeginReset(bound, "asha@example.in", ""); }, ErrResetInvalid).first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets"), 3);
  // The first was made at 04:30 and lives until 05:30.
  clock.set(test::at("2026-03-02 05:30:01"));
  // The first link has just run out, while the others live until 05:40 and 05:50. That leaves two
  // open, so one more fits and the next is refused again.
  EXPECT_NO_THROW(service->BeginReset(bound, "asha@example.in", ""));
  EXPECT_TRUE(thrown([&] { service->BeginReset(bound, "asha@example.in", ""); }, ErrResetInvalid).first);
}

// Sets up everything a completed reset must change: a second open link, a pending PIN change and a
// live session.
TEST_F(ResetTest, CompletingSetsThePasswordEndsEverySessionAndBurnsTheOtherLinks) {
  Reset earlier = service->BeginReset(bound, "asha@example.in", "");
  Reset r = service->BeginReset(bound, "asha@example.in", "");
  db().Exec(bound, "UPDATE staff SET must_change_pin = 1 WHERE id = ?", owner);
  auto s = service->SignInWithPassword(bound, "asha@example.in", "old password 1", "ua", "ip");

  service->CompleteReset(bound, r.Token, "new password 2");
  EXPECT_TRUE(thrown([&] { service->Lookup(bound, s.token); }, ErrSessionEnded).first);
  EXPECT_FALSE(service->MustChangePIN(bound, owner));
  EXPECT_TRUE(thrown([&] { service->SignInWithPassword(bound, "asha@example.in", "old password 1", "ua", "ip"); },
                     ErrWrongPIN)
                  .first);
  EXPECT_NO_THROW(service->SignInWithPassword(bound, "asha@example.in", "new password 2", "ua", "ip"));

  // A used link answers "used" and not "invalid", so its row must be marked and kept, not deleted.
  auto [used, text] = thrown([&] { service->CompleteReset(bound, r.Token, "third password"); }, ErrResetUsed);
  EXPECT_TRUE(used) << text;
  // The earlier link was not presented before, yet it counts as used too; otherwise an older mail
  // could still change the password.
  EXPECT_TRUE(thrown([&] { service->CompleteReset(bound, earlier.Token, "third password"); }, ErrResetUsed).first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets WHERE used_at IS NULL"), 0);
}

TEST_F(ResetTest, RefusalsLeaveTheLinkAsItWas) {
  Reset r = service->BeginReset(bound, "asha@example.in", "");
  // "ninechars" has nine characters, one short of the least allowed. The refusal must come without
  // spending the link, so the person can try a longer password.
  EXPECT_TRUE(thrown([&] { service->CompleteReset(bound, r.Token, "ninechars"); }, ErrPasswordShort).first);
  EXPECT_TRUE(thrown([&] { service->CompleteReset(bound, "not-a-token", "long enough password"); }, ErrResetInvalid).first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets WHERE used_at IS NULL"), 1);

  // The link was made at 04:30 and lives an hour, so this is one second past its end.
  clock.set(test::at("2026-03-02 05:30:01"));
  auto [expired, text] = thrown([&] { service->CompleteReset(bound, r.Token, "long enough password"); }, ErrResetExpired);
  EXPECT_TRUE(expired) << text;
  EXPECT_EQ(text, "that reset link has expired");
  // An expired link is refused without being marked used.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets WHERE used_at IS NULL"), 1);

  // Housekeeping removes it; it is then unknown.
  service->PurgeExpiredResets(ctx);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets"), 0);
  // The same token now gives "invalid" where it gave "expired" before, since its row is gone.
  EXPECT_TRUE(thrown([&] { service->CompleteReset(bound, r.Token, "long enough password"); }, ErrResetInvalid).first);
}

// Makes the deletion of sessions fail in the middle of a reset, to show that the claim on the link
// and the new password are rolled back with it.
TEST_F(ResetTest, AFailureAfterTheClaimChangesNothing) {
  Reset r = service->BeginReset(bound, "asha@example.in", "");
  // The trigger fires for each deleted row, so without an open session it would not fire and the
  // reset would go through.
  auto s = service->SignInWithPassword(bound, "asha@example.in", "old password 1", "ua", "ip");
  hosted->super->Exec(ctx,
                      "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'sessions are not deleted today'; END $$");
  hosted->super->Exec(ctx, "CREATE TRIGGER no_delete BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION refuse_delete()");

  auto [kind, text] = thrown([&] { service->CompleteReset(bound, r.Token, "new password 2"); }, ErrResetUsed);
  // A database failure must not pass for a used link; its text names the step that failed.
  EXPECT_FALSE(kind);
  EXPECT_TRUE(text.starts_with("ending the old sessions: ")) << text;
  // The three checks take the parts in turn: the link is unused, the session lives, and the old
  // password still opens.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets WHERE used_at IS NULL"), 1);
  EXPECT_NO_THROW(service->Lookup(bound, s.token));
  EXPECT_NO_THROW(service->SignInWithPassword(bound, "asha@example.in", "old password 1", "ua", "ip"));

  hosted->super->Exec(ctx, "DROP TRIGGER no_delete ON sessions");
  // With the obstacle gone the same link works, so the failed try cost the person nothing.
  EXPECT_NO_THROW(service->CompleteReset(bound, r.Token, "new password 2"));
}

// Both threads present the same token. One claim must win, and the loser must be told "used"
// rather than get some database error, which `other` would count.
TEST_F(ResetTest, TwoUsesAtOnceSucceedOnce) {
  Reset r = service->BeginReset(bound, "asha@example.in", "");
  std::atomic<int> ok{0}, used{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Each thread binds a context of its own, and releases it after the try block whatever the
      // outcome.
      auto [c, rel] = db().Bind(ctx, clinic);
      try {
        service->CompleteReset(c, r.Token, "password number " + std::to_string(i));
        ++ok;
      } catch (const std::exception& e) {
        (is(e, ErrResetUsed) ? used : other)++;
      }
      rel();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(other, 0);
}

// Requests for one person at the same moment must not slip past the limit together.
TEST_F(ResetTest, RequestsAtOnceStillMakeAtMostThreeLinks) {
  // Eight threads compete for three places, so five must be refused, each with the limit's own
  // error.
  std::atomic<int> made{0}, refused{0}, other{0};
  // Holds the threads back until they have been started, so that their requests fall close
  // together. Each binds before it waits, which keeps the time of binding out of the race.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto [c, rel] = db().Bind(ctx, clinic);
      while (!go.load()) std::this_thread::yield();
      try {
        service->BeginReset(c, "asha@example.in", "");
        ++made;
      } catch (const std::exception& e) {
        (is(e, ErrResetInvalid) ? refused : other)++;
      }
      rel();
    });
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, MaxOpenResets);
  EXPECT_EQ(refused, 8 - MaxOpenResets);
  EXPECT_EQ(other, 0);
  // Counts the rows as well as the answers: a link stored for a refused request would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets"), MaxOpenResets);
}

// The links are made at 04:30 and 05:20 and the purge runs at 05:40. The first ended at 05:30 and
// goes; the second lasts until 06:20 and must still work.
TEST_F(ResetTest, PurgeKeepsLinksThatHaveNotExpired) {
  service->BeginReset(bound, "asha@example.in", "");
  clock.advance(std::chrono::minutes(50));
  Reset fresh = service->BeginReset(bound, "asha@example.in", "");
  clock.advance(std::chrono::minutes(20));  // the first is 70 minutes old, the second 20
  service->PurgeExpiredResets(ctx);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets"), 1);
  EXPECT_NO_THROW(service->CompleteReset(bound, fresh.Token, "long enough password"));
}

}  // namespace
}  // namespace sv::auth
