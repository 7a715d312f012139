#include "core/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sv
