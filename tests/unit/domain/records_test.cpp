/*
 * Fixes the exact JSON of the record types: key order, which empty members are left out, and how
 * times and amounts are written. Most tests fill a record, encode it and compare the whole text,
 * so adding, moving or renaming a member shows up here. The invoice and rate item tests also
 * decode. Times are written with the local offset, hence the Kolkata fixture.
 */
#include "domain/records.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/in_kolkata.hpp"

namespace sv {
namespace {

using namespace std::chrono;

class Records : public sv::test::InKolkata {
 protected:
  // 2026-10-12 10:00:45 UTC, 15:30:45 in India.
  static Time at(nanoseconds frac = {}) {
    // frac adds a part of a second, for the test of fractional times.
    return Time{sys_days{year{2026} / 10 / 12} + hours{10} + seconds{45} + frac};
  }
};

TEST_F(Records, StaffInOrderWithPermissionsSortedAndEmptyTextsLeftOut) {
  Staff s;
  s.id = 7;
  s.name = "Dr. Meera Iyer";
  s.role = Role::Doctor;
  s.qualifications = "MBBS, MD";
  s.discountCapPercent = 10;
  s.active = true;
  s.practises = true;
  // Given out of order on purpose: the encoded object must list the keys sorted, with
  // billing.discount first.
  s.permissions = {{"patients.read", "care"}, {"billing.discount", "all"}, {"clinic.analytics", "mine"}};
  EXPECT_EQ(json::encode(s),
            R"({"id":7,"name":"Dr. Meera Iyer","role":"doctor","qualifications":"MBBS, MD","discountCapPercent":10,)"
            R"("canApproveDiscount":false,"active":true,"practises":true,"reportsRadiology":false,)"
            R"("signsLabReports":false,"permissions":{"billing.discount":"all","clinic.analytics":"mine",)"
            R"("patients.read":"care"}})");

  // With no permissions the key itself goes, rather than leaving an empty object. False flags, in
  // contrast, are written out above.
  s.permissions.clear();
  EXPECT_EQ(json::encode(s).find("permissions"), std::string::npos);
}

TEST_F(Records, PatientKeepsAlwaysWrittenTextsWhenEmpty) {
  Patient p;
  p.id = 1;
  p.code = "P-0001";
  p.name = "Arun";
  p.createdAt = at();
  // phone, language and cameThrough are written even when empty, while the unset age and referrer
  // have no key at all.
  EXPECT_EQ(json::encode(p), R"({"id":1,"code":"P-0001","name":"Arun","phone":"","language":"",)"
                             R"("whatsappConsent":false,"createdAt":"2026-10-12T15:30:45+05:30","cameThrough":""})");
  p.ageYears = 0;  // a known age of zero is not an absent one
  p.referrer = "Dr. Rao";
  EXPECT_NE(json::encode(p).find(R"("ageYears":0,)"), std::string::npos);
  // The closing brace in the searched text pins referrer as the last member, straight after
  // cameThrough.
  EXPECT_NE(json::encode(p).find(R"("cameThrough":"","referrer":"Dr. Rao"})"), std::string::npos);
}

TEST_F(Records, VisitOptionalTimeAndIds) {
  Visit v;
  v.id = 3;
  v.patientId = 1;
  v.tokenDate = "2026-10-12";
  v.kind = VisitKind::OP;
  v.status = "waiting";
  // 250 milliseconds are written as .25, without the trailing zero. A time on the whole second,
  // such as closedAt below, has no fraction.
  v.arrivedAt = at(milliseconds{250});
  EXPECT_EQ(json::encode(v), R"({"id":3,"patientId":1,"tokenDate":"2026-10-12","kind":"op","status":"waiting",)"
                             R"("arrivedAt":"2026-10-12T15:30:45.25+05:30"})");

  // These three were absent from the first text. Once set, each must appear at its own place among
  // the other keys, not at the end.
  v.token = "A-12";
  v.doctorId = 9;
  v.closedAt = at() + hours{1};
  EXPECT_EQ(json::encode(v),
            R"({"id":3,"patientId":1,"token":"A-12","tokenDate":"2026-10-12","kind":"op","doctorId":9,)"
            R"("status":"waiting","arrivedAt":"2026-10-12T15:30:45.25+05:30","closedAt":"2026-10-12T16:30:45+05:30"})");
}

TEST_F(Records, InvoiceWithItemsReadsBackAsWritten) {
  Invoice b;
  b.id = 11;
  b.number = "IN-20261012153045123";
  b.patientId = 1;
  b.status = InvoiceStatus::Paid;
  b.till = Till::Pharmacy;
  b.subtotalPaise = Paise(21000);
  b.totalPaise = Paise(21000);
  // 21000 * 1200 / 11200 = 2250, the same figure the line below carries as its gstPaise.
  b.taxPaise = Paise(21000).TaxIncluded(1200);
  b.paidPaise = Paise(21000);
  InvoiceItem line;
  line.id = 1;
  line.invoiceId = 11;
  line.description = "Amoxicillin 500";
  line.category = Category::Medicine;
  line.qty = 2;
  line.unitPricePaise = Paise(10500);
  line.amountPaise = Paise(21000);
  line.gstRateBp = 1200;
  line.gstPaise = Paise(2250);
  b.items.push_back(line);
  b.paidAt = at();
  b.createdAt = at();

  auto text = json::encode(b);
  EXPECT_EQ(text,
            R"({"id":11,"number":"IN-20261012153045123","patientId":1,"status":"paid","till":"pharmacy",)"
            R"("subtotalPaise":21000,"discountPaise":0,"totalPaise":21000,"taxPaise":2250,"refundedPaise":0,)"
            R"("paidPaise":21000,"items":[{"id":1,"invoiceId":11,"description":"Amoxicillin 500",)"
            R"("category":"medicine","qty":2,"unitPricePaise":10500,"discountPaise":0,"amountPaise":21000,)"
            R"("gstRateBp":1200,"gstPaise":2250,"isCustom":false}],"paidAt":"2026-10-12T15:30:45+05:30",)"
            R"("createdAt":"2026-10-12T15:30:45+05:30"})");

  Invoice back;
  json::decode(text, back);
  // Comparing the second encoding with the first covers every written member without comparing the
  // structs field by field.
  EXPECT_EQ(json::encode(back), text);
  EXPECT_EQ(back.paidAt.value(), b.paidAt.value());
  // Has to be an ASSERT, since the next line indexes the first item.
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_TRUE(back.items[0].category.Taxable());
}

TEST_F(Records, RateItemReferenceRange) {
  RateItem r;
  r.id = 4;
  r.code = "LAB-HB";
  r.name = "Haemoglobin";
  r.category = Category::Lab;
  r.routesTo = Routing::Lab;
  r.resultType = "number";
  r.unit = "g/dL";
  // Only the lower bound is set. In the expected text the unset refHigh has no key, while the
  // unset panicLow and panicHigh are written as null.
  r.refLow = 12.5;
  r.ratePaise = Paise(15000);
  r.active = true;
  r.tube = "EDTA";
  EXPECT_EQ(json::encode(r), R"({"id":4,"code":"LAB-HB","name":"Haemoglobin","category":"lab","routesTo":"lab",)"
                             R"("resultType":"number","unit":"g/dL","refLow":12.5,"panicLow":null,"panicHigh":null,)"
                             R"("ratePaise":15000,)"
                             R"("isOpenPrice":false,"gstRateBp":0,"active":true,"tube":"EDTA"})");

  RateItem in;
  // The stored form of a time, with a space and no offset, is read as UTC: 10:00:45 equals at(),
  // not 10:00:45 in India. The zero for refLow is a real bound and must not come back as unset.
  json::decode(R"({"refLow":0,"refHigh":17,"retiredAt":"2026-10-12 10:00:45"})", in);
  EXPECT_EQ(in.refLow, 0.0);
  EXPECT_EQ(in.refHigh, 17.0);
  EXPECT_EQ(in.retiredAt.value(), at());
}

}  // namespace
}  // namespace sv
