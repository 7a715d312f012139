/*
 * Checks sending template messages through the WhatsApp Cloud API, the choice of sender that New
 * makes, and the helpers that build Indian numbers and chat links. Most sending tests start a
 * CloudStub on a loopback port, build a sender aimed at its base address and pass it to send,
 * which turns the returned id or the thrown Error into an Outcome. The stub's recorded requests
 * then show what went over the wire, or that nothing did. Failures fall in two kinds, told apart
 * by ErrWhatsAppRefused: a refusal of the message, and a temporary one where WhatsApp was busy or
 * out of reach.
 */
#include "whatsapp/whatsapp.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/ctx.hpp"
#include "support/log_lines.hpp"
#include "whatsapp/cloud.hpp"
#include "cloud_stub.hpp"

namespace sv::whatsapp {
namespace {

using test::CloudStub;
using namespace std::chrono_literals;

// Distinctive enough that finding it in a header, a body or an error text means the token leaked
// there, not a chance match.
constexpr std::string_view Token = "EAAG-secret-token-42";

const Template FollowUp{"follow_up_due", "en", {"Asha", "Dr Rao", "16 Dec", "10:30", "Clinic & Co"}};

// The ten seconds are far more than a loopback reply needs; a test that waits for the timeout
// itself passes a shorter one.
std::shared_ptr<Sender> cloud(const CloudStub& stub, std::chrono::milliseconds timeout = 10s) {
  return New(stub.base() + "/v22.0", "1029384756", Token, std::make_shared<WebClient>(WebClient{timeout}),
             test::Lines().logger());
}

// The failure of one send, or "" when it went.
struct Outcome {
  std::string id, error;
  bool refused = false;
};
// On failure the id stays empty and the error holds the whole text. An exception of another type
// is not caught here and fails the test.
Outcome send(Sender& s, const Ctx& ctx = Ctx()) {
  Outcome o;
  try {
    o.id = s.Send(ctx, "919845012345", FollowUp);
  } catch (const Error& e) {
    o.error = e.what();
    o.refused = is(e, ErrWhatsAppRefused);
  }
  return o;
}

TEST(Cloud, PostsOneTemplateMessageWithTheTokenOnlyInItsHeader) {
  CloudStub stub({.status = 200, .body = R"({"messaging_product":"whatsapp","messages":[{"id":"wamid.HBgM1"}]})"});
  // Trailing slashes of the base go; the phone number ID is one path segment.
  auto s = New(stub.base() + "/v22.0//", "10293 84/756", Token, nullptr, test::Lines().logger());
  Outcome o = send(*s);
  EXPECT_EQ(o.id, "wamid.HBgM1") << o.error;
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v22.0/10293%2084%2F756/messages");
  // The stub stores header names in lower case, so they are looked up that way whatever case the
  // client sent.
  EXPECT_EQ(got[0].headers["authorization"], "Bearer " + std::string(Token));
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  // Both sides are parsed before they are compared, so spacing and the order of keys do not
  // matter, but the order of the parameters does, since they form an array.
  EXPECT_EQ(boost::json::parse(got[0].body), boost::json::parse(R"({
      "messaging_product": "whatsapp", "to": "919845012345", "type": "template",
      "template": {"name": "follow_up_due", "language": {"code": "en"}, "components": [{"type": "body",
        "parameters": [{"type": "text", "text": "Asha"}, {"type": "text", "text": "Dr Rao"},
                       {"type": "text", "text": "16 Dec"}, {"type": "text", "text": "10:30"},
                       {"type": "text", "text": "Clinic & Co"}]}]}})"));
  for (auto& [name, value] : got[0].headers)
    if (name != "authorization") EXPECT_EQ(value.find(Token), std::string::npos) << name;
  EXPECT_EQ(got[0].body.find(Token), std::string::npos);
}

TEST(Cloud, ATemplateWithoutParametersSendsAnEmptyList) {
  CloudStub stub({.status = 200, .body = R"({"messages":[{"id":"wamid.2"}]})"});
  auto s = cloud(stub);
  EXPECT_EQ(s->Send(Ctx(), "919845012345", {"clinic_hello", "hi", {}}), "wamid.2");
  // at(0) throws if no request came, which fails the test instead of reading past the end.
  auto body = boost::json::parse(stub.requests().at(0).body);
  EXPECT_EQ(body.at("template").at("components"), boost::json::parse(R"([{"type":"body","parameters":[]}])"));
  EXPECT_EQ(body.at("template").at("language").at("code"), "hi");
}

TEST(Cloud, TheReplyDecidesBetweenSentRetriedAndRefused) {
  // 429 and the 5xx replies are temporary; the other failures here are refusals, including a 200
  // without a usable message id. The reason is the error's message when that is a non-empty
  // string, else the standard phrase of the status: a message of 17 with status 400 gives "Bad
  // Request".
  struct Case {
    int status;
    std::string body, id, error;
    bool refused;
  } cases[] = {
      {200, R"({"messages":[{"id":"wamid.A"},{"id":"wamid.B"}]})", "wamid.A", "", false},
      {201, R"({"messages":[{"id":"wamid.C"}]})", "wamid.C", "", false},
      {503, "", "", "WhatsApp is not taking messages right now: Service Unavailable", false},
      {429, R"({"error":{"message":"slow down","code":4}})", "", "WhatsApp is not taking messages right now: slow down",
       false},
      {500, R"({"error":{"message":"","code":1}})", "", "WhatsApp is not taking messages right now: Internal Server Error",
       false},
      {400, R"({"error":{"message":"bad param","code":100}})", "", "WhatsApp refused this message: bad param", true},
      {400, "", "", "WhatsApp refused this message: Bad Request", true},
      {401, "<html>sign in</html>", "", "WhatsApp refused this message: Unauthorized", true},
      {400, R"({"error":{"message":17}})", "", "WhatsApp refused this message: Bad Request", true},
      {200, "{}", "", "WhatsApp refused this message: OK", true},
      {200, R"({"messages":[]})", "", "WhatsApp refused this message: OK", true},
      {200, R"({"messages":[{"id":""}]})", "", "WhatsApp refused this message: OK", true},
      {200, R"({"messages":[{"id":"wamid.cut")", "", "WhatsApp refused this message: OK", true},
      {302, "", "", "WhatsApp refused this message: Found", true},
  };
  for (auto& c : cases) {
    // A fresh stub for each case, so the request count below belongs to that case alone.
    CloudStub stub({.status = c.status, .body = c.body});
    Outcome o = send(*cloud(stub));
    EXPECT_EQ(o.id, c.id) << c.status << " " << c.body;
    EXPECT_EQ(o.error, c.error) << c.status << " " << c.body;
    EXPECT_EQ(o.refused, c.refused) << c.status << " " << c.body;
    // Exactly one request even after 503 or 429: Send does not try again by itself, and leaves
    // that to its caller.
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

TEST(Cloud, NoReplyIsATemporaryFailureReachingWhatsApp) {
  struct Case {
    CloudStub::Mode mode;
    std::string_view says;
  } cases[] = {{CloudStub::Mode::Hang, "timed out"}, {CloudStub::Mode::Reset, "reset"}};
  for (auto& c : cases) {
    CloudStub stub({.mode = c.mode});
    // The hanging stub reads the request and stays silent, so this timeout is what ends the
    // exchange; 300 ms keeps the test short.
    Outcome o = send(*cloud(stub, 300ms));
    EXPECT_TRUE(o.error.starts_with("reaching WhatsApp: ")) << o.error;
    EXPECT_NE(o.error.find(c.says), std::string::npos) << o.error;
    EXPECT_FALSE(o.refused);
    EXPECT_EQ(o.error.find(Token), std::string::npos);
    // The stub records a request once it has read it in full, so both failures came after
    // delivery, and the message was still not sent a second time.
    EXPECT_EQ(stub.requests().size(), 1u);
  }
  // Nothing listening at all.
  std::string closed;
  {
    // Borrows a port that was free a moment ago. The stub closes its listener at the end of the
    // block, so the address is well formed but nobody answers there.
    CloudStub gone({});
    closed = gone.base();
  }
  Outcome o = send(*New(closed, "1", Token, nullptr, test::Lines().logger()));
  EXPECT_TRUE(o.error.starts_with("reaching WhatsApp: ")) << o.error;
}

// 64 KiB of blanks, then a reply that would count as sent: only a reader that goes past the
// cap finds it. The same reply ending inside the cap is read.
TEST(Cloud, AReplyIsReadNoFurtherThan64KiB) {
  const std::string accepted = R"({"messages":[{"id":"wamid.late"}]})";
  std::string past(64 * 1024, ' ');
  past += accepted;
  // Blanks are valid around JSON, so the padding up to 1 MiB does not spoil the reply; the cap
  // alone hides the id, and a 200 without an id is a refusal.
  past.resize(1 << 20, ' ');
  CloudStub big({.status = 200, .body = past});
  EXPECT_EQ(send(*cloud(big)).error, "WhatsApp refused this message: OK");

  // The accepted reply is 34 bytes, so 65,502 blanks put its last brace at byte 65,536, exactly on
  // the cap. A limit one byte lower would cut it off.
  std::string within(64 * 1024 - accepted.size(), ' ');
  within += accepted;
  CloudStub fits({.status = 200, .body = within});
  EXPECT_EQ(send(*cloud(fits)).id, "wamid.late");
}

TEST(Cloud, HeadersPastTheCapEndTheReply) {
  // Adds numbered lines of a little over 1,000 bytes until the total reaches the size asked for,
  // so the result is at least that long: 64 KiB takes 65 lines, 65,770 bytes in all.
  auto pad = [](std::size_t bytes) {
    std::string lines;
    for (int i = 0; lines.size() < bytes; ++i) lines += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return lines;
  };
  // The body alone would count as sent, so the failure can come only from the headers, and it is
  // of the temporary kind, not a refusal.
  CloudStub stub({.status = 200, .body = R"({"messages":[{"id":"wamid.1"}]})", .headers = pad(64 * 1024)});
  Outcome o = send(*cloud(stub));
  EXPECT_EQ(o.error, "reaching WhatsApp: the reply's headers are over 64 KiB");
  EXPECT_FALSE(o.refused);

  // About half the cap in extra headers still passes, so the limit is on their size and not on
  // there being many of them.
  CloudStub some({.status = 200, .body = R"({"messages":[{"id":"wamid.2"}]})", .headers = pad(32 * 1024)});
  EXPECT_EQ(send(*cloud(some)).id, "wamid.2");
}

TEST(Cloud, CancellingTheContextEndsTheExchange) {
  CloudStub stub({.mode = CloudStub::Mode::Hang});
  auto s = cloud(stub);
  auto [ctx, cancel] = Ctx().withCancel();
  // Waits until the stub has the whole request, so the cancel lands while Send is waiting for the
  // reply and not before anything was sent. The thread takes its own copy of cancel and refers to
  // the stub, so it is joined before the stub goes.
  std::thread later([&stub, cancel = cancel] {
    while (!stub.received()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  std::string error;
  try {
    s->Send(ctx, "919845012345", FollowUp);
  } catch (const Error& e) {
    error = e.what();
    EXPECT_TRUE(is(e, ErrCanceled)) << error;
    EXPECT_FALSE(is(e, ErrWhatsAppRefused));
  }
  later.join();
  EXPECT_EQ(error, "reaching WhatsApp: context canceled");
  // A context already over sends nothing.
  CloudStub idle({});
  // A negative timeout puts the deadline in the past, so the context is over before Send starts.
  Outcome o = send(*cloud(idle), Ctx().withTimeout(-1s));
  EXPECT_EQ(o.error, "reaching WhatsApp: context deadline exceeded");
  EXPECT_TRUE(idle.requests().empty());
}

// A line break in the token would write headers of its own; and nothing of the token shows.
TEST(Cloud, ATokenWithAControlCharacterIsRefusedUnsent) {
  // The stub would accept the message, so a refusal with no recorded request shows that the token
  // was checked before anything was sent.
  CloudStub stub({.status = 200, .body = R"({"messages":[{"id":"wamid.X"}]})"});
  auto s = New(stub.base(), "1", "abc123\r\nX-Injected: 1", nullptr, test::Lines().logger());
  Outcome o = send(*s);
  EXPECT_TRUE(o.refused);
  EXPECT_EQ(o.error, "WhatsApp refused this message: the access token holds a control character");
  EXPECT_TRUE(stub.requests().empty());
}

TEST(New, WithoutPhoneNumberIDOrTokenTheLogSenderRefusesEachMessage) {
  for (auto [id, token] : {std::pair{"", "tok"}, std::pair{"1029", ""}, std::pair{"", ""}}) {
    // A new log for each pair, so the single matching line counted below comes from this one send.
    test::Lines log;
    auto s = New("https://graph.example.com", id, token, nullptr, log.logger());
    // The type is checked directly, because the sender is chosen when New runs and not at the
    // first message.
    ASSERT_NE(dynamic_cast<logSender*>(s.get()), nullptr);
    Outcome o = send(*s);
    EXPECT_TRUE(o.refused);
    EXPECT_EQ(o.error, "WhatsApp refused this message: no WhatsApp Business account is set up");
    auto lines = log.matching("no WhatsApp Business account is set up, so this message was not sent");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.all());
    EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("to=919845012345"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("template=follow_up_due"), std::string::npos) << lines[0];
  }
}

TEST(New, TheCloudSenderTakesTheDefaultAddressAndATenSecondClient) {
  auto s = New("", "1029", "tok", nullptr, test::Lines().logger());
  // The settings are visible only on the concrete type, hence the cast; no message is sent in this
  // test.
  auto* c = dynamic_cast<cloudSender*>(s.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->config().APIBase, "https://graph.facebook.com/v22.0");
  EXPECT_EQ(c->config().PhoneNumberID, "1029");
  EXPECT_EQ(c->config().Token, "tok");
  ASSERT_NE(c->config().Client, nullptr);
  EXPECT_EQ(c->config().Client->Timeout, 10s);

  auto mine = std::make_shared<const WebClient>(WebClient{2s});
  auto given = New("http://127.0.0.1:9/v1", "1029", "tok", mine, test::Lines().logger());
  EXPECT_EQ(dynamic_cast<cloudSender&>(*given).config().APIBase, "http://127.0.0.1:9/v1");
  // Compares pointers: a client handed to New is used as the same object, with its own timeout and
  // not the ten seconds.
  EXPECT_EQ(dynamic_cast<cloudSender&>(*given).config().Client, mine);
}

// Characters that are not ASCII digits are dropped and the last ten digits kept, if they begin
// like a mobile number; 91 then goes in front. "098450 12345" has eleven digits, loses its leading
// 0 and becomes 919845012345. Anything else gives an empty string.
TEST(IndianNumber, TheLastTenDigitsOfAMobileWithTheCountryCode) {
  struct Case {
    std::string_view phone, address;
  } cases[] = {
      {"9845012345", "919845012345"},
      {"+91 98450-12345", "919845012345"},
      {"098450 12345", "919845012345"},
      {"(0091) 6000000000", "916000000000"},
      {"7x8y9 0000 111", "917890000111"},
      {"5845012345", ""},          // ten digits that are no mobile
      {"0845012345", ""},
      {"984501234", ""},           // nine
      {"", ""},
      {"९८४५०१२३४५", ""},          // Devanagari digits are not read
      {"+1 415 555 0100 9845012345", "919845012345"},
  };
  for (auto& c : cases) EXPECT_EQ(IndianNumber(c.phone), c.address) << c.phone;
}

TEST(LinkURL, TheNumberAndTheTextQueryEscaped) {
  // This is query escaping: a blank becomes + and not %20, the line break %0A, and the rupee sign
  // its three UTF-8 bytes, while the dot and the tilde stay as they are.
  EXPECT_EQ(LinkURL("098450 12345", "Hello Asha & co.\nNext: 5/6 ₹500~"),
            "https://wa.me/919845012345?text=Hello+Asha+%26+co.%0ANext%3A+5%2F6+%E2%82%B9500~");
  // Five digits make no mobile number, so the link leaves the number out but still carries the
  // text.
  EXPECT_EQ(LinkURL("12345", "Hi"), "https://wa.me/?text=Hi");
}

}  // namespace
}  // namespace sv::whatsapp
