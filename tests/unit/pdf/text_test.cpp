#include <gtest/gtest.h>

#include "pdf/text.hpp"

namespace sv::pdf {
namespace {

TEST(Text, Safe) {
  EXPECT_EQ(safe(""), "receipt");
  EXPECT_EQ(safe("A/1 B\\2"), "A-1-B-2");
  EXPECT_EQ(safe("INV-2026-0001"), "INV-2026-0001");
}

TEST(Text, TrimCutsAtClusterBoundaries) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abcde", 5, "abcde"},          // exactly n
      {"abcdef", 5, "abcd…"},         // n + 1: n - 1 and the ellipsis
      {"abc defgh", 5, "abc…"},       // the cut ends in a space, which is dropped
      {"  abcdefgh", 5, "ab…"},       // trimmed at both ends
      {"ab", 1, "…"},
      {"", 3, ""},
      {"₹1,500.00 paid", 6, "₹1,50…"},  // characters, not bytes
      // "क्षत्रिय": क ् ष त ् र ि य. A cut after four code points would leave क्ष + त alone
      // without its virama; it moves back to the cluster boundary before त्रि.
      {"क्षत्रिय", 5, "क्ष…"},
      {"क्षत्रिय", 8, "क्षत्रिय"},
      {"क्षत्रिय", 3, "…"},  // the cut falls inside क्ष: nothing of it is kept
      {"राम कुमार", 6, "राम…"},
  };
  for (auto& c : cases) EXPECT_EQ(trim(c.text, c.n), c.out) << c.text << " " << c.n;
}

TEST(Text, JoinNonEmpty) {
  EXPECT_EQ(joinNonEmpty(" · ", "34", " ", "F"), "34 · F");
  EXPECT_EQ(joinNonEmpty(" · ", "", "\t"), "");
  EXPECT_EQ(joinNonEmpty(", ", " a ", "b"), " a , b") << "parts are kept unchanged";
}

TEST(Text, ClusterBoundsKeepConjunctsWhole) {
  std::string name = "श्रीनिवास";  // श्री नि वा स
  auto b = clusterBounds(name);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(name.substr(b[0], b[1] - b[0]), "श्री");
  EXPECT_EQ(b.back(), name.size());
}

TEST(Text, MalformedUTF8BecomesReplacementCharacters) {
  EXPECT_EQ(validUTF8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(validUTF8(std::string("a\0b", 3)), "a\uFFFD" "b");
  EXPECT_EQ(validUTF8("\xE0\xA4"), "\uFFFD") << "a cut sequence";
  EXPECT_EQ(validUTF8("राम"), "राम");
}

TEST(Text, Upper) { EXPECT_EQ(upper("Tax invoice é"), "TAX INVOICE É"); }

}  // namespace
}  // namespace sv::pdf
