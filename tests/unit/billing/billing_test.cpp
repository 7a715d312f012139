// Bills on a migrated clinic database, with recording stand-ins for the pharmacy and the wards:
// the GST inside a line, a room's 5%, a stay package's allowance, ward returns and price changes.
#include "modules/billing/billing.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"
#include "support/billing_fakes.hpp"

namespace sv::service {
namespace {

using test::FakeMedicines;
using test::FakeStays;
using test::FakeStudies;

// Each test gets a fresh Billing wired to the fakes by pointer, so a test sets up a neighbour or
// reads what it recorded through the fixture's own members. Billing is declared after the clock,
// hub and fakes, and is therefore destroyed before them.
class BillingDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the lines below already use db.
    ClinicDB::SetUp();
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{&medicines, &stays, &studies});
    desk = addStaff("Meena", "receptionist");
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Ravi', '')");
  }
  void registered(bool on) { db->Exec(ctx, "UPDATE clinic SET gst_registered = ? WHERE id = 1", on); }
  std::int64_t item(const std::string& code) {
    std::int64_t id = 0;
    db->QueryRow(ctx, "SELECT id FROM rate_items WHERE code = ?", code).scan(id);
    return id;
  }
  std::int64_t visit(const std::string& kind = "op") {
    return db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-10-12', ?)", patient,
                        kind);
  }
  // Bills the fixture's patient in the name of the desk clerk, outside any visit unless one is
  // given. A test that calls CreateInvoice directly has to move the clock itself.
  Invoice bill(std::vector<LineRequest> lines, std::optional<std::int64_t> visitId = std::nullopt) {
    clock.advance(std::chrono::milliseconds(1));  // a number of its own
    return billing->CreateInvoice(ctx, patient, visitId, "", desk, lines);
  }

  sv::test::FakeClock clock{"2026-10-12 12:00:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  FakeMedicines medicines;
  FakeStays stays;
  FakeStudies studies;
  std::unique_ptr<Billing> billing;
  std::int64_t desk = 0, patient = 0;
};

TEST_F(BillingDB, AMedicineCarriesTheGSTInsideItsMRPOnlyWhileTheClinicIsRegistered) {
  // The price already contains the tax: at 1200 basis points, 11200 × 12 / 112 = 1200, so the line
  // still charges 11200 and merely reports 1200 of it as GST.
  medicines.stock[5] = Medicine{"Amoxicillin 500", Paise(11200), 1200};
  registered(true);
  auto b = bill({LineRequest{.medicineId = 5}});
  EXPECT_EQ(b.items[0].amountPaise, Paise(11200));
  EXPECT_EQ(b.items[0].gstPaise, Paise(1200));
  EXPECT_EQ(b.items[0].category, Category::Medicine);
  EXPECT_EQ(b.taxPaise, Paise(1200));
  // Without registration both the tax and the rate drop to zero, while the medicine's stock entry
  // still says 1200.
  registered(false);
  b = bill({LineRequest{.medicineId = 5}});
  EXPECT_EQ(b.items[0].gstPaise, Paise(0));
  EXPECT_EQ(b.items[0].gstRateBp, 0);

  // Medicine 6 was not put in the fake's stock, and the error has to name the id that was asked
  // for.
  auto [matches, text] = sv::test::thrown([&] { bill({LineRequest{.medicineId = 6}}); }, ErrNotFound);
  EXPECT_TRUE(matches);
  EXPECT_EQ(text, "not found: medicine 6");
}

TEST_F(BillingDB, ARoomThatCarriesGSTGainsItsFivePercentAtARegisteredClinic) {
  auto room = db->InsertID(ctx,
                           "INSERT INTO rate_items (code, name, category, rate_paise) VALUES ('BED-PVT', 'Private "
                           "room', 'bed', 150000)");
  registered(true);
  // Here the tax goes on top of the price, unlike a medicine's: 150000 at 500 basis points adds
  // 7500, making 157500.
  auto b = bill({LineRequest{.rateItemId = room, .roomGST = true}});
  EXPECT_EQ(b.totalPaise, Paise(157500));
  EXPECT_EQ(b.items[0].gstPaise, Paise(7500));
  EXPECT_EQ(b.items[0].gstRateBp, 500);
  registered(false);
  // The request still asks for room GST, but the clinic's registration decides, so the plain rate
  // is charged.
  b = bill({LineRequest{.rateItemId = room, .roomGST = true}});
  EXPECT_EQ(b.totalPaise, Paise(150000));
  EXPECT_EQ(b.items[0].gstPaise, Paise(0));
}

TEST_F(BillingDB, AStayPackageCoversWhatItAllowsAndChargesTheRestInFull) {
  const auto stayVisit = visit("ip");
  // The fake and the rows that stayRows inserts must agree on the visit and the admission, since
  // the bill is expected to carry the fake's admission id, 77.
  stays.stayVisit = stayVisit;
  test::stayRows(ctx, *db, stays.admission, stayVisit, desk);
  auto pkg = db->InsertID(ctx,
                          "INSERT INTO packages (code, name, kind, price_paise) VALUES ('SP-001', 'Two days', 'stay', "
                          "500000)");
  // The allowance is three injections and one nebulisation item, counted across the later lines of
  // the bill and not line by line.
  db->Exec(ctx, "INSERT INTO package_items (package_id, rate_item_id, default_qty) VALUES (?, ?, 3)", pkg,
           item("PRC-INJ"));
  db->Exec(ctx, "INSERT INTO package_items (package_id, rate_item_id, default_qty) VALUES (?, ?, 1)", pkg,
           item("PRC-NEB"));
  auto b = bill({LineRequest{.packageId = pkg}}, stayVisit);
  // One part is kept for each package item, two here, whatever quantity the item allows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_item_parts"), 2);
  EXPECT_EQ(count("SELECT admission_id FROM invoices"), 77);

  // Two of the three allowed injections are used, so the line stays on the bill at zero, with its
  // description saying why.
  b = billing->AddLines(ctx, b.id, {LineRequest{.rateItemId = item("PRC-INJ"), .qty = 2}}, desk);
  EXPECT_EQ(b.items[1].amountPaise, Paise(0));
  EXPECT_EQ(b.items[1].description, "Injection — IM · in the package");
  // One injection of the allowance is left and two are asked for, so this line is charged 30000.
  // The bill then comes to 500000 + 0 + 30000 = 530000.
  b = billing->AddLines(ctx, b.id, {LineRequest{.rateItemId = item("PRC-INJ"), .qty = 2}}, desk);
  EXPECT_EQ(b.items[2].amountPaise, Paise(30000));
  EXPECT_EQ(b.totalPaise, Paise(530000));
}

TEST_F(BillingDB, ReadingABillGoesOnBesideAWriterAndFindsNoneForAnUnknownOne) {
  const auto b = bill({LineRequest{.rateItemId = item("CON-GLV"), .qty = 2}});
  // Another desk is half-way through a change: a read needs no write lock of its own.
  auto writer = db->begin(ctx);
  const auto read = billing->Get(ctx, b.id);
  // The writer stays open until the read has returned; rolling back sooner would leave nothing for
  // the read to run beside.
  writer.Rollback();
  EXPECT_EQ(read.number, b.number);
  ASSERT_EQ(read.items.size(), 1u);
  EXPECT_EQ(read.items[0].qty, 2);
  // An id that was not issued must give ErrNotFound and not an empty bill.
  EXPECT_TRUE(sv::test::thrown([&] { billing->Get(ctx, b.id + 100); }, ErrNotFound).first);
}

TEST_F(BillingDB, AWardReturnTakesUnitsOffAndTheLastCancelsTheBill) {
  auto b = bill({LineRequest{.rateItemId = item("CON-GLV"), .qty = 3}});
  const auto line = b.items[0].id;
  // reduceLine works inside the caller's transaction, so the bill and whatever the ward changes
  // can commit or fail together. Two of three units go, one is left at 22000, and the bill still
  // awaits payment.
  db->InTx(ctx, [&](store::Tx& tx) { billing->reduceLine(ctx, tx, line, 2); });
  b = billing->Get(ctx, b.id);
  EXPECT_EQ(b.items[0].qty, 1);
  EXPECT_EQ(b.totalPaise, Paise(22000));
  EXPECT_EQ(b.status, InvoiceStatus::PendingPayment);
  // More units than the line has left.
  EXPECT_TRUE(sv::test::thrown(
                  [&] { db->InTx(ctx, [&](store::Tx& tx) { billing->reduceLine(ctx, tx, line, 2); }); }, ErrNotFound)
                  .first);
  // The refused return above must have left the one unit in place, or there would be nothing to
  // take here. With its last unit gone the line disappears, and a bill without lines ends
  // cancelled at zero.
  db->InTx(ctx, [&](store::Tx& tx) { billing->reduceLine(ctx, tx, line, 1); });
  b = billing->Get(ctx, b.id);
  EXPECT_TRUE(b.items.empty());
  EXPECT_EQ(b.status, InvoiceStatus::Cancelled);
  EXPECT_EQ(b.totalPaise, Paise(0));
}

TEST_F(BillingDB, ARateCardPriceChangesOnlyByItsKeeperWithAReason) {
  auto b = bill({LineRequest{.rateItemId = item("PRC-DRS")}});
  const auto line = b.items[0].id;
  // Clerk and keeper share the same id and name, so the rate card permission alone accounts for
  // the different outcomes below.
  Staff clerk{.id = desk, .name = "Meena"};
  Staff keeper{.id = desk, .name = "Meena"};
  keeper.permissions.emplace("clinic.ratecard", "");

  // The quantity alone needs neither.
  b = billing->ChangeLine(ctx, b.id, line, 2, Paise(0), "", clerk);
  EXPECT_EQ(b.totalPaise, Paise(50000));
  sv::test::refusal([&] { billing->ChangeLine(ctx, b.id, line, 2, Paise(20000), "regular", clerk); },
                    &domain::ErrRateCardKeeper);
  // A reason made of spaces counts as none, even from someone with the permission.
  sv::test::refusal([&] { billing->ChangeLine(ctx, b.id, line, 2, Paise(20000), "  ", keeper); },
                    &domain::ErrRateChangeReason);
  // Neither the refused changes nor the change of quantity may leave a row in the price history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM line_rate_changes"), 0);
  // The reason is stored trimmed, next to the old and new unit prices, and the total follows the
  // new one: 2 × 20000 = 40000.
  b = billing->ChangeLine(ctx, b.id, line, 2, Paise(20000), " regular ", keeper);
  EXPECT_EQ(b.totalPaise, Paise(40000));
  EXPECT_EQ(text("SELECT reason || ' ' || from_paise || ' ' || to_paise FROM line_rate_changes"), "regular 25000 20000");
  // Zero is refused and does not act as a way to remove the line.
  sv::test::refusal([&] { billing->ChangeLine(ctx, b.id, line, 0, Paise(0), "", keeper); }, &ErrQuantity);
}

TEST_F(BillingDB, RemovingALineOfAnotherBillChangesNothing) {
  auto a = bill({LineRequest{.rateItemId = item("REG")}});
  auto other = bill({LineRequest{.rateItemId = item("OPC-GEN")}, LineRequest{.rateItemId = item("REG")}});
  // The line belongs to the other bill, so the call returns without an error and the 1 + 2 lines
  // are still there.
  a = billing->RemoveLine(ctx, a.id, other.items[0].id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 3);
  // Through its own bill the same line does go, and the total is worked out again from the one
  // that remains, 10000.
  other = billing->RemoveLine(ctx, other.id, other.items[0].id);
  EXPECT_EQ(other.totalPaise, Paise(10000));
  EXPECT_EQ(other.items.size(), 1u);
}

TEST_F(BillingDB, AHealthCheckQueuesEachOfItsTestsHeldUntilPaymentAndTheReviewTracksThem) {
  auto pkg = db->InsertID(ctx,
                          "INSERT INTO packages (code, name, kind, price_paise) VALUES ('HC-001', 'Sugar check', "
                          "'health_check', 150000)");
  // Four lab tests and a review: each becomes a part of the package line, but the review makes no
  // lab order, hence 5 parts and 4 orders below.
  for (auto code : {"LAB-BSF", "LAB-BSR", "LAB-A1C", "LAB-LIP", "OPC-REV"})
    db->Exec(ctx, "INSERT INTO package_items (package_id, rate_item_id) VALUES (?, ?)", pkg, item(code));
  const auto v = visit();
  auto b = bill({LineRequest{.packageId = pkg}}, v);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_item_parts"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'pending_payment' AND kind = 'lab'"), 4);
  EXPECT_EQ(b.items[0].includes, "4 lab tests and a review");
  EXPECT_EQ(billing->resultsPending(ctx, v), "");  // not paid yet

  // The bill is marked paid by SQL and not through MarkPaid, so that the work is still held when
  // releasePaid is called and its own result can be checked.
  db->Exec(ctx, "UPDATE invoices SET status = 'paid', paid_at = '2026-10-12 12:00:00'");
  Released released;
  db->InTx(ctx, [&](store::Tx& tx) { released = billing->releasePaid(ctx, tx, b.id); });
  EXPECT_EQ(released, (Released{{"lab", 4}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'in_queue' AND released_at IS NOT NULL"), 4);
  // Releasing again finds nothing held and returns an empty result, so a repeated call does not
  // report or queue the same tests twice.
  db->InTx(ctx, [&](store::Tx& tx) { released = billing->releasePaid(ctx, tx, b.id); });
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(billing->resultsPending(ctx, v), "Health check: 0 of 4 results back");
  // Three of the four orders are completed, so the text must count finished work against the
  // package's tests.
  db->Exec(ctx, "UPDATE orders SET status = 'completed' WHERE id IN (SELECT id FROM orders ORDER BY id LIMIT 3)");
  EXPECT_EQ(billing->resultsPending(ctx, v), "Health check: 3 of 4 results back");
  db->Exec(ctx, "UPDATE orders SET status = 'completed'");
  // Empty has two meanings: before payment nothing is awaited yet, and here every result is back.
  EXPECT_EQ(billing->resultsPending(ctx, v), "");
}

TEST_F(BillingDB, WorkBilledForAPatientInABedStartsAtOnceAndIsWrittenDown) {
  // The visit's kind, "ip", is what lets the work start before payment.
  const auto ip = visit("ip");
  auto b = bill({LineRequest{.rateItemId = item("LAB-CBC")}, LineRequest{.rateItemId = item("PRC-INJ")},
                 LineRequest{.rateItemId = item("OPC-GEN")}},
                ip);
  // The blood count and the injection are queued with a release time, though nothing has been
  // paid.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'in_queue' AND released_at IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 2);  // a consultation makes no work
  // Each order that skipped the payment gate leaves its own exemption row, which ties it to the
  // visit and gives the reason.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gate_exemptions WHERE reason = 'inpatient' AND visit_id = " +
                  std::to_string(ip) + " AND note = 'In a bed: treated first, settled at discharge'"),
            2);
  // The studies neighbour is told about the bill too, even though no line on it is imaging.
  EXPECT_EQ(studies.released, std::vector<std::int64_t>{b.id});

  // An outpatient's work waits for payment; taking its line off takes the order with it.
  auto op = bill({LineRequest{.rateItemId = item("LAB-CBC")}}, visit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'pending_payment'"), 1);
  // The count falls back to 2, the inpatient's own orders, so removing the line deleted the held
  // order and touched no other bill's work.
  billing->RemoveLine(ctx, op.id, op.items[0].id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 2);
}

TEST_F(BillingDB, AnImagingItemMakesAStudyAndNoOrderAndIsRefusedWhileRadiologyIsNotBuilt) {
  // The modality is what makes this an imaging item; its category is procedure and it routes to
  // none.
  auto xray = db->InsertID(ctx,
                           "INSERT INTO rate_items (code, name, category, routes_to, rate_paise, modality) VALUES "
                           "('XR-CHEST', 'Chest X-ray', 'procedure', 'none', 40000, 'xray')");
  const auto v = visit();
  auto b = bill({LineRequest{.rateItemId = xray}}, v);
  ASSERT_EQ(studies.queued.size(), 1u);
  // The study has to carry both the visit and the bill line it came from, so the line must already
  // have its id when the study is queued.
  EXPECT_EQ(studies.queued[0].visitId, v);
  EXPECT_EQ(studies.queued[0].lineId, b.items[0].id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);

  // Empty neighbours stand for a clinic without radiology. Billing must refuse the item then, as
  // nobody would receive the study.
  Billing honest(*db, hub, clock, {});
  // This call does not go through bill(), so the clock is moved by hand to keep the new bill's
  // number from clashing with the first.
  clock.advance(std::chrono::milliseconds(1));
  sv::test::refusal([&] { honest.CreateInvoice(ctx, patient, v, "", desk, {LineRequest{.rateItemId = xray}}); },
                    &ErrRadiologyNotBuilt);
  // Only the first bill exists, so the refusal left no half-made invoice behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
}

// A bill of custom charges, one a price.
class PaymentDB : public BillingDB {
 protected:
  // Custom lines need no rate card entry, so a test can pick exact amounts for its rounding and
  // limits.
  Invoice charges(std::vector<std::int64_t> prices) {
    std::vector<LineRequest> lines;
    for (auto p : prices) lines.push_back(LineRequest{.description = "Charge", .unitPricePaise = Paise(p)});
    return bill(lines);
  }
  // The same desk person each time, with a cap in percent; approves = false gives someone who may
  // suggest a discount but not grant it. Permissions start empty and are added by the tests that
  // need them.
  Staff counter(std::int64_t cap, bool approves = true) {
    return Staff{.id = desk, .name = "Meena", .discountCapPercent = cap, .canApproveDiscount = approves};
  }
  // Someone else with their cap and the permissions of their roles.
  Staff person(const std::string& name, std::int64_t cap, const std::vector<std::string>& keys) {
    // Adds a real staff row with an id of its own, so an approver can be told apart from the desk
    // clerk in what is stored.
    Staff s{.id = addStaff(name, "doctor"), .name = name, .discountCapPercent = cap, .canApproveDiscount = true};
    for (const auto& k : keys) s.permissions.emplace(k, "all");
    return s;
  }
  // Joins the first column of each row with semicolons, in the query's order, such as "34;33;33".
  // No rows give an empty string, which is how the tests show that nothing was written.
  std::string rows(const std::string& sql) {
    std::string out;
    for (auto r = db->Query(ctx, sql); r.next();) out += (out.empty() ? "" : ";") + r.get<std::string>(0);
    return out;
  }
};

TEST_F(PaymentDB, PaymentsAndDiscountsTakeWhatIsDueExactly) {
  // One row of the table: the prices billed, the payment tried, who takes it, and the refusal text
  // or the stored rows expected. A refused case expects both row strings empty.
  struct Case {
    const char* name;
    std::vector<std::int64_t> prices;
    PaymentRequest in;
    Staff staff;
    std::string refused;  // empty: paid
    std::string payments;  // mode/amount/tendered/change of each row
    std::string discounts;  // kind/value/amount of each row
  };
  // 20000 + 39999 = 59999, one paisa short of the 60000 due, so even the smallest gap is refused.
  PaymentRequest split{.parts = {{"cash", Paise(20000), ""}, {"upi", Paise(39999), ""}}};
  PaymentRequest exact{.parts = {{"cash", Paise(20000), ""}, {"upi", Paise(40000), " UTR1 "}}};
  // The sum is right here, so the mode alone causes the refusal; an account cannot be a part of a
  // split.
  PaymentRequest badPart{.parts = {{"account", Paise(60000), ""}}};
  // Against a bill of 50000 the change is 200000 − 50000 = 150000, and the payment records the
  // 50000 due, not the cash handed over.
  PaymentRequest tendered{.tenderedPaise = Paise(200000)};
  // Ten percent of 33333 is 3333.3, rounded to 3333, which leaves 30000 to pay. The percentage is
  // stored in basis points, so 10 becomes 1000. With a cap of 5 percent the limit is 1666.65,
  // shown as ₹16.67.
  PaymentRequest tenPercent{.discountPercent = 10, .discountReason = "staff family"};
  PaymentRequest noReason{.discountPercent = 10, .discountReason = "  "};
  // Each 600 would fit the 1000 line alone; together they make 1200, so discounts naming one line
  // must be added up before they are checked.
  PaymentRequest twice{.discountReason = "regular",
                       .lineDiscounts = {{0, Paise(600)}, {0, Paise(600)}}};  // ids filled in below
  const std::vector<Case> cases = {
      {"parts short of the due", {60000}, split, counter(0),
       "the parts of a split payment must add up to what is being collected, each in cash, UPI or card: they come to "
       "₹599.99, and ₹600.00 is due", "", ""},
      {"parts in a mode a split does not take", {60000}, badPart, counter(0),
       "the parts of a split payment must add up to what is being collected, each in cash, UPI or card", "", ""},
      {"exact parts", {60000}, exact, counter(0), "", "cash/20000/0/0;upi/40000/0/0", ""},
      {"cash with change", {50000}, tendered, counter(0), "", "cash/50000/200000/150000", ""},
      {"ten percent", {33333}, tenPercent, counter(10), "", "cash/30000/0/0", "percent/1000/3333"},
      {"above the cap", {33333}, tenPercent, counter(5),
       "that discount is above your limit: Meena can waive up to ₹16.67 on this bill, not ₹33.33", "", ""},
      {"no approval", {33333}, tenPercent, counter(100, false),
       "that discount is above your limit: Meena may suggest a discount but not approve one", "", ""},
      {"no reason", {33333}, noReason, counter(100), "a discount needs a reason", "", ""},
      {"a line named twice", {1000}, twice, counter(100),
       "a discount of ₹12.00 is more than the ₹10.00 that line charges", "", ""},
  };
  // Each case is copied because the line ids are written into its request below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // The payment and discount queries below have no filter, so they rely on the earlier case's
    // rows going with its invoice.
    db->Exec(ctx, "DELETE FROM invoices");
    auto b = charges(c.prices);
    // Both discounts get the id of the bill's single line, which did not exist when the table was
    // built.
    for (auto& d : c.in.lineDiscounts) d.itemId = b.items[0].id;
    if (c.refused.empty()) {
      auto paid = billing->MarkPaid(ctx, b.id, c.staff, c.in);
      EXPECT_EQ(paid.status, InvoiceStatus::Paid);
      // What was paid must match the total after any discount, not the price first billed.
      EXPECT_EQ(paid.paidPaise, paid.totalPaise);
    } else {
      EXPECT_EQ(sv::test::refusal([&] { billing->MarkPaid(ctx, b.id, c.staff, c.in); }), c.refused);
      // A refusal has to leave the bill open, so the desk can correct the request and try again.
      EXPECT_EQ(text("SELECT status FROM invoices"), "pending_payment");
    }
    EXPECT_EQ(rows("SELECT mode || '/' || amount_paise || '/' || tendered_paise || '/' || change_paise FROM payments "
                   "ORDER BY id"),
              c.payments);
    EXPECT_EQ(rows("SELECT kind || '/' || value || '/' || amount_paise FROM discounts ORDER BY id"), c.discounts);
  }
}

TEST_F(PaymentDB, ABillDiscountSpreadsOverTheLinesLargestFirstAndAPaidBillIsSettled) {
  auto b = charges({10000, 10000, 10000});
  // 100 does not divide by three: each line takes 33, and the odd paisa goes to the first of these
  // equal lines, giving 34, 33 and 33. The shares must sum to 100 exactly, so the total is 29900.
  PaymentRequest in{.invoiceDiscountPaise = Paise(100), .discountReason = "round off"};
  auto paid = billing->MarkPaid(ctx, b.id, counter(100), in);
  EXPECT_EQ(rows("SELECT discount_paise FROM invoice_items ORDER BY id"), "34;33;33");
  EXPECT_EQ(paid.discountPaise, Paise(100));
  EXPECT_EQ(paid.totalPaise, Paise(29900));
  // Even an empty request is refused on a paid bill, so a second press cannot take the money
  // twice.
  EXPECT_EQ(sv::test::refusal([&] { billing->MarkPaid(ctx, b.id, counter(100), {}); }, &domain::ErrBillSettled),
            "that bill has already been settled");

  // Another approver with their own cap approves; the person at the counter is the suggester.
  auto next = charges({10000});
  // The owner needs both permissions as well as the cap. The 50 percent asked for equals that cap,
  // so the limit itself is still allowed.
  Staff owner{.id = addStaff("Asha", "owner"), .name = "Asha", .discountCapPercent = 50, .canApproveDiscount = true};
  owner.permissions.emplace("money.discount", "all");
  owner.permissions.emplace("money.approve", "all");
  PaymentRequest approved{.discountPercent = 50, .discountReason = "hardship", .approver = owner};
  // The person at the counter has no cap and cannot approve, so the payment goes through on the
  // owner's authority, and the row keeps both names.
  billing->MarkPaid(ctx, next.id, counter(0, false), approved);
  EXPECT_EQ(count("SELECT COUNT(*) FROM discounts WHERE approved_by = " + std::to_string(owner.id) +
                  " AND suggested_by = " + std::to_string(desk)),
            1);
}

TEST_F(PaymentDB, PaymentReleasesTheHeldWorkAndAnAccountIsRefusedWithoutOne) {
  auto b = bill({LineRequest{.rateItemId = item("LAB-BSF")}, LineRequest{.rateItemId = item("PRC-INJ")}}, visit());
  auto keeper = counter(0);
  keeper.permissions.emplace("money.account", "all");
  // The collector may settle on accounts, so this gets past the permission check and fails because
  // no account exists.
  sv::test::refusal([&] { billing->MarkPaid(ctx, b.id, keeper, {.mode = "account"}); }, &ErrNoAccount);
  sv::test::refusal([&] { billing->MarkPaid(ctx, b.id, counter(0), {.mode = "cheque"}); }, &ErrPaymentMode);
  // Both refusals must leave the lab test and the injection held; otherwise work could start on a
  // failed payment.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'pending_payment'"), 2);
  // MarkPaid releases the held orders itself, with no separate call to releasePaid.
  billing->MarkPaid(ctx, b.id, counter(0), {.mode = "upi", .reference = "UTR-9"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'in_queue' AND released_at IS NOT NULL"), 2);
  EXPECT_EQ(text("SELECT reference FROM payments"), "UTR-9");
}

TEST_F(PaymentDB, OnlySomeoneWhoMaySettlesOnACompanyAccount) {
  auto plain = counter(0);
  auto keeper = counter(0);
  keeper.permissions.emplace("money.account", "all");
  // Holds the two discount permissions but not the account one, to show that approving discounts
  // does not extend to company accounts.
  const auto named = person("Dr Rao", 0, {"money.discount", "money.approve"});
  const auto accounts = person("Asha", 0, {"money.account"});
  struct Case {
    const char* name;
    Staff collector;
    std::optional<Staff> approver;
    // The status tells the two outcomes apart: 403 when neither person may settle on an account,
    // 400 when someone may but no account is found.
    int status;
    std::string refused;
  } cases[] = {
      {"nobody may", plain, std::nullopt, 403,
       "Your roles do not settle bills on a company account. Someone who can approves it here, with their own PIN."},
      {"the approver may not either", plain, named, 403,
       "That person's roles do not settle bills on a company account."},
      // Allowed, the settlement reaches the accounts, of which there are none yet.
      {"the collector may", keeper, std::nullopt, 400, std::string(ErrNoAccount.text)},
      {"the approver may", plain, accounts, 400, std::string(ErrNoAccount.text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = charges({10000});
    // Caught by hand because both the status and the text are compared; a payment that goes
    // through is reported as a failure.
    try {
      billing->MarkPaid(ctx, b.id, c.collector, PaymentRequest{.mode = "account", .approver = c.approver});
      ADD_FAILURE() << "paid";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.refused);
    }
    EXPECT_EQ(text("SELECT status FROM invoices WHERE id = " + std::to_string(b.id)), "pending_payment");
  }
  // Counted after the loop, so it covers the four attempts together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
}

TEST_F(PaymentDB, ANamedApproverCountsForADiscountOnlyWhenTheirRolesGiveAndApproveOne) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool counts;
  } cases[] = {
      {"gives and approves", {"money.discount", "money.approve"}, true},
      {"approves only", {"money.approve"}, false},
      {"gives only", {"money.discount"}, false},
      {"neither", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds its own approver. Their cap of 50 is well above the 20 percent asked for, so
    // the permissions alone decide whether they count.
    const auto approver = person(std::string("Dr ") + c.name, 50, c.keys);
    auto b = charges({10000});
    PaymentRequest in{.discountPercent = 20, .discountReason = "hardship", .approver = approver};
    if (c.counts) {
      // The counter clerk has no cap and may not approve, so success here can only come from the
      // named approver.
      billing->MarkPaid(ctx, b.id, counter(0, false), in);
      EXPECT_EQ(text("SELECT approved_by || '/' || suggested_by FROM discounts WHERE invoice_id = " +
                     std::to_string(b.id)),
                std::to_string(approver.id) + "/" + std::to_string(desk));
    } else {
      // The person at the counter approves alone, and may only suggest.
      EXPECT_EQ(sv::test::refusal([&] { billing->MarkPaid(ctx, b.id, counter(0, false), in); },
                                  &domain::ErrDiscountOverLimit),
                "that discount is above your limit: Meena may suggest a discount but not approve one");
      // An approver who does not count is passed over, and the bill stays unpaid because the
      // clerk's own limit then applies.
      EXPECT_EQ(text("SELECT status FROM invoices WHERE id = " + std::to_string(b.id)), "pending_payment");
    }
  }
}

// The year is named after the calendar year it starts in, so 31 March 2026 still belongs to 2025
// and the next day opens 2026.
TEST(FinancialYear, BeginsInApril) {
  auto at = [](const char* t) { return sv::test::at(t); };
  EXPECT_EQ(financialYear(at("2026-03-31 12:00:00")), 2025);
  EXPECT_EQ(financialYear(at("2026-04-01 12:00:00")), 2026);
}

}  // namespace
}  // namespace sv::service
