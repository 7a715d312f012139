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
#include "modules/desk/queries.hpp"
#include "modules/desk/rows.hpp"
#include "store/db.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service {

using namespace std::chrono_literals;

namespace {

// What one pass sends at most: it bounds the load on the Cloud API and the length of a pass.
constexpr int kPerPass = 50;
// A message still failing this long after it was queued is given up.
constexpr auto kGiveUpAfter = 24h;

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
  const auto due = db_->All(ctx, q::message_due, now, kPerPass);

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
    if (!failure) {
      db_->Exec(ctx, q::message_sent, providerId, now, m.id);
      ++sent;
    } else if (final) {
      db_->Exec(ctx, q::message_failed, *failure, now, m.id);
    } else {
      db_->Exec(ctx, q::message_retry_later, *failure, within(now + backOff(m.attempts)), m.id);
    }
  }
  if (!due.empty()) hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesSent});
  return sent;
}

void Messages::MarkOpened(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const {
  if (Settings(ctx).mode != "link") throw refuse(ErrNothingToOpen, 409);
  if (db_->Exec(ctx, q::message_opened, staffId, clock_->now(), id).rowsAffected == 0) throw Error(ErrNotFound);
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessageOpened});
}

}  // namespace sv::service
