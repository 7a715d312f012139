// The discharge summary on both databases: what is drawn from the stay, the lifecycle of drafts,
// signings and corrections with their stay events, the checks that refuse with nothing written,
// the review date carried to the consultation, the stay view's state and two first saves at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/ctx.hpp"
#include "modules/inpatient/summary.hpp"
#include "modules/wards/admissions.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "unit/wards/stays_fixture.hpp"

namespace sv::service {
namespace {

using sv::test::Backend;

class Summary : public test::WardStays {
 protected:
  // A skip raised in the base SetUp returns only from that function, so IsSkipped has to be
  // checked here before db and stays are used.
  void SetUp() override {
    WardStays::SetUp();
    if (IsSkipped()) return;
    summaries = std::make_unique<DischargeSummaries>(*db, nullptr);
    state = std::make_unique<SummaryRecords>(*db, records);
    // Connects the summary records to stays before the first admission; the tests later read
    // summaryStatus and the checklist back through stays->Stay.
    stays->WithRecords(*state);
    stay = admit(0);
  }

  // Admits a new patient to the given bed, so a second stay in one test needs another index. The
  // reason is written straight into the row, because the summary draws its admission diagnosis
  // from there.
  std::int64_t admit(int bedIndex) {
    const auto s = stays->Admit(bound, input(patient(), bed(bedIndex)), by);
    db->Exec(bound, "UPDATE admissions SET reason = 'Fever for five days' WHERE id = ?", s.id);
    return s.id;
  }
  // Consultations, orders and radiology studies hang on the visit, while invoices, medicine orders
  // and summaries hang on the admission, so tests need both ids.
  std::int64_t visitOf(std::int64_t stayId) {
    std::int64_t v = 0;
    db->QueryRow(bound, "SELECT visit_id FROM admissions WHERE id = ?", stayId).scan(v);
    return v;
  }
  // Reads a single integer from a query with one parameter; it serves for plain lookups such as
  // patient_id as well as for counts.
  std::int64_t count(const std::string& sql, std::int64_t arg) {
    std::int64_t n = 0;
    db->QueryRow(bound, sql, arg).scan(n);
    return n;
  }
  // Takes the highest id as the latest event. It looks only at the fixture's own stay, so it tells
  // nothing about a second admission made within a test.
  std::string lastEvent() {
    std::string text;
    db->QueryRow(bound,
                 "SELECT text FROM stay_events WHERE admission_id = ? AND kind = 'summary' ORDER BY id DESC LIMIT 1",
                 stay)
        .scan(text);
    return text;
  }
  // Holds enough to be signed as it stands: a diagnosis, a condition and a kind that needs no
  // further field. Tests blank or change one field to reach a refusal. The review date is left
  // empty on purpose, since a date would also touch the consultation.
  static DischargeSummary ready() {
    return {.kind = "discharge", .diagnosis = "Typhoid fever", .icdCode = "A01.0", .condition = "Stable",
            .advice = "Soft diet"};
  }
  // Turns a call into text, "ok" or the exception's message, so that success and refusal can be
  // compared in one expression against an error's text.
  static std::string outcome(const std::function<void()>& f) {
    try {
      f();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Keeps the order in which the service returns the versions, so a comparison also checks that
  // the newest comes first.
  static std::vector<std::string> shown(const StaySummary& s) {
    std::vector<std::string> out;
    for (const auto& v : s.versions) out.push_back(std::to_string(v.version) + " " + v.status);
    return out;
  }

  std::unique_ptr<DischargeSummaries> summaries;
  std::unique_ptr<SummaryRecords> state;
  std::int64_t stay = 0;
};

TEST(LabNumber, TwoDecimalsWithoutTrailingZerosOrPoint) {
  struct Case {
    double v;
    const char* text;
  };
  // Rounding comes before trimming: 7.504 becomes 7.50 and then 7.5. Only zeros after the point
  // may go, so 10 stays 10. A value that rounds to zero from below must not show as -0, and a
  // large one must not turn into exponent form.
  const Case cases[] = {{7.5, "7.5"},   {12.0, "12"}, {0.0, "0"},       {10.0, "10"},   {7.504, "7.5"},
                        {7.567, "7.57"}, {-1.2, "-1.2"}, {100.05, "100.05"}, {-0.001, "0"}, {1234567.0, "1234567"}};
  for (const auto& c : cases) EXPECT_EQ(labNumber(c.v), c.text) << c.v;
}

TEST_P(Summary, NothingStoredIsDrawnFromTheStayAndReadingStoresNothing) {
  const auto visit = visitOf(stay);
  db->Exec(bound,
           "INSERT INTO consultations (visit_id, doctor_id, complaint, examination, diagnosis, icd_code, advice, "
           "review_on) VALUES (?, ?, 'Fever', 'Pallor, splenomegaly', 'Enteric fever', 'A01.0', 'Rest', '2026-03-20')",
           visit, doctor);
  // A CBC and a second result of it, then another test; a result without values.
  const auto result = [&](const std::string& test, const std::string& at) {
    // Every order is released on 5 March whatever its result's date, so the dates expected in the
    // text can only come from completed_at: Widal shows 7 Mar.
    const auto o = db->InsertID(bound,
                                "INSERT INTO orders (visit_id, kind, description, status, released_at) "
                                "VALUES (?, 'lab', ?, 'completed', ?)",
                                visit, test, local("2026-03-05 08:00"));
    // The id returned is that of the result, not of the order, because the values are attached to
    // the result.
    return db->InsertID(bound, "INSERT INTO lab_results (order_id, completed_at) VALUES (?, ?)", o, local(at));
  };
  const auto value = [&](std::int64_t r, const char* analyte, std::optional<double> num, const char* text,
                         const char* unit, const char* flag, int sort) {
    db->Exec(bound,
             "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, unit, flag, sort_order) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             r, analyte, num, text, unit, flag, sort);
  };
  const auto cbc = result("CBC", "2026-03-05 09:00");
  // WBC is inserted before Hb but has the higher sort_order, so the expected "Hb, WBC" shows that
  // sort_order decides and not the order of insertion.
  value(cbc, "WBC", 12.0, "", "", "normal", 2);
  value(cbc, "Hb", 7.50, "", "mg/dL", "high", 1);
  const auto cbc2 = result("CBC", "2026-03-06 09:00");
  // The second CBC gets no line of its own: its platelets are joined to the first one's line,
  // under the first date.
  value(cbc2, "Platelets", 1.5, "", "lakh", "low", 1);
  const auto widal = result("Widal", "2026-03-07 09:00");
  // Without a number the text is shown instead. The normal flag is not printed, unlike high and
  // low.
  value(widal, "O", std::nullopt, "1:160", "", "normal", 1);
  result("Blood culture", "2026-03-08 09:00");
  // One pending and one cancelled do not show.
  db->Exec(bound,
           "INSERT INTO orders (visit_id, kind, description, status, released_at) VALUES (?, 'lab', 'LFT', "
           "'in_queue', ?)",
           visit, local("2026-03-05 08:00"));

  const auto patientId = count("SELECT patient_id FROM admissions WHERE id = ?", stay);
  // The second study already has an impression but is still to be reported, so its "not yet" must
  // stay out of the summary.
  db->Exec(bound,
           "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status, impression, "
           "reported_at) VALUES (?, ?, 'usg', 'USG abdomen', 'reported', 'Splenomegaly', ?), "
           "(?, ?, 'xray', 'Chest', 'to_report', 'not yet', NULL)",
           visit, patientId, local("2026-03-05 11:00"), visit, patientId);
  db->Exec(bound,
           "INSERT INTO orders (visit_id, kind, description, status, released_at) VALUES (?, 'procedure', "
           "'Lumbar puncture', 'completed', ?), (?, 'procedure', 'Dressing', 'in_queue', ?)",
           visit, local("2026-03-05 08:00"), visit, local("2026-03-05 08:00"));

  // Two bill lines of one medicine and one of another were dispensed; a line not dispensed is not.
  const auto medicine = db->InsertID(bound, "INSERT INTO medicines (name) VALUES ('Paracetamol')");
  const auto batch = db->InsertID(
      bound, "INSERT INTO medicine_batches (medicine_id, batch_no, expiry) VALUES (?, 'B1', '2027-01')", medicine);
  const auto invoice = db->InsertID(
      bound, "INSERT INTO invoices (number, patient_id, admission_id) VALUES ('INV-1', ?, ?)", patientId, stay);
  // Bills an item and, only if asked, records that it was dispensed. All lines share one medicine
  // id and differ in description, so the expected treatment shows that lines are told apart by
  // their wording: 6 and 4 of Paracetamol make 10, with Ceftriaxone kept separate.
  const auto line = [&](const char* what, int qty, bool dispensed) {
    const auto item = db->InsertID(bound,
                                   "INSERT INTO invoice_items (invoice_id, medicine_id, description, category, qty, "
                                   "unit_price_paise, amount_paise) VALUES (?, ?, ?, 'pharmacy', ?, 100, ?)",
                                   invoice, medicine, what, qty, qty * 100);
    if (dispensed)
      db->Exec(bound, "INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, ?)", item,
               medicine, batch, qty);
  };
  line("Tab. Paracetamol 500 mg", 6, true);
  line("Inj. Ceftriaxone 1 g", 2, true);
  line("Tab. Paracetamol 500 mg", 4, true);
  line("Syp. Not given", 1, false);

  // With no version stored, Get builds the summary afresh and marks it "new", with the number the
  // first save would get and without an id.
  const auto s = summaries->Get(bound, stay);
  EXPECT_EQ(s.admissionId, stay);
  EXPECT_EQ(s.summary.status, "new");
  EXPECT_EQ(s.summary.version, 1);
  EXPECT_FALSE(s.summary.id.has_value());
  EXPECT_TRUE(s.versions.empty());
  EXPECT_EQ(s.summary.kind, "discharge");
  // The admission diagnosis comes from the stay's reason, while the fields below come from the
  // consultation, whose complaint and examination are joined by a line break into the history.
  EXPECT_EQ(s.summary.diagnosisAdmission, "Fever for five days");
  EXPECT_EQ(s.summary.diagnosis, "Enteric fever");
  EXPECT_EQ(s.summary.icdCode, "A01.0");
  EXPECT_EQ(s.summary.history, "Fever\nPallor, splenomegaly");
  EXPECT_EQ(s.summary.advice, "Rest");
  EXPECT_EQ(s.summary.reviewOn, "2026-03-20");
  EXPECT_EQ(s.summary.investigations,
            "CBC 5 Mar: Hb 7.5 mg/dL (high), WBC 12, Platelets 1.5 lakh (low)\n"
            "Widal 7 Mar: O 1:160\n"
            "Blood culture 8 Mar\n"
            "USG 5 Mar: Splenomegaly");
  EXPECT_EQ(s.summary.treatment, "Tab. Paracetamol 500 mg × 10\nInj. Ceftriaxone 1 g × 2");
  EXPECT_EQ(s.summary.procedures, "Lumbar puncture");
  // Get has run by now, so a count of 0 shows that drawing the summary did not store it as a
  // draft.
  EXPECT_EQ(count("SELECT COUNT(*) FROM discharge_summaries WHERE admission_id = ?", stay), 0);

  // The medicine chart's account takes the place of the bill's.
  const auto o = db->InsertID(bound,
                              "INSERT INTO med_orders (admission_id, drug, dose, route, kind, times, starts_at) "
                              "VALUES (?, 'Tab. Paracetamol', '500 mg', 'oral', 'scheduled', '06:00,18:00', ?)",
                              stay, local("2026-03-05 06:00"));
  // Both doses are marked given, which makes the "2 doses given"; the "twice a day" comes from the
  // two times in the order.
  for (const char* at : {"2026-03-05 06:00", "2026-03-05 18:00"})
    db->Exec(bound, "INSERT INTO med_doses (order_id, due_at, status, at) VALUES (?, ?, 'given', ?)", o, local(at),
             local(at));
  EXPECT_EQ(summaries->Get(bound, stay).summary.treatment, "Tab. Paracetamol 500 mg oral · twice a day · 2 doses given");

  EXPECT_EQ(outcome([&] { summaries->Get(bound, stay + 100); }), ErrNotFound.text);
}

TEST_P(Summary, TheKindFollowsHowThePatientLeft) {
  struct Case {
    const char* left;
    const char* kind;
    const char* referredTo;
    const char* deathCause;
  };
  // The same note is set for every row, but it is carried over only where it has a meaning: as the
  // place for a referral and as the cause for a death. Absconded and a stay not yet ended have no
  // kind of their own and become a plain discharge.
  const Case cases[] = {
      {"died", "death", "", "Septic shock"},   {"referred", "referred", "Septic shock", ""},
      {"against_advice", "against_advice", "", ""}, {"home", "discharge", "", ""},
      {"absconded", "discharge", "", ""},     {"", "discharge", "", ""},
  };
  for (const auto& c : cases) {
    // One stay serves all rows because nothing is saved: each Get draws the summary again from the
    // changed admission.
    db->Exec(bound, "UPDATE admissions SET discharge_kind = ?, discharge_note = 'Septic shock' WHERE id = ?", c.left,
             stay);
    const auto s = summaries->Get(bound, stay).summary;
    EXPECT_EQ(s.kind, c.kind) << c.left;
    EXPECT_EQ(s.referredTo, c.referredTo) << c.left;
    EXPECT_EQ(s.deathCause, c.deathCause) << c.left;
  }
}

TEST_P(Summary, DraftsSigningsAndCorrections) {
  EXPECT_EQ(stays->Stay(bound, stay).summaryStatus, "");
  auto in = ready();
  // A draft may lack the condition; the same input is refused further down when it is signed.
  in.condition = "";
  auto s = summaries->Save(bound, stay, in, by);
  EXPECT_EQ(shown(s), (std::vector<std::string>{"1 draft"}));
  const auto firstId = *s.summary.id;
  in.course = "Afebrile by day 3";
  s = summaries->Save(bound, stay, in, by);
  // Saving a draft again rewrites the same row, so neither its id nor its version moves.
  EXPECT_EQ(*s.summary.id, firstId);
  EXPECT_EQ(s.summary.version, 1);
  EXPECT_EQ(s.summary.course, "Afebrile by day 3");
  EXPECT_EQ(stays->Stay(bound, stay).summaryStatus, "draft");

  // Refused at signing: the draft stays as it was and no event is written.
  EXPECT_EQ(outcome([&] { summaries->Sign(bound, stay, in, by); }), ErrSummaryUnsigned.text);
  auto noDiagnosis = ready();
  // Spaces alone count as no diagnosis.
  noDiagnosis.diagnosis = "  ";
  EXPECT_EQ(outcome([&] { summaries->Sign(bound, stay, noDiagnosis, by); }), ErrSummaryUnsigned.text);
  // The refused noDiagnosis carried the condition "Stable", so an empty condition here shows that
  // Sign did not store its input before refusing.
  EXPECT_EQ(summaries->Get(bound, stay).summary.condition, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_events WHERE admission_id = ? AND kind = 'summary'", stay), 0);

  // Signing completes the draft in place and keeps version 1; a new number is used only once a
  // signed version exists.
  s = summaries->Sign(bound, stay, ready(), by);
  EXPECT_EQ(shown(s), (std::vector<std::string>{"1 signed"}));
  EXPECT_EQ(s.summary.signedBy, s.summary.writtenBy);
  EXPECT_FALSE(s.summary.signedAt.empty());
  EXPECT_FALSE(s.versions[0].signedAt.empty());
  EXPECT_EQ(lastEvent(), "Discharge summary signed");
  const auto view = stays->Stay(bound, stay);
  EXPECT_EQ(view.summaryStatus, "signed");

  // A correction is a draft beside the signed version until it is signed.
  auto fix = ready();
  fix.diagnosis = "Typhoid fever with hepatitis";
  s = summaries->Save(bound, stay, fix, by);
  EXPECT_EQ(shown(s), (std::vector<std::string>{"2 draft", "1 signed"}));
  EXPECT_EQ(s.summary.version, 2);
  // The state follows the newest version, so an open correction reads as draft although version 1
  // is still signed.
  EXPECT_EQ(SummaryState(bound, *db, stay), "draft");
  // Signing the correction also turns the version signed before into replaced, so one signed
  // version remains.
  s = summaries->Sign(bound, stay, fix, by);
  EXPECT_EQ(shown(s), (std::vector<std::string>{"2 signed", "1 replaced"}));
  EXPECT_EQ(s.summary.diagnosis, "Typhoid fever with hepatitis");
  EXPECT_EQ(lastEvent(), "Discharge summary corrected — version 2 signed");

  // Signed again unchanged: a new version replacing the one before.
  s = summaries->Sign(bound, stay, fix, by);
  EXPECT_EQ(shown(s), (std::vector<std::string>{"3 signed", "2 replaced", "1 replaced"}));
  EXPECT_EQ(lastEvent(), "Discharge summary corrected — version 3 signed");
  EXPECT_EQ(SummaryState(bound, *db, stay), "signed");
}

TEST_P(Summary, AReferralsAndADeathsSigning) {
  auto referral = ready();
  referral.kind = "referred";
  EXPECT_EQ(outcome([&] { summaries->Sign(bound, stay, referral, by); }), ErrSummaryWhere.text);
  // The refusal came on the stay's first action, so not even a draft may be left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM discharge_summaries WHERE admission_id = ?", stay), 0);
  referral.referredTo = "AIIMS, New Delhi";
  summaries->Sign(bound, stay, referral, by);
  EXPECT_EQ(lastEvent(), "Referral summary signed");
  summaries->Sign(bound, stay, referral, by);
  EXPECT_EQ(lastEvent(), "Referral summary corrected — version 2 signed");

  // A fresh stay in the next bed, since the first one already has signed versions and its signing
  // would be reported as a correction.
  const auto other = admit(1);
  // No condition is given here, and the signing below still succeeds once the cause is filled in:
  // a death summary does not need one.
  DischargeSummary death{.kind = "death", .diagnosis = "Dengue shock syndrome"};
  EXPECT_EQ(outcome([&] { summaries->Sign(bound, other, death, by); }), ErrSummaryWhere.text);
  death.deathCause = "Refractory shock";
  EXPECT_EQ(outcome([&] { summaries->Sign(bound, other, death, by); }), "ok");
  EXPECT_EQ(SummaryState(bound, *db, other), "signed");
}

TEST_P(Summary, ChecksRefuseWithNothingWritten) {
  struct Case {
    const char* kind;
    const char* reviewOn;
    std::string_view error;
  };
  // "absconded" is a way of leaving but not a kind of summary, so it is refused when given
  // directly. The dates fail by order, by a day that does not exist, by an added time and by a
  // month without its leading zero.
  const Case cases[] = {
      {"absconded", "", ErrSummaryKind.text},
      {"", "", ErrSummaryKind.text},
      {"discharge", "23-10-2026", ErrSummaryReview.text},
      {"discharge", "2026-02-30", ErrSummaryReview.text},
      {"discharge", "2026-10-23 10:00", ErrSummaryReview.text},
      {"discharge", "2026-1-23", ErrSummaryReview.text},
  };
  for (const auto& c : cases) {
    auto in = ready();
    in.kind = c.kind;
    in.reviewOn = c.reviewOn;
    EXPECT_EQ(outcome([&] { summaries->Save(bound, stay, in, by); }), c.error) << c.kind << " " << c.reviewOn;
    // Sign must make the same checks as Save, since it can be called with no draft saved before.
    EXPECT_EQ(outcome([&] { summaries->Sign(bound, stay, in, by); }), c.error) << c.kind << " " << c.reviewOn;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM discharge_summaries WHERE admission_id = ?", stay), 0);

  auto in = ready();
  // Spaces around a date are trimmed before it is checked and stored.
  in.reviewOn = " 2026-10-23 ";
  EXPECT_EQ(summaries->Save(bound, stay, in, by).summary.reviewOn, "2026-10-23");
  std::string stored;
  db->QueryRow(bound, "SELECT home_medicines FROM discharge_summaries WHERE admission_id = ?", stay).scan(stored);
  // An empty list of medicines is stored as an empty JSON array, not as empty text.
  EXPECT_EQ(stored, "[]");

  // Goes through the stored text and back, so both the writing and the reading of the list are
  // covered.
  in.homeMedicines = {{.drug = "Tab. Azithromycin", .dose = "500 mg", .frequency = "OD", .days = 5}};
  const auto s = summaries->Save(bound, stay, in, by).summary;
  ASSERT_EQ(s.homeMedicines.size(), 1u);
  EXPECT_EQ(s.homeMedicines[0].drug, "Tab. Azithromycin");
  EXPECT_EQ(s.homeMedicines[0].days, 5);

  // A stored list that does not read shows as none.
  db->Exec(bound, "UPDATE discharge_summaries SET home_medicines = 'oops' WHERE admission_id = ?", stay);
  EXPECT_TRUE(summaries->Get(bound, stay).summary.homeMedicines.empty());

  EXPECT_EQ(outcome([&] { summaries->Save(bound, stay + 100, ready(), by); }), ErrNotFound.text);
}

TEST_P(Summary, TheReviewDateGoesToTheStaysConsultation) {
  // No consultation and no review date: none is added.
  summaries->Sign(bound, stay, ready(), by);
  const auto visit = visitOf(stay);
  EXPECT_EQ(count("SELECT COUNT(*) FROM consultations WHERE visit_id = ?", visit), 0);

  // With a review date one is added, by the signer, with the summary's words.
  auto in = ready();
  in.reviewOn = "2026-03-20";
  // The stay is already signed, so this makes version 2; the consultation is added by a correction
  // just as it would be by a first signing.
  summaries->Sign(bound, stay, in, by);
  std::string diagnosis, icd, advice, review;
  std::int64_t doctorId = 0;
  db->QueryRow(bound, "SELECT diagnosis, icd_code, advice, review_on, doctor_id FROM consultations WHERE visit_id = ?",
               visit)
      .scan(diagnosis, icd, advice, review, doctorId);
  EXPECT_EQ(diagnosis, "Typhoid fever");
  EXPECT_EQ(icd, "A01.0");
  EXPECT_EQ(advice, "Soft diet");
  EXPECT_EQ(review, "2026-03-20");
  EXPECT_EQ(doctorId, by.id);

  // With a consultation, its date follows, to empty too; none is added.
  in.reviewOn = "";
  summaries->Sign(bound, stay, in, by);
  // The two counts belong together: there is one consultation and its date is empty, so the
  // existing row was updated, not joined by a second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM consultations WHERE visit_id = ? AND review_on = ''", visit), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM consultations WHERE visit_id = ?", visit), 1);
}

TEST_P(Summary, TheChecklistTicksTheSummaryOnlyWhenSigned) {
  // Finds the checklist entry by its wording and adds a tick when it is done, so that text and
  // state are compared together. "none" makes a missing entry fail readably.
  const auto item = [&] {
    for (const auto& c : stays->Stay(bound, stay).checklist)
      if (c.item.find("summary") != std::string::npos) return c.item + (c.done ? " ✓" : "");
    return std::string("none");
  };
  EXPECT_EQ(item(), "Discharge summary not signed yet");
  summaries->Save(bound, stay, ready(), by);
  EXPECT_EQ(item(), "Discharge summary not signed yet");
  summaries->Sign(bound, stay, ready(), by);
  EXPECT_EQ(item(), "Discharge summary signed ✓");
  // A correction in draft is the current version until it is signed.
  summaries->Save(bound, stay, ready(), by);
  EXPECT_EQ(item(), "Discharge summary not signed yet");
}

TEST_P(Summary, TwoFirstSavesAtOnceKeepOneVersionWithTheLaterText) {
  // A first save held half-way: its draft written, not committed.
  auto tx = db->begin(bound);
  auto first = ready();
  first.course = "first";
  // The lower-case save works inside the transaction it is handed and leaves the commit to the
  // caller, which is what lets the test hold the draft open.
  summaries->save(bound, store::On(*db, tx), stay, first, by);
  std::string second;
  std::thread doctor([&] {
    // The thread takes its own context from own(), because the main thread's is busy with the open
    // transaction.
    auto [c, done] = own();
    auto in = ready();
    in.course = "second";
    second = outcome([&, &c = c] { summaries->Save(c, stay, in, by); });
    done();
  });
  // Gives the other save time to run into the open transaction. On a slow machine the two might
  // not overlap, and the test would then pass without having tried the race.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tx.Commit(bound);
  // The thread writes second, so it may be read only after the join.
  doctor.join();
  EXPECT_EQ(second, "ok");
  const auto s = summaries->Get(bound, stay);
  // The later save had to find the draft committed before it and rewrite it; a second row would
  // show here as another version.
  EXPECT_EQ(shown(s), (std::vector<std::string>{"1 draft"}));
  EXPECT_EQ(s.summary.course, "second");
}

// Runs each TEST_P once per database; the LabNumber test needs no database and runs once.
INSTANTIATE_TEST_SUITE_P(Databases, Summary, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
