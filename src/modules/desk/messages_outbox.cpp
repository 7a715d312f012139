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
#include "store/db.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service {

using namespace std::chrono_literals;

namespace {

// The clinic's name (the letterhead's when it has one) and phone, in one read.
constexpr std::string_view kCommon =
    "SELECT COALESCE(NULLIF(TRIM((SELECT value FROM settings WHERE key = 'brand.hospital_name')), ''), c.name), "
    "c.phone FROM clinic c WHERE c.id = 1";

// The conflict target names the partial unique index, so a second message about the same thing
// inserts nothing; stay totals fall outside it and always insert. PostgreSQL's index leads with
// the clinic.
constexpr std::string_view kInsertSQLite =
    "INSERT INTO messages (patient_id, kind, ref_id, phone, body, params, status, due_at, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (kind, ref_id) WHERE kind <> 'stay_total' DO NOTHING";
constexpr std::string_view kInsertPostgres =
    "INSERT INTO messages (patient_id, kind, ref_id, phone, body, params, status, due_at, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (clinic_id, kind, ref_id) WHERE kind <> 'stay_total' DO NOTHING";

constexpr std::string_view kOutbox =
    "SELECT m.id, m.patient_id, p.name, m.kind, m.phone, m.body, m.status, m.due_at, m.attempts, m.last_error, "
    "COALESCE(s.name, ''), m.done_at FROM messages m JOIN patients p ON p.id = m.patient_id "
    "LEFT JOIN staff s ON s.id = m.opened_by "
    "WHERE m.status IN ('queued', 'no_consent') OR m.created_at >= ? "
    "ORDER BY CASE WHEN m.status = 'queued' THEN 0 ELSE 1 END, m.due_at, m.id";

std::string stamp(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? RFC3339(*t) : std::string(stored);
}

}  // namespace

std::string firstWord(std::string_view name) {
  name = trimSpace(name);
  return std::string(name.substr(0, name.find_first_of(" \t\r\n")));
}

Time within(Time t) {
  auto day = midnight(t);
  int hour = localParts(t).hour;
  if (hour < 8) return day + 8h;
  if (hour < 21) return t;
  // Local midnight of the next day, found again so that a day of another length lands right.
  return midnight(day + 36h) + 8h;
}

Time at(Time t, int hour) {
  Time fixed = midnight(t) + std::chrono::hours(hour);
  return within(fixed < t ? t : fixed);
}

Blanks Messages::common(const Ctx& ctx, const MessageSettings& settings) const {
  std::string name, phone;
  // Without them a wording that uses them stays unqueued.
  if (!orNone(ctx, log_, "could not read the clinic's name and phone for messages", {AnyFault},
              [&] { db_->QueryRow(ctx, kCommon).found(name, phone); })) {
    name.clear();
    phone.clear();
  }
  auto callback = trimSpace(settings.callbackPhone);
  return {{"clinic", name}, {"phone", callback.empty() ? phone : settings.callbackPhone}};
}

bool Messages::enqueue(const Ctx& ctx, const MessageSettings& settings, std::string_view kind, std::int64_t refId,
                       std::int64_t patientId, std::string_view phone, bool agreed, const Blanks& values,
                       Time due) const {
  if (whatsapp::IndianNumber(phone).empty()) return false;
  auto filled = fill(kindOf(settings, kind).wording, values);
  if (!filled.complete) return false;
  auto sql = db_->Dialect().Name() == "postgres" ? kInsertPostgres : kInsertSQLite;
  try {
    return db_->Exec(ctx, sql, patientId, kind, refId, phone, filled.text, json::encode(filled.values),
                     agreed ? "queued" : "no_consent", due, clock_->now())
               .rowsAffected > 0;
  } catch (const Error& e) {
    throw wrapf(e, "queueing a {} message", kind);
  }
}

ReportSent Messages::SendStayTotal(const Ctx& ctx, std::int64_t stayId, std::int64_t patientId,
                                   std::string_view patientName, std::string_view attendantName, std::string_view phone,
                                   std::string_view stayNumber, Paise charged, Paise deposits, Paise balance) const {
  auto settings = Settings(ctx);
  bool agreed = false;
  if (!db_->QueryRow(ctx, "SELECT CASE WHEN whatsapp_consent_at IS NULL THEN 0 ELSE 1 END FROM patients WHERE id = ?",
                     patientId)
           .found(agreed))
    throw Error(ErrNotFound);
  if (!agreed) throw refuse(ErrNoConsent, 409);
  if (whatsapp::IndianNumber(phone).empty()) throw refuse(ErrNoMobile, 409);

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
  std::string storedPhone, body;
  db_->QueryRow(ctx, "SELECT id, phone, body FROM messages WHERE kind = 'stay_total' AND ref_id = ? ORDER BY id DESC LIMIT 1",
                stayId)
      .scan(out.id, storedPhone, body);
  out.mode = settings.mode;
  if (settings.mode == "link") out.link = whatsapp::LinkURL(storedPhone, body);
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
  try {
    for (auto rows = db_->Query(ctx, kOutbox, now - 7 * 24h); rows.next();) {
      Message m;
      std::string due, lastError, openedBy;
      std::optional<std::string> done;
      rows.scan(m.id, m.patientId, m.patientName, m.kind, m.phone, m.body, m.status, due, m.attempts, lastError,
                openedBy, done);
      auto dueAt = ParseSQLTime(due);
      m.dueAt = dueAt ? RFC3339(*dueAt) : due;
      m.lastError = std::move(lastError);
      m.openedBy = std::move(openedBy);
      if (done) m.doneAt = stamp(*done);
      if (link && m.status == "queued") {
        m.link = whatsapp::LinkURL(m.phone, m.body);
        if (dueAt && *dueAt <= now) ++out.toSend;
      }
      out.messages.push_back(std::move(m));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading the outbox");
  }
  return out;
}

std::int64_t Messages::ToSend(const Ctx& ctx) const {
  auto settings = Settings(ctx);
  if (settings.mode != "link") return 0;
  std::int64_t n = 0;
  db_->QueryRow(ctx, "SELECT COUNT(*) FROM messages WHERE status = 'queued' AND due_at <= ?", clock_->now()).scan(n);
  return n;
}

}  // namespace sv::service
