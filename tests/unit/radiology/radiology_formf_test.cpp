/*
 * Checks how the weeks of a pregnancy are counted from a date, and how a Form F is numbered and
 * saved on SQLite and PostgreSQL. The fixture builds Branding and Radiology over a temporary
 * folder and adds a patient and a visit; scan() then adds an ultrasound study and complete()
 * supplies a form that can be saved. A trigger set by refuse() makes a chosen write fail partway
 * through a save, and the test reads the draft and the forms back afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "domain/records.hpp"
#include "modules/documents/branding.hpp"
#include "modules/radiology/radiology.hpp"
#include "realtime/hub.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using test::Backend;

class WeeksOf : public test::InKolkata {};

TEST_F(WeeksOf, CountsWholeDaysFromTheLocalMidnightOfTheLMP) {
  const auto at = *ParseSQLTime("2026-03-10 18:29:00");  // 11:59 PM on 10 March in Kolkata
  // From 1 March to 10 March is 9 days, 1 week and 2 days; from 1 December it is 99, 14 weeks and
  // 1 day. 11 March is still a minute away in Kolkata, so it gives nothing, as do dates that do
  // not exist or are written otherwise.
  const std::tuple<std::string, std::string> cases[] = {
      {"2026-03-10", "0 weeks 0 days"}, {"2026-03-01", "1 weeks 2 days"}, {"2025-12-01", "14 weeks 1 days"},
      {"2026-03-11", ""},               {"2026-2-30", ""},                {"2026-02-30", ""},
      {"", ""},                         {"10/03/2026", ""}};
  for (const auto& [lmp, weeks] : cases) EXPECT_EQ(weeksOf(lmp, at), weeks) << lmp;
}

class FormFTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skipped test has no database, so nothing below may run.
    if (IsSkipped()) return;
    std::string tmpl = (fs::temp_directory_path() / "sv-formf-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    folder = tmpl;
    branding = std::make_unique<Branding>(*db, (folder / "branding").string(), clock);
    radiology = std::make_unique<Radiology>(*db, hub, (folder / "lab-reports").string(), *branding, clock);
    db->Exec(bound, "UPDATE staff SET reports_radiology = 1, pcpndt_listed = 1 WHERE id = ?", staff);
    patient = db->InsertID(bound, "INSERT INTO patients (code, name, sex, age_years) VALUES ('P-1', 'Meena', 'female', 30)");
    visit = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')", patient);
  }
  void TearDown() override {
    // Radiology was given references to branding and the database, so it goes first and the
    // database last.
    radiology.reset();
    branding.reset();
    if (!folder.empty()) fs::remove_all(folder);
    BothDatabases::TearDown();
  }
  std::int64_t scan() {
    return db->InsertID(bound,
                        "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status) "
                        "VALUES (?, ?, 'usg', 'USG obstetric', 'waiting')",
                        visit, patient);
  }
  FormF complete() const {
    return {.relativeName = "Ravi", .address = "12 MG Road", .mobile = "9876543210", .referredBy = "Dr Rao",
            .children = "One girl, 4", .lmp = "2026-06-01", .indication = "Dating", .sonologistId = staff};
  }
  // Makes every write of `table` of kind `event` fail, as a full disk would.
  void refuse(const std::string& table, const std::string& event) {
    if (GetParam() == Backend::SQLite) {
      db->Exec(ctx, "CREATE TRIGGER refuse BEFORE " + event + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
      return;
    }
    // PostgreSQL triggers call a function, so one is made first. Its body is a quoted string,
    // hence the doubled quotes.
    hosted->super->Exec(ctx, "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                             "'BEGIN RAISE EXCEPTION ''disk full''; END'");
    hosted->super->Exec(ctx, "CREATE TRIGGER refuse BEFORE " + event + " ON " + table +
                                 " FOR EACH ROW EXECUTE FUNCTION refuse()");
  }

  test::FakeClock clock{"2026-08-08 08:14:55"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  fs::path folder;
  std::unique_ptr<Branding> branding;
  std::unique_ptr<Radiology> radiology;
  std::int64_t patient = 0, visit = 0;
};

TEST_P(FormFTest, ANumberTakenOutOfTurnIsSteppedOverInTheSameSave) {
  // One form of the year whose number is the one the count gives next: the first attempt clashes.
  db->Exec(bound,
           "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, children, "
           "lmp, indication) VALUES ('F-2026-0002', ?, ?, 'Ravi', 'Town', '9800000000', 'Dr Rao', 'None', "
           "'2026-06-01', 'Dating')",
           scan(), patient);
  // The second scan() is a new study, as the first already has the clashing form. One form on
  // record makes 0002 the next number, and the retry gives 0003.
  const auto f = radiology->SaveFormF(bound, scan(), staff, complete());
  EXPECT_EQ(f.number, "F-2026-0003");
}

TEST_P(FormFTest, ANumberingThatFailsKeepsTheDraftAndWritesNoForm) {
  const auto id = scan();
  auto draft = complete();
  // Differs from complete(), so the date read back tells the draft from the form.
  draft.lmp = "sometime in June";
  radiology->SaveFormFDraft(bound, id, staff, draft);
  // Lets the save get as far as removing the draft, so the form's own row has to be undone.
  refuse("form_f_drafts", "DELETE");
  EXPECT_THROW(radiology->SaveFormF(bound, id, staff, complete()), Error);
  const auto f = radiology->FormFFor(bound, id);
  EXPECT_EQ(std::tie(f.number, f.lmp), std::tie("", "sometime in June"));
  EXPECT_TRUE(f.draft && *f.draft);
  // Starts at -1 so that a 0 can only come from the query.
  std::int64_t forms = -1;
  db->QueryRow(bound, "SELECT COUNT(*) FROM form_f").scan(forms);
  EXPECT_EQ(forms, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, FormFTest, ::testing::Values(Backend::SQLite, Backend::Postgres), test::backendName);

}  // namespace
}  // namespace sv::service
