#pragma once
// When each doctor can be seen: the clinic's one set of opening hours (the setting
// appointments.hours), which every doctor without a timetable follows every day, and a doctor's
// own weekly timetable (doctor_sessions), sessions on weekdays, optionally only in some weeks of
// the month. The staff row holds how the doctor takes bookings and the doctor's own fees. The
// session arithmetic below is what the appointment book builds on.
//
// Clock times are "HH:MM" on the 24-hour clock in the clinic's zone; two-digit fields make text
// order equal time order, so they are compared as text where that is enough.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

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

class Appointments {
 public:
  Appointments(store::DB& db, realtime::Hub& hub);

  // The hours setting as stored; the default when it is missing or blank.
  std::string ClinicHours(const Ctx& ctx) const;
  // The latest end of the clinic hours on the local day of `day`.
  Time ClosingTime(const Ctx& ctx, Time day) const;
  // Stores the text trimmed, as written, once it parses (ErrClinicHours otherwise).
  void SetClinicHours(const Ctx& ctx, std::string_view text) const;

  // A staff member who sees patients (an inactive one too) with their week and booking settings;
  // ErrNotADoctor for anyone else.
  service::Timetable Timetable(const Ctx& ctx, std::int64_t doctorId) const;
  // Replaces the doctor's week and booking settings whole, then tells the appointment screens.
  void SaveTimetable(const Ctx& ctx, std::int64_t doctorId, service::Timetable timetable) const;

 private:
  // Every doctor's week, by doctor, each in weekday and start order.
  std::map<std::int64_t, std::vector<TimetableSession>> weekSessions(const Ctx& ctx) const;
  // Passes when no item is given or it is a consultation still on the rate card.
  void checkFeeItem(const Ctx& ctx, std::optional<std::int64_t> itemId) const;

  store::DB* db_;
  realtime::Hub* hub_;
};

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

}  // namespace sv::service
