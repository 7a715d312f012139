#include "modules/radiology/radiology.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <tuple>

#include "core/viewstream.hpp"
#include "domain/records.hpp"
#include "modules/documents/branding.hpp"
#include "realtime/hub.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using test::Backend;

TEST(AsksPregnancy, AWomanOfChildbearingAgeOrUnknownAgeInAnyLetterCase) {
  const std::tuple<std::string, std::optional<std::int64_t>, bool> cases[] = {
      {"female", 30, true},  {"Female", 30, true},  {"FEMALE", std::nullopt, true}, {"female", 12, true},
      {"female", 50, true},  {"female", 11, false}, {"female", 51, false},          {"male", 30, false},
      {"", std::nullopt, false}, {"other", 30, false}};
  for (const auto& [sex, age, asked] : cases) EXPECT_EQ(asksPregnancy(sex, age), asked) << sex << " " << age.value_or(-1);
}

class RadiologyTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    std::string tmpl = (fs::temp_directory_path() / "sv-radiology-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    folder = fs::path(tmpl) / "lab-reports";
    branding = std::make_unique<Branding>(*db, (fs::path(tmpl) / "branding").string(), clock);
    radiology = std::make_unique<Radiology>(*db, hub, folder.string(), *branding, clock);
    db->Exec(bound, "UPDATE staff SET reports_radiology = 1 WHERE id = ?", staff);
    patient = db->InsertID(bound, "INSERT INTO patients (code, name, sex, age_years) VALUES ('P-1', 'Ravi', 'male', 40)");
    visit = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')", patient);
    by.id = staff;
  }
  void TearDown() override {
    radiology.reset();
    branding.reset();
    if (!folder.empty()) fs::remove_all(folder.parent_path());
    BothDatabases::TearDown();
  }
  std::int64_t study(const std::string& status, const std::string& reportedAt = "") {
    return db->InsertID(bound,
                        "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status, reported_at) "
                        "VALUES (?, ?, 'xray', 'Chest PA', ?, ?)",
                        visit, patient, status,
                        reportedAt.empty() ? std::optional<std::string>() : std::optional<std::string>(reportedAt));
  }
  Study sign(std::int64_t id) {
    return radiology->SaveReport(bound, id, by, {.findings = "Clear.", .impression = "Normal.", .sign = true});
  }

  test::FakeClock clock{"2026-08-08 08:14:55"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  fs::path folder;
  std::unique_ptr<Branding> branding;
  std::unique_ptr<Radiology> radiology;
  std::int64_t patient = 0, visit = 0;
  Staff by;
};

TEST_P(RadiologyTest, ReportsSignedInOneMillisecondGetNumbersOfTheirOwn) {
  const auto a = sign(study("to_report"));
  const auto b = sign(study("to_report"));
  EXPECT_EQ(a.number, "RD-20260808134455000");
  EXPECT_NE(a.number, b.number);
  EXPECT_TRUE(std::regex_match(b.number, std::regex(R"(RD-\d{17})"))) << b.number;
}

TEST_P(RadiologyTest, ThePatientIsToldOfStudiesReportedSinceTheDayBegan) {
  const auto today = sign(study("to_report"));
  study("reported", "2026-08-07 10:00:00");
  const auto done = study("done");
  const auto since = *ParseSQLTime("2026-08-07 18:30:00");
  const auto told = radiology->reportedSince(bound, *db, since);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::tie(told[0].id, told[0].patientName, told[0].description),
            std::tie(today.id, today.patientName, today.description));
  EXPECT_TRUE(radiology->reported(bound, *db, today.id));
  EXPECT_FALSE(radiology->reported(bound, *db, done));
}

TEST_P(RadiologyTest, AFileWhoseRowIsNotRecordedIsNotKept) {
  const auto id = study("to_report");
  if (GetParam() == Backend::SQLite) {
    db->Exec(ctx, "CREATE TRIGGER refuse_file BEFORE INSERT ON radiology_files BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  } else {
    hosted->super->Exec(ctx, "CREATE FUNCTION refuse_file() RETURNS trigger LANGUAGE plpgsql AS "
                  "'BEGIN RAISE EXCEPTION ''disk full''; END'");
    hosted->super->Exec(ctx, "CREATE TRIGGER refuse_file BEFORE INSERT ON radiology_files FOR EACH ROW "
                             "EXECUTE FUNCTION refuse_file()");
  }
  ViewStream body(std::string_view("%PDF-1.4 scan"));
  try {
    radiology->AttachImage(bound, id, "scan.pdf", body, by);
    FAIL() << "the file was taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("recording the image: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  EXPECT_EQ(radiology->Study(bound, id).files.size(), 0u);
}

TEST_P(RadiologyTest, AHealthChecksStudiesCountAsBackOnceReadOrReported) {
  const auto package =
      db->InsertID(bound, "INSERT INTO packages (code, name, kind, price_paise) VALUES ('HC-1', 'Check', 'health_check', 100)");
  const auto bill = db->InsertID(bound,
                                 "INSERT INTO invoices (number, patient_id, visit_id, subtotal_paise, total_paise, created_by) "
                                 "VALUES ('IN-1', ?, ?, 100, 100, ?)",
                                 patient, visit, staff);
  auto line = [&](std::optional<std::int64_t> pkg) {
    return db->InsertID(bound,
                        "INSERT INTO invoice_items (invoice_id, package_id, description, category, unit_price_paise, "
                        "amount_paise) VALUES (?, ?, 'Line', 'package', 100, 100)",
                        bill, pkg);
  };
  const auto inPackage = line(package), alone = line(std::nullopt);
  for (const auto& [item, status] : {std::pair{inPackage, "reported"}, {inPackage, "done"}, {inPackage, "waiting"},
                                     {inPackage, "cancelled"}, {alone, "reported"}})
    db->Exec(bound,
             "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, modality, description, status) "
             "VALUES (?, ?, ?, 'usg', 'USG', ?)",
             visit, patient, item, status);
  const auto progress = radiology->packageProgress(bound, *db, visit);
  EXPECT_EQ(std::pair(progress.total, progress.back), std::pair(std::int64_t{3}, std::int64_t{2}));
  EXPECT_EQ(radiology->lineStatus(bound, *db, inPackage), "reported");
  EXPECT_EQ(radiology->cancelWaiting(bound, *db, inPackage), 1);
}

INSTANTIATE_TEST_SUITE_P(Both, RadiologyTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
