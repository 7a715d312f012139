// An appointment notice: what a booked patient is told about their booking (the doctor's leave,
// a changed week, a delay, a move), recorded against the booking and queued in the outbox.
#include <fmt/format.h>

#include "core/ctx.hpp"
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

bool Messages::Notify(const Ctx& ctx, std::int64_t appointmentId, std::string_view reason, std::string_view text,
                      std::int64_t staffId) const {
  auto settings = Settings(ctx);
  auto to = db_->Maybe(ctx, q::message_appointment_notice_to, appointmentId);
  if (!to) throw Error(ErrNotFound);
  const auto& [patientId, name, phone, agreed, doctor, day, slot] = *to;
  if (whatsapp::IndianNumber(phone).empty()) throw refuse(ErrNoMobile, 409);

  const Time now = clock_->now();
  const auto notice = db_->InsertID(ctx, q::message_notice_insert, appointmentId, reason, text, staffId, now);

  auto values = common(ctx, settings);
  auto first = trimSpace(name);
  values.insert_or_assign("patient", std::string(first.substr(0, first.find_first_of(" \t\r\n"))));
  values.insert_or_assign("doctor", doctor);
  values.insert_or_assign("date", day);
  values.insert_or_assign("time", slot);
  values.insert_or_assign("notice", std::string(text));
  try {
    enqueue(ctx, settings, "notice", notice, patientId, phone, agreed, values, within(now));
  } catch (const Error&) {
    // A notice without its message would count the patient as told; take it back, even when the
    // request has gone, and report the failure to queue.
    // The queueing failure is the one the desk needs to see.
    alsoTry(log_, "taking back a notice that was not queued",
            [&] { db_->Exec(ctx.detached(), q::message_notice_take_back, notice); });
    throw;
  }
  hub_->Publish(ctx, {.topic = realtime::topic::Appointments, .kind = realtime::kind::MessagesQueued});
  return agreed;
}

}  // namespace sv::service
