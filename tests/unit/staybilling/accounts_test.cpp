// The month a bill goes on and a statement is open in is the clinic's own: a bill paid in the
// first hours of a month in Kolkata is still the last month in UTC.
#include <gtest/gtest.h>

#include "modules/staybilling/accounts.hpp"
#include "support/clinic_db.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

class AccountMonth : public test::InKolkata {};

TEST_F(AccountMonth, TurnsAtTheClinicsMidnight) {
  const struct {
    const char* utc;
    const char* month;
  } cases[] = {
      {"2026-01-31 18:29:59", "2026-01"},
      {"2026-01-31 18:30:00", "2026-02"},
      {"2026-12-31 18:30:00", "2027-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(thisMonth(test::FakeClock(c.utc)), c.month) << c.utc;
}

}  // namespace
}  // namespace sv::service
