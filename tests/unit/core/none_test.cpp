/*
 * Exercises the two ways of carrying on after a failed step. orNone runs a step and gives its
 * result, or true for a void step; a failure it was told to expect becomes one log line and an
 * empty result, and other failures go on to the caller. alsoTry logs a failed side step and
 * returns. Both let cancellation, a passed deadline and an unavailable dependency through
 * unlogged, and orNone also stops passing failures over once its context has ended.
 */
#include "core/none.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/log_lines.hpp"

namespace sv {
namespace {

const ErrorKind ErrNamed{"a named kind"};
const ErrorKind ErrAnother{"another kind"};
// No case throws this kind. It stands first in a list given to orNone, so a match on ErrNamed has
// to look past the first entry.
const ErrorKind ErrThird{"a third kind"};

struct Case {
  const char* name;
  // Has to throw on every call, since each case runs it twice: once inside a value step and once
  // as the void step itself.
  std::function<void()> fail;
  bool anyFault;  // named as AnyFault rather than ErrNamed
  bool none;      // passed over rather than thrown on
  // Read just when none is true, so a case that throws can leave it null; a passed-over case needs
  // a level, as a std::string cannot be built from null.
  const char* level;
};

// The failure decides the level, not the list that named it: ErrNamed logs WARN as a plain Error
// but DEBUG as a refusal, and under AnyFault a missing record is DEBUG too.
const Case cases[] = {
    {"the named kind", [] { throw Error(ErrNamed, "lost"); }, false, true, "WARN"},
    {"the named kind wrapped", [] { throw wrap(Error(ErrNamed), "reading"); }, false, true, "WARN"},
    {"the named kind as a refusal", [] { throw refuse(ErrNamed, 409); }, false, true, "DEBUG"},
    {"another kind", [] { throw Error(ErrAnother); }, false, false, nullptr},
    {"a plain fault", [] { throw Error("disk full"); }, false, false, nullptr},
    {"a missing record not named", [] { throw Error(ErrNotFound); }, false, false, nullptr},
    {"a foreign exception not named", [] { throw std::runtime_error("boom"); }, false, false, nullptr},
    {"any fault: a plain fault", [] { throw Error("disk full"); }, true, true, "WARN"},
    {"any fault: a refusal", [] { throw refuse("no"); }, true, true, "DEBUG"},
    {"any fault: a missing record", [] { throw wrap(Error(ErrNotFound), "reading"); }, true, true, "DEBUG"},
    {"any fault: a foreign exception", [] { throw std::runtime_error("boom"); }, true, true, "WARN"},
    {"cancelled", [] { throw Error(ErrCanceled); }, true, false, nullptr},
    {"past its deadline", [] { throw wrap(Error(ErrDeadlineExceeded), "reading"); }, true, false, nullptr},
    {"the database out of reach", [] { throw wrap(Error(ErrUnavailable, "refused"), "reading"); }, true, false,
     nullptr},
};

// Whether orNone passed the failure over, for a value and for a void step; the log lines it left.
TEST(OrNone, PassesOverOnlyWhatItNamesAndNeverTheEnds) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Lines lines;
    const Logger log = lines.logger(Level::Debug);
    const Ctx ctx;
    auto value = [&] {
      return c.anyFault ? orNone(ctx, log, "reading the extra", {AnyFault}, [&] { c.fail(); return 1; })
                        : orNone(ctx, log, "reading the extra", {ErrThird, ErrNamed}, [&] { c.fail(); return 1; });
    };
    auto step = [&] {
      return c.anyFault ? orNone(ctx, log, "reading the extra", {AnyFault}, c.fail)
                        : orNone(ctx, log, "reading the extra", {ErrNamed}, c.fail);
    };
    if (c.none) {
      EXPECT_EQ(value(), std::nullopt);
      EXPECT_FALSE(step());
      auto logged = lines.matching(R"(msg="reading the extra")");
      // One line from value() and one from step(), in that order; the checks below look at the
      // first.
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_NE(logged[0].find(std::string(" level=") + c.level + " "), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find("error="), std::string::npos) << logged[0];
    } else {
      EXPECT_ANY_THROW(value());
      EXPECT_ANY_THROW(step());
      // A failure that is thrown on leaves no log line here, so the caller can report it without a
      // duplicate.
      EXPECT_TRUE(lines.all().empty());
    }
  }
}

TEST(OrNone, GivesTheResultOfAStepThatWorks) {
  test::Lines lines;
  const Ctx ctx;
  EXPECT_EQ(orNone(ctx, lines.logger(), "reading", {AnyFault}, [] { return std::string("kept"); }), "kept");
  EXPECT_TRUE(orNone(ctx, lines.logger(), "writing", {AnyFault}, [] {}));
  EXPECT_TRUE(lines.all().empty());
}

TEST(OrNone, PassesNothingOverOnceTheContextHasEnded) {
  test::Lines lines;
  auto [cancelled, cancel] = Ctx().withCancel();
  cancel();
  // A deadline one second back has already passed, so the test needs no waiting.
  const auto past = Ctx().withDeadline(Ctx::Clock::now() - std::chrono::seconds(1));
  for (const Ctx& ended : {cancelled, past}) {
    try {
      orNone(ended, lines.logger(), "reading", {AnyFault}, [] { throw Error(ErrNamed); });
      ADD_FAILURE() << "passed over";
    } catch (const Error& e) {
      // The step's own failure goes on unchanged.
      EXPECT_TRUE(is(e, ErrNamed));
    }
  }
  EXPECT_TRUE(lines.all().empty());
}

TEST(OrNone, LetsThrowsOutsideTheExceptionFamiliesThrough) {
  test::Lines lines;
  // An int is no std::exception, and even AnyFault does not cover it.
  EXPECT_THROW(orNone(Ctx(), lines.logger(), "reading", {AnyFault}, [] { throw 7; }), int);
}

TEST(AlsoTry, LogsAFailedSideStepAndGoesOn) {
  test::Lines lines;
  alsoTry(lines.logger(), "putting the booking back", [] { throw wrap(Error("locked"), "updating"); });
  auto logged = lines.matching(R"(level=WARN msg="putting the booking back" error="updating: locked")");
  // The message is built if the check fails, perhaps with no lines at all, hence the guard before
  // index 0.
  EXPECT_EQ(logged.size(), 1u) << (lines.all().empty() ? "" : lines.all()[0]);
  bool ran = false;
  alsoTry(lines.logger(), "noting", [&] { ran = true; });
  EXPECT_TRUE(ran);
  // Still the one line from the failed step: a step that works logs nothing.
  EXPECT_EQ(lines.all().size(), 1u);
}

TEST(AlsoTry, NeverSwallowsTheEnds) {
  for (const ErrorKind* kind : {&ErrCanceled, &ErrDeadlineExceeded, &ErrUnavailable}) {
    SCOPED_TRACE(kind->text);
    test::Lines lines;
    try {
      // alsoTry is given no context, so it has to recognise the end by its kind, here beneath a
      // layer of wrapping.
      alsoTry(lines.logger(), "undoing", [&] { throw wrap(Error(*kind), "undoing"); });
      ADD_FAILURE() << "swallowed";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, *kind));
    }
    EXPECT_TRUE(lines.all().empty());
  }
}

}  // namespace
}  // namespace sv
