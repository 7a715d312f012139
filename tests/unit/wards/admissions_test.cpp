// The stay records on both databases: bed states as they follow from the records, the day of a
// stay, the checks stays share, the event log, what a bill knows of stays, the indexes that keep
// one patient to a bed, and what the stand-in of stay money counts.
#include <gtest/gtest.h>

#include <string>

#include "core/ctx.hpp"
#include "domain/records.hpp"
#include "modules/wards/admissions.hpp"
#include "modules/wards/inpatient.hpp"
#include "modules/wards/stay_money.hpp"
#include "modules/wards/wards.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using sv::test::at;
using sv::test::Backend;

// 10:00 in Kolkata on 5 March 2026.
const Time kMorning = at("2026-03-05 04:30:00");

class StayRecords : public sv::test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // When the base has skipped the test there may be no database to build the services on, and a
    // skip there does not end this function.
    if (IsSkipped()) return;
    wards = std::make_unique<Wards>(*db, money, clock);
    // The service gets pointers to its neighbours, so they have to outlive it.
    stays = std::make_unique<Admissions>(
        *db, AdmissionsNeighbours{.wards = wards.get(), .money = &money, .records = &records}, clock);
    ward = wards->Save(bound, WardInput{.name = "General", .beds = {{.label = "B1"}, {.label = "B2"}}});
    doctor = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', '')");
  }

  // Ids come from the ward as first saved; an index past its two beds throws instead of giving a
  // wrong id.
  std::int64_t bed(int i) const { return ward.beds.at(i).id; }
  std::int64_t patient(const std::string& code) {
    // Each patient has the same allergy, which the list of open stays is later expected to carry.
    return db->InsertID(bound, "INSERT INTO patients (code, name, allergies) VALUES (?, ?, 'penicillin')", code,
                        "Patient " + code);
  }
  std::int64_t visit(std::int64_t patientId) {
    return db->InsertID(bound, "INSERT INTO visits (patient_id, token_date, kind) VALUES (?, '2026-03-05', 'ip')",
                        patientId);
  }
  // An open stay of a new patient in the bed; its id.
  std::int64_t admit(std::int64_t bedId, const std::string& code, std::int64_t patientId = 0) {
    // 0 asks for a new patient. Passing an id lets a test try a second stay for the same one.
    if (patientId == 0) patientId = patient(code);
    // Neither an end nor a cancellation is set, so the row counts as open and meets the unique
    // indexes at once.
    return db->InsertID(bound,
                        "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, "
                        "attendant_name, attendant_phone, admitted_by) VALUES (?, ?, ?, ?, ?, 'direct', 'Sita', "
                        "'9800000000', ?)",
                        visit(patientId), "IP-" + code, patientId, bedId, doctor, doctor);
  }
  std::string state(std::int64_t bedId) { return stays->bedState(bound, *db, bedId).state; }

  // Members are destroyed from the last to the first, so `stays` goes before the wards, clock,
  // records and money it uses. Keep it declared after them.
  NoStayMoney money;
  NoInpatientRecords records;
  sv::test::FakeClock clock{kMorning};
  std::unique_ptr<Wards> wards;
  std::unique_ptr<Admissions> stays;
  Ward ward;
  std::int64_t doctor = 0;
};

TEST_P(StayRecords, ABedsStateFollowsFromTheRecordsInOrder) {
  struct Case {
    const char* name;
    std::string setup;  // on bed B1
    bool occupied;
    std::string state;
  };
  // The cases fix which record wins: a closed ward over a patient, a patient over an out-of-use
  // bed, and cleaning over out of use. `out_until` is the last day out, so on 5 March a bed out
  // until the 5th is still out and one until the 4th is free; an empty date has no end.
  const std::vector<Case> cases = {
      {"nothing at all", "", false, "free"},
      {"out until today", "UPDATE beds SET out_reason = 'leak', out_until = '2026-03-05'", false, "out"},
      {"out until yesterday", "UPDATE beds SET out_reason = 'leak', out_until = '2026-03-04'", false, "free"},
      {"out for now", "UPDATE beds SET out_reason = 'leak', out_until = ''", false, "out"},
      {"out and waiting to be cleaned",
       "UPDATE beds SET out_reason = 'leak', out_until = '', cleaning_since = '2026-03-05 04:00:00'", false,
       "cleaning"},
      {"out with a patient in it", "UPDATE beds SET out_reason = 'leak', out_until = ''", true, "in_use"},
      {"its ward closed with a patient in it", "UPDATE wards SET closed_at = '2026-03-05 04:00:00'", true, "out"},
  };
  for (const auto& c : cases) {
    // Each case starts from clean records, whatever the last one left.
    db->Exec(bound, "UPDATE beds SET out_reason = '', out_until = '', cleaning_since = NULL");
    db->Exec(bound, "UPDATE wards SET closed_at = NULL");
    // The last case's patient has to leave the bed first, or the next open stay in B1 would be
    // refused by the database.
    db->Exec(bound, "UPDATE admissions SET cancelled_at = '2026-03-05 04:00:00' WHERE cancelled_at IS NULL");
    // A setup on beds is narrowed to B1; one on wards runs as it stands.
    if (!c.setup.empty()) db->Exec(bound, c.setup + (c.setup.starts_with("UPDATE beds") ? " WHERE label = 'B1'" : ""));
    if (c.occupied) admit(bed(0), std::string("C-") + c.name);
    EXPECT_EQ(state(bed(0)), c.state) << c.name;
  }
  // An id that belongs to no bed is refused as not found, not reported as free.
  EXPECT_TRUE(sv::test::thrown([&] { stays->bedState(bound, *db, bed(1) + 1000); }, ErrNotFound).first);
}

TEST_P(StayRecords, AWaitingPlannedRequestHoldsItsBedFromTheMomentOfAsking) {
  auto p = patient("P-1");
  // Planned for 9 March while the clock stands at the 5th, so a hold that began only on the
  // planned day would still show the bed as free.
  auto request = db->InsertID(bound,
                              "INSERT INTO bed_requests (patient_id, from_kind, planned_for, held_bed_id) "
                              "VALUES (?, 'planned', '2026-03-09 09:00', ?)",
                              p, bed(1));
  auto held = stays->bedState(bound, *db, bed(1));
  EXPECT_EQ(held.state, "held");
  EXPECT_EQ(held.requestId, request);
  // Only a waiting request holds a bed; closing it is enough, with the bed id left in the row.
  db->Exec(bound, "UPDATE bed_requests SET status = 'cancelled', closed_at = '2026-03-05 05:00:00'");
  EXPECT_EQ(state(bed(1)), "free");
}

TEST_P(StayRecords, TheDatabaseKeepsOnePatientToABedAndOneOpenStayAndWaitingRequestToAPatient) {
  auto ravi = patient("P-1");
  auto first = admit(bed(0), "P-1", ravi);
  EXPECT_THROW(admit(bed(0), "P-2"), std::exception) << "a second open stay in one bed";
  EXPECT_THROW(admit(bed(1), "P-1b", ravi), std::exception) << "a second open stay of one patient";
  // Ending the stay frees both the bed and the patient, so the same pair can be used again: the
  // indexes look at open stays only.
  db->Exec(bound, "UPDATE admissions SET discharged_at = '2026-03-05 06:00:00' WHERE id = ?", first);
  EXPECT_GT(admit(bed(0), "P-1c", ravi), first) << "free again once the stay has ended";

  const char* ask = "INSERT INTO bed_requests (patient_id, from_kind) VALUES (?, 'op')";
  // Ravi has an open stay by now and the request is still accepted, so the limit is on waiting
  // requests alone.
  db->Exec(bound, ask, ravi);
  EXPECT_THROW(db->Exec(bound, ask, ravi), std::exception) << "a second waiting request of one patient";
  const char* hold = "INSERT INTO bed_requests (patient_id, from_kind, held_bed_id) VALUES (?, 'planned', ?)";
  // Two different patients ask here, so the second refusal can only be about the bed.
  db->Exec(bound, hold, patient("P-3"), bed(1));
  EXPECT_THROW(db->Exec(bound, hold, patient("P-4"), bed(1)), std::exception) << "a second hold of one bed";
}

TEST_P(StayRecords, TheDayOfAStayCountsLocalCalendarDays) {
  // Midnight in Kolkata is 18:30 UTC. The first reading is 23:55 the same evening, day 1; the
  // second comes only 20 minutes after admission but past midnight, so it is day 2.
  const auto admitted = at("2026-03-05 18:20:00");  // 23:50 in Kolkata
  EXPECT_EQ(dayOfStay(admitted, at("2026-03-05 18:25:00")), 1);
  EXPECT_EQ(dayOfStay(admitted, at("2026-03-05 18:40:00")), 2) << "00:10 the next day";
  // From 05:30 on the 1st to 22:30 on the 31st in Kolkata: both end days count, which makes 31.
  EXPECT_EQ(dayOfStay(at("2026-03-01 00:00:00"), at("2026-03-31 17:00:00")), 31);
}

TEST_P(StayRecords, TheChecksStaysShare) {
  // The check answers by throwing, so a plain call that returns is the passing case.
  stays->clinician(bound, *db, doctor);
  auto nurse = db->InsertID(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Mary', 'nurse', '')");
  EXPECT_EQ(sv::test::refusal([&] { stays->clinician(bound, *db, nurse); }, &ErrNotClinician), ErrNotClinician.text);
  // The role alone does not decide: a nurse marked as practising passes, and a doctor no longer
  // active is refused.
  db->Exec(bound, "UPDATE staff SET practises = 1 WHERE id = ?", nurse);
  stays->clinician(bound, *db, nurse);
  db->Exec(bound, "UPDATE staff SET active = 0 WHERE id = ?", doctor);
  EXPECT_THROW(stays->clinician(bound, *db, doctor), Error) << "a doctor who has left";

  auto p = patient("P-1"), other = patient("P-2");
  auto v = visit(p);
  stays->ours(bound, *db, p, v, ward.id);
  // 0 stands for no visit and no ward, and those parts are then not checked.
  stays->ours(bound, *db, p, 0, 0);
  EXPECT_THROW(stays->ours(bound, *db, other, v, 0), Error) << "another patient's visit";
  EXPECT_THROW(stays->ours(bound, *db, p + 1000, 0, 0), Error);
  wards->Close(bound, ward.id);
  EXPECT_THROW(stays->ours(bound, *db, p, 0, ward.id), Error) << "a closed ward";

  // No open stay is reported as 0, not as an error.
  EXPECT_EQ(stays->openStay(bound, *db, p), 0);
}

TEST_P(StayRecords, WhatABillKnowsOfAStayAndTheStaysLog) {
  auto p = patient("P-1");
  auto id = admit(bed(1), "P-1", p);
  auto open = stays->open(bound, *db, p);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->admissionId, id);
  EXPECT_EQ(stays->openStay(bound, *db, p), id);
  EXPECT_EQ(stays->openOfVisit(bound, *db, open->visitId), id);
  // The bill's wording is the stay's number and the bed; the list of open stays gives the bed and
  // its ward instead.
  EXPECT_EQ(stays->bedOf(bound, *db, open->visitId), "IP-P-1 · B2");
  auto list = stays->openStays(bound, *db);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bed, "B2, General");
  EXPECT_EQ(static_cast<const std::string&>(list[0].allergies), "penicillin");

  db->InTx(bound, [&](store::Tx& tx) {
    // Staff id 0 means nobody in particular and is stored as NULL, as the count below shows.
    stays->stayEvent(bound, store::On(*db, tx), id, 0, "issued", "Paracetamol");
    // `eventAt` takes its time from the caller, here 03:00 UTC, an hour and a half before the
    // clock.
    stays->eventAt(bound, store::On(*db, tx), id, doctor, at("2026-03-05 03:00:00"), "fit", "Fit to go home");
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_events WHERE by_staff IS NULL AND kind = 'issued'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stay_events WHERE at = '2026-03-05 03:00:00' AND by_staff = " +
                  std::to_string(doctor)),
            1);

  // Cancelling ends what counts as open, so the bill finds no stay and no bed. Lookups by visit or
  // by id still find the record, marked as not open.
  db->Exec(bound, "UPDATE admissions SET cancelled_at = '2026-03-05 06:00:00' WHERE id = ?", id);
  EXPECT_FALSE(stays->open(bound, *db, p));
  EXPECT_EQ(stays->bedOf(bound, *db, open->visitId), "");
  EXPECT_EQ(stays->admissionOf(bound, *db, open->visitId), id);
  auto head = stays->stay(bound, *db, id);
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->open);
}

// Stay billing counts what a stay owes and holds; the stand-in used without it keeps no stay
// bills of its own and counts none.
TEST_P(StayRecords, WithoutStayBillingTheStayOwesAndHoldsNothing) {
  auto p = patient("P-1");
  auto id = admit(bed(0), "P-1", p);
  db->Exec(bound, "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise, admission_id) "
                  "VALUES ('IN-1', ?, 'due', 50000, 50000, ?)",
           p, id);
  EXPECT_EQ(stays->stayOwed(bound, *db, id), Paise(0));
  EXPECT_EQ(stays->held(bound, *db, id, 0), Paise(0));
  EXPECT_THROW(records.ensureAgainstAdvice(bound, id, Staff{}), Error) << "a consent not kept is not a success";
}

// Each test above runs once on each database, since the indexes and date handling it relies on
// belong to the database.
INSTANTIATE_TEST_SUITE_P(Databases, StayRecords, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         sv::test::backendName);

}  // namespace
}  // namespace sv::service
