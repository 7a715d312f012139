/*
 * RelayClient's calls run against CloudStub, a local HTTP server that gives one prepared answer
 * and records what it was sent. The tests look at both ends: the method, target, headers and body
 * that reach the stub, and the parsed answer or error text that comes back to the caller. Errors
 * carry one of a few openings, "reaching" for transport and address trouble and "reading" for an
 * answer that can't be parsed, so the text shows which stage failed. The last tests check that a
 * refused address or key leaves the stub with no request at all.
 */
#include "abdm/relay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "abdm/address.hpp"
#include "core/ctx.hpp"
#include "core/json.hpp"
#include "unit/abdm/failure.hpp"
#include "unit/whatsapp/cloud_stub.hpp"

namespace sv::abdm {
namespace {

using test::CloudStub;
using namespace std::chrono_literals;

constexpr std::string_view Key = "relay-key-9f2c";

// PlainLoopback must be on because the stub is plain http on this machine; with it off the same
// URL is refused before anything is sent. The suffix lets a test add to the base URL, such as
// extra slashes.
RelayClient client(const CloudStub& stub, std::string suffix = "") {
  RelayClient c;
  c.URL = stub.base() + suffix;
  c.Key = std::string(Key);
  c.PlainLoopback = true;
  return c;
}

using test::failure;

TEST(RelayClient, TheInboxIsReadWithTheKeyAndEveryMessageKeptAsSent) {
  CloudStub stub({.body = R"({"messages":[{"id":41,"requestId":"r-1","hip":"IN1234567890",
    "path":"/api/v3/hip/patient/share","header":{"REQUEST-ID":"r-1"},"body":{"a":[1,2,{"b":null}]},
    "received":"2026-12-17T10:00:00Z"},{"id":42,"requestId":"r-2","hip":"IN1234567890","path":"/x"}]})"});
  // The base ends in "///" here, yet the target below is "/v1/inbox?wait=0", so the slashes must
  // go before the path is joined on. The 0s wait becomes wait=0.
  auto got = client(stub, "///").Inbox(Ctx(), 0s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 41);
  EXPECT_EQ(got[0].requestId, "r-1");
  EXPECT_EQ(got[0].path, "/api/v3/hip/patient/share");
  EXPECT_EQ(got[0].header.at("REQUEST-ID"), "r-1");
  // The body stays as JSON text, not as parsed fields, so nested lists and nulls reach the reader
  // whole. Message 42 has no body at all, which reads as empty and not as an error.
  EXPECT_EQ(got[0].body.text, R"({"a":[1,2,{"b":null}]})");
  EXPECT_TRUE(got[1].body.empty());
  auto req = stub.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/inbox?wait=0");
  EXPECT_EQ(req.headers["authorization"], "Bearer " + std::string(Key));
  EXPECT_EQ(req.headers["content-type"], "application/json");
}

TEST(RelayClient, AckSendsTheIdsAndAnEmptyListSendsNothing) {
  CloudStub stub({.body = "{}"});
  client(stub).Ack(Ctx(), {});
  EXPECT_TRUE(stub.requests().empty());
  // 9007199254740993 is 2^53 + 1, which a double can't hold: an id passed through one would come
  // out as 9007199254740992 and the wrong message would be acknowledged.
  client(stub).Ack(Ctx(), {7, 9007199254740993});
  auto req = stub.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/ack");
  EXPECT_EQ(req.body, R"({"ids":[7,9007199254740993]})");
}

TEST(RelayClient, TheGatewayCarriesTheCallAndGivesABDMsAnswer) {
  CloudStub stub({.body = R"({"status":422,"body":{"code":"ABDM-1100"},"data":"iVBORw0KGgo=","type":"image/png"})"});
  // The last member is left empty, and the expected request body has no key for it.
  Call call{"abha", "POST", "/v3/enrollment/request/otp", "IN1234567890", RawJSON{R"({"txnId":"t"})"}, {}};
  auto a = client(stub).Gateway(Ctx(), call);
  EXPECT_EQ(a.status, 422);  // ABDM's refusal is an answer, not an error
  EXPECT_EQ(a.body.text, R"({"code":"ABDM-1100"})");
  // Twelve base64 characters with one pad decode to eight bytes, here the PNG signature, so the
  // data member arrives as raw bytes and not as its encoded text.
  EXPECT_EQ(a.data.bytes, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(a.type, "image/png");
  auto req = stub.requests().at(0);
  EXPECT_EQ(req.target, "/v1/gateway");
  EXPECT_EQ(req.body,
            R"({"service":"abha","method":"POST","path":"/v3/enrollment/request/otp","hip":"IN1234567890","body":{"txnId":"t"}})");
}

TEST(RelayClient, AHostileRelayIsAFailureNeverASuccess) {
  std::string longText(5000, 'z');
  // 9 << 20 is 9 MiB of padding inside otherwise valid JSON, so only the 8 MiB limit can make this
  // answer fail.
  std::string huge = R"({"messages":[],"pad":")" + std::string(9 << 20, 'x') + R"("})";
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The expected errors are openings, matched with starts_with, so a parser's own detail may
  // follow. The relay's body is quoted with its outer blanks trimmed: "  resting \n" ends up as
  // "resting". An id of the wrong type fails the whole read and doesn't skip just that message.
  for (const auto& c : std::vector<Case>{
           {401, "{}", "that relay key is not known"},
           {503, "  resting \n", "the relay said 503 Stub Says So: resting"},
           {302, "", "the relay said 302 Stub Says So: "},
           {500, longText, "the relay said 500 Stub Says So: " + std::string(1024, 'z')},
           {200, huge, "reaching the ABDM relay: the answer is over 8 MiB"},
           {200, R"({"messages":[{"id":1,"requestId":)", "reading the ABDM relay's answer"},
           {200, R"({"messages":[{"id":"one"}]})", "reading the ABDM relay's answer"},
       }) {
    CloudStub stub({.status = c.status, .body = c.body});
    auto error = failure([&] { client(stub).Inbox(Ctx(), 0s); });
    EXPECT_TRUE(error.starts_with(c.error)) << c.status << ": " << error.substr(0, 200);
  }
  // Valid JSON with a good status still fails as a whole when its data can't be decoded.
  CloudStub bad({.body = R"({"status":200,"data":"not base64!"})"});
  EXPECT_TRUE(failure([&] { client(bad).Gateway(Ctx(), {}); }).starts_with("reading the ABDM relay's answer"));
  CloudStub keyed({.status = 401});
  // failure() keeps only the text, so the exception is caught by hand here to check its kind,
  // ErrRelayKey.
  try {
    client(keyed).Gateway(Ctx(), {});
    ADD_FAILURE() << "a 401 went through";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrRelayKey));
  }
}

TEST(RelayClient, ASilentRelayEndsWithTheCallersContext) {
  CloudStub stub({.mode = CloudStub::Mode::Hang});
  auto [ctx, cancel] = Ctx().withCancel();
  // Cancelling waits until the stub has the request, so the cancel lands while the client is
  // waiting for an answer and not before it connects. The thread holds the stub by reference and
  // must be joined before the stub goes; failure() catches the expected exception, so the join is
  // reached.
  std::thread later([&stub, cancel = cancel] {
    while (!stub.received()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto error = failure([&] { client(stub).Inbox(ctx, 0s); });
  later.join();
  EXPECT_EQ(error, "reaching the ABDM relay: context canceled");
  EXPECT_EQ(failure([&] { client(stub).Ack(Ctx().withTimeout(300ms), {1}); }),
            "reaching the ABDM relay: context deadline exceeded");
}

TEST(RelayClient, AnAddressItMayNotReachIsNotAsked) {
  CloudStub stub({.body = R"({"messages":[]})"});
  auto plain = client(stub);
  plain.PlainLoopback = false;
  EXPECT_EQ(failure([&] { plain.Inbox(Ctx(), 0s); }),
            "reaching the ABDM relay: the relay's address is not an https address this server may reach");
  // A line break in the key would end the Authorization header and start a second one, so such a
  // key is refused before the request is written.
  auto newline = client(stub);
  newline.Key = "key\r\nX-Injected: 1";
  EXPECT_EQ(failure([&] { newline.Inbox(Ctx(), 0s); }),
            "reaching the ABDM relay: the relay key holds a control character");
  EXPECT_TRUE(stub.requests().empty());
}

// A name of this machine other than "localhost", from the hosts file: over https it is allowed by
// name and must be dropped once it connects.
std::string loopbackName() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream in(line);
    std::string ip, name;
    // The "#" test is needed because internalAddress also says yes to text that is no address, so
    // a comment line would otherwise pass as an entry.
    if (!(in >> ip) || ip.starts_with("#") || !internalAddress(ip)) continue;
    while (in >> name)
      if (name != "localhost" && name.find("localhost") == std::string::npos) return name;
  }
  return "";
}

TEST(RelayClient, AnHTTPSNameThatReachesThisServersNetworkIsDropped) {
  auto name = loopbackName();
  if (name.empty()) GTEST_SKIP() << "no name of this machine in /etc/hosts";
  CloudStub stub({.body = R"({"messages":[]})"});
  RelayClient c;
  // Only the port is taken from the stub's base, as what follows the last colon. The name passes
  // the URL check, so the error expected below differs from the "not an https address" one and
  // shows that the refusal came from the address the name led to.
  c.URL = "https://" + name + ":" + stub.base().substr(stub.base().rfind(':') + 1);
  c.Key = "k";
  EXPECT_EQ(failure([&] { c.Inbox(Ctx(), 0s); }),
            "reaching the ABDM relay: the relay's address is in this server's own network");
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace sv::abdm
