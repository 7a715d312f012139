// Result entry and sign-off on a migrated clinic database: which values are held back for a
// panic call, how values are filed and flagged, a failure that leaves nothing half-written, and
// signing only what still waits.
#include "modules/outpatient/clinical.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

// The fake clock a millisecond on at each reading, as the bench's real one is: results recorded one
// after another get numbers of their own.
class Ticking final : public Clock {
 public:
  // Keeps a reference, not a copy, so the base clock must outlive this one. Advancing the base
  // moves these readings too.
  explicit Ticking(const Clock& base) : base_(base) {}
  // The nth reading is the base time plus n milliseconds. The offset is not reset when the base
  // clock is advanced, so later readings stay ahead of earlier ones.
  Time now() const override { return base_.now() + std::chrono::milliseconds(++ticks_); }

 private:
  const Clock& base_;
  // Mutable because now() is const yet must count; atomic so that two threads reading at once
  // still get different ticks.
  mutable std::atomic<int> ticks_{0};
};

// Billing and Clinical share one database and hub, but only Clinical runs on the ticking clock.
// Tests write orders straight into the tables, call Clinical, then read the tables back to see
// what was kept.
class ResultsDB : public sv::test::ClinicDB {
 protected:
  // The base set-up must run first, since each line after it uses db. Billing is built before
  // Clinical, which is handed a reference to it.
  void SetUp() override {
    ClinicDB::SetUp();
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    clinical = std::make_unique<Clinical>(*db, hub, *billing, bench);
    tech.id = addStaff("Lata", "lab");
    // Both keys are granted here so that one person can enter lab and procedure results; the test
    // on keys makes its own staff with one key each.
    tech.permissions.emplace("lab.queue", "all");
    tech.permissions.emplace("care.procedures", "all");
    doctor = addStaff("Dr Rao", "doctor");
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Meena')");
    visit = db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-10-12')", patient);
    // These limits, 2.0 and 7.0, decide which single values are held back in the tests below. The
    // rate item must already be in the migrated database.
    db->Exec(ctx, "UPDATE rate_items SET panic_low = 2.0, panic_high = 7.0 WHERE code = 'LAB-BSF'");
    db->QueryRow(ctx, "SELECT id FROM rate_items WHERE code = 'LAB-BSF'").scan(sugar);
  }

  // A paid order of the kind waiting in its queue.
  std::int64_t order(const std::string& kind = "lab", std::optional<std::int64_t> rateItem = std::nullopt) {
    // Inserted directly as waiting and released half an hour before the fake clock's start.
    // Without a rate item given it is the sugar test, so the panic limits from SetUp apply
    // whatever the kind.
    return db->InsertID(
        ctx,
        "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, ordered_by, released_at) "
        "VALUES (?, ?, ?, 'Blood Sugar (Fasting)', 'in_queue', ?, '2026-10-12 06:00:00')",
        visit, rateItem.value_or(sugar), kind, doctor);
  }
  std::int64_t of(const std::string& sql, std::int64_t id) {
    // Starts at -1, which no count can equal, so an unfilled value cannot pass for an expected 0.
    std::int64_t n = -1;
    db->QueryRow(ctx, sql, id).scan(n);
    return n;
  }
  std::string textOf(const std::string& sql, std::int64_t id) {
    std::string s;
    db->QueryRow(ctx, sql, id).scan(s);
    return s;
  }
  // Sets neither panic limits nor a reference range, so only the limits on the rate item can hold
  // such a value back.
  static ResultValue value(double v, std::string unit = "mg/dL") {
    return ResultValue{.analyte = "Glucose", .value = v, .unit = std::move(unit)};
  }

  // Members are built in this order and destroyed in reverse: the ticking clock needs this one
  // first, and Clinical goes before the Billing, hub and clock it was given.
  sv::test::FakeClock clock{"2026-10-12 06:30:00"};
  Ticking bench{clock};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Clinical> clinical;
  Staff tech;
  std::int64_t doctor = 0, patient = 0, visit = 0, sugar = 0;
};

// A lone value is judged by the limits on its rate item, and equality is not past them. Each case
// runs on a fresh order and checks both sides: a held entry leaves order and results untouched, a
// passed one completes the order and writes exactly the expected calls.
TEST_F(ResultsDB, OnlyAValueStrictlyPastItsLimitWaitsForWhomWasTold) {
  // 1.5 lies below the 1.6 sent with it; the case using it is marked as coming from an analyser,
  // so that limit counts.
  auto lowLimit = value(1.5);
  lowLimit.panicLow = 1.6;
  struct Case {
    const char* what;
    std::vector<ResultValue> values;
    // Given with spaces at both ends in one case, to show that the name is trimmed before it is
    // stored.
    std::string told;
    // A call already on file for the order stands in for naming someone now, so 7.1 passes with an
    // empty told and no second call is written.
    bool earlierCall;
    bool held;
    std::int64_t calls;  // written by this entry
    bool analyser = false;
  } cases[] = {
      {"equal to the panic high", {value(7.0)}, "", false, false, 0},
      {"past the test's high", {value(7.1)}, "", false, true, 0},
      {"past the test's low", {value(1.9)}, "", false, true, 0},
      {"past it, with whom was told", {value(7.1)}, " Dr Rao on call ", false, false, 1},
      {"past it, told earlier", {value(7.1)}, "", true, false, 0},
      {"two values judge by their own limits alone", {value(7.1), value(9)}, "", false, false, 0},
      {"a text result", {ResultValue{.analyte = "Glucose", .text = "Hi"}}, "", false, false, 0},
      {"past an analyser's own limit", {lowLimit}, "", false, true, 0, true},
      {"told, but nothing past a limit", {value(5)}, "Dr Rao", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = order();
    if (c.earlierCall)
      db->Exec(ctx, "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by) VALUES "
               "(?, 'Glucose', '7.4 mg/dL', 'Dr Rao', ?)", id, tech.id);
    // Read after the earlier call is inserted, so that the difference at the end counts only what
    // this entry wrote.
    const auto before = of("SELECT COUNT(*) FROM critical_calls WHERE order_id = ?", id);
    ResultRequest in{.values = c.values, .told = c.told, .analyser = c.analyser};
    if (c.held) {
      // Both the kind of error and its wording are checked. The order must still be in the queue
      // afterwards, so the same entry can be repeated once someone has been told.
      EXPECT_EQ(sv::test::refusal([&] { clinical->RecordResult(ctx, id, tech, in); }, &ErrPanicUntold),
                "a value is past its panic limit — record who was told before releasing it");
      EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", id), "in_queue");
      EXPECT_EQ(of("SELECT COUNT(*) FROM lab_results WHERE order_id = ?", id), 0);
    } else {
      clinical->RecordResult(ctx, id, tech, in);
      // Completed at once, because this test leaves the sign-off setting alone.
      EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", id), "completed");
    }
    EXPECT_EQ(of("SELECT COUNT(*) FROM critical_calls WHERE order_id = ?", id) - before, c.calls);
  }
  // Finds the one case that named "Dr Rao on call"; the earlier call was filed under plain "Dr
  // Rao". The value is stored as text with its unit.
  EXPECT_EQ(text("SELECT value || '|' || told_whom FROM critical_calls WHERE told_whom = 'Dr Rao on call'"),
            "7.1 mg/dL|Dr Rao on call");
}

// For a typed entry the limits sent along are ignored: 7.1 with a high of 100 is still held by the
// test's 7.0, and 2.5 with a low of 2.6 passes because it is above 2.0. From an analyser they
// replace the test's: the same 2.5 is held and the same 7.1 passes.
TEST_F(ResultsDB, PanicLimitsSentWithAResultCountOnlyFromAnAnalyser) {
  // Either limit may be left out with nullopt, so a case can set just the side it is about.
  auto limited = [](double v, std::optional<double> low, std::optional<double> high) {
    auto out = value(v);
    out.panicLow = low;
    out.panicHigh = high;
    return out;
  };
  struct Case {
    const char* what;
    std::vector<ResultValue> values;
    bool analyser;
    bool held;
  } cases[] = {
      {"wide limits on a value past the test's", {limited(7.1, std::nullopt, 100)}, false, true},
      {"narrow limits on a value within the test's", {limited(2.5, 2.6, std::nullopt)}, false, false},
      {"limits on each of two values", {limited(9, std::nullopt, 8), limited(1, 2, std::nullopt)}, false, false},
      {"an analyser's narrow limits", {limited(2.5, 2.6, std::nullopt)}, true, true},
      {"an analyser's wide limits", {limited(7.1, std::nullopt, 100)}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = order();
    ResultRequest in{.values = c.values, .analyser = c.analyser};
    if (c.held)
      sv::test::refusal([&] { clinical->RecordResult(ctx, id, tech, in); }, &ErrPanicUntold);
    else
      clinical->RecordResult(ctx, id, tech, in);
    // The status tells the two outcomes apart: a held value leaves the order waiting, a released
    // one completes it.
    EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", id), c.held ? "in_queue" : "completed");
  }
}

// A lab order asks for lab.queue and a procedure for care.procedures; neither key opens the
// other's work, and the nurse's does not open a pharmacy order. Starting and finishing are checked
// separately.
TEST_F(ResultsDB, AnOrderIsStartedAndFinishedOnlyWithItsOwnBenchsKey) {
  // This bench is a member of staff and hides the fixture's clock of the same name inside this
  // test. Clinical was given the clock in SetUp and is not affected.
  Staff bench{.id = addStaff("Ravi", "lab")}, nurse{.id = addStaff("Nisha", "nurse")};
  bench.permissions.emplace("lab.queue", "all");
  nurse.permissions.emplace("care.procedures", "all");
  struct Case {
    const char* kind;
    const Staff& staff;
    bool allowed;
  } cases[] = {
      {"lab", bench, true}, {"lab", nurse, false}, {"procedure", nurse, true}, {"procedure", bench, false},
      {"pharmacy", nurse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " by " + std::to_string(c.staff.id));
    auto id = order(c.kind);
    // A panic value with someone told would write a call if it got through, so the count at the
    // end also proves that a refused entry left no call behind.
    const ResultRequest in{.values = {value(7.1)}, .told = "Dr Rao"};
    if (c.allowed) {
      // Starting moves the order to in_progress, and a result is accepted from there as well as
      // straight from the queue.
      clinical->StartOrder(ctx, id, c.staff);
      EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", id), "in_progress");
      clinical->RecordResult(ctx, id, c.staff, in);
      EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", id), "completed");
    } else {
      EXPECT_TRUE(sv::test::thrown([&] { clinical->StartOrder(ctx, id, c.staff); }, ErrNotYourWork).first);
      EXPECT_TRUE(sv::test::thrown([&] { clinical->RecordResult(ctx, id, c.staff, in); }, ErrNotYourWork).first);
      EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", id), "in_queue");
    }
    EXPECT_EQ(of("SELECT COUNT(*) FROM critical_calls WHERE order_id = ?", id), c.allowed ? 1 : 0);
  }
}

// With sign-off on, an entry leaves the order in progress, and a second one overwrites the first
// instead of adding to it.
TEST_F(ResultsDB, ValuesAreFiledInOrderWithTheirFlagsAndAnEntryBeforeSigningReplacesThem) {
  store::putSetting(ctx, *db, "lab.pathologist_signoff", "1");
  auto id = order();
  // 3.9 equals its lower reference and stays normal; 6.1 is above 5.7 and is high; text without a
  // range is normal. The blank analyte is dropped but still uses up its place, so the stored order
  // runs 0, 2, 3.
  ResultRequest in{.values = {ResultValue{.analyte = "Glucose", .value = 3.9, .unit = "mmol/L", .refLow = 3.9,
                                          .refHigh = 5.5},
                              ResultValue{.analyte = "  ", .value = 1},
                              ResultValue{.analyte = "Urine sugar", .text = "Nil"},
                              ResultValue{.analyte = "HbA1c", .value = 6.1, .unit = "%", .refHigh = 5.7}},
                   .remarks = "fasting 10 h"};
  clinical->RecordResult(ctx, id, tech, in);
  std::vector<std::string> rows;
  for (auto r = db->Query(ctx, "SELECT analyte || '|' || flag || '|' || sort_order FROM lab_result_values "
                               "ORDER BY sort_order");
       r.next();)
    rows.push_back(r.get<std::string>(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"Glucose|normal|0", "Urine sugar|normal|2", "HbA1c|high|3"}));
  EXPECT_EQ(textOf("SELECT status || '|' || COALESCE(completed_at, 'none') FROM orders WHERE id = ?", id),
            "in_progress|none");

  // Entered again while it waits for the signature: the same result, the new values.
  clock.advance(std::chrono::minutes(5));
  clinical->RecordResult(ctx, id, tech, ResultRequest{.values = {value(4.2)}});
  // Still one result row, and the three values of the first entry have given way to the single new
  // one.
  EXPECT_EQ(of("SELECT COUNT(*) FROM lab_results WHERE order_id = ?", id), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_result_values"), 1);
  // The time has moved on by the five minutes. The remarks are now empty, since the second request
  // had none: a new entry replaces them too, so they must be sent again to be kept.
  EXPECT_EQ(text("SELECT verified_at || '|' || remarks FROM lab_results"), "2026-10-12 06:35:00|");
  // An assertion rather than an expectation, because the next line reads the first element.
  ASSERT_EQ(clinical->ToSign(ctx).size(), 1u);
  EXPECT_EQ(clinical->ToSign(ctx)[0].summary, "Glucose 4.2 mg/dL");
}

// Only the setting "1" asks for a signature; "true" does not, and the lab order completes at once.
TEST_F(ResultsDB, WorkOtherThanTheLabsKeepsNoValuesAndSettingsOtherThanOneNeedNoSignature) {
  store::putSetting(ctx, *db, "lab.pathologist_signoff", "true");
  auto lab = order();
  clinical->RecordResult(ctx, lab, tech, ResultRequest{.values = {value(5)}});
  EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", lab), "completed");

  store::putSetting(ctx, *db, "lab.pathologist_signoff", "1");
  // Sign-off is on by now, yet a procedure completes without waiting. Its note goes on the order
  // itself, and the value sent with it makes no lab result.
  auto injection = order("procedure");
  clinical->RecordResult(ctx, injection, tech, ResultRequest{.values = {value(5)}, .notes = "given in the left arm"});
  EXPECT_EQ(textOf("SELECT status || '|' || notes FROM orders WHERE id = ?", injection),
            "completed|given in the left arm");
  EXPECT_EQ(of("SELECT COUNT(*) FROM lab_results WHERE order_id = ?", injection), 0);
}

// Status, call and result must stand or fall together. The failure is forced at the values, and a
// panic value with someone told is used so that there is a call to undo as well.
TEST_F(ResultsDB, AFailureOnTheWayLeavesTheOrderItsCallAndItsResultAsTheyWere) {
  // The trigger makes the insert of any result value fail inside the database itself, so the real
  // error path runs.
  db->Exec(ctx, "CREATE TRIGGER full_disk BEFORE INSERT ON lab_result_values BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto id = order();
  auto why = sv::test::refusal(
      [&] { clinical->RecordResult(ctx, id, tech, ResultRequest{.values = {value(7.1)}, .told = "Dr Rao"}); });
  // The message must name the step and the analyte that failed.
  EXPECT_NE(why.find("saving result value \"Glucose\""), std::string::npos) << why;
  EXPECT_EQ(textOf("SELECT status FROM orders WHERE id = ?", id), "in_queue");
  EXPECT_EQ(count("SELECT COUNT(*) FROM critical_calls"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_results"), 0);

  db->Exec(ctx, "DROP TRIGGER full_disk");
  // The same order is accepted now, which shows that the failure left it usable. Once completed it
  // can no longer be entered, and a further try gets the same error as an order number that does
  // not exist.
  clinical->RecordResult(ctx, id, tech, ResultRequest{.values = {value(5)}});
  auto [notFound, again] = sv::test::thrown(
      [&] { clinical->RecordResult(ctx, id, tech, ResultRequest{.values = {value(5)}}); }, ErrNotFound);
  EXPECT_TRUE(notFound) << again;
  EXPECT_TRUE(sv::test::thrown([&] { clinical->RecordResult(ctx, 999999, tech, {}); }, ErrNotFound).first);
}

// Sign returns how many results it really signed. Those that are unknown, already signed or on a
// cancelled order are skipped without an error.
TEST_F(ResultsDB, SigningPassesOverWhatNoLongerWaits) {
  store::putSetting(ctx, *db, "lab.pathologist_signoff", "1");
  Staff pathologist{.id = addStaff("Dr Sen", "doctor")};
  // The Staff object carries nothing but an id, so the right to sign has to come from this column.
  db->Exec(ctx, "UPDATE staff SET signs_lab_reports = 1 WHERE id = ?", pathologist.id);
  std::vector<std::int64_t> results;
  for (int i = 0; i < 3; ++i) {
    auto id = order();
    clinical->RecordResult(ctx, id, tech, ResultRequest{.values = {value(5)}});
    results.push_back(of("SELECT id FROM lab_results WHERE order_id = ?", id));
  }
  // Cancelled after its result was entered, so a result exists for an order that should no longer
  // be signed.
  db->Exec(ctx, "UPDATE orders SET status = 'cancelled' WHERE id = (SELECT order_id FROM lab_results WHERE id = ?)",
           results[2]);
  EXPECT_EQ(sv::test::refusal([&] { clinical->Sign(ctx, {results[0]}, tech); }, &ErrNotPathologist),
            "only the pathologist named under Staff signs lab reports");
  // A count of 1 also shows that the refused attempt just before signed nothing.
  EXPECT_EQ(clinical->Sign(ctx, {results[0]}, pathologist), 1);
  // The one result still waiting comes last, so the three skipped before it must not end the loop
  // or undo the signing. The count is 1 out of 4.
  EXPECT_EQ(clinical->Sign(ctx, {999999, results[0], results[2], results[1]}, pathologist), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_results WHERE signed_by IS NOT NULL"), 2);
  // Signing is what completes the order and gives it a completion time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'completed' AND completed_at IS NOT NULL"), 2);
  EXPECT_TRUE(clinical->ToSign(ctx).empty());
}

// Three lab results are completed at 06:31, 06:32 and 06:33 UTC. A limit of 2 must give the third
// and then the second, and the one marked high is 6.5, above its reference of 6.
TEST_F(ResultsDB, TheDoctorsRecentResultsAreTheirOwnNewestFirst) {
  std::vector<std::int64_t> done;
  for (double v : {4.0, 6.5, 5.0}) {
    clock.advance(std::chrono::minutes(1));
    auto id = order();
    clinical->RecordResult(ctx, id, tech,
                           ResultRequest{.values = {ResultValue{.analyte = "Glucose", .value = v, .refHigh = 6}}});
    done.push_back(id);
  }
  auto injection = order("procedure");
  // Completed last and ordered by the same doctor, but as a procedure it must not show up among
  // the results. An empty request is enough to finish it.
  clinical->RecordResult(ctx, injection, tech, {});
  auto recent = clinical->RecentResults(ctx, doctor, 2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].orderId, done[2]);
  EXPECT_EQ(recent[1].orderId, done[1]);
  EXPECT_EQ(recent[1].summary, "Glucose 6.5");
  EXPECT_EQ(recent[1].flag, "high");
  EXPECT_EQ(recent[0].flag, "normal");
  EXPECT_EQ(recent[0].completedAt, "2026-10-12 12:03:00");  // 06:33 UTC, in the clinic's time
  // A limit of 0 does not mean none: all three results come back.
  EXPECT_EQ(clinical->RecentResults(ctx, doctor, 0).size(), 3u);
  // The list goes by who ordered, not by who entered: the technician recorded all of these and
  // still gets nothing.
  EXPECT_TRUE(clinical->RecentResults(ctx, tech.id, 0).empty());
}

}  // namespace
}  // namespace sv::service
