// The patient register and visits on a migrated clinic database, and on the hosted PostgreSQL
// where the rules depend on the database: codes under load, the access log's reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/access.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "realtime/hub.hpp"
#include "modules/identity/abha.hpp"
#include "auth/access_log.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/reception.hpp"
#include "modules/identity/roles.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::at;

// Tells whether fn was refused with ErrNotFound, as a plain bool, so that one EXPECT_TRUE can wrap
// a whole call.
template <typename F>
bool notFound(F&& fn) {
  return test::thrown(std::forward<F>(fn), ErrNotFound).first;
}

// Punctuation goes first, then what stands before the last ten digits: "+91 98450-12345" has
// twelve digits and loses the 91, "098450 12345" has eleven and loses the 0. Shorter numbers are
// kept, not refused, and text without digits becomes empty.
TEST(Phones, TheLastTenDigitsInOrder) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"+91 98450-12345", "9845012345"}, {"098450 12345", "9845012345"}, {"91 9845012345", "9845012345"},
      {"98450", "98450"},                {"(080) 2345 678", "0802345678"}, {"none", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalisePhone(c.typed), c.stored) << c.typed;
}

// Spaces and hyphens are dropped and other characters refused, so the full stops in
// "2345.6789.0124" fail although its digits are good. An entry with nothing but separators counts
// as left empty, which is allowed.
TEST(Aadhaar, TwelveDigitsWithAVerhoeffCheck) {
  struct Case {
    const char* typed;
    const char* digits;  // nullptr: refused
  } cases[] = {
      {"2345 6789 0124", "234567890124"},
      {"4987-6543-2102", "498765432102"},
      {"999900001119", "999900001119"},
      {"", ""},
      {" - -", ""},
      {"2345 6789 0125", nullptr},   // wrong check digit
      {"2345 6789 012", nullptr},    // 11 digits
      {"2345 6789 01244", nullptr},  // 13 digits
      {"1345 6789 0124", nullptr},   // starts with 1
      {"0345 6789 0124", nullptr},   // starts with 0
      {"2345 6789 012A", nullptr},
      {"2345.6789.0124", nullptr},
  };
  for (const auto& c : cases) {
    if (c.digits) {
      EXPECT_EQ(normaliseAadhaar(c.typed), c.digits) << c.typed;
    } else {
      // The length, the first digit, a stray letter and the check digit are refused with one and
      // the same sentence.
      auto text = test::refusal([&] { normaliseAadhaar(c.typed); }, &ErrNotAadhaar);
      EXPECT_EQ(text, "that is not an Aadhaar number — it is 12 digits, as on the card; or leave it empty");
    }
  }
}

// Billing and reception share one database, hub and clock, so a registration and its bill agree on
// the time. The members' order matters at the end: reception is destroyed first, then the billing
// it refers to, then the hub and clock that both use.
class ReceptionTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    // The base must run first, because the staff rows and both services need its database. Billing
    // is then built before the reception that takes a reference to it.
    test::ClinicDB::SetUp();
    desk = addStaff("Rani", "receptionist");
    doctor = addStaff("Dr Rao", "doctor");
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    reception = std::make_unique<Reception>(*db, hub, *billing, clock);
  }
  // The least a new patient needs. Tests add the one detail they are about, so a refusal can be
  // traced to it.
  RegisterRequest form(std::string phone, std::string name) {
    RegisterRequest r;
    r.phone = std::move(phone);
    r.name = std::move(name);
    return r;
  }
  Registration registered(const RegisterRequest& r) {
    // A millisecond is too little to show in the stored times, which are in whole seconds: after
    // one registration the consent time still reads 10:30:00.
    clock.advance(std::chrono::milliseconds(1));  // a bill number of its own
    return reception->Register(ctx, desk, r);
  }
  // Both counts in one number: 1001 is one patient with one visit, and 0 means that neither table
  // has a row.
  std::int64_t rows() { return count("SELECT (SELECT COUNT(*) FROM patients) * 1000 + (SELECT COUNT(*) FROM visits)"); }

  // 5 March 2025, 4 PM in Kolkata.
  test::FakeClock clock{at("2025-03-05 10:30:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  std::int64_t desk = 0, doctor = 0;
};

TEST_F(ReceptionTest, ANewCallerGetsACodeAndTheSamePhoneFindsThemAgain) {
  auto r = form("+91 98450-12345", "  Meena Iyer ");
  r.ageYears = 34;
  r.sex = "female";
  r.reason = "fever";
  r.doctorId = doctor;
  auto first = registered(r);
  EXPECT_FALSE(first.existingPatient);
  EXPECT_EQ(first.patient.code, "P-000001");
  // The spaces around the typed name are gone, and the phone is stored as its last ten digits. The
  // next caller is looked up by those digits.
  EXPECT_EQ(first.patient.name, "Meena Iyer");
  EXPECT_EQ(first.patient.phone, "9845012345");
  EXPECT_EQ(first.visit.tokenDate, "2025-03-05");
  EXPECT_EQ(first.visit.status, "registered");
  EXPECT_EQ(std::string(first.visit.kind), "op");
  ASSERT_TRUE(first.invoice);
  EXPECT_EQ(first.invoice->visitId, first.visit.id);

  auto typed = form("098450 12345", "Someone Else");
  // For a new patient "f" would be refused. That this registration passes shows the typed sex is
  // not even checked once the phone has found someone.
  typed.sex = "f";  // the typed details of a known patient are not read
  auto again = registered(typed);
  EXPECT_TRUE(again.existingPatient);
  EXPECT_EQ(again.patient.id, first.patient.id);
  EXPECT_EQ(again.patient.name, "Meena Iyer");
  EXPECT_EQ(again.patient.ageYears, std::optional<std::int64_t>(34));
  EXPECT_EQ(again.patient.sex, "female");
  // The second call added a visit and no patient.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), 2);

  // Two people on one phone: the latest registered answers for it; a phone of no digits is nobody's.
  auto other = registered([&] {
    auto f = form("", "Kabir");
    return f;
  }());
  EXPECT_FALSE(other.existingPatient);
  // The phone is set by SQL because registering Kabir with this number would have found Meena and
  // made no second patient.
  db->Exec(ctx, "UPDATE patients SET phone = '9845012345' WHERE id = ?", other.patient.id);
  EXPECT_EQ(reception->FindByPhone(ctx, "9845012345").name, "Kabir");
  // This comes down to an empty phone, which must not match patients who were registered without
  // one.
  EXPECT_TRUE(notFound([&] { reception->FindByPhone(ctx, "no digits"); }));
  EXPECT_TRUE(notFound([&] { reception->FindByPhone(ctx, "9000000000"); }));
  EXPECT_TRUE(notFound([&] { reception->PatientByID(ctx, 999); }));
  EXPECT_TRUE(notFound([&] { registered([&] {
    auto f = form("9845012345", "Meena");
    // A patient id goes before the phone: the number is on record, yet the unknown id is an error
    // and does not fall back to it.
    f.patientId = 999;
    return f;
  }()); }));
}

// The checks come before anything is kept, so a refused form leaves neither a patient without a
// visit nor a recorded consent.
TEST_F(ReceptionTest, ARefusedRegistrationStoresNothing) {
  struct Case {
    const char* what;
    std::function<void(RegisterRequest&)> change;
    const char* sentence;
  } cases[] = {
      {"blank name", [](RegisterRequest& r) { r.name = "   "; }, "a patient needs a name"},
      {"born tomorrow", [](RegisterRequest& r) { r.dateOfBirth = "2025-03-06"; }, "a date of birth is a day in the past"},
      {"not a day", [](RegisterRequest& r) { r.dateOfBirth = "5/3/2025"; }, "a date of birth is a day in the past"},
      {"wrong check digit", [](RegisterRequest& r) { r.aadhaar = "2345 6789 0125"; },
       "that is not an Aadhaar number — it is 12 digits, as on the card; or leave it empty"},
      {"English is no print language", [](RegisterRequest& r) { r.language = "en"; },
       "the prescription cannot print in that language"},
      {"sex", [](RegisterRequest& r) { r.sex = "f"; }, "sex is male, female or other, or left empty"},
      {"how they came", [](RegisterRequest& r) { r.referral = Referral{.cameThrough = "friend"}; },
       "came through is walked in, a doctor, a patient, a camp or online"},
      {"a doctor unnamed", [](RegisterRequest& r) { r.referral = Referral{.cameThrough = "doctor", .referrerName = " \t "}; },
       "say which doctor, camp or listing"},
      {"a referrer made up", [](RegisterRequest& r) { r.referral = Referral{.cameThrough = "camp", .referrerId = 77}; },
       "that referrer is not on the clinic's list of that kind"},
  };
  // Each change spoils one thing on a form that is otherwise good. The clock stands at 5 March
  // 2025, which makes 2025-03-06 tomorrow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = form("9845012345", "Meena");
    r.whatsappConsent = true;
    c.change(r);
    EXPECT_EQ(test::refusal([&] { registered(r); }), c.sentence);
    EXPECT_EQ(rows(), 0);
  }
  // A language refused for a known patient leaves their row and visits as they were.
  registered(form("9845012345", "Meena"));
  auto r = form("9845012345", "Meena");
  // Unlike the sex or the name, the language is read for a known patient too, so a bad one refuses
  // the whole registration.
  r.language = "fr";
  r.whatsappConsent = true;
  test::refusal([&] { registered(r); });
  // One patient and one visit, both from the accepted registration before it.
  EXPECT_EQ(rows(), 1001);
  // The refused form also carried consent. It must not be stored by itself when the rest is turned
  // down.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE whatsapp_consent_at IS NOT NULL"), 0);
}

TEST_F(ReceptionTest, WhatTheDeskLearnsIsRecorded) {
  auto r = form("9845012345", "Meena");
  r.aadhaar = "2345 6789 0124";
  // The clock says 5 March 2025, so the birthday is tomorrow and the age still 34; taking one year
  // from the other would give 35.
  r.dateOfBirth = "1990-03-06";  // the day before the 35th birthday
  r.language = "ta";
  r.whatsappConsent = true;
  r.referral = Referral{};  // not asked: nothing to record
  auto first = registered(r);
  EXPECT_EQ(first.patient.aadhaarLast4, "0124");
  EXPECT_EQ(first.patient.ageYears, std::optional<std::int64_t>(34));
  // The number is masked before it is stored: eight X and the last four digits, so the full number
  // cannot be read back from the row.
  EXPECT_EQ(text("SELECT aadhaar || ' ' || date_of_birth || ' ' || age_years || ' ' || language FROM patients"),
            "XXXXXXXX0124 1990-03-06 34 ta");
  auto stored = reception->PatientByID(ctx, first.patient.id);
  EXPECT_EQ(stored.aadhaarLast4, "0124");
  EXPECT_TRUE(stored.whatsappConsent);
  EXPECT_EQ(stored.dateOfBirth, "1990-03-06");
  // Kept to show at the end that agreeing again a day later did not move the first date.
  auto consented = text("SELECT whatsapp_consent_at FROM patients");

  // Later: absent language stays, consent false withdraws nothing and the first date stays,
  // a new Aadhaar replaces the old one; "" clears the language.
  clock.days(1);
  // This form leaves the language and the consent unset. Unset means unchanged, so the row keeps
  // "ta" and its consent.
  auto later = form("9845012345", "");
  later.name = "x";
  later.aadhaar = "4987-6543-2102";
  auto second = registered(later);
  EXPECT_TRUE(second.existingPatient);
  EXPECT_EQ(second.patient.aadhaarLast4, "2102");
  EXPECT_EQ(second.patient.language, "ta");
  EXPECT_TRUE(second.patient.whatsappConsent);
  later.whatsappConsent = true;
  // An empty language differs from an absent one: it clears what was stored, which the two bars
  // side by side show below.
  later.language = "";
  registered(later);
  EXPECT_EQ(text("SELECT aadhaar || '|' || language || '|' || whatsapp_consent_at FROM patients"),
            "XXXXXXXX2102||" + consented);

  // A date of birth of today gives age 0.
  reception->SetDateOfBirth(ctx, first.patient.id, "2025-03-06");
  EXPECT_EQ(count("SELECT age_years FROM patients"), 0);
  EXPECT_TRUE(notFound([&] { reception->SetDateOfBirth(ctx, 999, "2020-01-01"); }));
}

// Here false does withdraw. That differs from a registration form, where consent left unticked
// changes nothing.
TEST_F(ReceptionTest, ConsentUpdateKeepsTheFirstAgreementAndWithdrawingClearsIt) {
  auto id = registered(form("9845012345", "Meena")).patient.id;
  auto run = [&](bool agree) { recordConsent(ctx, *db, id, agree, clock.now()); };
  run(true);
  clock.days(3);
  run(true);
  // The second agreement, three days later, keeps the first date.
  EXPECT_EQ(text("SELECT whatsapp_consent_at FROM patients"), "2025-03-05 10:30:00");
  // Withdrawing empties the column, so a later agreement would start with a date of its own.
  run(false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE whatsapp_consent_at IS NULL"), 1);
}

// A casualty does not wait at the desk: the visit starts as in_service where others start as
// registered, and no bill is made for it.
TEST_F(ReceptionTest, ACasualtyIsInServiceAtOnce) {
  auto r = form("9845012345", "Unknown male");
  r.casualty = true;
  auto reg = registered(r);
  EXPECT_EQ(reg.visit.status, "in_service");
  EXPECT_EQ(std::string(reg.visit.kind), "casualty");
  EXPECT_FALSE(reg.invoice);
  EXPECT_EQ(text("SELECT kind || ' ' || status FROM visits"), "casualty in_service");
}

TEST_F(ReceptionTest, TheNextCodeFollowsTheHighestId) {
  // The id and the code disagree on purpose. The next code comes from the id, 2417 + 1 written
  // with six digits, and not from P-000009.
  db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (2417, 'P-000009', 'Old record')");
  auto reg = registered(form("9845012345", "Meena"));
  EXPECT_EQ(reg.patient.code, "P-002418");
  // That code's own row may get another id: the next one still follows the highest id.
  db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (3000, 'P-777777', 'Imported')");
  // The highest id is now 3000, which gives P-003001. Following the highest code would have given
  // P-777778.
  EXPECT_EQ(registered(form("9845000000", "Ravi")).patient.code, "P-003001");
}

TEST_F(ReceptionTest, ADoctorsPatientOfTodayIsInTheirCare) {
  auto r = form("9845012345", "Meena");
  r.doctorId = doctor;
  auto reg = registered(r);
  // Being registered for the doctor is enough; the patient need not have been seen yet.
  EXPECT_THAT(auth::InCare(ctx, *db, doctor, clock), ::testing::Contains(reg.patient.id));
  // Tomorrow the visit is no longer today's, and still one of the doctor's last 30 days.
  clock.days(1);
  auto other = addStaff("Dr Sen", "doctor");
  EXPECT_THAT(auth::InCare(ctx, *db, doctor, clock), ::testing::Contains(reg.patient.id));
  // The patient is in the care of the doctor named on the visit, not of every doctor in the
  // clinic.
  EXPECT_TRUE(auth::InCare(ctx, *db, other, clock).empty());
}

TEST_F(ReceptionTest, ARegistrationIsAnnouncedOnTheTokensTopic) {
  // The client asks for no topics and still hears about tokens. It must be registered before the
  // patient is, or it would miss the event.
  auto client = hub.Register(0, desk, {});
  registered(form("9845012345", "Meena"));
  bool closed = false;
  // The queue is read as soon as Register has returned, and TryNext does not wait, so the event
  // must be there by then.
  auto got = client.client->Messages().TryNext(closed);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("topic":"tokens")"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("kind":"visit_registered")"), std::string::npos) << *got;
  // The event says that something changed and carries no details; screens fetch those for
  // themselves.
  EXPECT_EQ(got->find("payload"), std::string::npos) << *got;
}

// The patient, visit and bill are stored together or not at all. One case fails in billing's own
// rules and the other in the database, after the rules have passed.
TEST_F(ReceptionTest, ARegistrationWhoseBillFailsLeavesNoPatientOrVisit) {
  struct Case {
    const char* name;
    const char* setUp;
  };
  const Case cases[] = {
      // Billing refuses the doctor's fee.
      {"refused", "UPDATE staff SET consultation_item_id = (SELECT id FROM rate_items WHERE code = 'EXT-USG')"},
      // The database fails writing the bill.
      {"failed", "CREATE TRIGGER no_bills BEFORE INSERT ON invoices BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"},
  };
  for (const auto& c : cases) {
    // The previous case's change is undone before the next is made. Otherwise the refused fee
    // would still be set in the second case and the trigger would never be reached.
    db->Exec(ctx, "UPDATE staff SET consultation_item_id = NULL");
    db->Exec(ctx, "DROP TRIGGER IF EXISTS no_bills");
    db->Exec(ctx, c.setUp);
    // A new client for each case starts with an empty queue, so whatever it holds afterwards comes
    // from this registration.
    auto client = hub.Register(0, desk, {});
    auto r = form("9845012345", "Meena");
    r.doctorId = doctor;
    r.dateOfBirth = "1990-01-01";
    bool threw = false;
    try {
      registered(r);
    } catch (const Error&) {
      // The database's failure has to arrive as Error too; another type would escape this catch
      // and fail the test.
      threw = true;
    }
    EXPECT_TRUE(threw) << c.name;
    EXPECT_EQ(rows(), 0) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices") + count("SELECT COUNT(*) FROM invoice_items"), 0) << c.name;
    bool closed = false;
    // Nothing may be announced for a registration that was undone, or screens would look for a
    // visit that does not exist.
    EXPECT_FALSE(client.client->Messages().TryNext(closed)) << c.name;
  }
}

// With no patient, the quote is a registration fee and a consultation. A known patient pays no
// registration, and one seen lately by the same doctor may pay the review fee instead of the
// consultation.
TEST_F(ReceptionTest, TheQuoteFollowsTheDoctorsFeesAndThePatientsVisits) {
  auto rate = [&](const char* code) {
    std::int64_t id = 0;
    db->QueryRow(ctx, "SELECT id FROM rate_items WHERE code = ?", std::string(code)).scan(id);
    return id;
  };
  auto codes = [](const Quote& q) {
    std::string out;
    for (const auto& c : q.charges) out += (out.empty() ? "" : " ") + c.code;
    return out;
  };
  EXPECT_EQ(codes(reception->QuoteCharges(ctx, 0, doctor, false, false)), "REG OPC-GEN");
  EXPECT_EQ(codes(reception->QuoteCharges(ctx, 0, 0, true, false)), "REG OPC-SPL");
  // An unknown doctor is not an error in a quote: the general fee is used.
  EXPECT_EQ(codes(reception->QuoteCharges(ctx, 0, 9999, false, false)), "REG OPC-GEN");

  auto patient = registered([&] {
    auto f = form("9845012345", "Meena");
    f.doctorId = doctor;
    return f;
  }()).patient.id;
  // The review fee applies for 7 days after the patient was last seen.
  db->Exec(ctx, "UPDATE staff SET review_item_id = ?, review_days = 7 WHERE id = ?", rate("OPC-REV"), doctor);
  // No token yet: never seen, so no review.
  auto q = reception->QuoteCharges(ctx, patient, doctor, false, false);
  // The registration above made a visit, so the registration fee is gone. The visit has no token,
  // though, and does not count as having been seen.
  EXPECT_EQ(codes(q), "OPC-GEN");
  EXPECT_FALSE(q.reviewOffered);

  // 2 March is three days before the clock's 5 March, well within the 7 days.
  db->Exec(ctx, "UPDATE visits SET token = 'T-001', token_date = '2025-03-02'");
  q = reception->QuoteCharges(ctx, patient, doctor, false, false);
  EXPECT_EQ(codes(q), "OPC-REV");
  EXPECT_EQ(std::string(q.charges[0].note), "Review — seen 2 Mar");
  // 15000 paise is ₹150.00.
  EXPECT_EQ(q.charges[0].amountPaise, Paise(15000));
  EXPECT_TRUE(q.reviewOffered);
  EXPECT_EQ(std::string(q.lastSeen), "2025-03-02");

  db->Exec(ctx, "UPDATE staff SET consultation_item_id = ? WHERE id = ?", rate("OPC-SPL"), doctor);
  // The last argument turns the review down. The doctor's own fee is charged, while the quote
  // still reports that a review was possible and when the patient was last seen.
  q = reception->QuoteCharges(ctx, patient, doctor, false, true);
  EXPECT_EQ(codes(q), "OPC-SPL");
  EXPECT_TRUE(q.reviewOffered && q.ownFee);
  EXPECT_EQ(std::string(q.lastSeen), "2025-03-02");

  struct Case {
    const char* name;
    const char* change;
    const char* codes;
  };
  // The day counts cross the end of February: from 25 February to 5 March 2025 is 8 days, from the
  // 26th it is 7, and the seventh day still counts. With the one visit cancelled, the patient is
  // charged registration again.
  const Case cases[] = {
      {"seen 8 days ago", "UPDATE visits SET token_date = '2025-02-25'", "OPC-SPL"},
      {"seen exactly 7 days ago", "UPDATE visits SET token_date = '2025-02-26'", "OPC-REV"},
      {"review days 0", "UPDATE staff SET review_days = 0", "OPC-SPL"},
      {"the only visit cancelled", "UPDATE visits SET status = 'cancelled'", "REG OPC-SPL"},
      {"own fee retired", "UPDATE rate_items SET active = 0 WHERE code = 'OPC-SPL'", "OPC-REV"},
      {"registration fee retired", "UPDATE rate_items SET active = 0 WHERE code = 'REG'; "
                                   "UPDATE visits SET status = 'cancelled'", "OPC-SPL"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same state: seen on 2 March, 7 review days, the rates in force.
    // The doctor's own fee and review fee stay as set above.
    db->Exec(ctx, "UPDATE visits SET token_date = '2025-03-02', status = 'registered'");
    db->Exec(ctx, "UPDATE staff SET review_days = 7");
    db->Exec(ctx, "UPDATE rate_items SET active = 1");
    // Runs the statements one at a time, split at "; ". When no separator is left, find gives
    // npos, substr takes the whole remainder and rest becomes empty, which ends the loop.
    for (std::string_view rest = c.change; !rest.empty();) {
      auto end = rest.find("; ");
      db->Exec(ctx, std::string(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    EXPECT_EQ(codes(reception->QuoteCharges(ctx, patient, doctor, false, false)), c.codes) << c.name;
  }
}

// -- on both databases ------------------------------------------------------------------------

using test::Backend;

// These run without the fixed clock, on the time of day, so they check codes and counts but no
// dates.
class RegisterOnBoth : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip or a fatal failure in the base's SetUp returns here and does not stop this one, so it
    // is asked for before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Another clinic's patients: its ids are not this clinic's highest.
    otherClinic([&](const Ctx& other) {
      db->Exec(other, "INSERT INTO patients (id, code, name) VALUES (5000, 'P-004999', 'Elsewhere')");
    });
    billing = std::make_unique<Billing>(*db, hub);
    reception = std::make_unique<Reception>(*db, hub, *billing);
  }
  void TearDown() override {
    // Both services hold references to the database, so they go before the base takes it down,
    // reception first because it refers to billing.
    reception.reset();
    billing.reset();
    BothDatabases::TearDown();
  }

  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
};

TEST_P(RegisterOnBoth, AfterTheRowWithId2417TheNextCodeIsP002418) {
  // On PostgreSQL the other clinic's row 5000 is not this clinic's highest.
  db->Exec(bound, "INSERT INTO patients (id, code, name) VALUES (2417, 'P-000012', 'Fixture')");
  RegisterRequest r;
  r.name = "Meena";
  r.phone = "9845012345";
  // The code follows the id 2417, not the fixture's P-000012.
  EXPECT_EQ(reception->Register(bound, staff, r).patient.code, "P-002418");
}

// If two desks read the same highest id before either had stored its patient, both would arrive at
// the same code. All eight must still succeed, with codes of their own.
TEST_P(RegisterOnBoth, EightDesksAtOnceGetEightDistinctCodes) {
  constexpr int kDesks = 8;
  std::vector<std::string> codes(kDesks);
  std::vector<std::string> failures(kDesks);
  std::vector<std::thread> desks;
  // The threads count themselves in and spin until all eight are there, so that the registrations
  // overlap instead of running one after another.
  std::atomic<int> ready{0};
  for (int i = 0; i < kDesks; ++i)
    desks.emplace_back([&, i] {
      // Each thread takes a context of its own and gives it back with done, which is reached after
      // a failure too.
      auto [c, done] = own();
      ready.fetch_add(1);
      while (ready.load() < kDesks) std::this_thread::yield();
      // An exception leaving a thread would end the whole program, so it is kept as text and
      // checked after the join. Each thread writes to its own element, which needs no lock.
      try {
        RegisterRequest r;
        r.name = "Desk " + std::to_string(i);
        // 9845000010 to 9845000017: with one shared phone, later desks would find the first one's
        // patient and no new code would be made.
        r.phone = "98450000" + std::to_string(10 + i);
        codes[i] = reception->Register(c, staff, r).patient.code;
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
      done();
    });
  for (auto& t : desks) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), std::size_t(kDesks));
  // A desk that failed leaves an empty code, and a single empty one would still count as distinct.
  EXPECT_FALSE(distinct.contains(""));
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), kDesks);
}

TEST_P(RegisterOnBoth, ThePatientsAccessLinesGoWithThePatient) {
  RegisterRequest r;
  r.name = "Meena";
  r.phone = "9845012345";
  auto id = reception->Register(bound, staff, r).patient.id;
  r.name = "Kabir";
  r.phone = "9845000000";
  auto other = reception->Register(bound, staff, r).patient.id;
  auth::Access log(*db);
  log.Record(bound, staff, id, "view", "Patient record", "10.0.0.5");
  log.Record(bound, staff, other, "view", "Patient record", "10.0.0.5");
  // Two lines were recorded, and Recent gives those of the patient asked for.
  auto lines = log.Recent(bound, id, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].patientName, "Meena");
  EXPECT_EQ(lines[0].patientCode.substr(0, 2), "P-");
  // A line for nobody is refused by the reference.
  EXPECT_THROW(log.Record(bound, staff, id + 1000, "view", "Patient record", ""), Error);

  // What refers to a row is deleted before the row itself: the bill's items, the bills, the
  // visits, then the patient.
  db->Exec(bound, "DELETE FROM invoice_items WHERE invoice_id IN (SELECT id FROM invoices WHERE patient_id = ?)", id);
  db->Exec(bound, "DELETE FROM invoices WHERE patient_id = ?", id);
  db->Exec(bound, "DELETE FROM visits WHERE patient_id = ?", id);
  db->Exec(bound, "DELETE FROM patients WHERE id = ?", id);
  // The test deletes no access line itself. Meena's went with her row, and the one left is
  // Kabir's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_access"), 1);
  EXPECT_EQ(log.Recent(bound, other, 10).size(), 1u);
}

// Runs each TEST_P above once on SQLite and once on PostgreSQL, with the database's name in the
// test's name.
INSTANTIATE_TEST_SUITE_P(Databases, RegisterOnBoth, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
