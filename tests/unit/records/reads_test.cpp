// The record page's read models on a migrated clinic database: repeated diagnoses merged whatever
// their case and blanks, the latest drugs kept with their last dose, and the dose line.
#include "modules/records/reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "modules/billing/billing.hpp"
#include "store/db.hpp"
#include "support/clinic_db.hpp"
#include "support/log_lines.hpp"

namespace sv::service {
namespace {

// Writes visits, consultations, prescriptions and vitals as plain rows for one patient and one
// doctor, then checks what the record reads make of them. The small helpers each insert one row,
// and the diagnosis helper opens a visit of its own on the way. SetUp stores the patient and
// doctor ids that the helpers rely on, so it must run before them. The dose line is tested apart,
// as it needs no database.
class ReadsDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    reads = std::make_unique<Reads>(*db, *billing, clock);
    doctor = addStaff("Dr Rao", "doctor");
    patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Meena')");
  }

  std::int64_t visit(const std::string& day) {
    return db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, doctor_id) VALUES (?, ?, ?)", patient, day,
                        doctor);
  }
  // Opens a new visit on every call, so two diagnoses on one day would still be two separate
  // sightings.
  void diagnosis(const std::string& day, const std::string& text) {
    db->Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, diagnosis) VALUES (?, ?, ?)", visit(day), doctor,
             text);
  }
  // Takes an existing visit, so that several drugs can share one; the frequency is fixed and shows
  // up in the expected dose line.
  void drug(std::int64_t visitId, const std::string& name, const std::string& dose, std::int64_t days) {
    db->Exec(ctx,
             "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by) "
             "VALUES (?, ?, ?, 'twice a day', ?, ?)",
             visitId, name, dose, days, doctor);
  }

  // The clock and the hub are declared before the objects built from them, so they are destroyed
  // after those.
  sv::test::FakeClock clock{"2026-10-12 06:30:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reads> reads;
  std::int64_t doctor = 0, patient = 0;
};

TEST_F(ReadsDB, OneDiagnosisWhateverItsCaseAndBlanksIsOneProblem) {
  diagnosis("2024-01-05", "Fever");
  diagnosis("2024-02-05", "fever ");
  diagnosis("2024-03-05", "Cough");
  diagnosis("2024-04-05", "  FEVER");
  diagnosis("2024-05-05", "  ");  // a blank diagnosis is no problem at all
  const auto lines = reads->problems(ctx, patient);
  ASSERT_EQ(lines.size(), 2u);
  // The three spellings count as one problem seen from January to April. The text shown is that of
  // the latest sighting, with its blanks trimmed: "  FEVER" gives "FEVER".
  EXPECT_EQ(std::tie(lines[0].diagnosis, lines[0].times, lines[0].firstSeen, lines[0].lastSeen),
            std::make_tuple(std::string("FEVER"), std::int64_t(3), std::string("2024-01-05"), std::string("2024-04-05")));
  EXPECT_EQ(lines[1].diagnosis, "Cough");
}

TEST_F(ReadsDB, ProblemsAreTheTwelveMostFrequent) {
  // Fourteen problems on fourteen days, two more than the list holds. With Problem 1 lifted to the
  // top by its second sighting, eleven places are left for 14 down to 4, so Problems 2 and 3 fall
  // off.
  for (int i = 1; i <= 14; ++i) diagnosis(fmt::format("2024-01-{:02}", i), fmt::format("Problem {}", i));
  diagnosis("2024-02-01", "Problem 1");  // the oldest one, seen twice, comes first
  const auto lines = reads->problems(ctx, patient);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0].diagnosis, "Problem 1");
  EXPECT_EQ(lines[1].diagnosis, "Problem 14");  // then the latest seen
  EXPECT_EQ(lines[11].diagnosis, "Problem 4");
}

TEST_F(ReadsDB, TheFifteenLatestDrugsStayWithTheirLastDose) {
  // One drug a day with zero days of supply, each on its own visit.
  for (int i = 1; i <= 20; ++i) drug(visit(fmt::format("2024-03-{:02}", i)), fmt::format("Drug {}", i), "1 tab", 0);
  const auto latest = visit("2024-04-01");
  drug(latest, " drug 3", "5 mg", 5);  // the same drug again, newest: it moves to the top
  const auto lines = reads->pastMedicines(ctx, patient);
  // Twenty different drugs are cut to fifteen: drug 3 at the top, then the fourteen newest of the
  // others, 20 down to 7. Without its new dose, drug 3 would have been too old for the list.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(std::tie(lines[0].drug, lines[0].times, lines[0].lastGiven, lines[0].lastDose, lines[0].lastBy),
            std::make_tuple(std::string("drug 3"), std::int64_t(2), std::string("2024-04-01"),
                            std::string("5 mg · twice a day · 5 days"), std::string("Dr Rao")));
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < lines.size(); ++i) rest.push_back(lines[i].drug);
  std::vector<std::string> expected;
  for (int i = 20; i >= 7; --i) expected.push_back(fmt::format("Drug {}", i));
  EXPECT_EQ(rest, expected);
}

TEST_F(ReadsDB, AVisitPagePartThatCannotBeReadIsLeftOutAndLogged) {
  test::Lines lines;
  reads->WithLogger(lines.logger());
  const auto id = visit("2026-10-12");
  db->Exec(ctx, "INSERT INTO vitals (visit_id, pulse) VALUES (?, 72)", id);
  drug(id, "Paracetamol", "500 mg", 3);
  // A first read with the table in place shows that the vitals are found and that a healthy page
  // logs nothing, so the line found later must come from the failure.
  const auto before = reads->Visit(ctx, id);
  ASSERT_TRUE(before.vitals.has_value());
  EXPECT_EQ(before.vitals->pulse.value_or(0), 72);
  EXPECT_TRUE(lines.all().empty());

  // With the table renamed, the query for the vitals fails inside the database while the other
  // tables still answer.
  db->Exec(ctx, "ALTER TABLE vitals RENAME TO vitals_away");
  const auto page = reads->Visit(ctx, id);
  EXPECT_FALSE(page.vitals.has_value());
  // The rest of the page is still there for the doctor.
  ASSERT_EQ(page.prescription.size(), 1u);
  EXPECT_EQ(page.prescription[0].drug, "Paracetamol");
  EXPECT_EQ(page.visitCount, 1);
  const auto logged = lines.matching(R"(level=WARN msg="reading the vitals for the visit page")");
  ASSERT_EQ(logged.size(), 1u) << (lines.all().empty() ? "nothing logged" : lines.all()[0]);
  // The log line must carry the database's own message, so that the cause can be found from the
  // log alone.
  EXPECT_NE(logged[0].find("no such table: vitals"), std::string::npos) << logged[0];
}

// Each part is trimmed before it is judged, so a frequency of one blank counts as missing. Days of
// zero or less are left out too: "at night" with -2 days gives just "at night".
TEST(DoseLine, JoinsOnlyWhatIsGiven) {
  struct Case {
    std::string dose, frequency;
    std::int64_t days;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{{" 5 mg ", "twice a day", 5, "5 mg · twice a day · 5 days"},
                                         {"", " ", 0, ""},
                                         {"", "at night", -2, "at night"},
                                         {"1 tab", "", 3, "1 tab · 3 days"}})
    EXPECT_EQ(doseLine(c.dose, c.frequency, c.days), c.line) << c.dose << "|" << c.frequency << "|" << c.days;
}

}  // namespace
}  // namespace sv::service
