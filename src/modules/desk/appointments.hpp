#pragma once
// When each doctor can be seen: the clinic's one set of opening hours (the setting
// appointments.hours), which every doctor without a timetable follows every day, and a doctor's
// own weekly timetable (doctor_sessions), sessions on weekdays, optionally only in some weeks of
// the month. The staff row holds how the doctor takes bookings and the doctor's own fees. The
// session arithmetic below is what the appointment book builds on.
//
// A booking is a promise, not a visit: nothing is billed until the patient arrives, when the
// booking becomes an ordinary visit through the same registration a walk-in takes. Nothing is
// deleted; a booking the patient missed becomes "no_show" and stays in their history.
//
// Clock times are "HH:MM" on the 24-hour clock in the clinic's zone; two-digit fields make text
// order equal time order, so they are compared as text where that is enough.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/desk/reception.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

struct DoctorBookingRow;

class Messages;

inline const ErrorKind ErrClinicHours{"clinic hours look like \"09:00-13:00, 17:00-20:00\""};
inline const ErrorKind ErrNotADoctor{"appointments can only be booked with a doctor who sees patients"};
inline const ErrorKind ErrBookingMode{"a doctor takes bookings by time slot or by token"};
inline const ErrorKind ErrSlotLength{"an appointment is between 5 and 120 minutes long"};
inline const ErrorKind ErrSessionLimit{"a session takes up to 500 patients; zero is no limit"};
inline const ErrorKind ErrReviewDays{"a review is charged within 1 to 90 days, or not at all"};
inline const ErrorKind ErrSessionTimes{"a session runs from a start to a later end, like \"17:00\" to \"20:00\""};
inline const ErrorKind ErrWeeks{"weeks of the month are numbered 1 to 5"};
inline const ErrorKind ErrSessionsOverlap{"two sessions on the same day overlap"};
inline const ErrorKind ErrFeeItem{"a doctor's fee must be a consultation still on the rate card"};
// Its text is the day in quotes and this.
inline const ErrorKind ErrNotADate{"is not a date"};
inline const ErrorKind ErrDayGone{"that day has already gone"};
inline const ErrorKind ErrNotDoctorsTime{"that is not one of the doctor's times that day"};
inline const ErrorKind ErrDoctorOnLeave{"the doctor is on leave then"};
inline const ErrorKind ErrTimeGone{"that time has already gone today — a patient here now is a walk-in"};
inline const ErrorKind ErrBookingPackage{"a booking is for a health check still on the rate card, or for none"};
inline const ErrorKind ErrNewPatientName{"a new patient needs a name"};
inline const ErrorKind ErrAnotherDay{"that appointment is for another day"};
inline const ErrorKind ErrLeaveRange{"leave runs from a day to the same day or a later one, and not in the past"};
inline const ErrorKind ErrLeaveTooLong{"leave is marked up to 90 days at a time"};
inline const ErrorKind ErrLeavePart{"leave is for the whole day, the morning or the evening"};
inline const ErrorKind ErrLateMinutes{"running late is between 5 minutes and 5 hours; zero takes it back"};
inline const ErrorKind ErrMessagesNotSetUp{"messages are not set up"};
inline const ErrorKind ErrNoFreeTime{
    "the doctor has no free time in the next 90 days — book another doctor, or a day by hand"};
inline const ErrorKind ErrSameDoctor{"that is the doctor they are already waiting for"};

// What a clinic that never set its hours, or set them blank, is open.
inline constexpr std::string_view DefaultClinicHours = "09:00-13:00, 17:00-20:00";

// One stretch of a working day, in minutes from midnight; `to` is after `from`.
struct Session {
  int from = 0;
  int to = 0;
  bool operator==(const Session&) const = default;
};

// One session of a doctor's week; no weeks is every week of the month.
struct TimetableSession {
  std::int64_t weekday = 0;  // 0 is Sunday
  std::string starts;
  std::string ends;
  std::vector<std::int64_t> weeks;
};
BOOST_DESCRIBE_STRUCT(TimetableSession, (), (weekday, starts, ends, weeks))

struct Timetable {
  std::int64_t doctorId = 0;
  std::string doctorName;
  std::string speciality;
  std::vector<TimetableSession> sessions;
  std::string booking;  // "slots" or "tokens"
  std::int64_t slotMinutes = 0;
  std::int64_t sessionLimit = 0;  // 0 is no limit
  std::string room;
  std::optional<std::int64_t> consultationItemId;  // none keeps the clinic-wide fee
  std::optional<std::int64_t> reviewItemId;        // none charges no review
  std::int64_t reviewDays = 0;
  std::string clinicHours;
};
BOOST_DESCRIBE_STRUCT(Timetable, (),
                      (doctorId, doctorName, speciality, sessions, booking, slotMinutes, sessionLimit, room,
                       consultationItemId, reviewItemId, reviewDays, clinicHours))

// One review a doctor asked for, with where the patient stands: "back", "booked", "overdue",
// "due" or "upcoming".
struct FollowUp {
  std::int64_t consultationId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string phone;
  bool whatsappConsent = false;
  std::int64_t doctorId = 0;
  std::string doctorName;
  std::string diagnosis;
  std::string seenOn;  // the day of the consultation's visit
  std::string dueOn;   // the review date
  std::string status;
  Optional<std::int64_t> daysOverdue;  // whole days past the review date, only when overdue
  Omit<std::string> bookedFor;   // "YYYY-MM-DD HH:MM", only when booked
  Omit<std::string> cameBackOn;  // only when back
};
BOOST_DESCRIBE_STRUCT(FollowUp, (),
                      (consultationId, patientId, patientName, patientCode, phone, whatsappConsent, doctorId,
                       doctorName, diagnosis, seenOn, dueOn, status, daysOverdue, bookedFor, cameBackOn))

struct FollowUpList {
  std::string today;
  std::vector<FollowUp> followUps;
  std::int64_t due = 0;  // due today or overdue
};
BOOST_DESCRIBE_STRUCT(FollowUpList, (), (today, followUps, due))

// A booking as the desk sees it.
struct Appointment {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string patientCode;
  std::string phone;
  std::int64_t doctorId = 0;
  std::string day;   // "YYYY-MM-DD"
  std::string slot;  // "HH:MM"; a token booking's is its session's start
  std::string reason;
  bool specialist = false;
  std::string status;  // "booked", "arrived", "no_show" or "cancelled"
  Optional<std::int64_t> visitId;
  Omit<std::string> token;  // the visit's queue token
  Optional<std::int64_t> tokenNo;
  Omit<std::string> expected;  // a token booking's likely time, in the day book only
  bool whatsapp = false;       // the patient agreed to WhatsApp messages
  bool told = false;           // told about leave or a changed timetable
  Optional<std::int64_t> packageId;
  Omit<std::string> packageName;
};
BOOST_DESCRIBE_STRUCT(Appointment, (),
                      (id, patientId, patientName, patientCode, phone, doctorId, day, slot, reason, specialist, status,
                       visitId, token, tokenNo, expected, whatsapp, told, packageId, packageName))

struct BookRequest {
  std::int64_t patientId = 0;  // 0: found by phone, else a new patient
  std::string phone;
  std::string name;
  std::int64_t doctorId = 0;
  std::string day;
  std::string slot;
  std::string reason;
  bool specialist = false;
  std::optional<bool> whatsappConsent;  // absent leaves the patient's answer as it is
  std::optional<std::int64_t> packageId;
};
BOOST_DESCRIBE_STRUCT(BookRequest, (),
                      (patientId, phone, name, doctorId, day, slot, reason, specialist, whatsappConsent, packageId))

struct DaySession {
  std::string starts;
  std::string ends;
  std::int64_t limit = 0;  // 0 is no limit
  std::int64_t taken = 0;  // booked and walk-in
  bool full = false;
};
BOOST_DESCRIBE_STRUCT(DaySession, (), (starts, ends, limit, taken, full))

struct Slot {
  std::string time;
  Optional<Appointment> appointment;  // none: free
};
BOOST_DESCRIBE_STRUCT(Slot, (), (time, appointment))

struct DoctorDay {
  std::int64_t id = 0;
  std::string name;
  std::string speciality;
  std::int64_t slotMinutes = 0;
  std::string booking;
  std::string room;
  std::vector<DaySession> sessions;
  bool ownFee = false;
  Omit<std::string> onLeave;  // "day", "morning" or "evening"
  Optional<std::int64_t> lateMinutes;
  std::vector<Slot> slots;
};
BOOST_DESCRIBE_STRUCT(DoctorDay, (),
                      (id, name, speciality, slotMinutes, booking, room, sessions, ownFee, onLeave, lateMinutes, slots))

struct DayBook {
  std::string day;
  std::string hours;
  std::vector<DoctorDay> doctors;
  std::int64_t booked = 0;  // booked or arrived
  std::int64_t arrived = 0;
};
BOOST_DESCRIBE_STRUCT(DayBook, (), (day, hours, doctors, booked, arrived))

// A stretch of leave: whole days from `from` to `to`, or their mornings (before 14:00) or evenings.
struct Leave {
  std::int64_t id = 0;
  std::int64_t doctorId = 0;
  std::string from;  // "YYYY-MM-DD"
  std::string to;
  std::string part;  // "day", "morning" or "evening"
  std::string reason;
  std::string markedBy;
  std::string markedAt;  // "5 Mar, 9:30 AM"
};
BOOST_DESCRIBE_STRUCT(Leave, (), (id, doctorId, from, to, part, reason, markedBy, markedAt))

// Patients told by WhatsApp, and those the desk has to ring.
struct Told {
  std::int64_t whatsapp = 0;
  std::int64_t phone = 0;
};
BOOST_DESCRIBE_STRUCT(Told, (), (whatsapp, phone))

struct Rebooked {
  Appointment appointment;
  Told told;
};
BOOST_DESCRIBE_STRUCT(Rebooked, (), (appointment, told))

// A patient already waiting today for the doctor, with a token.
struct WaitingPatient {
  std::int64_t visitId = 0;
  std::string patientName;
  std::string phone;
  std::string token;
  std::string reason;
  Optional<std::int64_t> invoiceId;  // the visit's first paid bill
};
BOOST_DESCRIBE_STRUCT(WaitingPatient, (), (visitId, patientName, phone, token, reason, invoiceId))

// A doctor on the desk's board: "in" (until the session's end), "later" (from the next session's
// start), "done", "leave" (leave takes every session of the day) or "off" (no session today).
struct OnDuty {
  std::int64_t id = 0;
  std::string name;
  std::string speciality;
  std::string room;
  std::string status;
  Omit<std::string> until;
  Omit<std::string> from;
  Omit<std::string> onLeave;
  Optional<std::int64_t> lateMinutes;
};
BOOST_DESCRIBE_STRUCT(OnDuty, (), (id, name, speciality, room, status, until, from, onLeave, lateMinutes))

class Appointments {
 public:
  // Without `messages` nobody can be told of leave, delays or moves.
  Appointments(store::DB& db, realtime::Hub& hub, const Reception& reception, const Messages* messages = nullptr);
  Appointments(store::DB& db, realtime::Hub& hub, const Reception& reception, const Clock& clock,
               const Messages* messages = nullptr);

  // Where what the service passes over is logged (else the process's default logger).
  Appointments& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // The hours setting as stored; the default when it is missing or blank.
  std::string ClinicHours(const Ctx& ctx) const;
  // The latest end of the clinic hours on the local day of `day`.
  Time ClosingTime(const Ctx& ctx, Time day) const;
  // Stores the text trimmed, as written, once it parses (ErrClinicHours otherwise).
  void SetClinicHours(const Ctx& ctx, std::string_view text) const;
  // Every doctor's week, by doctor, each in weekday and start order.
  std::map<std::int64_t, std::vector<TimetableSession>> weekSessions(const Ctx& ctx) const;

  // A staff member who sees patients (an inactive one too) with their week and booking settings;
  // ErrNotADoctor for anyone else.
  service::Timetable Timetable(const Ctx& ctx, std::int64_t doctorId) const;
  // Replaces the doctor's week and booking settings whole, then tells the appointment screens;
  // the doctor's bookings the new week leaves outside their hours.
  std::vector<Appointment> SaveTimetable(const Ctx& ctx, std::int64_t doctorId, service::Timetable timetable) const;
  // The doctor's bookings from today on whose time is no longer inside the doctor's hours.
  std::vector<Appointment> Stranded(const Ctx& ctx, std::int64_t doctorId) const;

  // Every doctor's sessions, free slots and bookings of a day ("YYYY-MM-DD"; empty is today).
  service::DayBook DayBook(const Ctx& ctx, std::string_view day) const;
  // Books a time slot, or a token in a session, by the staff member `staffId`.
  Appointment Book(const Ctx& ctx, std::int64_t staffId, const BookRequest& in) const;
  // Turns today's booking into a visit through registration, by the staff member `staffId`.
  Registration Arrive(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const;
  // Moves a booking from one status to another and tells the appointment screens with `kind`;
  // ErrAppointmentNotWaiting when it has moved on already.
  void change(const Ctx& ctx, std::int64_t id, std::string_view from, std::string_view to, const char* kind) const;
  // Marks the bookings of past days still booked as missed; how many.
  std::int64_t CloseDays(const Ctx& ctx) const;

  // One booking; ErrNotFound when there is none.
  Appointment get(const Ctx& ctx, std::int64_t id) const;

  // The doctor's leave not taken back that ends on or after the same date a month ago, by first day.
  std::vector<Leave> Leaves(const Ctx& ctx, std::int64_t doctorId) const;
  // Records leave of the doctor (reads from, to, part and reason of `leave`) by the staff member `staffId`.
  void MarkLeave(const Ctx& ctx, std::int64_t doctorId, std::int64_t staffId, const Leave& leave) const;
  // Takes leave back; ErrNotFound when it is not there or taken back already.
  void RemoveLeave(const Ctx& ctx, std::int64_t leaveId, std::int64_t staffId) const;
  // Sets today's delay of the doctor (0 takes it back) and tells the patients still to be seen.
  Told RunningLate(const Ctx& ctx, std::int64_t doctorId, std::int64_t minutes, std::int64_t staffId) const;

  // Tells the patient of a stranded booking that it cannot be kept, once.
  Told TellStranded(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const;
  // Moves a booking to the doctor's next free time within 91 days and tells the patient; the
  // booking stays as it was when there is none.
  Rebooked Rebook(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const;
  // The doctor's patients waiting today with a token, by token.
  std::vector<WaitingPatient> WaitingFor(const Ctx& ctx, std::int64_t doctorId) const;
  // Gives a patient still waiting today to another doctor.
  void MoveVisit(const Ctx& ctx, std::int64_t visitId, std::int64_t doctorId) const;

  // Every active doctor's standing at `moment` (local clock): in, later, done, on leave or off.
  std::vector<service::OnDuty> OnDuty(const Ctx& ctx, Time moment) const;

  // The reviews asked for from `from` to `to` ("YYYY-MM-DD", both included), of one doctor or of
  // every doctor when `doctorId` is 0, by review date then patient name.
  FollowUpList FollowUpsDue(const Ctx& ctx, std::string_view from, std::string_view to, std::int64_t doctorId) const;
  // The desk's list: from 30 days before today to 7 days after, every doctor.
  FollowUpList FollowUps(const Ctx& ctx) const;

 private:
  // A doctor's sessions of one day before and after leave, which part of it leave takes, and the
  // delay.
  struct DayPlan {
    std::vector<Session> before;
    std::vector<Session> after;
    std::string onLeave;
    std::int64_t lateMinutes = 0;
  };
  // What every doctor's day is made of, read once for a day.
  struct DayPlans {
    std::string hoursText;
    std::vector<Session> hours;
    std::map<std::int64_t, std::vector<TimetableSession>> weeks;
    std::map<std::int64_t, std::vector<std::string>> leaves;
    std::map<std::int64_t, std::int64_t> delays;
    std::chrono::year_month_day date;
    DayPlan of(std::int64_t doctorId) const;
  };
  DayPlans plansOn(const Ctx& ctx, std::string_view day) const;
  // The staff who are active and see patients, by name, with their booking settings.
  struct Doctor {
    DoctorDay day;
    std::int64_t limit = 0;
  };
  std::vector<Doctor> doctors(const Ctx& ctx) const;

  // How an active staff member who sees patients takes bookings; ErrNotADoctor for anyone else.
  DoctorBookingRow bookingOf(const Ctx& ctx, std::int64_t doctorId) const;

  // Why a booking cannot be kept, in the patient's words.
  struct Stranding {
    std::string reason;  // the notice's: "leave" or "timetable"
    std::string doctor;
    std::string why;  // "is away" or "is not in"
    std::string day;
    std::string time;
  };
  Stranding strandedBy(const Ctx& ctx, const Appointment& a) const;
  // Books the same patient with the same doctor at the first free place after the booking's
  // time (or now, once that has gone), over 91 days.
  Appointment bookNextFree(const Ctx& ctx, const Appointment& a, std::int64_t staffId) const;
  // Hands a notice of the booking to the outbox and counts the patient as told or to ring.
  void tell(const Ctx& ctx, std::int64_t appointmentId, std::string_view reason, std::string_view text,
            std::int64_t staffId, Told& counts) const;

  // Bookings matching the pieces of appointment_rows in `form`, in day, slot, token and id order.
  template <typename... A>
  std::vector<Appointment> list(const Ctx& ctx, unsigned form, const A&... args) const;
  // The doctor's bookings of the day that are booked or arrived.
  std::vector<Appointment> liveOn(const Ctx& ctx, store::On on, std::int64_t doctorId, std::string_view day) const;
  void setStatus(const Ctx& ctx, std::int64_t id, std::string_view from, std::string_view to) const;
  // Patients already in the session at `index`: bookings booked or arrived, and walk-ins.
  std::int64_t taken(const Ctx& ctx, store::On on, std::int64_t doctorId, std::string_view day,
                     const std::vector<Session>& sessions, std::size_t index) const;
  // For each session, the doctor's walk-in visits of the day counted in it.
  std::vector<std::int64_t> walkIns(const Ctx& ctx, store::On on, std::int64_t doctorId, std::string_view day,
                                    const std::vector<Session>& sessions) const;
  // The arrival clock times ("HH:MM") of the day's walk-in visits, by doctor; one doctor's when
  // `doctorId` is above 0.
  std::map<std::int64_t, std::vector<std::string>> walkInTimes(const Ctx& ctx, store::On on, std::string_view day,
                                                              std::int64_t doctorId) const;
  // The leave parts of every doctor on leave that day, and each doctor's delay in minutes.
  std::map<std::int64_t, std::vector<std::string>> leavesOn(const Ctx& ctx, std::string_view day) const;
  std::map<std::int64_t, std::int64_t> delaysOn(const Ctx& ctx, std::string_view day) const;
  // A doctor's sessions on a day from the clinic hours and their week, before and after leave.
  std::vector<Session> doctorDayBeforeLeave(const Ctx& ctx, std::int64_t doctorId,
                                            std::chrono::year_month_day day) const;
  std::vector<Session> doctorDay(const Ctx& ctx, std::int64_t doctorId, std::chrono::year_month_day day) const;

  // Passes when no item is given or it is a consultation still on the rate card.
  void checkFeeItem(const Ctx& ctx, std::optional<std::int64_t> itemId) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Reception* reception_;
  const Clock* clock_;
  const Messages* messages_;
  Logger log_;
};

// The calendar day of "YYYY-MM-DD"; ErrNotADate with the day quoted otherwise.
std::chrono::year_month_day dateOf(std::string_view day);

// A booking's day and time as a patient is told them: "Tue 5 Mar" and "at 10:30 AM", or for a
// token booking "(token 4)".
struct BookedWords {
  std::string day;
  std::string time;
};
BookedWords bookedFor(const Appointment& a);

// "10:30 AM" of minutes from midnight.
std::string clock12Of(int minutes);

// The sessions of a clinic-hours text in start order (the stored text keeps the order it was
// written in); ErrClinicHours when it does not read.
std::vector<Session> ParseClinicHours(std::string_view text);

// Validates a timetable and writes it in normal form: times in two-digit form, each session's
// weeks sorted without repeats, all five weeks as every week. The first fault is thrown.
void check(Timetable& t);

// Whether the session runs on the day: its weekday, and one of its weeks of the month (days 1-7
// are week 1, ..., 29-31 week 5) unless it runs every week.
bool runsOn(const TimetableSession& s, std::chrono::year_month_day day);

// A doctor's sessions on a day: the clinic hours when the doctor has no timetable at all,
// otherwise the timetable's sessions of that day in start order (none is a day off).
std::vector<Session> sessionsOn(const std::vector<TimetableSession>& rows, const std::vector<Session>& clinicHours,
                                std::chrono::year_month_day day);

// The slot start times of the sessions, session by session: each slot ends by its session's end.
std::vector<std::string> slotsFor(const std::vector<Session>& sessions, int minutes);

// The index of the session a clock time counts in: the first that ends after it, else the last;
// -1 for an unreadable time or no sessions. Before the first session counts in the first,
// between two in the next.
int sessionOf(const std::vector<Session>& sessions, std::string_view clock);

// Whether the clock time lies inside a session (start included, end excluded).
bool inSessions(const std::vector<Session>& sessions, std::string_view clock);

// Whether the slot is a place to book in the sessions: for a token doctor ("tokens") the start of
// one of them, for a slot doctor one of slotsFor's times.
bool bookable(const std::vector<Session>& sessions, std::string_view booking, int minutes, std::string_view slot);

// The sessions left by a doctor's leave parts of a day: "day" leaves none; "morning" is before
// 14:00 and "evening" from 14:00, and a session across 14:00 keeps the half not on leave.
std::vector<Session> applyLeave(std::vector<Session> sessions, const std::vector<std::string>& parts);

// "HH:MM" of minutes from midnight.
std::string clockText(int minutes);
// Minutes from midnight of "H:MM" or "HH:MM"; nothing when it does not read.
std::optional<int> clockOf(std::string_view text);

}  // namespace sv::service
