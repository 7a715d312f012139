// Reading the profile ABDM delivers when a patient scans the clinic's QR, and the answer sent back.
#include "abdm/share.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace sv::abdm {
namespace {

// The body is passed as raw text, so a test can hand in broken JSON. The request id sits on the
// message and not in the body; ParseShare copies it into the share, and OnShare sends it back.
Message shareOf(std::string body) {
  Message m;
  m.requestId = "R1";
  m.hip = "IN1234567890";
  m.path = std::string(SharePath);
  m.body.text = std::move(body);
  return m;
}

// A share body with the patient's members (a JSON object's inside) and the QR's counter.
std::string body(std::string_view patient, std::string_view meta = R"("context": " reception ")") {
  // In the format string {{ and }} stand for single braces, so {{{}}} puts braces around the
  // inserted members. The default context has blanks around it to show that the counter is
  // trimmed.
  return fmt::format(R"({{"metaData": {{{}}}, "profile": {{"patient": {{{}}}}}}})", meta, patient);
}

// The two members a profile can't do without, with blanks and mixed case in the address so that
// trimming shows while the case is kept.
constexpr std::string_view Named = R"("abhaAddress": " Ravi.K@sbx ", "name": "Ravi Kumar")";

TEST(ParseShare, EachMemberAsTheDeskKeepsIt) {
  struct Case {
    const char* what;
    std::string patient;
    // A pointer to member lets one loop check whichever text field a row is about; the year is an
    // int and has a test of its own.
    std::string Shared::*member;
    std::string want;
  };
  auto with = [](std::string_view more) { return fmt::format("{}, {}", Named, more); };
  // An optional member that makes no sense is left empty and doesn't refuse the share: 31 February
  // gives no date, and an ABHA number of 13 digits gives no number. The 91 is dropped only when
  // more than ten digits are there: 919876543210 becomes 9876543210, but 9198765432 is already a
  // full number and stays. Empty parts of the home address are skipped along with their comma.
  const Case cases[] = {
      {"country code dropped", with(R"("phoneNumber": "919876543210")"), &Shared::mobile, "9876543210"},
      {"ten digits kept", with(R"("phoneNumber": "9876543210")"), &Shared::mobile, "9876543210"},
      {"only digits", with(R"("phoneNumber": "+91 98765-43210")"), &Shared::mobile, "9876543210"},
      {"91 of ten digits kept", with(R"("phoneNumber": "9198765432")"), &Shared::mobile, "9198765432"},
      {"day, month, year as numbers", with(R"("dayOfBirth": 5, "monthOfBirth": 3, "yearOfBirth": 1990)"),
       &Shared::dob, "05-03-1990"},
      {"as texts", with(R"("dayOfBirth": "5", "monthOfBirth": "03", "yearOfBirth": " 1990 ")"), &Shared::dob,
       "05-03-1990"},
      {"no day", with(R"("monthOfBirth": 3, "yearOfBirth": 1990)"), &Shared::dob, ""},
      {"a day that is no day", with(R"("dayOfBirth": 31, "monthOfBirth": 2, "yearOfBirth": 1990)"), &Shared::dob,
       ""},
      {"a fraction", with(R"("dayOfBirth": 5.5, "monthOfBirth": 3, "yearOfBirth": 1990)"), &Shared::dob, ""},
      {"home without district",
       with(R"("address": {"line": " 12 MG Road ", "district": "", "state": "Maharashtra", "pincode": "411001"})"),
       &Shared::home, "12 MG Road, Maharashtra, 411001"},
      {"home in full", with(R"("address": {"line": "1 Main St", "district": "Pune", "state": "MH", "pincode": "4"})"),
       &Shared::home, "1 Main St, Pune, MH, 4"},
      {"inner blanks made single", std::string(R"("abhaAddress": "a@sbx", "name": "  Ravi \t  Kumar  ")"),
       &Shared::name, "Ravi Kumar"},
      {"address trimmed, case kept", std::string(Named), &Shared::address, "Ravi.K@sbx"},
      {"gender upper-cased", with(R"("gender": " f ")"), &Shared::gender, "F"},
      {"number from any form", with(R"("abhaNumber": "91123456789012")"), &Shared::number, "91-1234-5678-9012"},
      {"number grouped otherwise", with(R"("abhaNumber": "91 1234 5678 9012")"), &Shared::number,
       "91-1234-5678-9012"},
      {"number of 13 digits", with(R"("abhaNumber": "9112345678901")"), &Shared::number, ""},
      {"counter trimmed", std::string(Named), &Shared::counter, "reception"},
      {"request id", std::string(Named), &Shared::requestId, "R1"},
  };
  for (const auto& c : cases) {
    Shared s = ParseShare(shareOf(body(c.patient)));
    // The dot binds tighter than .*, so this reads the field of s that c.member points to.
    EXPECT_EQ(s.*c.member, c.want) << c.what;
  }
}

// A year alone is still worth keeping, so it is stored apart from the full date of birth.
TEST(ParseShare, TheYearIsKeptWithoutADay) {
  struct Case {
    const char* year;
    int want;
  };
  // A whole number passes in any spelling, as 1990, "1990" or 1990.0. A value out of range or of
  // another type gives 0 and no error, unlike a name of the wrong type, which refuses the whole
  // share.
  for (auto [year, want] : {Case{"1990", 1990}, Case{"\"1990\"", 1990}, Case{"1990.0", 1990}, Case{"\"19x0\"", 0},
                            Case{"-1990", 0}, Case{"99999", 0}, Case{"true", 0}, Case{"null", 0}, Case{"[1990]", 0}}) {
    // The year goes in unquoted, so a row that means a text brings its own quotes.
    Shared s = ParseShare(shareOf(body(fmt::format(R"({}, "yearOfBirth": {})", Named, year))));
    EXPECT_EQ(s.year, want) << year;
    // With no day or month there is no full date, so dob stays empty even when the year is good.
    EXPECT_EQ(s.dob, "") << year;
  }
}

// Two kinds of refusal: unreadable, for a missing body, broken JSON, a wrong type or an overlong
// text, and incomplete, for a profile that reads well but lacks the address or name.
TEST(ParseShare, AnUnreadableOrIncompleteProfileIsRefused) {
  const std::string huge(300, 'x');
  struct Case {
    std::string body;
    std::string error;
  };
  // The errors are matched by their opening, so those ending in a colon leave the detail open. A
  // member that is absent, blank or null counts as missing and gives the incomplete error, while
  // 42 for a name is a wrong type and gives the unreadable one, with the path of the member in it.
  const Case cases[] = {
      {"", "an unreadable Scan and Share profile: the message has no body"},
      {"{\"profile\": ", "an unreadable Scan and Share profile: "},
      {"[1, 2]", "an unreadable Scan and Share profile: the body should be an object"},
      {"\"text\"", "an unreadable Scan and Share profile: the body should be an object"},
      {body(R"("abhaAddress": "a@sbx", "name": 42)"),
       "an unreadable Scan and Share profile: \"profile.patient.name\" should be a text"},
      {body(fmt::format(R"({}, "address": ["12 MG Road"])", Named)),
       "an unreadable Scan and Share profile: \"profile.patient.address\" should be an object"},
      {body(Named, R"("context": 7)"), "an unreadable Scan and Share profile: \"metaData.context\" should be a text"},
      {R"({"profile": {"patient": "Ravi"}})", "an unreadable Scan and Share profile: \"profile.patient\" should be"},
      {body(fmt::format(R"("abhaAddress": "a@sbx", "name": "{}")", huge)),
       "an unreadable Scan and Share profile: \"profile.patient.name\" should be at most 200 characters long"},
      {body(R"("abhaAddress": "a@sbx", "name": "Ravi\u0000")"), "an unreadable Scan and Share profile: "},
      {body(R"("abhaAddress": "a@sbx")"), "a Scan and Share profile with no ABHA address or name"},
      {body(R"("abhaAddress": "  ", "name": "Ravi")"), "a Scan and Share profile with no ABHA address or name"},
      {body(R"("abhaAddress": "a@sbx", "name": null)"), "a Scan and Share profile with no ABHA address or name"},
      {"{}", "a Scan and Share profile with no ABHA address or name"},
  };
  for (const auto& c : cases) {
    // Caught by hand and not through a helper that returns the text, because the kind of the error
    // is checked too.
    try {
      ParseShare(shareOf(c.body));
      ADD_FAILURE() << c.body << " was read";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << c.body.substr(0, 80) << ": " << e.what();
      EXPECT_TRUE(is(e, ErrShareUnreadable) || is(e, ErrShareIncomplete)) << e.what();
    }
  }
}

// The last argument decides the answer: empty means success with the token, and any text means a
// refusal that carries it as the message.
TEST(OnShare, TheTokenOrTheRefusal) {
  Shared s = ParseShare(shareOf(body(Named)));
  Call ok = OnShare("IN1234567890", s, 12, "");
  EXPECT_TRUE(ok.service.empty());
  EXPECT_EQ(ok.method, "POST");
  EXPECT_EQ(ok.path, "/api/hiecm/patient-share/v3/on-share");
  EXPECT_EQ(ok.hip, "IN1234567890");
  // The whole text is compared, so the order of the members counts too. The token 12 and the
  // expiry are sent as texts, and the address and context appear as ParseShare trimmed them.
  EXPECT_EQ(ok.body.text,
            R"({"acknowledgement":{"abhaAddress":"Ravi.K@sbx","status":"SUCCESS","profile":{"context":"reception",)"
            R"("tokenNumber":"12","expiry":"1800"}},"response":{"requestId":"R1"}})");
  Call no = OnShare("IN1234567890", s, 0, "not today");
  // A refusal has no profile part, so the token 0 passed above appears nowhere. The request id is
  // still sent back, which ties the refusal to the share it answers.
  EXPECT_EQ(no.body.text, R"({"acknowledgement":{"abhaAddress":"Ravi.K@sbx","status":"FAILURE"},)"
                          R"("response":{"requestId":"R1"},"error":{"code":"1000","message":"not today"}})");
}

}  // namespace
}  // namespace sv::abdm
