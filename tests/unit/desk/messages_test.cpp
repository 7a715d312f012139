// Message settings and wordings: filling blanks and numbering them for WhatsApp, and on a migrated
// clinic database the defaults, what a save checks and keeps, and the sealed access token.
#include "modules/desk/messages.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using sv::test::refusal;

// Checks wordings in two layers. The plain functions that fill or number the blanks run without a
// database; the rest goes through Messages, saving settings and reading them back either through
// Settings or as raw rows, which differ for the token because it is stored sealed. The fixture can
// build several Messages on one database with different keys, and the key decides whether a stored
// token can be read again. Log lines are caught so that a test can look for a warning.
TEST(Wordings, FillPutsValuesInTheirBlanks) {
  auto f = fill("Hello {patient}", {{"patient", "  Asha "}});
  EXPECT_EQ(f.text, "Hello Asha");
  EXPECT_EQ(f.values, (std::vector<std::string>{"Asha"}));
  EXPECT_TRUE(f.complete);

  // A missing value and one made only of spaces are treated alike: the blank becomes empty, still
  // takes its place in values, and marks the result as not complete.
  for (auto values : {std::map<std::string, std::string, std::less<>>{},
                      std::map<std::string, std::string, std::less<>>{{"patient", " \t "}}}) {
    f = fill("Hello {patient}", values);
    EXPECT_EQ(f.text, "Hello ");
    EXPECT_EQ(f.values, (std::vector<std::string>{""}));
    EXPECT_FALSE(f.complete);
  }

  // A blank is a name directly between braces, and case matters. {Patient} is therefore a blank
  // without a value and vanishes, while the forms with spaces, with a hyphen or with nothing
  // inside stay as text. A repeated blank is listed again in values.
  f = fill("{patient} and {doctor}, {patient}! { patient } {Patient} {x-y} {}", {{"patient", "Asha"}, {"doctor", "Dr Rao"}});
  EXPECT_EQ(f.text, "Asha and Dr Rao, Asha! { patient }  {x-y} {}");
  EXPECT_EQ(f.values, (std::vector<std::string>{"Asha", "Dr Rao", "Asha", ""}));
  EXPECT_FALSE(f.complete);

  f = fill("No blanks here", {});
  EXPECT_EQ(f.text, "No blanks here");
  EXPECT_TRUE(f.values.empty());
  EXPECT_TRUE(f.complete);
}

// Each blank gets the next number, even when its name has come before: the second {patient} is 3,
// not 1. This matches fill, which lists one value for each blank in the same order, so value n
// belongs to number n.
TEST(Wordings, TemplateTextNumbersEveryBlank) {
  EXPECT_EQ(TemplateText("Hi {patient}, {doctor} sees {patient} at {time}. { patient }"),
            "Hi {{1}}, {{2}} sees {{3}} at {{4}}. { patient }");
  EXPECT_EQ(TemplateText(defaultMessageSettings().followUp.wording),
            "Hello {{1}}, this is {{2}}. {{3}} asked to see you again around {{4}}. Please call {{5}} to book a time.");
}

class MessagesDB : public sv::test::ClinicDB {
 protected:
  void SetUp() override {
    ClinicDB::SetUp();
    hub = std::make_unique<realtime::Hub>(Logger{});
    messages = withKey(std::string(32, 'k'));
  }
  // Each Messages built here shares the database, the hub and the caught log lines; only the key
  // differs. The log line is copied into a string, because the view is only lent for the call.
  std::unique_ptr<Messages> withKey(std::string key) {
    Logger log([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    return std::make_unique<Messages>(*db, *hub, log, "", Messages::SenderFactory{}, Sealer(std::move(key)));
  }
  // Starts from the defaults, so a refused save can only be about the mode, the number ID or the
  // token.
  MessageSettings cloud(std::string phoneNumberId, std::string token) {
    auto s = defaultMessageSettings();
    s.mode = "cloud";
    s.phoneNumberId = std::move(phoneNumberId);
    s.token = std::move(token);
    return s;
  }

  std::unique_ptr<realtime::Hub> hub;
  std::unique_ptr<Messages> messages;
  std::mutex mu;
  std::vector<std::string> lines;
};

// Nothing has been saved yet, so these are the built-in settings. The report is the one kind that
// starts switched off.
TEST_F(MessagesDB, TheDefaultsAndWhatAStoredSwitchMeans) {
  auto s = messages->Settings(ctx);
  EXPECT_EQ(s.mode, "link");
  EXPECT_EQ(s.language, "en");
  EXPECT_FALSE(s.hasToken);
  for (auto kind : messageKinds) EXPECT_EQ(kindOf(s, kind).on, kind != "report") << kind;
  EXPECT_EQ(s.appointment.template_, "appointment_reminder");
  EXPECT_EQ(s.stayTotal.wording,
            "Hello {attendant}, this is {clinic}. {patient}'s stay ({number}) so far: charged {charged}, deposits "
            "{deposits}, {balance}. Call {phone} with any questions.");

  // Written straight to the settings table, past the checks of a save. Only "1" means on; "true"
  // and "yes" read as off.
  for (auto [stored, on] : std::vector<std::pair<std::string, bool>>{{"true", false}, {"yes", false}, {"1", true}}) {
    store::putSetting(ctx, *db, "messages.follow_up.on", stored);
    EXPECT_EQ(messages->Settings(ctx).followUp.on, on) << stored;
  }
}

// Each refusal comes before the first write, so no settings row exists after four bad saves. Cloud
// mode needs both a number ID and a token, and a number ID of spaces counts as none.
TEST_F(MessagesDB, ASaveIsCheckedAndStoredWhole) {
  auto s = defaultMessageSettings();
  s.mode = "auto";
  refusal([&] { messages->SaveSettings(ctx, s); }, &ErrMessageMode);
  refusal([&] { messages->SaveSettings(ctx, cloud("1234", "")); }, &ErrCloudNeedsAccount);
  refusal([&] { messages->SaveSettings(ctx, cloud("  ", "secret-token")); }, &ErrCloudNeedsAccount);

  s = defaultMessageSettings();
  // The capital P makes this a blank the app does not know, and the error names it.
  s.notice.wording = "Dear {Patient}, {notice}";
  EXPECT_EQ(refusal([&] { messages->SaveSettings(ctx, s); }, &ErrUnknownBlank),
            "the wording uses a blank the app does not know: {Patient}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'messages.%'"), 0);

  // A kind left out is stored off with an empty wording; blanks with spaces in them are text.
  MessageSettings sparse;
  sparse.mode = "link";
  sparse.language = "  ";
  sparse.appointment = {true, " Hi { Patient }, see you {date}. ", " appt "};
  messages->SaveSettings(ctx, sparse);
  // One kind was filled in, yet the save writes a row for every setting, the empty ones included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'messages.%'"), 26);
  auto back = messages->Settings(ctx);
  // A blank language falls back to "en", while the wording and the template name are only trimmed.
  EXPECT_EQ(back.language, "en");
  EXPECT_EQ(back.appointment.wording, "Hi { Patient }, see you {date}.");
  EXPECT_EQ(back.appointment.template_, "appt");
  EXPECT_FALSE(back.followUp.on);
  EXPECT_EQ(back.followUp.wording, "");
  EXPECT_EQ(back.followUp.template_, "");
}

TEST_F(MessagesDB, TheTokenIsSealedAndKeptWhenNotSent) {
  messages->SaveSettings(ctx, cloud(" 1234 ", " secret-token-XYZ "));
  auto stored = text("SELECT value FROM settings WHERE key = 'messages.token'");
  // The plain token must not be found anywhere in the stored value.
  EXPECT_EQ(stored.find("secret-token-XYZ"), std::string::npos);
  auto s = messages->Settings(ctx);
  EXPECT_EQ(s.token, "secret-token-XYZ");
  EXPECT_TRUE(s.hasToken);
  EXPECT_EQ(s.phoneNumberId, "1234");

  // A new phone number ID without a token keeps the token; a link-mode save keeps it as well.
  messages->SaveSettings(ctx, cloud("5678", ""));
  EXPECT_EQ(messages->Settings(ctx).token, "secret-token-XYZ");
  // The settings read back carry the open token, so it is cleared to make a save that sends none.
  auto link = messages->Settings(ctx);
  link.mode = "link";
  link.token.clear();
  messages->SaveSettings(ctx, link);
  EXPECT_EQ(messages->Settings(ctx).token, "secret-token-XYZ");
  // Every save seals afresh.
  EXPECT_NE(text("SELECT value FROM settings WHERE key = 'messages.token'"), stored);

  // Under another key the token does not open: it reads as none, with a warning, and a cloud save
  // then needs a token again.
  auto other = withKey(std::string(32, 'o'));
  auto elsewhere = other->Settings(ctx);
  EXPECT_FALSE(elsewhere.hasToken);
  EXPECT_TRUE(elsewhere.token.empty());
  {
    // Earlier reads with the right key logged nothing, so the single line is this warning, and it
    // must not contain the token.
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
  }
  // The same save went through under the first key, where the stored token could still be opened
  // and kept.
  refusal([&] { other->SaveSettings(ctx, cloud("5678", "")); }, &ErrCloudNeedsAccount);
}

TEST_F(MessagesDB, ConsentKeepsTheFirstAgreementAndOnlyAPatientHasOne) {
  auto patient = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Meena')");
  // The column may be null, which stands for no consent, so it is read into an optional.
  auto agreedAt = [&] {
    std::optional<std::string> at;
    db->QueryRow(ctx, "SELECT whatsapp_consent_at FROM patients WHERE id = ?", patient).scan(at);
    return at;
  };
  messages->SetConsent(ctx, patient, true);
  ASSERT_TRUE(agreedAt());
  // The stamp is set back to an old date, so that a second agreement that overwrote it would show.
  db->Exec(ctx, "UPDATE patients SET whatsapp_consent_at = '2024-01-02 03:04:05' WHERE id = ?", patient);
  messages->SetConsent(ctx, patient, true);
  EXPECT_EQ(agreedAt(), "2024-01-02 03:04:05");
  messages->SetConsent(ctx, patient, false);
  EXPECT_FALSE(agreedAt());
  // Neither id is a patient, and withdrawing is refused just as agreeing is, so a change that
  // reaches no row is reported rather than ignored.
  for (std::int64_t id : {std::int64_t{0}, patient + 1})
    for (bool agree : {true, false}) refusal([&] { messages->SetConsent(ctx, id, agree); }, &ErrNotFound);
}

}  // namespace
}  // namespace sv::service
