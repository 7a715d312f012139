#pragma once
// Clocking in and out by staff number and PIN. Until the first attendance point is made any
// signed-in screen takes a PIN; after that only a point (a browser holding a point key) or the
// person's own approved phone while it is on the clinic's network. Keys are given out once and
// only their hashes are kept. One punch opens a clock-in, or closes the open one within 20 hours;
// clock-in photos from camera points are kept 90 days.

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "modules/documents/uploads.hpp"

namespace sv {
class Ctx;
struct Staff;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

class StaffSettingsService;
struct Shift;
struct Table;

inline const ErrorKind ErrNotAtPoint{
    "clock in at the clinic: this device is not an attendance point, and no phone of yours approved for it is on "
    "the clinic's network. Working away today? Ask to put the day right: on duty away"};
inline const ErrorKind ErrPhoneOwner{"this phone clocks in only its owner"};
inline const ErrorKind ErrOwnPhone{"someone else approves your own phone"};
inline const ErrorKind ErrHavePhone{"you have a phone for clocking in already, or one asked for"};
inline const ErrorKind ErrPhonesOff{"the clinic does not take clocking in on staff's own phones"};
inline const ErrorKind ErrPointName{"name the device, like Front desk PC"};
inline const ErrorKind ErrPhoto{"the photo could not be read"};
inline const ErrorKind ErrDecided{"that is already decided"};

// Where a clocking comes from, as the request shows it.
struct ClockPlace {
  std::string PointKey;  // "X-Attendance-Point"
  std::string PhoneKey;  // "X-Attendance-Phone"
  std::string IP;
  bool OnNetwork = false;  // the address itself is on the clinic's network
  std::string Photo;       // the clock request's photo bytes
};

// What one punch was made with; ids of 0 are none.
struct punchSource {
  std::string Via;  // "screen", "point", "phone" or "device"
  std::int64_t PointID = 0, PhoneID = 0, DeviceID = 0;
  bool WantPhoto = false;
  std::string Photo;
  std::chrono::nanoseconds Repeat{0};  // a punch this soon after an open clock-in changes nothing
};

struct Punch {
  std::string staff;
  std::string direction;  // "in" or "out"
  std::string at;         // RFC 3339, local
  Omit<std::string> shift;
  Optional<std::int64_t> lateMinutes;
  Omit<std::string> hours;
  std::int64_t id = 0;  // the attendance row; not sent
};
BOOST_DESCRIBE_STRUCT(Punch, (), (staff, direction, at, shift, lateMinutes, hours))

struct HereIs {
  bool restricted = false;
  Omit<std::string> point;
  bool camera = false;
  bool photo = false;
  Omit<std::string> phone;
  bool phonesAllowed = false;
};
BOOST_DESCRIBE_STRUCT(HereIs, (), (restricted, point, camera, photo, phone, phonesAllowed))

struct AttendancePoint {
  std::int64_t id = 0;
  std::string name;
  bool hasCamera = false;
  std::string madeBy;
  std::string madeAt;
  Omit<std::string> lastSeen;
};
BOOST_DESCRIBE_STRUCT(AttendancePoint, (), (id, name, hasCamera, madeBy, madeAt, lastSeen))

struct StaffPhone {
  std::int64_t id = 0;
  std::int64_t staffId = 0;
  std::string name;
  std::string device;
  std::string status;
  std::string askedAt;
  Omit<std::string> decidedBy;
};
BOOST_DESCRIBE_STRUCT(StaffPhone, (), (id, staffId, name, device, status, askedAt, decidedBy))

struct AttendanceWhere {
  std::vector<AttendancePoint> points;
  std::vector<StaffPhone> phones;
  bool photo = false;
  bool phonesAllowed = false;
};
BOOST_DESCRIBE_STRUCT(AttendanceWhere, (), (points, phones, photo, phonesAllowed))

// ---- attendance devices and their punches ----
// Biometric devices push each punch under /iclock; a punch is stored as the device sent it and
// filed as the person's attendance once the person's number on the devices is known.

inline const ErrorKind ErrDeviceSerial{"type the device's serial number, from its label or its About screen"};
inline const ErrorKind ErrDeviceName{"name the device, like Front gate"};
inline const ErrorKind ErrDeviceAdded{"a device with that serial number is already added"};
inline const ErrorKind ErrDeviceNumber{"that number on the devices is someone else's"};

struct AttendanceDevice {
  std::int64_t id = 0;
  std::string serial;
  std::string name;
  std::string addedBy;
  std::string addedAt;
  Omit<std::string> lastSeen;
  Omit<std::string> lastPunch;  // the device's own time
  Optional<std::int64_t> clockAhead;  // whole minutes; left out when 0
};
BOOST_DESCRIBE_STRUCT(AttendanceDevice, (), (id, serial, name, addedBy, addedAt, lastSeen, lastPunch, clockAhead))

struct DeviceMatch {
  std::string userNo;
  std::int64_t staffId = 0;
  std::string name;
  Omit<std::string> code;
};
BOOST_DESCRIBE_STRUCT(DeviceMatch, (), (userNo, staffId, name, code))

struct UnmatchedUser {
  std::string userNo;
  std::int64_t punches = 0;
  std::string last;
};
BOOST_DESCRIBE_STRUCT(UnmatchedUser, (), (userNo, punches, last))

struct AttendanceDevices {
  std::vector<AttendanceDevice> devices;
  std::vector<DeviceMatch> matched;
  std::vector<UnmatchedUser> unmatched;
};
BOOST_DESCRIBE_STRUCT(AttendanceDevices, (), (devices, matched, unmatched))

// Rows as stored.
struct DeviceRow {
  std::int64_t id = 0;
  std::string serial;
  std::string name;
  std::string addedBy;
  std::string addedAt;
  std::string lastSeen;
  std::string lastPunch;
  std::int64_t clockAhead = 0;
};
BOOST_DESCRIBE_STRUCT(DeviceRow, (), (id, serial, name, addedBy, addedAt, lastSeen, lastPunch, clockAhead))

struct DeviceNumberRow {
  std::int64_t staffId = 0;
  std::string name;
  std::string employeeCode;
  std::string deviceUser;
};
BOOST_DESCRIBE_STRUCT(DeviceNumberRow, (), (staffId, name, employeeCode, deviceUser))

struct UnfiledPunch {
  std::int64_t id = 0;
  std::int64_t deviceId = 0;
  std::string at;
};
BOOST_DESCRIBE_STRUCT(UnfiledPunch, (), (id, deviceId, at))

// The person a number on the devices stands for.
struct deviceStaff {
  std::int64_t id = 0;
  std::string name;
  std::string code;
};
using DeviceNumbers = std::map<std::string, deviceStaff, std::less<>>;

// The number the devices know an employee code by: its digits alone, in normal form; empty when
// it has none ("EMP-0042" is "42").
std::string codeNumber(std::string_view code);
// Numbers by value when both are whole numbers, else by their text.
bool userNoLess(std::string_view a, std::string_view b);
// By userNoLess, equals kept in their order.
void sortMatches(std::vector<DeviceMatch>& matches);

// Rows as stored.
struct LivePoint {
  std::int64_t id = 0;
  std::string name;
  bool hasCamera = false;
};
BOOST_DESCRIBE_STRUCT(LivePoint, (), (id, name, hasCamera))

struct OpenClockIn {
  std::int64_t id = 0;
  std::string clockIn;
};
BOOST_DESCRIBE_STRUCT(OpenClockIn, (), (id, clockIn))

struct PhoneOf {
  std::int64_t id = 0;
  std::int64_t staffId = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(PhoneOf, (), (id, staffId, status))

struct PhotoRow {
  std::int64_t id = 0;
  std::string photo;
};
BOOST_DESCRIBE_STRUCT(PhotoRow, (), (id, photo))

struct WeeklyOffRow {
  std::int64_t staffId = 0;
  std::int64_t weeklyOff = 0;
};
BOOST_DESCRIBE_STRUCT(WeeklyOffRow, (), (staffId, weeklyOff))

// Staff id to weekday (0 Sunday to 6 Saturday, -1 none fixed) of every record that is not Sunday.
using WeeklyOffMap = std::map<std::int64_t, int>;

// Whether the date is the person's weekly off: Sunday for a person the map does not hold, never
// for one whose offs rotate (-1).
bool isWeeklyOff(const WeeklyOffMap& offs, std::int64_t staffId, std::chrono::year_month_day date);

// The device text as kept: trimmed, then at most 80 bytes ending on a whole UTF-8 character.
std::string phoneDevice(std::string_view text);

// The shift nearest the local time of day `minute` (minutes after midnight): the first whose
// start is closest, and under 3 hours away either way round the clock.
const Shift* nearestShift(const std::vector<Shift>& shifts, int minute);

// ---- The day board, put-right requests, each person's own month and the muster roll ----

inline const ErrorKind ErrFixOwn{"someone else approves your own"};
inline const ErrorKind ErrFixNoOpen{"there is no clock-in that day without a clock-out"};
inline const ErrorKind ErrFixKind{"say what to put right: a missed clock-out, a missed clock-in, or a duty away"};
inline const ErrorKind ErrFixTimes{"the times are on that day, the start before the end, and not later than now"};
inline const ErrorKind ErrFixWhy{"say why"};
inline const ErrorKind ErrDateForm{"a date is like 2026-10-12"};

struct DayRow {
  std::int64_t staffId = 0;
  std::string name;
  std::string role;
  Omit<std::string> shift;
  Omit<std::string> starts, ends;  // "HH:MM"
  Omit<std::string> in, out;       // the first clock-in and the last clock-out, "HH:MM"
  std::string status;
  Optional<std::int64_t> minutes;  // late, early or worked, by the status
  Omit<std::string> note;
  Omit<std::string> via;
  Omit<std::string> flag;
  Optional<std::int64_t> photoId;  // the attendance row whose photo can be fetched
};
BOOST_DESCRIBE_STRUCT(DayRow, (),
                      (staffId, name, role, shift, starts, ends, in, out, status, minutes, note, via, flag, photoId))

struct FixAsk {
  std::int64_t id = 0;
  std::int64_t staffId = 0;
  std::string name;
  std::string day;
  std::string kind;  // "missed_out", "missed_in" or "on_duty"
  Omit<std::string> from, to;  // RFC 3339, local
  std::string why;
  std::string status;  // "asked", "approved" or "refused"
  Omit<std::string> decidedBy;
  Omit<std::string> decidedWhy;
};
BOOST_DESCRIBE_STRUCT(FixAsk, (), (id, staffId, name, day, kind, from, to, why, status, decidedBy, decidedWhy))

// A request as asked: the day "YYYY-MM-DD" and clock times "HH:MM" on it, either may be blank.
struct NewFix {
  std::string day;
  std::string kind;
  std::string from, to;
  std::string why;
};
BOOST_DESCRIBE_STRUCT(NewFix, (), (day, kind, from, to, why))

struct OpenPunch {
  std::int64_t staffId = 0;
  std::string name;
  std::string day;
  std::string in;  // RFC 3339
};
BOOST_DESCRIBE_STRUCT(OpenPunch, (), (staffId, name, day, in))

struct AttendanceDay {
  std::string day;
  std::vector<DayRow> rows;
  std::int64_t on = 0, late = 0, notIn = 0;
  std::vector<FixAsk> fixes;
  std::vector<OpenPunch> open;
};
BOOST_DESCRIBE_STRUCT(AttendanceDay, (), (day, rows, on, late, notIn, fixes, open))

struct MyDay {
  std::string day;
  std::string in;  // RFC 3339
  Omit<std::string> out;
  std::string source;  // "pin", "fix" or "duty"
  Optional<std::int64_t> minutes;
};
BOOST_DESCRIBE_STRUCT(MyDay, (), (day, in, out, source, minutes))

struct MyAttendance {
  std::vector<MyDay> days;
  std::vector<FixAsk> fixes;
};
BOOST_DESCRIBE_STRUCT(MyAttendance, (), (days, fixes))

// Rows as stored; times are stored texts, '' for none.
struct StaffLine {
  std::int64_t id = 0;
  std::string name;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(StaffLine, (), (id, name, role))

struct BoardPunch {
  std::int64_t id = 0;
  std::int64_t staffId = 0;
  std::string clockIn, clockOut;
  std::int64_t shiftId = 0;
  std::string via, source;
  std::string pointName, deviceName;  // '' when the row names none, or it is gone
  std::string flag;
  bool hasPhoto = false;
};
BOOST_DESCRIBE_STRUCT(BoardPunch, (),
                      (id, staffId, clockIn, clockOut, shiftId, via, source, pointName, deviceName, flag, hasPhoto))

struct AssignedShift {
  std::int64_t staffId = 0;
  std::int64_t shiftId = 0;
};
BOOST_DESCRIBE_STRUCT(AssignedShift, (), (staffId, shiftId))

struct OpenRow {
  std::int64_t staffId = 0;
  std::string name;
  std::string day;
  std::string clockIn;
};
BOOST_DESCRIBE_STRUCT(OpenRow, (), (staffId, name, day, clockIn))

struct FixRow {
  std::int64_t id = 0;
  std::int64_t staffId = 0;
  std::string name;
  std::string day;
  std::string kind;
  std::string fromAt, toAt;
  std::string why;
  std::string status;
  std::string decidedBy;
  std::string decidedWhy;
};
BOOST_DESCRIBE_STRUCT(FixRow, (), (id, staffId, name, day, kind, fromAt, toAt, why, status, decidedBy, decidedWhy))

struct MyRow {
  std::string day;
  std::string clockIn, clockOut;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(MyRow, (), (day, clockIn, clockOut, source))

struct PresentRow {
  std::int64_t staffId = 0;
  std::string day;
};
BOOST_DESCRIBE_STRUCT(PresentRow, (), (staffId, day))

// A clock-in open this long is left open: the next punch opens a new one, and the board lists it.
inline constexpr std::chrono::hours OpenFor{20};

// Staff id to the name of the leave kind they are on.
using LeaveMap = std::map<std::int64_t, std::string>;
// Who is on leave on the day "YYYY-MM-DD".
using LeaveLookup = std::function<LeaveMap(std::string_view day)>;

// The shift's start and end on the local date `day` (a local midnight): an end not after the
// start is on the next day. Nothing when its times do not read.
std::optional<std::pair<Time, Time>> shiftTimes(const Shift& s, Time day);


class Attendance {
 public:
  // `photos` is the folder the clock-in photos are kept in; empty, photos are refused.
  Attendance(store::DB& db, std::string photos, const StaffSettingsService& settings, Logger log,
             const sv::Clock& clock = systemClock)
      : db_(&db), photos_(std::move(photos)), settings_(&settings), log_(std::move(log)), clock_(&clock) {}

  // ---- attendance devices and their punches (attendance_devices.cpp) ----
  // The hosted edition keeps each live serial in the registry, so that a push finds its clinic.
  Attendance& WithRegistry(bool hosted) {
    hosted_ = hosted;
    return *this;
  }
  AttendanceDevices Devices(const Ctx& ctx) const;
  void AddDevice(const Ctx& ctx, std::string_view serial, std::string_view name, const Staff& by) const;
  // ErrNotFound for no live device of that id.
  void RemoveDevice(const Ctx& ctx, std::int64_t id) const;
  // The live device of the serial (trimmed, any case), stamped as heard from `address`; 0 for none.
  std::int64_t DeviceHeard(const Ctx& ctx, std::string_view serial, std::string_view address) const;
  // Stores the punch lines of an ATTLOG push, once each, then files what it can: the number of
  // lines taken. A failure stores nothing of the push; the device sends it again.
  std::int64_t TakePunches(const Ctx& ctx, std::int64_t deviceId, std::string_view text) const;
  // Files every unfiled punch whose number is known, each once, however many filings run at once.
  void FileDevicePunches(const Ctx& ctx) const;
  // Gives the person the number and files their waiting punches.
  void MatchDeviceUser(const Ctx& ctx, std::string_view userNo, std::int64_t staffId) const;
  DeviceNumbers deviceNumbers(const Ctx& ctx) const;
  // punchAt on the caller's transaction, with the person's shift read before it began (the first
  // read of the staff settings writes their built-in kinds in a transaction of its own).
  Punch punchOn(const Ctx& ctx, store::On on, Time at, const Staff& who, const punchSource& src,
                const std::optional<Shift>& shift, bool assigned) const;

  AttendanceWhere Where(const Ctx& ctx) const;
  void SetWhere(const Ctx& ctx, bool photo, bool phones) const;
  std::string MakePoint(const Ctx& ctx, std::string_view name, bool hasCamera, std::string_view ip,
                        const Staff& by) const;
  void RemovePoint(const Ctx& ctx, std::int64_t id, const Staff& by) const;
  HereIs Here(const Ctx& ctx, std::string_view pointKey, std::string_view phoneKey, std::string_view ip) const;
  std::string AskPhone(const Ctx& ctx, std::string_view device, const Staff& by) const;
  void DecidePhone(const Ctx& ctx, std::int64_t id, std::string_view status, const Staff& by) const;
  // Refuses a place the person may not clock in from; writes nothing but the point's stamp.
  void CheckPlace(const Ctx& ctx, std::int64_t staffId, const ClockPlace& place) const;
  Punch Clock(const Ctx& ctx, const Staff& who, const ClockPlace& place) const;
  // One punch at `at`: closes the person's open clock-in of the last 20 hours, or opens one.
  Punch punchAt(const Ctx& ctx, Time at, const Staff& who, const punchSource& src) const;
  Opened AttendancePhoto(const Ctx& ctx, std::int64_t id) const;
  // Deletes the clock-in photos older than 90 days and clears their rows' paths.
  void ForgetPhotos(const Ctx& ctx) const;

  static WeeklyOffMap WeeklyOffs(const Ctx& ctx, store::DB& db);

  // ---- The day board, put-right requests, each person's own month and the muster roll ----
  // The board of the date "YYYY-MM-DD", or of today when the text is no date; `onLeave` is who
  // is on leave that same day.
  AttendanceDay Day(const Ctx& ctx, std::string_view day, const LeaveMap& onLeave) const;
  // The latest 200 requests, newest first, narrowed to a status and to a person when given.
  std::vector<FixAsk> Fixes(const Ctx& ctx, std::string_view status, std::int64_t staffId) const;
  FixAsk AskFix(const Ctx& ctx, const Staff& by, const NewFix& fix) const;
  // Approves or refuses once, by someone other than the asker; an approval changes the
  // attendance in the same transaction, or nothing changes at all.
  void Decide(const Ctx& ctx, std::int64_t id, bool approve, std::string_view why, const Staff& by) const;
  MyAttendance Mine(const Ctx& ctx, std::int64_t staffId, std::string_view month) const;
  // The local midnights that begin the month "YYYY-MM" (this month when blank) and the next.
  std::pair<Time, Time> monthRange(std::string_view month) const;
  // The month's register of the whole staff, one letter a person a day, for the report shelf.
  // `onLeave` (none: nobody) is asked at most once for each day.
  Table Muster(const Ctx& ctx, std::string_view month, const LeaveLookup& onLeave) const;

 private:
  struct Place {
    std::string via;
    std::int64_t pointId = 0, phoneId = 0;
    bool camera = false;
  };
  bool flag(const Ctx& ctx, std::string_view key) const;
  std::optional<LivePoint> point(const Ctx& ctx, std::string_view key, std::string_view ip) const;
  bool restricted(const Ctx& ctx) const;
  Place resolvePlace(const Ctx& ctx, std::int64_t staffId, const ClockPlace& place) const;
  bool sameNetworkAsAPoint(const Ctx& ctx, std::string_view ip) const;
  std::optional<Shift> shiftOf(const Ctx& ctx, std::int64_t staffId, Time at, bool& assigned) const;
  std::string savePhoto(std::int64_t staffId, std::string_view bytes) const;

  store::DB* db_;
  std::string photos_;
  const StaffSettingsService* settings_;
  Logger log_;
  const sv::Clock* clock_;
  bool hosted_ = false;
};

}  // namespace sv::service
