#include "core/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sv {
namespace {

TEST(TrimSpace, TakesTheSixASCIISpacesOffBothEndsAndKeepsTheInside) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\r a b \r\f\v\n\t "), "a b");
  EXPECT_EQ(trimSpace("a"), "a");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \t\r\n\v\f"), "");
  // A non-breaking space (U+00A0) is not ASCII white space.
  EXPECT_EQ(trimSpace("\xc2\xa0x "), "\xc2\xa0x");
}

TEST(TrimSpace, OnlyTheGivenCharactersWhenTheyAreNamed) {
  EXPECT_EQ(trimSpace("\v key \f", " \t\r\n"), "\v key \f");
  EXPECT_EQ(trimSpace(" \r\nkey\t", " \t\r\n"), "key");
  EXPECT_EQ(trimSpace("\r\n", " \t\r\n"), "");
}

TEST(Escape, QueryFormEncodingAndPathSegmentsKeepOnlyTheUnreservedCharacters) {
  struct Case {
    std::string_view in, query, path;
  } cases[] = {
      {"Asha & Sons", "Asha+%26+Sons", "Asha%20%26%20Sons"},
      {"a-b_c.d~e09AZ", "a-b_c.d~e09AZ", "a-b_c.d~e09AZ"},
      {"1/2?x=y#z+%", "1%2F2%3Fx%3Dy%23z%2B%25", "1%2F2%3Fx%3Dy%23z%2B%25"},
      {"\r\n", "%0D%0A", "%0D%0A"},
      {"line\nnext\t", "line%0Anext%09", "line%0Anext%09"},
      {"\xe2\x82\xb9 5", "%E2%82%B9+5", "%E2%82%B9%205"},
      {"", "", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
  }
  EXPECT_EQ(queryEscape(std::string_view("a\0b", 3)), "a%00b");
}

TEST(Text, SplitOnKeepsEmptyPiecesAndGivesNoneForNothing) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitOn("", ','), V{});
  EXPECT_EQ(splitOn("06:00", ','), V{"06:00"});
  EXPECT_EQ(splitOn("06:00,18:00", ','), (V{"06:00", "18:00"}));
  EXPECT_EQ(splitOn(",a,,", ','), (V{"", "a", "", ""}));
}

// Only A to Z and a to z change case: UTF-8 bytes and the neighbours of the letters in ASCII
// ("@", "[", "`", "{") stay as they are.
TEST(Text, CaseChangesOnlyTheASCIILetters) {
  EXPECT_EQ(asciiLower("SumatraPDF.EXE @[`{ \xc3\x89"), "sumatrapdf.exe @[`{ \xc3\x89");
  EXPECT_EQ(asciiUpper("ae_01-z \xc3\xa9"), "AE_01-Z \xc3\xa9");
}

TEST(Text, EqualFoldIgnoresTheCaseOfASCIILettersOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"ORTHANC", "orthanc", true},
      {"ab12CD", "AB12cd", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      // Bytes one bit 0x20 apart that are not letters are different characters.
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII folds
      {"\xc3\x89", "\xc3\x89", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

}  // namespace
}  // namespace sv
