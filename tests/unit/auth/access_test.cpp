/*
 * Checks how looks at patient records and at reports are logged and read back as one list. Record
 * and RecordReport write to two separate tables, record_access and report_access, and Recent
 * merges them newest first, for everyone or for one patient. The fixture adds two patients and two
 * members of staff before each test. Its clock moves only when a test advances it, so the times
 * and the order of the lines are exact.
 */
#include <gtest/gtest.h>

#include "support/clinic_db.hpp"
#include "auth/access_log.hpp"

namespace sv::auth {
namespace {

using namespace std::chrono_literals;
using test::at;

class AccessTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    test::ClinicDB::SetUp();
    // The ids are fixed so that the tests can name patients 1 and 2 directly.
    db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (1, 'P-0001', 'Meena'), (2, 'P-0002', 'Kabir')");
    nurse = addStaff("Lata", "nurse");
    doctor = addStaff("Dr Rao", "doctor");
    log = std::make_unique<Access>(*db, clock);
  }

  // Declared before the log that reads it, so it is destroyed after it.
  test::FakeClock clock{at("2025-03-05 10:00:00")};
  std::unique_ptr<Access> log;
  std::int64_t nurse = 0, doctor = 0;
};

// An id of 0 stands for nobody. Such calls return quietly instead of throwing, and as counts
// cannot be negative, a sum of 0 means both tables are empty.
TEST_F(AccessTest, NothingIsWrittenWithoutAPersonOrAPatient) {
  log->Record(ctx, nurse, 0, "view", "Patient record", "10.0.0.5");
  log->Record(ctx, 0, 1, "view", "Patient record", "10.0.0.5");
  log->RecordReport(ctx, 0, "Daily collection", "5 Mar 2025", 0, "view", "10.0.0.5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_access") + count("SELECT COUNT(*) FROM report_access"), 0);
}

TEST_F(AccessTest, RecentMergesBothLogsNewestFirst) {
  log->Record(ctx, nurse, 1, "view", "Patient record", "10.0.0.5");
  clock.advance(1min);
  log->RecordReport(ctx, doctor, "Daily collection", "5 Mar 2025", 0, "print", "10.0.0.6");
  clock.advance(1min);
  log->Record(ctx, doctor, 2, "print", "Lab report", "10.0.0.7");
  clock.advance(1min);
  log->RecordReport(ctx, nurse, "Doctor's patients", "March 2025", doctor, "export", "10.0.0.8");

  auto lines = log->Recent(ctx, 0, 100);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].at, "2025-03-05T10:03:00Z");
  // A report concerns no single patient, so its line carries this general name, the id 0 and an
  // empty code.
  EXPECT_EQ(lines[0].patientName, "Every patient");
  EXPECT_EQ(lines[0].patientId, 0);
  EXPECT_EQ(lines[0].patientCode, "");
  // The doctor was given to RecordReport as an id and comes back as a name after the period.
  EXPECT_EQ(lines[0].context, "Report Doctor's patients · March 2025 · Dr Rao");
  EXPECT_EQ(lines[0].staffName, "Lata");
  EXPECT_EQ(lines[0].staffRole, "nurse");
  EXPECT_EQ(lines[1].patientCode, "P-0002");
  EXPECT_EQ(lines[1].context, "Lab report");
  EXPECT_EQ(lines[1].ip, "10.0.0.7");
  EXPECT_EQ(lines[2].context, "Report Daily collection · 5 Mar 2025");  // no doctor: nothing after the period
  EXPECT_EQ(lines[2].action, "print");
  EXPECT_EQ(lines[3].patientName, "Meena");
  EXPECT_EQ(lines[3].at, "2025-03-05T10:00:00Z");

  // Starts with a value so that the scan has to clear it: a doctor of 0 must be stored as NULL,
  // not as 0.
  std::optional<std::int64_t> stored = 7;
  db->QueryRow(ctx, "SELECT doctor_id FROM report_access WHERE id = 1").scan(stored);
  EXPECT_FALSE(stored);

  // The limit counts lines of the merged list: the report of 10:03 and the record of 10:02, not
  // two from each table.
  auto two = log->Recent(ctx, 0, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].context, "Lab report");
}

TEST_F(AccessTest, OnePatientsLinesHoldNoReportLine) {
  log->Record(ctx, nurse, 1, "view", "Patient record", "");
  log->Record(ctx, nurse, 2, "view", "Patient record", "");
  log->RecordReport(ctx, doctor, "Daily collection", "5 Mar 2025", 0, "view", "");
  auto lines = log->Recent(ctx, 2, 100);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].patientName, "Kabir");
}

TEST_F(AccessTest, LinesAtOneMomentComeHighestIdFirst) {
  log->RecordReport(ctx, doctor, "Earlier", "5 Mar 2025", 0, "view", "");  // report id 1, earlier
  clock.advance(1min);
  log->Record(ctx, nurse, 1, "view", "Patient record", "");              // record id 1
  log->RecordReport(ctx, doctor, "Same moment", "5 Mar 2025", 0, "view", "");  // report id 2
  // The tables number their rows separately. At 10:01 report 2 comes before record 1, while report
  // 1 comes last because its time, 10:00, is compared before any id.
  auto lines = log->Recent(ctx, 0, 100);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].context, "Report Same moment · 5 Mar 2025");
  EXPECT_EQ(lines[1].context, "Patient record");
  EXPECT_EQ(lines[2].context, "Report Earlier · 5 Mar 2025");
}

TEST_F(AccessTest, ALimitOutsideItsRangeMeansAHundred) {
  // 520 rows are more than the largest limit accepted, so each size below shows the limit at work
  // and not the end of the table.
  db->Exec(ctx,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
           "INSERT INTO record_access (staff_id, patient_id, action, at) SELECT ?, 1, 'view', '2025-03-05 10:00:00' FROM n",
           nurse);
  EXPECT_EQ(log->Recent(ctx, 0, 0).size(), 100u);
  // One above the range falls back to 100 and is not cut to 500.
  EXPECT_EQ(log->Recent(ctx, 0, 501).size(), 100u);
  EXPECT_EQ(log->Recent(ctx, 0, -1).size(), 100u);
  EXPECT_EQ(log->Recent(ctx, 0, 500).size(), 500u);
}

TEST_F(AccessTest, AReportActionOutsideTheListIsRefused) {
  // Unlike a missing person, an unknown action throws, and no row is left behind.
  EXPECT_THROW(log->RecordReport(ctx, doctor, "Daily collection", "5 Mar 2025", 0, "delete", ""), Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_access"), 0);
}

}  // namespace
}  // namespace sv::auth
