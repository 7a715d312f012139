/*
 * Tests the radiology module from its small text rules to whole studies on both databases. The
 * fixture sets up a clinic with a patient, a visit and a temporary folder; its helpers add
 * studies, sign reports and make chosen writes fail, and the tests then compare the rows with the
 * files on disk. Studies go out to machines through the worklist, and objects come back through
 * Receive, which files them under a study or leaves them in the inbox. The plain tests at the end
 * cover names, titles, accession numbers and wildcards without a database.
 */
#include "modules/radiology/radiology.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "core/viewstream.hpp"
#include "dicomenc/dicomenc.hpp"
#include "dicomnet/server.hpp"
#include "imaging/samples.hpp"
#include "domain/records.hpp"
#include "modules/documents/branding.hpp"
#include "realtime/hub.hpp"
#include "store/settings.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using test::Backend;

TEST(AsksPregnancy, AWomanOfChildbearingAgeOrUnknownAgeInAnyLetterCase) {
  // The ages 12 and 50 are both inside the range, 11 and 51 outside. An unknown age is asked about
  // for a woman, but an unknown sex is not.
  const std::tuple<std::string, std::optional<std::int64_t>, bool> cases[] = {
      {"female", 30, true},  {"Female", 30, true},  {"FEMALE", std::nullopt, true}, {"female", 12, true},
      {"female", 50, true},  {"female", 11, false}, {"female", 51, false},          {"male", 30, false},
      {"", std::nullopt, false}, {"other", 30, false}};
  for (const auto& [sex, age, asked] : cases) EXPECT_EQ(asksPregnancy(sex, age), asked) << sex << " " << age.value_or(-1);
}

// Sets the local time to Kolkata, because the count starts at a local midnight and the time passed
// in is UTC.
class WeeksOf : public test::InKolkata {};

TEST_F(WeeksOf, CountsWholeDaysFromTheLocalMidnightOfTheLMP) {
  const auto at = *ParseSQLTime("2026-03-10 18:29:00");  // 11:59 PM on 10 March in Kolkata
  // 1 December to 10 March is 99 days, which is 14 weeks and 1 day. An LMP after the local day, or
  // one that is not a full and real date, gives an empty text instead of an error.
  const std::tuple<std::string, std::string> cases[] = {
      {"2026-03-10", "0 weeks 0 days"}, {"2026-03-01", "1 weeks 2 days"}, {"2025-12-01", "14 weeks 1 days"},
      {"2026-03-11", ""},               {"2026-2-30", ""},                {"2026-02-30", ""},
      {"", ""},                         {"10/03/2026", ""}};
  for (const auto& [lmp, weeks] : cases) EXPECT_EQ(weeksOf(lmp, at), weeks) << lmp;
}

// Each test starts with a man of 40, one visit and a staff member who may report. The woman needed
// for ultrasound forms is added when scan() is first called.
class RadiologyTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    std::string tmpl = (fs::temp_directory_path() / "sv-radiology-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    // A path inside the temporary directory that is not created here, so a test must allow for it
    // not existing until something is stored.
    folder = fs::path(tmpl) / "lab-reports";
    branding = std::make_unique<Branding>(*db, (fs::path(tmpl) / "branding").string(), clock);
    radiology = std::make_unique<Radiology>(*db, hub, folder.string(), *branding, clock);
    db->Exec(bound, "UPDATE staff SET reports_radiology = 1 WHERE id = ?", staff);
    patient = db->InsertID(bound, "INSERT INTO patients (code, name, sex, age_years) VALUES ('P-1', 'Ravi', 'male', 40)");
    visit = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')", patient);
    by.id = staff;
  }
  void TearDown() override {
    // Radiology uses branding and the database by reference, so the order here is the reverse of
    // SetUp.
    radiology.reset();
    branding.reset();
    // The parent is the temporary directory itself, which holds the branding folder too.
    if (!folder.empty()) fs::remove_all(folder.parent_path());
    BothDatabases::TearDown();
  }
  // Writes the row directly, so a study can stand in any status without the steps that lead there.
  // Without a time, reported_at is NULL and not an empty text.
  std::int64_t study(const std::string& status, const std::string& reportedAt = "") {
    return db->InsertID(bound,
                        "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status, reported_at) "
                        "VALUES (?, ?, 'xray', 'Chest PA', ?, ?)",
                        visit, patient, status,
                        reportedAt.empty() ? std::optional<std::string>() : std::optional<std::string>(reportedAt));
  }
  // Saves and signs in one call. The study returned carries the report's number.
  Study sign(std::int64_t id) {
    return radiology->SaveReport(bound, id, by, {.findings = "Clear.", .impression = "Normal.", .sign = true});
  }

  // An ultrasound of a woman of 30, scanned by the staff member, who is PCPNDT-listed.
  std::int64_t scan() {
    db->Exec(bound, "UPDATE staff SET pcpndt_listed = 1 WHERE id = ?", staff);
    // The woman is added once and shared by later scans, so the code P-2 is not inserted twice. It
    // also means that woman is 0 until scan() has run.
    if (woman == 0)
      woman = db->InsertID(bound, "INSERT INTO patients (code, name, sex, age_years) VALUES ('P-2', 'Meena', 'female', 30)");
    return db->InsertID(bound,
                        "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status) "
                        "VALUES (?, ?, 'usg', 'USG obstetric', 'waiting')",
                        visit, woman);
  }
  FormF complete() const {
    return {.relativeName = "Ravi", .address = "12 MG Road", .mobile = "9876543210", .referredBy = "Dr Rao",
            .children = "One girl, 4", .lmp = "2026-06-01", .indication = "Dating", .sonologistId = staff};
  }
  // Makes every write of `table` of kind `event` fail, as a full disk would.
  void refuse(const std::string& table, const std::string& event) {
    // SQLite can refuse inside the trigger, while PostgreSQL needs a function for it. Both use the
    // fixed name "refuse", so a test can call this once.
    if (GetParam() == Backend::SQLite) {
      db->Exec(ctx, "CREATE TRIGGER refuse BEFORE " + event + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
      return;
    }
    hosted->super->Exec(ctx, "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                             "'BEGIN RAISE EXCEPTION ''disk full''; END'");
    hosted->super->Exec(ctx, "CREATE TRIGGER refuse BEFORE " + event + " ON " + table +
                                 " FOR EACH ROW EXECUTE FUNCTION refuse()");
  }

  // In UTC. Kolkata is five and a half hours ahead, so the local time is 13:44:55 on the same day.
  test::FakeClock clock{"2026-08-08 08:14:55"};
  // The hub's log lines are dropped.
  realtime::Hub hub{Logger([](std::string_view) {})};
  fs::path folder;
  std::unique_ptr<Branding> branding;
  std::unique_ptr<Radiology> radiology;
  std::int64_t patient = 0, visit = 0, woman = 0;
  Staff by;
};

TEST_P(RadiologyTest, ReportsSignedInOneMillisecondGetNumbersOfTheirOwn) {
  const auto a = sign(study("to_report"));
  const auto b = sign(study("to_report"));
  // The number is the local time: 20260808 for the day, 134455 for the time and 000 for the
  // milliseconds.
  EXPECT_EQ(a.number, "RD-20260808134455000");
  EXPECT_NE(a.number, b.number);
  // The second report falls on the same time, so its number must move away from the first yet keep
  // the form of 17 digits. Which number it gets is left open.
  EXPECT_TRUE(std::regex_match(b.number, std::regex(R"(RD-\d{17})"))) << b.number;
}

TEST_P(RadiologyTest, ThePatientIsToldOfStudiesReportedSinceTheDayBegan) {
  const auto today = sign(study("to_report"));
  study("reported", "2026-08-07 10:00:00");
  const auto done = study("done");
  // This is midnight of 8 August in Kolkata. The study reported at 10:00 UTC the day before falls
  // outside, and the one that is "done" has no report to tell of.
  const auto since = *ParseSQLTime("2026-08-07 18:30:00");
  const auto told = radiology->reportedSince(bound, *db, since);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::tie(told[0].id, told[0].patientName, told[0].description),
            std::tie(today.id, today.patientName, today.description));
  EXPECT_TRUE(radiology->reported(bound, *db, today.id));
  EXPECT_FALSE(radiology->reported(bound, *db, done));
}

// A study that carries a mock sample is a trial of the viewer: its patient is never told of it.
TEST_P(RadiologyTest, AStudyWithAMockImageIsNeverToldToThePatient) {
  const auto real = sign(study("to_report"));
  const auto tried = sign(study("to_report"));
  db->Exec(bound, "INSERT INTO radiology_images (study_id, stored_path, sop_uid, mock) VALUES (?, 'x.dcm', '1.2', 1)",
           tried.id);
  // The real study gets an image as well, so it is the mock mark that hides the other, not having
  // an image.
  db->Exec(bound, "INSERT INTO radiology_images (study_id, stored_path, sop_uid) VALUES (?, 'y.dcm', '1.3')", real.id);
  const auto told = radiology->reportedSince(bound, *db, *ParseSQLTime("2026-08-07 18:30:00"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, real.id);
  EXPECT_FALSE(radiology->reported(bound, *db, tried.id));
}

TEST_P(RadiologyTest, AFileWhoseRowIsNotRecordedIsNotKept) {
  const auto id = study("to_report");
  // The file's row is refused by a trigger, so the attempt fails at the database and anything
  // already written to disk must be taken away again.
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
    // Finding the text at position 0 means the message starts with it. What follows is the
    // database's own wording.
    EXPECT_EQ(std::string(e.what()).rfind("recording the image: ", 0), 0u) << e.what();
  }
  // The folder may never have been made, or been made and emptied; both mean that no file stayed.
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
  // Without a package the column is NULL, which makes an ordinary line on the same bill.
  auto line = [&](std::optional<std::int64_t> pkg) {
    return db->InsertID(bound,
                        "INSERT INTO invoice_items (invoice_id, package_id, description, category, unit_price_paise, "
                        "amount_paise) VALUES (?, ?, 'Line', 'package', 100, 100)",
                        bill, pkg);
  };
  const auto inPackage = line(package), alone = line(std::nullopt);
  // Four studies on the package's line, one in each status, and a reported one on the line outside
  // it.
  for (const auto& [item, status] : {std::pair{inPackage, "reported"}, {inPackage, "done"}, {inPackage, "waiting"},
                                     {inPackage, "cancelled"}, {alone, "reported"}})
    db->Exec(bound,
             "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, modality, description, status) "
             "VALUES (?, ?, ?, 'usg', 'USG', ?)",
             visit, patient, item, status);
  const auto progress = radiology->packageProgress(bound, *db, visit);
  // The total is 3: the cancelled study and the one outside the package are left out. Of these,
  // "reported" and "done" are back and "waiting" is not.
  EXPECT_EQ(std::pair(progress.total, progress.back), std::pair(std::int64_t{3}, std::int64_t{2}));
  EXPECT_EQ(radiology->lineStatus(bound, *db, inPackage), "reported");
  // Comes last because it changes the waiting study that the counts above rely on. The result is
  // the number of studies cancelled.
  EXPECT_EQ(radiology->cancelWaiting(bound, *db, inPackage), 1);
}

TEST_P(RadiologyTest, ANumberTakenOutOfTurnIsSteppedOverInTheSameSave) {
  // One form of the year whose number is the one the count gives next: the first attempt clashes.
  const auto taken = scan();
  // scan() ran in a statement of its own because it also sets woman. Within one call the order in
  // which arguments are worked out is not fixed, and woman could still be 0.
  db->Exec(bound,
           "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, children, "
           "lmp, indication) VALUES ('F-2026-0002', ?, ?, 'Ravi', 'Town', '9800000000', 'Dr Rao', 'None', "
           "'2026-06-01', 'Dating')",
           taken, woman);
  // The form is for a second study, and the count of one form proposes 0002 again before 0003 is
  // taken.
  const auto f = radiology->SaveFormF(bound, scan(), staff, complete());
  EXPECT_EQ(f.number, "F-2026-0003");
}

TEST_P(RadiologyTest, ANumberingThatFailsKeepsTheDraftAndWritesNoForm) {
  const auto id = scan();
  auto draft = complete();
  // Not a date, which a draft may hold, and unlike the form's own date, so the value read back
  // shows which of the two survived.
  draft.lmp = "sometime in June";
  radiology->SaveFormFDraft(bound, id, staff, draft);
  // Saving the form also removes the draft. With that refused, the whole save must be undone, the
  // numbered form included.
  refuse("form_f_drafts", "DELETE");
  EXPECT_THROW(radiology->SaveFormF(bound, id, staff, complete()), Error);
  const auto f = radiology->FormFFor(bound, id);
  // An empty number means that no form was issued and the draft is what came back.
  EXPECT_EQ(std::tie(f.number, f.lmp), std::tie("", "sometime in June"));
  EXPECT_TRUE(f.draft && *f.draft);
  std::int64_t forms = -1;
  db->QueryRow(bound, "SELECT COUNT(*) FROM form_f").scan(forms);
  EXPECT_EQ(forms, 0);
}

TEST_P(RadiologyTest, SettingsThatDoNotReadAreTheDefaults) {
  // A blank title becomes SORVANTILE. The port must be a whole positive number: "12a" is not read
  // as 12, and 99999999999, too large for a port, falls back to 11112 without an error.
  const std::tuple<std::string, std::string, std::string, int> cases[] = {
      {"", "", "SORVANTILE", 11112},       {"  ", "0", "SORVANTILE", 11112}, {"XR", "-5", "XR", 11112},
      {"XR", "abc", "XR", 11112},         {"XR", "12a", "XR", 11112},       {"XR", "4242", "XR", 4242},
      {"XR", "99999999999", "XR", 11112},
  };
  for (const auto& [ae, port, wantAE, wantPort] : cases) {
    store::putSetting(bound, store::On(*db), "dicom.ae", ae);
    store::putSetting(bound, store::On(*db), "dicom.port", port);
    EXPECT_EQ(radiology->aeAndPort(bound), std::make_pair(wantAE, wantPort)) << ae << " " << port;
  }
}

// A key without wildcards narrows the rows in the statement; every row the match would keep must
// still come back, names whose capitals only ICU knows among them.
TEST_P(RadiologyTest, AnExactKeyOffersWhatTheMatchOverEveryStudyWould) {
  // Names whose capitals differ in length or letter: ß becomes SS, the single character ﬁ becomes
  // FI, and the dotless ı becomes I, so that "IVAN" has to find two people. The codes have mixed
  // case for the same purpose.
  std::vector<std::pair<std::string, std::string>> people = {
      {"P-2", "Ravi Kumar"}, {"p-3", "ravi kumar"}, {"ST-1", "Straße"}, {"FI-1", "\uFB01rst"}, {"DOT-1", "ıvan"},
      {"TR-1", "Ivan"},      {"É-1", "Émile"},      {"DEV-1", "राम"}};
  // SQLite keeps whatever bytes it is given; PostgreSQL refuses a name that is not UTF-8.
  const bool strayBytes = GetParam() == Backend::SQLite;
  // The name ends in the first byte of a two-byte character.
  if (strayBytes) people.push_back({"BAD-1", "Ra\xC3"});
  for (const auto& [code, name] : people) {
    const auto p = db->InsertID(bound, "INSERT INTO patients (code, name, sex) VALUES (?, ?, 'male')", code, name);
    const auto v = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')", p);
    db->Exec(bound,
             "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status) "
             "VALUES (?, ?, 'xray', 'Chest PA', 'waiting')",
             v, p);
  }
  radiology->AddImagingDevice(bound, {.name = "X-ray room", .kind = "xray", .aeTitle = "XRAY1"}, by);
  // Asks as the machine XRAY1 with a patient's name and id as keys, and returns the codes of the
  // people offered. An empty key does not narrow.
  auto offered = [&](const std::string& name, const std::string& id) {
    using dicomenc::Elem;
    const Elem keys[] = {Elem(0x00100010, "PN", name), Elem(0x00100020, "LO", id)};
    std::set<std::string> codes;
    // Codes are looked for in the encoded answer as plain text. This works because no code in
    // people is part of another; keep it so when adding one.
    for (const auto& answer : radiology->worklistFor(bound, "XRAY1", dicomenc::Encode(keys, true), "1.2.840.10008.1.2.1"))
      for (const auto& [code, _] : people)
        if (answer.find(code) != std::string::npos) codes.insert(code);
    return codes;
  };
  // A "^" in the key stands for a space in the name. When both keys are given both must match, so
  // "RAVI KUMAR" with "P-2" leaves out p-3. "RAVI*" has a wildcard and must agree with the exact
  // key.
  std::vector<std::tuple<std::string, std::string, std::set<std::string>>> cases = {
      {"RAVI KUMAR", "", {"P-2", "p-3"}}, {"ravi^kumar", "", {"P-2", "p-3"}}, {"STRASSE", "", {"ST-1"}},
      {"FIRST", "", {"FI-1"}},            {"IVAN", "", {"DOT-1", "TR-1"}},   {"émile", "", {"É-1"}},
      {"राम", "", {"DEV-1"}},             {"", "p-3", {"p-3"}},              {"", "é-1", {"É-1"}},
      {"RAVI KUMAR", "P-2", {"P-2"}},     {"NOBODY", "", {}},                {"RAVI*", "", {"P-2", "p-3"}},
  };
  // The stray byte is kept as it is, while the letter before it still matches in either case.
  if (strayBytes) cases.push_back({"ra\xC3", "", {"BAD-1"}});
  for (const auto& [name, id, codes] : cases) EXPECT_EQ(offered(name, id), codes) << name << " / " << id;
}

// The intake and the worklist on the database's own statements (the hosted edition's are reached
// through the device agent, with no listener of its own).
TEST_P(RadiologyTest, AMachineIsOfferedItsStudiesAndItsObjectsAreFiledOrWait) {
  const auto id = study("waiting");
  radiology->AddImagingDevice(bound, {.name = "X-ray room", .kind = "xray", .aeTitle = "xray1"}, by);
  radiology->AddImagingDevice(bound, {.name = "Mock echo", .kind = "echo", .aeTitle = "ECHO1", .mock = true}, by);
  const auto answers = radiology->worklistFor(bound, "xray1", "", "1.2.840.10008.1.2.1");
  ASSERT_EQ(answers.size(), 1u);
  const auto root = radiology->studyUIDRoot(bound);
  EXPECT_EQ(root.rfind("2.25.", 0), 0u);
  // A study's UID is the clinic's root, a dot and the study's id.
  EXPECT_NE(answers[0].find(fmt::format("{}.{}", root, id)), std::string::npos);
  EXPECT_NE(answers[0].find(fmt::format("RAD-{} ", id)), std::string::npos);  // padded to an even length
  // A known machine with nothing to do gets an empty list, whereas a title that is not registered
  // is an error.
  EXPECT_TRUE(radiology->worklistFor(bound, "ECHO1", "", "1.2.840.10008.1.2").empty());
  EXPECT_THROW(radiology->worklistFor(bound, "NOPE", "", "1.2.840.10008.1.2"), Error);

  int sent = 0;
  auto received = [&](std::string accession) {
    dicomnet::Received in{.CallingAE = "xray1", .SOPInstance = "1.2.3." + std::to_string(++sent)};
    in.File = imaging::Sample("xray", "Ravi", "P-1", accession);
    radiology->Receive(bound, in);
  };
  // The accession number is matched in spite of its blanks and small letters, so the image goes to
  // the study and the inbox stays empty.
  received(fmt::format(" rad-{} ", id));
  EXPECT_EQ(radiology->Images(bound, id).size(), 1u);
  EXPECT_TRUE(radiology->inbox(bound).empty());
  // Well formed but without a study, so the object waits with the reason and the machine's name
  // instead of being refused.
  received("RAD-999999");
  const auto waiting = radiology->inbox(bound);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].why, "no study RAD-999999");
  EXPECT_EQ(waiting[0].device, "X-ray room");
  // Filing by hand must clear both the row and the file in the inbox folder.
  radiology->FileInbox(bound, waiting[0].id, id, false, by);
  EXPECT_TRUE(radiology->inbox(bound).empty());
  EXPECT_TRUE(fs::is_empty(folder / "dicom" / "inbox"));
}

TEST_P(RadiologyTest, AnInboxRowThatCannotBeWrittenFailsTheStoreAndKeepsNoFile) {
  radiology->AddImagingDevice(bound, {.name = "X-ray room", .kind = "xray", .aeTitle = "XRAY1"}, by);
  // The accession number below has no study, so the object is bound for the inbox, whose row
  // cannot be written.
  refuse("imaging_inbox", "INSERT");
  dicomnet::Received in{.CallingAE = "XRAY1", .SOPInstance = "1.2.3.4"};
  in.File = imaging::Sample("xray", "Ravi", "P-1", "RAD-999999");
  // The failure must reach the caller, as the machine would otherwise take the object as stored
  // while neither row nor file exists.
  EXPECT_THROW(radiology->Receive(bound, in), std::exception);
  EXPECT_TRUE(fs::is_empty(folder / "dicom" / "inbox"));
}

TEST_P(RadiologyTest, AnObjectThatCannotBeReadFailsTheStoreAndIsNotKept) {
  const auto object = imaging::Sample("xray", "Ravi", "P-1", "RAD-999999");
  // Plain text, nothing at all, and a sample cut off after 200 bytes.
  for (const auto& bytes : {std::string("not a DICOM object"), std::string(), object.substr(0, 200)}) {
    dicomnet::Received in{.CallingAE = "XRAY1", .SOPInstance = "../../1.2.3"};
    in.File = bytes;
    EXPECT_THROW(radiology->Receive(bound, in), std::exception) << bytes.size();
    EXPECT_TRUE(fs::is_empty(folder / "dicom" / "inbox"));
  }
  EXPECT_TRUE(radiology->inbox(bound).empty());
}

TEST_P(RadiologyTest, AMockMachineMadeRealLosesTheMockInItsName) {
  radiology->AddImagingDevice(bound, {.name = "Mock DX", .kind = "xray", .aeTitle = "M1", .mock = true}, by);
  radiology->AddImagingDevice(bound, {.name = "Mocked", .kind = "xray", .aeTitle = "M2", .mock = true}, by);
  // A copy taken before the change, so its ids and old titles stay usable while the machines are
  // altered in the loop.
  const auto page = radiology->ImagingSetupFor(bound, {}, false);
  for (const auto& d : page.devices) radiology->MakeImagingReal(bound, d.id, d.aeTitle + "R");
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& d : radiology->ImagingSetupFor(bound, {}, false).devices) names.emplace_back(d.name, d.aeTitle);
  // "Mock" goes when it is a word of its own at the start, so "Mock DX" becomes "DX". "Mocked"
  // merely begins with the same letters and stays.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"DX", "M1R"}, {"Mocked", "M2R"}}));
  EXPECT_THROW(radiology->MakeImagingReal(bound, page.devices[0].id, "M1R"), Error);  // real now: not found
}

INSTANTIATE_TEST_SUITE_P(Both, RadiologyTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

TEST(SamePatient, PassesTheStudysPatientByIDOrByEveryWordOfTheName) {
  struct Case {
    const char* name;
    const char* id;
    bool same;
  } cases[] = {
      {"SHARMA^RAVI", "", true},      {"SHARMA^RAV", "", true},   {"SHARMA^RAJ", "", false},
      {"KHAN^RAVI", "", false},       {"KHAN^ALI", "p-00042", true},  // the code in another case
      {"", "", true},                 {"", "P-00043", false},     {"Sharma, Ravi K.", "P-1", true},
      {"  ^  ", "", true},            {"SHARMA^RAVI", " P-00042 ", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(samePatient("Ravi Kumar Sharma", "P-00042", c.name, c.id), c.same) << c.name << " / " << c.id;
}

TEST(DownloadName, EndsInDotDcm) {
  // The last extension is replaced, not added to, and one that is already dcm in any case is kept.
  // The dot in "a.b/c" belongs to the folder and is left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"chest", "chest.dcm"}, {"IMG.DCM", "IMG.DCM"}, {"scan.v2.bin", "scan.v2.dcm"}, {"", ".dcm"},
      {"a.b/c", "a.b/c.dcm"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(downloadName(name), want) << name;
  // The replacement goes byte by byte: "^" gives one underscore and the é, two bytes in UTF-8,
  // gives two more, hence three at the end.
  EXPECT_EQ(safeFileName("1.2.840/x y^\u00e9"), "1.2.840_x_y___");
}

}  // namespace
}  // namespace sv::service

namespace sv::service {
namespace {

TEST(AETitleOf, TakesTitlesTrimmedInCapitals) {
  // Sixteen characters are the longest title taken. Blanks, tabs and line ends are trimmed from
  // both ends before the length counts.
  const std::pair<std::string, std::string> taken[] = {
      {" xray1 ", "XRAY1"}, {"x-ray_1", "X-RAY_1"}, {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"}, {"\tus\n", "US"}};
  for (const auto& [in, out] : taken) EXPECT_EQ(aeTitleOf(in), out) << in;
  // The seventeen letters are one too many. Inside a title a space, a dot, a slash or a letter
  // beyond ASCII is refused, not replaced.
  for (const auto* in : {"", "  ", "ABCDEFGHIJKLMNOPQ", "X RAY", "X.RAY", "X\u00c9", "a/b"}) {
    try {
      aeTitleOf(in);
      ADD_FAILURE() << "taken: " << in;
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrAETitle)) << in;
    }
  }
}

TEST(AccessionStudy, ReadsOnlyOurOwnAccessionNumbers) {
  // 0 means that the number is not ours, and so "RAD-0" is not a study either. Just digits may
  // follow the dash: a sign, a space or a trailing letter spoils it, and a number too long for 64
  // bits gives 0 rather than an exception.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"RAD-12", 12},  {" rad-12 ", 12}, {"RAD-", 0},      {"RAD-x", 0},   {"RAD-12a", 0}, {"HIS-12", 0},
      {"RAD--3", 0},   {"RAD-+3", 0},    {"RAD-0", 0},     {"", 0},        {"RAD- 12", 0},
      {"RAD-99999999999999999999", 0}};
  for (const auto& [in, id] : cases) EXPECT_EQ(accessionStudy(in), id) << in;
}

TEST(StudyModalityOf, MapsTheFilesModality) {
  // An empty answer means the modality fits neither kind of study. Letter case does not matter.
  const std::pair<std::string, std::string> cases[] = {{"CR", "xray"}, {"dx", "xray"}, {"MG", "xray"}, {"RF", "xray"},
                                                       {"DR", "xray"}, {"US", "usg"},   {"IVUS", "usg"}, {"MR", ""},
                                                       {"CT", ""},     {"", ""},        {"OT", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(studyModalityOf(in), out) << in;
}

TEST(Wildcard, MatchesTheWholeValueInCapitals) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"RAVI*", "Ravi Kumar Sharma", true},
      {"RAVI^KUMAR^SHARMA", "Ravi Kumar Sharma", true},
      {"ravi kumar sharm?", "Ravi Kumar Sharma", true},
      {"RAVI KUMAR SHARM??", "Ravi Kumar Sharma", false},
      {"RAVI", "Ravi Kumar Sharma", false},
      {"*SHARMA", "Ravi Kumar Sharma", true},
      {"*KUMAR*", "Ravi Kumar Sharma", true},
      {"R*I*A", "Ravi Kumar Sharma", true},
      {"", "anything", true},
      {" * ", "anything", true},
      {"R.VI*", "Ravi", false},
      {"(A)", "(a)", true},
      {"?", "", false},
      {"*", "", true},
      {"jos\u00e9", "JOS\u00c9", true},                          // ICU capitals beyond ASCII
      {"\u0930\u0935\u093f*", "\u0930\u0935\u093f \u0915\u0941\u092e\u093e\u0930", true},  // Devanagari
      {"\u0930?\u093f", "\u0930\u0935\u093f", true},            // one code point, not one byte
      {"*a*a*a*a*a*a*a*a*b", std::string(5000, 'a'), false},     // no exponential backtracking
  };
  // The last case has many stars and no "b" to end on; trying each way to share out 5000 letters
  // would never finish.
  for (const auto& [pattern, value, match] : cases) EXPECT_EQ(wildcard(pattern, value), match) << pattern;
}

}  // namespace
}  // namespace sv::service
