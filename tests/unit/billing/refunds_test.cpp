// Refunds on a migrated clinic database with a recording pharmacy and radiology: medicine given
// back by the unit and put back on the shelf, the GST inside each amount, and studies taken off
// the worklist with their line.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"
#include "support/billing_fakes.hpp"

namespace sv::service {
namespace {

// Billing works on the real database, while the medicines and studies beside it are recording
// fakes that the tests fill and read back. The giver holds the refund right, so most tests need no
// approver.
class RefundsDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{&medicines, nullptr, &studies});
    giver = Staff{.id = addStaff("Meena", "pharmacist"), .name = "Meena", .discountCapPercent = 100};
    giver.permissions.emplace("money.refund", "all");
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Ravi', '')");
  }
  // Makes a new visit and a bill on it, then pays the bill in full in cash, since the refunds here
  // are all given against paid bills. The clock steps on by a millisecond first, so that bills
  // made one after another do not share a time.
  Invoice paid(std::vector<LineRequest> lines, std::string_view till = "") {
    clock.advance(std::chrono::milliseconds(1));
    auto visit =
        db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-10-12', 'op')", patient);
    auto b = billing->CreateInvoice(ctx, patient, visit, till, giver.id, lines);
    return billing->MarkPaid(ctx, b.id, giver, PaymentRequest{.mode = "cash"});
  }
  // The approval is left empty because the giver's own right is enough. The lines say what comes
  // back: units for medicine, an amount for other work.
  service::Refund give(const Invoice& b, std::vector<RefundRequestLine> lines) {
    clock.advance(std::chrono::milliseconds(1));
    return billing->Refund(ctx, b.id, giver, {},
                           RefundRequest{.lines = std::move(lines), .reason = "medicine_returned", .mode = "cash"});
  }

  sv::test::FakeClock clock{"2026-10-12 06:00:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  test::FakeMedicines medicines;
  test::FakeStudies studies;
  std::unique_ptr<Billing> billing;
  Staff giver;
  std::int64_t patient = 0;
};

// Ten units at 100 less a discount of 1 come to 999, so one unit gives back 999 / 10 = 99 after
// truncation. Three units return 3 × 99 = 297, and the last seven return all that is left, 999 -
// 297 = 702 rather than 693, so the patient gets the whole 999 back.
TEST_F(RefundsDB, MedicineUnitsGiveBackTheirShareAndGoBackIntoTheLatestBatchFirst) {
  medicines.stock[5] = Medicine{"Paracetamol 650", Paise(100), 0};
  auto b = paid({LineRequest{.medicineId = 5, .qty = 10, .discountPaise = Paise(1)}}, "pharmacy");
  const auto line = b.items[0].id;
  ASSERT_EQ(b.items[0].amountPaise, Paise(999));
  medicines.batches[line] = {"B-22", "2027-03"};
  // Four from the older batch, then six from the newer one.
  medicines.dispensed = {{.id = 1, .lineId = line, .medicineId = 5, .batchId = 70, .qty = 4},
                         {.id = 2, .lineId = line, .medicineId = 5, .batchId = 71, .qty = 6}};

  // The plan shows what may still come back before anything is given: the unit amount, the units
  // left and whether the batch may return to the shelf.
  auto plan = billing->RefundPlan(ctx, b.id);
  ASSERT_EQ(plan.lines.size(), 1u);
  EXPECT_EQ(plan.lines[0].unitPaise, Paise(99));
  EXPECT_EQ(plan.lines[0].returnable, 10);
  EXPECT_EQ(plan.lines[0].batch, "B-22 · 2027-03");
  EXPECT_TRUE(plan.lines[0].inDate);

  auto first = give(b, {{.itemId = line, .qty = 3, .restock = true}});
  EXPECT_EQ(first.amountPaise, Paise(297));
  auto rest = give(b, {{.itemId = line, .qty = 7, .restock = true}});
  EXPECT_EQ(rest.amountPaise, Paise(702));
  ASSERT_EQ(medicines.moves.size(), 3u);
  std::vector<std::pair<std::int64_t, std::int64_t>> moved;
  for (const auto& m : medicines.moves) {
    moved.emplace_back(m.batchId, m.delta);
    EXPECT_EQ(m.reason, "return");
    EXPECT_EQ(m.refType, "credit_note");
  }
  // Batch 71 was dispensed last, so it is refilled first. The first return puts 3 of its 6 units
  // back; the second puts back the other 3 and then 4 into batch 70. Two refunds therefore make
  // three stock moves.
  EXPECT_EQ(moved, (std::vector<std::pair<std::int64_t, std::int64_t>>{{71, 3}, {71, 3}, {70, 4}}));
  // Each move points back to its refund, by number in the note and by id in the reference.
  EXPECT_EQ(medicines.moves[0].note, "Returned by the patient · " + first.number);
  EXPECT_EQ(medicines.moves[0].refId, first.id);

  plan = billing->RefundPlan(ctx, b.id);
  EXPECT_EQ(plan.lines[0].returnable, 0);
  EXPECT_EQ(plan.lines[0].refundablePaise, Paise(0));
  // Once all ten units are back, even one more is refused.
  sv::test::refusal([&] { give(b, {{.itemId = line, .qty = 1}}); }, &ErrRefundTooMuch);
}

// The clock stands in October 2026 and the batch expires in 2026-10, so the month of expiry
// already counts as too late for the shelf.
TEST_F(RefundsDB, ABatchExpiringThisMonthIsNotPutBackAndNothingIsWritten) {
  medicines.stock[5] = Medicine{"Paracetamol 650", Paise(100), 0};
  auto b = paid({LineRequest{.medicineId = 5, .qty = 2}}, "pharmacy");
  const auto line = b.items[0].id;
  medicines.batches[line] = {"B-9", "2026-10"};
  medicines.dispensed = {{.id = 1, .lineId = line, .medicineId = 5, .batchId = 70, .qty = 2}};
  EXPECT_FALSE(billing->RefundPlan(ctx, b.id).lines[0].inDate);
  sv::test::refusal([&] { give(b, {{.itemId = line, .qty = 1, .restock = true}}); }, &ErrRestockOutOfDate);
  // No restocking is asked for here, so the zero units alone cause the refusal.
  sv::test::refusal([&] { give(b, {{.itemId = line, .qty = 0}}); }, &ErrRefundUnits);
  // Both refusals must come before any write: no refund row and no stock move may remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM refunds"), 0);
  EXPECT_TRUE(medicines.moves.empty());
  // Written off rather than restocked, the units still come back.
  EXPECT_EQ(give(b, {{.itemId = line, .qty = 1}}).amountPaise, Paise(100));
}

// The rate already contains its tax: at 12% the GST inside 1120 is 1120 × 12 / 112 = 120. The
// clinic is marked as GST registered before the bill is made.
TEST_F(RefundsDB, EachAmountCarriesTheGSTInsideItInTheLinesProportion) {
  db->Exec(ctx, "UPDATE clinic SET gst_registered = 1 WHERE id = 1");
  db->Exec(ctx, "UPDATE rate_items SET rate_paise = 1120, gst_rate_bp = 1200 WHERE code = 'CON-GLV'");
  std::int64_t gloves = 0;
  db->QueryRow(ctx, "SELECT id FROM rate_items WHERE code = 'CON-GLV'").scan(gloves);
  auto b = paid({LineRequest{.rateItemId = gloves}});
  ASSERT_EQ(b.items[0].gstPaise, Paise(120));
  // Each refund takes amount × 120 / 1120, cut down to a whole paisa: 560 gives 60, 1 gives 0.1
  // and so 0, and 559 gives 59.9 and so 59. The three amounts add up to 1120, so all of them fit
  // on the one line.
  struct Case {
    std::int64_t amount, gst;
  } cases[] = {{560, 60}, {1, 0}, {559, 59}};
  for (const auto& c : cases) {
    auto note = give(b, {{.itemId = b.items[0].id, .amountPaise = Paise(c.amount)}});
    EXPECT_EQ(note.gstPaise, Paise(c.gst)) << c.amount;
  }
}

// Two things decide a study's fate: whether its line has been given back in full, and whether the
// work has started. The statuses are kept by bill line id, so they can be set only after the bill
// exists.
TEST_F(RefundsDB, AStudyLeavesTheWorklistOnlyWhenItsLineIsGivenBackInFull) {
  auto b = paid({LineRequest{.description = "X-ray chest", .unitPricePaise = Paise(50000)},
                 LineRequest{.description = "USG abdomen", .unitPricePaise = Paise(90000)}});
  const auto xray = b.items[0].id, usg = b.items[1].id;
  studies.status[xray] = "waiting";
  studies.status[usg] = "in_room";
  auto plan = billing->RefundPlan(ctx, b.id);
  EXPECT_EQ(plan.lines[0].work, "Not taken yet · in radiology");
  EXPECT_EQ(plan.lines[1].effect, "Already started — it stays");

  // 10000 of 50000 is a partial refund, so the X-ray keeps its place in the queue.
  give(b, {{.itemId = xray, .amountPaise = Paise(10000)}});
  EXPECT_EQ(studies.status[xray], "waiting");
  // The other 40000 completes the X-ray's 50000 and cancels the study. The ultrasound is also
  // refunded in full, yet it is already in the room and keeps its status.
  give(b, {{.itemId = xray, .amountPaise = Paise(40000)}, {.itemId = usg, .amountPaise = Paise(90000)}});
  EXPECT_EQ(studies.status[xray], "cancelled");
  EXPECT_EQ(studies.status[usg], "in_room");
}

// Kiran has no refund right, so an approver is needed. Naming oneself counts the same as naming
// nobody, and an approver's roles are checked before any PIN is asked for.
TEST_F(RefundsDB, OnlySomeoneWhoseRolesGiveRefundsApprovesOneAndIsAskedForTheirPINOnlyThen) {
  auto b = paid({LineRequest{.description = "Dressing", .unitPricePaise = Paise(10000)}});
  const Staff kiran{.id = addStaff("Kiran", "lab"), .name = "Kiran", .discountCapPercent = 100};
  const auto rao = addStaff("Dr Rao", "doctor"), sita = addStaff("Sita", "receptionist");
  const std::string noRight =
      "Your roles do not give refunds. Someone who can approves it here, with their own PIN.";
  struct Case {
    const char* name;
    std::int64_t approverId;
    std::string refused;  // empty: given
  } cases[] = {
      {"the giver alone, without the right", 0, noRight},
      {"the giver named as their own approver", kiran.id, noRight},
      {"an approver whose roles do not approve refunds", rao, "That person's roles do not approve refunds."},
      {"an approver whose roles do", sita, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> asked;
    // The callback stands for the PIN check and records each time it is run. It returns someone
    // who does hold the refund right, so a refusal cannot come from its answer; it has to come
    // earlier.
    const RefundApproval approval{c.approverId, [&] {
                                    asked.push_back(c.approverId);
                                    Staff s{.id = c.approverId, .name = "Sita", .discountCapPercent = 100};
                                    s.permissions.emplace("money.refund", "all");
                                    return s;
                                  }};
    // This hides the fixture's own helper, because here the refund is given by Kiran and carries
    // an approval.
    auto give = [&] {
      billing->Refund(ctx, b.id, kiran, approval,
                      RefundRequest{.lines = {{.itemId = b.items[0].id, .amountPaise = Paise(1000)}},
                                    .reason = "mistake",
                                    .mode = "cash"});
    };
    if (c.refused.empty()) {
      give();
      // Asked exactly once, and for the approver who was named.
      EXPECT_EQ(asked, std::vector<std::int64_t>{sita});
    } else {
      try {
        give();
        ADD_FAILURE() << "given";
      } catch (const Error& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(std::string(e.what()), c.refused);
      }
      EXPECT_TRUE(asked.empty());
    }
  }
  // Of the four attempts only the last leaves a row, and it keeps both people: Kiran gave the
  // refund and Sita approved it. With one row, MIN simply reads its value.
  EXPECT_EQ(text("SELECT COUNT(*) || '/' || MIN(given_by) || '/' || MIN(approved_by) FROM refunds"),
            "1/" + std::to_string(kiran.id) + "/" + std::to_string(sita));
}

}  // namespace
}  // namespace sv::service
