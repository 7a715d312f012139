/*
 * Runs the ABHA client against a scripted ABDM that serves the test's own RSA public key, so what
 * the client encrypts can be decrypted and compared. Each test fills in answers by path, calls the
 * client, then reads the recorded calls by position. A client's first encryption fetches the
 * certificate, so call 0 is that fetch and the flow's own requests start at 1. The last tests
 * check the parsing of profiles, numbers, addresses and card QR codes.
 */
#include "abdm/abha.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "core/ctx.hpp"
#include "core/random.hpp"
#include "unit/abdm/failure.hpp"

namespace sv::abdm {
namespace {

namespace bj = boost::json;

// Owns the key and frees it when destroyed. A copy would free the same key twice, which is why
// rsaKey returns a reference.
struct PKey {
  EVP_PKEY* k;
  ~PKey() { EVP_PKEY_free(k); }
};

// ABDM's key pair as the test holds it.
const PKey& rsaKey() {
  // Made on first use and shared by the tests, as generating a key is slow; C++ makes this
  // initialisation happen once even with several threads.
  static const PKey key{EVP_RSA_gen(2048)};
  return key;
}

std::string der(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it must go back through
  // OPENSSL_free.
  int n = i2d_PUBKEY(k, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return s;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data still belongs to the BIO, so it is copied before the BIO is freed.
  std::string s(data, n);
  BIO_free(b);
  return s;
}

std::string padded(std::string b64) {
  // Fills up to a multiple of four: 10 characters gain two signs, and 8 gain none because of the
  // outer remainder.
  b64.append((4 - b64.size() % 4) % 4, '=');
  return b64;
}

// What the server encrypted, read back with the private key as ABDM reads it.
std::string decrypt(std::string_view b64) {
  auto bytes = decodeBase64(b64);
  EXPECT_TRUE(bytes) << b64;
  if (!bytes) return {};
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(rsaKey().k, nullptr);
  EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
  // The OAEP digest and the MGF1 digest are set separately, and both must be SHA-1 for the
  // decryption to succeed.
  EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha1());
  EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha1());
  // Larger than the 256 bytes a 2048-bit key can yield; n goes in as the room available and comes
  // back as the length of the text.
  std::string out(512, '\0');
  std::size_t n = out.size();
  auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
  int ok = EVP_PKEY_decrypt(c, reinterpret_cast<unsigned char*>(out.data()), &n, in, bytes->size());
  EVP_PKEY_CTX_free(c);
  EXPECT_EQ(ok, 1) << "not RSA-OAEP with SHA-1 under the key";
  out.resize(ok == 1 ? n : 0);
  return out;
}

// ABDM behind the relay: a scripted answer per path, every call recorded.
class FakeABDM final : public Caller {
 public:
  std::map<std::string, Answer> answers;
  mutable std::vector<Call> calls;
  mutable std::mutex mu;

  // The certificate is scripted from the start, so a test adds only the paths of its own flow.
  FakeABDM() { answers["/profile/public/certificate"] = ok(bj::object{{"publicKey", pem(rsaKey().k)}}); }

  // A status other than 200 turns the same body into a refusal.
  static Answer ok(const bj::object& body, int status = 200) { return {status, RawJSON{bj::serialize(body)}, {}, {}}; }

  Answer Gateway(const Ctx&, const Call& call) const override {
    std::lock_guard lock(mu);
    // Recorded before the lookup, so a call to an unscripted path is kept too; it gets a 404 with
    // an empty body.
    calls.push_back(call);
    auto it = answers.find(call.path);
    if (it == answers.end()) return {404, RawJSON{}, {}, {}};
    return it->second;
  }
  // Parses the body of call i; at() throws when there were fewer calls.
  bj::object body(std::size_t i) const { return bj::parse(calls.at(i).body.text).as_object(); }
  int fetches() const {
    int n = 0;
    for (auto& c : calls) n += c.path == "/profile/public/certificate";
    return n;
  }
};

using test::failure;

TEST(ABHAKey, PEMOrBase64DERIsReadAndEncryptsWithOAEPSHA1) {
  // The key comes once as PEM and once as base64 DER with blanks and a line end around it; both
  // must be read.
  for (const std::string& served : {pem(rsaKey().k), "  " + padded(base64(der(rsaKey().k), false)) + "\n"}) {
    FakeABDM abdm;
    abdm.answers["/profile/public/certificate"] = FakeABDM::ok({{"publicKey", served}});
    ABHA client(abdm, "IN1234567890");
    std::string first = client.encrypt(Ctx(), "123456789012");
    std::string second = client.encrypt(Ctx(), "123456789012");
    EXPECT_EQ(decrypt(first), "123456789012");
    EXPECT_NE(first, second) << "the OAEP seed is drawn afresh";
    EXPECT_EQ(first.size() % 4, 0u) << "padded base64";
    // Two encryptions but one fetch: the client keeps the key it has read.
    EXPECT_EQ(abdm.fetches(), 1);
    EXPECT_EQ(abdm.calls[0].hip, "IN1234567890");
    EXPECT_EQ(abdm.calls[0].service, "abha");
  }
}

// Four threads may all find the key missing at first, yet ABDM must be asked once.
TEST(ABHAKey, OneClientFetchesItsKeyOnceUnderConcurrentUse) {
  FakeABDM abdm;
  ABHA client(abdm, "IN1234567890");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { client.encrypt(Ctx(), "1"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(abdm.fetches(), 1);
}

TEST(ABHAKey, AKeyThatIsMissingUnreadableOrNotRSAIsRefused) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  struct Case {
    Answer answer;
    std::string error;
  };
  // Covers a key that is absent, not a string, unreadable as DER or as PEM, of the wrong type, and
  // refused with a 503.
  for (const auto& c : std::vector<Case>{
           {FakeABDM::ok({}), "ABDM sent no encryption key"},
           {FakeABDM::ok({{"publicKey", 7}}), "ABDM sent no encryption key"},
           {FakeABDM::ok({{"publicKey", "bm90IGEga2V5"}}), "reading ABDM's encryption key: "},
           {FakeABDM::ok({{"publicKey", "-----BEGIN PUBLIC KEY-----\n!!\n-----END PUBLIC KEY-----"}}),
            "reading ABDM's encryption key: "},
           {FakeABDM::ok({{"publicKey", pem(ec)}}), "ABDM's encryption key is not RSA"},
           {FakeABDM::ok({{"message", "down for maintenance"}}, 503), "ABDM did not accept that: down for maintenance"},
       }) {
    FakeABDM abdm;
    abdm.answers["/profile/public/certificate"] = c.answer;
    ABHA client(abdm, "IN1234567890");
    // Compares only as much as the case gives, so the "reading" cases leave open the cause that
    // follows the colon.
    EXPECT_EQ(failure([&] { client.encrypt(Ctx(), "1"); }).substr(0, c.error.size()), c.error) << c.answer.body.text;
  }
  EVP_PKEY_free(ec);
}

TEST(ABHARefusal, ABDMsWordsDecideTheError) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    const ErrorKind* kind;
  };
  // Naming the OTP is not enough for ErrOTP: "OTP sent too often" stays an ordinary refusal. Both
  // message members count, so "Bad " and "request " join to "Bad request" with the end trimmed.
  // Where neither gives usable text, the status stands in, as in "(502)".
  for (const auto& c : std::vector<Case>{
           {400, R"({"message":"Invalid OTP"})", std::string(ErrOTP.text), &ErrOTP},
           {422, R"({"error":{"message":"OTP expired"}})", std::string(ErrOTP.text), &ErrOTP},
           {400, R"({"message":"Incorrect otp value"})", std::string(ErrOTP.text), &ErrOTP},
           {400, R"({"message":"OTP sent too often"})", "ABDM did not accept that: OTP sent too often", &ErrRefused},
           {400, R"({"error":{"message":"Aadhaar mismatch"}})", "ABDM did not accept that: Aadhaar mismatch",
            &ErrRefused},
           {400, R"({"message":"Bad ","error":{"message":"request "}})", "ABDM did not accept that: Bad request",
            &ErrRefused},
           {500, "", "ABDM did not accept that (500)", &ErrRefused},
           {502, "<html>gateway</html>", "ABDM did not accept that (502)", &ErrRefused},
           {400, R"({"message":7,"error":"x"})", "ABDM did not accept that (400)", &ErrRefused},
       }) {
    FakeABDM abdm;
    abdm.answers["/profile/login/request/otp"] = {c.status, RawJSON{c.body}, {}, {}};
    ABHA client(abdm, "IN1234567890");
    try {
      // The certificate is served as usual, so the failure comes from the OTP request and not from
      // the key.
      client.LoginOTP(Ctx(), "91-1234-5678-9012");
      ADD_FAILURE() << c.body;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.body;
      EXPECT_TRUE(is(e, *c.kind)) << c.body;
    }
  }
  // ABDM's words are cut, not carried whole into the answer.
  FakeABDM abdm;
  // A message of 100000 characters must come back as an error shorter than 1100.
  abdm.answers["/profile/login/request/otp"] = FakeABDM::ok({{"message", std::string(100000, 'x')}}, 400);
  ABHA client(abdm, "IN1234567890");
  EXPECT_LT(failure([&] { client.LoginOTP(Ctx(), "91-1234-5678-9012"); }).size(), 1100u);
}

TEST(ABHACalls, TheBodiesAndPathsOfEachFlow) {
  FakeABDM abdm;
  abdm.answers["/enrollment/request/otp"] = FakeABDM::ok({{"txnId", "t1"}});
  abdm.answers["/enrollment/enrol/byAadhaar"] = FakeABDM::ok(
      {{"ABHAProfile", {{"ABHANumber", "91123456789012"}, {"name", " Ravi  "}}}, {"tokens", {{"token", "tk"}}}});
  ABHA client(abdm, "IN1234567890");
  // Blanks and hyphens are dropped before encryption, leaving the 12 digits checked below.
  EXPECT_EQ(client.AadhaarOTP(Ctx(), "1234-5678 9012"), "t1");
  auto otp = abdm.body(1);
  EXPECT_EQ(decrypt(otp["loginId"].as_string()), "123456789012");
  // The ciphertext differs on each run, so it is checked by decrypting and then removed. Boost's
  // erase moves the last member into the gap, and the text below has the order that results.
  otp.erase("loginId");
  EXPECT_EQ(bj::serialize(otp), R"({"txnId":"","scope":["abha-enrol"],"loginHint":"aadhaar","otpSystem":"aadhaar"})");
  // The code is trimmed before it is encrypted, and the mobile keeps only its digits, country code
  // included.
  auto p = client.Enrol(Ctx(), "t1", " 123456 ", "+91 98765-43210");
  EXPECT_EQ(p.number, "91-1234-5678-9012");
  EXPECT_EQ(p.name, "Ravi");
  EXPECT_EQ(p.token, "tk");
  auto enrol = abdm.body(2);
  auto& otpPart = enrol["authData"].as_object()["otp"].as_object();
  EXPECT_EQ(decrypt(otpPart["otpValue"].as_string()), "123456");
  EXPECT_EQ(otpPart["mobile"].as_string(), "919876543210");
  EXPECT_EQ(otpPart["txnId"].as_string(), "t1");
  EXPECT_EQ(bj::serialize(enrol["consent"]), R"({"code":"abha-enrollment","version":"1.4"})");

  // Eleven digits, thirteen and none: only twelve make an Aadhaar number.
  for (const char* bad : {"1234 5678 901", "1234567890123", ""})
    EXPECT_EQ(failure([&] { client.AadhaarOTP(Ctx(), bad); }), ErrAadhaar.text) << bad;
  // A profile without an ABHA number counts as a failed enrolment, even with a 200.
  abdm.answers["/enrollment/enrol/byAadhaar"] = FakeABDM::ok({{"ABHAProfile", {{"name", "x"}}}});
  EXPECT_EQ(failure([&] { client.Enrol(Ctx(), "t1", "1", ""); }), "ABDM made no ABHA");
  // Still one fetch after both enrolments, as the same client made them.
  EXPECT_EQ(abdm.fetches(), 1);
}

TEST(ABHACalls, LoginByAddressKeepsThePrefixOnItsTransactionAndToken) {
  FakeABDM abdm;
  abdm.answers["/phr/web/login/abha/request/otp"] = FakeABDM::ok({{"txnId", "t2"}});
  abdm.answers["/phr/web/login/abha/verify"] = FakeABDM::ok({{"tokens", {{"token", "tk"}}}});
  abdm.answers["/phr/web/login/profile/abha-profile"] = FakeABDM::ok({{"abhaAddress", "ravi.k@sbx"}});
  abdm.answers["/phr/web/login/profile/abha/phr-card"] = {200, {}, Bytes{"\x89PNG"}, std::string("image/png")};
  ABHA client(abdm, "IN1234567890");
  // An address instead of a number sends the login down the /phr/web paths. The "phr:" put on the
  // transaction tells the later Login which paths to use, and the token carries it on to Card.
  EXPECT_EQ(client.LoginOTP(Ctx(), "  Ravi.K@SBX"), "phr:t2");
  EXPECT_EQ(decrypt(abdm.body(1)["loginId"].as_string()), "ravi.k@sbx");
  auto p = client.Login(Ctx(), "phr:t2", "123456");
  EXPECT_EQ(p.token, "phr:tk");
  EXPECT_EQ(p.address, "ravi.k@sbx");
  // The prefix is for the client's callers only: ABDM gets "t2" and "tk" without it.
  EXPECT_EQ(abdm.body(2)["authData"].as_object()["otp"].as_object()["txnId"].as_string(), "t2");
  // Calls 0 to 3 are the certificate, the OTP request, the verification and the profile.
  EXPECT_EQ(abdm.calls[3].userToken, "tk");
  auto card = client.Card(Ctx(), p.token);
  EXPECT_EQ(card.bytes, "\x89PNG");
  EXPECT_EQ(abdm.calls.back().path, "/phr/web/login/profile/abha/phr-card");
  EXPECT_EQ(abdm.calls.back().userToken, "tk");
  // A verify answer without a token is a wrong code; an account without number or address no profile.
  abdm.answers["/profile/login/verify"] = FakeABDM::ok({{"token", ""}});
  // The prefix is matched by case: "PHR:t2" goes to the plain verify path, whose empty token is
  // refused, while the /phr path would have answered with a token.
  EXPECT_EQ(failure([&] { client.Login(Ctx(), "PHR:t2", "1"); }), ErrOTP.text);
  abdm.answers["/profile/account"] = FakeABDM::ok({{"name", "x"}});
  EXPECT_EQ(failure([&] { client.Account(Ctx(), "tk"); }), "ABDM sent no profile");
  // A 200 that carries no image is refused too.
  abdm.answers["/profile/account/abha-card"] = FakeABDM::ok({});
  EXPECT_EQ(failure([&] { client.Card(Ctx(), "tk"); }), "ABDM sent no card");
}

TEST(ABHAProfile, NameAddressAndYearFromABDMsMembers) {
  struct Case {
    const char* account;
    const char* name;
    const char* address;
    int year;
  };
  // A blank name gives way to fullName, and name parts are joined without the empty ones. The
  // preferred address wins over abhaAddress, and a list gives its first entry. The year is taken
  // from a number or a string; when yearOfBirth is unusable, such as "n/a" or "0", it comes from
  // the birth date. A year that cannot be read, or is too large, ends as 0.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"ABHANumber":"1","abhaAddress":"a@sbx","firstName":" Ravi ","middleName":"","lastName":"Kumar"})",
            "Ravi Kumar", "a@sbx", 0},
           {R"({"ABHANumber":"1","fullName":"Ravi K","name":"  ","yearOfBirth":1990})", "Ravi K", "", 1990},
           {R"({"ABHANumber":"1","yearOfBirth":"1990","phrAddress":["p@sbx","q@sbx"]})", "", "p@sbx", 1990},
           {R"({"ABHANumber":"1","yearOfBirth":1990.0,"preferredAbhaAddress":"z@abdm","abhaAddress":"a@sbx"})", "",
            "z@abdm", 1990},
           {R"({"ABHANumber":"1","dob":"05-03-1990"})", "", "", 1990},
           {R"({"ABHANumber":"1","dateOfBirth":"5-3-1991","yearOfBirth":"n/a"})", "", "", 1991},
           {R"({"ABHANumber":"1","dob":"1990","yearOfBirth":"0"})", "", "", 1990},
           {R"({"ABHANumber":"1","dob":"x990"})", "", "", 0},
           {R"({"ABHANumber":"1","yearOfBirth":"99999999999999999999"})", "", "", 0},
       }) {
    FakeABDM abdm;
    abdm.answers["/profile/account"] = {200, RawJSON{c.account}, {}, {}};
    ABHA client(abdm, "IN1234567890");
    auto p = client.Account(Ctx(), "tk");
    EXPECT_EQ(p.name, c.name) << c.account;
    EXPECT_EQ(p.address, c.address) << c.account;
    EXPECT_EQ(p.year, c.year) << c.account;
    // The one-digit ABHANumber yields no number, yet its presence keeps the account from being
    // refused as no profile.
    EXPECT_EQ(p.number, "") << "a number of other than 14 digits is none";
  }
}

TEST(ABHAForms, NumbersAndAddresses) {
  EXPECT_EQ(ABHANumber("91123456789012").value_or("-"), "91-1234-5678-9012");
  // Only the digits count, whatever stands between them, and there must be exactly 14; the cases
  // below have 13, 15 and none.
  EXPECT_EQ(ABHANumber("x91-1234 5678.9012@sbx").value_or("-"), "91-1234-5678-9012");
  for (const char* none : {"9112345678901", "911234567890123", "", "ravi@sbx"}) EXPECT_FALSE(ABHANumber(none)) << none;
  // Addresses are trimmed and put in lower case. The part before the sign needs at least 3
  // characters, so "abc" passes and "ab" does not; the last bad case has 33.
  EXPECT_EQ(ABHAAddress(" Ravi.K_1@SBX ").value_or("-"), "ravi.k_1@sbx");
  EXPECT_EQ(ABHAAddress("abc@abdm").value_or("-"), "abc@abdm");
  for (const char* bad : {"ab@sbx", ".abc@sbx", "abc@xyz", "abc@sbx.in", "a b c@sbx", "abc", "", "abc@@sbx",
                          "a2345678901234567890123456789012x@sbx"})
    EXPECT_FALSE(ABHAAddress(bad)) << bad;
}

TEST(ABHAForms, ACardsQR) {
  // A null hidn gives way to abhaNumber and an empty phr to hid. The gender is put in upper case,
  // the year is taken from the birth date, and a mobile sent as a number becomes its digits.
  auto p = CardQR(R"( {"hidn":null,"abhaNumber":"91-1111-2222-3333","phr":"","hid":"sita@sbx","name":"Sita",
                      "gender":"f","dob":"01-01-1985","mobile":9876543210} )");
  EXPECT_EQ(p.number, "91-1111-2222-3333");
  EXPECT_EQ(p.address, "sita@sbx");
  EXPECT_EQ(p.gender, "F");
  EXPECT_EQ(p.year, 1985);
  EXPECT_EQ(p.mobile, "9876543210");
  EXPECT_EQ(p.token, "");
  EXPECT_EQ(CardQR(R"({"hidn":91111122223333})").number, "91-1111-2222-3333") << "a number read by its digits";
  // The same number in exponent form, which JSON reads as a double, must still give all 14 digits.
  EXPECT_EQ(CardQR(R"({"hidn":9.1111122223333e13})").number, "91-1111-2222-3333");
  // A blank hidn falls through to ABHANumber, as otherwise this would throw; with no birth date
  // the year is 0.
  EXPECT_EQ(CardQR(R"({"hidn":" ","ABHANumber":"91111122223333"})").year, 0);
  // Text that is not a complete JSON object gets one refusal; an object without a usable number
  // gets the other, below.
  for (const char* bad : {"not json", "[]", "\"91111122223333\"", "", "{\"hidn\": 91111122223333"})
    EXPECT_EQ(failure([&] { CardQR(bad); }), "that is not an ABHA card's QR") << bad;
  for (const char* none : {"{}", R"({"hidn":"1234"})", R"({"hidn":true})", R"({"abhaNumber":{"n":1}})"})
    EXPECT_EQ(failure([&] { CardQR(none); }), "that QR carries no ABHA number") << none;
}

}  // namespace
}  // namespace sv::abdm
