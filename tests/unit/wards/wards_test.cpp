// The building and its settings on both databases: the refusals of a ward's save, the beds a save
// keeps, deletes or refuses to delete, the registered-beds warning, two saves at once, closing,
// and the settings read over their defaults.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.hpp"
#include "domain/errors.hpp"
#include "modules/wards/stay_money.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/wards_fakes.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;

// 10:00 in Kolkata on 5 March 2026.
const Time kNow = sv::test::at("2026-03-05 04:30:00");

// Drives Wards against a real database with the clock held at kNow, so dates and receipt years
// come out the same in each run. The wards member is declared after money and clock, so it is
// destroyed before the two objects it was built from.
class Building : public sv::test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for again
    // here before db is used.
    if (IsSkipped()) return;
    wards = std::make_unique<Wards>(*db, money, clock);
  }

  // The rate is the same for all items, since these tests turn on category and active; active 0
  // makes a retired item.
  std::int64_t item(const std::string& code, const std::string& category, int active = 1) {
    return db->InsertID(bound, "INSERT INTO rate_items (code, name, category, rate_paise, active) VALUES (?, ?, ?, 50000, ?)",
                        code, code + " item", category, active);
  }
  // Sets just the name and the labels. The id stays unset, so saving the result makes a new ward,
  // and the kind, beds and charges keep their defaults until a test changes them.
  static WardInput ward(std::string name, std::vector<std::string> labels) {
    WardInput in{.name = std::move(name)};
    for (auto& l : labels) in.beds.push_back({.label = l});
    return in;
  }
  Ward save(const WardInput& in) { return wards->Save(bound, in); }

  NoStayMoney money;
  sv::test::FakeClock clock{kNow};
  std::unique_ptr<Wards> wards;
};

TEST_P(Building, AWardIsSavedWithItsDefaultsAndTheIntensiveKindsAreIntensiveCare) {
  auto general = save(ward("  General  ", {"G1", "G2", "G3"}));
  EXPECT_EQ(general.name, "General");
  EXPECT_EQ(general.kind, "general");
  EXPECT_EQ(general.bedsFor, "any");
  EXPECT_FALSE(general.intensiveCare);
  ASSERT_EQ(general.beds.size(), 3u);
  EXPECT_EQ(count("SELECT position FROM beds WHERE label = 'G3'"), 2) << "positions 0, 1, 2 in the order sent";

  auto icu = ward("ICU", {"I1"});
  icu.kind = "icu";
  // The flag was left unset in the input, as it was for General, which came out false; here the
  // kind alone turns it on.
  EXPECT_TRUE(save(icu).intensiveCare);
  auto hdu = ward("HDU", {"H1"});
  hdu.kind = "high_dependency";
  hdu.intensiveCare = true;
  EXPECT_TRUE(save(hdu).intensiveCare) << "the flag as sent for the other kinds";
  // General and ICU were saved before it, so ward positions count from 1 while bed positions count
  // from 0.
  EXPECT_EQ(count("SELECT position FROM wards WHERE name = 'HDU'"), 3) << "new wards go last";
}

TEST_P(Building, EachRefusalOfASaveHasItsSentenceAndWritesNothing) {
  // The retired item has the right category and the visit item is active, so each of the two can
  // fail on one ground alone.
  const auto bed = item("BED-GEN", "bed"), retired = item("BED-OLD", "bed", 0), visit = item("VISIT", "consultation");
  struct Case {
    const char* name;
    std::function<void(WardInput&)> change;
    std::string sentence;
  };
  const std::string shape(ErrWardShape.text), label(ErrBedLabel.text), charge(ErrWardCharge.text);
  // The pair "a1" and "A1 " collides once blanks are trimmed and case is ignored, and 2026-02-30
  // has the right shape but is no day of the calendar.
  const std::vector<Case> cases = {
      {"no name", [](WardInput& w) { w.name = "   "; }, shape},
      {"an unknown kind", [](WardInput& w) { w.kind = "suite"; }, shape},
      {"beds for children", [](WardInput& w) { w.bedsFor = "children"; }, shape},
      {"no bed", [](WardInput& w) { w.beds.clear(); }, shape},
      {"a negative deposit", [](WardInput& w) { w.depositPaise = Paise(-1); }, shape},
      {"a bed without a label", [](WardInput& w) { w.beds.push_back({.label = "  "}); }, label},
      {"a1 and A1 ", [](WardInput& w) { w.beds = {{.label = "a1"}, {.label = "A1 "}}; }, label},
      {"a date not written YYYY-MM-DD",
       [](WardInput& w) { w.beds = {{.label = "A1", .outReason = "leak", .outUntil = "9/1/2026"}}; }, label},
      {"no such day", [](WardInput& w) { w.beds = {{.label = "A1", .outReason = "leak", .outUntil = "2026-02-30"}}; },
       label},
      {"a retired bed item", [&](WardInput& w) { w.bedItemId = retired; }, charge},
      {"a consultation as nursing", [&](WardInput& w) { w.nursingItemId = visit; }, charge},
      {"an item that does not exist", [&](WardInput& w) { w.bedItemId = bed + 1000; }, charge},
      {"an in-charge who is not on the staff", [](WardInput& w) { w.inChargeId = 999999; },
       std::string(ErrInCharge.text)},
  };
  for (const auto& c : cases) {
    auto in = ward("General", {"A1", "A2"});
    // The starting input is valid, active bed item included, so a refusal can come from nothing
    // but the one change applied next.
    in.bedItemId = bed;
    c.change(in);
    EXPECT_EQ(sv::test::refusal([&] { save(in); }), c.sentence) << c.name;
  }
  // Counted after all the cases, so a ward row written before its beds or charges were checked,
  // and then left behind, would show up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wards"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM beds"), 0);

  // A date without a reason is dropped; a reason with a date is kept.
  auto in = ward("General", {"A1", "A2"});
  in.beds[0].outUntil = "2026-01-09";
  // 4 March is already past on the fixture's clock, yet the date is accepted and stored as sent.
  in.beds[1] = {.label = "A2", .outReason = "leak", .outUntil = "2026-03-04"};
  auto saved = save(in);
  EXPECT_EQ(saved.beds[0].outUntil, "");
  EXPECT_EQ(saved.beds[1].outUntil, "2026-03-04");
}

TEST_P(Building, ALabelOfAnotherOpenWardIsRefusedAndOneOfAClosedWardIsFree) {
  auto first = save(ward("First", {"A1"}));
  // B1 is free, but a1 matches the open ward's A1 without regard to case, and the sentence quotes
  // the label as it was typed in this save.
  EXPECT_EQ(sv::test::refusal([&] { save(ward("Second", {"B1", "a1"})); }, &ErrBedLabel),
            "each bed needs a label, used once across the nursing home — a1 is already a bed in another ward");
  EXPECT_EQ(count("SELECT COUNT(*) FROM wards"), 1) << "the whole save rolled back";
  wards->Close(bound, first.id);
  EXPECT_EQ(save(ward("Second", {"a1"})).beds.at(0).label, "a1");
  // C1 is a free label, so the refusal can come only from the name, which the ward saved just
  // above now holds.
  EXPECT_EQ(sv::test::refusal([&] { save(ward("Second", {"C1"})); }, &ErrWardShape), ErrWardShape.text)
      << "two open wards never share a name";
}

TEST_P(Building, ABedThatHasHadAPatientIsKeptAndANeverUsedOneIsDeleted) {
  auto w = save(ward("General", {"B1", "B2", "B3"}));
  const auto b2 = w.beds[1].id;
  auto patient = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-1', 'Ravi')");
  auto visit = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-03-01', 'ip')", patient);
  // The stay is written straight to the table and is already cancelled: even a cancelled admission
  // counts as the bed having had a patient.
  db->Exec(bound,
           "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
           "attendant_phone, admitted_by, cancelled_at) VALUES (?, 'IP-2026-0001', ?, ?, ?, 'direct', 'Sita', "
           "'9800000000', ?, '2026-03-01 06:00:00')",
           visit, patient, b2, staff, staff);

  // Carrying the id makes this a change to the existing ward. Its bed list replaces the old one,
  // so leaving B2 out asks for B2 to be deleted.
  WardInput in{.id = w.id, .name = "General"};
  in.beds = {w.beds[0], w.beds[2]};
  EXPECT_EQ(sv::test::refusal([&] { save(in); }, &ErrBedKept),
            "a bed that has had a patient is kept: B2 has had patients — take it out of use instead");
  // Now B1 is the one left out, and with no admission against it, it goes. B3 and B2 keep their
  // ids and take positions 0 and 1.
  in.beds = {w.beds[2], w.beds[1]};
  auto saved = save(in);
  ASSERT_EQ(saved.beds.size(), 2u);
  EXPECT_EQ(saved.beds[0].label, "B3") << "in the order sent";
  EXPECT_EQ(count("SELECT COUNT(*) FROM beds WHERE label = 'B1'"), 0);

  // A bed of another ward named by id is not moved.
  auto other = save(ward("Other", {"O1"}));
  WardInput steal{.id = other.id, .name = "Other"};
  // The id is that of B3 in General, sent under a fresh label so that a label clash cannot be what
  // refuses it.
  steal.beds = {other.beds[0], {.id = saved.beds[0].id, .label = "O2"}};
  EXPECT_TRUE(sv::test::thrown([&] { save(steal); }, ErrNotFound).first);
}

TEST_P(Building, PassingTheRegisteredBedsWarnsUntilConfirmed) {
  // Eight beds, saved while no registered number is set. The three of the next ward make 8 + 3 =
  // 11, one over the 10 set below.
  save(ward("General", {"G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8"}));
  store::putSetting(bound, *db, "ward.registered_beds", "10");
  auto in = ward("Private", {"P1", "P2", "P3"});
  try {
    // The warning is an exception type of its own that carries a list of sentences, hence the try
    // block in place of the refusal helper.
    save(in);
    ADD_FAILURE() << "no warning";
  } catch (const Warnings& w) {
    EXPECT_EQ(w.list(), std::vector<std::string>{"This makes 11 beds; the nursing home is registered for 10. Inspectors "
                                                 "count beds, so the registration may need changing first."});
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM wards"), 1) << "a warning changes nothing";
  // The same input goes again with just this flag added, so nothing but the confirmation lets it
  // through.
  in.confirm = true;
  EXPECT_EQ(save(in).beds.size(), 3u);
  // The building already holds 11 beds and goes to 13, which would pass any small limit if 0 were
  // read as one.
  store::putSetting(bound, *db, "ward.registered_beds", "0");
  EXPECT_EQ(save(ward("Labour", {"L1", "L2"})).beds.size(), 2u) << "0 is not set and never warns";
}

TEST_P(Building, ASaveWaitsForAnotherSavesBedsBeforeItChecksItsLabels) {
  auto first = save(ward("First", {"F1"}));
  // The first ward's save is half-way: X1 written, not yet committed. The second save, of another
  // ward with the same new label, runs meanwhile and must see X1 once the first commits.
  auto tx = db->begin(bound);
  // The list carries the existing F1 with its id, so it is kept, and X1 without an id, so it is
  // added. Both are written inside the still open transaction.
  wards->saveBeds(bound, store::On(*db, tx), first.id, {first.beds[0], {.label = "X1"}});
  std::string second;
  // An exception leaving a thread's function ends the whole process, so the result is caught and
  // put in a string, which is read after the join. The thread also takes a context of its own from
  // own().
  std::thread desk([&] {
    auto [c, done] = own();
    try {
      wards->Save(c, ward("Second", {"X1"}));
      second = "saved";
    } catch (const std::exception& e) {
      second = e.what();
    }
    done();
  });
  // Gives the other save time to reach its wait. On a slow machine it may start after the commit
  // instead; it then finds X1 already there and is refused with the same sentence.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The commit has to come before the join: the other save waits for this transaction, so joining
  // first would leave both sides waiting.
  tx.Commit(bound);
  desk.join();
  EXPECT_EQ(second, std::string(ErrBedLabel.text) + " — X1 is already a bed in another ward");
  EXPECT_EQ(count("SELECT COUNT(*) FROM beds WHERE label = 'X1'"), 1);
}

TEST_P(Building, ReorderAndClose) {
  auto a = save(ward("A", {"A1"})), b = save(ward("B", {"B1"}));
  // The unknown id is passed over without an error and adds nothing to the list. B takes position
  // 1 and A position 2.
  wards->Reorder(bound, {b.id, a.id, 999999});
  auto list = wards->List(bound);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "B");
  EXPECT_EQ(count("SELECT position FROM wards WHERE name = 'A'"), 2);

  EXPECT_TRUE(wards->HasWards(bound));
  // With A closed, B is still open; HasWards turns false only after the second close, so closed
  // wards do not count.
  wards->Close(bound, a.id);
  EXPECT_TRUE(sv::test::thrown([&] { wards->Close(bound, a.id); }, ErrNotFound).first) << "closing twice";
  wards->Close(bound, b.id);
  EXPECT_FALSE(wards->HasWards(bound));
}

TEST_P(Building, AnEmptyBuildingAndBedsOutOfUseUntilADate) {
  auto empty = wards->Building(bound);
  EXPECT_TRUE(empty.wards.empty());
  EXPECT_EQ(empty.beds, 0);
  // No deposit has been numbered yet, so the series starts at 1, and the year is that of the
  // fixture's clock.
  EXPECT_EQ(empty.nextDepositReceipt, "DR-2026-0001");

  auto in = ward("General", {"A1", "A2", "A3"});
  // Today is 5 March in Kolkata. The end date itself still counts as out of use, so a bed out
  // until the 4th is back and one out until the 5th is not.
  in.beds[0] = {.label = "A1", .outReason = "leak", .outUntil = "2026-03-04"};
  in.beds[1] = {.label = "A2", .outReason = "leak", .outUntil = "2026-03-05"};
  in.beds[2] = {.label = "A3", .outReason = "leak"};
  auto w = save(in);
  EXPECT_FALSE(w.beds[0].outOfUse) << "until yesterday";
  EXPECT_TRUE(w.beds[1].outOfUse) << "until today";
  EXPECT_TRUE(w.beds[2].outOfUse) << "for now";
  // The total includes beds that are out of use: two of the three are out today.
  EXPECT_EQ(wards->Building(bound).beds, 3);

  // The next receipt follows the deposits stay billing has numbered in the year.
  test::FakeStayMoney numbered;
  // 41 numbered deposits make the next one 42, padded to four digits. The recorded prefixes show
  // that the count was asked for once, for this year's series.
  numbered.numbered = 41;
  EXPECT_EQ(Wards(*db, numbered, clock).Building(bound).nextDepositReceipt, "DR-2026-0042");
  EXPECT_EQ(numbered.prefixes, std::vector<std::string>{"DR-2026-"});
}

TEST_P(Building, SettingsReadOverTheirDefaultsAndEachPanelIsCheckedWhole) {
  // This local hides the fixture's ward() helper for the rest of the test.
  auto ward = wards->Settings(bound);
  EXPECT_EQ(ward.bedDay, "midnight");
  EXPECT_EQ(ward.dayCareHours, 6);
  EXPECT_EQ(ward.registeredBeds, 0);
  auto stay = wards->StaySettings(bound);
  EXPECT_EQ(stay.depositDuePercent, 80);
  EXPECT_EQ(stay.casualty, "carry");
  EXPECT_EQ(stay.depositGst, "none");

  // Text that is no number is read differently by the two panels: the hours fall back to their
  // default of 6, while the percentage becomes 0 and not its default of 80.
  store::putSetting(bound, *db, "ward.day_care_hours", "x");
  store::putSetting(bound, *db, "stay.deposit_due_percent", "x");
  EXPECT_EQ(wards->Settings(bound).dayCareHours, 6);
  EXPECT_EQ(wards->StaySettings(bound).depositDuePercent, 0);

  // 0 and 24 lie just outside the accepted hours of 1 to 23, and "Midnight" shows that the word is
  // compared with its case.
  for (auto bad : {WardSettings{"midnight", 0, 0}, WardSettings{"midnight", 24, 0}, WardSettings{"Midnight", 6, 0},
                   WardSettings{"midnight", 6, -1}, WardSettings{"", 6, 0}})
    EXPECT_EQ(sv::test::refusal([&] { wards->SaveSettings(bound, bad); }, &ErrWardSettings), ErrWardSettings.text)
        << bad.bedDay << " " << bad.dayCareHours << " " << bad.registeredBeds;
  for (std::int64_t hours : {1, 23}) EXPECT_EQ(wards->SaveSettings(bound, {"24h", hours, 12}).dayCareHours, hours);
  EXPECT_EQ(wards->Settings(bound).bedDay, "24h");

  const auto retired = item("VISIT-OLD", "consultation", 0), visit = item("VISIT", "consultation");
  // 49 and 101 lie just outside 50 to 100. The retired item is tried in both item fields, and
  // "settle" and "later" are not among the accepted words.
  for (auto bad : {StaySettings{49, "carry", 0, 0, "none"}, StaySettings{101, "carry", 0, 0, "none"},
                   StaySettings{80, "settle", 0, 0, "none"}, StaySettings{80, "carry", retired, 0, "none"},
                   StaySettings{80, "carry", 0, retired, "none"}, StaySettings{80, "carry", 0, 0, "later"}})
    EXPECT_EQ(sv::test::refusal([&] { wards->SaveStaySettings(bound, bad); }, &domain::ErrStaySettings),
              domain::ErrStaySettings.text);
  // Still the 0 read from the "x" stored above; had one of the refused panels been written, this
  // would be 80, 49 or 101.
  EXPECT_EQ(wards->StaySettings(bound).depositDuePercent, 0) << "nothing written";
  for (std::int64_t percent : {50, 100})
    EXPECT_EQ(wards->SaveStaySettings(bound, {percent, "separate", visit, 0, "at_receipt"}).depositDuePercent, percent);
  EXPECT_EQ(wards->StaySettings(bound).visitItemId, visit);
}

INSTANTIATE_TEST_SUITE_P(Databases, Building, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
