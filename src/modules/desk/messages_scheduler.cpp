// The scheduler: what falls due is found again from the clinic's own tables on every pass
// (tomorrow's bookings, today's review dates, today's finished reports, vaccinations coming due)
// and queued once each, the outbox's unique index keeping a second pass from queuing anything
// twice; then what is no longer true is withdrawn. Also the follow-up reminder and the
// report-ready message asked for at a screen, which read the same rows.
#include <chrono>
#include <cstdint>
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
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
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

// "Tue 5 Mar" of a stored day; empty (so nothing is queued) when it does not read.
std::string dayText(std::string_view day) {
  auto t = startOfDay(day);
  return t ? shortDate(*t) : "";
}

std::vector<Draft> bookings(const Ctx& ctx, store::DB& db, std::string_view day, Time due, bool healthChecks) {
  std::vector<Draft> out;
  for (auto& r : db.All(ctx, q::reminder_bookings_of_day, day)) {
    Draft d{
        .kind = "appointment", .ref = r.ref, .patientId = r.patientId, .phone = r.phone, .agreed = r.agreed, .due = due};
    std::string time;
    auto dayStart = startOfDay(r.day);
    if (auto minutes = clockOf(r.slot); minutes && dayStart) time = clock12(*dayStart + std::chrono::minutes(*minutes));
    d.values = {{"patient", firstWord(r.name)}, {"doctor", r.doctor}, {"date", dayText(r.day)}, {"time", time}};
    if (healthChecks && !trimSpace(r.instructions).empty()) {
      d.kind = "health_check";
      d.values.insert({{"package", r.packageName}, {"instructions", r.instructions}});
    }
    out.push_back(std::move(d));
  }
  return out;
}

template <typename... A>
std::vector<Draft> followUps(const Ctx& ctx, store::DB& db, Time due, unsigned form, const A&... args) {
  std::vector<Draft> out;
  for (auto& r : db.All(ctx, q::reminder_follow_ups.with(form), args...))
    out.push_back({.kind = "follow_up",
                   .ref = r.ref,
                   .patientId = r.patientId,
                   .phone = r.phone,
                   .agreed = r.agreed,
                   .values = {{"patient", firstWord(r.name)}, {"doctor", r.doctor}, {"date", dayText(r.reviewOn)}},
                   .due = due});
  return out;
}

template <typename... A>
std::vector<Draft> labReports(const Ctx& ctx, store::DB& db, Time due, unsigned form, const A&... args) {
  std::vector<Draft> out;
  for (auto& r : db.All(ctx, q::reminder_lab_reports.with(form), args...))
    out.push_back({.kind = "report",
                   .ref = r.ref,
                   .patientId = r.patientId,
                   .phone = r.phone,
                   .agreed = r.agreed,
                   .values = {{"patient", firstWord(r.name)}, {"test", r.test}},
                   .due = due});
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
  if (settings.appointment.on || settings.healthCheck.on)
    queue(bookings(ctx, *db_, localDay(addDate(today, 0, 0, 1)), at(now, 18), settings.healthCheck.on));
  if (settings.followUp.on)
    queue(followUps(ctx, *db_, at(now, 9), q::reminder_follow_ups_when::due_on, localDay(today), localDay(today)));
  if (settings.report.on) {
    queue(labReports(ctx, *db_, within(now), q::reminder_lab_reports_when::since, today));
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
  // The schedule ends with the 16-year dose, whose window closes at 17.
  const auto children = db_->All(ctx, q::reminder_children, localDay(addDate(today, -17, 0, 0)));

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
      db_->Exec(ctx, q::reminder_withdraw_vaccine, now, ref);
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
    db_->Exec(ctx, q::reminder_withdraw_booking_gone, now);
    db_->Exec(ctx, q::reminder_withdraw_follow_up_done, now, "");  // booked with the doctor on any day
    db_->Exec(ctx, q::reminder_withdraw_booking_on_leave, now);
    db_->Exec(ctx, q::reminder_withdraw_notice_gone, now);
    db_->Exec(ctx, q::reminder_requeue_agreed);
  } catch (const Error& e) {
    throw wrap(e, "tidying the outbox");
  }
}

void Messages::RemindFollowUp(const Ctx& ctx, std::int64_t consultationId) const {
  const auto settings = Settings(ctx);
  auto found = followUps(ctx, *db_, within(clock_->now()), q::reminder_follow_ups_when::by_id, consultationId);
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
    } else if (auto labs = labReports(ctx, *db_, now, q::reminder_lab_reports_when::by_id, id); !labs.empty()) {
      report = std::move(labs.front());
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the report");
  }
  if (!report) throw Error(ErrNotFound);
  // Plain refusals: the report screens answer them 400 (the message routes answer them 409).
  if (!report->agreed) throw refuse(ErrNoConsent);
  if (whatsapp::IndianNumber(report->phone).empty()) throw refuse(ErrNoMobile);
  report->values.merge(common(ctx, settings));
  enqueue(ctx, settings, "report", id, report->patientId, report->phone, true, report->values, now);

  const auto message = db_->Maybe(ctx, q::message_report_of, id);
  if (!message) throw refuse(ErrReportWording, 400);
  if (message->status != "queued") db_->Exec(ctx, q::message_report_requeue, now, message->id);
  ReportSent out;
  out.id = message->id;
  out.mode = settings.mode;
  if (settings.mode == "link") out.link = whatsapp::LinkURL(message->phone, message->body);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesQueued});
  return out;
}

}  // namespace sv::service
