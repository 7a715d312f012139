// Leave, delays and the bookings they strand, on a migrated clinic database and a clock the test
// moves: who a late doctor's delay is told to and in what words, moving a booking to the next free
// place over 91 days (and keeping it when there is none), and the notice each telling records.
#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/reception.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::refusal;

// Takes the doctor's time away by a delay, by leave or by new clinic hours, and checks what
// becomes of the bookings already made. The result is read in three places: the counts returned to
// the desk, the wording in appointment_notices, and the rows in messages. A patient who can be
// messaged counts under whatsapp, and one the desk must ring counts under phone. The sender
// factory gives back no sender, so messages wait in the table as queued. Bookings are made before
// the change that strands them.
class LeaveTest : public test::ClinicDB {
 protected:
  // The base SetUp opens the database that everything after it uses.
  void SetUp() override {
    test::ClinicDB::SetUp();
    desk = addStaff("Rani", "receptionist");
    doctor = addStaff("Dr Rao", "doctor");
    db->Exec(ctx, "UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 2345 6789' WHERE id = 1");
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    reception = std::make_unique<Reception>(*db, hub, *billing, clock);
    // Messages must exist before the book, which takes it as a bare pointer. It is also declared
    // earlier in the class, so it is destroyed after the book.
    messages = std::make_unique<Messages>(
        *db, hub, Logger([](std::string_view) {}), "", [](const whatsapp::Config&) { return nullptr; },
        Sealer(std::string(32, 'k')), clock);
    book = std::make_unique<Appointments>(*db, hub, *reception, clock, messages.get());
  }
  // A booking of a patient who agreed to WhatsApp messages, unless told otherwise.
  Appointment booked(std::string day, std::string slot, std::string phone = "9845012345", bool agreed = true) {
    // The name is the same for each booking; it is the phone that tells patients apart.
    return book->Book(ctx, desk,
                      {.phone = std::move(phone), .name = "Meena Iyer", .doctorId = doctor, .day = std::move(day),
                       .slot = std::move(slot), .whatsappConsent = agreed});
  }
  // Ordered by id, so a comparison with the whole list also checks the order in which patients
  // were told.
  std::vector<std::string> notices(const std::string& reason) {
    std::vector<std::string> out;
    for (auto rows = db->Query(ctx, "SELECT text FROM appointment_notices WHERE reason = ? ORDER BY id", reason);
         rows.next();)
      out.push_back(rows.get<std::string>(0));
    return out;
  }

  // Wednesday 5 March 2025, 10:20 in Kolkata.
  test::FakeClock clock{test::at("2025-03-05 04:50:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  std::unique_ptr<Messages> messages;
  std::unique_ptr<Appointments> book;
  std::int64_t desk = 0, doctor = 0;
};

TEST_F(LeaveTest, ADelayTellsTheBookingsStillToComeTheirNewTime) {
  db->Exec(ctx, "UPDATE staff SET booking = 'tokens', appointment_minutes = 10 WHERE id = ?", doctor);
  // Three tokens of the evening, the third expected at 17:20; and, by hand, a morning booking
  // already past at 10:20 and one still to come.
  for (int i = 0; i < 3; ++i) booked("2025-03-05", "17:00", "98450000" + std::to_string(10 + i), i != 1);
  // This is the first token's patient, who agreed to messages, so the 10:20 row added for them
  // below is told by WhatsApp.
  auto first = reception->FindByPhone(ctx, "9845000010").id;
  // These two rows stand either side of the clock's 10:20: 10:15 has gone and is not told, while
  // 10:20 is the current minute and still counts as to come.
  db->Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, '2025-03-05', '10:15')",
           first, doctor);
  db->Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, '2025-03-05', '10:20')",
           first, doctor);

  auto told = book->RunningLate(ctx, doctor, 20, desk);
  // The 10:20 booking and the first and third tokens.
  EXPECT_EQ(told.whatsapp, 3);
  EXPECT_EQ(told.phone, 1);  // the second token's patient has not agreed: the desk rings
  // Each time is the old one plus 20 minutes, and for a token the old one is its expected time:
  // token 3 goes from 17:20 to 17:40. The 10:20 row was inserted last but is told first, so the
  // order is by time. The patient without consent has a notice here as well.
  EXPECT_EQ(notices("late"), (std::vector<std::string>{
                                 "Dr Rao is running about 20 minutes late today, so your 10:20 AM appointment will be "
                                 "nearer 10:40 AM.",
                                 "Dr Rao is running about 20 minutes late today, so your 5:00 PM appointment will be "
                                 "nearer 5:20 PM.",
                                 "Dr Rao is running about 20 minutes late today, so your 5:10 PM appointment will be "
                                 "nearer 5:30 PM.",
                                 "Dr Rao is running about 20 minutes late today, so your 5:20 PM appointment will be "
                                 "nearer 5:40 PM."}));
  // The patient who did not agree leaves a message row that says why it was not queued.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE kind = 'notice' AND status = 'no_consent'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE kind = 'notice' AND status = 'queued'"), 3);

  // Said again it replaces the day's delay; zero takes it back and tells nobody.
  book->RunningLate(ctx, doctor, 30, desk);
  // The table has one row, so count() reads its minutes: 30, and not 50, since a delay replaces
  // the one before.
  EXPECT_EQ(count("SELECT minutes FROM doctor_delays"), 30);
  EXPECT_EQ(book->DayBook(ctx, "").doctors.at(0).lateMinutes, std::optional<std::int64_t>(30));
  auto none = book->RunningLate(ctx, doctor, 0, desk);
  EXPECT_EQ(none.whatsapp + none.phone, 0);
  // Taking the delay back removes the row rather than storing 0, and the day book then shows no
  // delay at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM doctor_delays"), 0);
  EXPECT_EQ(book->DayBook(ctx, "").doctors.at(0).lateMinutes, std::nullopt);
}

// The first number has nine digits, and the second has ten but starts with 5, while Indian mobile
// numbers start with 6 to 9. Both patients agreed to messages, so it is the number alone that
// sends them to the desk's phone list.
TEST_F(LeaveTest, APhoneThatIsNoIndianMobileIsRungAndRecordsNoNotice) {
  for (const char* phone : {"984501234", "5845012345"}) {
    SCOPED_TRACE(phone);
    db->Exec(ctx, "DELETE FROM appointment_notices");
    // Cancelling the earlier round's booking frees 12:00 and keeps that patient out of this
    // round's count.
    db->Exec(ctx, "UPDATE appointments SET status = 'cancelled'");
    booked("2025-03-05", "12:00", phone);
    auto told = book->RunningLate(ctx, doctor, 15, desk);
    EXPECT_EQ(told.whatsapp, 0);
    EXPECT_EQ(told.phone, 1);
    // Not even a notice is kept, unlike the patient without consent in the delay test, whose
    // number could have taken a message.
    EXPECT_EQ(count("SELECT COUNT(*) FROM appointment_notices"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(LeaveTest, WithoutMessagesNobodyCanBeTold) {
  // Built without the messages pointer but on the same database, so it sees the booking made
  // through the fixture's book.
  Appointments alone(*db, hub, *reception, clock);
  booked("2025-03-05", "12:00");
  EXPECT_EQ(refusal([&] { alone.RunningLate(ctx, doctor, 15, desk); }, &ErrMessagesNotSetUp), "messages are not set up");
}

// Rebooking finds a new place, cancels the old booking and tells the patient, all in one call. The
// search skips the day on leave and the place already taken on Friday, which leaves 09:15.
TEST_F(LeaveTest, RebookingTakesTheFirstFreePlaceAfterTheBooking) {
  // The booking at 10:30 tomorrow, whose day then becomes leave; on Friday 09:00 is taken.
  auto a = booked("2025-03-06", "10:30");
  book->MarkLeave(ctx, doctor, desk, {.from = "2025-03-06", .to = "2025-03-06"});
  booked("2025-03-07", "09:00", "9000000001");
  auto moved = book->Rebook(ctx, a.id, desk);
  EXPECT_EQ(moved.appointment.day, "2025-03-07");
  EXPECT_EQ(moved.appointment.slot, "09:15");
  EXPECT_EQ(moved.appointment.patientId, a.patientId);
  EXPECT_EQ(book->get(ctx, a.id).status, "cancelled");
  EXPECT_EQ(moved.told.whatsapp, 1);
  // The wording gives the reason and both times, with the old day taken from the booking that was
  // cancelled.
  EXPECT_EQ(notices("moved"), (std::vector<std::string>{"Dr Rao is away on Thu 6 Mar, so your appointment at 10:30 AM "
                                                        "has been moved to Fri 7 Mar at 9:15 AM."}));

  // A booking of today whose time has gone starts the search from now: 10:30 is the first place
  // after 10:20.
  auto early = db->InsertID(ctx,
                            "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, '2025-03-05', "
                            "'09:00')",
                            a.patientId, doctor);
  // The search starts from the later of the booking's time and now. From the booking alone it
  // would offer 09:15, which has gone; 10:15 has gone too, so 10:30 is the first place left.
  auto now = book->Rebook(ctx, early, desk);
  EXPECT_EQ(now.appointment.day, "2025-03-05");
  EXPECT_EQ(now.appointment.slot, "10:30");
}

TEST_F(LeaveTest, WithNoFreeTimeIn91DaysTheBookingStays) {
  // One patient a session and one session a day mean that a single booking fills a whole day.
  db->Exec(ctx, "UPDATE staff SET session_limit = 1 WHERE id = ?", doctor);
  book->SetClinicHours(ctx, "09:00-13:00");
  auto a = booked("2025-03-06", "10:30");
  book->MarkLeave(ctx, doctor, desk, {.from = "2025-03-06", .to = "2025-03-06"});
  // Every day from the next to the 90th after takes its one patient.
  for (int n = 1; n <= 90; ++n)
    db->Exec(ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, ?, '09:00')", a.patientId,
             doctor, localDay(addDate(*startOfDay("2025-03-06"), 0, 0, n)));
  EXPECT_EQ(refusal([&] { book->Rebook(ctx, a.id, desk); }, &ErrNoFreeTime),
            "the doctor has no free time in the next 90 days — book another doctor, or a day by hand");
  // The old booking is given up only when a new place is found, so the patient never ends up with
  // none.
  EXPECT_EQ(book->get(ctx, a.id).status, "booked");
  // The 90 inserted bookings and the original one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments WHERE status = 'booked'"), 91);

  // One day further the 91st day is free, and beyond the search.
  db->Exec(ctx, "UPDATE appointments SET status = 'cancelled' WHERE day = '2025-06-04'");
  // 4 June is the 90th day after 6 March, or the 91st counting 6 March itself, and the last one
  // searched.
  EXPECT_EQ(book->Rebook(ctx, a.id, desk).appointment.day, "2025-06-04");
}

// A token patient has no time of their own to quote, so the notice names token numbers in place of
// times. Friday's morning already holds three, so the moved booking becomes token 4.
TEST_F(LeaveTest, AMovedTokenBookingIsToldItsPlace) {
  db->Exec(ctx, "UPDATE staff SET booking = 'tokens', appointment_minutes = 10 WHERE id = ?", doctor);
  for (int i = 0; i < 3; ++i) booked("2025-03-07", "09:00", "90000000" + std::to_string(10 + i));
  auto a = booked("2025-03-06", "17:00");
  // Only the evening is taken off, so Thursday's morning session still stands, but it lies before
  // the booking and is not offered.
  book->MarkLeave(ctx, doctor, desk, {.from = "2025-03-06", .to = "2025-03-06", .part = "evening"});
  EXPECT_TRUE(book->get(ctx, a.id).tokenNo == std::optional<std::int64_t>(1));
  auto moved = book->Rebook(ctx, a.id, desk);
  // Thursday's morning has ended by 17:00: Friday's morning session comes first, after its three.
  EXPECT_EQ(moved.appointment.day, "2025-03-07");
  EXPECT_EQ(moved.appointment.slot, "09:00");
  EXPECT_EQ(notices("moved"), (std::vector<std::string>{"Dr Rao is away on Thu 6 Mar, so your appointment (token 1) "
                                                        "has been moved to Fri 7 Mar (token 4)."}));
}

TEST_F(LeaveTest, AStrandedPatientIsToldOnce) {
  auto a = booked("2025-03-06", "10:30");
  auto b = booked("2025-03-06", "11:00", "9000000001", false);
  // Morning leave covers both 10:30 and 11:00, so both bookings are stranded.
  book->MarkLeave(ctx, doctor, desk, {.from = "2025-03-06", .to = "2025-03-06", .part = "morning"});
  auto stranded = book->Stranded(ctx, doctor);
  ASSERT_EQ(stranded.size(), 2u);
  EXPECT_FALSE(stranded[0].told);

  auto told = book->TellStranded(ctx, a.id, desk);
  EXPECT_EQ((std::pair{told.whatsapp, told.phone}), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(notices("leave"), (std::vector<std::string>{"Dr Rao is away on Thu 6 Mar, so cannot see you at 10:30 AM "
                                                        "as booked. We would be glad to give you another time."}));
  // The record now says the patient was told, which the desk can see on the booking.
  EXPECT_TRUE(book->get(ctx, a.id).told);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  // Telling again gives the same answer as the first time but adds no message, so a second click
  // cannot send twice.
  told = book->TellStranded(ctx, a.id, desk);
  EXPECT_EQ((std::pair{told.whatsapp, told.phone}), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);

  told = book->TellStranded(ctx, b.id, desk);
  // This patient did not agree, so the desk has to ring, and the notice count stays at the one
  // recorded for the first patient.
  EXPECT_EQ((std::pair{told.whatsapp, told.phone}), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointment_notices"), 1);

  // Without leave the doctor is simply not in at that time.
  db->Exec(ctx, "UPDATE doctor_leave SET removed_at = CURRENT_TIMESTAMP");
  // The hours are set twice: 14:00-20:00 lets the 14:00 booking be made, and 17:00-20:00 then
  // leaves it outside without any leave.
  book->SetClinicHours(ctx, "14:00-20:00");
  auto c = booked("2025-03-07", "14:00", "9000000002");
  book->SetClinicHours(ctx, "17:00-20:00");
  book->TellStranded(ctx, c.id, desk);
  // The reason stored is "timetable", not "leave", and the wording says "not in" rather than
  // "away".
  EXPECT_EQ(notices("timetable"), (std::vector<std::string>{"Dr Rao is not in on Fri 7 Mar, so cannot see you at "
                                                            "2:00 PM as booked. We would be glad to give you another "
                                                            "time."}));
}

// The moment is passed in, so the fixture's clock plays no part. A session's end is outside it:
// 13:00 sharp is already "later" and 20:00 sharp is "done".
TEST_F(LeaveTest, TheBoardFollowsTheClinicHoursThroughTheDay) {
  struct Case {
    const char* utc;  // Kolkata is 5:30 ahead
    // Only a doctor who is in has an until, and only one due later has a from; the other fields
    // stay empty.
    const char* status;
    const char* until;
    const char* from;
  } cases[] = {
      {"2025-03-05 06:30:00", "in", "13:00", ""},     // 12:00
      {"2025-03-05 07:30:00", "later", "", "17:00"},  // 13:00: the morning is over
      {"2025-03-05 14:29:00", "in", "20:00", ""},     // 19:59
      {"2025-03-05 14:30:00", "done", "", ""},        // 20:00
  };
  for (const auto& c : cases) {
    auto board = book->OnDuty(ctx, test::at(c.utc));
    // The receptionist is on the staff too but does not appear on the board.
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(board[0].status, c.status) << c.utc;
    EXPECT_EQ(board[0].until, c.until) << c.utc;
    EXPECT_EQ(board[0].from, c.from) << c.utc;
  }
}

}  // namespace
}  // namespace sv::service
