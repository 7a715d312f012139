// The cash ceiling's refusal is a type of its own: the settlement and the desk find the cash
// already taken on it, also once it is wrapped on the way up, and it still answers 400.
#include <gtest/gtest.h>

#include "modules/staybilling/deposits.hpp"

namespace sv::service {
namespace {

TEST(CashCeilingError, CarriesTheCashTakenThroughAWrapAndAnswersAsARefusal) {
  const auto wrapped = wrap(CashCeilingError(Paise(19999999)), "paying the bill");
  const auto* ceiling = as<CashCeilingError>(wrapped);
  ASSERT_NE(ceiling, nullptr);
  EXPECT_EQ(ceiling->Taken, Paise(19999999));
  EXPECT_EQ(ceiling->message(),
            "cash for one stay must stay under ₹2,00,000 (section 269ST of the Income Tax Act) — ₹1,99,999.99 has "
            "already been taken in cash; take this by UPI or card");
  EXPECT_TRUE(isRefusal(wrapped));
  EXPECT_EQ(wrapped.status(), 400);
  EXPECT_EQ(as<CashCeilingError>(wrap(Error("a plain fault"), "paying the bill")), nullptr);
}

}  // namespace
}  // namespace sv::service
