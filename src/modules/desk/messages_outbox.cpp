// The outbox: the sending window, queuing one message from its kind's wording, a stay's running
// total on request, and the outbox page.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/none.hpp"
#include "core/text.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "store/db.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service {

using namespace std::chrono_literals;

namespace {

// A time that does not parse is returned as stored, so one bad value cannot fail the whole page.
std::string stamp(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? RFC3339(*t) : std::string(stored);
}

}  // namespace

// Trimming comes first, since a leading space would otherwise end the word at once: "  Asha Rao"
// gives "Asha". A single word comes back whole and a blank name gives "".
std::string firstWord(std::string_view name) {
  name = trimSpace(name);
  return std::string(name.substr(0, name.find_first_of(" \t\r\n")));
}

// Moves a time into the sending window, 08:00 up to but not including 21:00 local. 06:30 becomes
// 08:00 the same day, 20:59 stays as it is, and 21:00 becomes 08:00 the next day. A time already
// inside comes back unchanged, which SendDue relies on to tell whether it may send now.
Time within(Time t) {
  auto day = midnight(t);
  int hour = localParts(t).hour;
  if (hour < 8) return day + 8h;
  if (hour < 21) return t;
  // Local midnight of the next day, found again so that a day of another length lands right.
  return midnight(day + 36h) + 8h;
}

// The given hour of t's day, or t itself once that hour has passed, then fitted to the window. For
// hour 18, 10:00 gives 18:00 today, 19:15 stays 19:15, and 22:00 gives 08:00 tomorrow.
Time at(Time t, int hour) {
  Time fixed = midnight(t) + std::chrono::hours(hour);
  return within(fixed < t ? t : fixed);
}

Blanks Messages::common(const Ctx& ctx, const MessageSettings& settings) const {
  // Without them a wording that uses them stays unqueued.
  const auto contact = orNone(ctx, log_, "could not read the clinic's name and phone for messages", {AnyFault}, [&] {
                         // The two fallbacks cover different cases: the first a read that failed,
                         // the second a read that found no row. Both end in empty contact details.
                         return db_->Maybe(ctx, q::message_clinic_contact);
                       }).value_or(std::nullopt).value_or(MessageClinicContact{});
  const auto& [name, phone] = contact;
  auto callback = trimSpace(settings.callbackPhone);
  // A callback number in the settings wins over the clinic's own phone; one of only spaces counts
  // as unset.
  return {{"clinic", name}, {"phone", callback.empty() ? phone : settings.callbackPhone}};
}

// False means nothing was written: no usable mobile, a blank left unfilled, or an insert that
// added no row. A patient who has not agreed still gets a row, marked no_consent, and that returns
// true. Database errors pass through to the caller, and Notify depends on that to take its notice
// back.
bool Messages::enqueue(const Ctx& ctx, const MessageSettings& settings, std::string_view kind, std::int64_t refId,
                       std::int64_t patientId, std::string_view phone, bool agreed, const Blanks& values,
                       Time due) const {
  if (whatsapp::IndianNumber(phone).empty()) return false;
  auto filled = fill(kindOf(settings, kind).wording, values);
  if (!filled.complete) return false;
  return db_->Exec(ctx, q::message_queue, patientId, kind, refId, phone, filled.text, json::encode(filled.values),
                     agreed ? "queued" : "no_consent", due, clock_->now())
               .rowsAffected > 0;
}

ReportSent Messages::SendStayTotal(const Ctx& ctx, std::int64_t stayId, std::int64_t patientId,
                                   std::string_view patientName, std::string_view attendantName, std::string_view phone,
                                   std::string_view stayNumber, Paise charged, Paise deposits, Paise balance) const {
  auto settings = Settings(ctx);
  const auto agreed = db_->Maybe<bool>(ctx, q::message_patient_consents, patientId);
  if (!agreed) throw Error(ErrNotFound);
  if (!*agreed) throw refuse(ErrNoConsent, 409);
  // Checked here although enqueue checks it too, so that a missing mobile is not reported below as
  // a fault in the wording.
  if (whatsapp::IndianNumber(phone).empty()) throw refuse(ErrNoMobile, 409);

  // A negative balance is negated so the amount reads without a minus sign: -500 is told as 500 of
  // the deposits unused.
  std::string owed = balance > Paise() ? balance.Display() + " left to pay"
                     : balance < Paise() ? (-balance).Display() + " of the deposits unused"
                                         : "nothing left to pay";
  auto values = common(ctx, settings);
  auto attendant = firstWord(attendantName);
  values.insert_or_assign("attendant", attendant.empty() ? firstWord(patientName) : attendant);
  values.insert_or_assign("patient", firstWord(patientName));
  values.insert_or_assign("number", std::string(stayNumber));
  values.insert_or_assign("charged", charged.Display());
  values.insert_or_assign("deposits", deposits.Display());
  values.insert_or_assign("balance", owed);
  if (!enqueue(ctx, settings, "stay_total", stayId, patientId, phone, true, values, clock_->now()))
    throw refuse(ErrStayTotalWording, 400);

  ReportSent out;
  // enqueue reports only success, so the row is read back for its id and for the phone and text
  // the link needs.
  const auto queued = db_->One(ctx, q::message_latest_stay_total, stayId);
  out.id = queued.id;
  out.mode = settings.mode;
  if (settings.mode == "link") out.link = whatsapp::LinkURL(queued.phone, queued.body);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesQueued});
  return out;
}

struct Outbox Messages::Outbox(const Ctx& ctx) const {
  Time now = clock_->now();
  // The page shows what is due by now, not only what the last loop pass found.
  Schedule(ctx, now);
  auto settings = Settings(ctx);
  struct Outbox out;
  out.mode = settings.mode;
  bool link = settings.mode == "link";
  for (auto& r : db_->All(ctx, q::outbox_messages, now - 7 * 24h)) {
    Message m{.id = r.id,
              .patientId = r.patientId,
              .patientName = std::move(r.patientName),
              .kind = std::move(r.kind),
              .phone = std::move(r.phone),
              .body = std::move(r.body),
              .status = std::move(r.status),
              .attempts = r.attempts};
    // The parsed time is kept for the due check below; a message whose time does not parse is
    // shown but not counted.
    auto dueAt = ParseSQLTime(r.dueAt);
    m.dueAt = dueAt ? RFC3339(*dueAt) : r.dueAt;
    m.lastError = std::move(r.lastError);
    m.openedBy = std::move(r.openedBy);
    if (r.doneAt) m.doneAt = stamp(*r.doneAt);
    // A message waiting for a later time gets its link already, but joins the toSend count only
    // once it is due.
    if (link && m.status == "queued") {
      m.link = whatsapp::LinkURL(m.phone, m.body);
      if (dueAt && *dueAt <= now) ++out.toSend;
    }
    out.messages.push_back(std::move(m));
  }
  return out;
}

// Counts without running Schedule first, unlike the outbox page, so asking for the number queues
// nothing.
std::int64_t Messages::ToSend(const Ctx& ctx) const {
  auto settings = Settings(ctx);
  if (settings.mode != "link") return 0;
  return db_->Value<std::int64_t>(ctx, q::outbox_to_send, clock_->now());
}

}  // namespace sv::service
