// Getting queued messages to patients: the send pass of cloud mode and, in link mode, a message
// reception has opened in WhatsApp.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/ctx.hpp"
#include "core/json.hpp"
#include "core/none.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/messages.hpp"
#include "store/db.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service {

using namespace std::chrono_literals;

namespace {

// What one pass sends at most: it bounds the load on the Cloud API and the length of a pass.
constexpr int kPerPass = 50;
// A message still failing this long after it was queued is given up.
constexpr auto kGiveUpAfter = 24h;

struct Due {
  std::int64_t id = 0;
  std::string kind, phone, params;
  std::int64_t attempts = 0;
  std::string createdAt;
};

// The stored parameters; an unreadable array gives none.
std::vector<std::string> paramsOf(const Ctx& ctx, const Logger& log, std::string_view stored) {
  std::vector<std::string> out;
  if (!orNone(ctx, log, "reading a message's parameters", {json::ErrDecode}, [&] { json::decode(stored, out); }))
    return {};
  return out;
}

// 1, 2, 4, 8, 16 and 32 minutes after the first six failures, then 64 minutes each time.
std::chrono::minutes backOff(std::int64_t earlierAttempts) {
  return std::chrono::minutes(1 << std::clamp<std::int64_t>(earlierAttempts, 0, 6));
}

}  // namespace

int Messages::SendDue(const Ctx& ctx, Time now) const {
  auto settings = Settings(ctx);
  if (settings.mode != "cloud" || within(now) != now) return 0;
  if (!newSender_) throw Error("no WhatsApp sender is set up");
  auto sender = newSender_(whatsapp::Config{apiBase_, settings.phoneNumberId, settings.token, nullptr});

  // Read to the end before the first message goes, so no statement runs while rows are open.
  std::vector<Due> due;
  try {
    for (auto rows = db_->Query(ctx,
                                "SELECT id, kind, phone, params, attempts, created_at FROM messages "
                                "WHERE status = 'queued' AND due_at <= ? ORDER BY due_at, id LIMIT ?",
                                now, kPerPass);
         rows.next();) {
      Due d;
      rows.scan(d.id, d.kind, d.phone, d.params, d.attempts, d.createdAt);
      due.push_back(std::move(d));
    }
  } catch (const Error& e) {
    throw wrap(e, "reading what is due");
  }

  int sent = 0;
  for (const auto& m : due) {
    // WhatsApp fills the approved template with the parameters; the stored text is not sent.
    whatsapp::Template t{kindOf(settings, m.kind).template_, settings.language, paramsOf(ctx, log_, m.params)};
    std::string providerId;
    std::optional<std::string> failure;
    bool final = false;
    try {
      providerId = sender->Send(ctx, whatsapp::IndianNumber(m.phone), t);
    } catch (const Error& e) {
      // A failed send is recorded and tried again; a pass that was stopped or lost its database
      // records nothing.
      if (neverNone(ctx, e)) throw;
      failure = e.what();
      auto created = ParseSQLTime(m.createdAt);
      final = is(e, whatsapp::ErrWhatsAppRefused) || !created || *created < now - kGiveUpAfter;
    }
    try {
      if (!failure) {
        db_->Exec(ctx,
                  "UPDATE messages SET status = 'sent', provider_id = ?, attempts = attempts + 1, last_error = '', "
                  "done_at = ? WHERE id = ?",
                  providerId, now, m.id);
        ++sent;
      } else if (final) {
        db_->Exec(ctx,
                  "UPDATE messages SET status = 'failed', attempts = attempts + 1, last_error = ?, done_at = ? "
                  "WHERE id = ?",
                  *failure, now, m.id);
      } else {
        db_->Exec(ctx, "UPDATE messages SET attempts = attempts + 1, last_error = ?, due_at = ? WHERE id = ?", *failure,
                  within(now + backOff(m.attempts)), m.id);
      }
    } catch (const Error& e) {
      throw wrap(e, "recording what happened to a message");
    }
  }
  if (!due.empty()) hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesSent});
  return sent;
}

void Messages::MarkOpened(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const {
  if (Settings(ctx).mode != "link") throw refuse(ErrNothingToOpen, 409);
  store::ExecResult changed;
  try {
    // Only while still queued: of two receptionists opening the same message, one is told it is gone.
    changed = db_->Exec(ctx,
                        "UPDATE messages SET status = 'opened', opened_by = ?, done_at = ? WHERE id = ? AND status = 'queued'",
                        staffId, clock_->now(), id);
  } catch (const Error& e) {
    throw wrap(e, "recording the message as opened");
  }
  if (changed.rowsAffected == 0) throw Error(ErrNotFound);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessageOpened});
}

}  // namespace sv::service
