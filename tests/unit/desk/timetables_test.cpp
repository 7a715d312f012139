// Clinic hours, doctors' timetables and the session arithmetic: the hours grammar, a timetable's
// checks and normal form, which sessions run on a day, slots and which session a time counts in;
// and on a migrated clinic database, the stored hours, the closing time and a saved week.
#include "modules/desk/appointments.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using namespace std::chrono;
using sv::test::refusal;

// A session is held as minutes from midnight, so hm(9, 30, 12, 0) is {570, 720}.
Session hm(int fromH, int fromM, int toH, int toM) { return {fromH * 60 + fromM, toH * 60 + toM}; }

TEST(ClinicHours, TheGrammar) {
  EXPECT_EQ(ParseClinicHours("9:00-13:00"), (std::vector<Session>{hm(9, 0, 13, 0)}));
  // Blanks around the dash are dropped and empty items between commas are skipped, but a list with
  // nothing except empty items is refused below.
  EXPECT_EQ(ParseClinicHours("09:00 - 13:00 ,, 17:00-20:00,"),
            (std::vector<Session>{hm(9, 0, 13, 0), hm(17, 0, 20, 0)}));
  EXPECT_EQ(ParseClinicHours("0:00-23:59"), (std::vector<Session>{hm(0, 0, 23, 59)}));
  // The end must come after the start, so 13:00-13:00 is refused as well as a reversed range. An
  // hour may have one or two digits, minutes need exactly two, and nothing may follow the second
  // time.
  for (const char* bad : {"13:00-13:00", "14:00-13:00", "09:00-25:00", "9-13", "09:00 to 13:00", "", " , ,",
                          "09:0-13:00", "009:00-13:00", "09:60-13:00", "09:00-13:00-14:00", "+9:00-13:00",
                          "09:00-13:00x"}) {
    EXPECT_EQ(refusal([&] { ParseClinicHours(bad); }, &ErrClinicHours),
              "clinic hours look like \"09:00-13:00, 17:00-20:00\"")
        << bad;
  }
}

// Parsing sorts the ranges, so an index into the hours means the same session however they were
// typed: 10:00 falls in index 0, although that range was written second.
TEST(ClinicHours, HoursWrittenLaterFirstCountInStartOrder) {
  auto hours = ParseClinicHours("17:00-20:00, 09:00-13:00");
  EXPECT_EQ(hours, (std::vector<Session>{hm(9, 0, 13, 0), hm(17, 0, 20, 0)}));
  EXPECT_EQ(sessionOf(hours, "10:00"), 0);
  EXPECT_EQ(slotsFor(hours, 15).front(), "09:00");
}

// A slot is listed only if it ends by the close of its session. Four hours hold 240 / 15 = 16
// slots, the last ending exactly at 13:00. At 25 minutes there are 9, the last from 12:20 to
// 12:45, because a tenth would run to 13:10.
TEST(SessionArithmetic, SlotsAndSessions) {
  std::vector<Session> morning{hm(9, 0, 13, 0)};
  auto fifteen = slotsFor(morning, 15);
  ASSERT_EQ(fifteen.size(), 16u);
  EXPECT_EQ(fifteen.back(), "12:45");
  auto twentyFive = slotsFor(morning, 25);
  ASSERT_EQ(twentyFive.size(), 9u);
  EXPECT_EQ(twentyFive.back(), "12:20");

  auto day = ParseClinicHours(std::string(DefaultClinicHours));
  // The morning gives 16 slots and the evening 12. They form one list, so index 15 is the last of
  // the morning and 16 the first of the evening, with nothing in the gap.
  auto all = slotsFor(day, 15);
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all[15], "12:45");
  EXPECT_EQ(all[16], "17:00");
  EXPECT_EQ(all.back(), "19:45");

  struct Case {
    const char* clock;
    int session;
    bool inside;
  };
  // A session includes its start but not its end. A time outside still counts somewhere: before
  // opening in the first session, in the gap in the next one (13:00 gives 1), and after closing in
  // the last. A time that cannot be read gives -1, so callers must check before using the result
  // as an index.
  for (auto c : {Case{"08:30", 0, false}, Case{"09:00", 0, true}, Case{"12:59", 0, true}, Case{"13:00", 1, false},
                 Case{"14:00", 1, false}, Case{"17:00", 1, true}, Case{"20:00", 1, false}, Case{"21:00", 1, false},
                 Case{"9:5", -1, false}, Case{"", -1, false}}) {
    EXPECT_EQ(sessionOf(day, c.clock), c.session) << c.clock;
    EXPECT_EQ(inSessions(day, c.clock), c.inside) << c.clock;
  }
  // With no sessions there is nothing to count in, so even a good time gives -1.
  EXPECT_EQ(sessionOf({}, "10:00"), -1);
}

TEST(SessionArithmetic, WhichSessionsRunOnADay) {
  // Weeks count the occurrences of that weekday within the month, so {1, 3} means the first and
  // third Saturdays. The 16th is the third and runs, while the 30th is the fifth and needs a 5 in
  // the list.
  TimetableSession firstAndThird{.weekday = 6, .starts = "09:00", .ends = "13:00", .weeks = {1, 3}};
  // Saturdays of March 2024: the 2nd, 9th, 16th, 23rd and 30th.
  auto sat = [](unsigned d) { return year_month_day(year(2024), March, day(d)); };
  EXPECT_TRUE(runsOn(firstAndThird, sat(2)));
  EXPECT_FALSE(runsOn(firstAndThird, sat(9)));
  EXPECT_TRUE(runsOn(firstAndThird, sat(16)));
  EXPECT_FALSE(runsOn(firstAndThird, sat(23)));
  EXPECT_FALSE(runsOn(firstAndThird, sat(30)));
  EXPECT_TRUE(runsOn({.weekday = 6, .starts = "09:00", .ends = "13:00", .weeks = {5}}, sat(30)));
  // The 1st lies in the month's first seven days, but the weekday has to match too.
  EXPECT_FALSE(runsOn(firstAndThird, year_month_day(year(2024), March, day(1))));  // a Friday

  auto hours = ParseClinicHours(std::string(DefaultClinicHours));
  auto sunday = year_month_day(year(2024), March, day(3));
  auto monday = year_month_day(year(2024), March, day(4));
  auto tuesday = year_month_day(year(2024), March, day(5));
  // A doctor with no timetable at all follows the clinic's hours, Sunday included. Once one
  // session exists the timetable replaces them, so the Tuesday below is empty and does not fall
  // back.
  EXPECT_EQ(sessionsOn({}, hours, sunday), hours);
  std::vector<TimetableSession> mondays{{.weekday = 1, .starts = "17:00", .ends = "20:00"},
                                        {.weekday = 1, .starts = "09:30", .ends = "12:00"}};
  // The day's sessions come back in start order, though the evening was written first.
  EXPECT_EQ(sessionsOn(mondays, hours, monday), (std::vector<Session>{hm(9, 30, 12, 0), hm(17, 0, 20, 0)}));
  EXPECT_TRUE(sessionsOn(mondays, hours, tuesday).empty());
}

// A timetable whose other fields pass the checks, so a test changes only the field it is about.
Timetable week(std::vector<TimetableSession> sessions) {
  return Timetable{.sessions = std::move(sessions), .booking = "slots", .slotMinutes = 15};
}

// Each timetable carries a single fault, so the kind of refusal shows which check caught it.
TEST(TimetableCheck, RefusesInItsOrder) {
  struct Case {
    Timetable t;
    const ErrorKind* kind;
  };
  Timetable tokens = week({});
  // The accepted word is "tokens", as the saved week further down uses it.
  tokens.booking = "token";
  Timetable tooShort = week({});
  tooShort.slotMinutes = 4;
  Timetable tooMany = week({});
  tooMany.sessionLimit = 501;
  // An item without days is refused here. The reverse, days without an item, passes the check and
  // is dropped when the timetable is saved.
  Timetable reviewNoDays = week({});
  reviewNoDays.reviewItemId = 4;
  Timetable tooLong = week({});
  tooLong.reviewDays = 91;
  for (auto& c : std::vector<Case>{{tokens, &ErrBookingMode},
                                   {tooShort, &ErrSlotLength},
                                   {tooMany, &ErrSessionLimit},
                                   {reviewNoDays, &ErrReviewDays},
                                   {tooLong, &ErrReviewDays},
                                   {week({{.weekday = 7, .starts = "09:00", .ends = "13:00"}}), &ErrSessionTimes},
                                   {week({{.weekday = 1, .starts = "13:00", .ends = "09:00"}}), &ErrSessionTimes},
                                   {week({{.weekday = 1, .starts = "9", .ends = "13:00"}}), &ErrSessionTimes},
                                   {week({{.weekday = 1, .starts = "09:00", .ends = "13:00", .weeks = {6}}}),
                                    &ErrWeeks}}) {
    refusal([&] { check(c.t); }, c.kind);
  }
}

// Two sessions clash when they share a weekday, at least one week of the month and some stretch of
// time. The message gives both in start order with their times already padded, so " 9:00 " is
// named as 09:00.
TEST(TimetableCheck, OverlapsWithinADayAndItsWeeks) {
  auto t = week({{.weekday = 1, .starts = "09:00", .ends = "13:00"}, {.weekday = 1, .starts = "12:00", .ends = "14:00"}});
  EXPECT_EQ(refusal([&] { check(t); }, &ErrSessionsOverlap),
            "two sessions on the same day overlap: Monday, 09:00\u201313:00 and 12:00\u201314:00");
  // Written later-first, the earlier session is still named first.
  t = week({{.weekday = 3, .starts = "12:00", .ends = "14:00"}, {.weekday = 3, .starts = " 9:00 ", .ends = "13:00"}});
  EXPECT_EQ(refusal([&] { check(t); }, &ErrSessionsOverlap),
            "two sessions on the same day overlap: Wednesday, 09:00\u201313:00 and 12:00\u201314:00");

  // The Monday pair overlaps by the clock, but one runs in week 1 and the other in week 2, so they
  // do not meet. The Tuesday pair only touches at 13:00, which belongs to the later session.
  auto apart = week({{.weekday = 1, .starts = "09:00", .ends = "13:00", .weeks = {1}},
                     {.weekday = 1, .starts = "12:00", .ends = "14:00", .weeks = {2}},
                     {.weekday = 2, .starts = "09:00", .ends = "13:00"},
                     {.weekday = 2, .starts = "13:00", .ends = "17:00"}});
  EXPECT_NO_THROW(check(apart));
  // One common week is enough: both run in week 2.
  auto shared = week({{.weekday = 1, .starts = "09:00", .ends = "13:00", .weeks = {1, 2}},
                      {.weekday = 1, .starts = "12:00", .ends = "14:00", .weeks = {2}}});
  refusal([&] { check(shared); }, &ErrSessionsOverlap);
  // An empty list of weeks means every week, so the second session also runs in the fourth and
  // meets the first there.
  auto everyWeek = week({{.weekday = 1, .starts = "09:00", .ends = "13:00", .weeks = {4}},
                         {.weekday = 1, .starts = "12:00", .ends = "14:00"}});
  refusal([&] { check(everyWeek); }, &ErrSessionsOverlap);
}

// `check` rewrites the timetable it is given as well as judging it. Times are trimmed and padded,
// and weeks are sorted with repeats removed, so {3, 1, 3} becomes {1, 3}. All five weeks become
// the empty list, which leaves one way to write "every week".
TEST(TimetableCheck, WritesTheNormalForm) {
  auto t = week({{.weekday = 5, .starts = " 9:00", .ends = "13:05 ", .weeks = {3, 1, 3}},
                 {.weekday = 6, .starts = "09:00", .ends = "13:00", .weeks = {5, 4, 3, 2, 1}}});
  check(t);
  EXPECT_EQ(t.sessions[0].starts, "09:00");
  EXPECT_EQ(t.sessions[0].ends, "13:05");
  EXPECT_EQ(t.sessions[0].weeks, (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(t.sessions[1].weeks.empty());
}

// Each service is built over the ones declared before it. Members are destroyed in reverse order,
// so keep `hub` first and `appointments` after everything it is built on.
class TimetablesDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    hub = std::make_unique<realtime::Hub>(Logger{});
    billing = std::make_unique<Billing>(*db, *hub);
    reception = std::make_unique<Reception>(*db, *hub, *billing);
    appointments = std::make_unique<Appointments>(*db, *hub, *reception);
    doctor = addStaff("Dr Rao", "doctor");
  }
  // Looks the id up by code, so the tests do not depend on the order in which the rate card was
  // filled.
  std::int64_t item(const std::string& code) {
    std::int64_t id = 0;
    db->QueryRow(ctx, "SELECT id FROM rate_items WHERE code = ?", code).scan(id);
    return id;
  }

  std::unique_ptr<realtime::Hub> hub;
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  std::unique_ptr<Appointments> appointments;
  std::int64_t doctor = 0;
};

TEST_F(TimetablesDB, StoredHoursAndTheClosingTime) {
  // Both a missing setting and one holding only blanks read as the default hours.
  EXPECT_EQ(appointments->ClinicHours(ctx), DefaultClinicHours);
  store::putSetting(ctx, *db, "appointments.hours", "   ");
  EXPECT_EQ(appointments->ClinicHours(ctx), DefaultClinicHours);

  // The hours are checked before anything is written: the blanks stored above are still there
  // after the refusal.
  refusal([&] { appointments->SetClinicHours(ctx, ""); }, &ErrClinicHours);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'appointments.hours'"), "   ");

  // Only the outer blanks are removed, and the text is otherwise kept as typed, order included.
  // Closing time is therefore the end of the latest session, 20:00, and not of the range written
  // last.
  appointments->SetClinicHours(ctx, "  17:00-20:00, 9:00-13:00 ");
  EXPECT_EQ(appointments->ClinicHours(ctx), "17:00-20:00, 9:00-13:00");
  // 20:00 in Kolkata is 14:30 UTC, on the day of the moment asked about, before or after midnight UTC.
  EXPECT_EQ(SQLTime(appointments->ClosingTime(ctx, sv::test::at("2024-03-04 02:00:00"))), "2024-03-04 14:30:00");
  // 19:00 UTC on the 3rd is already 00:30 on the 4th in Kolkata, so the closing time is that of
  // the 4th.
  EXPECT_EQ(SQLTime(appointments->ClosingTime(ctx, sv::test::at("2024-03-03 19:00:00"))), "2024-03-04 14:30:00");
}

TEST_F(TimetablesDB, AWeekIsSavedWholeAndReadBack) {
  auto nurse = addStaff("Meena", "nurse");
  // Reading and saving both refuse a staff member who is not a doctor.
  refusal([&] { appointments->Timetable(ctx, nurse); }, &ErrNotADoctor);
  refusal([&] { appointments->SaveTimetable(ctx, nurse, week({})); }, &ErrNotADoctor);

  // A doctor whose week was never saved still gets a usable timetable: default booking, no
  // sessions, and the clinic's hours alongside.
  auto t = appointments->Timetable(ctx, doctor);
  EXPECT_EQ(t.doctorName, "Dr Rao");
  EXPECT_EQ(t.booking, "slots");
  EXPECT_EQ(t.slotMinutes, 15);
  EXPECT_TRUE(t.sessions.empty());
  EXPECT_EQ(t.clinicHours, DefaultClinicHours);

  // Written out of order and not in normal form, so that reading back shows what saving did: the
  // morning comes first and the weeks are {1, 3}.
  auto in = week({{.weekday = 1, .starts = "17:00", .ends = "20:00", .weeks = {3, 1, 3}},
                  {.weekday = 1, .starts = "9:00", .ends = "13:00"}});
  in.booking = "tokens";
  in.slotMinutes = 10;
  in.sessionLimit = 30;
  in.room = "  Room 4 ";
  in.consultationItemId = item("OPC-SPL");
  in.reviewItemId = item("OPC-REV");
  in.reviewDays = 7;
  appointments->SaveTimetable(ctx, doctor, in);
  t = appointments->Timetable(ctx, doctor);
  ASSERT_EQ(t.sessions.size(), 2u);
  EXPECT_EQ(t.sessions[0].starts, "09:00");
  EXPECT_TRUE(t.sessions[0].weeks.empty());
  EXPECT_EQ(t.sessions[1].weeks, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(t.booking, "tokens");
  EXPECT_EQ(t.slotMinutes, 10);
  EXPECT_EQ(t.sessionLimit, 30);
  EXPECT_EQ(t.room, "Room 4");
  EXPECT_EQ(t.consultationItemId, item("OPC-SPL"));
  EXPECT_EQ(t.reviewItemId, item("OPC-REV"));
  EXPECT_EQ(t.reviewDays, 7);
  // The weeks are stored as one comma-joined text, already in normal form.
  EXPECT_EQ(text("SELECT weeks FROM doctor_sessions WHERE starts = '17:00'"), "1,3");

  // Review days without a review item are kept as none; a second save replaces the week.
  auto next = week({{.weekday = 2, .starts = "10:00", .ends = "11:00"}});
  next.reviewDays = 5;
  appointments->SaveTimetable(ctx, doctor, next);
  t = appointments->Timetable(ctx, doctor);
  ASSERT_EQ(t.sessions.size(), 1u);
  EXPECT_EQ(t.sessions[0].weekday, 2);
  EXPECT_EQ(t.reviewDays, 0);
  // The consultation item of the first save is gone as well: a field left unset is cleared and
  // does not keep its old value.
  EXPECT_FALSE(t.consultationItemId);
}

TEST_F(TimetablesDB, AFeeIsAConsultationStillOnTheCard) {
  // The item stays in the table but is switched off, which makes it the third case below.
  db->Exec(ctx, "UPDATE rate_items SET active = 0 WHERE code = 'OPC-REV'");
  // In turn: an item that exists but is no consultation, an id that is not on the card, and a
  // consultation that is no longer active. A 0 leaves that field unset.
  for (auto [consultation, review] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {item("LAB-CBC"), 0}, {999999, 0}, {0, item("OPC-REV")}}) {
    auto t = week({{.weekday = 1, .starts = "09:00", .ends = "13:00"}});
    if (consultation) t.consultationItemId = consultation;
    if (review) {
      t.reviewItemId = review;
      // Without days the timetable would be refused with ErrReviewDays, and the item itself would
      // not be what is tested.
      t.reviewDays = 7;
    }
    refusal([&] { appointments->SaveTimetable(ctx, doctor, t); }, &ErrFeeItem);
  }
  // A refused fee leaves no sessions behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM doctor_sessions"), 0);
}

}  // namespace
}  // namespace sv::service
