// The scheduler: what falls due is found again from the clinic's own tables on every pass
// (tomorrow's bookings, today's review dates, today's finished reports, vaccinations coming due)
// and queued once each, the outbox's unique index keeping a second pass from queuing anything
// twice; then what is no longer true is withdrawn. Also the follow-up reminder and the
// report-ready message asked for at a screen, which read the same rows.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/vaccines.hpp"
#include "store/db.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service {

namespace {

// A message about to be queued.
struct Draft {
  std::string kind;
  std::int64_t ref = 0;
  std::int64_t patientId = 0;
  std::string phone;
  bool agreed = false;
  Blanks values;
  Time due;
};

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// A booking `a` its doctor's leave covers: leave not taken back over its day, the whole day or
// the half its slot falls in.
constexpr std::string_view kOnLeave =
    "EXISTS (SELECT 1 FROM doctor_leave l WHERE l.doctor_id = a.doctor_id AND l.removed_at IS NULL "
    "AND l.from_day <= a.day AND l.to_day >= a.day AND (l.part = 'day' OR (l.part = 'morning' AND a.slot < '14:00') "
    "OR (l.part = 'evening' AND a.slot >= '14:00')))";

// The patient of consultation `c` (visit `v`) came back to that doctor on a later day; any later
// visit counts, even one before the review date.
constexpr std::string_view kCameBack =
    "EXISTS (SELECT 1 FROM visits r WHERE r.patient_id = v.patient_id AND r.doctor_id = c.doctor_id "
    "AND r.token_date > v.token_date AND r.status <> 'cancelled')";
// ... or is booked with that doctor on the day given or later (any day for the empty text).
constexpr std::string_view kBookedWith =
    "EXISTS (SELECT 1 FROM appointments b WHERE b.patient_id = v.patient_id AND b.doctor_id = c.doctor_id "
    "AND b.status = 'booked' AND b.day >= ?)";

// Whether the thing already has its message: a pass after the first finds the same rows again, and
// leaving those out saves an insert that would only meet the unique index. The index stays the
// guard; the explicit kind <> 'stay_total' lets SQLite use it, being partial.
std::string alreadyQueued(std::string_view kinds, std::string_view ref) {
  return sql({"EXISTS (SELECT 1 FROM messages m WHERE m.kind <> 'stay_total' AND m.kind IN (", kinds,
              ") AND m.ref_id = ", ref, ")"});
}

// A lab order `o` with a result from a mock device, which is never told to a patient.
constexpr std::string_view kMockResult = "EXISTS (SELECT 1 FROM lab_results x WHERE x.order_id = o.id AND x.mock = 1)";

// A booking is reminded once, as a health check or as an appointment, whichever it was first:
// instructions added or the health-check switch turned later do not remind the patient again.
const std::string kBookings = sql(
    {"SELECT a.id, p.id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL, COALESCE(s.name, ''), a.day, a.slot, "
     "COALESCE(k.name, ''), COALESCE(k.instructions, '') FROM appointments a JOIN patients p ON p.id = a.patient_id "
     "LEFT JOIN staff s ON s.id = a.doctor_id LEFT JOIN packages k ON k.id = a.package_id "
     "WHERE a.day = ? AND a.status = 'booked' AND NOT ",
     kOnLeave, " AND NOT ", alreadyQueued("'appointment', 'health_check'", "a.id"), " ORDER BY a.id"});

constexpr std::string_view kConsultations =
    "SELECT c.id, p.id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL, COALESCE(s.name, ''), c.review_on "
    "FROM consultations c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id "
    "LEFT JOIN staff s ON s.id = c.doctor_id WHERE c.review_on <> '' AND ";
const std::string kReviewsDue =
    sql({kConsultations, "c.review_on = ? AND NOT ", kCameBack, " AND NOT ", kBookedWith, " AND NOT ",
         alreadyQueued("'follow_up'", "c.id"), " ORDER BY c.id"});
const std::string kConsultation = sql({kConsultations, "c.id = ?"});

constexpr std::string_view kLabReports =
    "SELECT o.id, p.id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL, o.description FROM orders o "
    "JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
    "WHERE o.kind = 'lab' AND o.status = 'completed' AND ";
const std::string kLabReportsSince = sql({kLabReports, "o.completed_at >= ? AND NOT ", kMockResult, " AND NOT ",
                                          alreadyQueued("'report'", "o.id"), " ORDER BY o.id"});
const std::string kLabReport = sql({kLabReports, "o.id = ? AND NOT ", kMockResult});

// The tidy pass, in its order. The first four withdraw only what has not gone yet.
constexpr std::string_view kWithdraw =
    "UPDATE messages SET status = 'withdrawn', done_at = ? WHERE status IN ('queued', 'no_consent') AND ";
const std::string kBookingGone = sql({kWithdraw,
                                      "kind IN ('appointment', 'health_check') AND NOT EXISTS (SELECT 1 FROM "
                                      "appointments a WHERE a.id = messages.ref_id AND a.status = 'booked')"});
const std::string kFollowUpDone =
    sql({kWithdraw, "kind = 'follow_up' AND EXISTS (SELECT 1 FROM consultations c JOIN visits v ON v.id = c.visit_id "
                    "WHERE c.id = messages.ref_id AND (",
         kCameBack, " OR ", kBookedWith, "))"});
const std::string kBookingOnLeave = sql({kWithdraw,
                                         "kind IN ('appointment', 'health_check') AND EXISTS (SELECT 1 FROM "
                                         "appointments a WHERE a.id = messages.ref_id AND ",
                                         kOnLeave, ")"});
// A late or moved booking's notice no longer holds once the booking is off; a notice of leave or
// of a changed timetable still tells the patient why.
const std::string kNoticeGone = sql({kWithdraw,
                                     "kind = 'notice' AND EXISTS (SELECT 1 FROM appointment_notices n JOIN appointments "
                                     "a ON a.id = n.appointment_id WHERE n.id = messages.ref_id AND n.reason IN "
                                     "('late', 'moved') AND a.status <> 'booked')"});
constexpr std::string_view kAgreedSince =
    "UPDATE messages SET status = 'queued' WHERE status = 'no_consent' AND EXISTS (SELECT 1 FROM patients p "
    "WHERE p.id = messages.patient_id AND p.whatsapp_consent_at IS NOT NULL)";

// "Tue 5 Mar" of a stored day; empty (so nothing is queued) when it does not read.
std::string dayText(std::string_view day) {
  auto t = startOfDay(day);
  return t ? shortDate(*t) : "";
}

// Every row read and the cursor closed before anything is queued on the same connection.
std::vector<Draft> bookings(const Ctx& ctx, store::DB& db, std::string_view day, Time due, bool healthChecks) {
  std::vector<Draft> out;
  for (auto rows = db.Query(ctx, kBookings, day); rows.next();) {
    Draft d{.kind = "appointment", .due = due};
    std::string name, doctor, bookedDay, slot, package, instructions;
    rows.scan(d.ref, d.patientId, name, d.phone, d.agreed, doctor, bookedDay, slot, package, instructions);
    std::string time;
    auto dayStart = startOfDay(bookedDay);
    if (auto minutes = clockOf(slot); minutes && dayStart) time = clock12(*dayStart + std::chrono::minutes(*minutes));
    d.values = {{"patient", firstWord(name)}, {"doctor", doctor}, {"date", dayText(bookedDay)}, {"time", time}};
    if (healthChecks && !trimSpace(instructions).empty()) {
      d.kind = "health_check";
      d.values.insert({{"package", package}, {"instructions", instructions}});
    }
    out.push_back(std::move(d));
  }
  return out;
}

template <typename... A>
std::vector<Draft> followUps(const Ctx& ctx, store::DB& db, Time due, std::string_view query, const A&... args) {
  std::vector<Draft> out;
  for (auto rows = db.Query(ctx, query, args...); rows.next();) {
    Draft d{.kind = "follow_up", .due = due};
    std::string name, doctor, review;
    rows.scan(d.ref, d.patientId, name, d.phone, d.agreed, doctor, review);
    d.values = {{"patient", firstWord(name)}, {"doctor", doctor}, {"date", dayText(review)}};
    out.push_back(std::move(d));
  }
  return out;
}

template <typename... A>
std::vector<Draft> labReports(const Ctx& ctx, store::DB& db, Time due, std::string_view query, const A&... args) {
  std::vector<Draft> out;
  for (auto rows = db.Query(ctx, query, args...); rows.next();) {
    Draft d{.kind = "report", .due = due};
    std::string name, test;
    rows.scan(d.ref, d.patientId, name, d.phone, d.agreed, test);
    d.values = {{"patient", firstWord(name)}, {"test", test}};
    out.push_back(std::move(d));
  }
  return out;
}

// A study's message is told apart from a lab order's of the same number by its sign.
Draft studyReport(const ReportedStudy& s, Time due) {
  return {.kind = "report",
          .ref = -s.id,
          .patientId = s.patientId,
          .phone = s.phone,
          .agreed = s.agreed,
          .values = {{"patient", firstWord(s.patientName)}, {"test", s.description}},
          .due = due};
}

}  // namespace

int Messages::Schedule(const Ctx& ctx, Time now) const {
  const auto settings = Settings(ctx);
  const auto shared = common(ctx, settings);
  const Time today = midnight(now);
  int queued = 0;
  // The draft's own values win over the common ones of the same name.
  auto queue = [&](std::vector<Draft> drafts) {
    for (auto& d : drafts) {
      if (!kindOf(settings, d.kind).on) continue;
      d.values.insert(shared.begin(), shared.end());
      if (enqueue(ctx, settings, d.kind, d.ref, d.patientId, d.phone, d.agreed, d.values, d.due)) ++queued;
    }
  };
  auto found = [](auto&& read) {
    try {
      return read();
    } catch (const Error& e) {
      throw wrap(e, "finding messages to queue");
    }
  };

  if (settings.appointment.on || settings.healthCheck.on)
    queue(found([&] { return bookings(ctx, *db_, localDay(addDate(today, 0, 0, 1)), at(now, 18), settings.healthCheck.on); }));
  if (settings.followUp.on)
    queue(found([&] { return followUps(ctx, *db_, at(now, 9), kReviewsDue, localDay(today), localDay(today)); }));
  if (settings.report.on) {
    queue(found([&] { return labReports(ctx, *db_, within(now), kLabReportsSince, today); }));
    std::vector<ReportedStudy> studies;
    try {
      studies = studies_->reportedSince(ctx, *db_, today);
    } catch (const Error& e) {
      throw wrap(e, "finding reports to tell");
    }
    std::vector<Draft> drafts;
    for (const auto& s : studies) drafts.push_back(studyReport(s, within(now)));
    queue(std::move(drafts));
  }
  if (settings.vaccine.on) queued += scheduleVaccines(ctx, settings, shared, now);
  tidy(ctx, now);
  if (queued > 0) hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesQueued});
  return queued;
}

int Messages::scheduleVaccines(const Ctx& ctx, const MessageSettings& settings, const Blanks& shared, Time now) const {
  const Time today = midnight(now);
  struct Child {
    std::int64_t id = 0;
    std::string name, phone;
    bool agreed = false;
    std::string born;
  };
  std::vector<Child> children;
  try {
    // The schedule ends with the 16-year dose, whose window closes at 17.
    for (auto rows = db_->Query(ctx,
                                "SELECT id, name, phone, whatsapp_consent_at IS NOT NULL, date_of_birth FROM patients "
                                "WHERE date_of_birth IS NOT NULL AND date_of_birth >= ? ORDER BY id",
                                localDay(addDate(today, -17, 0, 0)));
         rows.next();) {
      Child c;
      rows.scan(c.id, c.name, c.phone, c.agreed, c.born);
      children.push_back(std::move(c));
    }
  } catch (const Error& e) {
    throw wrap(e, "finding children due vaccinations");
  }

  const Vaccinations vaccinations(*db_);
  int queued = 0;
  for (const auto& c : children) {
    auto birth = startOfDay(c.born);
    if (!birth) continue;
    auto groups = card(*birth, vaccinations.given(ctx, c.id), today);
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::int64_t ref = c.id * 100 + static_cast<std::int64_t>(i);
      if (groups[i].status != "done") {
        if (!next) next = i;
        continue;
      }
      try {
        db_->Exec(ctx,
                  "UPDATE messages SET status = 'withdrawn', done_at = ? WHERE kind = 'vaccine' AND ref_id = ? "
                  "AND status IN ('queued', 'no_consent')",
                  now, ref);
      } catch (const Error& e) {
        throw wrap(e, "withdrawing a vaccination reminder");
      }
    }
    if (!next || groups[*next].status == "overdue") continue;
    const auto& group = groups[*next];
    auto dueOn = startOfDay(group.dueOn);
    if (!dueOn || today < addDate(*dueOn, 0, 0, -7)) continue;
    // Optional doses never hold a group back, so they are not asked for either; a group left
    // with only those has an empty blank and is not queued.
    std::string vaccine;
    for (const auto& d : group.doses)
      if (!d.optional.has_value() && !d.given.has_value()) vaccine += (vaccine.empty() ? "" : ", ") + d.name;
    Blanks values{{"patient", firstWord(c.name)}, {"vaccine", vaccine}, {"date", shortDate(*dueOn)}};
    values.insert(shared.begin(), shared.end());
    if (enqueue(ctx, settings, "vaccine", c.id * 100 + static_cast<std::int64_t>(*next), c.id, c.phone, c.agreed,
                values, at(now, 10)))
      ++queued;
  }
  return queued;
}

void Messages::tidy(const Ctx& ctx, Time now) const {
  try {
    db_->Exec(ctx, kBookingGone, now);
    db_->Exec(ctx, kFollowUpDone, now, "");  // booked with the doctor on any day
    db_->Exec(ctx, kBookingOnLeave, now);
    db_->Exec(ctx, kNoticeGone, now);
    db_->Exec(ctx, kAgreedSince);
  } catch (const Error& e) {
    throw wrap(e, "tidying the outbox");
  }
}

void Messages::RemindFollowUp(const Ctx& ctx, std::int64_t consultationId) const {
  const auto settings = Settings(ctx);
  std::vector<Draft> found;
  try {
    found = followUps(ctx, *db_, within(clock_->now()), kConsultation, consultationId);
  } catch (const Error& e) {
    throw wrap(e, "reading the consultation");
  }
  if (found.empty()) throw Error(ErrNotFound);
  auto& d = found.front();
  if (!d.agreed) throw refuse(ErrNoConsent, 409);
  if (whatsapp::IndianNumber(d.phone).empty()) throw refuse(ErrNoMobile, 409);
  d.values.merge(common(ctx, settings));
  // Asked again, or already withdrawn or sent: the outbox keeps the one it has.
  enqueue(ctx, settings, d.kind, d.ref, d.patientId, d.phone, true, d.values, d.due);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesQueued});
}

ReportSent Messages::SendReport(const Ctx& ctx, std::int64_t id) const {
  const auto settings = Settings(ctx);
  const Time now = clock_->now();
  std::optional<Draft> report;
  try {
    if (id < 0) {
      // The lowest number has no positive counterpart: no study has it.
      if (id != std::numeric_limits<std::int64_t>::min())
        if (auto study = studies_->reported(ctx, *db_, -id)) report = studyReport(*study, now);
    } else if (auto labs = labReports(ctx, *db_, now, kLabReport, id); !labs.empty()) {
      report = std::move(labs.front());
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the report");
  }
  if (!report) throw Error(ErrNotFound);
  if (!report->agreed) throw refuse(ErrNoConsent, 409);
  if (whatsapp::IndianNumber(report->phone).empty()) throw refuse(ErrNoMobile, 409);
  report->values.merge(common(ctx, settings));
  enqueue(ctx, settings, "report", id, report->patientId, report->phone, true, report->values, now);

  ReportSent out;
  std::string status, phone, body;
  if (!db_->QueryRow(ctx, "SELECT id, status, phone, body FROM messages WHERE kind = 'report' AND ref_id = ?", id)
           .found(out.id, status, phone, body))
    throw refuse(ErrReportWording, 400);
  if (status != "queued") {
    // Sent again as it was first worded: a changed wording does not rewrite what was said.
    try {
      db_->Exec(ctx,
                "UPDATE messages SET status = 'queued', due_at = ?, attempts = 0, last_error = '', opened_by = NULL, "
                "done_at = NULL WHERE id = ?",
                now, out.id);
    } catch (const Error& e) {
      throw wrap(e, "sending the report again");
    }
  }
  out.mode = settings.mode;
  if (settings.mode == "link") out.link = whatsapp::LinkURL(phone, body);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesQueued});
  return out;
}

}  // namespace sv::service
