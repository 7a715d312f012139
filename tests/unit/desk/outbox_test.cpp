// The outbox on a migrated clinic database: the sending window, queuing once per thing, a stay's
// running total, the outbox page and link mode, and the send pass in cloud mode on the test's
// clock against a stand-in for the WhatsApp Cloud API on a loopback port.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "realtime/hub.hpp"
#include "modules/desk/messages.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/settings.hpp"
#include "support/clinic_db.hpp"
#include "unit/desk/outbox_fixture.hpp"
#include "unit/store/pg.hpp"
#include "unit/whatsapp/cloud_stub.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::service {
namespace {

using namespace std::chrono_literals;
using sv::test::at;
using sv::test::CloudStub;
using sv::test::refusal;

using testing::Accepted;
using testing::ist;
using testing::PhoneNumberID;
using testing::Token;

// The sending window is worked out from a time alone, so these cases need neither the outbox nor a
// clinic database.
class Window : public test::InKolkata {};

// The window runs from 08:00 up to but not including 21:00, Kolkata time. So 20:59:59 stands as it
// is, while 21:00:00 moves to 08:00 the next day, across a month's end too: 23:30 on 28 February
// becomes 08:00 on 1 March.
TEST_F(Window, NothingIsDueAtNight) {
  struct Case {
    const char* now;
    int hour;  // 0: within alone
    const char* due;
  } cases[] = {
      {"2026-03-05 07:59:59", 0, "2026-03-05 08:00:00"}, {"2026-03-05 08:00:00", 0, "2026-03-05 08:00:00"},
      {"2026-03-05 20:59:59", 0, "2026-03-05 20:59:59"}, {"2026-03-05 21:00:00", 0, "2026-03-06 08:00:00"},
      {"2026-02-28 23:30:00", 0, "2026-03-01 08:00:00"}, {"2026-03-05 10:00:00", 18, "2026-03-05 18:00:00"},
      {"2026-03-05 19:10:00", 18, "2026-03-05 19:10:00"}, {"2026-03-05 21:30:00", 18, "2026-03-06 08:00:00"},
      {"2026-03-05 06:00:00", 9, "2026-03-05 09:00:00"},  {"2026-03-05 06:00:00", 7, "2026-03-05 08:00:00"},
  };
  for (const auto& c : cases) {
    Time now = ist(c.now);
    // With an hour, the later of now and that hour is taken and then held to the window: 10:00
    // with 18 gives 18:00, 19:10 with 18 is already past and stays, and 06:00 with 7 would be
    // 07:00, so it waits for 08:00. The service:: is spelled out because a plain at here is the
    // test helper's.
    EXPECT_EQ(SQLTime(c.hour ? service::at(now, c.hour) : within(now)), SQLTime(ist(c.due))) << c.now << " " << c.hour;
  }
}

class Outbox : public testing::OutboxDB {};

// A follow-up is known by its kind and the thing it is about, here the consultation's number. A
// second one is turned down with false rather than an error, so callers may queue the same thing
// again without checking first.
TEST_F(Outbox, AThingIsQueuedOnceWhateverItsStatusAndAStayTotalEachTime) {
  EXPECT_TRUE(followUp(7, clock.now()));
  // An hour's difference in due time does not make it another message, and the first row keeps its
  // own due time.
  EXPECT_FALSE(followUp(7, clock.now() + 1h));
  // No WHERE is needed while there is one row. A withdrawn message still holds its place, so
  // withdrawing a reminder does not let it be queued again.
  db->Exec(ctx, "UPDATE messages SET status = 'withdrawn'");
  EXPECT_FALSE(followUp(7, clock.now()));
  EXPECT_TRUE(followUp(8, clock.now()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);

  // The stay has the same number, 7, as the consultation above. Its message is still queued,
  // because the kind is part of what counts as the same thing.
  auto first = messages->SendStayTotal(ctx, 7, patient, "Asha Devi", "", "9845012345", "ST-7", Paise(100), Paise(0), Paise(100));
  auto second = messages->SendStayTotal(ctx, 7, patient, "Asha Devi", "", "9845012345", "ST-7", Paise(100), Paise(0), Paise(100));
  // A greater id shows that the second call added a row of its own instead of handing back the
  // first.
  EXPECT_GT(second.id, first.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE kind = 'stay_total' AND ref_id = 7"), 2);
}

TEST_F(Outbox, WhatIsQueuedAndWhatIsNot) {
  // The wording filled, the blanks' values kept in order, the phone as it was given.
  ASSERT_TRUE(followUp(1, clock.now()));
  // The patient, doctor and date come from the fixture's followUp, the clinic's name and phone
  // from common. enqueue puts them into the wording and stores the finished text.
  EXPECT_EQ(text("SELECT body FROM messages WHERE ref_id = 1"),
            "Hello Asha, this is Sunrise Clinic. Dr Rao asked to see you again around 2026-03-05. Please call 080 2345 "
            "6789 to book a time.");
  // The values stand in the order their blanks have in the wording, with the clinic second. That
  // order matters: the cloud request passes them to the template by position, not by name.
  EXPECT_EQ(text("SELECT params FROM messages WHERE ref_id = 1"),
            R"(["Asha","Sunrise Clinic","Dr Rao","2026-03-05","080 2345 6789"])");
  // The number is brought to its 91 form later, when a link or a cloud request is made from the
  // row.
  EXPECT_EQ(text("SELECT phone FROM messages WHERE ref_id = 1"), "+91 98450-12345");
  EXPECT_EQ(row(1).status, "queued");

  // No mobile number, or a blank with nothing to fill it: nothing queued, no error.
  EXPECT_FALSE(followUp(2, clock.now(), 0, "0471 234567"));
  auto s = messages->Settings(ctx);
  // The patient alone is given here, while the wording also asks for the clinic, doctor, date and
  // phone. One missing value is enough to queue nothing.
  EXPECT_FALSE(messages->enqueue(ctx, s, "follow_up", 3, patient, "9845012345", true, {{"patient", "Asha"}}, clock.now()));
  // Not agreed: kept as no_consent.
  EXPECT_TRUE(messages->enqueue(ctx, s, "follow_up", 4, patient, "9845012345", false,
                                {{"patient", "Asha"}, {"doctor", "Dr Rao"}, {"date", "5 Mar"}, {"clinic", "C"}, {"phone", "1"}},
                                clock.now()));
  // enqueue answers true here as well, since a row was stored. Its result tells whether a row was
  // added, not whether the message will go out.
  EXPECT_EQ(row(4).status, "no_consent");
  // The rows are those of 1 and 4; the calls for 2 and 3 left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
}

// The name in the brand.hospital_name setting goes before the clinic's own, and a callback phone
// goes before the clinic's phone.
TEST_F(Outbox, TheClinicsNameAndPhoneAndWhatStandsInForThem) {
  auto s = messages->Settings(ctx);
  EXPECT_EQ(messages->common(ctx, s), (Blanks{{"clinic", "Sunrise Clinic"}, {"phone", "080 2345 6789"}}));
  store::putSetting(ctx, *db, "brand.hospital_name", "Sunrise Hospital");
  // This changes the copy in hand and is not saved. common takes the callback phone from the
  // settings passed to it, but looks up the names in the database, which is why the brand name
  // above had to be stored.
  s.callbackPhone = "98450 00000";
  EXPECT_EQ(messages->common(ctx, s), (Blanks{{"clinic", "Sunrise Hospital"}, {"phone", "98450 00000"}}));
  // A callback phone of spaces counts as none, so the clinic's own number is used again.
  s.callbackPhone = "  ";
  EXPECT_EQ(messages->common(ctx, s).at("phone"), "080 2345 6789");
}

TEST_F(Outbox, AStayTotalSaysWhatIsLeft) {
  struct Case {
    // In paise, and below zero when the deposits exceed the charges: -50000 reads as ₹500.00
    // unused, without a minus sign, and 125050 as ₹1,250.50 left to pay.
    std::int64_t balance;
    const char* says;
  } cases[] = {{-50000, "₹500.00 of the deposits unused"}, {0, "nothing left to pay"}, {125050, "₹1,250.50 left to pay"}};
  // The hub client is registered before the first send so that it receives that send's event.
  // events empties its queue on each round, so the count below is for one send.
  auto reg = hub.Register(0, desk, {{"desk.appointments", ""}});
  std::int64_t stay = 0;
  for (const auto& c : cases) {
    // The balance is worded as it is passed in, not worked out again: charged less deposits is
    // ₹500.00 in all three cases, yet the text follows c.balance. The attendant's leading space
    // and second name are dropped, leaving "Hello Ravi".
    auto sent = messages->SendStayTotal(ctx, ++stay, patient, "Asha Devi", " Ravi Kumar", "9845012345", "ST-0042",
                                        Paise(200000), Paise(150000), Paise(c.balance));
    auto body = text("SELECT body FROM messages WHERE id = " + std::to_string(sent.id));
    EXPECT_EQ(body, std::string("Hello Ravi, this is Sunrise Clinic. Asha's stay (ST-0042) so far: charged ₹2,000.00, "
                                "deposits ₹1,500.00, ") +
                        c.says + ". Call 080 2345 6789 with any questions.");
    EXPECT_EQ(sent.mode, "link");
    // The link carries the stored body, so what the desk opens in WhatsApp is the same text that
    // the outbox keeps.
    EXPECT_EQ(sent.link, whatsapp::LinkURL("9845012345", body));
    auto seen = events(reg);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(R"("kind":"messages_queued")"), std::string::npos) << seen[0];
  }
  // The patient's first name when no attendant is named.
  auto sent = messages->SendStayTotal(ctx, 9, patient, "Asha Devi", "  ", "9845012345", "ST-9", Paise(0), Paise(0), Paise(0));
  // The first 11 characters are exactly "Hello Asha,". An attendant's name of spaces counts as
  // none.
  EXPECT_EQ(text("SELECT body FROM messages WHERE id = " + std::to_string(sent.id)).substr(0, 11), "Hello Asha,");
}

// A stay total is asked for by someone at the desk, so what stops it comes back as an error with a
// sentence to show. enqueue, by contrast, quietly answers false for a missing number or blank.
TEST_F(Outbox, AStayTotalThatCannotGo) {
  auto reg = hub.Register(0, desk, {{"desk.appointments", ""}});
  auto stranger = addPatient("Ravi", "9845012399", false);
  auto tryFor = [&](std::int64_t who, std::string phone) {
    // The inner lambda runs after tryFor has returned, so it copies who and phone; references to
    // them would dangle by then.
    return [this, who, phone] {
      messages->SendStayTotal(ctx, 1, who, "Ravi", "", phone, "ST-1", Paise(0), Paise(0), Paise(0));
    };
  };
  // The stranger has a good mobile number and the patient below has agreed, so each refusal has a
  // single cause.
  EXPECT_EQ(refusal(tryFor(stranger, "9845012399"), &ErrNoConsent),
            "this patient has not agreed to WhatsApp messages — phone them instead");
  EXPECT_EQ(refusal(tryFor(patient, "0471 234567"), &ErrNoMobile), "there is no mobile number on record to message");
  refusal(tryFor(patient + 1000, "9845012345"), &ErrNotFound);
  auto s = messages->Settings(ctx);
  // Nothing supplies a value for {test}. SaveSettings takes the wording all the same, and the
  // fault shows when a stay total is to be filled in.
  s.stayTotal.wording = "Hello {attendant}, {test}";
  messages->SaveSettings(ctx, s);
  EXPECT_EQ(refusal(tryFor(patient, "9845012345"), &ErrStayTotalWording),
            "the stay total's wording could not be filled in — check it under Settings");
  // A refused stay total leaves no row, and no event tells the open screens to look for one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_TRUE(events(reg).empty());
}

TEST_F(Outbox, ThePageInLinkMode) {
  // Two hours on is 12:00, inside the window, so this message waits for its due time and for
  // nothing else.
  ASSERT_TRUE(followUp(1, clock.now() + 2h));  // not yet due
  ASSERT_TRUE(followUp(2, clock.now() - 1min));
  auto s = messages->Settings(ctx);
  // The body is filled when a message is queued, so 1 and 2 keep the old wording and 3 and later
  // get this one. Its ampersand tests the escaping in the link.
  s.followUp.wording = "Hello {patient} & family, see {doctor}";
  messages->SaveSettings(ctx, s);
  ASSERT_TRUE(followUp(3, clock.now()));
  // What went nine days ago is no longer listed; what still waits is, however old.
  ASSERT_TRUE(followUp(4, clock.now()));
  ASSERT_TRUE(followUp(5, clock.now()));
  db->Exec(ctx, "UPDATE messages SET status = 'sent', created_at = ? WHERE ref_id = 4", clock.now() - 9 * 24h);
  // Both times go back 30 days. The old created_at shows that age does not drop a queued message
  // from the page, and the old due_at puts it first.
  db->Exec(ctx, "UPDATE messages SET created_at = ?, due_at = ? WHERE ref_id = 5", clock.now() - 30 * 24h,
           clock.now() - 30 * 24h);
  ASSERT_TRUE(followUp(6, clock.now()));
  db->Exec(ctx, "UPDATE messages SET status = 'failed', last_error = 'WhatsApp refused this message: OK' WHERE ref_id = 6");

  auto page = messages->Outbox(ctx);
  EXPECT_EQ(page.mode, "link");
  // Six were queued and the one sent nine days ago is left out. The order is 5 (30 days overdue),
  // 2 (a minute overdue), 3 (due now), 1 (due in two hours), then 6, which failed.
  ASSERT_EQ(page.messages.size(), 5u);
  // Queued first by due time, then the rest.
  EXPECT_EQ(page.messages[0].body.substr(0, 5), "Hello");
  std::vector<std::string> statuses;
  for (const auto& m : page.messages) statuses.push_back(m.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "queued", "queued", "queued", "failed"}));
  EXPECT_EQ(page.messages[0].dueAt, RFC3339(clock.now() - 30 * 24h));
  EXPECT_EQ(page.messages[3].dueAt, RFC3339(clock.now() + 2h));
  EXPECT_EQ(page.messages[4].lastError, "WhatsApp refused this message: OK");
  // A failed message gets no link even in link mode.
  EXPECT_TRUE(page.messages[4].link.empty());
  EXPECT_EQ(page.messages[0].patientName, "Asha Devi");
  // Index 2 is message 3, with the changed wording. In its link a space becomes +, & becomes %26
  // and a comma %2C; a bare & would end the text parameter at "Hello Asha ". The number has lost
  // its plus, space and hyphen.
  const auto& amp = page.messages[2];
  EXPECT_EQ(amp.link, "https://wa.me/919845012345?text=Hello+Asha+%26+family%2C+see+Dr+Rao");
  // Due now or before: three of the four queued.
  EXPECT_EQ(page.toSend, 3);
  EXPECT_EQ(messages->ToSend(ctx), 3);

  // The rows are the same as before. In cloud mode the pass sends them, so the desk has nothing to
  // open: no links, and a count of 0 although three are due.
  mode("cloud");
  page = messages->Outbox(ctx);
  EXPECT_EQ(page.toSend, 0);
  for (const auto& m : page.messages) EXPECT_TRUE(m.link.empty());
  EXPECT_EQ(messages->ToSend(ctx), 0);
}

TEST_F(Outbox, OpeningAMessageInLinkMode) {
  auto reg = hub.Register(0, desk, {{"desk.appointments", ""}});
  ASSERT_TRUE(followUp(1, clock.now()));
  auto id = count("SELECT id FROM messages");
  messages->MarkOpened(ctx, id, desk);
  auto r = row(1);
  EXPECT_EQ(r.status, "opened");
  // Opening is the last step the clinic can see in link mode, so it sets the done time as a send
  // would.
  EXPECT_EQ(r.doneAt, SQLTime(clock.now()));
  EXPECT_EQ(count("SELECT opened_by FROM messages"), desk);
  auto seen = events(reg);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("kind":"message_opened")"), std::string::npos) << seen[0];
  // The row stores the staff member's id, and the page turns it into a name.
  EXPECT_EQ(messages->Outbox(ctx).messages.at(0).openedBy, "Rani");

  // Twice, or a message that is not there: it no longer exists.
  refusal([&] { messages->MarkOpened(ctx, id, desk); }, &ErrNotFound);
  refusal([&] { messages->MarkOpened(ctx, id + 1, desk); }, &ErrNotFound);
  EXPECT_TRUE(events(reg).empty());

  ASSERT_TRUE(followUp(2, clock.now()));
  mode("cloud");
  // This is the new message, queued and there to be found, so it is the mode that refuses it. It
  // stays queued for the pass to send.
  EXPECT_EQ(refusal([&] { messages->MarkOpened(ctx, id + 1, desk); }, &ErrNothingToOpen),
            "messages go by themselves here; there is nothing to open");
  EXPECT_EQ(row(2).status, "queued");
}

// -- sending in cloud mode ---------------------------------------------------------------------

TEST_F(Outbox, TheCloudRequestOfAFollowUpReminder) {
  mode("cloud");
  ASSERT_TRUE(followUp(1, clock.now()));
  EXPECT_EQ(messages->SendDue(ctx, clock.now()), 1);
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The path is the base address given to Messages, with its version, followed by the phone number
  // id from the settings and /messages.
  EXPECT_EQ(got[0].target, "/v22.0/1029384756/messages");
  EXPECT_EQ(got[0].headers["authorization"], "Bearer " + std::string(Token));
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  auto body = boost::json::parse(got[0].body).as_object();
  EXPECT_EQ(body["messaging_product"], "whatsapp");
  // Stored as "+91 98450-12345", the number goes out as bare digits with the country code.
  EXPECT_EQ(body["to"], "919845012345");
  EXPECT_EQ(body["type"], "template");
  auto& t = body["template"].as_object();
  EXPECT_EQ(t["name"], "follow_up_due");
  EXPECT_EQ(t["language"].as_object()["code"], "en");
  auto& component = t["components"].as_array().at(0).as_object();
  EXPECT_EQ(component["type"], "body");
  std::vector<std::string> params;
  for (auto& p : component["parameters"].as_array()) {
    EXPECT_EQ(p.as_object()["type"], "text");
    params.emplace_back(p.as_object()["text"].as_string());
  }
  // The request names a template and sends the values alone, not the filled body. They have to
  // keep the order of the stored params for each to land in its own blank.
  EXPECT_EQ(params, (std::vector<std::string>{"Asha", "Sunrise Clinic", "Dr Rao", "2026-03-05", "080 2345 6789"}));
  // The token goes in the header alone.
  EXPECT_EQ(got[0].body.find(Token), std::string::npos);
  EXPECT_EQ(got[0].target.find(Token), std::string::npos);
}

TEST_F(Outbox, TheReplyDecidesWhatBecomesOfTheMessage) {
  // The id stands at the very start, followed by 1,048,576 letters of padding. Reading 65,536
  // bytes does reach the id, but the JSON is cut off before its end and cannot be parsed, so the
  // reply counts as having none.
  std::string big = R"({"messages":[{"id":"wamid.big"}],"pad":")" + std::string(1 << 20, 'a') + R"("})";
  struct Case {
    const char* name;
    CloudStub::Reply reply;
    const char* status;
    const char* error;  // the last error, or how it begins when it ends with "…"
    bool retried;       // due one minute on
  } cases[] = {
      {"accepted", Accepted, "sent", "", false},
      {"unavailable", {.status = 503, .body = ""}, "queued",
       "WhatsApp is not taking messages right now: Service Unavailable", true},
      {"refused", {.status = 400, .body = R"({"error":{"message":"bad param","code":100}})"}, "failed",
       "WhatsApp refused this message: bad param", false},
      {"bad request", {.status = 400, .body = ""}, "failed", "WhatsApp refused this message: Bad Request", false},
      {"no id", {.status = 200, .body = "{}"}, "failed", "WhatsApp refused this message: OK", false},
      {"hangs", {.mode = CloudStub::Mode::Hang}, "queued", "reaching WhatsApp: …", true},
      {"reset", {.mode = CloudStub::Mode::Reset}, "queued", "reaching WhatsApp: …", true},
      // Read no further than 64 KiB, the reply is cut short and holds no id.
      {"a mebibyte", {.status = 200, .body = big}, "failed", "WhatsApp refused this message: OK", false},
  };
  mode("cloud");
  // The fixture's sender factory reads this value when a sender is made, so setting it here still
  // takes effect. The reply that hangs then costs 300 ms rather than 10 seconds.
  timeout = 300ms;
  std::int64_t ref = 0;
  for (const auto& c : cases) {
    stub.answerWith(c.reply);
    ASSERT_TRUE(followUp(++ref, clock.now()));
    // SendDue counts the messages sent, not those tried, so a failure or a retry gives 0.
    EXPECT_EQ(messages->SendDue(ctx, clock.now()), std::string(c.status) == "sent" ? 1 : 0) << c.name;
    auto r = row(ref);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.attempts, 1) << c.name;
    std::string error = c.error;
    // The rest of a transport error depends on the system, so its beginning is compared. The "…"
    // is three bytes long, so the size check asks for at least four bytes of detail after the
    // prefix.
    if (error.ends_with("…"))
      EXPECT_TRUE(r.lastError.starts_with(error.substr(0, error.size() - std::string("…").size())) &&
                  r.lastError.size() > error.size())
          << c.name << ": " << r.lastError;
    else
      EXPECT_EQ(r.lastError, error) << c.name;
    EXPECT_EQ(r.providerId, std::string(c.status) == "sent" ? "wamid.HBgM1" : "") << c.name;
    EXPECT_EQ(r.dueAt, SQLTime(c.retried ? clock.now() + 1min : clock.now())) << c.name;
    // A done time marks a message as settled, whether sent or failed. One waiting for another try
    // must not have it.
    EXPECT_EQ(r.doneAt.has_value(), !c.retried) << c.name;
    EXPECT_EQ(r.lastError.find(Token), std::string::npos) << c.name;
    // Settled or not due yet: the next pass leaves it alone.
    db->Exec(ctx, "UPDATE messages SET status = 'withdrawn' WHERE ref_id = ?", ref);
  }
}

// The wait doubles from one minute and stops growing at 64: 1, 2, 4, 8 and so on. The 4th failure
// at 10:00 waits 8 minutes, until 10:08; the 10th would be 512 and is held to 64, until 11:04.
TEST_F(Outbox, RetriesWaitLongerEachTimeAndNeverAtNight) {
  mode("cloud");
  stub.answerWith({.status = 503});
  struct Case {
    std::int64_t earlier;  // failed attempts before this one
    const char* now;
    const char* due;
  } cases[] = {
      {3, "2026-03-05 10:00:00", "2026-03-05 10:08:00"},  // the 4th failure
      {9, "2026-03-05 10:00:00", "2026-03-05 11:04:00"},  // the 10th
      {30, "2026-03-05 10:00:00", "2026-03-05 11:04:00"},
      {4, "2026-03-05 20:50:00", "2026-03-06 08:00:00"},  // 16 minutes past 20:59
  };
  std::int64_t ref = 0;
  for (const auto& c : cases) {
    Time now = ist(c.now);
    // The message is queued by this clock and the pass is given the same time. That keeps the
    // message's age at zero, so the one-day limit plays no part in these cases.
    clock.set(now);
    ASSERT_TRUE(followUp(++ref, now));
    // Setting the count by hand lets one pass stand for the 4th, 10th, 31st or 5th failure. The
    // 5th waits 16 minutes, and from 20:50 that is 21:06, past closing, so the retry moves to
    // 08:00.
    db->Exec(ctx, "UPDATE messages SET attempts = ? WHERE ref_id = ?", c.earlier, ref);
    messages->SendDue(ctx, now);
    auto r = row(ref);
    EXPECT_EQ(r.status, "queued") << c.earlier;
    EXPECT_EQ(r.attempts, c.earlier + 1);
    EXPECT_EQ(r.dueAt, SQLTime(ist(c.due))) << c.earlier << " at " << c.now;
    // Left queued, the rows due at 10:08 and 11:04 would be due again by the 20:50 case, and its
    // pass would try them too.
    db->Exec(ctx, "UPDATE messages SET status = 'withdrawn' WHERE ref_id = ?", ref);
  }
}

TEST_F(Outbox, AMessageStillFailingADayAfterItWasQueuedFails) {
  mode("cloud");
  stub.answerWith({.status = 503});
  ASSERT_TRUE(followUp(1, clock.now()));
  // Due only now, but queued more than 24 hours ago: the day counts from its queuing.
  clock.advance(24h + 1s);
  db->Exec(ctx, "UPDATE messages SET due_at = ?", clock.now());
  messages->SendDue(ctx, clock.now());
  auto r = row(1);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.lastError, "WhatsApp is not taking messages right now: Service Unavailable");
  EXPECT_EQ(r.doneAt, SQLTime(clock.now()));

  // One queued 23 hours ago is still tried again.
  ASSERT_TRUE(followUp(2, clock.now()));
  // Queued at 10:00:01, it is now 09:00:01 the next day. The hour matters: outside the window the
  // pass would not touch the message, and "queued" would prove nothing.
  clock.advance(23h);
  db->Exec(ctx, "UPDATE messages SET due_at = ? WHERE ref_id = 2", clock.now());
  messages->SendDue(ctx, clock.now());
  EXPECT_EQ(row(2).status, "queued");
}

// The time handed to SendDue decides whether the window is open; the fixture's clock stays at
// 10:00 throughout.
TEST_F(Outbox, NothingGoesOutsideTheWindowOrInLinkMode) {
  auto reg = hub.Register(0, desk, {{"desk.appointments", ""}});
  ASSERT_TRUE(followUp(1, ist("2026-03-05 06:00:00")));
  // These are the first second after closing and the last one before opening. The message has been
  // due since before either, so the window alone holds it back.
  for (const char* now : {"2026-03-05 21:00:00", "2026-03-06 07:59:59"}) {
    mode("cloud");
    EXPECT_EQ(messages->SendDue(ctx, ist(now)), 0) << now;
  }
  mode("link");
  // At 08:00 the window is open, so here the mode is what stops the pass. The same message and
  // time succeed below once the mode is cloud.
  EXPECT_EQ(messages->SendDue(ctx, ist("2026-03-06 08:00:00")), 0);
  EXPECT_FALSE(stub.received());
  EXPECT_TRUE(events(reg).empty());

  mode("cloud");
  EXPECT_EQ(messages->SendDue(ctx, ist("2026-03-06 08:00:00")), 1);
  EXPECT_EQ(row(1).status, "sent");
  auto seen = events(reg);
  // One event for the pass that sent something; the passes that sent nothing announced nothing.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("kind":"messages_sent")"), std::string::npos) << seen[0];
}

TEST_F(Outbox, APassSendsTheFiftyLongestDue) {
  mode("cloud");
  // Queued in an order other than their due order.
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(followUp(i, clock.now() - std::chrono::minutes((i * 37) % 120 + 1)));
  auto refs = [&](const std::string& sql) {
    std::vector<std::int64_t> out;
    for (auto rows = db->Query(ctx, sql); rows.next();) out.push_back(rows.get<std::int64_t>(0));
    return out;
  };
  // This is read before the pass, while the 120 rows are still untouched, to be compared with what
  // the pass marked as sent.
  auto longestDue = refs("SELECT ref_id FROM messages ORDER BY due_at, id LIMIT 50");
  EXPECT_EQ(messages->SendDue(ctx, clock.now()), 50);
  EXPECT_EQ(refs("SELECT ref_id FROM messages WHERE status = 'sent' ORDER BY due_at, id"), longestDue);
  EXPECT_EQ(stub.requests().size(), 50u);
  EXPECT_EQ(messages->SendDue(ctx, clock.now()), 50);
  // 50, 50 and 20 make up the 120, so what one pass leaves over goes with the next and nothing is
  // sent twice.
  EXPECT_EQ(messages->SendDue(ctx, clock.now()), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status = 'sent'"), 120);
}

// PostgreSQL's unique index leads with the clinic: the conflict target must name it, and one
// clinic's message about a thing does not stop another clinic's. Each clinic's pass sends its own.
class OutboxOnPostgres : public test::InKolkata {};

TEST_F(OutboxOnPostgres, AThingIsQueuedOncePerClinicAndSentByItsPass) {
  SV_NEED_POSTGRES(urls);
  Ctx ctx;
  store::testing::HostedDatabase hosted(urls);
  auto& db = *hosted.db;
  realtime::Hub hub{Logger{}};
  test::FakeClock clock{ist("2026-03-05 10:00:00")};
  CloudStub stub{Accepted};
  Messages messages(
      db, hub, Logger{}, stub.base(),
      [](const whatsapp::Config& c) { return whatsapp::New(c.APIBase, c.PhoneNumberID, c.Token, c.Client, Logger{}); },
      Sealer(std::string(32, 'k')), clock);
  for (const char* name : {"Clinic A", "Clinic B"}) {
    // Cutting the seven characters of "Clinic " leaves A or B, which gives each owner a different
    // address.
    auto [clinic, owner] = store::Register(ctx, db, name, "Asha", std::string(name).substr(7) + "@example.in", "");
    // What runs with bound belongs to this clinic. The counts below name no clinic and still
    // expect 3 for the second one, not 6.
    auto [bound, release] = db.Bind(ctx, clinic);
    auto patient = db.InsertID(bound, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Asha', '')");
    auto s = messages.Settings(bound);
    Blanks values{{"patient", "Asha"}, {"doctor", "Dr Rao"}, {"date", "5 Mar"}, {"clinic", name}, {"phone", "1"}};
    EXPECT_TRUE(messages.enqueue(bound, s, "follow_up", 7, patient, "9845012345", true, values, clock.now())) << name;
    EXPECT_FALSE(messages.enqueue(bound, s, "follow_up", 7, patient, "9845012345", true, values, clock.now())) << name;
    // insert adds the stay total's own blanks and leaves the patient, clinic and phone already
    // there as they are.
    values.insert({{"attendant", "Ravi"}, {"number", "ST-1"}, {"charged", "₹1.00"}, {"deposits", "₹1.00"},
                   {"balance", "nothing left to pay"}});
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(messages.enqueue(bound, s, "stay_total", 7, patient, "9845012345", true, values, clock.now())) << name;
    std::int64_t n = 0;
    db.QueryRow(bound, "SELECT COUNT(*) FROM messages").scan(n);
    // One follow-up, its duplicate having been refused, and two stay totals, which may repeat.
    EXPECT_EQ(n, 3) << name;
    s.mode = "cloud";
    s.phoneNumberId = std::string(PhoneNumberID);
    s.token = std::string(Token);
    messages.SaveSettings(bound, s);
    EXPECT_EQ(messages.SendDue(bound, clock.now()), 3) << name;
    db.QueryRow(bound, "SELECT COUNT(*) FROM messages WHERE status = 'sent' AND provider_id = 'wamid.HBgM1'").scan(n);
    EXPECT_EQ(n, 3) << name;
    // The binding is given back before the loop binds the next clinic.
    release();
  }
}

}  // namespace
}  // namespace sv::service
