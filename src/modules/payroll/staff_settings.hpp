#pragma once
// The clinic's staff settings: its working shifts (the ward's morning, evening and night shifts
// among them, running back to back round the clock), its kinds of leave with their yearly
// allowances, and its holidays; and the ward shifts the observation chart takes its shifts and
// chart days from.
//
// Until the clinic saves shifts of its own the built-in set is shown and nothing is written; the
// built-in kinds of leave are written the first time the settings are read. Shifts and kinds of
// leave are made inactive, not deleted, because attendance, employment and leave rows point at
// them; only a replaced ward shift that no employment record names is deleted, where the
// database's references allow it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

// The refusals of a save or a holiday; each is answered 400 with its text.
inline const ErrorKind ErrShiftTime{"a shift starts and ends at a time like 08:00"};
inline const ErrorKind ErrShiftName{"give each shift a name"};
inline const ErrorKind ErrShiftGrace{"grace is 0 to 120 minutes"};
inline const ErrorKind ErrWardShifts{
    "the ward's morning, evening and night shifts run back to back round the clock: each ends when the next begins"};
inline const ErrorKind ErrLeaveKind{"give each kind of leave a name, and its days a year from 0 to 400"};
inline const ErrorKind ErrHoliday{"a holiday is a day, like 2026-10-20, with a name"};

struct Shift {
  std::int64_t id = 0;  // 0 for a built-in shift not saved yet
  std::string kind;     // "morning", "evening", "night" (the ward's three) or "other"
  std::string name;
  std::string starts;  // "HH:MM", local
  std::string ends;    // earlier than starts: the shift crosses midnight
  std::int64_t graceMinutes = 0;
  bool isNight = false;
};
BOOST_DESCRIBE_STRUCT(Shift, (), (id, kind, name, starts, ends, graceMinutes, isNight))

struct LeaveKind {
  std::int64_t id = 0;
  std::string name;
  std::int64_t daysAYear = 0;
  std::int64_t carryOver = 0;
  bool paid = false;
  bool encashed = false;          // days not taken are paid out when the person leaves
  Omit<std::string> special;      // "", "comp_off" or "lop"
};
BOOST_DESCRIBE_STRUCT(LeaveKind, (), (id, name, daysAYear, carryOver, paid, encashed, special))

struct Holiday {
  std::int64_t id = 0;
  std::string day;  // "YYYY-MM-DD"
  std::string name;
  bool clinicOpen = false;  // open: those who work that day earn a day off; else the clinic is closed
};
BOOST_DESCRIBE_STRUCT(Holiday, (), (id, day, name, clinicOpen))

struct StaffSettings {
  std::vector<Shift> shifts;          // active, by position then id
  std::vector<LeaveKind> leaveKinds;  // active, by position then id
  std::vector<Holiday> holidays;      // all, by day
  bool saved = false;                 // false while the built-in shifts are shown
};
BOOST_DESCRIBE_STRUCT(StaffSettings, (), (shifts, leaveKinds, holidays, saved))

// A time of day "HH:MM" (blanks around it allowed; an hour of one or two digits, 0 to 23; two
// digits of minutes) as minutes after midnight; nothing when it does not read.
std::optional<int> clock(std::string_view text);

// The starts of the ward's morning, evening and night shifts, in minutes after local midnight.
// Each ward shift runs until the next one starts.
struct WardShifts {
  int morning = 480;
  int evening = 840;
  int night = 1200;

  // "morning", "evening" or "night": the shift whose window holds the local minute of `t`; a
  // moment exactly at a start belongs to the shift that starts then.
  std::string_view Of(Time t) const;
  // The moment the chart day of `t` began: the morning start on t's local date, or on the day
  // before when `t` is earlier than that.
  Time DayOf(Time t) const;
};

// A saved ward shift's kind and start, as WardShiftsOf reads them.
struct WardStart {
  std::string kind, starts;
};
BOOST_DESCRIBE_STRUCT(WardStart, (), (kind, starts))

// The clinic's ward shifts; the built-in three whenever the saved ones cannot be read whole.
// Never fails, except when the request's context has ended.
WardShifts WardShiftsOf(const Ctx& ctx, store::DB& db, const Logger& log);

class StaffSettingsService {
 public:
  StaffSettingsService(store::DB& db, Logger log) : db_(&db), log_(std::move(log)) {}

  // The settings as shown, writing the built-in kinds of leave on the clinic's first read.
  StaffSettings Get(const Ctx& ctx) const;
  // Replaces the shifts and kinds of leave (the holidays and `saved` sent are ignored) after
  // checking every one; nothing is written when one is refused. Answers with a fresh Get.
  StaffSettings Save(const Ctx& ctx, StaffSettings in) const;
  // Adds a holiday, or rewrites the one on that day; the id sent is ignored.
  StaffSettings AddHoliday(const Ctx& ctx, Holiday in) const;
  // Deletes the holiday; an unknown id is no error.
  StaffSettings RemoveHoliday(const Ctx& ctx, std::int64_t id) const;
  // The active kinds of leave, by position then id.
  std::vector<LeaveKind> leaveKinds(const Ctx& ctx) const;

 private:
  store::DB* db_;
  Logger log_;
};

}  // namespace sv::service
