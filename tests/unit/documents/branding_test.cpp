/*
 * Checks how Branding builds a prescription document from the rows of a clinic database. The
 * fixture adds two doctors and sets up Branding over the same database with a fixed clock; each
 * test then inserts a visit with visit() and reads the document back through of(). The second test
 * adds rows between reads, so the order of its inserts is part of what it checks.
 */
#include "modules/documents/branding.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::ClinicDB;
using test::thrown;

class PrescriptionTest : public ClinicDB {
 protected:
  void SetUp() override {
    // Runs first, because the staff rows and Branding below use the base's database.
    ClinicDB::SetUp();
    rao = addStaff("Dr Rao", "doctor");
    sen = addStaff("Dr Sen", "doctor");
    // Dr Rao alone gets these details, so finding them in a document shows which doctor was
    // chosen.
    db->Exec(ctx, "UPDATE staff SET qualifications = 'MBBS, MD', council_reg_no = 'KMC 1234' WHERE id = ?", rao);
    branding.emplace(*db, (dir / "branding").string(), clock);
  }
  // The counter goes up first, so a test's first visit is P-1 with token T-001. The zeros are
  // fixed text, not padding: a tenth visit would get T-0010.
  std::int64_t visit(std::optional<std::int64_t> age, const std::string& sex, std::optional<std::int64_t> doctor) {
    ++n;
    auto patient = db->InsertID(ctx, "INSERT INTO patients (code, name, age_years, sex) VALUES (?, ?, ?, ?)",
                                "P-" + std::to_string(n), "Meena", age, sex);
    return db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date, token, doctor_id) VALUES (?, ?, ?, ?)",
                        patient, "2024-03-01", "T-00" + std::to_string(n), doctor);
  }
  PrescriptionDoc of(std::int64_t visitId) { return branding->Prescription(ctx, visitId, 0); }

  test::FakeClock clock{"2024-03-04 20:00:00"};  // 5 March in Kolkata
  // Empty until SetUp fills it. Declared after the clock, so it is destroyed before the clock it
  // was given.
  std::optional<Branding> branding;
  int n = 0;
  std::int64_t rao = 0, sen = 0;
};

TEST_F(PrescriptionTest, ThePatientLineAndTheDayItIsPrinted) {
  // With an age, the sex shrinks to its initial, and a blank sex still leaves the space after the
  // age. Without an age, the sex is printed in full.
  struct Case {
    std::optional<std::int64_t> age;
    std::string sex, want;
  } cases[] = {{34, "female", "34 F"}, {34, "", "34 "}, {std::nullopt, "female", "female"}, {std::nullopt, "", ""}};
  for (const auto& c : cases) {
    auto d = of(visit(c.age, c.sex, std::nullopt));
    EXPECT_EQ(d.ageSex, c.want) << c.sex;
    // The visit's token date is 1 March, so this day can come only from the clock.
    EXPECT_EQ(d.date, "05 Mar 2024");
    EXPECT_EQ(d.letterhead.name, "Default");
    EXPECT_EQ(d.doctor.id, 0);
    EXPECT_TRUE(d.doctor.name.empty());
    EXPECT_FALSE(d.signatureAssetId);
  }
  EXPECT_TRUE(thrown([&] { of(999999); }, ErrNotFound).first);
}

TEST_F(PrescriptionTest, TheFirstConsultationItsLinesTestsAndTheLatestVitals) {
  auto v = visit(34, "female", sen);
  // A visit without a consultation still has the visit's doctor and what was recorded on it.
  db->Exec(ctx, "INSERT INTO advised_outside (visit_id, text) VALUES (?, 'MRI brain')", v);
  // Read before any consultation exists; the inserts below change the doctor and the diagnosis.
  auto bare = of(v);
  EXPECT_EQ(bare.doctor.name, "Dr Sen");
  EXPECT_EQ(bare.diagnosis, "");
  EXPECT_TRUE(bare.reviewOn.empty());
  EXPECT_TRUE(bare.vitals.empty());
  EXPECT_EQ(bare.advisedOutside, std::vector<std::string>{"MRI brain"});

  db->Exec(ctx,
           "INSERT INTO consultations (visit_id, doctor_id, diagnosis, icd_code, advice, review_on) "
           "VALUES (?, ?, 'Fever', 'R50.9', 'Fluids', '2024-03-12')",
           v, rao);
  // Dr Sen is both the visit's doctor and the later consultation's, so expecting Dr Rao below
  // proves that the first consultation wins over both.
  db->Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, diagnosis) VALUES (?, ?, 'Later row')", v, sen);
  // Inserted against their sort_order, so Paracetamol must come out first; Cetirizine's NULL days
  // read as 0.
  db->Exec(ctx,
           "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, sort_order) VALUES "
           "(?, 'Cetirizine', '10 mg', 'OD', NULL, 2), (?, 'Paracetamol', '650 mg', 'TDS', 3, 1)",
           v, v);
  // Both lab orders are expected, the cancelled CBC and the unpaid CRP, while the procedure is
  // left out.
  db->Exec(ctx,
           "INSERT INTO orders (visit_id, kind, description, status, released_at) VALUES "
           "(?, 'lab', 'CBC', 'cancelled', CURRENT_TIMESTAMP), (?, 'procedure', 'Dressing', 'pending_payment', NULL), "
           "(?, 'lab', 'CRP', 'pending_payment', NULL)",
           v, v, v);
  auto d = of(v);
  EXPECT_EQ(d.doctor.name, "Dr Rao");
  EXPECT_EQ(d.doctor.qualifications, "MBBS, MD");
  EXPECT_EQ(d.doctor.councilRegNo, "KMC 1234");
  EXPECT_EQ((std::vector<std::string>{d.diagnosis, d.icdCode, d.advice, d.reviewOn}),
            (std::vector<std::string>{"Fever", "R50.9", "Fluids", "2024-03-12"}));
  ASSERT_EQ(d.prescription.size(), 2u);
  EXPECT_EQ(d.prescription[0].drug, "Paracetamol");
  EXPECT_EQ(d.prescription[1].days, 0);
  EXPECT_EQ(d.investigationsHere, (std::vector<std::string>{"CBC", "CRP"}));
  EXPECT_EQ(d.token, "T-001");

  struct Case {
    std::string values, want;
  } vitals[] = {
      {"120, 80, 72, 98.6", "BP 120/80 · Pulse 72 · Temp 98.6°F"},
      {"120, NULL, NULL, 101", "Temp 101.0°F"},
      {"NULL, NULL, 88, NULL", "Pulse 88"},
  };
  // The rows pile up on one visit and each read must use the newest alone. The second row lacks a
  // diastolic value, so its pressure is dropped and not filled in from the first row's 120/80.
  for (const auto& c : vitals) {
    db->Exec(ctx, "INSERT INTO vitals (visit_id, bp_systolic, bp_diastolic, pulse, temp_f) VALUES (?, " + c.values + ")",
             v);
    EXPECT_EQ(of(v).vitals, c.want) << c.values;
  }
}

}  // namespace
}  // namespace sv::service
