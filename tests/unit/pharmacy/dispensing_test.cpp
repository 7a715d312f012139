// The pharmacy counter and the wards' medicines on both databases, over the real pharmacy and
// billing: the batch choice of a sale, Schedule H, the hold of an unpaid bill and its hand-over,
// a settled sale whose goods run out before they move, the queue, and issue to and return from a
// stay of the recording wards.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/pharmacy/dispensing.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/billing_fakes.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;
using sv::test::inMonth;

// The clinic's clock, a millisecond on at every reading: bills raised one after another get
// numbers of their own, as they do at a real counter.
class Ticking final : public Clock {
 public:
  explicit Ticking(Time t) : t_(t) {}
  // Reading the time moves it on, so now() changes state although it is const, hence the mutable
  // members. The lock is needed because one test hands over from two threads that share this
  // clock.
  Time now() const override {
    std::lock_guard lock(mu_);
    return t_ += std::chrono::milliseconds(1);
  }
  // Jumps to another day, after which readings go on a millisecond at a time from there.
  void set(Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }

 private:
  mutable std::mutex mu_;
  mutable Time t_;
};

// The pharmacy's shelf, with a hook run inside a stock move's transaction before the move: what
// another counter does between the batch choice and the move.
class Shelf final : public Medicines {
 public:
  // Keeps a reference, so the pharmacy must outlive the shelf. Apart from the hook, each call is
  // passed on unchanged.
  explicit Shelf(const Pharmacy& p) : p_(p) {}
  std::optional<Medicine> active(const Ctx& ctx, store::On on, std::int64_t id) const override {
    return p_.active(ctx, on, id);
  }
  std::optional<DispensedBatch> latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const override {
    return p_.latestBatch(ctx, on, lineId);
  }
  std::vector<ReturnSource> returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                          std::int64_t invoiceId) const override {
    return p_.returnSources(ctx, on, lineId, invoiceId);
  }
  // The hook gets the same `on` as the move, so what it writes belongs to the same transaction and
  // is undone if the move fails.
  void moveStock(const Ctx& ctx, store::On on, const StockMove& move) const override {
    if (beforeMove) beforeMove(ctx, on, move);
    p_.moveStock(ctx, on, move);
  }
  PickedBatch pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                        std::int64_t qty) const override {
    return p_.pickBatch(ctx, on, medicineId, batchId, qty);
  }
  // Empty unless a test sets it, and then moves go straight through. It is called for each move
  // whatever its reason or medicine, so a hook has to pick out the one it means.
  std::function<void(const Ctx&, store::On, const StockMove&)> beforeMove;

 private:
  const Pharmacy& p_;
};

// Wires the real pharmacy, billing and counter together over a test database, with a fake only for
// the stays. Each test starts with one medicine in two batches and one patient, and the numbers in
// the tests rest on that stock.
class Dispensing : public sv::test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Built in the order of use: the shelf refers to the pharmacy, billing to the shelf and the
    // stays, the counter to billing.
    pharmacy = std::make_unique<Pharmacy>(*db, clock);
    shelf = std::make_unique<Shelf>(*pharmacy);
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{.medicines = shelf.get(), .stays = &stays});
    counter = std::make_unique<Dispensary>(*db, hub, *billing, clock);
    member = Staff{.id = staff, .name = "Asha"};
    supplier = SaveSupplier(bound, *db, {.name = "Medline Distributors"});
    para = SaveMedicine(bound, *db, {.name = "Paracetamol 500", .generic = "paracetamol", .mrpPaise = 200});
    // On the clock's date, 10 March 2026, both batches are in date. A expires first but holds only
    // 5, so a sale of up to 5 comes from A and a larger one from B with its 50.
    a = received(para, "A", "2026-04", 5);
    b = received(para, "B", "2026-09", 50);
    patient = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Meena')");
  }
  void TearDown() override {
    // Taken down in reverse, so nothing outlives what it refers to, and before the base class ends
    // its own part.
    counter.reset();
    billing.reset();
    shelf.reset();
    pharmacy.reset();
    BothDatabases::TearDown();
  }
  // Brings stock in through a confirmed purchase and returns the id of the batch. Each purchase
  // gets an invoice number of its own.
  std::int64_t received(std::int64_t med, const std::string& batch, const std::string& expiry, std::int64_t qty) {
    PurchaseRequest in{.supplierId = supplier, .invoiceNo = "INV-" + std::to_string(++invoices), .invoiceDate = "",
                       .lines = {{.medicineId = med, .batch = batch, .expiry = expiry, .qty = qty,
                                  .costPaise = Paise(100), .mrpPaise = Paise(200)}},
                       .confirm = true};
    pharmacy->ReceiveStock(bound, staff, in);
    return count("SELECT id FROM medicine_batches WHERE medicine_id = " + std::to_string(med) + " AND batch_no = '" +
                 batch + "'");
  }
  std::int64_t qtyOf(std::int64_t batch) {
    return count("SELECT qty FROM medicine_batches WHERE id = " + std::to_string(batch));
  }
  std::string text(const std::string& sql) {
    std::string out;
    db->QueryRow(bound, sql).scan(out);
    return out;
  }
  // The token date is fixed to the clock's own day, whatever the arrival time says; a test that
  // needs an older visit changes the row afterwards. Tokens are numbered so that no two visits
  // share one.
  std::int64_t visit(std::int64_t who, const std::string& arrived, const std::string& kind = "op") {
    return db->InsertID(bound,
                        "INSERT INTO visits (patient_id, token_date, kind, status, token, arrived_at) "
                        "VALUES (?, '2026-03-10', ?, 'waiting', ?, ?)",
                        who, kind, "T-" + std::to_string(++tokens), arrived);
  }
  // `order` is the place on the doctor's list, which need not follow the order in which the rows
  // are inserted.
  std::int64_t prescribe(std::int64_t visitId, const std::string& drug, std::int64_t order = 0) {
    return db->InsertID(bound,
                        "INSERT INTO prescriptions (visit_id, drug, prescribed_by, sort_order) VALUES (?, ?, ?, ?)",
                        visitId, drug, staff, order);
  }
  // A patientId of 0 names nobody, so the sale goes to the shared counter patient.
  DispenseRequest walkIn(std::int64_t qty, bool settle = true) {
    return {.patientId = 0, .lines = {{.medicineId = para, .qty = qty}}, .settle = settle, .walkIn = true};
  }
  // Leaves `settle` out, so the bill waits for payment and the goods are only put on hold.
  Invoice held(std::int64_t qty) {
    return counter->Dispense(bound, {.patientId = patient, .lines = {{.medicineId = para, .qty = qty}}}, member);
  }
  // Listens with the permissions of both the counter and the ward, so that events meant for either
  // arrive. The clinic id is 0 on SQLite and that of the test's clinic on Postgres.
  realtime::Hub::Registration listen() {
    return hub.Register(GetParam() == Backend::SQLite ? 0 : clinic, staff,
                        {{"pharmacy.dispense", ""}, {"care.ward", ""}});
  }
  // Empties the queue without waiting, so each call returns just what has arrived since the one
  // before. It has to come after the action that sends the events.
  std::vector<std::string> events(realtime::Hub::Registration& reg) {
    std::vector<std::string> out;
    bool closed = false;
    while (auto e = reg.client->Messages().TryNext(closed)) out.push_back(*e);
    return out;
  }
  // Looks for a part of the message, so the other fields in it do not matter.
  static bool has(const std::vector<std::string>& seen, const std::string& part) {
    for (const auto& e : seen)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }

  // Clock, hub and stays are declared before the services that refer to them, and so are destroyed
  // after them.
  Ticking clock{inMonth("2026-03-10")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  test::FakeStays stays;
  std::unique_ptr<Pharmacy> pharmacy;
  std::unique_ptr<Shelf> shelf;
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Dispensary> counter;
  Staff member;
  // Counters behind the purchase numbers and the visit tokens.
  int invoices = 0, tokens = 0;
  std::int64_t supplier = 0, para = 0, a = 0, b = 0, patient = 0;
};

INSTANTIATE_TEST_SUITE_P(Databases, Dispensing, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

// A sale is not split over batches. Ten come from B, 50 down to 40, although A expires first,
// because A holds only 5; the next sale of 5 fits A and empties it. Sixty is more than the 40 left
// in B, so it is refused.
TEST_P(Dispensing, AWalkInTakesTheFirstExpiryThatHoldsItAndIsBilledToTheCounterPatient) {
  auto first = counter->Dispense(bound, walkIn(10), member);
  EXPECT_EQ(std::string_view(first.status), "paid");
  EXPECT_EQ(qtyOf(b), 40);  // A holds only 5
  counter->Dispense(bound, walkIn(5), member);
  EXPECT_EQ(qtyOf(a), 0);
  EXPECT_EQ(sv::test::refusal([&] { counter->Dispense(bound, walkIn(60), member); }, &ErrNotEnoughStock),
            "there is not enough stock for that: no unexpired batch of Paracetamol 500 has 60 in stock");

  // The phone is empty, so the text ends with a slash.
  EXPECT_EQ(text("SELECT code || '/' || name || '/' || address || '/' || phone FROM patients WHERE id = " +
                 std::to_string(first.patientId)),
            "P-COUNTER/Counter sale/Over-the-counter pharmacy sales/");
  // Both sales are billed to the same patient row, which is created once and then used again.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT patient_id) FROM invoices"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE code = 'P-COUNTER'"), 1);
  // 10 and 5 from the two sales that went through; the refused 60 leaves no row.
  EXPECT_EQ(count("SELECT SUM(qty) FROM dispenses"), 15);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pharmacy_holds WHERE handed_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE status <> 'paid'"), 0);  // the refused sale raised nothing
}

TEST_P(Dispensing, ScheduleHIsSoldAgainstAPrescriptionOrAnOutsideReference) {
  const auto amox = SaveMedicine(bound, *db, {.name = "Amoxicillin 500", .generic = "amoxicillin", .mrpPaise = 900,
                                              .scheduleH = true});
  const auto amoxBrand = SaveMedicine(bound, *db, {.name = "Mox 500", .generic = "amoxicillin", .mrpPaise = 800,
                                                   .scheduleH = true});
  const auto azithro = SaveMedicine(bound, *db, {.name = "Azithral 500", .generic = "azithromycin", .mrpPaise = 1200,
                                                 .scheduleH = true});
  // All three are in stock, so the refusals below can only come from the Schedule H rule.
  for (auto m : {amox, amoxBrand, azithro}) received(m, "H1-" + std::to_string(m), "2027-01", 20);
  const auto rx = prescribe(visit(patient, "2026-03-10 04:00:00"), "amoxicillin 500");
  const auto other = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-000002', 'Ravi')");
  // The right medicine but another patient's prescription, to show that the name alone is not
  // enough.
  const auto othersRx = prescribe(visit(other, "2026-03-10 04:10:00"), "Amoxicillin 500");
  auto sale = [&](std::int64_t med, std::int64_t prescription, const std::string& reference) {
    DispenseRequest in{.patientId = patient,
                       .lines = {{.medicineId = med, .qty = 1, .prescriptionId = prescription, .rxReference = reference}},
                       .settle = true,
                       .walkIn = true};
    return counter->Dispense(bound, in, member);
  };
  const std::string needsRx = " is a Schedule H medicine: record the prescription it is sold against — the doctor and "
                              "the date";
  EXPECT_EQ(sv::test::refusal([&] { sale(amox, 0, ""); }, &ErrScheduleH), "Amoxicillin 500" + needsRx);
  // A reference of blanks counts as none.
  EXPECT_EQ(sv::test::refusal([&] { sale(amox, 0, "  "); }, &ErrScheduleH), "Amoxicillin 500" + needsRx);
  EXPECT_EQ(sv::test::refusal([&] { sale(azithro, rx, ""); }, &ErrScheduleH), "Azithral 500" + needsRx);  // another generic
  // Naming a prescription that is not this patient's fails as not found, even with an outside
  // reference beside it.
  EXPECT_TRUE(sv::test::thrown([&] { sale(amox, othersRx, "Dr Rao, 9 Mar"); }, ErrNotFound).first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);

  sale(amox, rx, "");       // the prescribed medicine, matched by name ignoring case
  sale(amoxBrand, rx, "");  // the same generic
  // Sold with no prescription here, on the outside reference alone, which is stored without the
  // blanks around it.
  sale(azithro, 0, "  Dr Rao, 9 Mar 2026 ");
  EXPECT_EQ(text("SELECT rx_reference FROM dispenses WHERE medicine_id = " + std::to_string(azithro)),
            "Dr Rao, 9 Mar 2026");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dispenses WHERE prescription_id = " + std::to_string(rx)), 2);
}

TEST_P(Dispensing, AHeldBillGoesOutOnceOnlyAfterItIsPaid) {
  auto reg = listen();
  const auto bill = held(3);
  EXPECT_EQ(std::string_view(bill.status), "pending_payment");
  EXPECT_TRUE(has(events(reg), R"("kind":"bill_pending")"));
  // A hold leaves the batch's quantity as it is; the stock goes down only at the hand-over.
  EXPECT_EQ(qtyOf(a), 5);
  sv::test::refusal([&] { counter->HandOver(bound, bill.id, member); }, &ErrNotPaidYet);

  // Takes the money and hands over in one step: A goes from 5 to 2, with one payment.
  counter->CollectAndHandOver(bound, bill.id, member, PaymentRequest{.mode = "cash"});
  EXPECT_EQ(qtyOf(a), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_TRUE(has(events(reg), R"("kind":"dispensed")"));
  // Trying again is refused before a second payment is taken, as the counts below confirm.
  sv::test::refusal([&] { counter->CollectAndHandOver(bound, bill.id, member, PaymentRequest{.mode = "cash"}); },
                &ErrNothingWaiting);
  sv::test::refusal([&] { counter->HandOver(bound, bill.id, member); }, &ErrNothingWaiting);
  EXPECT_EQ(qtyOf(a), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);

  // Paid at reception: the goods wait for the counter; a due bill goes out unpaid; a cancelled one never.
  const auto atReception = held(1);
  billing->MarkPaid(bound, atReception.id, member, PaymentRequest{.mode = "cash"});
  // Payment alone moves no stock.
  EXPECT_EQ(qtyOf(a), 2);
  counter->HandOver(bound, atReception.id, member);
  EXPECT_EQ(qtyOf(a), 1);
  const auto due = held(1), cancelled = held(1);
  // The status is written straight into the row, since what is tested is how the hand-over treats
  // each status.
  db->Exec(bound, "UPDATE invoices SET status = 'due' WHERE id = ?", due.id);
  db->Exec(bound, "UPDATE invoices SET status = 'cancelled' WHERE id = ?", cancelled.id);
  counter->HandOver(bound, due.id, member);
  EXPECT_EQ(qtyOf(a), 0);
  sv::test::refusal([&] { counter->HandOver(bound, cancelled.id, member); }, &ErrNotPaidYet);
  // 3 at the counter, 1 paid at reception and 1 on the due bill.
  EXPECT_EQ(count("SELECT SUM(qty) FROM dispenses"), 5);
  EXPECT_TRUE(sv::test::thrown([&] { counter->HandOver(bound, 999999, member); }, ErrNotFound).first);
}

TEST_P(Dispensing, AHeldBatchThatExpiredIsReplacedByTheFirstExpiringOne) {
  // C expires in June, between A in April and B in September, so it is the one to take over once A
  // is out of date, although it was received last.
  const auto c = received(para, "C", "2026-06", 10);
  const auto bill = held(4);  // A, expiring in April
  EXPECT_EQ(count("SELECT batch_id FROM pharmacy_holds WHERE invoice_id = " + std::to_string(bill.id)), a);
  billing->MarkPaid(bound, bill.id, member, PaymentRequest{.mode = "cash"});
  // By 2 May batch A has expired, though it still holds enough. The paid 4 must then come from C,
  // 10 down to 6, and A keeps its 5.
  clock.set(inMonth("2026-05-02"));
  counter->HandOver(bound, bill.id, member);
  EXPECT_EQ(qtyOf(a), 5);
  EXPECT_EQ(qtyOf(c), 6);
  EXPECT_EQ(count("SELECT batch_id FROM dispenses"), c);
  EXPECT_EQ(count("SELECT batch_id FROM pharmacy_holds"), a);  // the hold keeps what was chosen
}

TEST_P(Dispensing, TwoHandOversAtOnceDispenseOnce) {
  const auto bill = held(2);
  billing->MarkPaid(bound, bill.id, member, PaymentRequest{.mode = "cash"});
  std::atomic<int> ok{0}, nothingLeft{0};
  std::vector<std::thread> counters;
  for (int i = 0; i < 2; ++i)
    counters.emplace_back([&] {
      // Each thread works with a context of its own, and gives it back below whether or not the
      // hand-over was refused.
      auto [c, release] = own();
      try {
        counter->HandOver(c, bill.id, member);
        ++ok;
      } catch (const Error& e) {
        // Any other error is counted in neither total, so it shows up as a failed expectation
        // after the threads are joined.
        if (is(e, ErrNothingWaiting)) ++nothingLeft;
      }
      release();
    });
  for (auto& t : counters) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(nothingLeft.load(), 1);
  // Two units left A once, 5 down to 3; a second dispensing would have made it 1.
  EXPECT_EQ(qtyOf(a), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dispenses"), 1);
}

TEST_P(Dispensing, ASettledSaleWhoseBatchEmptiesBeforeItsMoveTakesNoMoney) {
  // Another counter sells the last of A between this sale's choice and its move.
  shelf->beforeMove = [&](const Ctx& c, store::On on, const StockMove& m) {
    // Runs after A has been chosen for the 4 and before the move, and only for a dispensing from
    // A.
    if (m.batchId == a && m.reason == "dispense") on.Exec(c, "UPDATE medicine_batches SET qty = 0 WHERE id = ?", a);
  };
  // With B empty there is no other batch to turn to, so the sale has to fail.
  db->Exec(bound, "UPDATE medicine_batches SET qty = 0 WHERE id = ?", b);
  DispenseRequest in{.patientId = patient, .lines = {{.medicineId = para, .qty = 4}}, .settle = true, .walkIn = true};
  int status = 0;
  const auto sentence = sv::test::refusal(
      [&] {
        // The helper returns only the sentence, so the status is noted on the way and the same
        // error is thrown on.
        try {
          counter->Dispense(bound, in, member);
        } catch (const Error& e) {
          status = e.status();
          throw;
        }
      },
      &ErrNotEnoughStock);
  EXPECT_EQ(status, 409);
  // Searching backwards from position 0 tests whether the sentence starts with these words; what
  // follows them is left open.
  EXPECT_EQ(sentence.rfind("there is not enough stock for that", 0), 0u) << sentence;
  // The failed move undoes the whole sale: bill, hold, dispensing and payment go together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pharmacy_holds"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dispenses"), 0);
}

TEST_P(Dispensing, AHoldThatCannotBeWrittenLeavesNoBill) {
  // Makes each insert of a hold fail, with a trigger on SQLite and a constraint on Postgres.
  // Quantities sold are positive, so none can meet qty < 0, and the constraint can be added
  // because the table has no rows yet.
  if (GetParam() == Backend::SQLite)
    db->Exec(bound, "CREATE TRIGGER no_holds BEFORE INSERT ON pharmacy_holds BEGIN SELECT RAISE(ABORT, 'full'); END");
  else
    hosted->super->Exec(ctx, "ALTER TABLE pharmacy_holds ADD CONSTRAINT no_holds CHECK (qty < 0)");
  // Both ways of selling write a hold, so both must leave nothing behind: a bill that waits and
  // one settled at once.
  for (bool settle : {false, true}) {
    DispenseRequest in{.patientId = patient, .lines = {{.medicineId = para, .qty = 2}}, .settle = settle,
                       .walkIn = true};
    // Checks only that the database's own failure is not reported as "not found". What counts for
    // the test are the empty tables and the unchanged stock below.
    EXPECT_FALSE(sv::test::thrown([&] { counter->Dispense(bound, in, member); }, ErrNotFound).first);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
  EXPECT_EQ(qtyOf(a), 5);
}

TEST_P(Dispensing, ASettlementOnAnAccountNobodyHereMayMakeIsRefusedBeforeAnythingIsWritten) {
  const std::string refused =
      "Your roles do not settle bills on a company account. Someone who can approves it here, with their own PIN.";
  auto sale = walkIn(2);
  // Dispense is refused before the bill is raised, which is why there is no invoice afterwards.
  sale.payment.mode = "account";
  EXPECT_EQ(sv::test::refusal([&] { counter->Dispense(bound, sale, member); }), refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);

  const auto bill = held(2);
  EXPECT_EQ(sv::test::refusal(
                [&] { counter->CollectAndHandOver(bound, bill.id, member, PaymentRequest{.mode = "account"}); }),
            refused);
  // On a bill that already exists the refusal leaves it as it was, still waiting for payment, with
  // no goods handed over.
  EXPECT_EQ(text("SELECT status FROM invoices"), "pending_payment");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dispenses"), 0);
}

TEST_P(Dispensing, TheQueueKeepsArrivalAndTheDoctorsOrderAndShowsWhatIsHeldAndDispensed) {
  const auto ravi = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-000002', 'Ravi')");
  // The visit that arrived later is inserted first, and below it the second medicine before the
  // first, so the order of insertion would give the wrong queue.
  const auto late = visit(patient, "2026-03-10 05:00:00"), early = visit(ravi, "2026-03-10 04:00:00");
  const auto second = prescribe(late, "ORS", 1), first = prescribe(late, "paracetamol 500", 0);
  const auto raviRx = prescribe(early, "Paracetamol 500");
  // Yesterday's inpatient visit is still open; yesterday's outpatient one is gone from the counter.
  const auto ward = visit(ravi, "2026-03-09 03:00:00", "ip"), gone = visit(ravi, "2026-03-09 02:00:00");
  // visit() writes 10 March for each visit, so these two are moved back a day here.
  db->Exec(bound, "UPDATE visits SET token_date = '2026-03-09' WHERE id IN (?, ?)", ward, gone);
  const auto wardRx = prescribe(ward, "Cetirizine");
  prescribe(gone, "Cetirizine");

  // The line names its prescription, which is what lets the queue show the held bill beside that
  // entry and not beside the ORS.
  DispenseRequest in{.patientId = patient, .visitId = late,
                     .lines = {{.medicineId = para, .qty = 2, .prescriptionId = first}}};
  const auto bill = counter->Dispense(bound, in, member);
  auto queue = counter->PrescriptionQueue(bound);
  // Four of the five prescriptions: the one on yesterday's outpatient visit is left out. By
  // arrival the inpatient of the 9th comes first, then Ravi at 04:00, then the 05:00 visit with
  // its two medicines in sort order.
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue[0].prescriptionId, wardRx);
  EXPECT_EQ(queue[1].prescriptionId, raviRx);
  EXPECT_EQ(queue[2].prescriptionId, first);
  EXPECT_EQ(queue[3].prescriptionId, second);
  // Matched by name without regard to case: "paracetamol 500" finds Paracetamol 500. Nothing named
  // ORS has been saved, so the entry after it has no match.
  EXPECT_EQ(queue[2].matchedMedicineId.value_or(0), para);
  EXPECT_EQ(queue[2].mrpPaise, Paise(200));
  EXPECT_EQ(queue[2].held, "unpaid");
  EXPECT_EQ(queue[2].heldInvoiceId.value_or(0), bill.id);
  EXPECT_EQ(queue[2].heldNumber, bill.number);
  EXPECT_FALSE(queue[2].dispensed);
  EXPECT_FALSE(queue[3].matchedMedicineId.has_value());
  EXPECT_EQ(queue[3].held, "");

  billing->MarkPaid(bound, bill.id, member, PaymentRequest{.mode = "cash"});
  // The same entry moves from "unpaid" to "paid" when the bill is settled, and after the hand-over
  // it counts as dispensed and no longer as held.
  EXPECT_EQ(counter->PrescriptionQueue(bound)[2].held, "paid");
  counter->HandOver(bound, bill.id, member);
  queue = counter->PrescriptionQueue(bound);
  EXPECT_TRUE(queue[2].dispensed);
  EXPECT_EQ(queue[2].held, "");
}

// -- the wards -------------------------------------------------------------------------------------

class Wards : public Dispensing {
 protected:
  // Adds an open stay for the fixture's patient. The fake and the rows in the database are given
  // the same admission 41 and the same visit.
  void SetUp() override {
    Dispensing::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    stayVisit = visit(patient, "2026-03-08 04:00:00", "ip");
    stays.beds.push_back({.admissionId = 41,
                          .head = {.patientId = patient, .visitId = stayVisit, .number = "AD-0041", .open = true},
                          .bed = "B-3, General ward"});
    test::stayRows(bound, *db, 41, stayVisit, staff);
  }
  // The newest bill line, so it is the wanted one only if nothing else has been billed since.
  std::int64_t line() { return count("SELECT MAX(id) FROM invoice_items"); }
  std::int64_t stayVisit = 0;
};

// A suite with parameters has to be instantiated under its own name; the instantiation of the base
// fixture does not cover the tests written for this one.
INSTANTIATE_TEST_SUITE_P(Databases, Wards, ::testing::Values(Backend::SQLite, Backend::Postgres), sv::test::backendName);

TEST_P(Wards, AnIssueAndItsReturnsGoBackIntoTheBatchAndOffTheBill) {
  auto reg = listen();
  // Ten is more than A's 5, so the issue comes from B, 50 down to 40, and is charged to the stay's
  // visit.
  const auto bill = counter->IssueToStay(bound, 41, {{.medicineId = para, .qty = 10}}, member);
  ASSERT_EQ(bill.items.size(), 1u);
  EXPECT_EQ(bill.visitId.value_or(0), stayVisit);
  EXPECT_EQ(qtyOf(b), 40);
  auto issued = counter->StayIssued(bound, 41);
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].qty, 10);
  ASSERT_EQ(stays.events.size(), 1u);
  EXPECT_EQ(stays.events[0].kind, "issued");
  EXPECT_EQ(stays.events[0].text, "From the pharmacy · Paracetamol 500 × 10");
  auto seen = events(reg);
  EXPECT_TRUE(has(seen, R"("kind":"issued")"));
  EXPECT_TRUE(has(seen, R"("kind":"charged")"));
  EXPECT_EQ(text("SELECT note FROM stock_movements WHERE reason = 'dispense'"), "Issued to AD-0041");

  const auto item = line();
  // A return takes the units off the bill line and the dispensing row, 10 down to 7, and puts them
  // back into the batch they came from, 40 up to 43.
  counter->ReturnFromWard(bound, 41, {{.itemId = item, .qty = 3}}, member);
  EXPECT_EQ(qtyOf(b), 43);
  EXPECT_EQ(count("SELECT qty FROM invoice_items WHERE id = " + std::to_string(item)), 7);
  EXPECT_EQ(count("SELECT qty FROM dispenses"), 7);
  EXPECT_EQ(text("SELECT note FROM stock_movements WHERE reason = 'return'"), "Back from the ward · AD-0041");
  // The stock movement points at the record of the return, so the two can be traced to each other.
  EXPECT_EQ(count("SELECT ref_id FROM stock_movements WHERE reason = 'return'"), count("SELECT id FROM ward_returns"));
  EXPECT_EQ(stays.events.back().text, "Back to the pharmacy, unused · Paracetamol 500 × 3");

  // Only 7 are left on the line. More than that, a quantity of zero and an empty list are each
  // refused.
  sv::test::refusal([&] { counter->ReturnFromWard(bound, 41, {{.itemId = item, .qty = 11}}, member); }, &ErrReturnChoice);
  sv::test::refusal([&] { counter->ReturnFromWard(bound, 41, {{.itemId = item, .qty = 0}}, member); }, &ErrReturnChoice);
  sv::test::refusal([&] { counter->ReturnFromWard(bound, 41, {}, member); }, &ErrReturnChoice);
  // Two lines of one return where the second is too many: the first does not come back either.
  sv::test::refusal([&] { counter->ReturnFromWard(bound, 41, {{item, 2}, {item, 6}}, member); }, &ErrReturnChoice);
  EXPECT_EQ(qtyOf(b), 43);

  // Returning the last 7 removes the bill line and the dispensing, and a bill with nothing left on
  // it is cancelled.
  counter->ReturnFromWard(bound, 41, {{.itemId = item, .qty = 7}}, member);
  EXPECT_EQ(qtyOf(b), 50);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dispenses"), 0);
  EXPECT_EQ(text("SELECT status FROM invoices"), "cancelled");
  // The records of both returns outlast the bill line: their link to it becomes NULL, and the
  // medicine's name is kept in the record itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ward_returns WHERE invoice_item_id IS NULL AND description = 'Paracetamol 500'"),
            2);
  // 3 and 7 units at 200 paise, 600 and 1400.
  EXPECT_EQ(count("SELECT SUM(amount_paise) FROM ward_returns"), 2000);
  EXPECT_TRUE(counter->StayIssued(bound, 41).empty());
}

TEST_P(Wards, ASettledBillOrAnEndedStayTakesNothingBack) {
  const auto bill = counter->IssueToStay(bound, 41, {{.medicineId = para, .qty = 4}}, member);
  billing->MarkPaid(bound, bill.id, member, PaymentRequest{.mode = "cash"});
  // Once the bill is paid the units can no longer simply be taken off it, although the stay is
  // still open.
  sv::test::refusal([&] { counter->ReturnFromWard(bound, 41, {{.itemId = line(), .qty = 1}}, member); },
                &ErrReturnSettled);
  // Closing the stay must stop all three calls, the plain reading of what was issued included.
  stays.beds[0].head.open = false;
  for (auto call : std::vector<std::function<void()>>{
           [&] { counter->IssueToStay(bound, 41, {{.medicineId = para, .qty = 1}}, member); },
           [&] { counter->StayIssued(bound, 41); },
           [&] { counter->ReturnFromWard(bound, 41, {{.itemId = line(), .qty = 1}}, member); }})
    EXPECT_EQ(sv::test::refusal(call, &ErrStayEnded),
              "this stay has ended — the patient has left, or the admission was cancelled");
  // A stay that does not exist is a different answer from one that has ended.
  EXPECT_TRUE(sv::test::thrown([&] { counter->StayIssued(bound, 99); }, ErrNotFound).first);
  // 55 received less the 4 issued: none of the refused calls moved any stock.
  EXPECT_EQ(qtyOf(a) + qtyOf(b), 51);
}

TEST_P(Wards, AnIssueFailingPartWayKeepsWhatWasChargedAndTellsOfIt) {
  const auto ors = SaveMedicine(bound, *db, {.name = "ORS sachet", .mrpPaise = 50});
  const auto orsBatch = received(ors, "O1", "2027-01", 3);

  // A line without stock is refused before anything is written.
  sv::test::refusal([&] {
    // The first line could be met, but ORS has 3 in stock and 5 are asked for. The lines are
    // checked before any of them is written, so the first is not charged either.
    counter->IssueToStay(bound, 41, {{.medicineId = para, .qty = 2}, {.medicineId = ors, .qty = 5}}, member);
  }, &ErrNotEnoughStock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_TRUE(stays.events.empty());

  // The second line's stock transaction fails: the first stays issued, the second is off the bill.
  shelf->beforeMove = [&](const Ctx& c, store::On on, const StockMove& m) {
    // Empties the ORS batch after the check has passed, and leaves the move of the first line
    // alone.
    if (m.medicineId == ors) on.Exec(c, "UPDATE medicine_batches SET qty = 0 WHERE id = ?", orsBatch);
  };
  auto reg = listen();
  const auto sentence = sv::test::refusal([&] {
    counter->IssueToStay(bound, 41, {{.medicineId = para, .qty = 2}, {.medicineId = ors, .qty = 1}}, member);
  }, &ErrNotEnoughStock);
  // The sentence names the medicine that failed, which tells the user where the issue stopped.
  EXPECT_EQ(sentence.rfind("issuing ORS sachet: there is not enough stock", 0), 0u) << sentence;
  // Each line is completed by itself, so the failure of the second does not undo the first: one
  // bill line, one dispensing, and A down from 5 to 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dispenses"), 1);
  EXPECT_EQ(qtyOf(a), 3);
  ASSERT_EQ(stays.events.size(), 1u);
  EXPECT_EQ(stays.events[0].text, "From the pharmacy · Paracetamol 500 × 2");
  // The call throws, yet the events for the first line are still sent, so that open screens show
  // what was charged.
  auto seen = events(reg);
  EXPECT_TRUE(has(seen, R"("kind":"issued")"));
  EXPECT_TRUE(has(seen, R"("kind":"charged")"));
}

TEST_P(Wards, ACounterSaleForAPatientInABedIsAnIssueUnlessItIsAWalkIn) {
  // Asks to settle at once, but with the patient in a bed the medicines go on the stay's bill and
  // the request to settle has no effect.
  const DispenseRequest toStay{.patientId = patient, .lines = {{.medicineId = para, .qty = 2}}, .settle = true};
  const auto bill = counter->Dispense(bound, toStay, member);
  EXPECT_EQ(std::string_view(bill.till), "reception");  // the stay's running bill, not paid at the counter
  EXPECT_EQ(std::string_view(bill.status), "pending_payment");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
  EXPECT_EQ(stays.events.size(), 1u);

  prescribe(stayVisit, "ORS");
  const auto queue = counter->PrescriptionQueue(bound);
  ASSERT_EQ(queue.size(), 1u);
  // Only the part of "B-3, General ward" before the comma is shown, after the number of the stay.
  EXPECT_EQ(queue[0].stay, "AD-0041 · B-3");

  auto walkIn = toStay;
  walkIn.walkIn = true;
  // Without a visit the sale could be meant for the stay, so it is refused instead of being
  // guessed at.
  EXPECT_EQ(sv::test::refusal([&] { counter->Dispense(bound, walkIn, member); }, &ErrWalkInInBed),
            "this patient has an open stay — issue the medicines to the stay");
  // With the visit named the walk-in is a plain counter sale on it.
  walkIn.visitId = visit(patient, "2026-03-10 06:00:00");
  EXPECT_EQ(std::string_view(counter->Dispense(bound, walkIn, member).till), "pharmacy");
}

TEST_P(Wards, AStayThatCannotBeLookedUpFailsTheSaleInsteadOfSellingAtTheCounter) {
  // Stays set for the whole test, so the sale at the end goes through although a lookup would
  // still fail.
  stays.lookupFails = true;
  const auto other = visit(patient, "2026-03-10 06:00:00");
  // Three ways to reach the lookup: the patient alone, the visit of the stay, and a walk-in that
  // names no visit.
  const DispenseRequest sales[] = {
      {.patientId = patient, .lines = {{.medicineId = para, .qty = 2}}, .settle = true},
      {.patientId = patient, .visitId = stayVisit, .lines = {{.medicineId = para, .qty = 2}}, .settle = true},
      {.patientId = patient, .lines = {{.medicineId = para, .qty = 2}}, .settle = true, .walkIn = true},
  };
  for (const auto& sale : sales) {
    auto [refused, text] = sv::test::thrown([&] { counter->Dispense(bound, sale, member); }, ErrWalkInInBed);
    // The failed lookup must not be mistaken for the answer that the patient is in a bed; the
    // sentence has to carry the real cause.
    EXPECT_FALSE(refused);
    EXPECT_EQ(text, "looking for the patient's stay: no such table: admissions");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_EQ(qtyOf(b), 50);
  EXPECT_TRUE(stays.events.empty());
  // A walk-in on a visit of its own asks for no stay and sells at the counter.
  const DispenseRequest onVisit{.patientId = patient,
                                .visitId = other,
                                .lines = {{.medicineId = para, .qty = 2}},
                                .settle = true,
                                .walkIn = true};
  EXPECT_EQ(std::string_view(counter->Dispense(bound, onVisit, member).till), "pharmacy");
}

TEST_P(Wards, ARefundOfDispensedUnitsRestocksTheirBatch) {
  // Ten units come from B, leaving 40 there.
  const auto sale = counter->Dispense(bound, walkIn(10), member);
  Staff approver{.id = staff, .name = "Asha", .discountCapPercent = 100};
  // The approver needs money.refund among the permissions; the ids and name are those of the
  // seller.
  approver.permissions.emplace("money.refund", "all");
  // Three units at 200 paise make the 600 refunded. `restock` puts them back into B, 40 up to 43.
  billing->Refund(bound, sale.id, approver, {},
                  RefundRequest{.lines = {{.itemId = sale.items[0].id, .amountPaise = Paise(600), .qty = 3,
                                           .restock = true}},
                                .reason = "medicine_returned",
                                .mode = "cash"});
  EXPECT_EQ(qtyOf(b), 43);
  // This return is tied to the credit note of the refund, where one from a ward is tied to its
  // ward return.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE reason = 'return' AND ref_type = 'credit_note'"), 1);
}

}  // namespace
}  // namespace sv::service
