/*
 * Runs the certificate service on a migrated clinic database with a fixed clock, and compares
 * whole sentences so that a change of wording, date or plural shows. The fixture's three patients
 * differ in sex, age and referrer, which decides the certificates they can have. Most texts go
 * through Preview, which fills a wording and stores nothing; Issue uses the same text but also
 * takes a number and keeps a row, and Cancel marks that row without freeing the number. The
 * service can be built only after the base fixture has opened the database.
 */
#include "modules/outpatient/certificates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::ClinicDB;
using test::FakeClock;
using test::refusal;

class CertificatesTest : public ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    // Just the ids are set, without names. A doctor's name that shows up in a result was therefore
    // read from the database.
    doctor.id = addStaff("Dr Rao", "doctor");
    other.id = addStaff("Dr Sen", "doctor");
    // Both rows are referrers, but only one is a doctor. The reply to a referral must accept the
    // first and refuse the second.
    const auto referrer = db->InsertID(ctx, "INSERT INTO referrers (kind, name) VALUES ('doctor', 'Dr Mehta')");
    const auto camp = db->InsertID(ctx, "INSERT INTO referrers (kind, name) VALUES ('camp', 'Eye camp')");
    meena = visitOf(patient("Meena Iyer", "female", 34, referrer));
    ravi = visitOf(patient("Ravi Kumar", "male", 40, camp));
    // Has no sex, age or referrer, so wordings that need any of these cannot be filled for this
    // patient.
    kiran = visitOf(patient("Kiran", "", std::nullopt, std::nullopt));
    // Held in an optional because the database does not exist yet when the fixture's members are
    // constructed.
    certs.emplace(*db, clock);
  }
  std::int64_t patient(const std::string& name, const std::string& sex, std::optional<std::int64_t> age,
                       std::optional<std::int64_t> referrer) {
    // The code is built from the name, so each patient in a test needs a different name.
    return db->InsertID(ctx, "INSERT INTO patients (code, name, sex, age_years, referrer_id) VALUES (?, ?, ?, ?, ?)",
                        "P-" + name, name, sex, age, referrer);
  }
  std::int64_t visitOf(std::int64_t patientId) {
    // The visit is three days before the clock's day, so a text that used today's date for the
    // examination would be noticed.
    return db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')", patientId);
  }
  std::string body(std::int64_t visit, IssueRequest in) { return certs->Preview(ctx, visit, in); }

  FakeClock clock{"2026-03-05 06:30:00"};
  std::optional<Certificates> certs;
  Staff doctor, other;
  std::int64_t meena = 0, ravi = 0, kiran = 0;
};

TEST_F(CertificatesTest, TheDefaultWordingsFilledFromTheVisitAndTheRequest) {
  // Both ends of the rest count: 3, 4 and 5 March make three days, and duty resumes on the day
  // after the last. The diagnosis loses the spaces around it.
  EXPECT_EQ(body(meena, {"medical_leave", " Viral fever ", "2026-03-03", "2026-03-05"}),
            "This is to certify that Ms. Meena Iyer, aged 34, was examined by me on 2 March 2026 and is suffering "
            "from Viral fever. Rest is advised from 3 March 2026 to 5 March 2026 (3 days), and fitness to resume "
            "duty from 6 March 2026.");
  // One day of rest takes the singular, and the day after 28 February 2026 is 1 March. The last
  // field is free text, trimmed and added as a paragraph of its own.
  EXPECT_EQ(body(ravi, {"medical_leave", "Sprain", "2026-02-28", "2026-02-28", "", " Light work only "}),
            "This is to certify that Mr. Ravi Kumar, aged 40, was examined by me on 2 March 2026 and is suffering "
            "from Sprain. Rest is advised from 28 February 2026 to 28 February 2026 (1 day), and fitness to resume "
            "duty from 1 March 2026.\n\nLight work only");
  // For this kind the first date is the day duty resumes, not the start of a rest.
  EXPECT_EQ(body(meena, {"fitness_resume", "Viral fever", "2026-03-06"}),
            "This is to certify that Ms. Meena Iyer, aged 34, was examined by me on 2 March 2026, has recovered from "
            "Viral fever, and is fit to resume duty from 6 March 2026.");
  // The diagnosis may stay empty here because this wording has no place for it.
  EXPECT_EQ(body(meena, {"fitness_activity", "", "", "", " the marathon "}),
            "This is to certify that Ms. Meena Iyer, aged 34, was examined by me on 2 March 2026 and found medically "
            "fit to take part in the marathon.");
  // The name in the greeting comes from the patient's referrer, not from the request.
  EXPECT_EQ(body(meena, {"referral_reply", "Migraine"}),
            "Dear Dr Mehta, thank you for referring Ms. Meena Iyer, aged 34, whom I saw on 2 March 2026. My "
            "findings: Migraine.");
}

TEST_F(CertificatesTest, WhatABodyCannotBeMadeWithout) {
  struct Case {
    std::int64_t visit;
    IssueRequest in;
    std::string text;
  } cases[] = {
      {meena, {"sick_note", "Fever"}, "that is not a kind of certificate the clinic issues"},
      {meena, {"medical_leave", "Fever", "2026-03-05", "2026-03-04"}, std::string(ErrLeaveDays.text)},
      {meena, {"medical_leave", "Fever", "2026-03-05"}, std::string(ErrLeaveDays.text)},
      {meena, {"fitness_resume", "Fever", "", "2026-03-06"}, std::string(ErrResumeDay.text)},
      {meena, {"fitness_activity", "Fever", "", "", "  "}, std::string(ErrActivity.text)},
      {meena, {"medical_leave", "  ", "2026-03-03", "2026-03-05"}, "this certificate needs: a diagnosis"},
      {kiran, {"fitness_activity", "", "", "", "yoga"},
       "this certificate needs: the patient's age \u2014 add it on their record"},
      {ravi, {"referral_reply", "Cataract"},
       "this certificate needs: a referring doctor \u2014 this patient did not come through one"},
  };
  // Errors of the request, such as an end before the start, have sentences of their own. What a
  // wording needs and cannot get is reported as a missing blank, with a hint on where to find it
  // if there is one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal([&] { body(c.visit, c.in); }), c.text);
  }
  // With a kind given, the helper checks which error was raised; the sentence does not matter
  // here.
  refusal([&] { body(999, {"fitness_activity", "", "", "", "yoga"}); }, &ErrNotFound);

  // A blank with no hint is named in braces; the bare name stands for a patient of no recorded sex.
  certs->SetWording(ctx, "fitness_activity", "{patient} may take part in {activity} from {resume}.");
  EXPECT_EQ(refusal([&] { body(kiran, {"fitness_activity", "", "", "", "yoga"}); }), "this certificate needs: {resume}");
  // Only the blanks in the wording are required. This patient's missing age stopped the default
  // text above but does not matter once the wording leaves it out.
  certs->SetWording(ctx, "fitness_activity", "{patient} may take part in {activity}.");
  EXPECT_EQ(body(kiran, {"fitness_activity", "", "", "", "yoga"}), "Kiran may take part in yoga.");
}

TEST_F(CertificatesTest, TheClinicsWordingWithKnownBlanksOnly) {
  // An unknown blank is refused when the wording is saved, so it cannot turn up later while a
  // certificate is being written.
  EXPECT_EQ(refusal([&] { certs->SetWording(ctx, "medical_leave", "{patient} of {clinic} needs {days} off"); }),
            "the wording uses a blank the app does not know: {clinic}");
  refusal([&] { certs->SetWording(ctx, "sick_note", "{patient}"); }, &ErrCertificateKind);
  certs->SetWording(ctx, "medical_leave", "  {patient} needs {days} off.  ");
  EXPECT_EQ(certs->Wording(ctx).at("medical_leave"), "{patient} needs {days} off.");
  // The empty diagnosis passes because the clinic's wording no longer asks for it. 3 and 4 March
  // are two days, both ends counted.
  EXPECT_EQ(body(meena, {"medical_leave", "", "2026-03-03", "2026-03-04"}), "Ms. Meena Iyer needs 2 days off.");
  // Saving a blank wording brings the default back. The whole map is compared below, so the other
  // kinds must have kept their defaults too.
  certs->SetWording(ctx, "medical_leave", "   ");
  EXPECT_EQ(certs->Wording(ctx), tables().certificateWordings);
}

TEST_F(CertificatesTest, IssuingNumbersTheYearsSeriesAndKeepsWhatTheKindKeeps) {
  // The second date means nothing for this kind and is dropped, while the activity is kept
  // although the text does not use it.
  auto first = certs->Issue(ctx, meena, doctor, {"fitness_resume", " Fever ", "2026-03-06", "2026-03-09", " x ", ""});
  EXPECT_EQ(first.number, "MC-2026-0001");
  EXPECT_EQ((std::vector<std::string>{first.diagnosis, first.restFrom, first.restUntil, first.activity}),
            (std::vector<std::string>{"Fever", "2026-03-06", "", "x"}));
  EXPECT_EQ(first.doctorId, doctor.id);
  // The stored text must be what a preview of the same request shows.
  EXPECT_EQ(first.body, body(meena, {"fitness_resume", "Fever", "2026-03-06"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM certificates"), 1);  // the previews took no number

  // A number already taken past the count is stepped over.
  db->Exec(ctx,
           "INSERT INTO certificates (number, visit_id, patient_id, doctor_id, kind, body) "
           "SELECT 'MC-2026-0003', id, patient_id, ?, 'fitness_activity', 'Imported' FROM visits WHERE id = ?",
           doctor.id, ravi);
  auto third = certs->Issue(ctx, meena, doctor, {"fitness_activity", "", "", "", "swimming"});
  // Two certificates exist, so the count suggests 0003. That number is taken by the imported row,
  // and the next free one is 0004.
  EXPECT_EQ(third.number, "MC-2026-0004");
  EXPECT_EQ(third.restFrom, "");

  std::vector<std::string> listed;
  for (const auto& c : certs->ForVisit(ctx, meena)) listed.push_back(c.number);
  // The newest comes first, and the imported certificate is missing because it belongs to another
  // visit.
  EXPECT_EQ(listed, (std::vector<std::string>{"MC-2026-0004", "MC-2026-0001"}));
  EXPECT_TRUE(certs->ForVisit(ctx, 999).empty());

  // A refused issue stores nothing.
  refusal([&] { certs->Issue(ctx, kiran, doctor, {"fitness_activity", "", "", "", "yoga"}); });
  // Two were issued and one was inserted by hand; the refused one left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM certificates"), 3);
}

TEST_F(CertificatesTest, CancellingOnceWithAReasonByTheIssuerOrAnyCanceller) {
  auto c = certs->Issue(ctx, meena, doctor, {"fitness_activity", "", "", "", "swimming"});
  refusal([&] { certs->Cancel(ctx, 999, "  ", doctor); }, &ErrCancelReason);  // before the look-up
  refusal([&] { certs->Cancel(ctx, 999, "typo", doctor); }, &ErrNotFound);
  // The second doctor did not issue this certificate and has no permission to cancel those of
  // others.
  refusal([&] { certs->Cancel(ctx, c.id, "typo", other); }, &ErrNotYourCertificate);
  EXPECT_FALSE(certs->Get(ctx, c.id).cancelledAt.has_value());

  // The same person with the wider permission added, so the permission alone explains why the
  // cancelling now works.
  Staff manager = other;
  manager.permissions = {{"care.certificates_any", "care"}};
  certs->Cancel(ctx, c.id, " wrong days ", manager);
  auto cancelled = certs->Get(ctx, c.id);
  // A certificate that was not cancelled would give the default time here and fail the comparison.
  EXPECT_EQ(cancelled.cancelledAt.value_or(Time{}), clock.now());
  EXPECT_EQ(cancelled.cancelledBy, "Dr Sen");
  EXPECT_EQ(cancelled.cancelReason, "wrong days");
  refusal([&] { certs->Cancel(ctx, c.id, "again", doctor); }, &ErrAlreadyCancelled);
  // The first reason stands; the refused second attempt must not overwrite it.
  EXPECT_EQ(certs->Get(ctx, c.id).cancelReason, "wrong days");

  // Cancelled ones keep their numbers and still count.
  EXPECT_EQ(certs->Issue(ctx, meena, doctor, {"fitness_activity", "", "", "", "swimming"}).number, "MC-2026-0002");
}

}  // namespace
}  // namespace sv::service
