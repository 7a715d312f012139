/*
 * Pins the JSON text that payload structs contribute to an encoded event. A table pairs filled
 * payloads with the exact object expected, and one loop wraps each in an Event, encodes it and
 * searches the text for that object. The row count is tied to the Payload variant, so a new
 * alternative needs a row here.
 */
#include "realtime/event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace sv::realtime {
namespace {

// Screens read these member names; a slip in a member list would leave a screen blank.
TEST(EventPayload, MembersGoOutUnderTheirNamesInOrder) {
  struct Case {
    Payload payload;
    // Compared character for character, so member order, quoting and the absence of spaces all
    // count.
    std::string json;
  };
  const Case cases[] = {
      {payload::Order{.orderId = 1}, R"({"orderId":1})"},
      {payload::OrdersReleased{.count = 3, .invoiceId = 9}, R"({"count":3,"invoiceId":9})"},
      {payload::Study{.studyId = 4}, R"({"studyId":4})"},
      {payload::Result{.orderId = 1, .visitId = 2, .test = "CBC"}, R"({"orderId":1,"visitId":2,"test":"CBC"})"},
      {payload::Id{.id = 5}, R"({"id":5})"},
      {payload::Token{.visitId = 2, .token = "A-07"}, R"({"visitId":2,"token":"A-07"})"},
      {payload::VisitMoved{.visitId = 2, .doctorId = 8}, R"({"visitId":2,"doctorId":8})"},
      {payload::Visit{.visitId = 2}, R"({"visitId":2})"},
      {payload::CalledIn{.visitId = 2, .doctor = "Dr. Rao"}, R"({"visitId":2,"doctor":"Dr. Rao"})"},
      {payload::InvoicePending{.invoiceId = 9, .number = "IN-2025-0001", .total = 150050},
       R"({"invoiceId":9,"number":"IN-2025-0001","total":150050})"},
      {payload::InvoicePaid{.invoiceId = 9, .number = "PH-1"}, R"({"invoiceId":9,"number":"PH-1"})"},
      {payload::CasualtyClosed{.visitId = 2, .invoiceId = 9}, R"({"visitId":2,"invoiceId":9})"},
      {payload::Admission{.admissionId = 6}, R"({"admissionId":6})"},
      {payload::Invoice{.invoiceId = 9}, R"({"invoiceId":9})"},
      {payload::Refund{.invoiceId = 9, .refundId = 10}, R"({"invoiceId":9,"refundId":10})"},
      {payload::AppointmentBooked{.id = 5, .day = "2025-01-15"}, R"({"id":5,"day":"2025-01-15"})"},
      {payload::AppointmentArrived{.id = 5, .visitId = 2}, R"({"id":5,"visitId":2})"},
      {payload::AppointmentMoved{.id = 5, .to = 11}, R"({"id":5,"to":11})"},
      {payload::Doctor{.doctorId = 8}, R"({"doctorId":8})"},
  };
  // Every alternative but "none" is listed once.
  EXPECT_EQ(std::size(cases), std::variant_size_v<Payload> - 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Topic and kind stay the same for all rows because the search below starts after them.
    Event e{.topic = topic::Lab, .kind = kind::QC, .payload = c.payload};
    auto text = json::encode(e);
    // Matching the neighbours on both sides pins the whole object: {"visitId":2} followed by
    // ,"at": cannot match inside {"visitId":2,"doctorId":8}. The time's value is left out of the
    // match.
    EXPECT_NE(text.find(R"(,"payload":)" + c.json + R"(,"at":)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sv::realtime
