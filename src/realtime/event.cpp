/*
 * Turns an Event into its JSON text. writeJson writes the outer members itself, so their names and
 * order are fixed there, and leaves the payload record to json::write, which relies on the member
 * lists described here.
 */
#include "realtime/event.hpp"

#include "core/json.hpp"

namespace sv::realtime {

// The member lists are declared here rather than in the header so that the services, which all
// include event.hpp, do not pay for Boost.Describe.
namespace payload {
// A new payload record needs its line here as well as its place in the Payload variant.
BOOST_DESCRIBE_STRUCT(Order, (), (orderId))
BOOST_DESCRIBE_STRUCT(OrdersReleased, (), (count, invoiceId))
BOOST_DESCRIBE_STRUCT(Study, (), (studyId))
BOOST_DESCRIBE_STRUCT(Result, (), (orderId, visitId, test))
BOOST_DESCRIBE_STRUCT(Id, (), (id))
BOOST_DESCRIBE_STRUCT(Token, (), (visitId, token))
BOOST_DESCRIBE_STRUCT(VisitMoved, (), (visitId, doctorId))
BOOST_DESCRIBE_STRUCT(Visit, (), (visitId))
BOOST_DESCRIBE_STRUCT(CalledIn, (), (visitId, doctor))
BOOST_DESCRIBE_STRUCT(InvoicePending, (), (invoiceId, number, total))
BOOST_DESCRIBE_STRUCT(InvoicePaid, (), (invoiceId, number))
BOOST_DESCRIBE_STRUCT(CasualtyClosed, (), (visitId, invoiceId))
BOOST_DESCRIBE_STRUCT(Admission, (), (admissionId))
BOOST_DESCRIBE_STRUCT(Invoice, (), (invoiceId))
BOOST_DESCRIBE_STRUCT(Refund, (), (invoiceId, refundId))
BOOST_DESCRIBE_STRUCT(AppointmentBooked, (), (id, day))
BOOST_DESCRIBE_STRUCT(AppointmentArrived, (), (id, visitId))
BOOST_DESCRIBE_STRUCT(AppointmentMoved, (), (id, to))
BOOST_DESCRIBE_STRUCT(Doctor, (), (doctorId))
}  // namespace payload

void writeJson(json::Writer& w, const Event& e) {
  w.beginObject();
  w.key("topic");
  w.string(e.topic);
  w.key("kind");
  w.string(e.kind);
  if (!std::holds_alternative<std::monostate>(e.payload)) {
    w.key("payload");
    std::visit(
        [&w](const auto& p) {
          // std::visit builds this body for every alternative, so the empty one has to be dropped
          // at compile time, though the test above already keeps it from getting here:
          // std::monostate has no member list.
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) json::write(w, p);
        },
        e.payload);
  }
  w.key("at");
  w.time(e.at);
  w.endObject();
}

}  // namespace sv::realtime
