// How patients came, on a migrated clinic database: the referrer a registration names matched
// to the one already entered whatever its spacing and letter case, the first answer kept, the
// desk's search; and the report of where a period's new patients came from.
#include <gtest/gtest.h>

#include "realtime/hub.hpp"
#include "modules/reports/analytics.hpp"
#include "modules/billing/billing.hpp"
#include "modules/desk/reception.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

// The first test registers patients through Reception and reads the stored rows back with SQL, so
// it checks what was saved as well as what was returned. The other two write their rows directly:
// one to search them through the desk, the other to have Analytics count them over January 2025. A
// fake clock drives registration and is moved on before every call. The tests lean on database ids
// counting from 1 in insertion order, so adding or moving an insert changes what a literal id
// means.
class ReferralTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    test::ClinicDB::SetUp();
    desk = addStaff("Rani", "receptionist");
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    reception = std::make_unique<Reception>(*db, hub, *billing, clock);
  }
  // The name is the same for all callers, so the phone number is what makes a later call a new
  // patient or a returning one. The clock must move before Register, not after, because billing
  // numbers depend on its time.
  Patient registered(std::string phone, Referral how) {
    clock.advance(std::chrono::seconds(1));  // a bill number a second
    return reception
        ->Register(ctx, desk, RegisterRequest{.phone = std::move(phone), .name = "Meena", .referral = std::move(how)})
        .patient;
  }
  // Flattens one patient to source|referrer/place|note. With no referrer the left join gives NULL,
  // which makes the whole concatenation NULL, and COALESCE turns that into "-": a walk-in reads
  // "walk_in|-|saw the board".
  std::string stored(std::int64_t patient) {
    return text("SELECT p.came_through || '|' || COALESCE(r.name || '/' || r.place, '-') || '|' || p.referral_note "
                "FROM patients p LEFT JOIN referrers r ON r.id = p.referrer_id WHERE p.id = " +
                std::to_string(patient));
  }

  test::FakeClock clock{test::at("2025-03-05 04:50:00")};
  realtime::Hub hub{Logger([](std::string_view) {})};
  // Billing is declared before Reception because Reception is built on it; members are destroyed
  // in reverse order, so Reception goes first.
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reception> reception;
  std::int64_t desk = 0;
};

TEST_F(ReferralTest, AReferrerIsEnteredOnceAndAPatientAskedOnce) {
  auto first = registered("9000000001", {.cameThrough = "doctor", .referrerName = "Dr Anil Kumar",
                                         .referrerPlace = "Mysuru"});
  EXPECT_EQ(first.cameThrough, "doctor");
  EXPECT_EQ(first.referrer, "Dr Anil Kumar");
  // Doubled spaces, a tab, outer spaces and letter case all differ from the first entry, yet this
  // must resolve to the same referrer and keep the first spelling.
  auto same = registered("9000000002", {.cameThrough = "doctor", .referrerName = " Dr  Anil \t KUMAR ",
                                        .referrerPlace = "mysuru "});
  // The place is part of a referrer's identity, so the same doctor's name in another town makes a
  // second row, which gets id 2.
  auto elsewhere = registered("9000000003", {.cameThrough = "doctor", .referrerName = "Dr Anil Kumar",
                                             .referrerPlace = "Hassan"});
  // A camp of the same name is another referrer.
  auto camp = registered("9000000004", {.cameThrough = "camp", .referrerName = "Dr Anil Kumar",
                                        .referrerPlace = "Mysuru"});
  // A walk-in takes no referrer even when an id is passed, and the note is stored trimmed.
  auto walkIn = registered("9000000005", {.cameThrough = "walk_in", .referrerId = 1, .note = " saw the board "});
  auto neighbour = registered("9000000006", {.cameThrough = "patient", .referrerId = 1, .note = "  Mrs Shah  "});
  // An id wins over a name given with it: id 2 is the Hassan entry, and no referrer called
  // "ignored" is created.
  auto byId = registered("9000000007", {.cameThrough = "doctor", .referrerId = 2, .referrerName = "ignored"});
  // With no source chosen the name and the note are both dropped, which leaves "|-|".
  auto notAsked = registered("9000000008", {.cameThrough = "", .referrerName = "Dr Anil Kumar", .note = "x"});

  EXPECT_EQ(stored(first.id), "doctor|Dr Anil Kumar/Mysuru|");
  EXPECT_EQ(stored(same.id), "doctor|Dr Anil Kumar/Mysuru|");
  EXPECT_EQ(stored(elsewhere.id), "doctor|Dr Anil Kumar/Hassan|");
  EXPECT_EQ(stored(camp.id), "camp|Dr Anil Kumar/Mysuru|");
  EXPECT_EQ(stored(walkIn.id), "walk_in|-|saw the board");
  EXPECT_EQ(stored(neighbour.id), "patient|-|Mrs Shah");
  EXPECT_EQ(stored(byId.id), "doctor|Dr Anil Kumar/Hassan|");
  EXPECT_EQ(stored(notAsked.id), "|-|");
  // Eight registrations leave three referrers: the doctor in Mysuru, the doctor in Hassan and the
  // camp in Mysuru.
  EXPECT_EQ(count("SELECT COUNT(*) FROM referrers"), 3);

  // A returning patient keeps the first answer.
  registered("9000000001", {.cameThrough = "online", .referrerName = "Practo"});
  EXPECT_EQ(stored(first.id), "doctor|Dr Anil Kumar/Mysuru|");
  // The name offered with the disregarded second answer must not be entered either, so the count
  // stays at three.
  EXPECT_EQ(count("SELECT COUNT(*) FROM referrers"), 3);
}

TEST_F(ReferralTest, TheDeskFindsReferrersByNameOrTownAtMostTwenty) {
  // Names go in from 24 down to 00, so a result starting at 00 shows sorting by name and not by
  // insertion.
  for (int i = 0; i < 25; ++i)
    db->Exec(ctx, "INSERT INTO referrers (kind, name, place) VALUES ('doctor', ?, 'Mysuru')",
             fmt::format("Dr Name {:02d}", 24 - i));
  db->Exec(ctx, "INSERT INTO referrers (kind, name, place) VALUES ('doctor', 'Dr Rao', 'Hassan')");
  db->Exec(ctx, "INSERT INTO referrers (kind, name, place) VALUES ('camp', 'Hassan camp', 'Hassan')");
  auto names = [&](std::string_view kind, std::string_view q) {
    std::vector<std::string> out;
    for (const auto& r : reception->Referrers(ctx, kind, q)) out.push_back(r.name);
    return out;
  };
  // A query of blanks counts as no filter. Of the 26 doctors the first twenty by name come back,
  // which cuts off Dr Name 20 to 24 and Dr Rao.
  auto all = names("doctor", "  ");
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front(), "Dr Name 00");
  EXPECT_EQ(all.back(), "Dr Name 19");
  // The town matches after trimming and without regard to case; the camp in the same town stays
  // out because the kind must match too.
  EXPECT_EQ(names("doctor", " HASSAN "), std::vector<std::string>{"Dr Rao"});
  EXPECT_EQ(names("camp", "hassan"), std::vector<std::string>{"Hassan camp"});
  // The underscore stands for one character here, so this finds Dr Name 20 to 24.
  EXPECT_EQ(names("doctor", "name 2_").size(), 5u);
  EXPECT_TRUE(names("online", "").empty());
}

TEST_F(ReferralTest, TheReportCountsNewPatientsBySourceAndWhoCameBack) {
  auto referrer = [&](std::string name, std::string place) {
    return db->InsertID(ctx, "INSERT INTO referrers (kind, name, place) VALUES ('doctor', ?, ?)", name, place);
  };
  auto mysuru = referrer("Dr Anil Kumar", "Mysuru"), hassan = referrer("Dr Anil Kumar", "Hassan");
  // Adds a patient with one visit for each day listed and, if asked, a cancelled one. The first
  // call must create patient 1, since the visit for the consultations below is inserted under that
  // literal id.
  auto patient = [&](std::string came, std::optional<std::int64_t> by, std::vector<std::string> days,
                     std::string cancelled = "") {
    // Static so that the number runs on between calls and every patient gets a different code.
    static int n = 0;
    auto id = db->InsertID(
        ctx, "INSERT INTO patients (code, name, phone, came_through, referrer_id) VALUES (?, 'P', '', ?, ?)",
        fmt::format("P-{:06d}", ++n), came, by);
    for (const auto& d : days)
      db->Exec(ctx, "INSERT INTO visits (patient_id, token_date) VALUES (?, ?)", id, d);
    if (!cancelled.empty())
      db->Exec(ctx, "INSERT INTO visits (patient_id, token_date, status) VALUES (?, ?, 'cancelled')", id, cancelled);
    return id;
  };
  patient("", std::nullopt, {"2025-01-15", "2025-01-15"}, "2025-01-02");    // a second visit that day is no next one
  patient("doctor", mysuru, {"2025-01-10", "2025-04-10"});                   // back after exactly 90 days
  patient("doctor", mysuru, {"2025-01-31", "2025-05-02", "2025-06-01"});     // 91 days: not back
  patient("doctor", hassan, {"2025-01-20"});
  patient("doctor", mysuru, {"2024-12-31", "2025-01-10"});                   // new before the period
  patient("doctor", mysuru, {"2025-02-01"});                                 // new after it

  auto d1 = addStaff("Dr Rao", "doctor"), d2 = addStaff("Dr Iyer", "doctor"), d3 = addStaff("Dr Sen", "doctor");
  db->Exec(ctx, "UPDATE staff SET speciality = 'Cardiology' WHERE id = ?", d2);
  auto visit = db->InsertID(ctx, "INSERT INTO visits (patient_id, token_date) VALUES (1, '2025-01-15')");
  // Two referrals to d2 and one to d3 fall in January; the one dated 1 February lies past the end
  // of the period, so d3 counts one.
  for (auto [to, when] : std::vector<std::pair<std::int64_t, const char*>>{
           {d2, "2025-01-03 10:00:00"}, {d2, "2025-01-20 10:00:00"}, {d3, "2025-01-21 10:00:00"},
           {d3, "2025-02-01 10:00:00"}})
    db->Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, refer_to, created_at) VALUES (?, ?, ?, ?)", visit,
             d1, to, when);
  // A consultation that refers to nobody must add no line to the internal referrals.
  db->Exec(ctx, "INSERT INTO consultations (visit_id, doctor_id, created_at) VALUES (?, ?, '2025-01-22 10:00:00')",
           visit, d1);

  Analytics analytics(*db);
  // The end is exclusive: a patient first seen on 1 February is not new in this period.
  auto from = *startOfDay("2025-01-01"), to = *startOfDay("2025-02-01");
  auto report = analytics.Referrals(ctx, from, to);
  // The first four patients. The fifth was first seen on 31 December and the sixth on 1 February.
  EXPECT_EQ(report.new_, 4);
  // Holds just the compared fields of a source, with an equality that lets the whole list, order
  // included, be checked at once.
  struct Row {
    std::string kind, label, place;
    std::int64_t n, visits, back;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  for (const auto& s : report.sources) rows.push_back({s.kind, s.label, s.place, s.new_, s.visits, s.cameBack});
  // Mysuru's five visits are 2 + 3 from its two new patients, including those after January. One
  // came back: 10 January to 10 April is 90 days, while 31 January to 2 May is 91, and the June
  // visit does not help because the gap runs from the first visit. "Not asked" has three visits
  // because the cancelled one is left out.
  EXPECT_EQ(rows, (std::vector<Row>{{"doctor", "Dr Anil Kumar", "Mysuru", 2, 5, 1},
                                    {"", "Not asked", "", 1, 3, 0},
                                    {"doctor", "Dr Anil Kumar", "Hassan", 1, 1, 0}}));
  // The visit opened for the consultations is patient 1's fourth, in the period.
  ASSERT_EQ(report.internal.size(), 2u);
  EXPECT_EQ((std::tuple{report.internal[0].from, report.internal[0].to, report.internal[0].count}),
            (std::tuple{std::string("Dr Rao"), std::string("Dr Iyer \u00b7 Cardiology"), std::int64_t{2}}));
  // This doctor has no speciality set, so the label is the bare name, without the dot and suffix.
  EXPECT_EQ(report.internal[1].to, "Dr Sen");
  EXPECT_EQ(report.internal[1].count, 1);
}

}  // namespace
}  // namespace sv::service
