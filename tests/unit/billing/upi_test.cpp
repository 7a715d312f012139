// The scan-to-pay block of a slip on a migrated clinic database: the bill's own QR while it owes,
// the visit's newest bill still owing once it is paid, and none without a UPI ID.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "pdf/frame.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"
#include "upi/upi.hpp"

namespace sv::service {
namespace {

// One visit holds two unpaid bills, of 45000 and then 12050 paise. The clock steps between them so
// that the second is plainly the newer.
class SlipUPI : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    desk = Staff{.id = addStaff("Meena", "receptionist"), .name = "Meena"};
    auto patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Ravi')");
    visit =
        db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-10-12', 'op')", patient);
    for (auto amount : {45000, 12050}) {
      clock.advance(std::chrono::milliseconds(1));
      bills.push_back(billing->CreateInvoice(ctx, patient, visit, "", desk.id,
                                             {LineRequest{.description = "Dressing", .unitPricePaise = Paise(amount)}}));
    }
  }
  // Starts from an empty receipt, so whatever is in the pay fields afterwards was put there by the
  // call.
  pdf::Receipt slip(std::int64_t bill) {
    pdf::Receipt r;
    billing->attachUPI(ctx, r, bill, visit);
    return r;
  }

  sv::test::FakeClock clock{"2026-10-12 06:00:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  Staff desk;
  std::int64_t visit = 0;
  std::vector<Invoice> bills;
};

// Without a UPI ID the block stays empty, even though money is owed. With one, the slip asks for
// its own bill's 450.00 and not the newer bill's 120.50, so the bill printed comes before the
// newest one.
TEST_F(SlipUPI, TheSlipCarriesTheQRCodeOfWhatIsOwed) {
  EXPECT_TRUE(slip(bills[0].id).PayQR.empty());  // no UPI ID yet
  billing->SetUPISettings(ctx, "clinic@okbank", "Asha Clinic");
  auto own = slip(bills[0].id);
  EXPECT_EQ(own.PayNote, "Due Rs 450.00 - scan to pay");
  // The code must encode the same link that billing gives for this bill.
  EXPECT_EQ(own.PayQR, upi::Modules(billing->UPIFor(ctx, bills[0].id).link));

  // The first bill now owes nothing, so its slip turns to the bill still open on the visit.
  billing->MarkPaid(ctx, bills[0].id, desk, PaymentRequest{.mode = "cash"});
  auto other = slip(bills[0].id);
  EXPECT_EQ(other.PayNote, "Due Rs 120.50 - scan to pay");
  EXPECT_EQ(other.PayQR, upi::Modules(billing->UPIFor(ctx, bills[1].id).link));

  // With both bills paid, a slip without a bill of its own finds nothing owing and carries neither
  // code nor note.
  billing->MarkPaid(ctx, bills[1].id, desk, PaymentRequest{.mode = "cash"});
  auto none = slip(0);
  EXPECT_TRUE(none.PayQR.empty());
  EXPECT_TRUE(none.PayNote.empty());
}

}  // namespace
}  // namespace sv::service
