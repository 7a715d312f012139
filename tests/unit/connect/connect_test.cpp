// The pairing code's normal form and stored forms, the downloads' file names and the page's address.
#include "modules/connect/connect.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

#include "auth/auth.hpp"
#include "auth/keys.hpp"
#include "modules/connect/handlers.hpp"

namespace sv::service {
namespace {

// Every typed form is checked twice, as normal text and as a hash, so a code read aloud, pasted or
// typed with stray spaces leads to one stored hash.
TEST(PairingCode, TheNormalFormDropsBlanksAndDashesAndIgnoresCase) {
  struct Case {
    const char* typed;
    const char* normal;
  } cases[] = {
      {"SV-ABCD-2345", "SVABCD2345"},
      {"sv-abcd-2345", "SVABCD2345"},
      {"  SV ABCD 2345 \t", "SVABCD2345"},
      {"SVABCD2345", "SVABCD2345"},
      {"s-v-a b-c-d-2-3-4-5", "SVABCD2345"},
      {"ABCD-2345", "ABCD2345"},  // the prefix belongs to the code: this is another one
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalCode(c.typed), c.normal) << c.typed;
    // CodeHash gets the raw typed text here, so it has to bring the code to its normal form itself
    // before hashing.
    EXPECT_EQ(CodeHash(c.typed), auth::TokenHash(c.normal)) << c.typed;
  }
  // SVABCD2345 and ABCD2345 are different normal forms, so a code typed without its prefix does
  // not match.
  EXPECT_NE(CodeHash("SV-ABCD-2345"), CodeHash("ABCD-2345"));
  // Stored as 64 lower-case hexadecimal characters.
  EXPECT_TRUE(re2::RE2::FullMatch(CodeHash("SV-ABCD-2345"), "[0-9a-f]{64}"));
}

TEST(PairingCode, TheAlphabetHasNoLookAlikes) {
  // The 36 capital letters and digits less the five look-alikes I, L, O, 0 and 1 leave 31.
  EXPECT_EQ(CodeAlphabet.size(), 31u);
  for (char c : std::string_view("ILO01")) EXPECT_EQ(CodeAlphabet.find(c), std::string_view::npos) << c;
  // A set drops repeats, so a size of 31 again shows that no character stands in the alphabet
  // twice.
  EXPECT_EQ(std::set<char>(CodeAlphabet.begin(), CodeAlphabet.end()).size(), 31u);
}

// The hash is taken over the key's hexadecimal text, not over the bytes it spells, so a sent key
// can be hashed as it arrives.
TEST(AgentKey, ANewKeyIs64HexCharactersStoredOnlyAsItsHash) {
  auto a = auth::newKey(), b = auth::newKey();
  EXPECT_TRUE(re2::RE2::FullMatch(a.key, "[0-9a-f]{64}")) << a.key;
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(a.hash, auth::TokenHash(a.key));
  EXPECT_EQ(KeyHash(" \t" + a.key + "\r\n"), a.hash);  // white space around a sent key is no part of it
  // Only surrounding white space is forgiven: 63 of the 64 characters give another hash.
  EXPECT_NE(KeyHash(a.key.substr(1)), a.hash);
}

// In the Linux names the first dash becomes a tilde, which both package formats sort before the
// release: 2.1.0~rc1 is older than 2.1.0. The Windows name keeps the dash.
TEST(Downloads, TheLinuxPackagesCarryTheDebianFormOfAPreRelease) {
  struct Case {
    const char* version;
    const char* folder;
    std::vector<std::string> urls;
  } cases[] = {
      {"2.0.0", "",
       {"Sorvantile-Connect-Setup-2.0.0.exe", "sorvantile-connect_2.0.0_amd64.deb",
        "sorvantile-connect-2.0.0-1.x86_64.rpm"}},
      {"2.1.0-rc1", "https://get.example.in/connect/",
       {"https://get.example.in/connect/Sorvantile-Connect-Setup-2.1.0-rc1.exe",
        "https://get.example.in/connect/sorvantile-connect_2.1.0~rc1_amd64.deb",
        "https://get.example.in/connect/sorvantile-connect-2.1.0~rc1-1.x86_64.rpm"}},
      // Only the first dash; the rest is escaped as one segment of a path.
      {"2.1.0-rc 1-b", "", {"Sorvantile-Connect-Setup-2.1.0-rc 1-b.exe", "sorvantile-connect_2.1.0~rc%201-b_amd64.deb",
                            "sorvantile-connect-2.1.0~rc%201-b-1.x86_64.rpm"}},
  };
  for (const auto& c : cases) {
    auto got = ConnectDownloads(c.version, c.folder);
    // Stops the test here on a short list, since the lines below index three entries.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].label, "Windows \u00b7 setup");
    EXPECT_EQ(got[1].label, "Linux \u00b7 .deb");
    EXPECT_EQ(got[2].label, "Linux \u00b7 .rpm");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].url, c.urls[i]) << c.version;
  }
}

// With several addresses the first in the list wins, and a missing address or port gives an empty
// text, not half an address.
TEST(PageAddress, TheFirstPrivateAddressAndThePort) {
  EXPECT_EQ(http::agentAddress({{10, 0, 0, 5}, {192, 168, 1, 20}}, "8080"), "http://10.0.0.5:8080");
  EXPECT_EQ(http::agentAddress({}, "8080"), "");
  EXPECT_EQ(http::agentAddress({{10, 0, 0, 5}}, ""), "");
}

}  // namespace
}  // namespace sv::service
