// The pharmacy's stock on both databases: the batch choice by expiry month with the clock moved,
// the guarded move with its ledger, a casualty close taking its consumables in one transaction,
// and eight counters taking from one batch at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::FakeClock;
using test::Backend;
using test::inMonth;
using test::refusal;

// Each TEST_P on this fixture runs once per backend with its own database handle, clock and
// pharmacy. The helpers go through the pharmacy to put stock in but read quantities and ledger
// sums with plain SQL, so a check does not rest on the code it is testing.
class PharmacyOnBoth : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before db is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    // The pharmacy is built on the fixture's clock, so a later clock.set in a test changes which
    // batches count as expired.
    pharmacy = std::make_unique<Pharmacy>(*db, clock);
    supplier = SaveSupplier(bound, *db, {.name = "Medline Distributors"});
  }
  void TearDown() override {
    // The pharmacy was built on *db, so it goes before the base class tears the database down.
    pharmacy.reset();
    BothDatabases::TearDown();
  }
  std::int64_t medicine(const std::string& name) { return SaveMedicine(bound, *db, {.name = name, .mrpPaise = 200}); }
  // Receives `qty` of a batch on the clock's day (confirming a short date) and gives its id.
  std::int64_t received(std::int64_t med, const std::string& batch, const std::string& expiry, std::int64_t qty) {
    // Being static, the counter gives every call in the process a new invoice number, whichever
    // test or backend is running.
    static int invoice = 0;
    PurchaseRequest in{.supplierId = supplier, .invoiceNo = "INV-" + std::to_string(++invoice), .invoiceDate = "",
                       .lines = {{.medicineId = med, .batch = batch, .expiry = expiry, .qty = qty,
                                  .costPaise = Paise(100), .mrpPaise = Paise(200)}},
                       .confirm = true};
    pharmacy->ReceiveStock(bound, staff, in);
    std::int64_t id = 0;
    db->QueryRow(bound, "SELECT id FROM medicine_batches WHERE medicine_id = ? AND batch_no = ?", med, batch).scan(id);
    return id;
  }
  std::int64_t qtyOf(std::int64_t batch) {
    // Starting at -1 keeps a value that was never read from passing for an empty batch.
    std::int64_t n = -1;
    db->QueryRow(bound, "SELECT qty FROM medicine_batches WHERE id = ?", batch).scan(n);
    return n;
  }
  // Receiving stock writes a ledger row too, so for a batch that came in through received() this
  // sum should equal qtyOf(). SUM over no rows is NULL, which COALESCE turns into 0.
  std::int64_t ledgerSum(std::int64_t batch) {
    std::int64_t n = -1;
    db->QueryRow(bound, "SELECT COALESCE(SUM(delta), 0) FROM stock_movements WHERE batch_id = ?", batch).scan(n);
    return n;
  }

  std::int64_t supplier = 0;
  FakeClock clock{inMonth("2026-01-10")};
  std::unique_ptr<Pharmacy> pharmacy;
};

INSTANTIATE_TEST_SUITE_P(Databases, PharmacyOnBoth, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

TEST_P(PharmacyOnBoth, TheChoiceTakesTheFirstExpiryHoldingTheWholeQuantityAndSkipsLastMonths) {
  const auto para = medicine("Paracetamol 500");
  const auto march = received(para, "M1", "2026-03", 5);
  const auto may = received(para, "Y1", "2026-05", 50);

  // The expiry is a month and the batch stays good through it: on 10 March the 2026-03 batch can
  // still be chosen.
  clock.set(inMonth("2026-03-10"));
  struct Case {
    std::int64_t qty;
    std::int64_t batch;
  };
  // A request is never split over batches here. Ten do not fit in March's 5, so May is chosen
  // although it expires later; five are exactly what March holds, so the earlier expiry wins.
  for (auto c : {Case{10, may}, Case{5, march}}) {
    // A batch id of 0 leaves the choice to the pharmacy; any other id asks for that batch. Picking
    // takes nothing off the shelf, which is why May still has 50 in the refusals below.
    auto picked = pharmacy->pickBatch(bound, *db, para, 0, c.qty);
    EXPECT_EQ(picked.batchId, c.batch) << c.qty;
    EXPECT_EQ(picked.medicineName, "Paracetamol 500");
  }
  EXPECT_EQ(refusal([&] { pharmacy->pickBatch(bound, *db, para, 0, 60); }, &ErrNotEnoughStock),
            "there is not enough stock for that: no unexpired batch of Paracetamol 500 has 60 in stock");
  EXPECT_EQ(refusal([&] { pharmacy->pickBatch(bound, *db, para, may, 51); }, &ErrNotEnoughStock),
            "there is not enough stock for that: Paracetamol 500 has 50 left, 51 requested");

  // On the first day of the next month March is out, and the request for 5 that it served before
  // now goes to May.
  clock.set(inMonth("2026-04-01"));
  EXPECT_EQ(pharmacy->pickBatch(bound, *db, para, 0, 5).batchId, may);
  // Naming the expired batch does not get round the date: it still holds 5 and only 1 is asked
  // for, so the expiry alone causes the refusal.
  EXPECT_EQ(refusal([&] { pharmacy->pickBatch(bound, *db, para, march, 1); }, &ErrBatchExpired),
            "that batch has expired and cannot be dispensed: Paracetamol 500 batch expired 2026-03");
}

TEST_P(PharmacyOnBoth, ABatchOfAnotherMedicineOrARetiredMedicineIsNotFound) {
  const auto para = medicine("Paracetamol 500");
  const auto ors = medicine("ORS sachet");
  const auto orsBatch = received(ors, "O1", "2026-12", 20);
  EXPECT_EQ(refusal([&] { pharmacy->pickBatch(bound, *db, para, orsBatch, 1); }, &ErrNotFound),
            "not found: batch " + std::to_string(orsBatch) + " of Paracetamol 500");
  // The ledger never files units under another medicine.
  refusal([&] { pharmacy->AdjustStock(bound, para, orsBatch, -1, "broken strip", staff); }, &ErrNotFound);
  EXPECT_EQ(qtyOf(orsBatch), 20);
  // The count covers the whole table, so an adjustment filed under either medicine would show up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE reason = 'adjustment'"), 0);

  // The sachets still have 20 unexpired units, so the refusal that follows comes from the
  // retirement and not from a lack of stock.
  RetireMedicine(bound, *db, ors);
  refusal([&] { pharmacy->pickBatch(bound, *db, ors, 0, 1); }, &ErrNotFound);
  EXPECT_FALSE(pharmacy->active(bound, *db, ors));
}

TEST_P(PharmacyOnBoth, AMoveBelowZeroChangesNothingAndAMoveInWritesItsLedgerRow) {
  const auto para = medicine("Paracetamol 500");
  const auto batch = received(para, "B1", "2026-12", 2);
  EXPECT_EQ(refusal([&] { pharmacy->AdjustStock(bound, para, batch, -3, "count", staff); }, &ErrNotEnoughStock),
            "there is not enough stock for that: that would take the batch below zero");
  // A reason made only of spaces counts as none. The batch holds 2, so taking 1 would otherwise
  // have been covered.
  EXPECT_EQ(refusal([&] { pharmacy->AdjustStock(bound, para, batch, -1, "  ", staff); }, &ErrAdjustReason),
            "a stock adjustment needs a reason");
  // A change of zero is accepted without an error but leaves no ledger row. The count of 0 also
  // shows that the two refused adjustments wrote nothing.
  pharmacy->AdjustStock(bound, para, batch, 0, "nothing", staff);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE reason = 'adjustment'"), 0);

  // Going down to exactly zero is allowed; only a result below it is refused.
  pharmacy->AdjustStock(bound, para, batch, -2, "strip torn", staff);
  EXPECT_EQ(qtyOf(batch), 0);
  EXPECT_EQ(ledgerSum(batch), 0);
  auto list = pharmacy->Movements(bound, 200, "");
  // The two rows are the receipt of 2 and this adjustment, with the newest first.
  ASSERT_EQ(list.movements.size(), 2u);
  EXPECT_EQ(list.movements[0].reason, "adjustment");
  EXPECT_EQ(list.movements[0].note, "strip torn");
  EXPECT_EQ(list.movements[0].by, "Asha");
  // The movement is valued at cost: -2 x 100 paise is -200, where the selling price would give
  // -400. The written-off total below shows the same amount as a positive number.
  EXPECT_EQ(list.movements[0].valuePaise, Paise(-200));
  EXPECT_EQ(list.adjustments, 1);
  EXPECT_EQ(list.writtenOffPaise, Paise(200));
}

// A casualty case closes by taking each consumable used off the shelf against its bill: the
// choice and the move in the transaction that bills it, so a line that cannot be covered takes
// the others back with it.
TEST_P(PharmacyOnBoth, ACasualtyCloseTakesItsConsumablesOnceThroughTheLedger) {
  const auto gauze = medicine("Gauze roll");
  const auto suture = medicine("Suture 3-0");
  const auto gauzeBatch = received(gauze, "G1", "2026-12", 10);
  received(suture, "S1", "2026-12", 1);
  // No invoice row is created for this number; the ledger simply carries it as the reference. The
  // query further down repeats it as a literal, so change both together.
  const std::int64_t bill = 4242;
  auto close = [&](std::int64_t sutures) {
    db->InTx(bound, [&](store::Tx& tx) {
      // Both the pick and the move are given this handle instead of *db, which puts them inside
      // the transaction and lets a failure undo them.
      store::On on(*db, tx);
      // Gauze comes first on purpose: its 3 units are already taken when the suture line fails, so
      // there is something to roll back.
      for (auto [med, qty] : {std::pair{gauze, std::int64_t{3}}, std::pair{suture, sutures}}) {
        auto picked = pharmacy->pickBatch(bound, on, med, 0, qty);
        pharmacy->moveStock(bound, on,
                            StockMove{.medicineId = med, .batchId = picked.batchId, .delta = -qty,
                                      .reason = "dispense", .refType = "invoice", .refId = bill, .staffId = staff});
      }
    });
  };
  // Only 1 suture is in stock, so asking for 2 throws out of InTx and the gauze returns from 7 to
  // 10.
  refusal([&] { close(2); }, &ErrNotEnoughStock);
  EXPECT_EQ(qtyOf(gauzeBatch), 10);
  close(1);
  EXPECT_EQ(qtyOf(gauzeBatch), 7);
  // One row per consumable from the close that succeeded. A gauze row surviving from the failed
  // attempt would make it three.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE reason = 'dispense' AND ref_type = 'invoice' "
                  "AND ref_id = 4242 AND note = ''"),
            2);
  EXPECT_EQ(ledgerSum(gauzeBatch), 7);
}

TEST_P(PharmacyOnBoth, EightCountersTakingThreeFromABatchOfTenLeaveOneAndTheLedgerExplainsIt) {
  const auto para = medicine("Paracetamol 500");
  const auto batch = received(para, "B1", "2026-12", 10);
  constexpr int kCounters = 8;
  // Each thread writes only its own slot, so the strings need no lock.
  std::vector<std::string> failures(kCounters);
  std::atomic<int> ready{0}, took{0};
  std::vector<std::thread> counters;
  for (int i = 0; i < kCounters; ++i)
    counters.emplace_back([&, i] {
      auto [c, done] = own();
      // Every thread waits here until all eight have arrived, so that the transactions really
      // compete instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kCounters) std::this_thread::yield();
      try {
        db->InTx(c, [&](store::Tx& tx) {
          store::On on(*db, tx);
          auto picked = pharmacy->pickBatch(c, on, para, 0, 3);
          pharmacy->moveStock(c, on,
                              StockMove{.medicineId = para, .batchId = picked.batchId, .delta = -3,
                                        .reason = "dispense", .refType = "invoice", .refId = 100 + i,
                                        .staffId = staff});
        });
        // Counted only once InTx has returned, so a transaction that failed is not included.
        took.fetch_add(1);
      } catch (const std::exception& e) {
        // An exception escaping a thread would end the whole process, so its text is kept for the
        // main thread to check.
        failures[i] = e.what();
      }
      done();
    });
  for (auto& t : counters) t.join();
  // Three takes of 3 use 9 of the 10 units; the 1 left cannot cover a fourth, so five counters
  // must be refused.
  EXPECT_EQ(took.load(), 3);
  for (const auto& f : failures) {
    if (!f.empty()) {
      // rfind from position 0 is a prefix test. Losing the race must read as a stock shortage; a
      // lock or serialization error reaching the counter would fail here.
      EXPECT_EQ(f.rfind(ErrNotEnoughStock.text, 0), 0u) << f;
    }
  }
  EXPECT_EQ(qtyOf(batch), 1);
  EXPECT_EQ(ledgerSum(batch), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE reason = 'dispense' AND delta = -3"), 3);
}

// -- what a bill line handed out, as dispensing writes it ------------------------------------------

class HandedOut : public test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    staff = addStaff("Asha", "owner");
    pharmacy = std::make_unique<Pharmacy>(*db, clock);
    supplier = SaveSupplier(ctx, *db, {.name = "Medline"});
  }
  FakeClock clock{inMonth("2026-03-10")};
  std::unique_ptr<Pharmacy> pharmacy;
  std::int64_t staff = 0, supplier = 0;
};

// Neither the bill line nor the bill exists, and both lookups answer with an empty result instead
// of throwing.
TEST_F(HandedOut, ALineNothingWasHandedOutForHasNoBatchToShowOrRestock) {
  EXPECT_FALSE(pharmacy->latestBatch(ctx, *db, 1));
  EXPECT_TRUE(pharmacy->returnSources(ctx, *db, 1, 1).empty());
}

TEST_F(HandedOut, TheRoomOfABatchIsWhatTheLineTookLessWhatItsCreditNotesPutBack) {
  const auto para = SaveMedicine(ctx, *db, {.name = "Paracetamol 500", .mrpPaise = 200});
  pharmacy->ReceiveStock(ctx, staff,
                         {.supplierId = supplier, .invoiceNo = "I1", .invoiceDate = "",
                          .lines = {{.medicineId = para, .batch = "A", .expiry = "2026-12", .qty = 10,
                                     .costPaise = Paise(100), .mrpPaise = Paise(200)},
                                    {.medicineId = para, .batch = "B", .expiry = "2027-01", .qty = 10,
                                     .costPaise = Paise(100), .mrpPaise = Paise(200)}}});
  auto batchOf = [&](const char* no) {
    std::int64_t id = 0;
    db->QueryRow(ctx, "SELECT id FROM medicine_batches WHERE batch_no = ?", no).scan(id);
    return id;
  };
  const auto a = batchOf("A"), b = batchOf("B");
  auto patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-1', 'Ravi')");
  auto bill =
      db->InsertID(ctx,
                   "INSERT INTO invoices (number, patient_id, subtotal_paise, total_paise, status, paid_at, till) "
                   "VALUES ('PH-1', ?, 1000, 1000, 'paid', '2026-03-10 05:00:00', 'pharmacy')",
                   patient);
  auto line = db->InsertID(ctx,
                           "INSERT INTO invoice_items (invoice_id, medicine_id, description, category, qty, "
                           "unit_price_paise, amount_paise) VALUES (?, ?, 'Paracetamol 500', 'medicine', 5, 200, 1000)",
                           bill, para);
  // The line's 5 units are split over two batches, 3 from A and then 2 from B.
  db->Exec(ctx, "INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, 3), (?, ?, ?, 2)",
           line, para, a, line, para, b);
  auto refund = db->InsertID(ctx,
                             "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
                             "approved_by) VALUES ('CN-1', ?, 'pharmacy', 'cash', 400, 'medicine_returned', ?, ?)",
                             bill, staff, staff);
  db->Exec(ctx,
           "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise, qty, restocked) VALUES (?, ?, 400, 2, 1)",
           refund, line);
  // The refund item says 2 units came back but not to which batch; this ledger row, tied to the
  // credit note, is what places them in A.
  moveStock(ctx, *db, {.medicineId = para, .batchId = a, .delta = 2, .reason = "return", .refType = "credit_note",
                       .refId = refund, .staffId = staff});

  // B is the batch of the second dispenses row, so it is the one shown for the line.
  auto latest = pharmacy->latestBatch(ctx, *db, line);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->batchNo, "B");
  EXPECT_EQ(latest->expiry, "2027-01");
  auto sources = pharmacy->returnSources(ctx, *db, line, bill);
  ASSERT_EQ(sources.size(), 2u);
  // The order of the sources is not part of the check. Sorting by id puts A first, as it was the
  // first line received.
  std::sort(sources.begin(), sources.end(), [](auto& x, auto& y) { return x.batchId < y.batchId; });
  EXPECT_EQ(sources[0].room, 1);  // 3 taken, 2 back
  EXPECT_EQ(sources[1].room, 2);
}

}  // namespace
}  // namespace sv::service
