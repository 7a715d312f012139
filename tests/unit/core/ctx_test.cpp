/*
 * Checks how contexts made from one another share cancellation, deadlines and values. Deriving
 * returns a new context and leaves its source unchanged; cancellation travels down to descendants
 * and not up. check() throws an Error whose kind tells a cancelled context from one past its
 * deadline. A callback stays registered only while the object returned by onCancel lives.
 */
#include "core/ctx.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace sv {
namespace {

TEST(Ctx, CancellingAParentReachesEveryChildButNotTheParentsParent) {
  Ctx root;
  auto [parent, cancelParent] = root.withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto grandchild = child.withTimeout(std::chrono::hours(1));
  int fired = 0;
  auto reg = grandchild.onCancel([&] { ++fired; });
  EXPECT_FALSE(grandchild.done());
  cancelParent();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  // Read straight after the cancel without waiting: the callback has run by the time cancelParent
  // returns.
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(root.done());
  cancelParent();
  EXPECT_EQ(fired, 1);
  try {
    grandchild.check();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCanceled));
  }
  // A child made from a cancelled context starts cancelled.
  auto [late, cancelLate] = parent.withCancel();
  EXPECT_TRUE(late.done());
  int lateFired = 0;
  // Registering on a context already cancelled runs the callback at once, so a late listener does
  // not miss it.
  auto reg2 = late.onCancel([&] { ++lateFired; });
  EXPECT_EQ(lateFired, 1);
}

TEST(Ctx, DeadlinesTakeTheEarlierAndReportExceeded) {
  Ctx c = Ctx().withTimeout(std::chrono::hours(1));
  auto earlier = Ctx::Clock::now() - std::chrono::seconds(1);
  Ctx past = c.withDeadline(earlier);
  EXPECT_EQ(*past.deadline(), earlier);
  // Asking for five more hours cannot push back a deadline inherited from above.
  EXPECT_EQ(*past.withTimeout(std::chrono::hours(5)).deadline(), earlier);
  try {
    past.check();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded));
  }
  EXPECT_FALSE(c.done());
}

TEST(Ctx, DetachedKeepsValuesAndDropsCancellation) {
  // The negative timeout makes the context expired as well as cancelled, so detached() has both to
  // drop.
  auto [c, cancel] = Ctx().withRequest("req-1", "nonce-1").withTimeout(std::chrono::seconds(-1)).withCancel();
  cancel();
  auto d = c.detached();
  EXPECT_TRUE(c.done());
  EXPECT_FALSE(d.done());
  EXPECT_FALSE(d.deadline());
  EXPECT_EQ(d.requestId(), "req-1");
  EXPECT_EQ(d.nonce(), "nonce-1");
  EXPECT_NO_THROW(d.check());
}

TEST(Ctx, UnregisteredCallbacksDoNotFire) {
  auto [c, cancel] = Ctx().withCancel();
  int fired = 0;
  { auto reg = c.onCancel([&] { ++fired; }); }
  // The registration ended with its block, before this cancel.
  cancel();
  EXPECT_EQ(fired, 0);
}

TEST(Ctx, BindingSlotKeepsTheClinicAndDerivedCopiesLeaveTheOriginal) {
  Ctx base;
  auto bound = base.withBinding(nullptr, 42);
  EXPECT_EQ(bound.clinicId(), 42);
  EXPECT_FALSE(base.clinicId());
}

}  // namespace
}  // namespace sv
