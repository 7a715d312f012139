// The mail senders: the message our code builds, the sender's refusals, and the exchange with a
// scripted SMTP server on this machine (libcurl does the protocol).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ctx.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "mail/mail.hpp"
#include "mail/smtp.hpp"
#include "unit/mail/fake_smtp.hpp"

namespace sv::mail {
namespace {

using test::FakeSMTP;

// Decodes the RFC 2047 "Q" words of a header value (and checks their form on the way).
std::string decodeWords(std::string_view v) {
  // Undoes the encoding so that a test can compare the result with the original text. It assumes
  // the whole value is encoded words separated by single spaces, so a value that encodeWord left
  // plain fails on the first check.
  std::string out;
  while (!v.empty()) {
    // The prefix is ten characters long, which is why the search for the end mark and the loop
    // over the payload both start at 10.
    EXPECT_TRUE(v.starts_with("=?UTF-8?q?")) << v;
    auto end = v.find("?=", 10);
    EXPECT_NE(end, std::string_view::npos);
    std::string_view word = v.substr(0, end + 2);
    // RFC 2047 allows at most 75 characters for one word, counting the prefix and the closing
    // mark. That leaves 63 for the payload.
    EXPECT_LE(word.size(), 75u) << word;
    for (std::size_t i = 10; i < end; ++i) {
      char c = v[i];
      if (c == '_')
        out.push_back(' ');
      else if (c == '=') {
        // An escape stands for one byte, not one character, so a Devanagari letter comes back from
        // three escapes in a row. Skipping two here and one in the loop header steps over the
        // equals sign and both hex digits.
        out.push_back(char(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        // In the strict form of Q encoding, just letters, digits and these five signs may stand
        // unescaped. A bare question mark, for instance, could be read as part of the end mark.
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!*+-/").find(c) != std::string_view::npos)
            << "unescaped " << c;
        out.push_back(c);
      }
    }
    v.remove_prefix(end + 2);
    if (!v.empty()) {
      // The space between two words is a separator and is not part of the text, so it is checked
      // and dropped. A space that belongs to the text arrives as an underscore or an escape.
      EXPECT_EQ(v.front(), ' ');
      v.remove_prefix(1);
    }
  }
  return out;
}

// Username and Password keep their defaults, so a test that wants a sign-in sets them itself.
// Tests that pass 25 do not connect; the others pass the port of a FakeSMTP.
Config local(int port) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.From = "clinic@example.in";
  c.FromName = "Sorvantile";
  return c;
}

// Turns a send into text that can be compared: the error's message, or an empty string when
// nothing was thrown. Since an empty string starts with none of the expected prefixes, a send that
// wrongly succeeds fails those checks too.
std::string failure(Sender& s, const Ctx& ctx, std::string_view to = "asha@example.in") {
  try {
    s.Send(ctx, to, "Set a new Sorvantile password", "Asha,\n\nhello\n");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Message, HeadersInOrderWithCRLFAndTheBodyAsIs) {
  Config c = local(25);
  // The bare line feeds of the body become CRLF, but the leading dot stays single. Doubling it
  // belongs to the wire form, which the delivery test below checks.
  EXPECT_EQ(message(c, "asha@example.in", "Set a new Sorvantile password", "Asha,\n\n.a line with a dot\nend\n"),
            "From: Sorvantile <clinic@example.in>\r\n"
            "To: asha@example.in\r\n"
            "Subject: Set a new Sorvantile password\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "X-Auto-Response-Suppress: All\r\n"
            "\r\n"
            "Asha,\r\n\r\n.a line with a dot\r\nend\r\n");
  // Without a display name the address stands alone, with no angle brackets around it.
  c.FromName = "";
  EXPECT_TRUE(message(c, "a@b.in", "s", "").starts_with("From: clinic@example.in\r\nTo: a@b.in\r\n"));
}

TEST(Message, NamesAndSubjectsOutsidePrintableASCIIAreQEncodedWords) {
  struct Case {
    std::string text;
  } cases[] = {
      {"शर्मा क्लिनिक"},
      {"Dr. Rao's Clinic — Pune"},
      {std::string(30, 'a') + "अस्पताल और प्रयोगशाला, पुणे शहर " + "= ? _"},
      {"Line one\r\nBcc: someone@evil.example"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The third text cannot fit in one word: thirty letters and three escaped Devanagari
    // characters take 30 + 27 = 57 of the 63 payload places, and the next character needs nine
    // more. Its tail holds the signs that have a meaning in the encoding and so must be escaped.
    std::string w = encodeWord(c.text);
    EXPECT_EQ(w.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(decodeWords(w), c.text);
  }
  // A tab does not force encoding; text of printable ASCII and tabs passes through unchanged.
  EXPECT_EQ(encodeWord("Sorvantile\tClinic"), "Sorvantile\tClinic");

  Config cfg = local(25);
  cfg.FromName = "शर्मा क्लिनिक";
  std::string m = message(cfg, "a@b.in", "Bcc: x\r\nInjected: yes", "");
  // The two added characters keep the CRLF of the last header, so that each header line in the cut
  // still has its ending.
  auto headers = m.substr(0, m.find("\r\n\r\n") + 2);
  EXPECT_EQ(headers.find("\nInjected"), std::string::npos) << headers;
  // Six is the length of "From: ", and the first CRLF ends that header.
  auto from = headers.substr(6, headers.find("\r\n") - 6);
  // This has to stop the test on failure, because the subtraction of 20 below would wrap around on
  // a shorter string. Twenty is the length of the space, the two brackets and the 17 characters of
  // the address.
  ASSERT_TRUE(from.ends_with(" <clinic@example.in>")) << from;
  EXPECT_EQ(decodeWords(from.substr(0, from.size() - 20)), cfg.FromName);
}

TEST(Addresses, ControlCharactersAndBracketsAreRefused) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal. Without it the address with the NUL inside
  // would end after its first letter and the NUL would go untested.
  for (std::string_view bad : {""sv, "a@b.in\r\nRCPT TO:<x@y.in>"sv, "a@b.in\n"sv, "a\t@b.in"sv, "a @b.in"sv, "<a@b.in>"sv,
                               "a\0@b.in"sv, "a\x7f@b.in"sv})
    EXPECT_FALSE(safeAddress(bad)) << bad;
  for (std::string_view good : {"asha@example.in", "dr.rao+clinic@mail.example.co.in", "आशा@उदाहरण.भारत"})
    EXPECT_TRUE(safeAddress(good)) << good;
}

TEST(Addresses, ServerAddressBracketsIPv6AndOnlyThisMachineIsLocal) {
  // An IPv6 address contains colons itself, so brackets are needed to set the port apart.
  EXPECT_EQ(serverAddress("::1", 587), "[::1]:587");
  EXPECT_EQ(serverAddress("mail.example.in", 465), "mail.example.in:465");
  for (auto h : {"localhost", "LocalHost", "127.0.0.1", "::1"}) EXPECT_TRUE(localHost(h)) << h;
  for (auto h : {"127.0.0.2", "localhost.example.in", "0.0.0.0", "::ffff:127.0.0.1", ""}) EXPECT_FALSE(localHost(h)) << h;
}

TEST(New, TheSMTPSenderNeedsAHostAndASenderAddress) {
  std::vector<std::string> lines;
  // The logger hands each line to this function, so the test can read what the log sender wrote.
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  Config both = local(25), noFrom = local(25), noHost = local(25);
  noFrom.From = "";
  noHost.Host = "";
  EXPECT_TRUE(dynamic_cast<smtpSender*>(New(both, log).get()));
  // Either gap, no host or no sender address, is enough to get the sender that only logs.
  for (auto& c : {noFrom, noHost}) {
    auto s = New(c, log);
    ASSERT_TRUE(dynamic_cast<logSender*>(s.get()));
    s->Send(Ctx(), "asha@example.in", "Set a new Sorvantile password", "the link https://x/reset?token=SECRET\n");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no mail server is configured, so this message was not sent"), std::string::npos);
  EXPECT_NE(lines[0].find("to=asha@example.in"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Set a new Sorvantile password"), std::string::npos);
  // The body carries a password reset link with its token, so it must stay out of the log; the
  // recipient and the subject are enough to trace the message.
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
}

TEST(FromConfig, TakesTheProcessSettings) {
  config::Config cfg;
  cfg.SMTPHost = "mail.example.in";
  cfg.SMTPPort = 2525;
  cfg.SMTPUsername = "u";
  cfg.SMTPPassword = " p ";
  cfg.SMTPFrom = "f@example.in";
  cfg.SMTPFromName = "Clinic";
  Config c = FromConfig(cfg);
  EXPECT_EQ(c.Host, "mail.example.in");
  EXPECT_EQ(c.Port, 2525);
  EXPECT_EQ(c.Username, "u");
  // Spaces can be part of a password, so they are kept as given.
  EXPECT_EQ(c.Password, " p ");
  EXPECT_EQ(c.From, "f@example.in");
  EXPECT_EQ(c.FromName, "Clinic");
}

TEST(SMTP, DeliversToTheLocalServerWithDotTransparencyAndCRLF) {
  FakeSMTP server;
  Config c = local(server.port());
  c.Username = "mailer";
  c.Password = "secret";
  smtpSender s(c);
  // The time limit makes a stuck exchange fail the test and not hang it.
  s.Send(Ctx().withTimeout(std::chrono::seconds(20)), "asha@example.in", "Set a new Sorvantile password",
         ".starts with a dot\nmiddle\n..two dots\n.\nend");
  auto cmds = server.commands();
  // Stops here if the exchange broke off early, since the lines below index the first five
  // commands.
  ASSERT_GE(cmds.size(), 5u);
  EXPECT_EQ(cmds[0], "EHLO localhost");
  // The machine itself may be signed in to without TLS.
  EXPECT_TRUE(cmds[1].starts_with("AUTH PLAIN")) << cmds[1];
  EXPECT_TRUE(cmds[2].starts_with("MAIL FROM:<clinic@example.in>")) << cmds[2];
  EXPECT_EQ(cmds[3], "RCPT TO:<asha@example.in>");
  EXPECT_EQ(cmds[4], "DATA");
  // The wire form: every line that began with a dot has a second one, then the end line.
  std::string want = message(c, "asha@example.in", "Set a new Sorvantile password", "");
  // With an empty body, message gives the headers and the blank line, so the stuffed body can be
  // added to it. The lone dot in the middle becomes two and no longer ends the message, and the
  // last line gets the CRLF that the body lacked.
  want += "..starts with a dot\r\nmiddle\r\n...two dots\r\n..\r\nend\r\n.\r\n";
  EXPECT_EQ(server.data(), want);
}

TEST(SMTP, AServerElsewhereWithoutSTARTTLSGetsNeitherTheSignInNorTheMessage) {
  // A loopback address that localHost does not accept, so the sender treats this server as one on
  // another machine and insists on TLS.
  FakeSMTP server("127.0.0.2");
  Config c = local(server.port());
  c.Host = "127.0.0.2";
  c.Username = "mailer";
  c.Password = "secret";
  smtpSender s(c);
  std::string err = failure(s, Ctx().withTimeout(std::chrono::seconds(20)));
  EXPECT_TRUE(err.starts_with("securing the mail session: ")) << err;
  for (auto& cmd : server.commands()) {
    // AUTH PLAIN sends the password in base64, which the search for the plain word below would
    // miss, so the command itself must be absent as well.
    EXPECT_FALSE(cmd.starts_with("AUTH")) << cmd;
    EXPECT_FALSE(cmd.starts_with("MAIL")) << cmd;
    EXPECT_EQ(cmd.find("secret"), std::string::npos);
  }
  EXPECT_EQ(server.data(), "");
}

TEST(SMTP, EachRefusedStepIsNamed) {
  struct Case {
    std::string refuse, prefix;
  } cases[] = {
      {"MAIL", "addressing the message: "},
      {"RCPT", "addressing the recipient: "},
      {"DATA", "writing the message: "},
      {"END", "finishing the message: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    // A fresh server for each case refuses one step. It offers no sign-in, which the settings
    // without a username do not need.
    FakeSMTP server("127.0.0.1", {.refuse = c.refuse, .offerAuth = false});
    smtpSender s(local(server.port()));
    std::string err = failure(s, Ctx().withTimeout(std::chrono::seconds(20)));
    EXPECT_TRUE(err.starts_with(c.prefix)) << err;
  }
}

TEST(SMTP, NoServerIsAConnectFailureAndBadAddressesNeverConnect) {
  int port = 0;
  {
    // Borrows a port that was just free. The test relies on the fake giving it up at the end of
    // the block, so that nothing listens there when the sender connects.
    FakeSMTP closed;
    port = closed.port();
  }
  smtpSender s(local(port));
  EXPECT_TRUE(failure(s, Ctx()).starts_with("connecting to the mail server: ")) << failure(s, Ctx());

  FakeSMTP server;
  Config c = local(server.port());
  smtpSender ok(c);
  // The addresses are checked before the connection is opened. A line break here would otherwise
  // add a second RCPT command to the session.
  EXPECT_TRUE(failure(ok, Ctx(), "asha@example.in\r\nRCPT TO:<eve@example.in>").starts_with("addressing the recipient: "));
  c.From = "clinic@example.in\r\nX: y";
  // A bad sender address is accepted at construction and refused by Send.
  smtpSender badFrom(c);
  EXPECT_TRUE(failure(badFrom, Ctx()).starts_with("addressing the message: "));
  // Checked after both refusals, so it covers the recipient and the sender address.
  EXPECT_FALSE(server.connected());
}

TEST(SMTP, TheContextBoundsAServerThatNeverAnswers) {
  FakeSMTP server("127.0.0.1", {.silent = true});
  smtpSender s(local(server.port()));
  {
    auto [ctx, cancel] = Ctx().withCancel();
    // Cancels from another thread while Send is blocked waiting for the greeting. The closure
    // holds its own copy of the cancel function.
    std::thread later([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    std::string err = failure(s, ctx);
    // Joined before the checks, because destroying a thread that is still joinable ends the whole
    // process.
    later.join();
    // The error names both the step that was under way and the cancelling as its cause.
    EXPECT_NE(err.find(ErrCanceled.text), std::string::npos) << err;
    EXPECT_TRUE(err.starts_with("starting the mail session: ")) << err;
  }
}

TEST(SMTP, ADeadlineEndsTheExchange) {
  FakeSMTP server("127.0.0.1", {.silent = true});
  smtpSender s(local(server.port()));
  // Here nobody cancels: the deadline alone has to end the wait for the silent server.
  std::string err = failure(s, Ctx().withTimeout(std::chrono::milliseconds(300)));
  EXPECT_TRUE(err.starts_with("starting the mail session: ")) << err;
}

}  // namespace
}  // namespace sv::mail
