// Scan and Share's filing and matching on both databases: the day's numbers given in one statement
// each, by the clinic's own day, and the patient a shared profile most likely belongs to.
#include "modules/abdm/scan_share.hpp"

#include <gtest/gtest.h>

#include "modules/abdm/abdm.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "unit/whatsapp/cloud_stub.hpp"

namespace sv::service {
namespace {

using test::Backend;

// The ABHA address is the same for each share, so the numbers in the first test can only follow
// the request id: R1 and R2 get 1 and 2 although they name the same patient.
abdm::Shared shared(std::string requestId, std::string name = "Ravi Kumar") {
  abdm::Shared s;
  s.requestId = std::move(requestId);
  s.address = "ravi.k@sbx";
  s.name = std::move(name);
  return s;
}

// Nothing is added to the base; the class gives the suite its own name, so that the list at the
// end can run it once for each database.
class ScanShareTest : public test::BothDatabases {};

// The clock is moved by hand across the clinic's midnight while shares are filed, then the day's
// list is read back.
TEST_P(ScanShareTest, TheDaysNumbersFollowTheClinicsDayAndARetryKeepsItsNumber) {
  test::FakeClock clock("2026-12-17 04:30:00");  // 10:00 in Kolkata
  ABDM abdm(*db, Sealer(std::string(32, 'k')), Logger{}, false, {});
  ABHADesk desk(*db, abdm, clock);
  ScanShare share(*db, abdm, desk, Logger{}, clock);
  EXPECT_EQ(share.keep(bound, shared("R1")), 1);
  EXPECT_EQ(share.keep(bound, shared("R2")), 2);
  // A request id seen before gets its first number back, and the row keeps its first name; the two
  // counts below confirm that no row was changed or added.
  EXPECT_EQ(share.keep(bound, shared("R1", "Another Name")), 1);
  clock.set(test::at("2026-12-17 18:00:00"));  // 23:30, still the 17th in Kolkata
  EXPECT_EQ(share.keep(bound, shared("R3")), 3);
  clock.set(test::at("2026-12-17 19:00:00"));  // 00:30 on the 18th
  // The UTC date is still the 17th here, so counting by it would give 4; the clinic's day is
  // already the 18th and the numbers start again at 1.
  EXPECT_EQ(share.keep(bound, shared("R4")), 1);
  EXPECT_EQ(share.keep(bound, shared("R5")), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM abdm_shares WHERE name = 'Another Name'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM abdm_shares WHERE day = '2026-12-17'"), 3);
  std::vector<std::int64_t> listed;
  for (const auto& p : share.Today(bound)) listed.push_back(p.token);
  // Only the 18th's shares are listed, newest first: R5 with 2, then R4 with 1.
  EXPECT_EQ(listed, (std::vector<std::int64_t>{2, 1}));
  // Once registered_at is filled the share leaves the list, so just R4 remains.
  db->Exec(bound, "UPDATE abdm_shares SET registered_at = '2026-12-17T19:05:00Z' WHERE request_id = 'R5'");
  ASSERT_EQ(share.Today(bound).size(), 1u);
  EXPECT_EQ(share.Today(bound)[0].token, 1);
}

// An ABHA number or address decides first; phone and first name together are the fallback, and
// neither is enough alone.
TEST_P(ScanShareTest, TheLikelyPatientByABHAThenByPhoneAndFirstName) {
  ABDM abdm(*db, Sealer(std::string(32, 'k')), Logger{}, false, {});
  ABHADesk desk(*db, abdm);
  ScanShare share(*db, abdm, desk, Logger{});
  auto patient = [&](std::string_view code, std::string_view name, std::string_view phone, std::string_view number,
                     std::string_view address) {
    return db->InsertID(bound,
                        "INSERT INTO patients (code, name, phone, abha_number, abha_address) VALUES (?, ?, ?, ?, ?)",
                        code, name, phone, number, address);
  };
  std::int64_t ravi = patient("P-000001", "Ravi Kumar", "9000000000", "", "ravi.k@sbx");
  // This patient and the next share a phone and a first name in different case, so the fallback
  // finds both and must settle on the lower id.
  std::int64_t meena = patient("P-000002", "meena devi", "9845012345", "", "");
  patient("P-000003", "MEENA S", "9845012345", "", "");
  std::int64_t suresh = patient("P-000004", "Suresh", "9111111111", "91-1111-2222-3333", "");
  // The other clinic reuses the code P-000001, and its patient fits the last case by address,
  // phone and name. A match there would mean the lookup had crossed from one clinic to another.
  otherClinic([&](const Ctx& other) {
    db->Exec(other, "INSERT INTO patients (code, name, phone, abha_address) VALUES ('P-000001', 'Anil', "
                    "'9222222222', 'anil@sbx')");
  });
  struct Case {
    const char* what;
    std::string number, address, name, mobile;
    std::int64_t want;  // 0: no match
    const char* by;
  };
  // In the first case the name and phone point to Meena but the address is Ravi's, and the address
  // wins. The case with empty ABHA members guards against comparing "" with "", which would match
  // Meena, who has neither number nor address.
  const Case cases[] = {
      {"address, another phone", "", "ravi.k@sbx", "Meena", "9845012345", ravi, "abha"},
      {"number", "91-1111-2222-3333", "s@sbx", "Sunil", "", suresh, "abha"},
      {"phone and first name, the first by id", "", "m@sbx", "Meena Kumari", "9845012345", meena, "phone"},
      {"first name in another case", "", "m@sbx", "MEENA", "9845012345", meena, "phone"},
      {"phone and another first name", "", "x@sbx", "Suresh", "9845012345", 0, ""},
      {"no phone", "", "x@sbx", "Meena", "", 0, ""},
      {"empty ABHA matches no patient without one", "", "", "Nobody", "", 0, ""},
      {"another clinic's patient", "", "anil@sbx", "Anil", "9222222222", 0, ""},
  };
  for (const auto& c : cases) {
    SharedProfile p;
    p.number = c.number;
    p.address = c.address;
    p.name = c.name;
    p.mobile = c.mobile;
    auto m = share.match(bound, p);
    if (c.want == 0) {
      EXPECT_FALSE(m) << c.what << ": " << (m ? m->code : "");
      continue;
    }
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->id, c.want) << c.what;
    EXPECT_EQ(m->by, c.by) << c.what;
  }
  // The profile carries only an address, so the code, name and phone in the match must come from
  // the patient's row.
  auto m = share.match(bound, [] {
    SharedProfile p;
    p.address = "ravi.k@sbx";
    return p;
  }());
  ASSERT_TRUE(m);
  EXPECT_EQ((std::vector<std::string>{m->code, m->name, m->phone}),
            (std::vector<std::string>{"P-000001", "Ravi Kumar", "9000000000"}));
}

// Two passes over the same 45 messages: in the first the relay fails each answer, in the second it
// takes them all.
TEST_P(ScanShareTest, APassAnswersEveryWaitingProfileInOrderHoweverManyWait) {
  test::CloudStub relay({.status = 503, .body = "resting"});
  ABDM abdm(*db, Sealer(std::string(32, 'k')), Logger{}, true, {});
  ABHADesk desk(*db, abdm);
  ScanShare share(*db, abdm, desk, Logger{});
  abdm.Save(bound, {.hfrId = "IN1234567890", .relayUrl = relay.base(), .relayKey = "key", .parts = {.scanShare = true}});
  constexpr int Waiting = 45;  // more than one page
  // The ids are padded, R01 to R45, so their text order is also their number order. The doubled
  // braces are fmt's way to write a single one, and the profile holds just the address and name
  // that a share can't do without.
  for (int i = 1; i <= Waiting; ++i)
    db->Exec(bound, "INSERT INTO abdm_messages (request_id, direction, hip, path, body) VALUES (?, 'in', '', ?, ?)",
             fmt::format("R{:02}", i), abdm::SharePath,
             fmt::format(R"({{"profile":{{"patient":{{"abhaAddress":"p{}@sbx","name":"P {}"}}}}}})", i, i));
  // A relay that fails every answer: each message tried once in the pass and left for the next.
  EXPECT_EQ(share.Answer(bound), 0);
  // Failed messages keep waiting, so a pass that fetched its next page from the start again would
  // meet them a second time; exactly 45 requests shows that each was tried once.
  EXPECT_EQ(relay.requests().size(), std::size_t(Waiting));
  // The status stays 'received' and only the note tells of the failure, which leaves the messages
  // there for the next pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM abdm_messages WHERE status = 'received' AND note LIKE "
                  "'not answered yet: the relay said 503%'"),
            Waiting);
  relay.answerWith({.body = R"({"status":202})"});
  EXPECT_EQ(share.Answer(bound), Waiting);
  auto sent = relay.requests();
  ASSERT_EQ(sent.size(), std::size_t(2 * Waiting));
  // The first pass's 45 requests are dropped, so sent[44] is the last answer of the second pass.
  // It carries R45 and number 45, so the failed pass neither used up numbers nor changed the
  // order.
  sent.erase(sent.begin(), sent.begin() + Waiting);
  EXPECT_NE(sent[44].body.find(R"("tokenNumber":"45")"), std::string::npos) << sent[44].body;
  EXPECT_NE(sent[44].body.find(R"("requestId":"R45")"), std::string::npos) << sent[44].body;
  // The expected note is worked out from the request id: R07 loses its R, the integer cast drops
  // the zero, and the note must be 'token 7'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM abdm_messages WHERE status = 'handled' AND note = 'token ' || "
                  "CAST(CAST(SUBSTR(request_id, 2) AS INTEGER) AS TEXT)"),
            Waiting);
  // Handled messages are not answered again, so the total stays at 90 requests.
  EXPECT_EQ(share.Answer(bound), 0);
  EXPECT_EQ(relay.requests().size(), std::size_t(2 * Waiting));
}

INSTANTIATE_TEST_SUITE_P(Databases, ScanShareTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
