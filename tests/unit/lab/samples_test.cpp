// The sample bench and home collections on both databases: tubes grouped and numbered per day,
// a number taken out of turn, eight draws at once, rejection and missing tubes, and a home
// collection from booking to receipt or cancellation; on SQLite, the booking's checks and the
// two failures that must leave nothing half-done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "modules/lab/samples.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;
using test::FakeClock;
using test::refusal;

// A clock that moves on a millisecond each time it is read, so that every bill gets a number of
// its own (bill numbers go to the millisecond).
class TickingClock final : public Clock {
 public:
  explicit TickingClock(std::string_view utc) : base(utc) {}
  // The first read is already one millisecond past the base. The count is mutable because now() is
  // const, and atomic so that threads reading at once still get different times.
  Time now() const override { return base.now() + std::chrono::milliseconds(++ticks_); }
  // Public so that a test can move the day on; the ticks carry on across the move.
  FakeClock base;

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

// Every test here runs once per database. The services are built anew for each test, on the
// database the base class opens.
class SamplesOnBoth : public test::BothDatabases {
 protected:
  // Leaves early when the base skipped or failed, so that no service is built on a database that
  // was not opened. TearDown then resets two null pointers, which does nothing.
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    samples = std::make_unique<Samples>(*db, hub, *billing, clock);
    by = {.id = staff, .name = "Asha"};
    // A second member of staff, so that a test can tell the named collector from the one making
    // the request.
    lata = {.id = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'lab', 'x')"),
            .name = "Lata"};
  }
  // Undone in reverse order: samples was handed a reference to billing, and both were handed the
  // database that the base takes down last.
  void TearDown() override {
    samples.reset();
    billing.reset();
    BothDatabases::TearDown();
  }

  std::int64_t rate(const std::string& code) { return count("SELECT id FROM rate_items WHERE code = '" + code + "'"); }
  // The counter is static and never goes back, so codes stay distinct across tests and databases
  // in one run. It is a plain int: the eight-thread test makes its patients before it starts a
  // thread.
  std::int64_t patient(const std::string& name, const std::string& address = "") {
    static int n = 0;
    return db->InsertID(bound,
                        "INSERT INTO patients (code, name, sex, age_years, address) VALUES (?, ?, 'female', 34, ?)",
                        "P-" + std::to_string(++n), name, address);
  }
  // A visit of a new patient whose bill for the tests is raised, and paid when `pay`.
  std::int64_t visitWith(const std::vector<std::string>& codes, bool pay = true) {
    const auto p = patient("Meena");
    // The token is built from the patient's id, so visits sharing the fixed token_date still have
    // different tokens.
    const auto visit =
        db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, token) VALUES (?, '2026-10-08', ?)", p,
                     "T-" + std::to_string(p));
    std::vector<LineRequest> lines;
    for (auto& c : codes) lines.push_back({.rateItemId = rate(c), .qty = 1});
    const auto bill = billing->CreateInvoice(bound, p, visit, "reception", staff, lines);
    if (pay) billing->MarkPaid(bound, bill.id, by, {});
    return visit;
  }
  std::vector<std::string> numbers(const std::vector<Sample>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.number);
    return out;
  }

  // 9:00 in Kolkata on 8 October 2026.
  TickingClock clock{"2026-10-08 03:30:00"};
  // The hub's log lines are dropped.
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Samples> samples;
  Staff by, lata;
};

INSTANTIATE_TEST_SUITE_P(Databases, SamplesOnBoth, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

TEST_P(SamplesOnBoth, TestsAreDrawnByTubeAndNumberedThroughTheDay) {
  // Three tests but two tubes: the blood count and the A1C share the EDTA tube, and the fasting
  // sugar goes alone into fluoride.
  const auto visit = visitWith({"LAB-CBC", "LAB-BSF", "LAB-A1C"});
  auto bench = samples->ToCollect(bound);
  ASSERT_EQ(bench.size(), 1u);
  EXPECT_EQ(bench[0].visitId, visit);
  EXPECT_EQ(bench[0].ageSex, "34 F");
  // The ticks add only milliseconds, so times shown to the minute stay at 9:00.
  EXPECT_EQ(bench[0].paidAt, "9:00 AM");
  ASSERT_EQ(bench[0].tubes.size(), 2u);
  EXPECT_EQ(bench[0].tubes[0].label, "EDTA \u00b7 lavender");
  EXPECT_EQ(bench[0].tubes[0].tests.size(), 2u);
  EXPECT_EQ(bench[0].tubes[1].label, "Fluoride \u00b7 grey");
  EXPECT_EQ(bench[0].tubes[1].again, "");

  // At the counter the drawer collects and receives, whoever the request names.
  auto drawn = samples->Collect(bound, visit, {.collectorId = lata.id}, by);
  // The number is S-, the day as yymmdd and a four-digit count, given in the order the bench lists
  // the tubes.
  EXPECT_EQ(numbers(drawn), (std::vector<std::string>{"S-261008-0001", "S-261008-0002"}));
  for (auto& s : drawn) {
    EXPECT_EQ(s.status, "received");
    EXPECT_EQ(s.collectedBy, "Asha");
    EXPECT_EQ(s.receivedAt, "8 Oct, 9:00 AM");
  }
  EXPECT_EQ(drawn[0].tests.size(), 2u);
  // The counter draw also stores the drawer as the receiver, so no separate Receive call is
  // needed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_samples WHERE received_by = " + std::to_string(staff)), 2);
  EXPECT_TRUE(samples->ToCollect(bound).empty());
  // With every test of the visit already in a tube, a second draw is refused rather than answered
  // with an empty list.
  EXPECT_EQ(refusal([&] { samples->Collect(bound, visit, {}, by); }), ErrNothingToDraw.text);

  // A rejected tube keeps its number; its tests come back with the reason and are drawn anew.
  EXPECT_EQ(refusal([&] { samples->Reject(bound, drawn[0].id, " \t ", by); }), ErrRejectReason.text);
  // The spaces around the reason are trimmed, as the bench text further down shows.
  samples->Reject(bound, drawn[0].id, " clotted ", by);
  EXPECT_EQ(refusal([&] { samples->Reject(bound, drawn[0].id, "clotted", by); }), ErrSampleMoved.text);
  // A tube received at the counter can be neither reported missing nor received a second time.
  EXPECT_EQ(refusal([&] { samples->Missing(bound, drawn[1].id, by); }), ErrSampleMoved.text);
  EXPECT_EQ(refusal([&] { samples->Receive(bound, drawn[1].id, by); }), ErrSampleMoved.text);
  bench = samples->ToCollect(bound);
  ASSERT_EQ(bench.size(), 1u);
  ASSERT_EQ(bench[0].tubes.size(), 1u);
  EXPECT_EQ(bench[0].tubes[0].again, "S-261008-0001 rejected: clotted");
  // Drawing again adds nothing to the bill: it still has its three lines.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 3);
  // Only the EDTA tube is drawn this time. The rejected tube still holds 0001 and the fluoride
  // tube 0002, so the new one is 0003.
  EXPECT_EQ(numbers(samples->Collect(bound, visit, {}, by)), std::vector<std::string>{"S-261008-0003"});

  // The lab lists received tubes while a test in them is open; a finished tube cannot be rejected.
  auto inLab = [&] {
    std::vector<std::string> out;
    for (auto& s : samples->InLab(bound)) out.push_back(s.number);
    return out;
  };
  EXPECT_EQ(inLab(), (std::vector<std::string>{"S-261008-0002", "S-261008-0003"}));
  // The fluoride tube holds a single test, so completing that one order finishes the tube and
  // takes it off the lab's list.
  db->Exec(bound, "UPDATE orders SET status = 'completed', completed_at = released_at WHERE sample_id = ?", drawn[1].id);
  EXPECT_EQ(inLab(), std::vector<std::string>{"S-261008-0003"});
  EXPECT_EQ(refusal([&] { samples->Reject(bound, drawn[1].id, "haemolysed", by); }), ErrSampleMoved.text);
  // A finished tube can still be looked up by number, and done counts its completed tests.
  EXPECT_EQ(samples->ByNumber(bound, "S-261008-0002").done, 1);

  // Lookup ignores surrounding spaces and letter case.
  EXPECT_EQ(samples->ByNumber(bound, "  s-261008-0002 ").id, drawn[1].id);
  // A blank number is reported as not found. The first half of what thrown returns says whether
  // the error matched.
  EXPECT_TRUE(test::thrown([&] { samples->ByNumber(bound, " "); }, ErrNotFound).first);

  // A new day starts at 0001 again; a test whose item names no tube goes into a plain "Sample".
  clock.base.days(1);
  db->Exec(bound, "UPDATE rate_items SET tube = '' WHERE code = 'LAB-URE'");
  // visitWith still writes 8 October as the token date, so the 261009 in the number below comes
  // from the clock and not from the visit.
  const auto next = visitWith({"LAB-URE"});
  bench = samples->ToCollect(bound);
  ASSERT_EQ(bench.size(), 1u);
  EXPECT_EQ(bench[0].tubes.at(0).label, "Sample");
  auto urine = samples->Collect(bound, next, {}, by);
  EXPECT_EQ(numbers(urine), std::vector<std::string>{"S-261009-0001"});
  EXPECT_EQ(urine[0].tubeLabel, "Sample");
}

// Sample numbers must stay unique even when the next one in turn is already used. On Postgres a
// failed insert blocks the rest of its transaction unless it is rolled back to a savepoint, so
// numbering again within one draw has to work there as well as on SQLite.
TEST_P(SamplesOnBoth, ANumberTakenOutOfTurnIsSkippedInsideTheDraw) {
  const auto visit = visitWith({"LAB-CBC"});
  const auto p = count("SELECT patient_id FROM visits WHERE id = " + std::to_string(visit));
  // Writes the row straight into the table, past the service. No order points to it, so the
  // visit's own test still waits to be drawn.
  auto take = [&](const std::string& number) {
    db->Exec(bound, "INSERT INTO lab_samples (number, visit_id, patient_id, status) VALUES (?, ?, ?, 'rejected')",
             number, visit, p);
  };
  // One sample so far, but the second number is taken: the draw clashes once and numbers again.
  take("S-261008-0002");
  EXPECT_EQ(numbers(samples->Collect(bound, visit, {}, by)), std::vector<std::string>{"S-261008-0003"});

  // Seven samples with the next five numbers all taken: five clashes give up, and nothing of the
  // draw is stored.
  const auto again = visitWith({"LAB-BSF"});
  // Two samples are stored by now, 0002 and 0003, and these five make seven. The draw therefore
  // tries 0008 first and moves up one at each clash until 0012 fails too. Counting on from the
  // highest number instead would reach 0013 and succeed, and this test would fail.
  for (auto n : {"S-261008-0008", "S-261008-0009", "S-261008-0010", "S-261008-0011", "S-261008-0012"}) take(n);
  const auto before = count("SELECT COUNT(*) FROM lab_samples");
  EXPECT_EQ(refusal([&] { samples->Collect(bound, again, {}, by); }), ErrNoSampleNumber.text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_samples"), before);
  // The order must not keep a link to a tube that was never stored, or its test would no longer
  // come up for drawing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE sample_id IS NOT NULL AND visit_id = " + std::to_string(again)), 0);
}

// Draws racing for the same next number must each end with their own, with none failing and none
// left out.
TEST_P(SamplesOnBoth, EightDrawsAtOnceGetEightNumbers) {
  std::vector<std::int64_t> visits;
  // Visits and bills are made one after another before any thread starts, so only the draws
  // compete.
  for (int i = 0; i < 8; ++i) visits.push_back(visitWith({"LAB-CBC"}));
  // Sized in advance so that each thread writes only its own element; no lock is needed and
  // nothing moves in memory.
  std::vector<std::string> got(8);
  std::vector<std::string> failed(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread works on a context of its own instead of the fixture's bound one, and gives it
      // back after success or failure alike.
      auto [mine, release] = own();
      try {
        got[i] = samples->Collect(mine, visits[i], {}, by).at(0).number;
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the whole process, so its text is kept and
        // checked after the join.
        failed[i] = e.what();
      }
      release();
    });
  for (auto& t : threads) t.join();
  for (auto& f : failed) EXPECT_EQ(f, "");
  // A number given twice would make this set smaller than eight, and a skipped one would put a
  // number above 0008 in it.
  std::set<std::string> distinct(got.begin(), got.end());
  std::set<std::string> expected;
  for (int i = 1; i <= 8; ++i) expected.insert("S-261008-000" + std::to_string(i));
  EXPECT_EQ(distinct, expected);
}

TEST_P(SamplesOnBoth, AHomeCollectionIsDrawnAtTheHouseAndReceivedOncePaid) {
  const auto p = patient("Kamala");
  auto booked = samples->BookHome(
      bound, {.patientId = p, .day = "2026-10-08", .slot = "07:30", .address = "  12 MG Road  ",
              .tests = {rate("LAB-CBC"), rate("LAB-BSF")}},
      by);
  EXPECT_EQ(booked.status, "booked");
  EXPECT_EQ(booked.address, "12 MG Road");
  EXPECT_FALSE(booked.paid);
  // Nothing is paid yet, so the amount due is the whole total of the bill.
  EXPECT_EQ(booked.duePaise.value(), count("SELECT total_paise FROM invoices WHERE id = " + std::to_string(booked.invoiceId)));
  EXPECT_GT(booked.duePaise.value(), 0);
  ASSERT_EQ(booked.tubes.size(), 2u);
  EXPECT_EQ(booked.tubes[0].status, "to_draw");
  EXPECT_EQ(booked.tests, "CBC \u2014 Complete Blood Count, Blood Sugar (Fasting)");
  // The patient had no address, so the booking fills it in, trimmed. found() reads the column into
  // booked.address, and the next line therefore checks what was stored.
  EXPECT_EQ(db->QueryRow(bound, "SELECT address FROM patients WHERE id = ?", p).found(booked.address), true);
  EXPECT_EQ(booked.address, "12 MG Road");

  // Paid or not, a booked visit waits for the house.
  const auto early = samples->BookHome(
      bound, {.patientId = patient("Lakshmi"), .day = "2026-10-09", .slot = "07:30", .address = "Indiranagar",
              .tests = {rate("LAB-URE")}},
      by);
  billing->MarkPaid(bound, early.invoiceId, by, {});
  EXPECT_TRUE(samples->ToCollect(bound).empty());

  // At a house the named collector is the one kept, unlike at the counter. The fluoride tube is
  // reported as not drawn, so one tube comes back.
  auto drawn = samples->CollectHome(bound, booked.id, {.notDrawn = {"fluoride"}, .collectorId = lata.id}, by);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].status, "collected");
  EXPECT_TRUE(drawn[0].home);
  EXPECT_FALSE(drawn[0].paid);
  EXPECT_EQ(drawn[0].collectedBy, "Lata");
  // An empty day means today by the clock, so the booking for 9 October is not in the list.
  auto listed = samples->HomeDay(bound, "").collections;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "collected");
  EXPECT_EQ(listed[0].collectorId, lata.id);
  ASSERT_EQ(listed[0].tubes.size(), 2u);
  EXPECT_EQ(listed[0].tubes[0].number, drawn[0].number);
  EXPECT_EQ(listed[0].tubes[1].tube, "fluoride");
  EXPECT_EQ(listed[0].tubes[1].status, "to_draw");
  // The lab's list already shows the tube on its way from the house, before anyone has received
  // it.
  ASSERT_EQ(samples->InLab(bound).size(), 1u);
  // Drawing one tube closes the booking, even with the other still to draw, so it can be neither
  // collected again nor cancelled.
  EXPECT_EQ(refusal([&] { samples->CollectHome(bound, booked.id, {}, by); }), ErrSampleMoved.text);
  EXPECT_EQ(refusal([&] { samples->CancelHome(bound, booked.id); }), ErrSampleMoved.text);

  // An unpaid home tube may be collected but not received. The same call goes through once the
  // bill is paid.
  EXPECT_EQ(refusal([&] { samples->Receive(bound, drawn[0].id, by); }), ErrSampleUnpaid.text);
  billing->MarkPaid(bound, booked.invoiceId, by, {});
  EXPECT_EQ(samples->Receive(bound, drawn[0].id, lata).status, "received");
  // Payment also brings the undrawn fluoride test to the bench, with the reason it is still open.
  auto bench = samples->ToCollect(bound);
  ASSERT_EQ(bench.size(), 1u);
  ASSERT_EQ(bench[0].tubes.size(), 1u);
  EXPECT_EQ(bench[0].tubes[0].tube, "fluoride");
  EXPECT_EQ(bench[0].tubes[0].again, "not drawn at the home visit");
  EXPECT_EQ(samples->HomeDay(bound, "").collections[0].paidMode, "cash");

  // A tube that left the house and never arrived sends its test back to the bench.
  auto lost = samples->CollectHome(bound, early.id, {}, by).at(0);
  samples->Missing(bound, lost.id, by);
  EXPECT_EQ(samples->ByNumber(bound, lost.number).status, "missing");
  bench = samples->ToCollect(bound);
  ASSERT_EQ(bench.size(), 2u);
  // Gathered into a set because the order of the two visits on the bench does not matter here.
  std::set<std::string> again;
  for (auto& v : bench) again.insert(v.tubes.at(0).again);
  EXPECT_EQ(again, (std::set<std::string>{lost.number + " never reached the lab", "not drawn at the home visit"}));
  EXPECT_EQ(refusal([&] { samples->Missing(bound, lost.id, by); }), ErrSampleMoved.text);
}

// Three people can be named as collector. The rows give the ids booked and sent, with 0 for
// nobody, and the name that must be kept.
TEST_P(SamplesOnBoth, TheCollectorKeptIsTheOneSentElseBookedElseTheRecorder) {
  struct Case {
    std::int64_t booked, sent;
    std::string kept;
  } cases[] = {{0, 0, "Asha"}, {lata.id, 0, "Lata"}, {staff, lata.id, "Lata"}};
  for (auto& c : cases) {
    auto h = samples->BookHome(bound, {.patientId = patient("Kamala"), .day = "2026-10-09", .slot = "08:00",
                                       .address = "Jayanagar", .collectorId = c.booked, .tests = {rate("LAB-URE")}},
                               by);
    samples->CollectHome(bound, h.id, {.collectorId = c.sent}, by);
    // All three bookings share a day and a slot, so the check relies on the list putting the
    // newest last.
    EXPECT_EQ(samples->HomeDay(bound, "2026-10-09").collections.back().collector, c.kept) << c.booked << "/" << c.sent;
  }
}

TEST_P(SamplesOnBoth, OnlyAnUnpaidBookingIsCancelledWithItsVisitBillAndTests) {
  // Each call makes a new patient who already has an address, different from the one booked.
  auto book = [&] {
    return samples->BookHome(bound, {.patientId = patient("Kamala", "stored address"), .day = "2026-10-10",
                                     .slot = "10:00", .address = "Koramangala", .tests = {rate("LAB-LIP")}},
                             by);
  };
  const auto paid = book();
  billing->MarkPaid(bound, paid.invoiceId, by, {});
  const auto due = book();
  // Set by hand, without a payment: a bill in this status blocks cancelling just as a paid one
  // does.
  db->Exec(bound, "UPDATE invoices SET status = 'due' WHERE id = ?", due.invoiceId);
  for (auto& h : {paid, due}) EXPECT_EQ(refusal([&] { samples->CancelHome(bound, h.id); }), ErrHomePaid.text);
  // Booking with another address leaves a stored one alone; only a blank one is filled in, as the
  // home test above shows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE address = 'stored address'"), 2);

  const auto open = book();
  samples->CancelHome(bound, open.id);
  // Read after the cancellation, so the row must still exist: cancelling changes the status and
  // deletes nothing.
  const auto visit = count("SELECT visit_id FROM home_collections WHERE id = " + std::to_string(open.id));
  // Three were booked; the day's list leaves out the cancelled one.
  EXPECT_EQ(samples->HomeDay(bound, "2026-10-10").collections.size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits WHERE status = 'cancelled' AND id = " + std::to_string(visit)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE status = 'cancelled' AND id = " + std::to_string(open.invoiceId)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'cancelled' AND released_at IS NOT NULL AND visit_id = " +
                  std::to_string(visit)),
            1);
  EXPECT_EQ(refusal([&] { samples->CancelHome(bound, open.id); }), ErrSampleMoved.text);
  EXPECT_TRUE(test::thrown([&] { samples->CancelHome(bound, 999999); }, ErrNotFound).first);
}

// These tests run on SQLite only, since their triggers use its RAISE(ABORT). There is no TearDown:
// members go in reverse order of declaration, samples before billing, and all of them before the
// base class.
class SamplesTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    samples = std::make_unique<Samples>(*db, hub, *billing, clock);
    by = {.id = addStaff("Asha", "owner"), .name = "Asha"};
    kamala = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-1', 'Kamala')");
  }
  std::int64_t rate(const std::string& code) { return count("SELECT id FROM rate_items WHERE code = '" + code + "'"); }
  // A booking that passes every check, for today by the clock, so that each case below changes a
  // single thing.
  BookHomeRequest request() {
    return {.patientId = kamala, .day = "2026-10-08", .slot = "09:30", .address = "12 MG Road",
            .tests = {rate("LAB-CBC")}};
  }
  // Visits and bills added together, so a stray row in either table shows up.
  std::int64_t stored() { return count("SELECT COUNT(*) FROM visits") + count("SELECT COUNT(*) FROM invoices"); }

  TickingClock clock{"2026-10-08 03:30:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Samples> samples;
  Staff by;
  std::int64_t kamala = 0;
};

TEST_F(SamplesTest, ABookingNeedsADayFromTodayATimeTheAddressAndLabTests) {
  db->Exec(ctx, "UPDATE rate_items SET active = 0 WHERE code = 'LAB-TSH'");
  struct Case {
    const char* what;
    std::function<void(BookHomeRequest&)> change;
    bool ok;
  } cases[] = {
      {"yesterday", [](auto& r) { r.day = "2026-10-07"; }, false},
      {"not zero-padded", [](auto& r) { r.day = "2026-2-3"; }, false},
      {"impossible date", [](auto& r) { r.day = "2026-02-30"; }, false},
      {"slot 9:30", [](auto& r) { r.slot = "9:30"; }, false},
      {"slot 24:00", [](auto& r) { r.slot = "24:00"; }, false},
      {"slot with seconds", [](auto& r) { r.slot = "09:30:00"; }, false},
      {"blank address", [](auto& r) { r.address = "  "; }, false},
      {"no tests", [](auto& r) { r.tests.clear(); }, false},
      {"a procedure", [&](auto& r) { r.tests.push_back(rate("PRC-INJ")); }, false},
      {"an inactive test", [&](auto& r) { r.tests.push_back(rate("LAB-TSH")); }, false},
      {"an unknown item", [](auto& r) { r.tests.push_back(999999); }, false},
      {"midnight", [](auto& r) { r.slot = "00:00"; }, true},
      {"a minute before midnight", [](auto& r) { r.slot = "23:59"; }, true},
      {"next year", [](auto& r) { r.day = "2027-01-01"; }, true},
  };
  for (auto& c : cases) {
    auto in = request();
    // The bad items are added after the valid blood count, so one wrong item must refuse the whole
    // booking.
    c.change(in);
    const auto before = stored();
    if (c.ok) {
      // Midnight today is accepted although the clock stands at 9:00: the day is held against the
      // clock, the slot only against its format.
      EXPECT_EQ(samples->BookHome(ctx, in, by).status, "booked") << c.what;
    } else {
      EXPECT_EQ(refusal([&] { samples->BookHome(ctx, in, by); }), ErrHomeBooking.text) << c.what;
      EXPECT_EQ(stored(), before) << c.what;
    }
  }
}

TEST_F(SamplesTest, AFailedBookingLeavesNoBillWaitingAtTheDesk) {
  // ABORT undoes only the failing statement and leaves the transaction open, so the visit, bill
  // and orders written before it go away only if the service rolls back.
  db->Exec(ctx, "CREATE TRIGGER no_booking BEFORE INSERT ON home_collections BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // ErrNotFound is named only to show that the failure is not reported as that error; the message
  // is what counts.
  auto [matches, what] = test::thrown([&] { samples->BookHome(ctx, request(), by); }, ErrNotFound);
  EXPECT_FALSE(matches);
  EXPECT_NE(what.find("booking the collection: "), std::string::npos) << what;
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
}

TEST_F(SamplesTest, AFailedClosingLeavesNothingDrawn) {
  // Booked before the trigger exists, and the trigger acts on updates alone, so just the closing
  // fails.
  const auto h = samples->BookHome(ctx, request(), by);
  db->Exec(ctx, "CREATE TRIGGER no_close BEFORE UPDATE ON home_collections BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto [matches, what] = test::thrown([&] { samples->CollectHome(ctx, h.id, {}, by); }, ErrNotFound);
  EXPECT_FALSE(matches);
  EXPECT_NE(what.find("disk full"), std::string::npos) << what;
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_samples"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE sample_id IS NOT NULL"), 0);
  // Still booked, so the collection has not been closed by the failed attempt.
  EXPECT_EQ(text("SELECT status FROM home_collections"), "booked");
}

}  // namespace
}  // namespace sv::service
