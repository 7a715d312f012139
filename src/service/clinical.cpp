// What every part of the clinical service shares: its making, the key that works each kind of
// order and the event of an order that moved.
#include "service/clinical.hpp"

#include "core/ctx.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "service/billing.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {
const SystemClock systemClock;
}  // namespace

Clinical::Clinical(store::DB& db, realtime::Hub& hub, Billing& billing) : Clinical(db, hub, billing, systemClock) {}
Clinical::Clinical(store::DB& db, realtime::Hub& hub, Billing& billing, const Clock& clock)
    : db_(&db), hub_(&hub), billing_(&billing), clock_(&clock) {}

std::string_view workPermission(std::string_view kind) {
  if (kind == "procedure") return "care.procedures";
  if (kind == "pharmacy") return "pharmacy.dispense";
  return "lab.queue";
}

std::string Clinical::OrderKind(const Ctx& ctx, std::int64_t orderId) const {
  std::string kind;
  try {
    if (!db_->QueryRow(ctx, "SELECT kind FROM orders WHERE id = ?", orderId).found(kind)) throw Error(ErrNotFound);
  } catch (const Error& e) {
    if (is(e, ErrNotFound)) throw;
    throw wrap(e, "reading the order");
  }
  return kind;
}

void Clinical::publishQueue(const Ctx& ctx, std::int64_t orderId, const char* eventKind) const {
  std::string kind;
  try {
    if (!db_->QueryRow(ctx, "SELECT kind FROM orders WHERE id = ?", orderId).found(kind)) return;
  } catch (const Error&) {
    return;  // the screens refresh on their next event; the change itself is made
  }
  hub_->Publish(ctx, {.topic = topicOf(kind), .kind = eventKind, .payload = realtime::payload::Order{.orderId = orderId}});
}

}  // namespace sv::service
