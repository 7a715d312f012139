// The loops of the hosted edition on the real PostgreSQL: every clinic in turn, each bound to its
// clinic, one clinic's failure leaving the others their turn, and the unbound purge of sessions.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "store/db.hpp"
#include "store/postgres/turns.hpp"
#include "store/registry.hpp"
#include "unit/app/support.hpp"
#include "unit/store/pg.hpp"

namespace sv::app {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Lines;
using testing::ManualClock;
using testing::Recorder;

// Only handed to Register as the owner's stored hash; no test here signs in with it.
constexpr const char* kHash = "$2b$10$abcdefghijklmnopqrstuuA7xNkJxEr5w9Gc4nYvPqu1N8wTb0b2m";

// Three registered clinics on one database and an App in the hosted edition whose services are
// played by a recorder. Sessions, clinic settings and turns are real; ward, register and relay
// work is only noted down with the clinic it was done for.
class HostedLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(urls);
    hosted = std::make_unique<store::testing::HostedDatabase>(urls);
    for (auto name : {"Clinic A", "Clinic B", "Clinic C"}) {
      // Cutting seven characters off "Clinic A" leaves "A", which gives each owner a different
      // address.
      auto [clinic, owner] =
          store::Register(ctx, *hosted->db, name, "", std::string(name).substr(7) + "@example.in", kHash);
      // Kept in order of registration, which the tests rely on as the order in which the loops
      // visit the clinics.
      clinics.push_back(clinic);
      owners.push_back(owner);
    }
    app.Config.Edition = config::Edition::SaaS;
    // The app now owns this connection; hosted is kept for its unrestricted connection and its
    // server address. Auth is built afterwards because it needs the database in its final place.
    app.DB = std::move(hosted->db);
    app.Auth = std::make_unique<auth::Service>(*app.DB);
    app.Logger = lines.logger();
    app.Clock = &clock;
    testing::useRecorder(app, work);
  }
  void TearDown() override { app.Close(); }

  Ctx ctx;
  std::unique_ptr<store::testing::HostedDatabase> hosted;
  std::vector<std::int64_t> clinics, owners;
  // Members are initialised in the order declared: the clock starts from t0 and the recorder reads
  // the clock, so these three cannot be swapped.
  Time t0 = *ParseSQLTime("2025-03-31 04:30:00");
  ManualClock clock{t0};
  Recorder work{clock};
  Lines lines;
  App app;
};

TEST_F(HostedLoops, EachClinicInTurnBoundToItselfAndAFailingClinicLeavesTheOthers) {
  // Only the second clinic's census fails; its bed-days and the work of the other two must go
  // ahead.
  work.fail = [&](const Call& c) { return c.what == "RecordCensus" && c.clinic == clinics[1]; };
  std::vector<std::string> settings;
  app.forEachClinic(ctx, Work::Ward, [&](const Ctx& c) {
    std::optional<std::string> v;
    // With true as second argument PostgreSQL returns NULL for a setting that does not exist,
    // instead of an error, hence the optional.
    app.DB->QueryRow(c, "SELECT current_setting('sorvantile.clinic_id', true)").scan(v);
    settings.push_back(v.value_or(""));
    app.keepWard(c);
  });
  std::vector<std::string> want;
  for (auto id : clinics) want.push_back(std::to_string(id));
  EXPECT_EQ(settings, want) << "the work ran on a connection set to its clinic, in ascending order";

  std::vector<std::int64_t> census, bedDays;
  for (auto& c : work.callsOf("RecordCensus")) census.push_back(c.clinic);
  for (auto& c : work.callsOf("PostBedDays")) bedDays.push_back(c.clinic);
  EXPECT_EQ(census, clinics);
  EXPECT_EQ(bedDays, clinics) << "the failing clinic's next step still ran";
  auto warned = lines.matching("could not write the ward's midnight count");
  ASSERT_EQ(warned.size(), 1u);
}

TEST_F(HostedLoops, WorkThatThrowsForOneClinicIsLoggedWithItsIdAndTheNextStillRuns) {
  std::vector<std::int64_t> seen;
  app.forEachClinic(ctx, Work::Ward, [&](const Ctx& c) {
    seen.push_back(*store::ClinicFrom(c));
    // The size is 1 only during the first clinic's turn, so the throw hits that clinic alone.
    if (seen.size() == 1) throw Error("the first clinic's work broke");
  });
  EXPECT_EQ(seen, clinics);
  auto warned = lines.matching("clinic=" + std::to_string(clinics[0]));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("the first clinic's work broke"), std::string::npos);
}

// Two Turns objects stand for two servers on one database. A clinic held elsewhere is passed over,
// not waited for.
TEST_F(HostedLoops, AClinicWhoseTurnAnotherServerHoldsIsLeftToItUntilThatServerIsGone) {
  app.Turns = std::make_unique<store::postgres::Turns>(hosted->pg.appURL());
  auto other = std::make_unique<store::postgres::Turns>(hosted->pg.appURL());
  // Must be the same key that forEachClinic takes for this kind of work; with any other, the two
  // would hold different turns and the clinic would not be skipped.
  const std::int32_t ward = 0x53560000 + static_cast<std::int32_t>(Work::Ward);
  ASSERT_TRUE(other->Take(ctx, ward, clinics[1]));
  auto pass = [&](Work kind) {
    std::vector<std::int64_t> seen;
    app.forEachClinic(ctx, kind, [&](const Ctx& c) {
      seen.push_back(*store::ClinicFrom(c));
      // Asked while the work is running, when the turn is held by the app, so the other server
      // must be refused.
      EXPECT_FALSE(other->Take(ctx, 0x53560000 + static_cast<std::int32_t>(kind), seen.back()))
          << "a turn held here is no other server's meanwhile";
    });
    return seen;
  };
  EXPECT_EQ(pass(Work::Ward), (std::vector<std::int64_t>{clinics[0], clinics[2]}));
  EXPECT_EQ(pass(Work::Roles), clinics) << "another kind of work is a turn of its own";
  // Its session ends with it, and the turn with the session.
  other.reset();
  std::vector<std::int64_t> seen;
  // PostgreSQL may notice the closed session a little late, so the pass is repeated up to 100
  // times, 50 ms apart, until all three clinics get their turn.
  for (int i = 0; i < 100 && seen.size() != clinics.size(); ++i, std::this_thread::sleep_for(50ms)) {
    seen.clear();
    app.forEachClinic(ctx, Work::Ward, [&](const Ctx& c) { seen.push_back(*store::ClinicFrom(c)); });
  }
  EXPECT_EQ(seen, clinics);
  // A third session can take a turn only if no one else still holds it, so success for every
  // clinic shows that the app let go of each one.
  store::postgres::Turns later(hosted->pg.appURL());
  for (auto id : clinics) EXPECT_TRUE(later.Take(ctx, ward, id)) << "every turn taken was given back";
}

TEST_F(HostedLoops, OnePassClearsEveryClinicsExpiredSessionsAndMakesNoClinicEditionFiles) {
  // This connection is bound to no clinic and sees the sessions of all of them, which the counts
  // below need.
  auto& super = *hosted->super;
  // Two clinics get one expired and one running session each: four rows, of which the two running
  // ones must remain.
  for (std::size_t i = 0; i < 2; ++i) {
    super.Exec(ctx, "INSERT INTO sessions (clinic_id, token, staff_id, expires_at) VALUES (?, ?, ?, "
               "CURRENT_TIMESTAMP - INTERVAL '1 minute')", clinics[i], "old-" + std::to_string(i), owners[i]);
    super.Exec(ctx, "INSERT INTO sessions (clinic_id, token, staff_id, expires_at) VALUES (?, ?, ?, "
               "CURRENT_TIMESTAMP + INTERVAL '1 hour')", clinics[i], "new-" + std::to_string(i), owners[i]);
  }
  app.housekeep(ctx);
  std::int64_t left = 0, old = 0;
  super.QueryRow(ctx, "SELECT COUNT(*) FROM sessions").scan(left);
  super.QueryRow(ctx, "SELECT COUNT(*) FROM sessions WHERE token LIKE 'old-%'").scan(old);
  EXPECT_EQ(old, 0);
  EXPECT_EQ(left, 2);
  EXPECT_EQ(work.count("BackupInfo"), 0u);
  EXPECT_TRUE(work.callsOf("OPRegister 2025-03-31|").empty());
  // Once for each clinic, so the pass did the clinic work as well as the purge.
  EXPECT_EQ(work.count("CloseDays"), 3u);
  EXPECT_TRUE(lines.matching("could not clear expired sessions").empty());
}

// Unlike the loops on a fixed beat, this one counts its wait from the end of a pass. The first
// pass starts at 10 s and takes 4, so the next is due at 24 s and not at 20.
TEST_F(HostedLoops, TheRelayIsCollectedTenSecondsAfterStartAndTenAfterEachPass) {
  work.hook = [&](const Call& c) {
    // The clock moves only in the last clinic's call, so the whole pass costs 4 s however many
    // clinics there are.
    if (c.what == "Collect" && c.clinic == clinics.back()) clock.set(clock.now() + 4s);  // the pass takes 4 s
  };
  auto [c, cancel] = Ctx().withCancel();
  std::thread loop([this, c = c] { app.runABDM(c); });
  // The loop is already asleep here, so the zero below means that it waits before its first pass,
  // not that it has yet to start.
  ASSERT_TRUE(clock.sleeping(t0 + 10s));
  EXPECT_EQ(work.count("Collect"), 0u);
  clock.set(t0 + 10s);
  ASSERT_TRUE(clock.sleeping(t0 + 24s));
  EXPECT_EQ(work.count("Collect"), 3u);
  cancel();
  loop.join();
}

}  // namespace
}  // namespace sv::app
