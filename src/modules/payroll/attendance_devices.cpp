// Attendance devices: the owner's list, adding and removing a device, a device heard, its ATTLOG
// pushes stored once each, and the filing of stored punches as attendance once each person's
// number on the devices is known.
#include <algorithm>
#include <charconv>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/payroll/attendance.hpp"
#include "modules/payroll/queries.hpp"
#include "modules/payroll/staff_records.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"

namespace sv::service {

namespace {

using namespace std::chrono_literals;

// A longer line ends the reading of a push: no device sends one.
constexpr std::size_t MaxPunchLine = 64 << 10;
// A second punch this soon after an open clock-in is the same punch again.
constexpr auto PunchRepeat = 2min;
// A device clock this far ahead, or less, is shown as right.
constexpr auto AheadShown = 5min;
constexpr std::string_view FilingCounter = "device filing";
constexpr std::string_view EarlierNote = "earlier than what was already recorded";
// The waiting punches read at a time (the LIMIT of device_punches_waiting).
constexpr std::size_t FilingPage = 500;

bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

bool wholeNumberText(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigitByte); }

// Times "YYYY-MM-DD HH:MM:SS" on the local clock, exactly. The clinic's zone keeps no summer time,
// so a moment is its day's local midnight and the time of day; the lines of one push mostly share
// a day, whose midnight is worked out once.
class DeviceClock {
 public:
  std::optional<Time> read(std::string_view text) {
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    for (std::size_t i : {11, 12, 14, 15, 17, 18})
      if (!isDigitByte(text[i])) return std::nullopt;
    auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int h = two(11), m = two(14), s = two(17);
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    if (text.substr(0, 10) != day_) {
      day_.assign(text.substr(0, 10));
      midnight_ = startOfDay(day_);
    }
    if (!midnight_) return std::nullopt;
    return *midnight_ + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  }

 private:
  std::string day_;
  std::optional<Time> midnight_;
};

// The verify code as a whole number; 0 when it is none.
std::int64_t verifyCode(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

std::string deviceStamp(std::string_view stored) {
  const auto t = ParseSQLTime(stored);
  return t ? RFC3339(*t) : std::string();
}

// A serial a device can send in a query and a person can type: 4 to 40 bytes, none of them a
// blank or a character of the query's own syntax.
bool serialReads(std::string_view serial) {
  return serial.size() >= 4 && serial.size() <= 40 && serial.find_first_of(" \t&?=/") == std::string_view::npos;
}

std::optional<std::int64_t> staffOrNull(std::int64_t id) { return id ? std::optional(id) : std::nullopt; }

}  // namespace

std::string codeNumber(std::string_view code) {
  std::string digits;
  for (char c : code)
    if (isDigitByte(c)) digits.push_back(c);
  return digits.empty() ? digits : normalUserNo(digits);
}

bool userNoLess(std::string_view a, std::string_view b) {
  if (wholeNumberText(a) && wholeNumberText(b)) {
    // Normal forms have no leading zeros: the shorter is the smaller, then the text decides.
    const auto ta = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const auto tb = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (ta.size() != tb.size()) return ta.size() < tb.size();
    return ta < tb;
  }
  return a < b;
}

void sortMatches(std::vector<DeviceMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(),
                   [](const DeviceMatch& x, const DeviceMatch& y) { return userNoLess(x.userNo, y.userNo); });
}

DeviceNumbers Attendance::deviceNumbers(const Ctx& ctx) const {
  DeviceNumbers explicitly, byCode;
  for (auto& r : db_->All(ctx, q::device_numbers)) {
    deviceStaff who{.id = r.staffId, .name = std::move(r.name), .code = r.employeeCode};
    if (auto own = normalUserNo(r.deviceUser); !own.empty())
      explicitly.insert_or_assign(std::move(own), std::move(who));  // a later claim wins
    else if (auto number = codeNumber(r.employeeCode); !number.empty())
      byCode.try_emplace(std::move(number), std::move(who));  // the first holder keeps it
  }
  // A code's number stands only where nobody claims that number outright.
  explicitly.merge(byCode);
  return explicitly;
}

AttendanceDevices Attendance::Devices(const Ctx& ctx) const {
  AttendanceDevices out;
  for (auto& r : db_->All(ctx, q::devices_live)) {
    AttendanceDevice d{.id = r.id,
                       .serial = std::move(r.serial),
                       .name = std::move(r.name),
                       .addedBy = std::move(r.addedBy),
                       .addedAt = deviceStamp(r.addedAt),
                       .lastSeen = deviceStamp(r.lastSeen),
                       .lastPunch = std::move(r.lastPunch)};
    if (r.clockAhead != 0) d.clockAhead = r.clockAhead;
    out.devices.push_back(std::move(d));
  }
  for (auto& [number, who] : deviceNumbers(ctx))
    out.matched.push_back({.userNo = number, .staffId = who.id, .name = who.name, .code = who.code});
  sortMatches(out.matched);
  out.unmatched = db_->All(ctx, q::device_unmatched);
  // By the number's bytes, whatever the database's collation.
  std::sort(out.unmatched.begin(), out.unmatched.end(),
            [](const UnmatchedUser& x, const UnmatchedUser& y) { return x.userNo < y.userNo; });
  return out;
}

void Attendance::AddDevice(const Ctx& ctx, std::string_view typed, std::string_view name, const Staff& by) const {
  const auto serial = store::normaliseSerial(typed);
  name = trimSpace(name);
  if (!serialReads(serial)) throw refuse(ErrDeviceSerial, 400);
  if (name.empty()) throw refuse(ErrDeviceName, 400);
  if (db_->Maybe<std::int64_t>(ctx, q::device_live_of_serial, serial)) throw refuse(ErrDeviceAdded, 409);
  try {
    db_->InTx(ctx, [&](store::Tx& t) {
      store::On tx(*db_, t);
      if (hosted_) store::AddDeviceSerial(ctx, tx, serial);
      tx.Exec(ctx, q::device_insert, serial, name, staffOrNull(by.id), clock_->now());
    });
  } catch (const std::exception& e) {
    // Another clinic holds the serial, or another adding of it came first.
    if (store::IsUniqueViolation(e)) throw refuse(ErrDeviceAdded, 409);
    throw;
  }
}

void Attendance::RemoveDevice(const Ctx& ctx, std::int64_t id) const {
  db_->InTx(ctx, [&](store::Tx& t) {
    store::On tx(*db_, t);
    const auto serial = tx.Maybe<std::string>(ctx, q::device_live_serial, id);
    if (!serial) throw Error(ErrNotFound);
    if (hosted_) store::ForgetDeviceSerial(ctx, tx, *serial);
    if (tx.Exec(ctx, q::device_remove, clock_->now(), id).rowsAffected == 0) throw Error(ErrNotFound);
  });
}

std::int64_t Attendance::DeviceHeard(const Ctx& ctx, std::string_view serial, std::string_view address) const {
  const auto id = db_->Maybe<std::int64_t>(ctx, q::device_live_of_serial, store::normaliseSerial(serial));
  if (!id) return 0;
  orNone(ctx, log_, "stamping a device as heard", {AnyFault},
         [&] { db_->Exec(ctx, q::device_heard, clock_->now(), address, *id); });
  return *id;
}

std::int64_t Attendance::TakePunches(const Ctx& ctx, std::int64_t deviceId, std::string_view text) const {
  const Time now = clock_->now();
  std::int64_t taken = 0;
  std::chrono::nanoseconds lead{0};
  // One transaction for the push: all of it is stored, or none and the device sends it again.
  db_->InTx(ctx, [&](store::Tx& tx) {
    DeviceClock times;
    std::vector<std::string_view> fields;
    while (!text.empty()) {
      const auto end = text.find('\n');
      const auto line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (line.size() > MaxPunchLine) break;
      fields = splitOn(trimSpace(line), '\t');
      if (fields.size() < 2) continue;
      const auto user = normalUserNo(fields[0]);
      const auto atText = trimSpace(fields[1]);
      const auto at = times.read(atText);
      if (user.empty() || !at) continue;
      const auto verify = fields.size() > 3 ? verifyCode(trimSpace(fields[3])) : 0;
      tx.Exec(ctx, q::device_punch_insert, deviceId, user, atText, verify);
      ++taken;
      lead = std::max(lead, *at - now);
    }
  });
  if (taken > 0) {
    const auto ahead = lead > AheadShown ? std::chrono::floor<std::chrono::minutes>(lead).count() : 0;
    orNone(ctx, log_, "recording how far a device's clock runs ahead", {AnyFault},
           [&] { db_->Exec(ctx, q::device_clock_ahead, ahead, deviceId); });
  }
  FileDevicePunches(ctx);
  return taken;
}

void Attendance::FileDevicePunches(const Ctx& ctx) const {
  // Each person has one number, and only a person's own punches decide how theirs are filed: the
  // known numbers are taken one by one, each one's waiting punches in time order. Numbers nobody
  // has are never read, however many of their punches wait.
  DeviceClock times;
  for (const auto& [number, person] : deviceNumbers(ctx)) {
    Staff who;
    who.id = person.id;
    who.name = person.name;
    std::string afterAt;
    std::int64_t afterId = 0;
    for (;;) {
      const auto page = db_->All(ctx, q::device_punches_waiting, number, afterAt, afterAt, afterId);
      for (const auto& p : page) {
        afterAt = p.at;
        afterId = p.id;
        const auto at = times.read(p.at);
        if (!at) continue;  // left unfiled
        bool assigned = false;
        const auto shift = shiftOf(ctx, who.id, *at, assigned);
        // Claimed and filed in one transaction, one filing at a time: a punch reaches punchAt once.
        db_->InTx(ctx, [&](store::Tx& t) {
          store::LockCounter(ctx, t, FilingCounter);
          store::On tx(*db_, t);
          if (tx.Exec(ctx, q::device_punch_claim, who.id, p.id).rowsAffected == 0) return;
          if (tx.Value<std::int64_t>(ctx, q::device_attendance_later, who.id, *at, *at) > 0) {
            tx.Exec(ctx, q::device_punch_note, EarlierNote, p.id);
            return;
          }
          const auto punch = punchOn(ctx, tx, *at, who, {.Via = "device", .DeviceID = p.deviceId, .Repeat = PunchRepeat},
                                     shift, assigned);
          if (punch.id) tx.Exec(ctx, q::device_punch_filed, punch.id, p.id);
        });
      }
      if (page.size() < FilingPage) break;
    }
  }
}

void Attendance::MatchDeviceUser(const Ctx& ctx, std::string_view typed, std::int64_t staffId) const {
  const auto number = normalUserNo(typed);
  if (number.empty()) throw refuse(ErrDeviceNumber, 409);
  db_->Value<std::string>(ctx, q::record_staff_name, staffId);  // ErrNotFound for no such person
  const auto numbers = deviceNumbers(ctx);
  if (const auto held = numbers.find(number); held != numbers.end() && held->second.id != staffId) {
    const auto own = db_->Maybe<std::string>(ctx, q::device_user_of, held->second.id).value_or("");
    if (normalUserNo(own) == number) throw refuse(ErrDeviceNumber, 409);
  }
  db_->InTx(ctx, [&](store::Tx& tx) {
    if (tx.Exec(ctx, q::device_user_set, number, staffId).rowsAffected == 0)
      tx.Exec(ctx, q::device_user_insert, staffId, number);
  });
  FileDevicePunches(ctx);
}

}  // namespace sv::service
