// Admission on both databases: the year's numbers, admissions at once,
// deposits and companies through the stay's money, a casualty case carried onto the stay, closing
// a ward while a patient is being admitted into it, and the stay view's checklist and log.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "domain/records.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/queries.hpp"
#include "modules/wards/rows.hpp"
#include "modules/wards/wards.hpp"
#include "realtime/event.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/wards_fakes.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::at;
using sv::test::Backend;

using Admitting = test::WardStays;

// Drives admission through the stays and wards services on SQLite and on Postgres, then compares
// what they return with rows counted straight from the tables. Rows the services would take long
// to build, such as thousands of ended stays or an old casualty bill, are inserted by SQL first.
// Where desks work at once, each thread takes its own context from own() and calls done() when
// finished. The last test needs no database: it hands bill states to checklist() and reads the
// items back.
TEST_P(Admitting, NumbersFollowTheYearsSeriesPastFourDigits) {
  const auto old = patient();
  db->Exec(bound,
           "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
           "attendant_phone, admitted_by, discharged_at) VALUES (?, 'IP-2025-0412', ?, ?, ?, 'direct', 'S', '1', ?, "
           "'2025-12-31 10:00:00')",
           db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2025-12-30', 'ip')", old),
           old, bed(0), doctor, doctor);
  // The 2025 stay ends with number 412, yet the new year starts at 0001. That stay was in bed 0
  // too, and its discharged_at is what leaves the bed free here.
  EXPECT_EQ(stays->Admit(bound, input(patient(), bed(0)), by).number, "IP-2026-0001");

  // 9,998 more of this year, ended: the next is the 10,000th.
  const auto seeded = patient();
  // All 9,998 visits share one patient and the date 2026-01-01. The next statement finds them by
  // that date, so no other visit in this test may carry it.
  db->Exec(bound,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9998) "
           "INSERT INTO visits (patient_id, token_date, kind) SELECT ?, '2026-01-01', 'ip' FROM n",
           seeded);
  // The visit id in the number keeps each row distinct without imitating the real series. One
  // admission above plus these 9,998 makes 9,999, so the next is 10000 and takes a fifth digit.
  // All of them are discharged, otherwise bed 1 could not be given again.
  db->Exec(bound,
           "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
           "attendant_phone, admitted_by, discharged_at) SELECT id, 'IP-2026-S' || id, patient_id, ?, ?, 'direct', "
           "'S', '1', ?, '2026-01-02 00:00:00' FROM visits WHERE token_date = '2026-01-01'",
           bed(1), doctor, doctor);
  EXPECT_EQ(stays->Admit(bound, input(patient(), bed(1)), by).number, "IP-2026-10000");
}

TEST_P(Admitting, AtOnceEachPatientGetsANumberAndABedOnePatient) {
  std::vector<std::int64_t> patients;
  // Patients are made before any thread starts, so the desks compete only over numbers and the
  // bed.
  for (int i = 0; i < 10; ++i) patients.push_back(patient());
  std::mutex mu;
  std::set<std::string> numbers;
  std::vector<std::string> sameBed;
  std::vector<std::thread> desks;
  for (int i = 0; i < 10; ++i)
    desks.emplace_back([&, i] {
      // Each desk works in a context of its own, released by done() after the try block whether it
      // was admitted or refused.
      auto [c, done] = own();
      // Eight into beds of their own, two into the last bed.
      const auto in = input(patients[i], bed(i < 8 ? i : 8));
      // An exception leaving a thread would end the whole test program, so a refusal is caught and
      // kept as text.
      try {
        auto s = stays->Admit(c, in, by);
        std::lock_guard lock(mu);
        numbers.insert(s.number);
        // Only desks 8 and 9 note a success, but a failure at any desk is noted. An unexpected
        // error among the first eight therefore makes the list longer than two and fails the
        // comparison.
        if (i >= 8) sameBed.push_back("admitted");
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        sameBed.push_back(e.what());
      }
      done();
    });
  for (auto& d : desks) d.join();
  // Eight beds of their own and one winner of the last bed give nine. The set drops duplicates, so
  // two stays sharing a number would leave fewer.
  EXPECT_EQ(numbers.size(), 9u);
  // Either desk may win, so the outcomes are sorted before comparing; the refusal's text has to
  // sort after "admitted".
  std::sort(sameBed.begin(), sameBed.end());
  EXPECT_EQ(sameBed, (std::vector<std::string>{"admitted", std::string(ErrBedTaken.text)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits WHERE kind = 'ip'"), 9) << "the loser leaves no visit";
}

TEST_P(Admitting, DepositsAndCompaniesGoThroughTheStaysMoney) {
  const auto ravi = patient();
  auto request = stays->RequestBed(bound, {.patientId = ravi, .fromKind = "op"}, by);
  // The deposit is held under the request's id negated. While it is there the request cannot be
  // cancelled, and the refusal is ErrDepositHeld.
  money.holding[-request.id] = Paise(100000);
  EXPECT_EQ(sv::test::refusal([&] { stays->CancelRequest(bound, request.id); }, &ErrDepositHeld), ErrDepositHeld.text);

  money.companies = {{3, "Star Health"}};
  // Patient 0 is given on purpose: the patient comes from the request, as the check on ravi shows.
  auto in = input(0, bed(0));
  in.requestId = request.id;
  in.payerId = 3;
  auto s = stays->Admit(bound, in, by);
  EXPECT_EQ(s.patientId, ravi);
  EXPECT_EQ(std::string(s.payer), "Star Health");
  // Exactly one move is expected, from the request to the stay it became.
  EXPECT_EQ(money.moved, (std::vector<std::pair<std::int64_t, std::int64_t>>{{request.id, s.id}}));
  EXPECT_EQ(count("SELECT deposit_asked_paise FROM admissions WHERE id = " + std::to_string(s.id)), 0)
      << "a company pays: no deposit asked";
  money.holding.clear();  // moved onto the stay
  // With no deposit in the way, the refusal now comes from the request having been turned into a
  // stay.
  EXPECT_EQ(sv::test::refusal([&] { stays->CancelRequest(bound, request.id); }, &ErrRequestDealt),
            ErrRequestDealt.text);
}

TEST_P(Admitting, AMedicoLegalCaseAndItsBillsComeAcrossFromCasualty) {
  // Both settings run in the same database, one after the other, so the bill numbers and the beds
  // below must differ between rounds.
  for (const std::string setting : {"carry", "separate"}) {
    // The settings are read, changed in one field and saved whole, which leaves the other fields
    // as they were.
    auto settings = wards->StaySettings(bound);
    settings.casualty = setting;
    wards->SaveStaySettings(bound, settings);
    const auto p = patient();
    const auto visit =
        db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-03-05', 'casualty')", p);
    db->Exec(bound,
             "INSERT INTO casualty_cases (visit_id, case_type, is_mlc, police_station, mlc_number, mlc_intimated_at) "
             "VALUES (?, 'assault', 1, 'Kotwali', 'MLC-7', '2026-03-05 03:00:00')",
             visit);
    const auto bill = db->InsertID(bound, "INSERT INTO invoices (number, visit_id, patient_id, status) VALUES (?, ?, ?, 'due')",
                                   "C-" + setting, visit, p);
    auto request = stays->RequestBed(bound, {.patientId = p, .fromKind = "casualty", .fromVisitId = visit}, by);
    // The request already knows of the police case from the visit it came from, before anyone is
    // admitted.
    EXPECT_TRUE(request.isMlc.value_or(false));
    // The stay of the first round is still open in bed 0, so the second goes into bed 1.
    auto in = input(0, bed(setting == "carry" ? 0 : 1));
    in.requestId = request.id;
    auto s = stays->Admit(bound, in, by);
    EXPECT_TRUE(s.isMlc);
    EXPECT_EQ(std::string(s.mlcNumber), "MLC-7");
    EXPECT_EQ(std::string(s.policeStation), "Kotwali");
    EXPECT_EQ(count("SELECT COUNT(*) FROM admissions WHERE mlc_intimated_at IS NOT NULL AND id = " +
                    std::to_string(s.id)),
              1);
    // Only "carry" ties the casualty bill to the stay. With "separate" its admission_id stays
    // null, which COALESCE reads as 0, while the case details come across either way.
    EXPECT_EQ(count("SELECT COALESCE(admission_id, 0) FROM invoices WHERE id = " + std::to_string(bill)),
              setting == "carry" ? s.id : 0)
        << setting;
  }
}

TEST_P(Admitting, AsksOfOnePatientAtOnceLeaveOneRequest) {
  const auto p = patient();
  std::mutex mu;
  std::set<std::int64_t> ids;
  std::vector<std::thread> desks;
  // No desk is expected to be refused: an ask that finds one waiting gets that request back, so
  // six answers come down to one id.
  for (int i = 0; i < 6; ++i)
    desks.emplace_back([&, i] {
      auto [c, done] = own();
      auto r = stays->RequestBed(c, {.patientId = p, .fromKind = "op", .reason = "ask " + std::to_string(i)}, by);
      std::lock_guard lock(mu);
      ids.insert(r.id);
      done();
    });
  for (auto& d : desks) d.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bed_requests WHERE status = 'waiting'"), 1);
}

TEST_P(Admitting, ClosingAWardWaitsForAnAdmissionIntoIt) {
  // An admission half-way: the ward held, its stay written, not yet committed.
  const auto p = patient();
  // This transaction stays open on the test's own thread while the other desk tries to close the
  // ward.
  auto tx = db->begin(bound);
  ASSERT_TRUE(tx.Maybe(bound, q::admit_ward_of_bed, bed(0)));
  tx.Exec(bound,
          "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
          "attendant_phone, admitted_by) VALUES (?, 'IP-2026-0001', ?, ?, ?, 'direct', 'S', '1', ?)",
          tx.InsertID(bound, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-03-05', 'ip')", p), p,
          bed(0), doctor, doctor);
  // Written only by the desk and read only after join(), so it needs no lock.
  std::string closing;
  std::thread desk([&] {
    auto [c, done] = own();
    try {
      wards->Close(c, ward.id);
      closing = "closed";
    } catch (const std::exception& e) {
      closing = e.what();
    }
    done();
  });
  // Gives Close time to reach the ward while the stay is still uncommitted. A Close that did not
  // wait would see no patient and report "closed"; one that waits finds the stay after the commit
  // and is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tx.Commit(bound);
  desk.join();
  EXPECT_EQ(closing, ErrWardOccupied.text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wards WHERE closed_at IS NULL"), 1);
}

TEST_P(Admitting, TheViewKeepsItsDischargeDayAndShowsTheLogPackageAndOrders) {
  auto s = stays->Admit(bound, input(patient(), bed(0)), by);
  const auto id = std::to_string(s.id);
  EXPECT_FALSE(s.package.has_value());
  // From 26 to 28 February is day 3, as both the first and the last day count.
  db->Exec(bound, "UPDATE admissions SET admitted_at = '2026-02-26 04:30:00', discharged_at = '2026-02-28 10:00:00' "
                  "WHERE id = " + id);
  // The row names nobody as its author, yet the view must still show a name for it, after the
  // admission's own line by Asha.
  db->Exec(bound, "INSERT INTO stay_events (admission_id, kind, text) VALUES (" + id + ", 'posted', 'Bed-day')");
  const auto pkg = db->InsertID(bound, "INSERT INTO packages (code, name, kind, included_days) VALUES "
                                       "('STAY-3', 'Three days', 'stay', 3)");
  const auto bill = db->InsertID(bound, "INSERT INTO invoices (number, visit_id, patient_id, admission_id, status) "
                                        "VALUES ('S-1', ?, ?, ?, 'due')", s.visitId, s.patientId, s.id);
  // Two lines of the same package at different prices tell the first line apart from the last
  // (100) and from the sum (900100).
  for (const char* price : {"900000", "100"})
    db->Exec(bound, std::string("INSERT INTO invoice_items (invoice_id, package_id, description, category, qty, "
                                "unit_price_paise, amount_paise) VALUES (?, ?, 'Package', 'package', 1, ") +
                        price + ", " + price + ")",
             bill, pkg);
  // The order hangs on the visit, not on the admission, and is listed although it is cancelled.
  db->Exec(bound, "INSERT INTO orders (visit_id, kind, description, status, released_at) VALUES "
                  "(?, 'lab', 'CBC', 'cancelled', '2026-02-26 05:00:00')", s.visitId);

  auto v = stays->Stay(bound, s.id);
  EXPECT_EQ(v.day, 3) << "the day of its discharge, however late it is read";
  ASSERT_EQ(v.events.size(), 2u);
  EXPECT_EQ(v.events[1].by, "Sorvantile");
  EXPECT_EQ(v.events[0].by, "Asha");
  ASSERT_TRUE(v.package.has_value());
  EXPECT_EQ(v.package->pricePaise, Paise(900000)) << "the first package line";
  EXPECT_EQ(v.package->includedDays, 3);
  ASSERT_EQ(v.orders.size(), 1u);
  EXPECT_EQ(v.orders[0].status, "cancelled");
  EXPECT_TRUE(sv::test::thrown([&] { stays->Stay(bound, s.id + 1000); }, ErrNotFound).first);
}

INSTANTIATE_TEST_SUITE_P(Databases, Admitting, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

// The bill's item of the checklist follows the first rule that holds.
TEST(StayChecklist, TheBillItemFollowsTheMoneyState) {
  // An empty item means that the checklist should have no line about the bill.
  struct Case {
    const char* name;
    StayBillState bill;
    std::string item, detail;
  };
  // The order of the rules shows in the rows: dues win over settled, so 150000 paise reads as
  // ₹1,500.00 left due, and a deposit still held keeps a settled bill at "not settled yet".
  const std::vector<Case> cases = {
      {"settled with dues and a promise",
       {.settled = true, .duesPaise = Paise(150000), .duesReason = "harvest", .duesBy = "2026-04-01",
        .owedPaise = Paise(150000)},
       "₹1,500.00 left due", "harvest · by 2026-04-01"},
      {"settled with dues, no date", {.settled = true, .duesPaise = Paise(150000), .duesReason = "harvest",
                                      .owedPaise = Paise(150000)},
       "₹1,500.00 left due", "harvest"},
      {"settled, nothing owed, a deposit held", {.settled = true, .heldPaise = Paise(500)}, "Bill not settled yet",
       "the desk prepares the final bill — it never stops the patient leaving"},
      {"settled and clear", {.settled = true}, "Bill settled", ""},
      {"nothing at all", {}, "", ""},
  };
  for (const auto& c : cases) {
    StayView s;
    s.bill = c.bill;
    const auto list = checklist(s, "");
    // The two medical items come first whatever the bill says, so the bill's item can only be at
    // index 2. The size is asserted before indexing.
    ASSERT_GE(list.size(), 2u) << c.name;
    EXPECT_EQ(list[0].item, "Doctor says fit to go") << c.name;
    EXPECT_EQ(list[1].item, "Discharge summary not signed yet") << c.name;
    // Must come before list[2] is read, since these rows have no third item.
    if (c.item.empty()) {
      EXPECT_EQ(list.size(), 2u) << c.name;
      continue;
    }
    ASSERT_EQ(list.size(), 3u) << c.name;
    EXPECT_EQ(list[2].item, c.item) << c.name;
    EXPECT_EQ(std::string(list[2].detail), c.detail) << c.name;
    EXPECT_TRUE(list[2].fact.value_or(false)) << c.name;
  }
}

}  // namespace
}  // namespace sv::service
