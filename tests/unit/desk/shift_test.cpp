// The till shift over a recording stay billing: the stays' deposits pass the reception's drawer
// and never the pharmacy's.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"
#include "support/billing_fakes.hpp"

namespace sv::service {
namespace {

// Bills here are made and paid through the real Billing, while the stays' deposit sums come from
// the settlement fake handed to it, so a test sets those sums without any stay in the database.
// The clock, hub and fake are declared before the services built over them and so outlive them.
class ShiftDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{.settlement = &settlement});
    reception = std::make_unique<Reception>(*db, hub, *billing, clock);
    desk = Staff{.id = addStaff("Meena", "receptionist"), .name = "Meena"};
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Ravi', '')");
  }
  // The clock moves on 1 ms first, so no two bills of a test share a moment. The payment names
  // only its mode, and the drawer sums below count the whole bill as cash.
  void paid(std::string_view till, Paise amount) {
    clock.advance(std::chrono::milliseconds(1));
    auto b = billing->CreateInvoice(ctx, patient, std::nullopt, till, desk.id,
                                    {LineRequest{.description = "Dressing", .unitPricePaise = amount}});
    billing->MarkPaid(ctx, b.id, desk, PaymentRequest{.mode = "cash"});
  }

  sv::test::FakeClock clock{"2026-10-12 06:00:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  test::FakeSettlement settlement;
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  Staff desk;
  std::int64_t patient = 0;
};

TEST_F(ShiftDB, TheStaysDepositsPassOnlyTheReceptionDrawer) {
  paid("reception", Paise(40000));
  paid("pharmacy", Paise(15000));
  // `sum` covers every mode of payment and `cash` is the part of it that went through the drawer.
  settlement.sums["deposit"] = {.count = 2, .sum = Paise(500000), .cash = Paise(200000)};
  settlement.sums["refund"] = {.count = 1, .sum = Paise(30000), .cash = Paise(10000)};

  auto front = reception->Shift(ctx, desk.id, "reception");
  EXPECT_EQ(front.deposits, 2);
  EXPECT_EQ(front.depositsTakenPaise, Paise(500000));
  EXPECT_EQ(front.depositsBack, 1);
  EXPECT_EQ(front.cashDepositsReturnedPaise, Paise(10000));
  // Only cash moves the drawer: 40000 from the bill plus 200000 less 10000 makes 230000. The other
  // 300000 of deposits and 20000 of refunds stay out.
  EXPECT_EQ(front.drawerPaise, Paise(40000 + 200000 - 10000));

  // The fake still holds the same sums, so the zeros below come from the till that was asked for
  // and not from an empty settlement.
  auto chemist = reception->Shift(ctx, desk.id, "pharmacy");
  EXPECT_EQ(chemist.deposits, 0);
  EXPECT_EQ(chemist.depositsTakenPaise, Paise(0));
  EXPECT_EQ(chemist.drawerPaise, Paise(15000));
  EXPECT_EQ(chemist.registered, 0);
}

}  // namespace
}  // namespace sv::service
