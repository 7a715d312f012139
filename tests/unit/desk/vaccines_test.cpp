/*
 * Checks the vaccination card at two levels. The first tests call card and nextDue directly with a
 * birth day, a set of given doses and a chosen today, so windows and statuses are worked out
 * without a database. The later ones go through Vaccinations, where Record writes rows to
 * immunisations and Card reads them back into the same groups. Both levels share the rule that a
 * group is done once its required doses are present, and otherwise upcoming, due or overdue by its
 * window.
 */
#include "modules/desk/vaccines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::ClinicDB;
using test::FakeClock;
using test::refusal;

// The result is dereferenced unchecked, so text must be a day that startOfDay can read, written as
// 2026-03-05.
Time day(const char* text) { return *startOfDay(text); }

std::vector<std::string> statuses(const std::vector<CardGroup>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.status);
  return out;
}

// Every code gets the same date, because the tests that use this look at which doses are present,
// not when they were given.
GivenDoses doses(std::initializer_list<const char*> codes) {
  GivenDoses out;
  for (auto c : codes) out[c] = GivenDose{"2026-01-01"};
  return out;
}

class CardTest : public test::InKolkata {};

TEST_F(CardTest, TheSchedulesOrderAndWindowsFromTheBirthDay) {
  auto rows = card(day("2025-08-31"), {}, day("2025-08-31"));
  ASSERT_EQ(rows.size(), 9u);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.label + " " + r.dueOn + " " + r.until);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "At birth 2025-08-31 2025-09-14", "6 weeks 2025-10-12 2025-11-08",
                     "10 weeks 2025-11-09 2025-12-06", "14 weeks 2025-12-07 2026-03-03",
                     "9\u201312 months 2026-05-31 2026-08-31", "16\u201324 months 2026-12-31 2027-08-31",
                     "5\u20136 years 2030-08-31 2031-08-31", "10 years 2035-08-31 2036-08-31",
                     "16 years 2041-08-31 2042-08-31"}));
  // 31 August and six months is 2 March when that February has 29 days.
  EXPECT_EQ(card(day("2027-08-31"), {}, day("2027-08-31"))[3].until, "2028-03-02");
  // Code and name are separate: PCV-B is the code stored and matched, while the card shows PCV-2.
  std::vector<std::string> codes;
  for (const auto& d : rows[3].doses) codes.push_back(d.code + "/" + d.name);
  EXPECT_EQ(codes, (std::vector<std::string>{"OPV-3/OPV-3", "PENTA-3/Pentavalent-3", "FIPV-2/fIPV-2",
                                             "RVV-3/Rotavirus-3", "PCV-B/PCV-2"}));
  // A required dose leaves optional unset instead of holding false, so has_value is what gets
  // checked here.
  EXPECT_FALSE(rows[4].doses[0].optional.has_value());
  EXPECT_TRUE(rows[4].doses[3].optional.value_or(false));  // JE-1
}

TEST_F(CardTest, AGroupIsDueThroughBothEndsOfItsWindow) {
  // The ages sit on each side of every edge. At birth lasts through day 14 and is overdue on day
  // 15; 6 weeks opens on day 42, lasts through day 69 and is overdue on day 70, the day the 10
  // weeks group opens.
  const Time born = day("2026-03-05");
  struct Case {
    int age;
    const char* atBirth;
    const char* sixWeeks;
  } cases[] = {{0, "due", "upcoming"}, {14, "due", "upcoming"}, {15, "overdue", "upcoming"},
               {41, "overdue", "upcoming"}, {42, "overdue", "due"}, {69, "overdue", "due"}, {70, "overdue", "overdue"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // Any time of the day counts as that day.
    auto rows = card(born, {}, addDate(born, 0, 0, c.age) + std::chrono::hours(23));
    EXPECT_EQ(rows[0].status, c.atBirth);
    EXPECT_EQ(rows[1].status, c.sixWeeks);
  }
}

TEST_F(CardTest, OptionalDosesNeverHoldAGroupBackButRequiredOnesDo) {
  const Time born = day("2024-01-10"), today = day("2026-03-05");
  // JE-1 is absent but optional, so the group is done. Its window closed on 2025-01-10 and the
  // doses are dated 2026-01-01, so a late dose still completes a group.
  EXPECT_EQ(card(born, doses({"MR-1", "FIPV-3", "PCV-BOOST"}), today)[4].status, "done");
  // With MR-1 missing instead, the optional JE-1 can't stand in for it.
  EXPECT_EQ(card(born, doses({"FIPV-3", "PCV-BOOST", "JE-1"}), today)[4].status, "overdue");
  auto given = doses({"BCG", "OPV-0"});
  auto rows = card(born, given, today);
  EXPECT_EQ(rows[0].status, "overdue");  // HEPB-0 is still missing
  EXPECT_EQ(rows[0].doses[0].given->on, "2026-01-01");
  EXPECT_FALSE(rows[0].doses[2].given.has_value());
}

TEST_F(CardTest, NextDueIsTheFirstGroupNotDone) {
  auto first = nextDue(day("2006-01-01"), {}, day("2026-03-05"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 0u);
  EXPECT_EQ(first->second.label, "At birth");
  EXPECT_EQ(first->second.status, "overdue");

  // Holds every required dose and no optional one, which must be enough for nextDue to return
  // nothing.
  GivenDoses all;
  for (const auto& g : immunisationSchedule())
    for (const auto& d : g.doses)
      if (!d.optional) all[std::string(d.code)] = GivenDose{"2026-01-01"};
  EXPECT_FALSE(nextDue(day("2006-01-01"), all, day("2026-03-05")));
  // TD-10 belongs to the 10 years group, index 7 counting from 0, so removing it makes that group
  // the first one not done.
  all.erase("TD-10");
  auto missing = nextDue(day("2006-01-01"), all, day("2026-03-05"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first, 7u);
}

class VaccinationsTest : public ClinicDB {
 protected:
  // The base SetUp has to run first, since the inserts and v all use db. v is an optional so that
  // it can be built here rather than with the fixture.
  void SetUp() override {
    ClinicDB::SetUp();
    nurse = addStaff("Nisha", "nurse");
    child =
        db->InsertID(ctx, "INSERT INTO patients (code, name, date_of_birth) VALUES ('P-1', 'Anu', ?)", "2026-01-05");
    noBirth = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-2', 'Ravi')");
    v.emplace(*db, clock);
  }
  FakeClock clock{"2026-03-05 06:30:00"};  // noon in Kolkata
  std::optional<Vaccinations> v;
  std::int64_t nurse = 0, child = 0, noBirth = 0;
};

TEST_F(VaccinationsTest, DosesAreRecordedOnceEachAndShowOnTheCard) {
  // Fields run vaccine, day, elsewhere, place, batch. The spaces around B-12 must be gone when the
  // card is read back.
  v->Record(ctx, child, nurse, {"BCG", "2026-01-05", false, "", " B-12 "});
  v->Record(ctx, child, nurse, {"OPV-0", "2026-03-05", true, " City hospital ", ""});
  auto card = v->Card(ctx, child);
  EXPECT_EQ(card.dateOfBirth, "2026-01-05");
  const auto& bcg = *card.groups[0].doses[0].given;
  EXPECT_EQ((std::vector<std::string>{bcg.on, bcg.by, bcg.place, bcg.batch}),
            (std::vector<std::string>{"2026-01-05", "Nisha", "", "B-12"}));
  EXPECT_FALSE(bcg.elsewhere);
  const auto& opv = *card.groups[0].doses[1].given;
  EXPECT_TRUE(opv.elsewhere);
  EXPECT_EQ(opv.by, "");  // given elsewhere: nobody here gave it
  EXPECT_EQ(opv.place, "City hospital");
  // A dose given elsewhere leaves given_by null, yet recorded_by still names who entered it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM immunisations WHERE given_by IS NULL AND recorded_by IS NOT NULL"), 1);
  // HEPB-0 is missing and the birth window ended on 2026-01-19, so the group is overdue on 5 March
  // despite two doses.
  EXPECT_EQ(statuses(card.groups)[0], "overdue");

  // The repeat carries another day and is still refused: a dose is unique by patient and code, not
  // by date.
  EXPECT_EQ(refusal([&] { v->Record(ctx, child, nurse, {"BCG", "2026-02-01"}); }, &ErrDoseTwice),
            "that dose is already on the card");
  EXPECT_EQ(count("SELECT COUNT(*) FROM immunisations"), 2);
}

TEST_F(VaccinationsTest, WhatARecordRefuses) {
  // Codes match by exact case, so bcg is not on the schedule. For a child born on 2026-01-05, with
  // today at 2026-03-05, the day before birth, tomorrow and a day in another format all give
  // ErrDoseDay. A dose given elsewhere needs a place that isn't blank.
  struct Case {
    std::int64_t patient;
    RecordDose dose;
    const ErrorKind* kind;
  } cases[] = {
      {child, {"bcg", "2026-01-05"}, &ErrNotOnSchedule},
      {999, {"PCV-2", "2026-01-05"}, &ErrNotOnSchedule},  // checked before the patient is looked up
      {999, {"BCG", "2026-01-05"}, &ErrNotFound},
      {noBirth, {"BCG", "2026-01-05"}, &ErrNoBirthDate},
      {child, {"BCG", "2026-01-04"}, &ErrDoseDay},
      {child, {"BCG", "2026-03-06"}, &ErrDoseDay},
      {child, {"BCG", "5-1-2026"}, &ErrDoseDay},
      {child, {"BCG", "2026-01-05", true, "   "}, &ErrDoseWhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dose.vaccine + " " + c.dose.givenOn);
    refusal([&] { v->Record(ctx, c.patient, nurse, c.dose); }, c.kind);
  }
  // No refusal may leave a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM immunisations"), 0);
  refusal([&] { v->Card(ctx, noBirth); }, &ErrNoBirthDate);
  refusal([&] { v->Card(ctx, 999); }, &ErrNotFound);
}

}  // namespace
}  // namespace sv::service
