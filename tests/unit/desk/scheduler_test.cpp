// The scheduler on a migrated clinic database: what each source queues and when it is due, once
// however often the pass runs; leave, return visits and bookings that keep a reminder back; the
// tidy pass; report-ready messages (never of a mock device's result) and vaccinations; and the
// follow-up reminder and the report-ready message asked for at a screen.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "modules/billing/billing.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/vaccines.hpp"
#include "store/db.hpp"
#include "support/billing_fakes.hpp"
#include "unit/desk/outbox_fixture.hpp"

namespace sv::service {
namespace {

using namespace std::chrono_literals;
using sv::test::refusal;
using testing::ist;

// Tests put bookings, consultations, lab orders and immunisations straight into the database, set
// the fake clock, run the scheduler's pass and read the messages table back. A message is
// identified by its kind and a reference number, and that pair is how the tests find it again and
// check that it was not queued twice. A pass both queues what has fallen due and withdraws what no
// longer holds, but its return value counts just the newly queued. Clock and outbox carry over
// from one pass to the next within a test, so the order of passes and inserts matters.
constexpr const char* Ask = "Reply or call 080 2345 6789 to change it.";

// Adds two doctors and a fake source of radiology studies to the outbox fixture. The helpers write
// rows by SQL, without the services that normally create them, so a test can set up past days and
// odd states directly.
class Scheduler : public testing::OutboxDB {
 protected:
  void SetUp() override {
    OutboxDB::SetUp();
    doctor = addStaff("Dr Meera Rao", "doctor");
    other = addStaff("Dr Iyer", "doctor");
    messages->WithStudies(studies);
  }

  // Runs one pass and returns how many messages it queued. A given local time is set on the clock
  // and stays there, so a later call without one runs at that same time.
  int pass(std::string_view local = "") {
    if (!local.empty()) clock.set(ist(local));
    return messages->Schedule(ctx, clock.now());
  }
  // Reads all settings, changes one switch and saves the whole set, so the other kinds and the
  // wordings keep their values.
  void switchOn(std::string_view kind, bool on = true) {
    auto s = messages->Settings(ctx);
    kindOf(s, kind).on = on;
    messages->SaveSettings(ctx, s);
  }

  // Without a package the booking is an ordinary one; a package can turn its reminder into a
  // health-check reminder.
  std::int64_t book(std::int64_t who, std::int64_t with, const std::string& day, const std::string& slot,
                    std::optional<std::int64_t> package = std::nullopt) {
    return db->InsertID(
        ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot, package_id) VALUES (?, ?, ?, ?, ?)", who,
        with, day, slot, package);
  }
  // The default "closed" stands for a visit that took place; "cancelled" is passed where it must
  // not count as coming back.
  std::int64_t visit(std::int64_t who, std::optional<std::int64_t> with, const std::string& day,
                    const std::string& status = "closed") {
    return db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, status, doctor_id) VALUES (?, ?, ?, ?)", who,
                        day, status, with);
  }
  // A consultation of `with` on `seen` asking the patient back on `review`.
  std::int64_t consultation(std::int64_t who, std::int64_t with, const std::string& seen, const std::string& review) {
    return db->InsertID(ctx, "INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, ?)",
                        visit(who, with, seen), with, review);
  }
  // A lab order of the patient completed at `done`; its result from a mock device when `mock`.
  std::int64_t labOrder(std::int64_t who, const std::string& test, Time done, bool mock = false) {
    auto order = db->InsertID(ctx,
                              "INSERT INTO orders (visit_id, kind, description, status, released_at, completed_at) "
                              "VALUES (?, 'lab', ?, 'completed', ?, ?)",
                              visit(who, std::nullopt, localDay(done)), test, done, done);
    db->Exec(ctx, "INSERT INTO lab_results (order_id, completed_at, mock) VALUES (?, ?, ?)", order, done, mock);
    return order;
  }
  // Both days are included in the leave. A removed leave keeps its row and is marked by removed_at
  // alone, so the scheduler has to look at that column.
  void leave(std::int64_t of, const std::string& from, const std::string& to, const std::string& part,
             bool removed = false) {
    db->Exec(ctx, "INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, removed_at) VALUES (?, ?, ?, ?, ?)", of,
             from, to, part, removed ? std::optional<std::string>("2026-03-01 00:00:00") : std::nullopt);
  }
  // A patient who has agreed to messages and has a mobile number, so that the birth date and the
  // doses given decide whether a reminder is queued.
  std::int64_t child(const std::string& name, const std::string& born) {
    auto id = addPatient(name, "9845012346", true);
    db->Exec(ctx, "UPDATE patients SET date_of_birth = ? WHERE id = ?", born, id);
    return id;
  }

  // The fields of a message that the tests compare. GoogleTest finds PrintTo by argument-dependent
  // lookup and prints readable rows when a comparison fails.
  struct Queued {
    std::string kind;
    std::int64_t ref = 0;
    std::string status, dueAt, body;
    bool operator==(const Queued&) const = default;
    friend void PrintTo(const Queued& q, std::ostream* os) {
      *os << q.kind << " " << q.ref << " " << q.status << " due " << q.dueAt << ": " << q.body;
    }
  };
  // Ordered by id, which is the order of queueing, so comparing the whole list also checks the
  // order in which a pass handles its sources.
  std::vector<Queued> outbox() {
    std::vector<Queued> out;
    for (auto rows = db->Query(ctx, "SELECT kind, ref_id, status, due_at, body FROM messages ORDER BY id"); rows.next();) {
      Queued q;
      rows.scan(q.kind, q.ref, q.status, q.dueAt, q.body);
      out.push_back(q);
    }
    return out;
  }
  // Gives the first match by id. It would not reveal a second message of the same kind and
  // reference; the counts and whole-list comparisons do that.
  std::optional<Queued> message(std::string_view kind, std::int64_t ref) {
    for (auto& q : outbox())
      if (q.kind == kind && q.ref == ref) return q;
    return std::nullopt;
  }
  // "none" means there is no row, which differs from "no_consent", a row that exists but is held
  // back.
  std::string status(std::string_view kind, std::int64_t ref) {
    auto q = message(kind, ref);
    return q ? q->status : "none";
  }

  // Handed over in SetUp and filled later by the tests, whose reports the pass still finds, so the
  // scheduler works from this object and not from a copy.
  test::FakeStudies studies;
  std::int64_t doctor = 0, other = 0;
};

// Turns a clinic wall-clock time into the text form in which due_at is stored, so expected times
// can be written as local ones.
std::string utc(std::string_view local) { return SQLTime(ist(local)); }

TEST_F(Scheduler, EachSourceQueuesWhatFallsDueOnceAndASecondPassNothing) {
  switchOn("report");
  // The slot on the 6th is tomorrow for a pass on the 5th, so its reminder is due this evening,
  // while the other four messages are due at once.
  auto booking = book(patient, other, "2026-03-06", "09:30");
  auto review = consultation(patient, doctor, "2026-02-20", "2026-03-05");
  auto order = labOrder(patient, "CBC", ist("2026-03-05 09:00:00"));
  // A study of the same number as the lab order is told apart by its sign.
  studies.reports.push_back({{.id = order, .patientId = patient, .patientName = "Asha Devi", .phone = "9845012345",
                              .agreed = true, .description = "Chest X-ray"},
                             ist("2026-03-05 09:30:00")});
  // Born on the day of the pass, so the birth doses are due today.
  auto kiran = child("Kiran Kumar", "2026-03-05");
  // Registered before the pass so that it hears what the pass announces to the desk.
  auto reg = hub.Register(0, desk, {{"desk.appointments", ""}});

  EXPECT_EQ(pass(), 5);
  const std::string now = utc("2026-03-05 10:00:00");
  // References carry more than a row id: a study is stored as its negated number, and a
  // vaccination as patient * 100 plus the index of its dose group, here 0 for birth. The group
  // index must stay below 100, or it would run into the next patient's numbers.
  std::vector<Queued> want = {
      {"appointment", booking, "queued", utc("2026-03-05 18:00:00"),
       std::string("Hello Asha, this is Sunrise Clinic. Your appointment with Dr Iyer is on Fri 6 Mar at 9:30 AM. ") +
           Ask},
      {"follow_up", review, "queued", now,
       "Hello Asha, this is Sunrise Clinic. Dr Meera Rao asked to see you again around Thu 5 Mar. Please call 080 2345 "
       "6789 to book a time."},
      {"report", order, "queued", now,
       "Hello Asha, your CBC report is ready at Sunrise Clinic. Call 080 2345 6789 if you have any questions."},
      {"report", -order, "queued", now,
       "Hello Asha, your Chest X-ray report is ready at Sunrise Clinic. Call 080 2345 6789 if you have any questions."},
      {"vaccine", kiran * 100, "queued", now,
       "Hello, this is Sunrise Clinic. Kiran's vaccination (BCG, OPV-0, Hep B birth dose) is due on Thu 5 Mar. Please "
       "call 080 2345 6789 to book a time."},
  };
  EXPECT_EQ(outbox(), want);
  auto seen = events(reg);
  // One event for the whole pass, though five messages were queued.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("kind":"messages_queued")"), std::string::npos) << seen[0];

  // Five hours later everything is still due, but each message already has its row. Nothing is
  // queued and the desk hears nothing.
  EXPECT_EQ(pass("2026-03-05 15:00:00"), 0);
  EXPECT_EQ(outbox(), want);
  EXPECT_TRUE(events(reg).empty());
}

// The evening before means 18:00. If that has passed, the reminder moves to 08:00 on the day
// itself and does not go out at night.
TEST_F(Scheduler, ABookingIsRemindedTheEveningBeforeAndNeverAtNight) {
  struct Case {
    const char* passAt;
    const char* day;
    const char* due;  // nullptr: no reminder
  } cases[] = {
      {"2026-03-05 10:00:00", "2026-03-06", "2026-03-05 18:00:00"},
      {"2026-03-05 21:30:00", "2026-03-06", "2026-03-06 08:00:00"},  // booked late: the morning of its day
      {"2026-03-05 10:00:00", "2026-03-05", nullptr},                 // today's
      {"2026-03-05 10:00:00", "2026-03-07", nullptr},                 // not tomorrow's yet
  };
  for (const auto& c : cases) {
    // The slot is cut out of passAt: five characters from offset 11 of "2026-03-05 10:00:00" give
    // "10:00". A fresh patient each time keeps the cases apart.
    auto id = book(addPatient("Asha Devi", "9845012345", true), doctor, c.day, std::string(c.passAt + 11, 5));
    // Bookings of earlier cases are still in the database, so a count of exactly 1 or 0 also shows
    // that they are not queued again.
    EXPECT_EQ(pass(c.passAt), c.due ? 1 : 0) << c.passAt << " " << c.day;
    auto q = message("appointment", id);
    // Stops the test on a mismatch, because the remaining cases share the same outbox.
    ASSERT_EQ(q.has_value(), c.due != nullptr) << c.passAt << " " << c.day;
    if (q) EXPECT_EQ(q->dueAt, utc(c.due)) << c.passAt << " " << c.day;
  }
}

// The day divides at 14:00: a slot at 13:45 belongs to the morning and one at 14:00 to the
// evening. Leave for one part must keep back bookings in that part and leave the other part's
// alone.
TEST_F(Scheduler, LeaveKeepsBackTheBookingsOfItsPartOfTheDay) {
  auto third = addStaff("Dr Khan", "doctor");
  leave(doctor, "2026-03-06", "2026-03-06", "morning");
  // The booking falls inside the range and on neither of its ends, so the days between must be
  // covered too.
  leave(other, "2026-03-04", "2026-03-08", "evening");
  leave(third, "2026-03-06", "2026-03-06", "day", true);  // taken back
  struct Case {
    std::int64_t with;
    const char* slot;
    bool reminded;
  } cases[] = {{doctor, "13:45", false}, {doctor, "14:00", true}, {other, "13:45", true},
               {other, "14:00", false},  {third, "10:00", true}};
  // Filled in the order of the cases, so ids[i] belongs to cases[i]; the checks after the loop
  // rely on this when they use 4 and 1.
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(book(patient, c.with, "2026-03-06", c.slot));
  pass();
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(status("appointment", ids[i]), cases[i].reminded ? "queued" : "none") << cases[i].slot;

  // Leave marked after the reminder went into the outbox takes it back.
  leave(third, "2026-03-01", "2026-03-10", "day");
  // The pass does withdraw a message here, but withdrawals are not counted in its result.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(status("appointment", ids[4]), "withdrawn");
  // The first doctor's 14:00 booking is untouched, since the new leave is another doctor's.
  EXPECT_EQ(status("appointment", ids[1]), "queued");
}

// Each case is a patient seen on 20 February and asked back on 5 March, the day of the pass. What
// keeps the reminder back is a visit or booking with the same doctor after that consultation; one
// with another doctor, or a cancelled visit, does not.
TEST_F(Scheduler, AFollowUpIsNotRemindedToAPatientWhoCameBackOrIsBooked) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t who)> since;
    bool reminded;
  } cases[] = {
      {"nothing since", [](std::int64_t) {}, true},
      {"back to the doctor before the review date", [&](std::int64_t who) { visit(who, doctor, "2026-03-01"); }, false},
      {"back to another doctor", [&](std::int64_t who) { visit(who, other, "2026-03-01"); }, true},
      {"a later visit cancelled", [&](std::int64_t who) { visit(who, doctor, "2026-03-01", "cancelled"); }, true},
      {"booked with the doctor today", [&](std::int64_t who) { book(who, doctor, "2026-03-05", "17:00"); }, false},
      {"booked with another doctor", [&](std::int64_t who) { book(who, other, "2026-03-09", "17:00"); }, true},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    // A new patient for each case, as a visit or booking made for one would otherwise suppress the
    // reminder of another.
    auto who = addPatient("Asha Devi", "9845012345", true);
    ids.push_back(consultation(who, doctor, "2026-02-20", "2026-03-05"));
    // Runs after the consultation is stored, so what it adds comes on top of the consultation's
    // own visit.
    c.since(who);
  }
  // Asked back tomorrow, so today's pass must leave it alone.
  auto later = consultation(patient, doctor, "2026-02-20", "2026-03-06");
  pass();
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(status("follow_up", ids[i]), cases[i].reminded ? "queued" : "none") << cases[i].name;
  EXPECT_EQ(status("follow_up", later), "none");
}

TEST_F(Scheduler, AHealthCheckBookingWithInstructionsGetsItsOwnReminder) {
  auto instructed = db->InsertID(ctx,
                                 "INSERT INTO packages (code, name, kind, instructions) VALUES "
                                 "('HC-001', 'Master Health Check', 'health_check', 'Come fasting.')");
  // No instructions are given, so this health check is reminded in the words of an ordinary
  // appointment.
  auto plain =
      db->InsertID(ctx, "INSERT INTO packages (code, name, kind) VALUES ('HC-002', 'Eye Check', 'health_check')");
  auto withInstructions = book(patient, doctor, "2026-03-06", "08:30", instructed);
  auto without = book(patient, doctor, "2026-03-06", "08:45", plain);
  pass();
  // Reads the body without checking for a message first, so a missing reminder would be undefined
  // behaviour here and not a tidy failure.
  EXPECT_EQ(message("health_check", withInstructions)->body,
            std::string("Hello Asha, this is Sunrise Clinic. Your Master Health Check is on Fri 6 Mar at 8:30 AM. Come "
                        "fasting. ") +
                Ask);
  EXPECT_EQ(status("appointment", without), "queued");

  // With health-check reminders off the booking is reminded as any other; one already reminded
  // as a health check is not reminded a second time.
  switchOn("health_check", false);
  // Booked after the switch went off, unlike the first booking, whose health-check message already
  // exists.
  auto later = book(patient, doctor, "2026-03-06", "09:00", instructed);
  pass();
  EXPECT_EQ(status("appointment", later), "queued");
  EXPECT_EQ(status("health_check", later), "none");
  // The earlier booking now also fits the ordinary reminder, and its existing health-check message
  // is what stops a second one.
  EXPECT_EQ(status("appointment", withInstructions), "none");
}

TEST_F(Scheduler, TheTidyPassWithdrawsWhatIsNoLongerTrue) {
  auto cancelled = book(patient, other, "2026-03-06", "10:00");
  auto sent = book(patient, other, "2026-03-06", "10:15");
  auto kept = book(patient, other, "2026-03-06", "10:30");
  auto comesBack = consultation(patient, doctor, "2026-02-20", "2026-03-05");
  auto bob = addPatient("Bob", "9845012347", true);
  auto books = consultation(bob, other, "2026-02-20", "2026-03-05");
  // Three bookings for tomorrow and two follow-ups due today. The rest of the test changes these,
  // so it stops here if any is missing.
  ASSERT_EQ(pass(), 5);
  // Notices of a late doctor and of leave about a booking since cancelled.
  std::vector<std::int64_t> notices;
  // The notices and their messages are inserted by hand. The message refers to the notice's id,
  // not the booking's, so the booking has to be reached through the notice.
  for (const char* reason : {"late", "leave"}) {
    auto notice =
        db->InsertID(ctx, "INSERT INTO appointment_notices (appointment_id, reason, text) VALUES (?, ?, 'Sorry')",
                     cancelled, reason);
    db->Exec(ctx,
             "INSERT INTO messages (patient_id, kind, ref_id, phone, body, due_at) VALUES (?, 'notice', ?, '9845012345', "
             "'Sorry', ?)",
             patient, notice, clock.now());
    notices.push_back(notice);
  }

  db->Exec(ctx, "UPDATE appointments SET status = 'cancelled' WHERE id IN (?, ?)", cancelled, sent);
  // This booking is cancelled as well, but its message has gone out and must stay "sent".
  db->Exec(ctx, "UPDATE messages SET status = 'sent' WHERE kind = 'appointment' AND ref_id = ?", sent);
  // A visit still waiting already counts as having come back.
  visit(patient, doctor, "2026-03-05", "waiting");
  book(bob, other, "2026-04-20", "11:00");  // any day counts
  // Moves the clock so that done_at on the withdrawn messages can be tied to this second pass.
  clock.advance(5min);
  EXPECT_EQ(pass(), 0);

  EXPECT_EQ(status("appointment", cancelled), "withdrawn");
  // The four are the cancelled booking's reminder, both follow-ups and the late notice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status = 'withdrawn' AND done_at = '" + SQLTime(clock.now()) + "'"),
            4);
  EXPECT_EQ(status("appointment", sent), "sent");
  EXPECT_EQ(status("appointment", kept), "queued");
  EXPECT_EQ(status("follow_up", comesBack), "withdrawn");
  EXPECT_EQ(status("follow_up", books), "withdrawn");
  EXPECT_EQ(status("notice", notices[0]), "withdrawn");
  // The two notices part here: the cancelled booking withdraws the one about lateness, while the
  // one about leave stays queued.
  EXPECT_EQ(status("notice", notices[1]), "queued");
}

// Without agreement the reminder is still stored, as "no_consent" with its due time worked out,
// and later passes leave it so. Once the patient agrees it becomes "queued" in the same row.
TEST_F(Scheduler, AReminderWaitsForThePatientsAgreementAndThenGoesWithItsFirstDueTime) {
  auto ravi = addPatient("Ravi Kumar", "9845012399", false);
  auto booking = book(ravi, doctor, "2026-03-06", "11:00");
  pass();
  EXPECT_EQ(status("appointment", booking), "no_consent");
  EXPECT_EQ(pass("2026-03-05 19:00:00"), 0);
  EXPECT_EQ(status("appointment", booking), "no_consent");

  messages->SetConsent(ctx, ravi, true);
  // Nothing new is counted, because the message existed before the agreement.
  EXPECT_EQ(pass("2026-03-05 19:05:00"), 0);
  auto q = message("appointment", booking);
  EXPECT_EQ(q->status, "queued");
  // Still 18:00, although the clock now stands at 19:05: the due time is not worked out again.
  EXPECT_EQ(q->dueAt, utc("2026-03-05 18:00:00"));
}

// The pass takes up only results completed on the current local day, for lab orders and studies
// alike. A request from the screen has no such limit and ignores the switch, but a mock device's
// result is refused in both.
TEST_F(Scheduler, TodaysReportsAreToldButNeverAMockDevicesResult) {
  auto today = labOrder(patient, "CBC", ist("2026-03-05 08:30:00"));
  auto yesterday = labOrder(patient, "Lipid profile", ist("2026-03-04 20:00:00"));
  auto mock = labOrder(patient, "HbA1c", ist("2026-03-05 09:00:00"), true);
  studies.reports.push_back({{.id = 42, .patientId = patient, .patientName = "Asha", .phone = "9845012345", .agreed = true,
                              .description = "USG abdomen"},
                             ist("2026-03-04 17:00:00")});
  EXPECT_EQ(pass(), 0);  // the report switch is off by default
  switchOn("report");
  // Four results are on hand and one qualifies: two are from yesterday and one is from a mock
  // device.
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(status("report", today), "queued");
  EXPECT_EQ(status("report", yesterday), "none");
  EXPECT_EQ(status("report", mock), "none");
  EXPECT_EQ(status("report", -42), "none");

  // Asked for at the screen, yesterday's report and the study go; the mock result does not.
  switchOn("report", false);
  auto sent = messages->SendReport(ctx, yesterday);
  auto q = message("report", yesterday);
  EXPECT_EQ(q->dueAt, SQLTime(clock.now()));
  // The link carries the very text stored in the outbox, so what the desk sends by hand and what
  // is recorded agree.
  EXPECT_EQ(sent.link, whatsapp::LinkURL("9845012345", q->body));
  EXPECT_EQ(sent.mode, "link");
  // A negative id means a study, so this asks for study 42.
  messages->SendReport(ctx, -42);
  EXPECT_EQ(status("report", -42), "queued");
  // Besides the mock result these are a study that does not exist, zero, which is neither an order
  // nor a study, and the smallest 64-bit integer, whose negation does not fit the type. All must
  // end as not found.
  for (auto id : {mock, std::int64_t{-7}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min()})
    refusal([&] { messages->SendReport(ctx, id); }, &ErrNotFound);
  EXPECT_EQ(status("report", mock), "none");

  // Until radiology is built no study is there to tell.
  Messages plain(*db, hub, Logger{}, "", nullptr, Sealer(std::string(32, 'k')), clock);
  refusal([&] { plain.SendReport(ctx, -42); }, &ErrNotFound);
}

// Sending again reuses the same row: it returns to "queued", due now, with the attempts, error and
// completion time cleared. The text stays as first written, even though the wording has changed
// since.
TEST_F(Scheduler, AReportSentAgainGoesAgainWithItsFirstText) {
  auto order = labOrder(patient, "CBC", ist("2026-03-05 08:30:00"));
  auto first = messages->SendReport(ctx, order);
  auto body = message("report", order)->body;
  // Puts the message in the state it has after delivery, with leftovers in every column that the
  // second request should reset. It has no WHERE because the outbox holds one message.
  db->Exec(ctx, "UPDATE messages SET status = 'sent', attempts = 2, last_error = 'x', done_at = ?", clock.now());
  auto s = messages->Settings(ctx);
  s.report.wording = "Your {test} is ready.";
  messages->SaveSettings(ctx, s);
  // A day later the result is no longer today's, which must not stop a request from the screen.
  clock.advance(24h);
  auto reg = hub.Register(0, desk, {{"desk.appointments", ""}});

  auto again = messages->SendReport(ctx, order);
  EXPECT_EQ(again.id, first.id);
  auto q = message("report", order);
  EXPECT_EQ((std::vector<std::string>{q->status, q->dueAt, q->body}),
            (std::vector<std::string>{"queued", SQLTime(clock.now()), body}));
  // Reads a single value, which works because the second request added no row.
  EXPECT_EQ(count("SELECT attempts FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE last_error = '' AND done_at IS NULL"), 1);
  EXPECT_EQ(events(reg).size(), 1u);

  // A wording the report cannot fill queues nothing, and says so.
  auto esr = labOrder(patient, "ESR", ist("2026-03-06 08:30:00"));
  // A report has no doctor to put in, so this placeholder cannot be filled.
  s.report.wording = "Your {test} is ready, {doctor}.";
  messages->SaveSettings(ctx, s);
  EXPECT_EQ(refusal([&] { messages->SendReport(ctx, esr); }, &ErrReportWording),
            "the report message's wording could not be filled in — check it under Settings");

  // The same order is refused twice for different reasons: first the patient has a mobile number
  // but has not agreed, then has agreed but has no number.
  auto ravi = addPatient("Ravi", "9845012399", false);
  auto notAgreed = labOrder(ravi, "CBC", ist("2026-03-06 08:30:00"));
  refusal([&] { messages->SendReport(ctx, notAgreed); }, &ErrNoConsent);
  db->Exec(ctx, "UPDATE patients SET whatsapp_consent_at = '2026-01-01 00:00:00', phone = '' WHERE id = ?", ravi);
  refusal([&] { messages->SendReport(ctx, notAgreed); }, &ErrNoMobile);
}

// A request from the screen needs neither the switch nor the review date to have arrived: the
// review is a week off and the message is still due at once. Asking three times leaves one row.
TEST_F(Scheduler, AFollowUpReminderOnRequestIsQueuedOnceWhateverItsSwitch) {
  switchOn("follow_up", false);
  auto review = consultation(patient, doctor, "2026-02-20", "2026-03-12");
  auto reg = hub.Register(0, desk, {{"desk.appointments", ""}});
  for (int i = 0; i < 3; ++i) messages->RemindFollowUp(ctx, review);
  EXPECT_EQ(outbox(), (std::vector<Queued>{{"follow_up", review, "queued", SQLTime(clock.now()),
                                            "Hello Asha, this is Sunrise Clinic. Dr Meera Rao asked to see you again "
                                            "around Thu 12 Mar. Please call 080 2345 6789 to book a time."}}));
  // Each request announces itself to the desk, including the two that found the message already
  // queued.
  EXPECT_EQ(events(reg).size(), 3u);

  // Withdrawn since: asked again, it is not queued again and the desk is not told otherwise.
  db->Exec(ctx, "UPDATE messages SET status = 'withdrawn'");
  messages->RemindFollowUp(ctx, review);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);

  // A consultation with no review date is refused just as one that does not exist.
  auto noReview = consultation(patient, doctor, "2026-02-20", "");
  refusal([&] { messages->RemindFollowUp(ctx, noReview); }, &ErrNotFound);
  refusal([&] { messages->RemindFollowUp(ctx, noReview + 100); }, &ErrNotFound);
  auto ravi = addPatient("Ravi", "9845012399", false);
  auto notAgreed = consultation(ravi, doctor, "2026-02-20", "2026-03-12");
  EXPECT_EQ(refusal([&] { messages->RemindFollowUp(ctx, notAgreed); }, &ErrNoConsent),
            "this patient has not agreed to WhatsApp messages — phone them instead");
  // This number also has ten digits, so their count alone does not make a mobile number.
  auto landline = consultation(addPatient("Bob", "0471 234567", true), doctor, "2026-02-20", "2026-03-12");
  refusal([&] { messages->RemindFollowUp(ctx, landline); }, &ErrNoMobile);
  // Still the one message from the start: no refused request left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
}

// 30 January plus 42 days is 13 March, so the reminder may first go on 6 March, seven days ahead.
// On the 5th it is still eight days away.
TEST_F(Scheduler, AVaccinationIsRemindedFromAWeekBeforeItIsDue) {
  // Born 30 January: the birth doses given, the 6-week group due on 13 March.
  auto kiran = child("Kiran Kumar", "2026-01-30");
  for (const char* dose : {"BCG", "OPV-0", "HEPB-0"})
    db->Exec(ctx, "INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, ?, '2026-01-30')", kiran, dose);
  EXPECT_EQ(pass("2026-03-05 10:00:00"), 0);  // due in 8 days
  EXPECT_EQ(pass("2026-03-06 06:30:00"), 1);
  EXPECT_EQ(pass("2026-03-06 11:00:00"), 0);
  // The 1 is the second dose group, counting the birth doses as 0.
  auto q = message("vaccine", kiran * 100 + 1);
  // The pass ran at 06:30, but the message waits until 10:00 that day.
  EXPECT_EQ(q->dueAt, utc("2026-03-06 10:00:00"));
  EXPECT_EQ(q->body,
            "Hello, this is Sunrise Clinic. Kiran's vaccination (OPV-1, Pentavalent-1, Rotavirus-1, fIPV-1, PCV-1) is due "
            "on Fri 13 Mar. Please call 080 2345 6789 to book a time.");

  // Given: the reminder is taken back, and the next group waits for its own week.
  for (const char* dose : {"OPV-1", "PENTA-1", "RVV-1", "FIPV-1", "PCV-1"})
    db->Exec(ctx, "INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, ?, '2026-03-06')", kiran, dose);
  EXPECT_EQ(pass("2026-03-06 12:00:00"), 0);
  // The reminder covers a whole group, and here every dose it named has been recorded as given.
  EXPECT_EQ(status("vaccine", kiran * 100 + 1), "withdrawn");

  // Overdue is not reminded; the last day of the last group still is.
  auto late = child("Late Child", "2026-01-01");
  auto sixteen = child("Meena Shah", "2009-03-06");
  // Records the groups with index 0 to 7 as given, which leaves index 8, the one expected below.
  for (const auto& d : immunisationSchedule().subspan(0, 8))
    for (const auto& dose : d.doses)
      db->Exec(ctx, "INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, ?, '2020-01-01')", sixteen,
               std::string(dose.code));
  // The one message is for the older child. The other has missed the birth doses, and the count
  // shows that no other group is reminded for that child either.
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(status("vaccine", late * 100), "none");
  // Born on 6 March 2009, she turned sixteen on Thursday 6 March 2025, and that is the date in the
  // text, though the clock stands at 6 March 2026.
  EXPECT_EQ(message("vaccine", sixteen * 100 + 8)->body,
            "Hello, this is Sunrise Clinic. Meena's vaccination (Td) is due on Thu 6 Mar. Please call 080 2345 6789 to "
            "book a time.");
}

}  // namespace
}  // namespace sv::service
