// The credit-note list of a period, read from rows written as billing writes them.
#include <gtest/gtest.h>

#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/records/reads.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

// Builds one paid invoice and writes refunds against it straight into the table, then asks the
// record reads for the credit notes of a single Kolkata day. Four refunds sit one second either
// side of the day's two ends, so a wrong time zone or a wrongly included end changes the count.
// SetUp must run first, because each refund points at the invoice and the staff member it stores.
class CreditNotesTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    giver = addStaff("Meena", "receptionist");
    auto patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Ravi')");
    bill = db->InsertID(ctx,
                        "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise, paid_at) "
                        "VALUES ('IN-1', ?, 'paid', 5000, 5000, '2026-03-01 05:00:00')",
                        patient);
  }
  // Takes the time as UTC text and varies just the number, the reason and that time; the same
  // person gives and approves, and the amount stays at 1500 paise.
  void refund(const std::string& number, const std::string& reason, const std::string& at) {
    db->Exec(ctx,
             "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, note, given_by, approved_by, "
             "created_at) VALUES (?, ?, 'pharmacy', 'upi', 1500, ?, 'why', ?, ?, ?)",
             number, bill, reason, giver, giver, at);
  }

  std::int64_t giver = 0, bill = 0;
};

TEST_F(CreditNotesTest, TheRefundsGivenWithinThePeriodInTheOrderGiven) {
  // 1 March 2026 in Kolkata runs from 28 February 18:30 to 1 March 18:30 UTC; a note says its time in Kolkata.
  refund("CN-0", "mistake", "2026-02-28 18:29:59");
  // The first second of the Kolkata day: 18:30:00 plus 5:30 is midnight, so the start of the
  // period is included.
  refund("CN-1", "medicine_returned", "2026-02-28 18:30:00");
  refund("CN-2", "other", "2026-03-01 18:29:59");
  // Midnight of 2 March in Kolkata, so the end of the period is excluded.
  refund("CN-3", "mistake", "2026-03-01 18:30:00");
  const auto day = ResolvePeriod("custom", "2026-03-01", "2026-03-01", test::at("2026-03-05 06:00:00"));
  realtime::Hub hub{Logger([](std::string_view) {})};
  Billing billing(*db, hub);
  const auto notes = Reads(*db, billing).CreditNotes(ctx, day);
  // Stops the test here on a wrong count, since the lines below index both notes.
  ASSERT_EQ(notes.size(), 2u);
  const auto& c = notes[0];
  EXPECT_EQ((std::vector<std::string>{c.number, c.invoiceNumber, c.patientName, c.till, c.mode, c.reason, c.givenBy,
                                      c.when}),
            (std::vector<std::string>{"CN-1", "IN-1", "Ravi", "pharmacy", "upi", "Medicine returned", "Meena",
                                      "2026-03-01 00:00:00"}));
  EXPECT_EQ(c.invoiceId, bill);
  EXPECT_EQ(c.amountPaise, Paise(1500));
  EXPECT_EQ(notes[1].number, "CN-2");
  EXPECT_EQ(notes[1].reason, "Other");
}

}  // namespace
}  // namespace sv::service
