// The reset and invitation mails: the link always on the configured public host, the texts, and a
// failed send that logs the address and the error but never the link.
#include <gtest/gtest.h>

#include "modules/identity/handlers_reset.hpp"
#include "mail/mail.hpp"

namespace sv::http {
namespace {

// Holds owned copies, because the string_views handed to Send need not outlive the call.
struct Sent {
  std::string to, subject, body;
};

// Stands in for the mail server: it keeps each message for exact comparison, or plays a server
// that cannot be reached.
class Recording : public mail::Sender {
 public:
  std::vector<Sent> sent;
  bool fail = false;
  // With `fail` set it throws before keeping anything, so a failed send leaves `sent` as it was.
  void Send(const Ctx&, std::string_view to, std::string_view subject, std::string_view body) override {
    if (fail) throw Error("connecting to the mail server: connection refused");
    sent.push_back({std::string(to), std::string(subject), std::string(body)});
  }
};

class MailsTest : public ::testing::Test {
 protected:
  // Deliveries go to the recorder and log lines go to `logged`, so a test can check both what was
  // mailed and what was written down.
  void SetUp() override {
    sender = std::make_shared<Recording>();
    deps.Mail = sender;
    deps.Config.Edition = config::Edition::SaaS;
    deps.Config.PublicHost = "clinic.example.in";
    deps.Logger = Logger([this](std::string_view l) { logged += std::string(l) + "\n"; });
    // Both headers name a host other than PublicHost, so a link built from the request would break
    // the exact comparison of the body.
    req.headers.set("Host", "evil.example");
    req.headers.set("X-Forwarded-Host", "evil.example");
    reset.Token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
    reset.Name = "Asha Rao";
    reset.Email = "asha@example.in";
  }
  Deps deps;
  std::shared_ptr<Recording> sender;
  std::string logged;
  Request req;
  auth::Reset reset;
};

// The link is checked twice: as resetLink builds it, and inside the whole body that deliverReset
// sends. The empty log shows that a successful send writes no line.
TEST_F(MailsTest, TheResetMailLinksToThePublicHostWhateverTheRequestSaid) {
  EXPECT_EQ(resetLink(deps, reset.Token), "https://clinic.example.in/reset?token=" + reset.Token);
  deliverReset(deps, req, reset);
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].to, "asha@example.in");
  EXPECT_EQ(sender->sent[0].subject, "Set a new Sorvantile password");
  EXPECT_EQ(sender->sent[0].body,
            "Asha Rao,\n\nSomebody asked to set a new password for your Sorvantile account. If that was\nyou, open "
            "this link within the hour:\n\nhttps://clinic.example.in/reset?token=" +
                reset.Token +
                "\n\nIf it was not you, nothing has changed and you can ignore this. Your current\npassword still "
                "works.\n");
  EXPECT_EQ(logged, "");
}

// A name of blanks and an empty name must read the same, so the name has to be trimmed before it
// is tested for emptiness.
TEST_F(MailsTest, AnInvitationToAClinicWithoutANameSaysYourClinic) {
  for (std::string_view name : {"  ", ""}) {
    // Cleared in each round, so that the size check and sent[0] speak of this round's mail.
    sender->sent.clear();
    deliverInvite(deps, req, reset, name);
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].subject, "You have been added to your clinic on Sorvantile");
    EXPECT_EQ(sender->sent[0].body,
              "Asha Rao,\n\nYou have been added to your clinic on Sorvantile. To start, choose a password from "
              "this\nlink within the hour:\n\nhttps://clinic.example.in/reset?token=" +
                  reset.Token +
                  "\n\nYou will sign in with this email address and that password. If the link has\nexpired, use "
                  "\"Forgot your password?\" on the sign-in page to get a new one.\n\nIf you were not expecting "
                  "this, you can ignore it: nothing happens until a\npassword is chosen.\n");
  }
  // A real name is trimmed too: " Sharma Clinic " goes into the subject without its outer blanks.
  sender->sent.clear();
  deliverInvite(deps, req, reset, " Sharma Clinic ");
  EXPECT_EQ(sender->sent.at(0).subject, "You have been added to Sharma Clinic on Sorvantile");
}

// Neither delivery may let the sender's exception out: a throw here would end the test before its
// checks.
TEST_F(MailsTest, AFailedSendLogsTheAddressAndTheErrorButNotTheLink) {
  sender->fail = true;
  deliverReset(deps, req, reset);
  deliverInvite(deps, req, reset, "Sharma Clinic");
  EXPECT_NE(logged.find(R"(level=ERROR msg="could not send a reset email")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(level=ERROR msg="could not send a staff invitation")"), std::string::npos) << logged;
  EXPECT_NE(logged.find("email=asha@example.in"), std::string::npos);
  EXPECT_NE(logged.find("connection refused"), std::string::npos);
  // The token is the secret part of the link, so its absence from the log is what matters, more
  // than that of the address around it.
  EXPECT_EQ(logged.find(reset.Token), std::string::npos);

  // Without a public host no link is made and nothing is sent.
  sender->fail = false;
  // Cleared because the first delivery already logged the same message, which would satisfy the
  // search below.
  logged.clear();
  deps.Config.PublicHost = "";
  deliverReset(deps, req, reset);
  EXPECT_TRUE(sender->sent.empty());
  // The sender works again at this point, so this line can come from the missing host alone.
  EXPECT_NE(logged.find("could not send a reset email"), std::string::npos);
  EXPECT_EQ(logged.find("evil.example"), std::string::npos);
}

}  // namespace
}  // namespace sv::http
