// The background loops on a clock the test moves: when each pass runs, what a housekeeping pass
// does in which order, and that a failure stops neither the pass nor the loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/in_kolkata.hpp"
#include "unit/app/support.hpp"

namespace sv::app {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Lines;
using testing::ManualClock;
using testing::Recorder;
using testing::TempDir;

// The text must be a valid stored time, in UTC; anything else would dereference an empty optional.
Time at(std::string_view stored) { return *ParseSQLTime(stored); }

// A clinic edition App on a real SQLite file, with its services played by one recorder and its
// time by a clock the test moves. The local zone is Kolkata, so the clinic's day begins at 18:30
// UTC, which decides the dates of the registers.
class Loops : public sv::test::InKolkata {
 protected:
  void SetUp() override {
    InKolkata::SetUp();
    app.Config.Edition = config::Edition::Offline;
    app.Config.DataDir = dir.path().string();
    app.DB = store::sqlite::Open(ctx, app.Config.DBPath());
    // The session and ward tables used by the tests come from the migrations, so these run before
    // anything else uses the database.
    store::sqlite::Migrate(ctx, *app.DB);
    app.Auth = std::make_unique<auth::Service>(*app.DB);
    app.Logger = lines.logger();
    app.Clock = &clock;
    testing::useRecorder(app, work);
    // The clinic edition's own: the hosted loops never reach them.
    app.Messages = &work;
    app.Checkins = &work;
    app.Alerts = &work;
  }
  void TearDown() override {
    app.Close();
    InKolkata::TearDown();
  }
  // A file that does not exist reads as an empty text, so a comparison with expected content fails
  // for a missing file too.
  std::string read(const std::string& name) {
    std::ifstream in(dir.path() / "registers" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Ctx ctx;
  TempDir dir;
  Time t0 = at("2025-03-31 04:30:00");  // 10:00 in the clinic
  // Takes its start from t0 and is itself read by the recorder, so the three stay in this order.
  ManualClock clock{t0};
  Recorder work{clock};
  Lines lines;
  App app;
};

// A loop on its own task, ended with the test.
struct Running {
  // The thread holds its own copy of the context but only a reference to app, so the object must
  // end before the app is closed. As a local of the test it does, since TearDown runs later.
  Running(App& app, void (App::*loop)(const Ctx&)) {
    auto [c, cancel] = Ctx().withCancel();
    stop = cancel;
    task = std::thread([&app, loop, c = c] { (app.*loop)(c); });
  }
  ~Running() {
    // The loop ends only with its context; joining first would wait for ever.
    stop();
    task.join();
  }
  std::function<void()> stop;
  std::thread task;
};

// One row per loop, so all four are held to the same rule about their beat.
struct LoopCase {
  const char* name;
  void (App::*loop)(const Ctx&);
  std::chrono::nanoseconds period;
  // Has to be a call made exactly once in a pass, since the test takes its count for the number of
  // passes.
  const char* counted;  // the call that marks one pass
};

// Adds the parameter to the Loops fixture, so the set-up is not repeated.
class LoopPeriods : public Loops, public ::testing::WithParamInterface<LoopCase> {};

// Each step first waits until the loop sleeps towards a known time and only then reads the counts.
// That wait shows the pass before it is finished, so the counts cannot be read too early.
TEST_P(LoopPeriods, FirstPassAtOnceThenOnePerPeriodCountedFromTheStart) {
  auto c = GetParam();
  auto P = c.period;
  // The third pass takes two and a half periods.
  work.hook = [&, n = 0](const Call& call) mutable {
    // The third pass starts at 2P and the clock is moved to 4.5P during it. n lives in the
    // closure, so later passes leave the clock alone.
    if (call.what == c.counted && ++n == 3) clock.set(t0 + 2 * P + 2 * P + P / 2);
  };
  Running loop(app, c.loop);

  ASSERT_TRUE(clock.sleeping(t0 + P));
  EXPECT_EQ(work.count(c.counted), 1u) << "the first pass runs at once";

  clock.set(t0 + P - 1s);
  // Real time, not the test's clock: it gives the loop's thread a chance to run a pass it should
  // not.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(work.count(c.counted), 1u) << "no pass before the period is over";

  clock.set(t0 + P);
  ASSERT_TRUE(clock.sleeping(t0 + 2 * P));
  EXPECT_EQ(work.count(c.counted), 2u);

  // The long pass ends at 4.5 periods: one waiting tick starts the next pass at once, the
  // others are not made up, and the beat stays on the loop's start.
  clock.set(t0 + 2 * P);
  // With a period of 30 minutes the third pass runs from minute 60 to 135, the fourth starts at
  // 135, and the next is due at 150. The ticks at 90 and 120 together made one pass.
  ASSERT_TRUE(clock.sleeping(t0 + 5 * P));
  EXPECT_EQ(work.count(c.counted), 4u);
  auto passes = work.callsOf(c.counted);
  // The fourth pass started when the long one ended, not at the next tick.
  EXPECT_EQ(passes[3].at, t0 + 4 * P + P / 2);
}

// The periods run from 30 seconds to an hour but cost no real time, because the clock is moved by
// hand.
INSTANTIATE_TEST_SUITE_P(EveryLoop, LoopPeriods,
                         ::testing::Values(LoopCase{"housekeeping", &App::runHousekeeping, 30min, "CloseDays"},
                                           LoopCase{"messages", &App::runMessages, 5min, "SendDue"},
                                           LoopCase{"checkins", &App::runCheckins, 1h, "Due"},
                                           LoopCase{"alerts", &App::runAlerts, 30s, "Sweep"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loops, TheRelayLoopRunsOnlyInTheHostedEditionAndTheCheckInOnlyInTheClinicEdition) {
  std::thread([&] { app.runABDM(Ctx()); }).join();  // returns at once in the clinic edition
  EXPECT_EQ(work.count("Collect"), 0u);
  // The recorder is still set as the check-in service, so the edition alone is what ends the loop
  // here.
  app.Config.Edition = config::Edition::SaaS;
  std::thread([&] { app.runCheckins(Ctx()); }).join();
  EXPECT_EQ(work.count("Due"), 0u);
}

// A service left null makes its loop return. The contexts here are never cancelled, so a loop that
// did run would hang the join.
TEST_F(Loops, ALoopWithoutItsServiceDoesNotRun) {
  app.Messages = nullptr;
  app.Alerts = nullptr;
  std::thread([&] { app.runMessages(Ctx()); }).join();
  std::thread([&] { app.runAlerts(Ctx()); }).join();
  EXPECT_TRUE(work.calls().empty());
}

TEST_F(Loops, AMessagePassGivesBothStepsOneTimeAndSendsWhenQueueingFailed) {
  // Queueing fails, and the pass must still go on to send what is already waiting.
  work.fail = [](const Call& c) { return c.what == "Schedule"; };
  work.hook = [&](const Call& c) {
    // The clock is three seconds on when sending begins, yet both calls must carry t0: the pass
    // reads the time once and hands the same value to both.
    if (c.what == "Schedule") clock.set(t0 + 3s);  // time passes while queueing
  };
  app.passMessages(ctx);
  auto calls = work.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "SendDue");
  EXPECT_EQ(calls[0].at, t0);
  EXPECT_EQ(calls[1].at, t0);
  EXPECT_EQ(lines.matching("could not queue reminders").size(), 1u);
  EXPECT_TRUE(lines.matching("could not send reminders").empty());
}

// With every recorded call failing, the list of calls shows that no step depends on the success of
// another, and the log shows that each failure is told in its own words.
TEST_F(Loops, HousekeepingRunsEveryStepInOrderWhateverFails) {
  auto& db = *app.DB;
  db.Exec(ctx, "INSERT INTO staff (id, name, role, pin_hash) VALUES (7, 'Asha', 'doctor', 'x')");
  // The expiry times are set from the machine's clock and not the test's. On a machine dated after
  // t0 the row 'gone' is still in the future for the test's clock, so only a purge by real time
  // removes it.
  db.Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('gone', 7, ?)", SQLTime(Time(std::chrono::system_clock::now()) - 1h));
  db.Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('kept', 7, ?)", SQLTime(Time(std::chrono::system_clock::now()) + 1h));
  work.backup.BackupDir = "/backups";
  work.fail = [](const Call&) { return true; };

  app.housekeep(ctx);

  std::vector<std::string> order;
  // Cuts the details off after the first space, so "OPRegister 2025-03-30|" becomes "OPRegister".
  for (auto& c : work.calls()) order.push_back(c.what.substr(0, c.what.find(' ')));
  // The two register pairs are for yesterday and today. No admissions register is asked for
  // because there is no ward, and no backup follows because its state could not be read.
  std::vector<std::string> want{"BackupInfo",    "OPRegister",  "BillRegister", "OPRegister",   "BillRegister",
                                "CloseDays",     "NoticeNew",   "Expire",       "CloseLeavers", "ForgetPhotos",
                                "RecordCensus",  "PostBedDays"};
  EXPECT_EQ(order, want);
  // The notice of new permissions is given the running version.
  EXPECT_EQ(work.count("NoticeNew 2.0.0"), 1u);

  std::vector<std::string> tokens;
  for (auto rows = db.Query(ctx, "SELECT token FROM sessions"); rows.next();) tokens.push_back(rows.get<std::string>(0));
  EXPECT_EQ(tokens, std::vector<std::string>{"kept"});

  for (auto msg : {"could not check when the clinic was last backed up", "could not draw a day register",
                   "could not close past appointment days", "could not note new permissions",
                   "could not end roles given until a date", "could not close leavers' sign-in",
                   "could not delete old clock-in photos", "could not write the ward's midnight count",
                   "could not post the bed-days"})
    EXPECT_FALSE(lines.matching(msg).empty()) << msg;
  // Each of these is a warning, not an error, since the next pass tries again.
  for (auto& l : lines.matching("could not")) EXPECT_NE(l.find("level=WARN"), std::string::npos) << l;
  EXPECT_FALSE(lines.matching("register=op day=2025-03-30").empty());
}

// lastAt is put into the recorder's backup state as it stands and weighed against t0, 04:30 on 31
// March: 05:30 the day before is 23 hours old and too recent, 04:30 is exactly 24 hours and
// already counts as a day.
struct BackupCase {
  const char* name;
  std::string dir;
  std::string lastAt;  // relative texts are filled in from the clock
  bool taken;
};

class DailyBackup : public Loops, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(DailyBackup, TakenWhenAFolderIsSetAndTheNewestIsADayOld) {
  auto c = GetParam();
  work.backup.BackupDir = c.dir;
  work.backup.LastAt = c.lastAt;
  app.autoBackup(ctx);
  EXPECT_EQ(work.count("Backup scheduled"), c.taken ? 1u : 0u);
  EXPECT_EQ(lines.matching("daily backup written").size(), c.taken ? 1u : 0u);
  if (c.taken) {
    EXPECT_FALSE(lines.matching("path=/backups/sorvantile-new.svbk").empty());
  }
  // Neither a missing folder nor an unreadable time is worth a warning; the first means no backup
  // is wanted and the second means one is taken.
  EXPECT_TRUE(lines.matching("level=WARN").empty());
  EXPECT_TRUE(lines.matching("level=ERROR").empty());
}

// A folder of blanks counts as none. A time in the future or one that cannot be read leads to a
// backup, for otherwise a wrong stamp could hold backups off until that date came.
INSTANTIATE_TEST_SUITE_P(
    Cases, DailyBackup,
    ::testing::Values(BackupCase{"NoFolder", "", "", false}, BackupCase{"BlankFolder", "  \t", "", false},
                      BackupCase{"NeverBackedUp", "/backups", "", true},
                      BackupCase{"TwentyThreeHoursOld", "/backups", "2025-03-30 05:30:00", false},
                      BackupCase{"ADayOld", "/backups", "2025-03-30 04:30:00", true},
                      BackupCase{"UnreadableTime", "/backups", "last Tuesday", true},
                      BackupCase{"StampedInTheFuture", "/backups", "2026-01-01 00:00:00", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loops, AFailedBackupIsAnErrorAndAnUnreadableStateTakesNone) {
  work.backup.BackupDir = "/backups";
  // The space after the word keeps BackupInfo from failing as well, so the state is read and the
  // backup itself is what fails.
  work.fail = [](const Call& c) { return c.what.rfind("Backup ", 0) == 0; };
  app.autoBackup(ctx);
  auto failed = lines.matching("the daily backup did not run");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("level=ERROR"), std::string::npos);

  // Now the state cannot be read, so nobody knows whether a backup is due, and none is tried.
  work.fail = [](const Call& c) { return c.what == "BackupInfo"; };
  app.autoBackup(ctx);
  EXPECT_EQ(lines.matching("could not check when the clinic was last backed up").size(), 1u);
  EXPECT_EQ(work.count("Backup scheduled"), 1u);  // only the first attempt
}

TEST_F(Loops, RegistersAreRewrittenWholeForYesterdayTodayAndTheLastTwoMonthsWhenWardsExist) {
  app.writeRegisters(ctx);
  auto reg = dir.path() / "registers";
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(reg)) files.push_back(e.path().filename().string());
  // A directory is listed in no particular order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"2025-03-30-bills.pdf", "2025-03-30-op.pdf", "2025-03-31-bills.pdf",
                                              "2025-03-31-op.pdf"}));
  EXPECT_EQ(read("2025-03-31-op.pdf"), "%PDF-1.7 register op 2025-03-31");
  EXPECT_EQ(work.count("OPRegister 2025-03-31|"), 1u) << "drawn with no name of who printed it";
  struct stat st {};
  ASSERT_EQ(::stat((reg / "2025-03-30-bills.pdf").c_str(), &st), 0);
  // The files themselves may be read by others; it is the folder around them that is closed, as
  // the next test checks.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(work.count("AdmissionsRegister 2025-03|"), 0u) << "no ward, no admissions register";

  // A closed ward counts; on 31 March the months are February and March. The next pass, after
  // midnight, replaces the files of the day before.
  app.DB->Exec(ctx, "INSERT INTO wards (name, closed_at) VALUES ('Old ward', '2025-01-01 00:00:00')");
  // The new text is shorter than the first, so writing over the old file without replacing it
  // would leave a tail behind and fail the comparison.
  work.pdf = "%PDF-1.7 second";
  app.writeRegisters(ctx);
  EXPECT_EQ(read("2025-02-admissions.pdf"), "%PDF-1.7 second admissions 2025-02");
  EXPECT_EQ(read("2025-03-admissions.pdf"), "%PDF-1.7 second admissions 2025-03");
  EXPECT_EQ(read("2025-03-31-op.pdf"), "%PDF-1.7 second op 2025-03-31");

  clock.set(at("2025-03-31 18:40:00"));  // 00:10 on 1 April in the clinic
  app.writeRegisters(ctx);
  EXPECT_EQ(work.count("OPRegister 2025-04-01|"), 1u);
  // Twice as today in the first two passes and once as yesterday in this one.
  EXPECT_EQ(work.count("OPRegister 2025-03-31|"), 3u);
  // The last two months have moved on to March and April.
  EXPECT_EQ(work.count("AdmissionsRegister 2025-04|"), 1u);
  // Anything that is not a PDF would be a leftover of the writing itself.
  for (auto& e : std::filesystem::directory_iterator(reg))
    EXPECT_EQ(e.path().extension(), ".pdf") << "left behind: " << e.path();
}

TEST_F(Loops, TheRegistersFolderIsPrivateWhateverTheUmaskOrItsModeBefore) {
  auto reg = dir.path() / "registers";
  // With no bits masked, a folder made with default rights would be open to all, so 0700 can only
  // come from the code. The mask is process-wide and is put back at the end.
  mode_t old = ::umask(0);
  struct Case {
    const char* before;
    int mode;  // -1: not there yet
  } cases[] = {{"none", -1}, {"0777", 0777}, {"0755", 0755}};
  for (auto& c : cases) {
    std::filesystem::remove_all(reg);
    // A folder that exists already is the harder case, as creating it again would not change its
    // mode.
    if (c.mode >= 0) {
      std::filesystem::create_directory(reg);
      ::chmod(reg.c_str(), mode_t(c.mode));
    }
    app.writeRegisters(ctx);
    struct stat st {};
    ASSERT_EQ(::stat(reg.c_str(), &st), 0);
    // The wider mask also catches the special bits above the usual nine.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "before: " << c.before;
  }
  ::umask(old);
}

TEST_F(Loops, ARegisterThatCannotBeDrawnOrWrittenLeavesTheOthers) {
  work.fail = [](const Call& c) { return c.what == "BillRegister 2025-03-30|"; };
  // A folder where a file should go cannot be replaced.
  std::filesystem::create_directories(dir.path() / "registers" / "2025-03-31-op.pdf");
  app.writeRegisters(ctx);
  // Of four files one cannot be drawn and one cannot be written; each is logged once under its own
  // message, and the other two are complete.
  EXPECT_EQ(lines.matching("could not draw a day register").size(), 1u);
  EXPECT_FALSE(lines.matching("register=bills day=2025-03-30").empty());
  auto unwritten = lines.matching("could not write a day register");
  ASSERT_EQ(unwritten.size(), 1u);
  EXPECT_NE(unwritten[0].find("2025-03-31-op.pdf"), std::string::npos);
  EXPECT_EQ(read("2025-03-30-op.pdf"), "%PDF-1.7 register op 2025-03-30");
  EXPECT_EQ(read("2025-03-31-bills.pdf"), "%PDF-1.7 register bills 2025-03-31");
}

// A service that is not built yet differs from one that failed: it is mentioned once and then
// passed over, with no warning and no claim of success.
TEST_F(Loops, WorkNotBuiltYetIsSaidOnceAndNeverReportedAsDoneOrFailed) {
  NotBuilt later(app.Logger);
  app.Setup = &later;
  app.Printing = &later;
  app.Appointments = &later;
  app.Messages = &later;
  app.Alerts = &later;
  app.Roles = &later;
  app.StaffRecords = &later;
  app.Admissions = &later;
  // Two rounds, since a single one could not show that the notice is not repeated.
  for (int i = 0; i < 2; ++i) {
    app.housekeep(ctx);
    app.passMessages(ctx);
  }
  // Every such notice names the work it is about, so the two counts must agree.
  EXPECT_EQ(lines.matching("not built yet").size(), lines.matching("work=").size());
  EXPECT_EQ(lines.matching("work=\"the daily backup\"").size(), 1u);
  EXPECT_EQ(lines.matching("work=\"patient messages\"").size(), 1u);
  EXPECT_TRUE(lines.matching("level=WARN").empty());
  EXPECT_TRUE(lines.matching("daily backup written").empty());
  // A register that was never drawn must not leave a file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "registers" / "2025-03-31-op.pdf"));
}

// The next tick is strictly later than the time given: exactly on the tick at 30 minutes the
// answer is 60, not 30. At 95 minutes three periods have passed, so it is 120, whatever was
// missed.
TEST(NextTick, StaysOnTheBeatOfTheStart) {
  Time s = at("2025-01-01 00:00:00");
  EXPECT_EQ(nextTick(s, s + 30min, 30min), s + 60min);
  EXPECT_EQ(nextTick(s, s + 31min, 30min), s + 60min);
  EXPECT_EQ(nextTick(s, s + 95min, 30min), s + 120min);
}

// This is the real clock, so the hour is never waited out: cancelling after 20 ms ends the wait.
TEST(SystemLoopClock, AWaitEndsWithItsContext) {
  auto [c, cancel] = Ctx().withCancel();
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // False says that the context ended the wait, not the time.
  EXPECT_FALSE(systemLoopClock().sleepUntil(c, systemLoopClock().now() + 1h));
  stopper.join();
  // A time already past returns at once and counts as reached, which is what lets a late loop
  // start its pass without a further wait.
  EXPECT_TRUE(systemLoopClock().sleepUntil(Ctx(), systemLoopClock().now() - 1s));
}

}  // namespace
}  // namespace sv::app
