// The patient summary's texts: stored days written for people, and a record written out as the
// sheet's lines (points kept to the last six, flags shown unless normal, bills off the timeline).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/time.hpp"
#include "modules/records/patient_summary.hpp"
#include "modules/records/reads.hpp"

namespace sv::service {
namespace {

using ::testing::ElementsAre;

// Feeds hand-filled patient records to the summary builder and compares the text of the sheet it
// returns, with no database involved. Each test fills the one part of the record it is about,
// calls summarySheet with a fixed moment, and pulls the labels and values out of the resulting
// lines to compare them in order. The expected clock times hold in Kolkata time, so the fixture
// sets the process time zone before each test.
class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
  }
  // Dereferences the parsed time unchecked, so the text must be a valid stored UTC time.
  static Time at(const char* utc) { return *ParseSQLTime(utc); }
  // Picks one text field from every line through a pointer to member, so that labels and values
  // share one loop and keep the order of the lines.
  static std::vector<std::string> column(const std::vector<pdf::SummaryLine>& lines,
                                         std::string pdf::SummaryLine::*field) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.*field);
    return out;
  }
  static std::vector<std::string> labels(const std::vector<pdf::SummaryLine>& lines) {
    return column(lines, &pdf::SummaryLine::Label);
  }
  static std::vector<std::string> values(const std::vector<pdf::SummaryLine>& lines) {
    return column(lines, &pdf::SummaryLine::Value);
  }
};

// A text is rewritten only when it is exactly a real calendar day in year-month-day form with
// two-digit month and day. Anything else, such as a day with a time after it or 30 February, comes
// back unchanged, so no stored text is lost from the sheet.
TEST_F(Summary, PrintedDayWritesOnlyAStoredDate) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-03-05", "5 Mar 2026"},
      {"2026-12-31", "31 Dec 2026"},
      {"2026-03-05 10:30:00", "2026-03-05 10:30:00"},
      {"2026-03-05T10:30:00+05:30", "2026-03-05T10:30:00+05:30"},
      {"2026-02-30", "2026-02-30"},  // no such day
      {"2026-3-5", "2026-3-5"},
      {"05-03-2026", "05-03-2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printedDay(c.in), c.out) << c.in;
}

// Kolkata is 5:30 ahead of UTC: 09:37 becomes 15:07, printed as 3:07 PM, and 18:35 on 4 March
// becomes 00:05 on 5 March. Midnight and noon both print as 12, told apart by AM and PM.
TEST_F(Summary, PrintedIsTheLocalDayAndTwelveHourClock) {
  struct Case {
    const char* utc;
    std::string printed;
  } cases[] = {
      {"2026-03-05 09:37:00", "5 Mar 2026, 3:07 PM"},
      {"2026-03-04 18:35:00", "5 Mar 2026, 12:05 AM"},  // already the next day in the clinic
      {"2026-03-05 06:30:00", "5 Mar 2026, 12:00 PM"},
  };
  // An empty record is enough here, because the printed time comes from the moment passed in.
  for (const auto& c : cases) EXPECT_EQ(summarySheet(PatientRecord{}, {}, at(c.utc)).Printed, c.printed) << c.utc;
}

TEST_F(Summary, StandingFactsComeFromThePatient) {
  PatientRecord r;
  r.patient.name = "सुनीता देवी";
  r.patient.code = "P-000007";
  r.patient.ageYears = 34;
  r.patient.sex = "female";
  r.patient.phone = "9845012345";
  r.patient.bloodGroup = "B+";
  r.patient.allergies = "Penicillin";
  r.patient.conditions = "Diabetes";
  r.visits = 3;
  pdf::Paper paper;
  paper.ClinicName = "Asha Clinic";
  const auto s = summarySheet(r, paper, at("2026-03-05 09:37:00"));
  EXPECT_EQ(s.Paper.ClinicName, "Asha Clinic");
  EXPECT_EQ(s.PatientName, "सुनीता देवी");
  EXPECT_EQ(s.PatientCode, "P-000007");
  EXPECT_EQ(s.AgeSex, "34 F");
  EXPECT_EQ(s.Phone, "9845012345");
  EXPECT_EQ(s.BloodGroup, "B+");
  EXPECT_EQ(s.Allergies, "Penicillin");
  EXPECT_EQ(s.Chronic, "Diabetes");
  EXPECT_EQ(s.Visits, 3);
  // With nothing recorded the four lists stay empty; no placeholder lines are made up for them.
  EXPECT_TRUE(s.Problems.empty() && s.Medicines.empty() && s.Results.empty() && s.Timeline.empty());
}

TEST_F(Summary, ProblemsShowTheCountAndDaysOnlyWhenSeenMoreThanOnce) {
  PatientRecord r;
  // Each entry holds the diagnosis, how often it was seen, and the first and last day. Viral fever
  // was seen once, so its value is the bare day.
  r.problems = {{"Hypertension", 3, "2026-03-01", "2026-03-15"},
                {"Asthma", 2, "2026-01-02", "2026-02-03"},
                {"Viral fever", 1, "2026-03-10", "2026-03-10"}};
  const auto s = summarySheet(r, {}, at("2026-03-20 04:00:00"));
  EXPECT_THAT(labels(s.Problems), ElementsAre("Hypertension", "Asthma", "Viral fever"));
  EXPECT_THAT(values(s.Problems),
              ElementsAre("3 times, 1 Mar 2026 — 15 Mar 2026", "2 times, 2 Jan 2026 — 3 Feb 2026", "10 Mar 2026"));
}

TEST_F(Summary, MedicinesLeaveOutWhatIsNotRecorded) {
  PatientRecord r;
  // The order on the sheet differs from the order of these fields: dose line, note, day, then
  // prescriber. Cetirizine has just a day, and its value must show no stray separators around it.
  r.medicines = {{"Paracetamol", 2, "2026-03-05", "500 mg · twice a day · 5 days", "Dr Rao", "after food"},
                 {"Cetirizine", 1, "2026-02-01", "", "", ""}};
  const auto s = summarySheet(r, {}, at("2026-03-20 04:00:00"));
  EXPECT_THAT(labels(s.Medicines), ElementsAre("Paracetamol", "Cetirizine"));
  EXPECT_THAT(values(s.Medicines),
              ElementsAre("500 mg · twice a day · 5 days · after food · 5 Mar 2026 · Dr Rao", "1 Feb 2026"));
}

TEST_F(Summary, ResultsShowTheLastSixPointsInShortestFormWithTheirFlags) {
  PatientRecord r;
  auto& glucose = r.trends["glucose"];
  // The values rise by 0.1 a day, so each printed number tells which day it came from. Of the
  // eight, 4.1 and 4.2 are the oldest and drop out, leaving 4.3 to 4.8.
  const double readings[] = {4.1, 4.2, 4.3, 4.4, 4.5, 4.6, 4.7, 4.8};
  for (int day = 1; day <= 8; ++day)
    glucose.push_back({fmt::format("2026-03-{:02d}", day), readings[day - 1], day == 7 ? "high" : "normal"});
  // Numbers print without needless digits: 12 has no decimals, while very large and very small
  // values turn to exponent form, 1.5e+06 and 1e-05. The empty flag on the first point prints no
  // brackets, just as a normal one does.
  r.trends["WBC"] = {{"2026-03-05", 1.5e6, ""}, {"2026-03-06", 0.00001, "low"}, {"2026-03-07", 12, "critical"}};
  const auto s = summarySheet(r, {}, at("2026-03-20 04:00:00"));
  // Byte order: capitals before small letters.
  EXPECT_THAT(labels(s.Results), ElementsAre("WBC", "glucose"));
  EXPECT_THAT(values(s.Results),
              ElementsAre("1.5e+06 on 5 Mar 2026, 1e-05 on 6 Mar 2026 (low), 12 on 7 Mar 2026 (critical)",
                          "4.3 on 3 Mar 2026, 4.4 on 4 Mar 2026, 4.5 on 5 Mar 2026, 4.6 on 6 Mar 2026, "
                          "4.7 on 7 Mar 2026 (high), 4.8 on 8 Mar 2026"));
}

TEST_F(Summary, TimelineKeepsItsKindsAndOrderAndFlagsALabTitle) {
  PatientRecord r;
  // Sets the five fields these lines are made from and leaves the rest of the entry at its
  // defaults.
  auto entry = [](std::string kind, std::string when, std::string title, std::string detail, std::string flag) {
    TimelineEntry e;
    e.kind = std::move(kind);
    e.when = std::move(when);
    e.title = std::move(title);
    e.detail = std::move(detail);
    e.flag = std::move(flag);
    return e;
  };
  // Nine entries go in and seven lines come out: besides the bill, the vaccine is missing too, as
  // its kind is not among those the timeline prints. The others keep the order given.
  r.timeline = {entry("bill", "2026-03-07", "INV-0001", "30000", "paid"),
                entry("lab", "2026-03-07", "CBC", "Hb 9.1", "low"),
                entry("lab", "2026-03-06", "Lipid profile", "", "normal"),
                entry("consultation", "2026-03-05", "Dr Rao", "Viral fever", ""),
                entry("prescription", "2026-03-05", "Dr Rao", "Paracetamol 500 mg", ""),
                entry("procedure", "2026-03-04", "", "Dressing", ""),
                entry("radiology", "2026-03-03", "Chest X-ray", "", ""),
                entry("stay", "2026-03-02", "Admission", "Ward A", ""),
                entry("vaccine", "2026-03-01", "BCG", "", "")};
  const auto s = summarySheet(r, {}, at("2026-03-20 04:00:00"));
  EXPECT_THAT(labels(s.Timeline), ElementsAre("7 Mar 2026 · Lab", "6 Mar 2026 · Lab", "5 Mar 2026 · Consultation",
                                              "5 Mar 2026 · Prescription", "4 Mar 2026 · Procedure",
                                              "3 Mar 2026 · Radiology", "2 Mar 2026 · Stay"));
  // The title and the detail are joined by a dash only when both are there: the procedure has no
  // title and prints its detail alone, while the X-ray has no detail and prints its title alone.
  // The low flag follows the title, before the dash.
  EXPECT_THAT(values(s.Timeline), ElementsAre("CBC (low) — Hb 9.1", "Lipid profile", "Dr Rao — Viral fever",
                                              "Dr Rao — Paracetamol 500 mg", "Dressing", "Chest X-ray",
                                              "Admission — Ward A"));
}

}  // namespace
}  // namespace sv::service
