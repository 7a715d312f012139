// Program updates: the signature key, the signed statement against the tests' signing tool, and the
// start's installation of a staged program, which installs only what proves to be the update or the
// roll-back and otherwise leaves the running program alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/random.hpp"
#include "modules/setup/archive.hpp"
#include "modules/setup/updates.hpp"
#include "modules/setup/verifier.hpp"
#include "support/log_lines.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;

// A key pair of the test's own: its public half as standard base64, and a signer.
struct TestKey {
  // Makes a fresh Ed25519 pair for each instance, so two TestKeys stand for two different signers.
  TestKey() {
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &key);
    EVP_PKEY_CTX_free(kc);
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    // EVP_EncodeBlock ends its text with a NUL: the 32 raw bytes become 44 characters and one NUL,
    // which fit the 64 here and let the buffer be read as a C string.
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, raw, 32);
    publicBase64 = reinterpret_cast<char*>(text);
  }
  // The struct owns the key, so it is handed on by reference or pointer; a copy would free the
  // same key a second time.
  ~TestKey() { EVP_PKEY_free(key); }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // No digest is named because Ed25519 hashes the message itself, which is also why the whole
    // message goes to one EVP_DigestSign call instead of being fed in pieces.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
  EVP_PKEY* key = nullptr;
  std::string publicBase64;
};

// A file that is missing reads as an empty string, so a comparison with expected contents fails
// instead of throwing.
std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream is a temporary, closed at the end of its statement,
// so the bytes can be read back by the next line.
void putFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 s;
  s.add(bytes.data(), bytes.size());
  return s.hex();
}

TEST(UpdateVerifier, AcceptsOnlyTheKeysOwnSignatureOfTheSameBytes) {
  TestKey k, other;
  // Blank space around the key must not matter, as with a key read from a file that ends in a
  // newline.
  UpdateVerifier v("  " + k.publicBase64 + "\n");
  std::string pkg = "sorvantile 2.0.1 package";
  EXPECT_TRUE(v.Verify(pkg, k.sign(pkg)));
  EXPECT_FALSE(v.Verify(pkg + " ", k.sign(pkg)));
  EXPECT_FALSE(v.Verify(pkg, other.sign(pkg)));
  EXPECT_FALSE(v.Verify(pkg, k.sign(pkg).substr(0, 63)));
}

TEST(UpdateVerifier, ABadKeyIsRefusedWithItsCause) {
  TestKey k;
  // The key's 32 bytes take 44 characters; the first 40 are still valid base64 but decode to only
  // 30 bytes, so the length has to be checked as well as the alphabet.
  for (std::string bad : {std::string(""), std::string("not base64 at all!!"), k.publicBase64.substr(0, 40),
                          randomBase64(31) + "=", randomBase64(33) + "==="}) {
    try {
      UpdateVerifier v(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::exception& e) {
      // rfind from position 0 asks whether the message starts with this text; the cause after it
      // may differ from one bad key to the next.
      EXPECT_EQ(std::string(e.what()).rfind("the update-signing key could not be loaded: ", 0), 0u) << e.what();
    }
  }
  // The key built into the program has to pass the same checks that refuse the ones above.
  EXPECT_NO_THROW(UpdateVerifier v(UpdateSigningKey));
}

// What the tests' signing tool writes for the same manifest, byte for byte.
std::string signersStatement(std::string_view version, std::string_view sha, std::string_view builtAt) {
  // The version travels as hex so that quotes, angle brackets and bytes that are not UTF-8 survive
  // the command line. The digest and the time go in as they are, so callers pass ones without
  // spaces.
  std::string versionHex;
  for (unsigned char c : version) versionHex += fmt::format("{:02x}", c);
  auto cmd = fmt::format("/usr/bin/python3 {}/tests/e2e/setup/update_signer.py statement {} {} {}", SV_SOURCE_DIR,
                         versionHex, sha, builtAt);
  auto ran = test::runCommand(cmd);
  EXPECT_EQ(ran.status, 0) << cmd;
  return ran.out;
}

TEST(SignedStatement, IsTheSignersBytesForAHostileVersion) {
  Manifest m;
  m.version = "9.9<&\xE2\x80\xA8\xFF>\"\\x";
  m.binarySha256 = "AB12cd";
  m.builtAt = *ParseSQLTime("2026-12-01T10:30:00.75+05:30");
  const auto ours = signedStatement(m);
  EXPECT_EQ(ours, signersStatement(m.version, m.binarySha256, "2026-12-01T10:30:00.75+05:30"));
  // The literal pins the bytes themselves, so a change made alike in the program and the tool is
  // still noticed. The time shows the rule: 10:30:00.75 at +05:30 becomes 05:00:00Z, in UTC with
  // the fraction dropped.
  EXPECT_EQ(ours,
            "{\"key\":\"AB12cd\",\"version\":\"9.9\\u003c\\u0026\\u2028\\ufffd\\u003e\\\"\\\\x\",\"edition\":\"update\","
            "\"issuedAt\":\"2026-12-01T05:00:00Z\",\"expiresAt\":\"2126-12-01T05:00:00Z\",\"fingerprint\":\"\"}");
}

// No fixed number of days would pass all three cases: the first and last spans are 36524 days, the
// one from 29 February 2000 is 36525 because its day rolls over to 1 March.
TEST(SignedStatement, ExpiresAHundredCalendarYearsOn) {
  struct Case {
    const char* built;
    const char* expires;
  } cases[] = {{"2026-12-01 05:00:00", "2126-12-01 05:00:00"},
               {"2000-02-29 23:59:59", "2100-03-01 23:59:59"},  // 2100 has no 29 February
               {"2024-02-29 00:00:00", "2124-02-29 00:00:00"}};
  for (auto& c : cases) EXPECT_EQ(SQLTime(hundredYearsOn(*ParseSQLTime(c.built))), c.expires) << c.built;
}

// A data folder with a staged update, a running program and the start's installation over them.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    putFile(program, "the program of 2.0.0");
    stage("9.9.9", "the program of 9.9.9");
  }
  // Stages `bytes` as the update to `version` with a manifest signed by `key`, and marks it pending.
  void stage(const std::string& version, const std::string& bytes, const TestKey* signer = nullptr) {
    Manifest m;
    m.version = version;
    m.builtAt = *ParseSQLTime("2026-12-01 05:00:00");
    // Version, time and digest all enter the signed statement, so they must be set before the
    // signature is made over it.
    m.binarySha256 = sha256Hex(bytes);
    m.signature = base64((signer ? *signer : key).sign(signedStatement(m)), false);
    // The padding the signer writes: 64 bytes are 88 characters with "==".
    m.signature += "==";
    staged = updates / ("sorvantile-" + version);
    putFile(staged, bytes);
    putFile(staged.string() + ".manifest.json", json::encode(m));
    putFile(updates / "pending", staged.string() + "\n");
  }
  // Runs the start's step; whether it restarted.
  bool run() {
    // A test may run the step several times; without clearing, the path from an earlier restart
    // would make a later run look like one too.
    restartedInto.clear();
    // The two callbacks replace what would touch the test process itself: the first names the
    // program file to swap, the second records the path instead of restarting.
    ApplyPendingUpdate(
        data.string(), lines.logger(), verifier, [this] { return program.string(); },
        [this](const std::string& p) { restartedInto = p; });
    return !restartedInto.empty();
  }
  // Besides the untouched program, no half-made ".new" may stay behind, and the marker must be
  // gone so that the next start does not try the same file again.
  void expectNothingInstalled() {
    EXPECT_EQ(slurpFile(program), "the program of 2.0.0");
    EXPECT_FALSE(fs::exists(program.string() + ".new"));
    EXPECT_FALSE(fs::exists(updates / "pending"));
  }

  // Members are initialised in the order they are declared: the paths are built from dir and the
  // verifier from key, so those must stay above what uses them.
  test::TempDir dir{"sv-updates"};
  fs::path data = dir.path() / "data";
  fs::path updates = data / "updates";
  fs::path program = dir.path() / "bin" / "sorvantile";
  fs::path staged;
  TestKey key;
  UpdateVerifier verifier{key.publicBase64};
  test::Lines lines;
  std::string restartedInto;
};

TEST_F(Install, SwapsInTheStagedProgramKeepingThePreviousAndItsDigest) {
  ASSERT_TRUE(run());
  // The temporary folder may itself be reached through a link, so the path is compared in its
  // resolved form.
  EXPECT_EQ(restartedInto, fs::canonical(program).string());
  EXPECT_EQ(slurpFile(program), "the program of 9.9.9");
  // putFile creates files without the execute bit, so the installation must have set it.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(slurpFile(program.string() + ".previous"), "the program of 2.0.0");
  EXPECT_EQ(slurpFile(program.string() + ".previous.sha256"), sha256Hex("the program of 2.0.0") + "\n");
  EXPECT_FALSE(fs::exists(updates / "pending"));
  EXPECT_FALSE(fs::exists(program.string() + ".new"));
  EXPECT_EQ(lines.count("update installed; restarting into the new version"), 1u);
}

TEST_F(Install, ABlankMarkerOrAMissingFileIsForgottenAndNothingIsInstalled) {
  putFile(updates / "pending", "  \n\t");
  EXPECT_FALSE(run());
  expectNothingInstalled();

  // Names a version that was never staged.
  putFile(updates / "pending", (updates / "sorvantile-9.9.8").string());
  EXPECT_FALSE(run());
  expectNothingInstalled();
  // The count covers both runs, so the blank marker passed without this line. Neither run leaves a
  // "failed" note, which is kept for files that are refused.
  EXPECT_EQ(lines.count("a staged update is missing; ignoring it"), 1u);
  EXPECT_FALSE(fs::exists(updates / "failed"));
}

TEST_F(Install, WhatDoesNotProveToBeTheUpdateIsRefusedAndNoted) {
  TestKey stranger;
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"the staged file altered after apply", [&] { putFile(staged, "the program of 9.9.9, altered"); }},
      {"a manifest not signed by the maker", [&] { stage("9.9.9", "the program of 9.9.9", &stranger); }},
      {"a manifest of another version", [&] {
         // File and manifest are a true signed pair for 9.9.9; only the name 9.9.7 disagrees with
         // the version inside.
         auto other = updates / "sorvantile-9.9.7";
         fs::copy_file(staged, other);
         fs::copy_file(staged.string() + ".manifest.json", other.string() + ".manifest.json");
         putFile(updates / "pending", other.string());
       }},
      {"a marker naming a file outside the updates folder", [&] {
         // Name, bytes and signature are all right here, so only the place can cause the refusal.
         auto outside = dir.path() / "sorvantile-9.9.9";
         fs::copy_file(staged, outside);
         fs::copy_file(staged.string() + ".manifest.json", outside.string() + ".manifest.json");
         putFile(updates / "pending", outside.string());
       }},
      {"a staged file that is a link", [&] {
         // The link leads to the very bytes that were signed, so a check of the digest alone would
         // let it through.
         fs::rename(staged, dir.path() / "elsewhere");
         fs::create_symlink(dir.path() / "elsewhere", staged);
       }},
      {"a roll-back without the recorded digest", [&] {
         auto rollback = updates / "sorvantile-2.0.0-rollback";
         putFile(rollback, "an older program");
         putFile(updates / "pending", rollback.string());
       }},
  };
  for (auto& c : cases) {
    // The fixture calls SetUp once per test, so each case calls it again to restore the program,
    // the staged file, its manifest and the marker. Writing goes through a link, so after the link
    // case the staged path is still one; the case that follows stages its own file.
    SetUp();
    c.spoil();
    EXPECT_THROW(run(), Error) << c.name;
    expectNothingInstalled();
    EXPECT_TRUE(fs::exists(updates / "failed")) << c.name;
    // Removed so that the next case has to leave a note of its own.
    fs::remove(updates / "failed");
  }
}

TEST_F(Install, ARollBackInstallsOnlyTheProgramWhoseDigestWasRecorded) {
  ASSERT_TRUE(run());  // 9.9.9 in place, 2.0.0 set aside with its digest
  auto rollback = updates / "sorvantile-2.0.0-rollback";
  // A roll-back has no manifest beside it; what vouches for it is the digest written when the
  // program was set aside.
  fs::copy_file(program.string() + ".previous", rollback);
  putFile(updates / "pending", rollback.string());
  ASSERT_TRUE(run());
  EXPECT_EQ(slurpFile(program), "the program of 2.0.0");

  // Set aside again: 9.9.9 with its digest. An altered copy of it is not installed.
  putFile(rollback, "the program of 9.9.9, altered");
  putFile(updates / "pending", rollback.string());
  EXPECT_THROW(run(), Error);
  EXPECT_EQ(slurpFile(program), "the program of 2.0.0");
  EXPECT_FALSE(fs::exists(updates / "pending"));
}

}  // namespace
}  // namespace sv::service
