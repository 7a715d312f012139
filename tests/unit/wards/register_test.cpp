// The month's admissions register: which month may be asked for, the lines of its stays, the
// occupancy from the midnight counts, the stays that ended in it, and its summary line.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "modules/wards/admissions.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;
using test::local;

// Checks the monthly admissions register from the month's text to its CSV. monthOf() turns the
// text into a start and an end, stays are listed by the month they were admitted in, and
// departures and average stay follow the month they ended in. Occupancy comes from the midnight
// counts, which the tests insert directly instead of running the census. Parsing and the summary
// line are tested without a database, the rest on both.
class MonthOfTest : public sv::test::InKolkata {};

TEST_F(MonthOfTest, OnlyAMonthWrittenYYYYMMThatHasBegun) {
  const auto now = local("2026-03-15 10:00");
  const auto march = monthOf("2026-03", now);
  EXPECT_EQ(march.start, local("2026-03-01 00:00"));
  EXPECT_EQ(march.end, local("2026-04-01 00:00"));
  // The end is the first moment of the next month, so December's falls in the next year.
  EXPECT_EQ(monthOf("2025-12", now).end, local("2026-01-01 00:00"));
  // Besides wrong shapes and months outside 01 to 12, the list holds 2026-04, well formed but not
  // begun on 15 March, and full-width digits, which do not count as digits here.
  for (const char* bad : {"2026-13", "2026-00", "March", "2026-3", "2026-03-01", "", "2026-04", "２０２６-03"}) {
    try {
      monthOf(bad, now);
      // ADD_FAILURE records the miss and lets the loop go on to the remaining texts.
      ADD_FAILURE() << bad << " was taken";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrRegisterMonth)) << bad << ": " << e.what();
      EXPECT_EQ(e.status(), 400) << bad;
    }
  }
}

TEST(RegisterSummary, CountsTheMonthInWords) {
  struct Case {
    std::size_t rows;
    std::int64_t cancelled, occupancy;
    double average;
    std::map<std::string, std::int64_t> left;
    std::string want;
  };
  // Cancelled stays are among the rows but not among the admissions: 2 rows less 1 cancelled gives
  // "1 admission". Occupancy is always shown, while a zero average, a zero count, and stays that
  // left for home or with no kind given are left out.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, {}, "0 admissions · occupancy 0%"},
      {3, 0, 58, 1.7, {{"home", 2}, {"died", 1}}, "3 admissions · occupancy 58% · average stay 1.7 days · 1 died"},
      {2, 1, 38, 4, {{"absconded", 1}, {"against_advice", 2}, {"", 1}},
       "1 admission · 1 cancelled · occupancy 38% · average stay 4.0 days · 2 against advice · 1 left without "
       "telling"},
      {4, 2, 100, 0, {{"referred", 0}}, "2 admissions · 2 cancelled · occupancy 100%"},
  };
  for (const auto& c : cases) {
    // The rows can be blank, since only their number enters the summary.
    AdmissionsRegister r{.rows = std::vector<RegisterRow>(c.rows), .occupancy = c.occupancy, .averageStay = c.average,
                         .left = c.left, .cancelled = c.cancelled};
    EXPECT_EQ(r.summary(), c.want);
  }
}

// Places stays and midnight counts on chosen days. The discharge kind is stored only together with
// a discharge time, so a stay without one remains open whatever kind is passed.
class Register : public test::WardStays {
 protected:
  // A stay in bed `bedIndex` admitted at `admitted` (local), discharged as `kind` at
  // `discharged` when given.
  std::int64_t stay(int bedIndex, const std::string& admitted, const std::string& discharged = "",
                    const std::string& kind = "home") {
    const auto id = stays->Admit(bound, input(patient(), bed(bedIndex)), by).id;
    db->Exec(bound, "UPDATE admissions SET admitted_at = ? WHERE id = ?", local(admitted), id);
    if (!discharged.empty())
      db->Exec(bound, "UPDATE admissions SET discharged_at = ?, discharge_kind = ? WHERE id = ?", local(discharged),
               kind, id);
    return id;
  }
  void nights(const std::string& first, int count, std::int64_t inBeds, std::int64_t beds) {
    // The text must be a readable day, as the result is dereferenced unchecked; the loop then
    // moves on by calendar days.
    auto day = *startOfDay(first);
    for (int i = 0; i < count; ++i, day = addDate(day, 0, 0, 1))
      db->Exec(bound, "INSERT INTO bed_census (day, in_beds, beds) VALUES (?, ?, ?)", localDay(day), inBeds, beds);
  }
  // Returns a reference into the register passed in, so that register must outlive it or the row
  // be copied at once. A missing stay throws, which fails the test.
  const RegisterRow& row(const AdmissionsRegister& r, std::int64_t id) {
    for (const auto& x : r.rows)
      if (x.admissionId == id) return x;
    throw std::runtime_error("no row for the stay");
  }
};

TEST_P(Register, AStayIsListedInItsMonthAndCountedInTheMonthItEnded) {
  clock.set(local("2026-03-10 12:00"));
  // Crosses the month's end: its line belongs to January, its departure and length to February.
  const auto across = stay(0, "2026-01-31 20:00", "2026-02-03 11:00");
  db->Exec(bound, "UPDATE patients SET age_years = 40, address = 'MG Road, Pune' WHERE id = (SELECT patient_id FROM "
                  "admissions WHERE id = ?)", across);
  const auto op = stay(1, "2026-01-05 10:00", "2026-01-06 10:00", "died");
  const auto visit = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, kind, token) SELECT patient_id, "
                                         "'2026-01-05', 'op', 'T-004' FROM admissions WHERE id = ?", op);
  db->Exec(bound, "UPDATE admissions SET from_kind = 'op', from_visit_id = ? WHERE id = ?", visit, op);
  const auto casualty = stay(2, "2026-01-07 10:00");
  // A number of blanks only counts as none, so the MLC column falls back to YES.
  db->Exec(bound, "UPDATE admissions SET from_kind = 'casualty', is_mlc = 1, mlc_number = '  ' WHERE id = ?", casualty);
  // Has a discharge time as well, to show that cancelling wins: the line says cancelled, its out
  // date stays empty, and it enters neither the departures nor the average.
  const auto cancelled = stay(3, "2026-01-08 10:00");
  db->Exec(bound, "UPDATE admissions SET cancelled_at = ?, discharged_at = ? WHERE id = ?", local("2026-01-08 11:00"),
           local("2026-01-08 11:00"), cancelled);
  // Midnight on the 1st already belongs to the new month.
  stay(4, "2026-02-01 00:00");  // February's

  const auto jan = stays->Register(bound, "2026-01");
  ASSERT_EQ(jan.rows.size(), 4u);
  const auto& a = row(jan, across);
  EXPECT_EQ(a.admitted, "31 Jan");
  EXPECT_EQ(a.out, "3 Feb");
  EXPECT_EQ(a.how, "home");
  EXPECT_EQ(a.address, "MG Road, Pune");
  EXPECT_EQ(a.under, "Dr Rao");
  EXPECT_EQ(a.from, "direct");
  EXPECT_TRUE(a.mlc.empty());
  EXPECT_EQ(row(jan, op).from, "OP T-004");
  EXPECT_EQ(row(jan, op).how, "died");
  EXPECT_EQ(row(jan, casualty).from, "casualty");
  EXPECT_EQ(row(jan, casualty).mlc, "YES");
  EXPECT_EQ(row(jan, casualty).how, "in B3");
  EXPECT_EQ(row(jan, cancelled).how, "cancelled");
  EXPECT_TRUE(row(jan, cancelled).cancelled.value_or(false));
  EXPECT_TRUE(row(jan, cancelled).out.empty());
  EXPECT_EQ(jan.cancelled, 1);
  EXPECT_EQ(jan.inBeds, 1);
  EXPECT_EQ(jan.left, (std::map<std::string, std::int64_t>{{"died", 1}})) << "the stay across the month ended later";
  // Both the first and last calendar day count: 5 to 6 January is 2 days, though only 24 hours
  // passed.
  EXPECT_DOUBLE_EQ(jan.averageStay, 2.0);

  const auto feb = stays->Register(bound, "2026-02");
  ASSERT_EQ(feb.rows.size(), 1u);
  EXPECT_EQ(feb.left, (std::map<std::string, std::int64_t>{{"home", 1}}));
  // 31 January to 3 February is 4 days. The stay admitted in February is still open and adds
  // nothing.
  EXPECT_DOUBLE_EQ(feb.averageStay, 4.0);
  EXPECT_EQ(stays->Register(bound, "").month, "2026-03") << "no month is this month";
}

TEST_P(Register, OccupancyAndTheAverageStayRoundHalvesUp) {
  clock.set(local("2026-04-10 12:00"));
  nights("2026-02-28", 1, 9, 9);  // not March's
  nights("2026-03-01", 30, 5, 10);
  // A night without beds still adds its patients to the upper figure and nothing to the lower.
  db->Exec(bound, "INSERT INTO bed_census (day, in_beds, beds) VALUES ('2026-03-31', 23, 0)");
  nights("2026-04-01", 1, 9, 9);  // not March's either
  // 30 × 5 + 23 = 173 patient-nights over 300 bed-nights.
  EXPECT_EQ(stays->Register(bound, "2026-03").occupancy, 58);

  db->Exec(bound, "DELETE FROM bed_census");
  db->Exec(bound, "INSERT INTO bed_census (day, in_beds, beds) VALUES ('2026-03-01', 3, 8)");
  // 3 of 8 is 37.5%, which rounds up to 38.
  EXPECT_EQ(stays->Register(bound, "2026-03").occupancy, 38);
  db->Exec(bound, "DELETE FROM bed_census");
  EXPECT_EQ(stays->Register(bound, "2026-03").occupancy, 0) << "no nights counted";

  // These three stays last 1, 2 and 2 calendar days: 5 / 3 = 1.67, and averageStay itself is
  // already rounded to 1.7. The second spans two hours but touches two days.
  stay(0, "2026-03-02 10:00", "2026-03-02 18:00");
  stay(1, "2026-03-03 23:00", "2026-03-04 01:00");
  stay(2, "2026-03-05 08:00", "2026-03-06 20:00", "against_advice");
  const auto mar = stays->Register(bound, "2026-03");
  EXPECT_DOUBLE_EQ(mar.averageStay, 1.7);
  EXPECT_EQ(mar.summary(), "3 admissions · occupancy 0% · average stay 1.7 days · 1 against advice");
}

TEST_P(Register, TheCSVGuardsItsCellsAndIsNotWrittenWhenTheRegisterFails) {
  clock.set(local("2026-03-10 12:00"));
  const auto id = stay(0, "2026-03-02 10:00");
  // A leading equals sign would be run as a formula by a spreadsheet, so the cell gets an
  // apostrophe in front. The address has a comma and quotes, so it is quoted and its quotes
  // doubled.
  db->Exec(bound, "UPDATE patients SET name = '=SUM(A1)', address = 'Flat 2, \"Asha\" Nagar' WHERE id = (SELECT "
                  "patient_id FROM admissions WHERE id = ?)", id);
  std::string csv;
  stays->RegisterCSV(bound, "2026-03", csv);
  // Copies the row, because the register it comes from is gone after this statement.
  const auto r = row(stays->Register(bound, "2026-03"), id);
  EXPECT_EQ(csv, "IP no,Admitted,UHID,Patient,Age/Sex,Address,Under,From,MLC no,Left,How\n" + r.number + ",2 Mar," +
                     r.patientCode + ",'=SUM(A1),M,\"Flat 2, \"\"Asha\"\" Nagar\",Dr Rao,direct,,,in B1\n");

  // April has not begun on 10 March, so the call throws and the caller's string must keep its
  // earlier text.
  std::string kept = "earlier";
  EXPECT_THROW(stays->RegisterCSV(bound, "2026-04", kept), Error);
  EXPECT_EQ(kept, "earlier");
}

INSTANTIATE_TEST_SUITE_P(Databases, Register, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
