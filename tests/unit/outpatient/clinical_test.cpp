// The doctor's side of a visit on a migrated clinic database: what a consultation save writes
// and refuses, lines the pharmacy has handed out against, calling in and closing.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "realtime/hub.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/billing/billing.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/outpatient/queries.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::at;

class ClinicalTest : public test::ClinicDB {
 protected:
  // Billing is built without neighbours, as these tests put the pharmacy's rows into the tables
  // themselves. The visit starts out waiting, which lets the tests see when a save or a call moves
  // it on.
  void SetUp() override {
    test::ClinicDB::SetUp();
    doctor.id = addStaff("Dr Rao", "doctor");
    doctor.name = "Dr Rao";
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    clinical = std::make_unique<Clinical>(*db, hub, *billing, clock);
    db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (1, 'P-000001', 'Meena')");
    visit = db->InsertID(ctx,
                         "INSERT INTO visits (patient_id, token_date, kind, doctor_id, status, token) "
                         "VALUES (1, '2025-03-05', 'op', ?, 'waiting', 'T-001')",
                         doctor.id);
  }
  // A pharmacy bill of one Paracetamol line against the prescription line, with the line either
  // handed out ("dispenses") or held until the bill is paid ("pharmacy_holds"); the bill's id.
  std::int64_t handOut(std::int64_t prescriptionId, const std::string& table) {
    // Each insert needs the id of an earlier one: the batch needs the medicine, the line needs the
    // bill, and the last row ties the line and the batch to the prescription. The rows go in
    // directly, without the pharmacy's own code.
    const auto med = db->InsertID(ctx, "INSERT INTO medicines (name, mrp_paise) VALUES ('Paracetamol', 200)");
    const auto batch = db->InsertID(
        ctx, "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, 'B1', '2026-12', 5)", med);
    const auto bill = db->InsertID(ctx,
                                   "INSERT INTO invoices (number, patient_id, subtotal_paise, total_paise, till) "
                                   "VALUES ('PH-1', 1, 200, 200, 'pharmacy')");
    const auto line =
        db->InsertID(ctx,
                     "INSERT INTO invoice_items (invoice_id, medicine_id, description, category, qty, "
                     "unit_price_paise, amount_paise) VALUES (?, ?, 'Paracetamol', 'medicine', 1, 200, 200)",
                     bill, med);
    // A value other than "dispenses" ends up as a hold, so a misspelt name would not be noticed
    // here.
    if (table == "dispenses")
      db->Exec(ctx, "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty) "
                    "VALUES (?, ?, ?, ?, 1)", line, prescriptionId, med, batch);
    else
      db->Exec(ctx, "INSERT INTO pharmacy_holds (invoice_id, invoice_item_id, medicine_id, batch_id, prescription_id, "
                    "qty) VALUES (?, ?, ?, ?, ?, 1)", bill, line, med, batch, prescriptionId);
    return bill;
  }
  // Adds the visit's condition at the end, so the query passed in must not have a WHERE or an
  // ORDER BY of its own.
  std::string row(const std::string& sql) { return text(sql + " WHERE visit_id = " + std::to_string(visit)); }
  std::string prescription() {
    std::string out;
    // Missing days are shown as -1, which keeps them apart from a stored zero. A line reads place,
    // drug, days, as in "0:Paracetamol:3 ".
    for (auto r = db->Query(ctx, "SELECT sort_order, drug, COALESCE(days, -1) FROM prescriptions WHERE visit_id = ? "
                                 "ORDER BY sort_order", visit);
         r.next();)
      out += fmt::format("{}:{}:{} ", r.get<std::int64_t>(0), r.get<std::string>(1), r.get<std::int64_t>(2));
    return out;
  }

  // The stored times that the tests compare come from this clock, which stands still until a test
  // advances it.
  test::FakeClock clock{at("2025-03-05 10:30:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Clinical> clinical;
  Staff doctor;
  std::int64_t visit = 0;
};

TEST_F(ClinicalTest, ASaveWritesTheRecordAndReplacesTheListsAsAWhole) {
  SaveConsultationRequest in;
  in.diagnosis = "Viral fever";
  in.reviewOn = " 2025-03-08 ";
  // Covers three cases: a drug name with spaces around it is trimmed, a blank line is not stored,
  // and zero days are stored as no number of days.
  in.prescription = {{.drug = " Paracetamol ", .days = 3}, {.drug = "  "}, {.drug = "ORS", .days = 0}};
  in.advised = {{.rateItemId = 0, .text = "  "}, {.rateItemId = 0, .text = "Chest X-ray at City Scans"}};
  // No bill comes back, because the request orders no billable work.
  EXPECT_FALSE(clinical->SaveConsultation(ctx, visit, doctor, in));
  // The review day is stored without the spaces around it, and a consultation without a referral
  // shows as 0.
  EXPECT_EQ(row("SELECT diagnosis || '/' || review_on || '/' || COALESCE(refer_to, 0) FROM consultations"),
            "Viral fever/2025-03-08/0");
  EXPECT_EQ(prescription(), "0:Paracetamol:3 2:ORS:-1 ");  // the blank line still uses up its place
  EXPECT_EQ(row("SELECT GROUP_CONCAT(text) FROM advised_outside"), "Chest X-ray at City Scans");
  // Saving a consultation moves a waiting visit to in service.
  EXPECT_EQ(text("SELECT status FROM visits"), "in_service");

  // A second save (here by another doctor) updates the same row; what it leaves out is gone.
  Staff other{.id = addStaff("Dr Sen", "doctor"), .name = "Dr Sen"};
  // Keeps the row's id, so that updating the row can be told from deleting it and inserting a new
  // one.
  const auto first = row("SELECT MIN(id) FROM consultations");
  in.diagnosis = "Dengue";
  in.prescription = {{.drug = "Paracetamol", .days = 5}};
  // An empty list is an instruction too: it removes the advice stored earlier and does not mean
  // that nothing changed.
  in.advised.clear();
  in.referTo = doctor.id;
  clinical->SaveConsultation(ctx, visit, other, in);
  // One row with the same id remains, and it still belongs to the first doctor although another
  // doctor saved last. The referral is set by this save.
  EXPECT_EQ(row("SELECT COUNT(*) || '/' || MIN(id) || '/' || MIN(doctor_id) || '/' || MIN(diagnosis) || '/' || "
                "MIN(refer_to) FROM consultations"),
            fmt::format("1/{}/{}/Dengue/{}", first, doctor.id, doctor.id));
  EXPECT_EQ(prescription(), "0:Paracetamol:5 ");
  EXPECT_EQ(row("SELECT COUNT(*) FROM advised_outside"), "0");
}

TEST_F(ClinicalTest, RefusedSavesWriteNothing) {
  const auto nurse = addStaff("Asha", "nurse");
  // The last argument makes this doctor inactive, so the role is right but the person cannot be
  // referred to.
  const auto gone = addStaff("Dr Old", "doctor", "x", false);
  struct Case {
    std::string reviewOn;
    std::int64_t referTo;
    const ErrorKind* kind;
  } cases[] = {
      {"2025-03-05", 0, &ErrReviewDay},      // the visit's own day
      {"2025-3-06", 0, &ErrReviewDay},       // no leading zeros
      {"06-03-2025", 0, &ErrReviewDay},      // day first
      {"2025-02-30", 0, &ErrReviewDay},      // no such day
      {"", nurse, &ErrNotADoctor},           // sees no patients
      {"", gone, &ErrNotADoctor},            // no longer here
      {"", 999, &ErrNotADoctor},
  };
  for (const auto& c : cases) {
    SaveConsultationRequest in{.diagnosis = "x", .reviewOn = c.reviewOn, .referTo = c.referTo};
    // Each request also carries a valid diagnosis and a line, so a save that wrote part of its
    // data before refusing would leave rows to count.
    in.prescription = {{.drug = "Paracetamol"}};
    test::refusal([&] { clinical->SaveConsultation(ctx, visit, doctor, in); }, c.kind);
  }
  // The sum of both counts is zero only if neither table received a row.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM consultations) + (SELECT COUNT(*) FROM prescriptions)"), 0);
  // The refusal also leaves the status alone: a successful save would have moved the visit to in
  // service.
  EXPECT_EQ(text("SELECT status FROM visits"), "waiting");
  EXPECT_TRUE(test::thrown([&] { clinical->SaveConsultation(ctx, 999, doctor, {}); }, ErrNotFound).first);
}

TEST_F(ClinicalTest, DispensedLinesStayAndOnlyAnUnchangedPrescriptionIsSaved) {
  SaveConsultationRequest in{.diagnosis = "Fever"};
  // Two lines, of which only the first is handed out below. The second stays free to change.
  in.prescription = {{.drug = "Paracetamol", .dose = "500 mg", .days = 3}, {.drug = "ORS"}};
  clinical->SaveConsultation(ctx, visit, doctor, in);
  const auto handedOut = count("SELECT id FROM prescriptions WHERE drug = 'Paracetamol'");
  handOut(handedOut, "dispenses");

  // The same lines with the diagnosis corrected: the handed-out line keeps its row.
  in.diagnosis = "Viral fever";
  // A save may change a line that is not yet dispensed and add new ones, as long as the dispensed
  // line is the same and in the same place.
  in.prescription[1].days = 2;
  in.prescription.push_back({.drug = "Cetirizine"});
  clinical->SaveConsultation(ctx, visit, doctor, in);
  // The id must be the same, since the dispensing record points at this row. Replacing the whole
  // list, as for a prescription that is still free, would break that link.
  EXPECT_EQ(count("SELECT id FROM prescriptions WHERE drug = 'Paracetamol'"), handedOut);
  EXPECT_EQ(prescription(), "0:Paracetamol:3 1:ORS:2 2:Cetirizine:-1 ");
  EXPECT_EQ(row("SELECT diagnosis FROM consultations"), "Viral fever");

  // Changing, moving or dropping it is refused, and nothing of that save is kept.
  const std::vector<std::vector<PrescriptionLine>> changed = {
      {{.drug = "Paracetamol", .dose = "650 mg", .days = 3}},
      {{.drug = "ORS"}, {.drug = "Paracetamol", .dose = "500 mg", .days = 3}},
      {},
  };
  for (const auto& lines : changed) {
    auto again = in;
    // The diagnosis changes along with the lines, so the check after the loop can show that a
    // refused save keeps none of its parts.
    again.diagnosis = "Typhoid";
    again.prescription = lines;
    auto [_, sentence] = test::thrown([&] { clinical->SaveConsultation(ctx, visit, doctor, again); },
                                      ErrPrescriptionDispensed);
    EXPECT_EQ(sentence, "a medicine on this prescription has been dispensed, so the prescription can no longer be "
                        "changed");
  }
  // The lines are still those of the last accepted save, including the one added there.
  EXPECT_EQ(prescription(), "0:Paracetamol:3 1:ORS:2 2:Cetirizine:-1 ");
  EXPECT_EQ(row("SELECT diagnosis FROM consultations"), "Viral fever");
}

TEST_F(ClinicalTest, AHeldLineStaysWhileItsBillStandsAndIsFreeOnceItIsCancelled) {
  SaveConsultationRequest in{.diagnosis = "Fever"};
  in.prescription = {{.drug = "Paracetamol", .dose = "500 mg", .days = 3}};
  clinical->SaveConsultation(ctx, visit, doctor, in);
  const auto held = count("SELECT id FROM prescriptions WHERE drug = 'Paracetamol'");
  // A hold means that the medicine is set aside but the bill is not yet paid. It must protect the
  // line just as a dispensing does.
  const auto bill = handOut(held, "pharmacy_holds");

  auto changed = in;
  // Just the dose differs, which is enough for the line to count as changed.
  changed.prescription[0].dose = "650 mg";
  test::refusal([&] { clinical->SaveConsultation(ctx, visit, doctor, changed); }, &ErrPrescriptionDispensed);

  // The cancelled bill's hold lets go of the line: the line may change, and the hold stays.
  db->Exec(ctx, "UPDATE invoices SET status = 'cancelled' WHERE id = ?", bill);
  clinical->SaveConsultation(ctx, visit, doctor, changed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM prescriptions WHERE dose = '650 mg'"), 1);
  // The hold remains as part of the cancelled bill, but its link to the prescription line is
  // cleared so that the line can be replaced.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pharmacy_holds WHERE prescription_id IS NULL"), 1);
}

TEST_F(ClinicalTest, OrdersAreBilledAndTheSuggestionKeptWithinTheBill) {
  // A fixed rate of 8000 paise makes the bill's total known. The checks below depend on it.
  db->Exec(ctx, "INSERT INTO rate_items (code, name, category, routes_to, rate_paise) "
                "VALUES ('LAB-X', 'Sugar', 'lab', 'lab', 8000)");
  const auto item = count("SELECT id FROM rate_items WHERE code = 'LAB-X'");
  // The suggestion is far above the bill: 50000 paise against a total of 8000. It is stored as
  // 8000, since a discount cannot exceed what is owed. The reason is trimmed.
  SaveConsultationRequest in{.suggestDiscountPaise = Paise(50000), .suggestReason = " poor "};
  in.orders = {{.rateItemId = item, .qty = 1}};
  auto bill = clinical->SaveConsultation(ctx, visit, doctor, in);
  ASSERT_TRUE(bill);
  EXPECT_EQ(text("SELECT suggested_discount_paise || '/' || suggested_by || '/' || suggested_reason FROM invoices "
                 "WHERE id = " + std::to_string(bill->id)),
            fmt::format("8000/{}/poor", doctor.id));
  // An ordinary visit's order waits for payment before it reaches the lab's queue.
  EXPECT_EQ(row("SELECT status FROM orders"), "pending_payment");

  // A casualty's work starts at once, each order's exemption written down.
  const auto casualty = db->InsertID(ctx,
                                     "INSERT INTO visits (patient_id, token_date, kind, status) "
                                     "VALUES (1, '2025-03-05', 'casualty', 'in_service')");
  // No discount is suggested this time, so the second save tests the casualty's order alone.
  in.suggestDiscountPaise = Paise(0);
  clock.advance(std::chrono::milliseconds(1));  // a bill number of its own
  clinical->SaveConsultation(ctx, casualty, doctor, in);
  // The join finds a row only if this order has an exemption, so the check covers the status and
  // the written reason together. Unlike the order above, this one is already in the queue.
  EXPECT_EQ(text("SELECT o.status || '/' || e.reason || '/' || e.note FROM orders o JOIN gate_exemptions e "
                 "ON e.order_id = o.id WHERE o.visit_id = " + std::to_string(casualty)),
            "in_queue/casualty/Emergency: work started before payment");
}

TEST_F(ClinicalTest, CallingInStampsTheTimeOnceAndClosingRefusesACancelledVisit) {
  clinical->CallIn(ctx, visit, doctor);
  EXPECT_EQ(text("SELECT status || '/' || called_at FROM visits"), "with_doctor/2025-03-05 10:30:00");
  // Without this step a second stamp would equal the first and the check below could not tell them
  // apart.
  clock.advance(std::chrono::minutes(5));
  clinical->CallIn(ctx, visit, doctor);  // already in: nothing changes
  EXPECT_EQ(text("SELECT called_at FROM visits"), "2025-03-05 10:30:00");
  // Calling in a visit that does not exist is passed over without an error, while closing one is
  // refused at the end of this test.
  clinical->CallIn(ctx, 999, doctor);

  clinical->CloseVisit(ctx, visit, doctor);
  EXPECT_EQ(text("SELECT status || '/' || closed_at FROM visits"), "closed/2025-03-05 10:35:00");
  // Closing a closed visit again is accepted without an error.
  clinical->CloseVisit(ctx, visit, doctor);
  // Sets the status directly, so that the closing meets a cancelled visit.
  db->Exec(ctx, "UPDATE visits SET status = 'cancelled'");
  test::refusal([&] { clinical->CloseVisit(ctx, visit, doctor); }, &ErrVisitCancelled);
  EXPECT_TRUE(test::thrown([&] { clinical->CloseVisit(ctx, 999, doctor); }, ErrNotFound).first);
}

TEST_F(ClinicalTest, QueuesListPaidWorkFirstPaidFirstAndTheFinishedNewestFirst) {
  // The queue shows these details beside each order, so they must be on the patient before it is
  // read.
  db->Exec(ctx, "UPDATE patients SET age_years = 34, sex = 'female', allergies = 'penicillin'");
  db->Exec(ctx, "INSERT INTO rate_items (code, name, category, routes_to, result_type, unit, ref_low, ref_high) "
                "VALUES ('LAB-X', 'Sugar', 'lab', 'lab', 'number', 'mg/dL', 70, 110)");
  // Inserts an order in a given state. A null release time means that it is still unpaid. The
  // order time is the same for all, so the sorting cannot come from it.
  auto order = [&](const char* kind, const char* status, const char* released, std::optional<std::string> completed) {
    return db->InsertID(ctx,
                        "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, ordered_by, "
                        "ordered_at, released_at, completed_at) VALUES (?, (SELECT id FROM rate_items "
                        "WHERE code = 'LAB-X'), ?, 'Sugar', ?, ?, '2025-03-05 03:00:00', ?, ?)",
                        visit, kind, status, doctor.id, released, completed);
  };
  // The oldest of the three by id but released one second later, so it must come last: the release
  // time counts before the id.
  const auto later = order("lab", "in_queue", "2025-03-05 04:00:01", std::nullopt);
  const auto second = order("lab", "in_progress", "2025-03-05 04:00:00", std::nullopt);
  const auto first = order("lab", "in_queue", "2025-03-05 04:00:00", std::nullopt);
  db->Exec(ctx, "UPDATE orders SET id = id + 100 WHERE id = ?", first);  // same second: by order id
  // Another department's order and an unpaid one. Neither belongs in the lab's queue.
  order("procedure", "in_queue", "2025-03-05 04:00:00", std::nullopt);
  order("lab", "pending_payment", nullptr, std::nullopt);
  // Fifty-five finished orders, one a minute from 05:00 to 05:54. That is more than the 50 asked
  // for below, so the limit has something to cut.
  for (int i = 0; i < 55; ++i) order("lab", "completed", "2025-03-05 04:00:00", fmt::format("2025-03-05 05:{:02}:00", i));
  // Finished but without a completion time; it tests where such a row is sorted and which time it
  // shows.
  const auto unstamped = order("lab", "completed", "2025-03-05 04:00:00", std::nullopt);

  const auto queue = clinical->Queue(ctx, "lab");
  std::vector<std::int64_t> ids;
  for (const auto& q : queue) ids.push_back(q.orderId);
  // The order in progress is listed with the waiting ones, as it is not finished. It shares its
  // release second with the next one and comes first by its lower id.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{second, first + 100, later}));
  const auto& q = queue[0];
  EXPECT_EQ(q.ageSex, "34 female");
  EXPECT_EQ(q.allergies, "penicillin");
  EXPECT_EQ(q.doctor, "Dr Rao");
  EXPECT_EQ(q.token, "T-001");
  EXPECT_EQ(q.resultType, "number");
  EXPECT_EQ(q.unit, "mg/dL");
  EXPECT_EQ(q.refHigh, std::optional<double>(110));
  // Stored times are UTC, and the list gives clinic time: 03:00 becomes 08:30 at +05:30.
  EXPECT_EQ(q.orderedAt, "2025-03-05T08:30:00+05:30");
  EXPECT_TRUE(clinical->Queue(ctx, "pharmacy").empty());

  const auto done = clinical->Completed(ctx, "lab", 50);
  ASSERT_EQ(done.size(), 50u);
  // In the finished list this field carries the completion time. The newest was done at 05:54 UTC,
  // which is 11:24 in the clinic.
  EXPECT_EQ(done.front().orderedAt, "2025-03-05T11:24:00+05:30");
  // A limit of zero stands for the usual 50.
  EXPECT_EQ(clinical->Completed(ctx, "lab", 0).size(), 50u);
  const auto all = clinical->Completed(ctx, "lab", 200);
  // All 56 are the 55 stamped ones and the one without a time, which comes last.
  ASSERT_EQ(all.size(), 56u);
  EXPECT_EQ(all.back().orderId, unstamped);
  EXPECT_EQ(all.back().orderedAt, "2025-03-05T08:30:00+05:30");  // its order time

  // Starting an order depends on the permission for that queue, so this staff member is given it
  // for every kind.
  Staff bench{.id = doctor.id};
  bench.permissions.emplace("lab.queue", "all");
  clinical->StartOrder(ctx, later, bench);
  EXPECT_EQ(text(fmt::format("SELECT status || '/' || started_at FROM orders WHERE id = {}", later)),
            "in_progress/2025-03-05 10:30:00");
  // The first two are already in progress, the third is finished and the last does not exist. All
  // of them get the same answer, because none is waiting to be started.
  for (auto id : {later, second, unstamped, std::int64_t(999)}) {
    auto [notFound, sentence] = test::thrown([&] { clinical->StartOrder(ctx, id, bench); }, ErrNotFound);
    EXPECT_TRUE(notFound) << id;
    EXPECT_EQ(sentence, "that work is not waiting in a queue");
  }
}

// Finished work piles up over the years; a queue reads only the open orders, through their own
// index and in its order, without sorting.
TEST_F(ClinicalTest, TheQueueIsReadThroughTheIndexOfOpenOrdersWithoutASort) {
  std::string queue;
  // Asks SQLite how it would run the query the queue uses, without running it. Column 3 holds the
  // readable description of each step.
  for (auto rows = db->Query(ctx, "EXPLAIN QUERY PLAN " + std::string(q::order_queue.sqlite), "lab"); rows.next();)
    queue += rows.get<std::string>(3) + "\n";
  // SEARCH means that the index is used to go straight to the matching rows; a walk through the
  // whole index or table would read SCAN.
  EXPECT_NE(queue.find("SEARCH o USING INDEX idx_orders_open"), std::string::npos) << queue;
  // SQLite reports a separate sorting step as a temporary B-tree. Its absence shows that the rows
  // already come out of the index in the wanted order.
  EXPECT_EQ(queue.find("TEMP B-TREE"), std::string::npos) << queue;
}

TEST_F(ClinicalTest, TheSentListHoldsTheDoctorsTenNewestUnfinishedOrders) {
  // Every third order, from number 0 on, is still unpaid. All have the same release time, so the
  // newest can only be told by their ids.
  for (int i = 0; i < 12; ++i)
    db->Exec(ctx, "INSERT INTO orders (visit_id, kind, description, status, ordered_by, released_at) "
                  "VALUES (?, 'lab', ?, ?, ?, '2025-03-05 04:00:00')",
             visit, fmt::format("Test {}", i), i % 3 == 0 ? "pending_payment" : "in_queue", doctor.id);
  // Added last, so it would head the list if finished orders were not left out.
  db->Exec(ctx, "INSERT INTO orders (visit_id, kind, description, status, ordered_by, released_at) "
                "VALUES (?, 'lab', 'Done', 'completed', ?, '2025-03-05 04:00:00')", visit, doctor.id);
  const auto sent = clinical->SentForTests(ctx, doctor.id);
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent.front().description, "Test 11");
  // Ten entries counted down from Test 11 end at Test 2, so the two oldest are cut off.
  EXPECT_EQ(sent.back().description, "Test 2");
  // The third entry is Test 9. Nine divides by three, so it is unpaid, which shows that unpaid
  // orders are listed too.
  EXPECT_EQ(sent[2].status, "pending_payment");
  // The fixture's patient has neither age nor sex, and that gives an empty text.
  EXPECT_EQ(sent.front().ageSex, "");
  EXPECT_EQ(sent.front().doctor, "");
  // Another doctor's id gives an empty list, so the orders are chosen by who ordered them.
  EXPECT_TRUE(clinical->SentForTests(ctx, doctor.id + 1).empty());
}

TEST(VitalsBodies, MeasurementsAreNumbersAndTheFlagsReadOnlyTheirOwnType) {
  struct Case {
    const char* body;
    bool readable;
  } cases[] = {
      {R"({"bpSystolic": 120, "tempF": 98.4, "weightKg": 61})", true},
      {R"({"bpSystolic": "120"})", false},
      {R"({"pulse": 72.5})", false},  // counted readings are whole
      {R"({"tempF": "98.4"})", false},
      {R"({"pain": "3"})", false},
      {R"({"spo2": 1e30})", false},
      {R"([120])", false},
      {R"({"avpu": 5, "onOxygen": "yes"})", true},
  };
  // Measurements are strict: a number in quotes, a fraction in a counted reading, a value too
  // large for a whole number or a body that is not an object makes the whole body unreadable. The
  // two flags are lenient, and a value of the wrong type does not spoil the rest.
  for (const auto& c : cases) {
    // A new body for each case, so nothing read in one turn can carry over into the next.
    VitalsBody v;
    bool read = true;
    try {
      json::decode(c.body, v, 1 << 20);
    } catch (const Error&) {
      read = false;
    }
    EXPECT_EQ(read, c.readable) << c.body;
  }
  VitalsBody v;
  json::decode(R"({"avpu": 5, "onOxygen": "yes", "bpSystolic": null})", v, 1 << 20);
  // A flag of the wrong type reads as not given, and so does a measurement sent as null.
  EXPECT_FALSE(v.avpu.letter);
  EXPECT_FALSE(v.onOxygen.on);
  EXPECT_FALSE(v.bpSystolic);
  json::decode(R"({"avpu": "V", "onOxygen": false})", v, 1 << 20);
  EXPECT_EQ(v.avpu.letter, "V");
  // A false that was sent is kept as a value of its own, distinct from a flag that was not given.
  // Comparing with false would fail if it were empty.
  EXPECT_EQ(v.onOxygen.on, false);
}

TEST_F(ClinicalTest, VitalsAreStoredAsReadWithinTheirScales) {
  struct Case {
    VitalsBody body;
    const ErrorKind* refused;
  } cases[] = {
      {{.avpu = {"a"}}, &ErrConsciousness},
      {{.avpu = {"AV"}}, &ErrConsciousness},
      {{.pain = 11}, &ErrPain},
      {{.pain = -1}, &ErrPain},
      {{.avpu = {""}, .onOxygen = {true}, .pain = 10}, nullptr},
      {{.bpSystolic = 120, .tempF = 98.4}, nullptr},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      test::refusal([&] { clinical->RecordVitals(ctx, visit, doctor.id, c.body); }, c.refused);
    } else {
      clinical->RecordVitals(ctx, visit, doctor.id, c.body);
    }
  }
  // A dash marks a value that was not recorded. Just two rows appear for six cases, so the refused
  // readings stored nothing. The empty letter became NULL, and the oxygen flag was stored as 1.
  EXPECT_EQ(text("SELECT GROUP_CONCAT(COALESCE(avpu, '-') || '/' || COALESCE(on_oxygen, '-') || '/' || "
                 "COALESCE(pain, '-') || '/' || COALESCE(bp_systolic, '-') || '/' || COALESCE(temp_f, '-'), ' ') "
                 "FROM vitals"),
            "-/1/10/-/- -/-/-/120/98.4");
  // An unknown visit is not reported as ErrNotFound here, unlike when saving a consultation or
  // closing a visit.
  EXPECT_FALSE(test::thrown([&] { clinical->RecordVitals(ctx, 999, doctor.id, {}); }, ErrNotFound).first);
}

TEST_F(ClinicalTest, TheNursesListHoldsTodaysVisitsAndStaysDueAgainEachDay) {
  // Day and arrival are given separately: the day is the clinic's own calendar day, while the
  // arrival time is in UTC.
  auto add = [&](const char* day, const char* kind, const char* status, const char* arrived) {
    return db->InsertID(ctx,
                        "INSERT INTO visits (patient_id, token_date, kind, status, arrived_at) VALUES (1, ?, ?, ?, ?)",
                        day, kind, status, arrived);
  };
  // An inpatient stay that began days ago and is still open. It is due each day, although its
  // token is not from today.
  const auto stay = add("2025-03-01", "ip", "in_service", "2025-03-01 04:00:00");
  // An ordinary visit of the day before, still waiting. It must drop off the list even though
  // nobody closed it.
  const auto yesterday = add("2025-03-04", "op", "waiting", "2025-03-04 04:00:00");
  // From today but already closed, so nobody needs to measure this patient any more.
  add("2025-03-05", "op", "closed", "2025-03-05 01:00:00");
  const auto seen = add("2025-03-05", "op", "waiting", "2025-03-05 02:00:00");
  // Yesterday evening in Kolkata, and this morning just after local midnight.
  db->Exec(ctx, "INSERT INTO vitals (visit_id, recorded_at) VALUES (?, '2025-03-04 14:00:00')", stay);
  db->Exec(ctx, "INSERT INTO vitals (visit_id, recorded_at) VALUES (?, '2025-03-04 14:00:00')", yesterday);
  // 18:31 UTC on the 4th is one minute past midnight on the 5th in the clinic. The reading counts
  // for today, although its UTC date is yesterday's.
  db->Exec(ctx, "INSERT INTO vitals (visit_id, recorded_at) VALUES (?, '2025-03-04 18:31:00')", seen);

  std::vector<std::int64_t> ids;
  for (const auto& q : clinical->VitalsPending(ctx)) ids.push_back(q.visitId);
  // The stay is due again, and the fixture's visit has not been measured at all.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{stay, visit}));
  // A reading with no values is still a row for today, which is enough to take the visit off the
  // list.
  clinical->RecordVitals(ctx, stay, doctor.id, {});
  clinical->RecordVitals(ctx, visit, doctor.id, {});
  EXPECT_TRUE(clinical->VitalsPending(ctx).empty());
}

TEST_F(ClinicalTest, DefaultsReadBackAndAreStoredAllTogether) {
  auto d = clinical->VitalsDefaults(ctx);
  EXPECT_EQ(std::tuple(d.systolic, d.diastolic, d.pulse, d.tempF, d.spo2), std::tuple(120, 80, 78, 98.6, 98));
  // Two different kinds of damage: one setting is missing and another holds a word where a number
  // belongs.
  db->Exec(ctx, "DELETE FROM settings WHERE key = 'vitals.default_pulse'");
  db->Exec(ctx, "UPDATE settings SET value = 'high' WHERE key = 'vitals.default_systolic'");
  d = clinical->VitalsDefaults(ctx);
  // The missing setting falls back to the built-in 78, but the unreadable one reads as 0 and not
  // as the built-in 120.
  EXPECT_EQ(std::tuple(d.systolic, d.pulse), std::tuple(0, 78));

  // Zero is stored like any other value, and a whole temperature is written without decimals.
  clinical->SetVitalsDefaults(ctx, {.systolic = 110, .diastolic = 70, .pulse = 72, .tempF = 99, .spo2 = 0});
  EXPECT_EQ(text("SELECT GROUP_CONCAT(value, ' ') FROM (SELECT value FROM settings WHERE key LIKE 'vitals.%' "
                 "ORDER BY key)"),
            "70 72 0 110 99");  // diastolic, pulse, spo2, systolic, temperature
  // A failure on the way stores none of them.
  db->Exec(ctx, "CREATE TRIGGER no_spo2 BEFORE UPDATE ON settings WHEN NEW.key = 'vitals.default_spo2' "
                "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The trigger stops just the write for oxygen saturation, so the writes of the other settings
  // have to be undone with it.
  EXPECT_THROW(clinical->SetVitalsDefaults(ctx, {.systolic = 1, .diastolic = 1, .pulse = 1, .tempF = 1, .spo2 = 1}),
               Error);
  // Still 110 from the earlier save and not the 1 of the failed one, so the five values are stored
  // as one unit.
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'vitals.default_systolic'"), "110");
}

}  // namespace
}  // namespace sv::service
