#pragma once
// The live events that services publish on the hub: the topics, the kinds of change, the payload
// records and the event itself. Publishers use the constants and records below rather than
// literal texts, so that a misspelt topic, kind or member is a compile error instead of a screen
// that silently stops refreshing.
//
//   hub.Publish(ctx, {.topic = topic::Billing, .kind = kind::InvoicePaid,
//                     .payload = payload::InvoicePaid{.invoiceId = id, .number = number}});
//
// This header stays light (no Boost): every service includes it. The JSON form lives in
// event.cpp.

#include <cstdint>
#include <string>
#include <variant>

#include "core/time.hpp"

namespace sv::json {
class Writer;
}

namespace sv::realtime {

// Who may receive an event. A topic outside this list reaches nobody.
namespace topic {
inline constexpr char Lab[] = "lab";
inline constexpr char Ward[] = "ward";
inline constexpr char Nurse[] = "nurse";
inline constexpr char Alerts[] = "alerts";
inline constexpr char Tokens[] = "tokens";
inline constexpr char Billing[] = "billing";
inline constexpr char Results[] = "results";
inline constexpr char Pharmacy[] = "pharmacy";
inline constexpr char Appointments[] = "appointments";
}  // namespace topic

// What happened. One constant per text; several kinds appear under more than one topic.
namespace kind {
// The lab bench and radiology.
inline constexpr char ResultsArrived[] = "results_arrived";
inline constexpr char ReleasedAnyway[] = "released_anyway";
inline constexpr char QC[] = "qc";
inline constexpr char SamplesChanged[] = "samples_changed";
inline constexpr char AwaitingSignature[] = "awaiting_signature";
inline constexpr char RadiologyChanged[] = "radiology_changed";
inline constexpr char ResultReady[] = "result_ready";
// Work queues ("lab", "nurse" or "pharmacy" after the order's kind).
inline constexpr char OrderStarted[] = "order_started";
inline constexpr char OrderVerified[] = "order_verified";
inline constexpr char OrderCompleted[] = "order_completed";
inline constexpr char OrdersReleased[] = "orders_released";
// The ward board.
inline constexpr char BedRequested[] = "bed_requested";
inline constexpr char BedRequestCancelled[] = "bed_request_cancelled";
inline constexpr char Admitted[] = "admitted";
inline constexpr char Moved[] = "moved";
inline constexpr char Consultant[] = "consultant";
inline constexpr char Fit[] = "fit";
inline constexpr char Discharged[] = "discharged";
inline constexpr char Cancelled[] = "cancelled";
inline constexpr char BedCleaning[] = "bed_cleaning";
inline constexpr char BedCleaned[] = "bed_cleaned";
inline constexpr char Charged[] = "charged";
inline constexpr char Estimate[] = "estimate";
inline constexpr char Deposit[] = "deposit";
inline constexpr char Settled[] = "settled";
inline constexpr char Chart[] = "chart";
inline constexpr char Medicines[] = "medicines";
inline constexpr char VitalsRecorded[] = "vitals_recorded";
// Alerts.
inline constexpr char Alerts[] = "alerts";
// The token queue.
inline constexpr char VisitRegistered[] = "visit_registered";
inline constexpr char TokenIssued[] = "token_issued";
inline constexpr char VisitMoved[] = "visit_moved";
inline constexpr char CasualtyOpened[] = "casualty_opened";
inline constexpr char CalledIn[] = "called_in";
inline constexpr char VisitClosed[] = "visit_closed";
// Bills and the pharmacy.
inline constexpr char InvoicePending[] = "invoice_pending";
inline constexpr char InvoicePaid[] = "invoice_paid";
inline constexpr char CasualtyClosed[] = "casualty_closed";
inline constexpr char Dispensed[] = "dispensed";
inline constexpr char BillPending[] = "bill_pending";
inline constexpr char Issued[] = "issued";
inline constexpr char RefundGiven[] = "refund_given";
// The appointment book.
inline constexpr char AppointmentBooked[] = "appointment_booked";
inline constexpr char AppointmentArrived[] = "appointment_arrived";
inline constexpr char AppointmentCancelled[] = "appointment_cancelled";
inline constexpr char AppointmentMissed[] = "appointment_missed";
inline constexpr char AppointmentMoved[] = "appointment_moved";
inline constexpr char LeaveMarked[] = "leave_marked";
inline constexpr char TimetableChanged[] = "timetable_changed";
inline constexpr char LeaveRemoved[] = "leave_removed";
inline constexpr char DelayChanged[] = "delay_changed";
inline constexpr char MessagesQueued[] = "messages_queued";
inline constexpr char MessageOpened[] = "message_opened";
inline constexpr char MessagesSent[] = "messages_sent";
}  // namespace kind

// The payload shapes, named after their members (JSON keys as the members are named, in this
// order). Ids are record ids; `total` is in paise; the texts are display values.
namespace payload {
// awaiting_signature, order_started, order_verified, order_completed.
struct Order { std::int64_t orderId = 0; };
// orders_released: how many orders the paid bill released to the queue.
struct OrdersReleased { std::int64_t count = 0; std::int64_t invoiceId = 0; };
// radiology_changed, and result_ready on "lab".
struct Study { std::int64_t studyId = 0; };
// result_ready on "results".
struct Result { std::int64_t orderId = 0; std::int64_t visitId = 0; std::string test; };
// The ward kinds (the stay, the bed request or the bed), appointment_cancelled and
// appointment_missed (the booking).
struct Id { std::int64_t id = 0; };
// token_issued.
struct Token { std::int64_t visitId = 0; std::string token; };
// visit_moved: the doctor the visit now waits for.
struct VisitMoved { std::int64_t visitId = 0; std::int64_t doctorId = 0; };
// casualty_opened, visit_closed.
struct Visit { std::int64_t visitId = 0; };
// called_in: the doctor's display name.
struct CalledIn { std::int64_t visitId = 0; std::string doctor; };
// invoice_pending.
struct InvoicePending { std::int64_t invoiceId = 0; std::string number; std::int64_t total = 0; };
// invoice_paid.
struct InvoicePaid { std::int64_t invoiceId = 0; std::string number; };
// casualty_closed.
struct CasualtyClosed { std::int64_t visitId = 0; std::int64_t invoiceId = 0; };
// deposit and settled on "billing", issued on "pharmacy".
struct Admission { std::int64_t admissionId = 0; };
// dispensed, bill_pending.
struct Invoice { std::int64_t invoiceId = 0; };
// refund_given.
struct Refund { std::int64_t invoiceId = 0; std::int64_t refundId = 0; };
// appointment_booked: the booked day as text.
struct AppointmentBooked { std::int64_t id = 0; std::string day; };
// appointment_arrived.
struct AppointmentArrived { std::int64_t id = 0; std::int64_t visitId = 0; };
// appointment_moved: `to` is the new booking.
struct AppointmentMoved { std::int64_t id = 0; std::int64_t to = 0; };
// leave_marked, timetable_changed.
struct Doctor { std::int64_t doctorId = 0; };
}  // namespace payload

// An event's payload: none (the member "payload" is left out) or one of the records above.
using Payload = std::variant<std::monostate, payload::Order, payload::OrdersReleased, payload::Study,
                             payload::Result, payload::Id, payload::Token, payload::VisitMoved, payload::Visit,
                             payload::CalledIn, payload::InvoicePending, payload::InvoicePaid,
                             payload::CasualtyClosed, payload::Admission, payload::Invoice, payload::Refund,
                             payload::AppointmentBooked, payload::AppointmentArrived,
                             payload::AppointmentMoved, payload::Doctor>;

// The unit a publisher hands to Hub::Publish. On the wire it is
// {"topic":…,"kind":…,"payload":…,"at":…}; the staff member and the clinic are routing data for
// the hub and are never sent.
struct Event {
  std::string topic;
  std::string kind;
  // When not 0, only this staff member's connections receive the event.
  std::int64_t staffId = 0;
  Payload payload;
  // When it happened; Publish stamps the current time when it is left zero.
  Time at{};
  // The publishing clinic. Publish overwrites it with the clinic of the publishing context, so
  // that no publisher can address another clinic's screens.
  std::int64_t clinicId = 0;
};

// The JSON form (the hook sv::json::write finds): "at" in RFC 3339 with fractions of a second
// and the local offset.
void writeJson(json::Writer& w, const Event& e);

}  // namespace sv::realtime
