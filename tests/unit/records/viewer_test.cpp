/*
 * Checks the view of one finished lab report or radiology study: its values beside those of the
 * previous report, its files, who signed it, and whether it can be sent to the patient. The plain
 * functions for trends, file types and short times are tested first, without a database. The
 * viewer is then run against rows in a clinic database, real lab report storage, and two fakes
 * standing in for radiology studies and analyser histograms. The tests insert orders and results
 * first, attach files where needed, and then ask the viewer for the page by order or study id.
 */
#include "modules/records/viewer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/viewstream.hpp"
#include "domain/records.hpp"
#include "modules/lab/lab_reports.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

// The analyte is the same for every value made here, so two of them match by name unless a test
// renames one. An absent number or limit is passed as nullopt.
ViewValue value(std::optional<double> x, std::optional<double> low, std::optional<double> high, std::string text = "") {
  return ViewValue{.analyte = "Hb", .value = x, .text = std::move(text), .refLow = low, .refHigh = high};
}

// The trend compares two distances from the range, with zero for a value inside it. From 1.5 to
// 8.0 in the range 3.5 to 5.0, the distance grows from 2.0 below to 3.0 above, which is worse.
// Equal distances give no trend, whichever side they lie on. In the last case the previous value
// would be inside its own range and the trend would read worse; judged by the current range both
// lie 0.5 above, so there is none.
TEST(Compare, TheTrendFollowsHowFarEachValueLiesOutsideTheCurrentRange) {
  struct Case {
    std::string what;
    ViewValue current, previous;
    std::string trend;
  } cases[] = {
      {"leaving the range", value(5.5, 3.5, 5.0), value(4.0, 3.5, 5.0), "worse"},
      {"back towards the range", value(5.5, 3.5, 5.0), value(6.0, 3.5, 5.0), "better"},
      {"both inside", value(4.5, 3.5, 5.0), value(4.0, 3.5, 5.0), ""},
      {"equally far outside", value(5.5, 3.5, 5.0), value(3.0, 3.5, 5.0), ""},
      {"from below to further above", value(8.0, 3.5, 5.0), value(1.5, 3.5, 5.0), "worse"},
      {"an upper end only: low values are inside", value(1.0, std::nullopt, 5.0), value(0.1, std::nullopt, 5.0), ""},
      {"an upper end only: above it counts", value(6.0, std::nullopt, 5.0), value(5.5, std::nullopt, 5.0), "worse"},
      // The previous value is judged by the current range, not by its own.
      {"the current range rules", value(5.5, 3.5, 5.0), value(5.5, 3.5, 9.0), ""},
  };
  for (auto& c : cases) {
    // compare writes its findings into the current list, so each case gets a list of its own.
    std::vector<ViewValue> current{c.current};
    compare(current, {c.previous});
    // The cast turns the field into a plain string, so that it is compared with the expected text
    // as one.
    EXPECT_EQ(static_cast<const std::string&>(current[0].trend), c.trend) << c.what;
    // The previous number is carried over even when there is no trend to show.
    EXPECT_EQ(current[0].previous, c.previous.value) << c.what;
  }
}

TEST(Compare, MatchesAnalytesWhateverTheirCaseAndKeepsTextWithoutATrend) {
  // The first value has text but no number, so no distance can be worked out for it: it gets the
  // previous number and text, and an empty trend.
  std::vector<ViewValue> current{value(std::nullopt, 3.5, 5.0, "Nil"), value(9.0, 3.5, 5.0), value(4.0, 1, 2)};
  current[0].analyte = "Urine Sugar";
  current[1].analyte = "GLUCOSE";
  current[2].analyte = "First time";
  std::vector<ViewValue> previous{value(2.0, 3.5, 5.0, "Trace"), value(1.0, 3.5, 5.0), value(9.9, 3.5, 5.0)};
  previous[0].analyte = "urine sugar";
  previous[1].analyte = "glucose";
  // The choice shows in the trend as well: 1.0 lies 2.5 below the range, and against it the
  // current 4.0 above would be worse, not better.
  previous[2].analyte = "Glucose";  // the later of two with one name wins
  compare(current, previous);
  EXPECT_EQ(current[0].previous, 2.0);
  EXPECT_EQ(static_cast<const std::string&>(current[0].previousText), "Trace");
  EXPECT_TRUE(current[0].trend.empty());
  EXPECT_EQ(current[1].previous, 9.9);
  EXPECT_EQ(static_cast<const std::string&>(current[1].trend), "better");  // 4.9 above, now 4.0
  // An analyte with no match in the previous report is left without a previous number or text.
  EXPECT_FALSE(current[2].previous.has_value());
  EXPECT_TRUE(current[2].previousText.empty());
}

// The extension is read without regard to case, and just from the part after the last slash or
// backslash: in "scans.pdf/report" the dot belongs to a folder, so the name has no extension and
// gives "other".
TEST(FileType, ByTheLastExtensionOfTheName) {
  const std::map<std::string, std::string> cases = {
      {"SCAN.PDF", "pdf"},       {"x-ray.jpeg", "image"}, {"film.webp", "image"}, {"a.gif", "image"},
      {"slide.tiff", "other"},   {"noextension", "other"}, {"scans.pdf/report", "other"},
      {"scans.pdf\\report", "other"}, {"report.pdf.png", "image"}};
  for (const auto& [name, want] : cases) EXPECT_EQ(fileType(name), want) << name;
}

class ShortWhen : public test::InKolkata {};

// 08:14:55 UTC is 13:44:55 in Kolkata, shown without year or seconds. Both stored forms, with a
// blank or with T and Z, read the same, and a text that is no time comes back as it is.
TEST_F(ShortWhen, ReadsAStoredTimeInTheClinicsZone) {
  EXPECT_EQ(shortWhen("2026-08-08 08:14:55"), "8 Aug, 1:44 PM");
  EXPECT_EQ(shortWhen("2026-08-08T08:14:55Z"), "8 Aug, 1:44 PM");
  EXPECT_EQ(shortWhen("yesterday"), "yesterday");
}

// Keeps studies in a map that a test fills directly. An unknown id throws ErrNotFound, which is
// what the viewer's own not-found test relies on.
class FakeStudies final : public RadiologyStudies {
 public:
  std::map<std::int64_t, StudyRecord> studies;
  StudyRecord Study(const Ctx&, std::int64_t id) const override {
    auto s = studies.find(id);
    if (s == studies.end()) throw Error(ErrNotFound);
    return s->second;
  }
  // The map is walked in rising order of id, so the last match kept is the nearest earlier study
  // of the same patient and modality. The status is not looked at: a test that stores an
  // unreported earlier study would get it back.
  std::optional<std::int64_t> previousStudy(const Ctx&, std::int64_t id, const StudyRecord& study) const override {
    std::optional<std::int64_t> out;
    for (const auto& [other, s] : studies)
      if (other < id && s.patientId == study.patientId && s.modality == study.modality) out = other;
    return out;
  }
};

// Gives the same single histogram for any order, so a report shown without one was not filled from
// here.
class FakeHistograms final : public AnalyserHistograms {
 public:
  std::vector<HistogramView> histograms(const Ctx&, std::int64_t) const override {
    return {HistogramView{.which = "RBC", .channels = std::vector<std::int64_t>{1, 2, 3}}};
  }
};

// Holds the fakes as members beside the viewer built on them, so a test can change a study after
// SetUp and the viewer sees the change. They are declared before the viewer and so outlive it.
class ViewerTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    reports = std::make_unique<LabReports>(*db, (dir / "lab-reports").string(), clock);
    viewer = std::make_unique<Viewer>(*db, *reports, studies, histograms);
    doctor = addStaff("Dr Rao", "doctor");
    tech = addStaff("Lata", "lab");
    // The patient has both a phone and a recorded WhatsApp consent, so that a report can be sent
    // unless a test takes something away.
    patient = db->InsertID(ctx,
                           "INSERT INTO patients (code, name, sex, age_years, phone, whatsapp_consent_at) "
                           "VALUES ('P-1', 'Meena', 'female', 34, '9000000002', CURRENT_TIMESTAMP)");
    visit = db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')", patient);
    rate = db->InsertID(ctx, "INSERT INTO rate_items (code, name, category) VALUES ('CBC', 'CBC', 'lab')");
  }
  // A completed lab order of the rate item with one result of these values (analyte, number, range).
  std::int64_t completed(std::optional<std::int64_t> rateItem, const std::string& description,
                         const std::vector<std::tuple<std::string, std::optional<double>, double, double>>& values,
                         bool mock = false, const std::string& status = "completed") {
    // The times are fixed, with the order placed a day before its completion, so a test can tell
    // which of the two a date came from. The completion time is written whatever the status is.
    const auto order = db->InsertID(
        ctx,
        "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, ordered_by, ordered_at, released_at, "
        "completed_at, completed_by) VALUES (?, ?, 'lab', ?, ?, ?, '2026-08-07 04:00:00', "
        "'2026-08-07 04:00:00', '2026-08-08 08:14:55', ?)",
        visit, rateItem, description, status, doctor, tech);
    // The result is written for an unfinished order too, so an order in progress differs from a
    // completed one by its status and not by lacking values.
    const auto result = db->InsertID(
        ctx, "INSERT INTO lab_results (order_id, number, remarks, entered_by, mock) VALUES (?, 'LB-1', 'ok', ?, ?)",
        order, tech, mock);
    int i = 0;
    // A missing number is stored as NULL with the text "Nil"; a present one gets an empty text.
    // The rising sort order keeps the values in the order given.
    for (const auto& [analyte, x, low, high] : values)
      db->Exec(ctx,
               "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, ref_low, ref_high, "
               "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)",
               result, analyte, x, x ? "" : "Nil", low, high, i++);
    return order;
  }

  test::FakeClock clock{"2026-08-08 08:14:55"};
  FakeStudies studies;
  FakeHistograms histograms;
  std::unique_ptr<LabReports> reports;
  std::unique_ptr<Viewer> viewer;
  std::int64_t doctor = 0, tech = 0, patient = 0, visit = 0, rate = 0;
};

TEST_F(ViewerTest, ALabReportShowsThePreviousOneOfTheSameTestWithTrendsAndItsFiles) {
  const auto older = completed(rate, "CBC", {{"Hb", 4.0, 3.5, 5.0}});
  completed(std::nullopt, "Haemogram", {{"Hb", 9.0, 3.5, 5.0}});  // another test, off the rate card
  completed(std::nullopt, "CBC", {{"Hb", 4.0, 3.5, 5.0}}, false, "in_progress");  // not finished
  // "HB" is matched with the older "Hb" whatever the case. 5.5 lies 0.5 above the range and the
  // older 4.0 inside it, so the trend is worse. Had the haemogram's 9.0 been taken as the previous
  // value, it would be better.
  const auto order = completed(rate, "CBC", {{"HB", 5.5, 3.5, 5.0}, {"Sugar", std::nullopt, 0, 1}});
  // The contents are just the opening bytes that mark a PDF and a PNG.
  ViewStream pdf("%PDF"), png("\x89PNG\r\n\x1a\n");
  Staff lata{.id = tech};
  reports->Attach(ctx, order, "cbc.pdf", pdf, lata);
  reports->Attach(ctx, order, "cbc.png", png, lata);

  const auto v = viewer->Lab(ctx, order);
  EXPECT_EQ(v.kind, "lab");
  EXPECT_EQ(v.patientId, patient);
  EXPECT_EQ(v.ageSex, "34 F");
  // The day of completion, not the 7 August on which the test was ordered.
  EXPECT_EQ(v.date, "8 Aug 2026");
  EXPECT_EQ(v.signedAt, "8 Aug 2026, 1:44 PM");
  EXPECT_EQ(v.orderedBy, "Dr Rao");
  EXPECT_EQ(v.signedBy, "Lata");
  EXPECT_TRUE(v.pathologist.empty());
  ASSERT_EQ(v.values.size(), 2u);
  EXPECT_EQ(v.values[0].previous, 4.0);
  EXPECT_EQ(static_cast<const std::string&>(v.values[0].trend), "worse");
  EXPECT_FALSE(v.values[1].value.has_value());
  EXPECT_EQ(v.values[1].text, "Nil");
  ASSERT_EQ(v.files.size(), 2u);
  // Files are numbered within their order from 1, and that number ends the address.
  EXPECT_EQ(v.files[0].url, "/api/orders/" + std::to_string(order) + "/report/1");
  EXPECT_EQ(v.files[0].type, "pdf");
  EXPECT_EQ(v.files[1].type, "image");
  EXPECT_EQ(v.files[1].when, "8 Aug, 1:44 PM");
  // The staff member passed to Attach had an id and no name, so the name shown comes from the
  // stored staff row.
  EXPECT_EQ(v.files[1].by, "Lata");
  ASSERT_EQ(v.histograms.size(), 1u);
  // The previous report is a whole view of its own, but it stops there: it carries neither
  // histograms nor a further previous report, so one page does not pull in the patient's entire
  // history.
  ASSERT_EQ(v.previous.one.size(), 1u);
  EXPECT_EQ(v.previous.one[0].id, older);
  EXPECT_TRUE(v.previous.one[0].histograms.empty());
  EXPECT_TRUE(v.previous.one[0].previous.empty());
  EXPECT_TRUE(v.canSend);

  // The first report of the test has nothing before it.
  const auto first = viewer->Lab(ctx, older);
  EXPECT_TRUE(first.previous.empty());
  EXPECT_FALSE(first.values[0].previous.has_value());
  // In the JSON an absent previous report and a mock mark that is not set are left out altogether,
  // while an empty list of files is still written as [].
  const auto json = json::encode(first);
  EXPECT_EQ(json.find("\"previous\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"files\":[]"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"mock\""), std::string::npos) << json;
}

TEST_F(ViewerTest, AMockResultOrAPatientWithoutAPhoneCannotBeSent) {
  const auto mock = completed(rate, "CBC", {{"Hb", 4.0, 3.5, 5.0}}, true);
  const auto v = viewer->Lab(ctx, mock);
  EXPECT_EQ(v.mock, true);
  EXPECT_FALSE(v.canSend);
  // The same order is read before and after the phone is removed, so nothing but the phone can
  // account for the change.
  const auto real = completed(rate, "CBC", {{"Hb", 4.0, 3.5, 5.0}});
  EXPECT_TRUE(viewer->Lab(ctx, real).canSend);
  db->Exec(ctx, "UPDATE patients SET phone = '' WHERE id = ?", patient);
  EXPECT_FALSE(viewer->Lab(ctx, real).canSend);
}

TEST_F(ViewerTest, AnOrderWithoutAResultShowsItsOrderingDate) {
  // There is no result, doctor or completion here, so the date falls back to the ordering time:
  // 04:00 UTC is 9:30 in the morning of 7 August in Kolkata.
  const auto order = db->InsertID(ctx,
                                  "INSERT INTO orders (visit_id, kind, description, status, ordered_at, released_at) "
                                  "VALUES (?, 'lab', 'TSH', 'in_progress', '2026-08-07 04:00:00', CURRENT_TIMESTAMP)",
                                  visit);
  const auto v = viewer->Lab(ctx, order);
  EXPECT_EQ(v.date, "7 Aug 2026");
  EXPECT_TRUE(v.values.empty() && v.remarks.empty() && v.signedBy.empty() && v.signedAt.empty());
  EXPECT_TRUE(v.files.empty());
  // A procedure is a real order but not a lab one, and asking for it as a lab report gives the
  // same not-found error as an id that does not exist.
  const auto procedure = db->InsertID(ctx,
                                      "INSERT INTO orders (visit_id, kind, description, status, released_at) "
                                      "VALUES (?, 'procedure', 'Dressing', 'in_queue', CURRENT_TIMESTAMP)",
                                      visit);
  EXPECT_TRUE(test::thrown([&] { viewer->Lab(ctx, procedure); }, ErrNotFound).first);
  EXPECT_TRUE(test::thrown([&] { viewer->Lab(ctx, 999); }, ErrNotFound).first);
}

TEST_F(ViewerTest, ARadiologyStudyShowsOnlyOnceReported) {
  // The three studies are copies of this one and differ in status alone, so any difference in what
  // is shown comes from the status.
  StudyRecord base{.patientId = patient, .patientName = "Meena", .modality = "XR", .description = "Chest",
                   .reportedBy = "Dr Sen", .reportedAt = "8 Aug 2026, 1:44 PM",
                   .files = {{.number = 1, .name = "film.JPG", .when = "8 Aug, 1:44 PM", .by = "Ravi"}}};
  auto reported = base, done = base, waiting = base;
  reported.status = "reported";
  done.status = "done";
  waiting.status = "to_report";
  studies.studies = {{3, reported}, {5, done}, {7, waiting}};

  // A study still waiting for its report is refused with its own error, while an unknown id is
  // plainly not found.
  EXPECT_EQ(test::refusal([&] { viewer->Radiology(ctx, 7); }, &ErrStudyMoved),
            "that study is not at that step any more — the worklist has moved on");
  EXPECT_TRUE(test::thrown([&] { viewer->Radiology(ctx, 9); }, ErrNotFound).first);
  const auto v = viewer->Radiology(ctx, 5);
  EXPECT_EQ(v.kind, "radiology");
  // A study that is done but not reported can be opened, yet shows no signature, even though the
  // record holds a reporter's name and time.
  EXPECT_TRUE(v.signedBy.empty() && v.signedAt.empty());
  ASSERT_EQ(v.files.size(), 1u);
  EXPECT_EQ(v.files[0].url, "/api/radiology/5/images/1");
  EXPECT_EQ(v.files[0].type, "image");
  // Study 3 is the nearest lower id with the same patient and modality. Its status is reported, so
  // its signature is shown.
  ASSERT_EQ(v.previous.one.size(), 1u);
  EXPECT_EQ(v.previous.one[0].signedBy, "Dr Sen");
  EXPECT_TRUE(v.canSend);

  // Mock images alone are enough to stop the sending; the patient's phone and consent are
  // unchanged.
  studies.studies[5].mockImages = true;
  EXPECT_FALSE(viewer->Radiology(ctx, 5).canSend);
  // Looking up the patient does not throw: an unknown study or an unknown kind gives 0, so a
  // caller must check for 0 before using the id.
  EXPECT_EQ(viewer->PatientOf(ctx, "radiology", 5), patient);
  EXPECT_EQ(viewer->PatientOf(ctx, "radiology", 9), 0);
  EXPECT_EQ(viewer->PatientOf(ctx, "dental", 5), 0);
}

}  // namespace
}  // namespace sv::service
