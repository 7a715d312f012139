/*
 * Decides where a person may clock in from, records the punch, and looks after the points, phones
 * and photos this rests on. Clock first resolves the place to a point, a phone or a plain screen,
 * then punchAt finds the shift and punchOn opens or closes a clock-in under a lock on the staff
 * member. Point and phone keys are looked up by their hash. Recognising a point also stamps it as
 * seen, and a phone's network check relies on those stamps. Two settings, for photos and for
 * phones, steer several of these methods.
 */
#include "modules/payroll/attendance.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "auth/keys.hpp"
#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "domain/records.hpp"
#include "modules/payroll/staff_settings.hpp"
#include "modules/payroll/queries.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "store/value.hpp"

namespace sv::service {

namespace {

using std::chrono::minutes;

constexpr auto PhotosKept = std::chrono::hours(24 * 90);
// In bytes, 400 KiB; a photo of exactly this size is still taken.
constexpr std::size_t PhotoLimit = 409'600;
constexpr std::size_t DeviceBytes = 80;

// Minutes after local midnight, 0 to 1439: 09:30 is 570.
int minuteOfDay(Time t) {
  const auto p = localParts(t);
  return p.hour * 60 + p.minute;
}

// The shift's start on the local date of `day` (a local midnight).
Time startOn(Time day, int startMinute) { return day + minutes(startMinute); }

}  // namespace

bool isWeeklyOff(const WeeklyOffMap& offs, std::int64_t staffId, std::chrono::year_month_day date) {
  const auto it = offs.find(staffId);
  const int off = it == offs.end() ? 0 : it->second;
  if (off < 0) return false;
  // c_encoding counts Sunday as 0 up to Saturday as 6, the same numbering the map uses, so the two
  // compare directly.
  return static_cast<int>(std::chrono::weekday(std::chrono::sys_days(date)).c_encoding()) == off;
}

std::string phoneDevice(std::string_view text) {
  text = trimSpace(text);
  if (text.size() <= DeviceBytes) return std::string(text);
  // The text is longer than the limit here, so text[end] exists. With a three-byte character in
  // bytes 79 to 81, byte 80 is a continuation, the cut moves back to 79 and the whole character is
  // dropped.
  std::size_t end = DeviceBytes;
  // Back off continuation bytes so the cut falls before a character, never inside one.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

const Shift* nearestShift(const std::vector<Shift>& shifts, int minute) {
  const Shift* best = nullptr;
  // Doubles as the limit: the comparison below is strict, so a start exactly 180 minutes away does
  // not match, and of two equally near shifts the earlier in the list wins. The pointer returned
  // points into the caller's vector and lasts no longer than it.
  int bestD = 180;
  for (const auto& s : shifts) {
    const auto start = clock(s.starts);
    if (!start) continue;
    int d = std::abs(minute - *start);
    // Goes the short way round midnight: 23:50 against a 00:10 start is 1420 minutes apart one
    // way, so it counts as 20.
    if (d > 720) d = 1440 - d;
    if (d < bestD) {
      best = &s;
      bestD = d;
    }
  }
  return best;
}

WeeklyOffMap Attendance::WeeklyOffs(const Ctx& ctx, store::DB& db) {
  // Unread, everyone is off on Sundays: the day board and the muster roll still draw.
  WeeklyOffMap out;
  orNone(ctx, Logger(), "reading the weekly offs", {AnyFault}, [&] {
    for (const auto& r : db.All(ctx, q::attendance_weekly_offs)) out[r.staffId] = static_cast<int>(r.weeklyOff);
  });
  return out;
}

// A setting that was never stored counts as off, as does any value but "on".
bool Attendance::flag(const Ctx& ctx, std::string_view key) const {
  return store::getSetting(ctx, *db_, key).value_or("off") == "on";
}

// A lookup with a side effect: a recognised point is stamped with the time and, when known, the
// address. A blank key returns before any query.
std::optional<LivePoint> Attendance::point(const Ctx& ctx, std::string_view key, std::string_view ip) const {
  if (trimSpace(key).empty()) return std::nullopt;
  auto p = db_->Maybe(ctx, q::attendance_point_of_key, auth::keyHash(key));
  if (!p) return p;
  const Time now = clock_->now();
  if (ip.empty())
    db_->Exec(ctx, q::attendance_point_seen, now, p->id);
  else
    db_->Exec(ctx, q::attendance_point_stamp, now, ip, p->id);
  return p;
}

bool Attendance::restricted(const Ctx& ctx) const {
  return db_->Value<std::int64_t>(ctx, q::attendance_points_live) > 0;
}

bool Attendance::sameNetworkAsAPoint(const Ctx& ctx, std::string_view ip) const {
  if (trimSpace(ip).empty()) return false;
  // The address matches if a point was stamped with it in the last 10 minutes, so at 09:30 the
  // query looks back to 09:20. This depends on the points calling in through point().
  return db_->Value<std::int64_t>(ctx, q::attendance_point_near, ip, clock_->now() - minutes(10)) > 0;
}

// Tries the strongest evidence first: a point key, then an approved phone, then a plain screen. A
// point therefore wins even when a phone key is sent too. An unknown key is not an error by
// itself; it falls through to the next choice.
Attendance::Place Attendance::resolvePlace(const Ctx& ctx, std::int64_t staffId, const ClockPlace& place) const {
  if (auto p = point(ctx, place.PointKey, place.IP))
    return {.via = "point", .pointId = p->id, .camera = p->hasCamera};
  if (!trimSpace(place.PhoneKey).empty() && flag(ctx, "attendance.phones")) {
    if (auto phone = db_->Maybe(ctx, q::staff_phone_approved_of_key, auth::keyHash(place.PhoneKey))) {
      // Someone else's phone is refused outright, even where a plain screen would have been
      // accepted.
      if (phone->staffId != staffId) throw refuse(ErrPhoneOwner, 403);
      if (place.OnNetwork || sameNetworkAsAPoint(ctx, place.IP)) return {.via = "phone", .phoneId = phone->id};
    }
  }
  // Reached also by the person's own phone when it is off the network. With no live point it still
  // passes as a screen.
  if (restricted(ctx)) throw refuse(ErrNotAtPoint, 403);
  return {.via = "screen"};
}

// Takes the same path as Clock, so both refuse for the same reasons; the place itself is not
// needed.
void Attendance::CheckPlace(const Ctx& ctx, std::int64_t staffId, const ClockPlace& place) const {
  resolvePlace(ctx, staffId, place);
}

Punch Attendance::Clock(const Ctx& ctx, const Staff& who, const ClockPlace& place) const {
  const auto at = resolvePlace(ctx, who.id, place);
  const Time now = clock_->now();
  // A photo is wanted only when the place is a point, that point has a camera and the setting is
  // on. Repeat stays 0, so a second punch from here closes the clock-in however soon it comes.
  punchSource src{.Via = at.via,
                  .PointID = at.pointId,
                  .PhoneID = at.phoneId,
                  .WantPhoto = at.via == "point" && at.camera && flag(ctx, "attendance.photo"),
                  .Photo = place.Photo};
  return punchAt(ctx, now, who, src);
}

// The person's own shift is sought among the current settings, then by id in the database in case
// the settings no longer list it. Failing both, the nearest start is used. `assigned` tells
// punchOn whether lateness may be counted, so a merely guessed shift marks nobody late.
std::optional<Shift> Attendance::shiftOf(const Ctx& ctx, std::int64_t staffId, Time at, bool& assigned) const {
  const auto shifts = settings_->Get(ctx).shifts;
  const auto own = db_->Maybe<std::int64_t>(ctx, q::attendance_employment_shift, staffId).value_or(0);
  assigned = own != 0;
  if (assigned) {
    for (const auto& s : shifts)
      if (s.id == own) return s;
    if (auto s = db_->Maybe(ctx, q::attendance_shift_by_id, own)) return s;
  }
  // Copied into the result, since the pointer refers to the local list.
  if (const auto* s = nearestShift(shifts, minuteOfDay(at))) return *s;
  return std::nullopt;
}

std::string Attendance::savePhoto(std::int64_t staffId, std::string_view bytes) const {
  // No bytes is not an error: the empty path makes punchOn flag the punch "no photo". Bytes that
  // are present but unusable are refused.
  if (bytes.empty()) return {};
  // FF D8 FF are the bytes a JPEG begins with; the sender's word for the type is not asked.
  if (bytes.size() > PhotoLimit || bytes.size() < 3 || photos_.empty() ||
      bytes.substr(0, 3) != std::string_view("\xFF\xD8\xFF", 3))
    throw refuse(ErrPhoto, 400);
  std::istringstream body{std::string(bytes)};
  return writeUpload(photos_, fmt::format("clock-{}", staffId), "photo.jpg", body, *clock_).path;
}

Punch Attendance::punchAt(const Ctx& ctx, Time at, const Staff& who, const punchSource& src) const {
  // The shift is read before the punch's transaction: it does not depend on the open clock-in.
  bool assigned = false;
  const auto shift = shiftOf(ctx, who.id, at, assigned);
  return punchOn(ctx, *db_, at, who, src, shift, assigned);
}

Punch Attendance::punchOn(const Ctx& ctx, store::On on, Time at, const Staff& who, const punchSource& src,
                          const std::optional<Shift>& shift, bool assigned) const {
  Punch out{.staff = who.name, .at = RFC3339(at)};
  // Lives outside the transaction so that the handler below can still see the path and delete the
  // file.
  std::string photo;
  try {
    on.InTx(ctx, [&](store::On tx) {
      // Makes punches of one person wait for each other. Without it, two at once could both find
      // nothing open and each insert a clock-in.
      tx.Maybe<std::int64_t>(ctx, q::attendance_staff_lock, who.id);
      if (auto open = tx.Maybe(ctx, q::attendance_open_of, who.id)) {
        const auto since = ParseSQLTime(open->clockIn);
        // A clock-in that does not read, or is 20 hours old or more, is left untouched and a new
        // one is opened below.
        if (since && at - *since < OpenFor) {
          const auto gap = at - *since;
          out.id = open->id;
          // A repeat answers with the original clock-in and its time, and writes nothing.
          if (src.Repeat.count() > 0 && gap < src.Repeat) {
            out.direction = "in";
            out.at = RFC3339(*since);
            return;
          }
          tx.Exec(ctx, q::attendance_close, at, open->id);
          // Part minutes are dropped: 485 minutes and 40 seconds shows as "8 h 05 min".
          const auto whole = std::chrono::duration_cast<minutes>(gap).count();
          out.direction = "out";
          out.hours = fmt::format("{} h {:02} min", whole / 60, whole % 60);
          return;
        }
      }
      out.direction = "in";
      Time today = midnight(at);
      std::string day = localDay(at);
      if (shift) {
        out.shift = shift->name;
        if (const auto starts = clock(shift->starts)) {
          Time start = startOn(today, *starts);
          const Time before = startOn(addDate(today, 0, 0, -1), *starts);
          // A punch after midnight may belong to the night before. For a 22:00 shift, Tuesday
          // 00:30 lies between Monday 21:00 and Tuesday 10:00, so it is filed under Monday and
          // measured from Monday 22:00. Without this it would be filed under Tuesday, against a
          // start still to come.
          if (at >= before - std::chrono::hours(1) && at < before + std::chrono::hours(12)) {
            start = before;
            day = localDay(before);
          }
          // Floor keeps early arrivals negative. With a 09:00 start and 10 minutes' grace,
          // 09:10:59 gives 10 and is on time, while 09:11 is late by 11, counted from the start
          // and not from the end of the grace. From 720 minutes on, no lateness is given.
          const auto late = std::chrono::floor<minutes>(at - start).count();
          if (assigned && late > shift->graceMinutes && late < 720) out.lateMinutes = late;
        }
      }
      // Saved before the insert because the row stores the path. Closing a clock-in returns
      // earlier and takes no photo.
      if (src.WantPhoto) photo = savePhoto(who.id, src.Photo);
      std::vector<std::string> notes;
      // Someone else's punch on the same device within the last minute is noted on the row, not
      // refused. Notes are joined with "; ".
      if (src.PhoneID || src.PointID) {
        const auto since = at - minutes(1);
        const auto name = src.PhoneID
            ? tx.Maybe<std::string>(ctx, q::attendance_just_before.with(q::attendance_just_before_when::on_phone),
                                    who.id, since, src.PhoneID)
            : tx.Maybe<std::string>(ctx, q::attendance_just_before.with(q::attendance_just_before_when::on_point),
                                    who.id, since, src.PointID);
        if (name) notes.push_back("a minute after " + *name + " on the same device");
      }
      if (src.WantPhoto && photo.empty()) notes.emplace_back("no photo");
      std::string flag;
      for (const auto& n : notes) flag += (flag.empty() ? "" : "; ") + n;
      out.id = tx.InsertID(ctx, q::attendance_insert, who.id, day,
                           shift && shift->id ? std::optional(shift->id) : std::nullopt, at, src.Via,
                           store::orNull(src.PointID), store::orNull(src.PhoneID), photo, flag);
      if (src.DeviceID) tx.Exec(ctx, q::attendance_device_set, src.DeviceID, out.id);
    });
  } catch (...) {
    // Nothing recorded: the photo goes too, or no later pass would ever find it.
    std::error_code ec;
    // The error_code form does not throw, so the original failure is what the caller sees.
    if (!photo.empty()) std::filesystem::remove(photo, ec);
    throw;
  }
  return out;
}

std::string Attendance::MakePoint(const Ctx& ctx, std::string_view name, bool hasCamera, std::string_view ip,
                                  const Staff& by) const {
  name = trimSpace(name);
  if (name.empty()) throw refuse(ErrPointName, 400);
  // The row takes the hash and the caller gets the key itself, so a lost key cannot be read back.
  auto key = auth::newKey();
  db_->Exec(ctx, q::attendance_point_insert, name, key.hash, hasCamera, store::orNull(by.id), clock_->now(), ip);
  return key.key;
}

void Attendance::RemovePoint(const Ctx& ctx, std::int64_t id, const Staff& by) const {
  // No row changed means there was no such point to remove.
  if (db_->Exec(ctx, q::attendance_point_remove, clock_->now(), store::orNull(by.id), id).rowsAffected == 0)
    throw Error(ErrNotFound);
}

HereIs Attendance::Here(const Ctx& ctx, std::string_view pointKey, std::string_view phoneKey,
                        std::string_view ip) const {
  HereIs out{.restricted = restricted(ctx), .phonesAllowed = flag(ctx, "attendance.phones")};
  const bool photo = flag(ctx, "attendance.photo");
  // This also stamps the point, so a point's browser asking here keeps its address fresh for the
  // phones' network check. The photo setting is reported only to a recognised point.
  if (auto p = point(ctx, pointKey, ip)) {
    out.point = p->name;
    out.camera = p->hasCamera;
    out.photo = photo;
  }
  if (!trimSpace(phoneKey).empty())
    if (auto status = db_->Maybe<std::string>(ctx, q::staff_phone_status_of_key, auth::keyHash(phoneKey)))
      out.phone = *status;
  return out;
}

std::string Attendance::AskPhone(const Ctx& ctx, std::string_view device, const Staff& by) const {
  if (!flag(ctx, "attendance.phones")) throw refuse(ErrPhonesOff, 409);
  auto key = auth::newKey();
  db_->InTx(ctx, [&](store::Tx& tx) {
    // Held so that two asks at once cannot both pass the check.
    tx.Maybe<std::int64_t>(ctx, q::attendance_staff_lock, by.id);
    // A refusal thrown here leaves through the transaction, so the key made above is neither
    // stored nor returned.
    if (tx.Value<std::int64_t>(ctx, q::staff_phone_open_count, by.id) > 0) throw refuse(ErrHavePhone, 409);
    tx.Exec(ctx, q::staff_phone_insert, by.id, phoneDevice(device), key.hash);
  });
  return key.key;
}

void Attendance::DecidePhone(const Ctx& ctx, std::int64_t id, std::string_view status, const Staff& by) const {
  db_->InTx(ctx, [&](store::Tx& tx) {
    const auto phone = tx.Maybe(ctx, q::staff_phone_of, id);
    if (!phone) throw Error(ErrNotFound);
    // An asked phone can be approved, refused or removed, and an approved one can only be removed.
    // Anything else, such as approving twice, is refused as already decided.
    const bool open = phone->status == "asked" || phone->status == "approved";
    const bool allowed = status == "removed" ? open : (status == "approved" || status == "refused") &&
                                                          phone->status == "asked";
    if (!allowed) throw refuse(ErrDecided, 409);
    // Bars approval only; people may still refuse or remove their own phone.
    if (status == "approved" && phone->staffId == by.id) throw refuse(ErrOwnPhone, 403);
    tx.Exec(ctx, q::staff_phone_decide, status, store::orNull(by.id), clock_->now(), id, phone->status);
  });
}

AttendanceWhere Attendance::Where(const Ctx& ctx) const {
  AttendanceWhere out;
  out.points = db_->All(ctx, q::attendance_points_list);
  for (auto& p : out.points) {
    p.madeAt = RFC3339FromSQL(p.madeAt);
    p.lastSeen = RFC3339FromSQL(p.lastSeen);
  }
  out.phones = db_->All(ctx, q::staff_phones_list);
  for (auto& p : out.phones) p.askedAt = RFC3339FromSQL(p.askedAt);
  out.photo = flag(ctx, "attendance.photo");
  out.phonesAllowed = flag(ctx, "attendance.phones");
  return out;
}

void Attendance::SetWhere(const Ctx& ctx, bool photo, bool phones) const {
  store::putSetting(ctx, *db_, "attendance.photo", photo ? "on" : "off");
  store::putSetting(ctx, *db_, "attendance.phones", phones ? "on" : "off");
  // Switching phones off also removes those on record, so switching them on again does not bring
  // them back.
  if (!phones) db_->Exec(ctx, q::staff_phones_remove_all);
}

Opened Attendance::AttendancePhoto(const Ctx& ctx, std::int64_t id) const {
  // No such row, a row without a photo and no photo folder all end in the same ErrNotFound.
  const auto path = db_->Maybe<std::string>(ctx, q::attendance_photo_of, id).value_or("");
  if (path.empty() || photos_.empty()) throw Error(ErrNotFound);
  return openUpload(photos_, path);
}

void Attendance::ForgetPhotos(const Ctx& ctx) const {
  const auto rows = db_->All(ctx, q::attendance_photos_old, clock_->now() - PhotosKept);
  for (const auto& r : rows) {
    // Gone already, or not inside the folder: the reference is cleared all the same.
    if (!photos_.empty())
      orNone(ctx, log_, "removing an old clock-in photo", {ErrNotFound}, [&] {
        std::error_code ec;
        // The file goes before the row is cleared: if the run stops in between, the row still
        // names the photo and a later run finds it again. Removing a file that is already gone is
        // not an error.
        std::filesystem::remove(insideFolder(photos_, r.photo), ec);
      });
    db_->Exec(ctx, q::attendance_photo_clear, r.id);
  }
}

}  // namespace sv::service
