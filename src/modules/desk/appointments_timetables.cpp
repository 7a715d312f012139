/*
 * Turns the clinic's hours and each doctor's weekly sessions from stored text into minute ranges
 * and bookable times, and saves changes to them. Times are text such as "09:30" in storage and
 * minutes past midnight in calculations, with clockOf and clockText converting between the two. A
 * doctor with no sessions of their own follows the clinic's hours. Saving a week checks and tidies
 * it, replaces the old rows in one transaction, announces the change and answers with the bookings
 * the new week strands.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace sv::service {

namespace {

// ClinicHours reads this key and SetClinicHours writes it; renaming it would leave hours already
// saved unread.
constexpr std::string_view HoursKey = "appointments.hours";


// Indexed by weekday number with Sunday as 0, the same numbering runsOn gets from c_encoding.
constexpr std::array<std::string_view, 7> WeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};

// Whether two sessions can fall on the same date. An empty list means every week, so it meets any
// other; {1,3} and {2,4} never meet.
bool sharesWeek(const TimetableSession& a, const TimetableSession& b) {
  if (a.weeks.empty() || b.weeks.empty()) return true;
  return std::any_of(a.weeks.begin(), a.weeks.end(),
                     [&](std::int64_t w) { return std::find(b.weeks.begin(), b.weeks.end(), w) != b.weeks.end(); });
}

// The reverse of weeksOf. An empty list is stored as empty text and reads back as empty, which
// keeps its meaning of every week.
std::string weeksText(const std::vector<std::int64_t>& weeks) { return fmt::format("{}", fmt::join(weeks, ",")); }

// The stored weeks: the pieces that read as whole numbers.
std::vector<std::int64_t> weeksOf(std::string_view text) {
  std::vector<std::int64_t> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto piece = trimSpace(text.substr(0, comma));
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece must be a number: from "1, 2a, 3" only 1 and 3 are kept.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
    // The last piece has no comma after it. Without this stop, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Reads "9:30" or "09:30" as 570 minutes past midnight. The hour may have one or two digits, the
// minute must have two, and anything else, including "24:00", gives no value.
std::optional<int> clockOf(std::string_view s) {
  auto colon = s.find(':');
  // Fixes the shape before any digit is read: one or two characters, a colon, then exactly two
  // more.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != colon && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  int hour = 0, minute = 0;
  std::from_chars(s.data(), s.data() + colon, hour);
  std::from_chars(s.data() + colon + 1, s.data() + s.size(), minute);
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// Both parts are padded to two digits, so for times within a day text order is also time order.
// Other code here compares and sorts these strings directly.
std::string clockText(int minutes) { return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60); }

// Reads "9:00-13:00, 17:00-20:00" as {540, 780} and {1020, 1200}. Empty pieces between commas are
// skipped, but one range that does not read, or ends no later than it starts, refuses the whole
// text. The result is never empty, which ClosingTime depends on.
std::vector<Session> ParseClinicHours(std::string_view text) {
  std::vector<Session> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = trimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      auto dash = piece.find('-');
      if (dash == std::string_view::npos) throw refuse(ErrClinicHours, 400);
      auto from = clockOf(trimSpace(piece.substr(0, dash)));
      auto to = clockOf(trimSpace(piece.substr(dash + 1)));
      if (!from || !to || *to <= *from) throw refuse(ErrClinicHours, 400);
      out.push_back({*from, *to});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) throw refuse(ErrClinicHours, 400);
  // Start order, whatever order they were written in: a morning patient must not count in the
  // evening session.
  std::stable_sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.from < b.from; });
  return out;
}

// Checks a timetable before it is saved and tidies it in place, so the caller must store this same
// object and not the one it was given.
void check(Timetable& t) {
  if (t.booking != "slots" && t.booking != "tokens") throw refuse(ErrBookingMode, 400);
  if (t.slotMinutes < 5 || t.slotMinutes > 120) throw refuse(ErrSlotLength, 400);
  if (t.sessionLimit < 0 || t.sessionLimit > 500) throw refuse(ErrSessionLimit, 400);
  // A review item needs a review period of 1 to 90 days; zero days is accepted only without one.
  if (t.reviewDays < 0 || t.reviewDays > 90 || (t.reviewItemId && t.reviewDays == 0))
    throw refuse(ErrReviewDays, 400);
  for (auto& s : t.sessions) {
    auto from = clockOf(trimSpace(s.starts));
    auto to = clockOf(trimSpace(s.ends));
    if (s.weekday < 0 || s.weekday > 6 || !from || !to || *to <= *from) throw refuse(ErrSessionTimes, 400);
    // Rewritten in the padded form because the sorting and comparing below work on text: "9:00"
    // would otherwise sort after "10:00".
    s.starts = clockText(*from);
    s.ends = clockText(*to);
    for (auto w : s.weeks)
      if (w < 1 || w > 5) throw refuse(ErrWeeks, 400);
    std::sort(s.weeks.begin(), s.weeks.end());
    s.weeks.erase(std::unique(s.weeks.begin(), s.weeks.end()), s.weeks.end());
    // All five weeks is the same as every week, which is kept as an empty list.
    if (s.weeks.size() == 5) s.weeks.clear();
  }
  for (std::int64_t day = 0; day < 7; ++day) {
    std::vector<const TimetableSession*> of;
    for (const auto& s : t.sessions)
      if (s.weekday == day) of.push_back(&s);
    std::stable_sort(of.begin(), of.end(), [](auto* a, auto* b) { return a->starts < b->starts; });
    for (std::size_t i = 1; i < of.size(); ++i) {
      const auto& before = *of[i - 1];
      const auto& after = *of[i];
      // Sessions may touch: one ending at 13:00 and the next starting at 13:00 pass. Sessions
      // whose times cross also pass when their weeks never meet.
      if (after.starts < before.ends && sharesWeek(before, after))
        throw Error(ErrSessionsOverlap,
                    fmt::format("{}: {}, {}\u2013{} and {}\u2013{}", ErrSessionsOverlap.text, WeekdayNames[day],
                                before.starts, before.ends, after.starts, after.ends))
            .asRefusal(400);
    }
  }
}

bool runsOn(const TimetableSession& s, std::chrono::year_month_day day) {
  if (std::chrono::weekday(std::chrono::sys_days(day)).c_encoding() != s.weekday) return false;
  if (s.weeks.empty()) return true;
  // Which occurrence of its weekday the date is within the month: days 1 to 7 give 1, the 15th
  // gives 14 / 7 + 1 = 3, and the 29th onwards gives 5.
  std::int64_t week = (static_cast<unsigned>(day.day()) - 1) / 7 + 1;
  return std::find(s.weeks.begin(), s.weeks.end(), week) != s.weeks.end();
}

std::vector<Session> sessionsOn(const std::vector<TimetableSession>& rows, const std::vector<Session>& clinicHours,
                                std::chrono::year_month_day day) {
  // Only a doctor with no rows at all follows the clinic's hours. One who has rows, but none for
  // this date, gets an empty list, which means a day off.
  if (rows.empty()) return clinicHours;
  std::vector<Session> out;
  for (const auto& r : rows) {
    auto from = clockOf(r.starts);
    auto to = clockOf(r.ends);
    if (from && to && runsOn(r, day)) out.push_back({*from, *to});
  }
  std::stable_sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.from < b.from; });
  return out;
}

// Only slots that fit whole are given: 09:00 to 10:00 in 25-minute slots yields 09:00 and 09:25,
// as 09:50 would run over. Each session starts its own count.
std::vector<std::string> slotsFor(const std::vector<Session>& sessions, int minutes) {
  std::vector<std::string> out;
  // A length of zero or less would keep the inner loop from ever moving forward.
  if (minutes <= 0) return out;
  for (const auto& s : sessions)
    for (int t = s.from; t + minutes <= s.to; t += minutes) out.push_back(clockText(t));
  return out;
}

// The index of the session a time counts towards, for sessions in start order. With 09:00-13:00
// and 17:00-20:00, a time of 14:00 falls to the evening one and 21:00 stays with the last. An
// unreadable time or no sessions gives -1.
int sessionOf(const std::vector<Session>& sessions, std::string_view clock) {
  auto t = clockOf(clock);
  if (!t || sessions.empty()) return -1;
  for (std::size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i].to > *t) return static_cast<int>(i);
  return static_cast<int>(sessions.size()) - 1;
}

// Stricter than sessionOf: the time must lie inside a session, with the start included and the end
// not.
bool inSessions(const std::vector<Session>& sessions, std::string_view clock) {
  auto t = clockOf(clock);
  return t && std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) { return s.from <= *t && *t < s.to; });
}

Appointments::Appointments(store::DB& db, realtime::Hub& hub, const Reception& reception, const Messages* messages)
    : Appointments(db, hub, reception, systemClock, messages) {}
// Addresses of the arguments are kept, so the database, hub, reception and clock must outlive this
// object. messages may be null; tell then throws when a message is wanted.
Appointments::Appointments(store::DB& db, realtime::Hub& hub, const Reception& reception, const Clock& clock,
                           const Messages* messages)
    : db_(&db), hub_(&hub), reception_(&reception), clock_(&clock), messages_(messages) {}

std::string Appointments::ClinicHours(const Ctx& ctx) const {
  std::optional<std::string> stored;
  try {
    stored = store::getSetting(ctx, *db_, HoursKey);
  } catch (const Error& e) {
    throw wrap(e, "reading the clinic hours");
  }
  // Hours never set, or saved blank, fall back to the default.
  if (!stored || trimSpace(*stored).empty()) return std::string(DefaultClinicHours);
  return *stored;
}

Time Appointments::ClosingTime(const Ctx& ctx, Time day) const {
  auto hours = ParseClinicHours(ClinicHours(ctx));
  // The latest end, which need not belong to the session that starts last.
  int closes = std::max_element(hours.begin(), hours.end(), [](auto& a, auto& b) { return a.to < b.to; })->to;
  auto p = localParts(day);
  using namespace std::chrono;
  // The local wall time read as if it were UTC, then moved back by the zone's offset there.
  Time wall = sys_days(year_month_day(year(p.year), month(static_cast<unsigned>(p.month)),
                                      std::chrono::day(static_cast<unsigned>(p.day)))) +
              minutes(closes);
  // At an offset of +5:30, closing at 20:00 comes out as 14:30 UTC. The first pass uses the offset
  // at the given time and the second the offset near closing, which matters on a day when the
  // zone's offset changes.
  Time guess = wall - seconds(localOffsetSeconds(day));
  return wall - seconds(localOffsetSeconds(guess));
}

void Appointments::SetClinicHours(const Ctx& ctx, std::string_view text) const {
  // Parsed only to refuse bad text; what is stored is the text as typed, trimmed.
  ParseClinicHours(text);
  store::putSetting(ctx, *db_, HoursKey, trimSpace(text));
}

std::map<std::int64_t, std::vector<TimetableSession>> Appointments::weekSessions(const Ctx& ctx) const {
  std::map<std::int64_t, std::vector<TimetableSession>> out;
  for (auto& r : db_->All(ctx, q::timetable_sessions))
    out[r.doctorId].push_back(
        {.weekday = r.weekday, .starts = std::move(r.starts), .ends = std::move(r.ends), .weeks = weeksOf(r.weeks)});
  return out;
}

// The staff row, the doctor's sessions and the clinic's hours together. An id that is not a doctor
// is refused, and other methods call this for that check alone.
service::Timetable Appointments::Timetable(const Ctx& ctx, std::int64_t doctorId) const {
  auto found = db_->Maybe(ctx, q::timetable_doctor, doctorId);
  if (!found) throw refuse(ErrNotADoctor, 400);
  auto& r = *found;
  service::Timetable t{.doctorId = r.doctorId,
                       .doctorName = std::move(r.doctorName),
                       .speciality = std::move(r.speciality),
                       .booking = std::move(r.booking),
                       .slotMinutes = r.slotMinutes,
                       .sessionLimit = r.sessionLimit,
                       .room = std::move(r.room),
                       .consultationItemId = r.consultationItemId,
                       .reviewItemId = r.reviewItemId,
                       .reviewDays = r.reviewDays};
  auto weeks = weekSessions(ctx);
  if (auto it = weeks.find(doctorId); it != weeks.end()) t.sessions = std::move(it->second);
  t.clinicHours = ClinicHours(ctx);
  return t;
}

// No item is allowed. A chosen one must exist, be active and be in the consultation category.
void Appointments::checkFeeItem(const Ctx& ctx, std::optional<std::int64_t> itemId) const {
  if (!itemId) return;
  auto item = db_->Maybe(ctx, q::timetable_fee_item, *itemId);
  if (!item || !item->active || item->category != "consultation") throw refuse(ErrFeeItem, 400);
}

// The timetable is taken by value because check rewrites it. All checks come before the
// transaction, so a refused timetable leaves the old week as it was.
std::vector<Appointment> Appointments::SaveTimetable(const Ctx& ctx, std::int64_t doctorId,
                                                     service::Timetable t) const {
  Timetable(ctx, doctorId);
  check(t);
  checkFeeItem(ctx, t.consultationItemId);
  checkFeeItem(ctx, t.reviewItemId);
  // Review days mean nothing without a review item, so they are dropped rather than stored.
  if (!t.reviewItemId) t.reviewDays = 0;
  // The old sessions are cleared and the new ones written in one transaction. A failure halfway
  // would otherwise leave the doctor with no rows, which reads as following the clinic's hours.
  db_->InTx(ctx, [&](store::Tx& tx) {
    tx.Exec(ctx, q::timetable_clear, doctorId);
    for (const auto& s : t.sessions)
      tx.Exec(ctx, q::timetable_session_insert, doctorId, s.weekday, s.starts, s.ends, weeksText(s.weeks));
    tx.Exec(ctx, q::timetable_staff_update, t.booking, t.slotMinutes, t.sessionLimit, trimSpace(t.room),
            t.consultationItemId, t.reviewItemId, t.reviewDays, doctorId);
  });
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments,
                      .kind = realtime::kind::TimetableChanged,
                      .payload = realtime::payload::Doctor{doctorId}});
  // Worked out after the commit, so the bookings are held against the new week.
  return Stranded(ctx, doctorId);
}

}  // namespace sv::service
