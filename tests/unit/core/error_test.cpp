/*
 * Checks the error chain: wrapping puts the new context before the cause's text, while the kind,
 * the refusal mark, the status and a list of warnings are still found through the layers.
 * Exceptions of other types can be wrapped too, but carry no kind and are no refusals.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sv {
namespace {

const ErrorKind ErrTest{"test kind"};
const ErrorKind ErrOther{"other kind"};

TEST(Errors, WrapReadsAsContextThenCauseAndKeepsTheKind) {
  auto inner = Error(ErrTest);
  auto outer = wrapf(wrap(inner, "reading bills"), "clinic {}", 7);
  EXPECT_EQ(std::string(outer.what()), "clinic 7: reading bills: test kind");
  EXPECT_TRUE(is(outer, ErrTest));
  EXPECT_FALSE(is(outer, ErrOther));
  // Kinds are identities, not texts.
  const ErrorKind sameText{"test kind"};
  // A kind is matched by the object itself, so a second one with the same words is another kind.
  EXPECT_FALSE(is(outer, sameText));
  ASSERT_TRUE(outer.cause());
  EXPECT_EQ(outer.cause()->message(), "reading bills: test kind");
}

TEST(Errors, ForeignExceptionsBecomePlainCauses) {
  auto e = wrap(std::runtime_error("disk full"), "writing backup");
  EXPECT_EQ(std::string(e.what()), "writing backup: disk full");
  EXPECT_FALSE(e.isRefusal());
  EXPECT_FALSE(is(std::runtime_error("x"), ErrTest));
}

TEST(Errors, RefusalsStayRefusalsThroughWrappingInfrastructureDoesNot) {
  auto r = wrap(refuse("that bill is already paid", 409), "paying");
  EXPECT_TRUE(isRefusal(r));
  EXPECT_EQ(r.status(), 409);
  // An Error built from a bare text is no refusal, and wrapping does not make it one.
  auto infra = wrap(Error("database is locked"), "paying");
  EXPECT_FALSE(isRefusal(infra));
  EXPECT_FALSE(isRefusal(std::runtime_error("x")));
}

TEST(Errors, WarningsSurviveWrappingWithTheirList) {
  Warnings w({"nobody else holds the owner role", "the role is in use"});
  auto wrapped = wrap(w, "saving role");
  auto* found = as<Warnings>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->list().size(), 2u);
  EXPECT_EQ(found->list()[1], "the role is in use");
  EXPECT_TRUE(isRefusal(wrapped));
  // The warnings were given no status here; 409 is their own.
  EXPECT_EQ(wrapped.status(), 409);
  EXPECT_EQ(as<Warnings>(Error("plain")), nullptr);
}

TEST(Errors, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(quote("SaaS"), "\"SaaS\"");
  // The byte 0x01 has no short escape, so it is written in hexadecimal.
  EXPECT_EQ(quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
}

}  // namespace
}  // namespace sv
