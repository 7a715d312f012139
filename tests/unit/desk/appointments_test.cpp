// The appointment book on a migrated clinic database, on a clock the test moves: the day book's
// slots and sessions, booking's places and refusals, arrival through registration, the status
// moves, the closing of past days and the bookings a new week strands; and cutting sessions by leave.
#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::at;
using test::refusal;

// Runs the appointment book over real Billing, Reception and Appointments objects that share one
// database, one hub and one settable clock. Most cases book through the desk, then read the result
// back through the day book, the returned record or plain SQL. States that booking itself would
// refuse, such as a past day or a time outside hours, are inserted by hand. The follow-up cases
// build on the same fixture and add a consultation with a review day. The leave case needs no
// database and works on sessions held as minutes since midnight.
Session hm(int fromH, int fromM, int toH, int toM) { return {fromH * 60 + fromM, toH * 60 + toM}; }

// The cut falls at 14:00, not at the gap between sessions. Morning leave drops 9:00-13:00 whole
// and trims 12:00-16:00 to 14:00-16:00; evening leave keeps 12:00-14:00 of that same session and
// drops 17:00-20:00. Both halves together leave nothing, the same as "day".
TEST(Leave, CutsTheSessionsAtTwo) {
  const std::vector<Session> day{hm(9, 0, 13, 0), hm(12, 0, 16, 0), hm(17, 0, 20, 0)};
  struct Case {
    std::vector<std::string> parts;
    std::vector<Session> left;
  } cases[] = {
      {{}, day},
      {{"morning"}, {hm(14, 0, 16, 0), hm(17, 0, 20, 0)}},
      {{"evening"}, {hm(9, 0, 13, 0), hm(12, 0, 14, 0)}},
      {{"morning", "evening"}, {}},
      {{"day"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(applyLeave(day, c.parts), c.left) << c.parts.size();
}

// The services are declared in the order they are built, so they are destroyed in reverse: the
// book goes before the reception, billing, hub and clock it was given. Keep that order when adding
// a member.
class BookTest : public test::ClinicDB {
 protected:
  // The base SetUp has to run first, because the staff rows and the services all use its database.
  void SetUp() override {
    test::ClinicDB::SetUp();
    desk = addStaff("Rani", "receptionist");
    doctor = addStaff("Dr Rao", "doctor");
    // Billing comes first because Reception takes it, and the book in turn takes Reception for
    // arrivals.
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    reception = std::make_unique<Reception>(*db, hub, *billing, clock);
    book = std::make_unique<Appointments>(*db, hub, *reception, clock);
  }
  // Inside the fixture this name hides test::at, which is why the clock lines write test::at in
  // full. The default phone and name mean that two calls without them book the same patient.
  BookRequest at(std::string day, std::string slot, std::string phone = "9845012345", std::string name = "Meena") {
    return {.phone = std::move(phone), .name = std::move(name), .doctorId = doctor, .day = std::move(day),
            .slot = std::move(slot)};
  }
  // Books as the receptionist and lets a refusal through as an exception, so the tests can wrap it
  // in refusal.
  Appointment booked(const BookRequest& r) { return book->Book(ctx, desk, r); }
  // Switches the doctor from fixed slots to numbered tokens. The limit of 0 sets no cap, so the
  // token test can put three bookings in one session.
  void tokens(int minutes, int limit = 0) {
    db->Exec(ctx, "UPDATE staff SET booking = 'tokens', appointment_minutes = ?, session_limit = ? WHERE id = ?",
             minutes, limit, doctor);
  }
  // Returns a reference into the day book passed in. A caller that passes a temporary must copy
  // the result, as "auto d" does, or finish with it in the same expression.
  const DoctorDay& dayOf(const service::DayBook& b) {
    for (const auto& d : b.doctors)
      if (d.id == doctor) return d;
    // ADD_FAILURE records the failure without leaving the function, so a reference still has to be
    // returned afterwards.
    ADD_FAILURE() << "the doctor is not in the book";
    return b.doctors.front();
  }
  // Reads the column itself rather than going through the book, so it shows what was really
  // stored.
  std::string status(std::int64_t id) {
    return text("SELECT status FROM appointments WHERE id = " + std::to_string(id));
  }

  // Wednesday 5 March 2025, 10:20 in Kolkata.
  test::FakeClock clock{test::at("2025-03-05 04:50:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  std::unique_ptr<Appointments> book;
  std::int64_t desk = 0, doctor = 0;
};

// The refused texts are an unpadded month and day, a 30 February, the day written first, a
// trailing space, and a text with quotes in it. Reading a day and booking on it must give the same
// error and wording, which repeats the text in quotes.
TEST_F(BookTest, ADayThatDoesNotReadIsRefusedWithItsText) {
  for (const char* day : {"2024-2-5", "2024-02-30", "05-03-2025", "2025-03-05 ", "\"x\""}) {
    auto quoted = quote(day) + " is not a date";
    EXPECT_EQ(refusal([&] { book->DayBook(ctx, day); }, &ErrNotADate), quoted);
    EXPECT_EQ(refusal([&] { booked(at(day, "11:00")); }, &ErrNotADate), quoted);
  }
  // An empty day stands for today, taken from the clock in Kolkata time.
  EXPECT_EQ(book->DayBook(ctx, "").day, "2025-03-05");
}

TEST_F(BookTest, TheDayBookShowsFreeSlotsAndPlacesBookings) {
  auto empty = dayOf(book->DayBook(ctx, "2025-03-06"));
  // With no week of its own the doctor follows the clinic's hours, in 15-minute places:
  // 09:00-13:00 gives 16 and 17:00-20:00 gives 12, so 28. The last place of a session starts 15
  // minutes before its end, hence 12:45 at index 15 and 19:45 at the back.
  ASSERT_EQ(empty.slots.size(), 28u);
  EXPECT_EQ(empty.slots.front().time, "09:00");
  EXPECT_EQ(empty.slots[15].time, "12:45");
  EXPECT_EQ(empty.slots[16].time, "17:00");
  EXPECT_EQ(empty.slots.back().time, "19:45");
  ASSERT_EQ(empty.sessions.size(), 2u);
  EXPECT_EQ(empty.sessions[1].starts, "17:00");

  auto first = booked(at("2025-03-06", "09:30"));
  EXPECT_EQ(first.status, "booked");
  EXPECT_EQ(first.patientName, "Meena");
  // Another phone and name are used, so the refusal is about the time and not about the patient.
  EXPECT_EQ(refusal([&] { booked(at("2025-03-06", "09:30", "9000000001", "Asha")); }, &domain::ErrTimeBooked),
            "that time has just been booked — pick another");
  // A missed place is free again; both bookings show, at the same time.
  book->change(ctx, first.id, "booked", "no_show", "appointment_missed");
  auto second = booked(at("2025-03-06", "09:30", "9000000001", "Asha"));
  // Outside the doctor's hours, a booking still shows, as a row of its own.
  db->Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, '2025-03-06', '21:00')",
           first.patientId, doctor);

  auto b = book->DayBook(ctx, "2025-03-06");
  // The second 09:30 booking and the 21:00 one count; the missed one is shown but not counted.
  EXPECT_EQ(b.booked, 2);
  EXPECT_EQ(b.arrived, 0);
  const auto& d = dayOf(b);
  // The 28 places of the free day, plus one row for the second booking at 09:30 and one for 21:00.
  ASSERT_EQ(d.slots.size(), 30u);
  EXPECT_EQ(d.slots[2].time, "09:30");
  EXPECT_EQ(d.slots[3].time, "09:30");
  ASSERT_TRUE(d.slots[2].appointment && d.slots[3].appointment);
  // Adding the two ids checks that both bookings are there without fixing which of them comes
  // first.
  EXPECT_EQ(d.slots[2].appointment->id + d.slots[3].appointment->id, first.id + second.id);
  EXPECT_FALSE(d.slots[4].appointment);
  EXPECT_EQ(d.slots.back().time, "21:00");
  // The morning holds a missed and a live booking, and only the live one takes a place.
  EXPECT_EQ(d.sessions[0].taken, 1);
  EXPECT_EQ(d.sessions[1].taken, 1);  // after the last session counts in the last
}

// One session of its own is enough to stop the clinic's hours filling the doctor's other days.
// Weekday 1 is Monday, so Thursday 6 March has no doctor at all, while Monday 10 March has the
// four hours as 16 places of 15 minutes.
TEST_F(BookTest, ADoctorWithAWeekButNoSessionThatDayIsLeftOut) {
  db->Exec(ctx, "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, 1, '09:00', '13:00')", doctor);
  auto b = book->DayBook(ctx, "2025-03-06");
  EXPECT_TRUE(b.doctors.empty());
  auto monday = book->DayBook(ctx, "2025-03-10");
  ASSERT_EQ(monday.doctors.size(), 1u);
  EXPECT_EQ(monday.doctors[0].slots.size(), 16u);
}

// Every case sends a blank name and a phone nobody has. The first seven still get their own error,
// so the day, the time and the doctor are checked before the name, and only the last case, with a
// good place, reaches the name check.
TEST_F(BookTest, BookingRefusesWhatIsNotAPlace) {
  auto nurse = addStaff("Meera", "nurse");
  auto gone = addStaff("Dr Old", "doctor", "x", false);
  // The times stand on a 15-minute grid from 09:00, so 10:07 is off it. "9:30" is refused for its
  // missing zero, though 09:30 is a place. 10:00 today is on the grid but before the clock's
  // 10:20.
  struct Case {
    std::int64_t doctorId;
    const char* day;
    const char* slot;
    const char* error;
  } cases[] = {
      {doctor, "2025-03-04", "11:00", "that day has already gone"},
      {doctor, "2025-03-06", "10:07", "that is not one of the doctor's times that day"},
      {doctor, "2025-03-06", "12:50", "that is not one of the doctor's times that day"},  // would end after 13:00
      {doctor, "2025-03-06", "9:30", "that is not one of the doctor's times that day"},
      {doctor, "2025-03-05", "10:00", "that time has already gone today — a patient here now is a walk-in"},
      {nurse, "2025-03-06", "11:00", "appointments can only be booked with a doctor who sees patients"},
      {gone, "2025-03-06", "11:00", "appointments can only be booked with a doctor who sees patients"},
      {doctor, "2025-03-06", "11:00", "a new patient needs a name"},
  };
  for (const auto& c : cases) {
    // A name made only of spaces counts as no name.
    auto r = at(c.day, c.slot, "9845012345", "  ");
    r.doctorId = c.doctorId;
    EXPECT_EQ(refusal([&] { booked(r); }), c.error) << c.day << " " << c.slot;
  }
  // Neither count can be below zero, so a sum of 0 means that no refused booking left a patient or
  // an appointment behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients") + count("SELECT COUNT(*) FROM appointments"), 0);

  // The current minute is still bookable today, in 10-minute slots.
  db->Exec(ctx, "UPDATE staff SET appointment_minutes = 10 WHERE id = ?", doctor);
  // 10:20 is no place on the 15-minute grid, which has 10:15 and 10:30. At 10 minutes it is the
  // ninth place from 09:00, and it equals the clock's minute, so a place is gone only once its
  // minute has passed.
  EXPECT_EQ(booked(at("2025-03-05", "10:20")).slot, "10:20");

  auto health = at("2025-03-06", "11:00");
  // Each package fails one half of the rule: the casualty one is active but of the wrong kind, the
  // health check is of the right kind but not active.
  for (const char* kind : {"casualty", "health_check"}) {
    auto id = db->InsertID(ctx, "INSERT INTO packages (code, name, kind, active) VALUES (?, 'Pkg', ?, ?)",
                           std::string("PK-") + kind, kind, std::string(kind) == "health_check" ? 0 : 1);
    health.packageId = id;
    EXPECT_EQ(refusal([&] { booked(health); }),
              "a booking is for a health check still on the rate card, or for none");
  }
}

// The second booking writes the number with +91, a space and a hyphen, and it still matches the
// first. The patient found keeps the stored name, and the new name is dropped, while the consent
// sent with the later booking is taken over.
TEST_F(BookTest, APhoneFindsThePatientAndTheAnswerOnMessagesIsRecorded) {
  auto first = booked(at("2025-03-06", "11:00"));
  auto r = at("2025-03-06", "11:15", "+91 98450-12345", "Someone Else");
  r.whatsappConsent = true;
  auto again = booked(r);
  EXPECT_EQ(again.patientId, first.patientId);
  EXPECT_EQ(again.patientName, "Meena");
  EXPECT_TRUE(again.whatsapp);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);

  // A patient given by id must exist; there is no falling back to making a new one.
  refusal([&] { booked({.patientId = 999, .doctorId = doctor, .day = "2025-03-06", .slot = "11:30"}); }, &ErrNotFound);
}

// A token booking is made for the start of a session, and its place in the queue is the token
// number. All three bookings therefore carry 17:00, and the expected time is worked out from the
// number.
TEST_F(BookTest, ATokenDoctorNumbersTheSessionsBookings) {
  tokens(10);
  for (int i = 0; i < 3; ++i) booked(at("2025-03-06", "17:00", "900000000" + std::to_string(i), "P"));
  // 17:10 will be the second token's expected time, but it does not start a session, so it cannot
  // be booked.
  refusal([&] { booked(at("2025-03-06", "17:10")); }, &ErrNotDoctorsTime);
  auto d = dayOf(book->DayBook(ctx, "2025-03-06"));
  // A token doctor's day lists the bookings only, with no rows for free places.
  ASSERT_EQ(d.slots.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.slots[i].appointment);
    EXPECT_EQ(d.slots[i].time, "17:00");
    EXPECT_EQ(*d.slots[i].appointment->tokenNo, i + 1);
  }
  EXPECT_EQ(d.slots[0].appointment->expected, "17:00");
  EXPECT_EQ(d.slots[1].appointment->expected, "17:10");
  // Session start plus the tokens ahead times 10 minutes: token 3 has two ahead, so 17:00 and 20
  // minutes.
  EXPECT_EQ(d.slots[2].appointment->expected, "17:20");

  // Today, a token session can be booked until its last minute.
  clock.set(test::at("2025-03-05 07:29:00"));  // 12:59
  // The session began almost four hours ago and is still open to bookings. Numbering starts again
  // for this session, whatever the tokens of the next day.
  EXPECT_EQ(*booked(at("2025-03-05", "09:00", "9111111111", "Q")).tokenNo, 1);
  clock.set(test::at("2025-03-05 07:30:00"));  // 13:00
  // The end of a session is outside it: at 13:00 sharp the morning is gone.
  refusal([&] { booked(at("2025-03-05", "09:00", "9222222222", "R")); }, &ErrTimeGone);
}

// The limit holds for a session and not for a day. The walk-in at 10:20 and the booking at 11:00
// fill the morning's two places, so 12:00 is refused though nobody has that time, and the evening
// still takes the same patient.
TEST_F(BookTest, AFullSessionCountsWalkInsAndBookings) {
  db->Exec(ctx, "UPDATE staff SET session_limit = 2 WHERE id = ?", doctor);
  RegisterRequest walkIn{.phone = "9333333333", .name = "Walk In", .doctorId = doctor};
  reception->Register(ctx, desk, walkIn);  // 10:20 today, the morning
  booked(at("2025-03-05", "11:00"));
  // The wording carries the numbers, taken of limit. The local name text hides the fixture's
  // text() for the rest of this test.
  auto [full, text] = test::thrown([&] { booked(at("2025-03-05", "12:00", "9444444444", "S")); }, domain::ErrSessionFull);
  EXPECT_TRUE(full);
  EXPECT_EQ(text, "that session is full — another session, or another doctor (2 of 2)");
  auto d = dayOf(book->DayBook(ctx, "2025-03-05"));
  EXPECT_EQ(d.sessions[0].taken, 2);
  EXPECT_TRUE(d.sessions[0].full);
  EXPECT_FALSE(d.sessions[1].full);
  EXPECT_EQ(booked(at("2025-03-05", "17:00", "9444444444", "S")).slot, "17:00");
}

// Arriving turns a booking into a visit through the reception, with an invoice, and links the
// visit to the booking. It works on the booking's own day only, and a second try must not make a
// second visit.
TEST_F(BookTest, ArrivalRegistersTodaysBookingOnce) {
  auto tomorrow = booked(at("2025-03-06", "11:00"));
  EXPECT_EQ(refusal([&] { book->Arrive(ctx, tomorrow.id, desk); }, &ErrAnotherDay),
            "that appointment is for another day");
  refusal([&] { book->Arrive(ctx, 999, desk); }, &ErrNotFound);

  auto today = booked(at("2025-03-05", "11:00"));
  auto r = book->Arrive(ctx, today.id, desk);
  // The patient was made when the booking was, so arrival finds them rather than making a new one.
  EXPECT_TRUE(r.existingPatient);
  EXPECT_EQ(r.patient.id, today.patientId);
  ASSERT_TRUE(r.invoice);
  auto shown = book->get(ctx, today.id);
  EXPECT_EQ(shown.status, "arrived");
  EXPECT_EQ(*shown.visitId, r.visit.id);
  EXPECT_EQ(refusal([&] { book->Arrive(ctx, today.id, desk); }, &domain::ErrAppointmentNotWaiting),
            "that appointment is no longer waiting for the patient");
  // Still one visit after the refused second arrival.
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), 1);
  // An arrived booking's visit is not a walk-in.
  EXPECT_EQ(dayOf(book->DayBook(ctx, "2025-03-05")).sessions[0].taken, 1);
}

TEST_F(BookTest, AFailedArrivalLeavesTheBookingWaiting) {
  auto today = booked(at("2025-03-05", "11:00"));
  // The trigger makes the visit's insert fail in the middle of an arrival. In SQLite, RAISE(ABORT)
  // undoes that one statement and not the rest of a transaction, so the checks below show that the
  // arrival as a whole left the booking untouched.
  db->Exec(ctx, "CREATE TRIGGER no_visits BEFORE INSERT ON visits BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  EXPECT_THROW(book->Arrive(ctx, today.id, desk), Error);
  EXPECT_EQ(status(today.id), "booked");
  db->Exec(ctx, "DROP TRIGGER no_visits");
  // With the trigger gone the same booking can arrive, so the failure left nothing that blocks a
  // retry.
  book->Arrive(ctx, today.id, desk);
  EXPECT_EQ(status(today.id), "arrived");
}

// The move names the status it expects to leave. Once the booking is cancelled, "booked" no longer
// matches, so even cancelling it again is refused. An id that does not exist gets a different
// error from one that has moved on.
TEST_F(BookTest, StatusMovesHappenOnceFromBooked) {
  auto a = booked(at("2025-03-06", "11:00"));
  book->change(ctx, a.id, "booked", "cancelled", "appointment_cancelled");
  for (const char* to : {"cancelled", "no_show"})
    refusal([&] { book->change(ctx, a.id, "booked", to, "appointment_missed"); }, &domain::ErrAppointmentNotWaiting);
  refusal([&] { book->change(ctx, 999, "booked", "cancelled", "appointment_cancelled"); }, &ErrNotFound);
  EXPECT_EQ(status(a.id), "cancelled");
}

TEST_F(BookTest, ClosingPastDaysMarksYesterdaysBookingsOnce) {
  auto yesterday = booked(at("2025-03-05", "11:00"));
  auto today = booked(at("2025-03-06", "11:00"));
  auto cancelled = booked(at("2025-03-05", "11:15"));
  book->change(ctx, cancelled.id, "booked", "cancelled", "appointment_cancelled");
  // The clock is now at 10:20 on 6 March, which puts the two bookings of the 5th in the past and
  // leaves the 11:00 one of the 6th waiting.
  clock.days(1);
  // One row changes: the cancelled booking is past as well but is no longer "booked".
  EXPECT_EQ(book->CloseDays(ctx), 1);
  auto stamped = text("SELECT updated_at FROM appointments WHERE id = " + std::to_string(yesterday.id));
  // The hour's step matters: a second run that rewrote the row would leave a different updated_at.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(book->CloseDays(ctx), 0);
  EXPECT_EQ(status(yesterday.id), "no_show");
  EXPECT_EQ(text("SELECT updated_at FROM appointments WHERE id = " + std::to_string(yesterday.id)), stamped);
  EXPECT_EQ(status(today.id), "booked");
  EXPECT_EQ(status(cancelled.id), "cancelled");
}

// Saving a week answers with the bookings still to come that the new sessions no longer cover,
// earliest first. It only lists them: they stay booked until the desk moves them or tells the
// patient.
TEST_F(BookTest, ANewWeekListsTheBookingsItLeavesOutside) {
  // Monday 10 March: a morning and an evening booking; last Monday's is past.
  auto morning = booked(at("2025-03-10", "09:00"));
  auto evening = booked(at("2025-03-10", "17:00", "9000000002", "E"));
  auto later = booked(at("2025-03-17", "19:45", "9000000003", "F"));
  db->Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, '2025-03-03', '17:00')",
           morning.patientId, doctor);
  // Under the clinic's hours each of these bookings has a place.
  EXPECT_TRUE(book->Stranded(ctx, doctor).empty());

  service::Timetable week{.booking = "slots", .slotMinutes = 15};
  // Monday keeps its morning and loses its evening, so 09:00 on the 10th stays covered while 17:00
  // on the 10th and 19:45 on the 17th fall outside. The 17:00 of 3 March falls outside too, but is
  // past and not listed.
  week.sessions = {{.weekday = 1, .starts = "09:00", .ends = "13:00"}};
  auto stranded = book->SaveTimetable(ctx, doctor, week);
  ASSERT_EQ(stranded.size(), 2u);
  EXPECT_EQ(stranded[0].id, evening.id);
  EXPECT_EQ(stranded[1].id, later.id);
  EXPECT_EQ(status(evening.id), "booked");
  EXPECT_FALSE(stranded[0].told);
}

}  // namespace
}  // namespace sv::service

namespace sv::service {
namespace {

// A consultation of 1 March 2025 asking the patient back on 15 March, read on the day named.
class FollowUpTest : public BookTest {
 protected:
  // The order counts: the base makes the doctor, and visit() uses the patient, so the patient must
  // be inserted before the first visit.
  void SetUp() override {
    BookTest::SetUp();
    other = addStaff("Dr Sen", "doctor");
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Meena', '9845012345')");
    auto first = visit("2025-03-01", doctor, "closed");
    consultation = db->InsertID(
        ctx,
        "INSERT INTO consultations (visit_id, doctor_id, diagnosis, review_on) VALUES (?, ?, 'Fever', '2025-03-15')",
        first, doctor);
  }
  // Inserts the visit directly, without the reception, so that a test can choose its day, doctor
  // and status, past or future.
  std::int64_t visit(const char* day, std::int64_t by, const char* status) {
    return db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, doctor_id, status) VALUES (?, ?, ?, ?)",
                        patient, day, by, status);
  }
  // The one follow-up on the desk's list of that day (10:20 in Kolkata).
  FollowUp on(const char* day, std::int64_t* due = nullptr) {
    // The clock stays on this day after the call, and later calls may move it either way.
    clock.set(test::at(std::string(day) + " 04:50:00"));
    auto list = book->FollowUps(ctx);
    EXPECT_EQ(list.today, day);
    if (due) *due = list.due;
    // This is EXPECT and not ASSERT because an ASSERT cannot be used in a function that returns a
    // value; an empty list gives back a blank FollowUp.
    EXPECT_EQ(list.followUps.size(), 1u) << day;
    return list.followUps.empty() ? FollowUp{} : list.followUps.front();
  }
  std::int64_t other = 0, patient = 0, consultation = 0;
};

TEST_F(FollowUpTest, TheReviewIsUpcomingThenDueThenOverdue) {
  // A visit before the review day is the patient coming early; another doctor, or a cancelled
  // visit, is not the review either.
  visit("2025-03-12", doctor, "closed");
  visit("2025-03-16", other, "closed");
  visit("2025-03-17", doctor, "cancelled");
  // Starting at -1 shows up a count that was never written, since 0 is a valid answer.
  std::int64_t due = -1;
  auto f = on("2025-03-10", &due);
  // Five days ahead the review is listed but is not yet counted as due. Tuples compare all the
  // fields in one check.
  EXPECT_EQ((std::tuple{f.consultationId, f.status, f.seenOn, f.dueOn, f.diagnosis, f.doctorName, due}),
            (std::tuple{consultation, std::string("upcoming"), std::string("2025-03-01"), std::string("2025-03-15"),
                        std::string("Fever"), std::string("Dr Rao"), std::int64_t{0}}));
  f = on("2025-03-15", &due);
  EXPECT_EQ((std::pair{f.status, due}), (std::pair{std::string("due"), std::int64_t{1}}));
  f = on("2025-03-18", &due);
  // Three days from the 15th to the 18th. The other doctor's visit on the 16th and the cancelled
  // one on the 17th are already in the table and do not settle the review.
  EXPECT_EQ((std::tuple{f.status, f.daysOverdue.value_or(0), due}),
            (std::tuple{std::string("overdue"), std::int64_t{3}, std::int64_t{1}}));
  // Out of the desk's range a month on.
  clock.set(test::at("2025-04-15 04:50:00"));
  EXPECT_TRUE(book->FollowUps(ctx).followUps.empty());
}

// A booking with the doctor settles the review for the time being, and a visit on or after the
// review day outranks the booking. The cancelled booking on the 19th is earlier than the live one
// on the 20th, so counting it would show in bookedFor.
TEST_F(FollowUpTest, AReturnVisitOrABookingWithTheDoctorSaysWhereThePatientStands) {
  db->Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, '2025-03-20', '10:30')",
           patient, doctor);
  db->Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot, status) VALUES (?, ?, '2025-03-19', '09:00', 'cancelled')",
           patient, doctor);
  auto f = on("2025-03-18");
  EXPECT_EQ((std::pair{f.status, std::string(f.bookedFor)}), (std::pair{std::string("booked"), std::string("2025-03-20 10:30")}));
  // The 18th is three days past the review day, but a booked patient is not overdue.
  EXPECT_FALSE(f.daysOverdue.has_value());
  visit("2025-03-16", doctor, "closed");
  f = on("2025-03-18");
  EXPECT_EQ((std::pair{f.status, std::string(f.cameBackOn)}), (std::pair{std::string("back"), std::string("2025-03-16")}));
  // The consultation was the first doctor's, so the other doctor's list is empty. The patient who
  // came back stays in the first doctor's list, with the status saying so.
  EXPECT_EQ(book->FollowUpsDue(ctx, "2025-03-01", "2025-03-31", other).followUps.size(), 0u);
  EXPECT_EQ(book->FollowUpsDue(ctx, "2025-03-01", "2025-03-31", doctor).followUps.size(), 1u);
}

}  // namespace
}  // namespace sv::service
