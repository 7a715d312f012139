// The month a QC chart or log is asked for: only "YYYY-MM" reads, and its bounds are the clinic's
// local midnights, within the years the clock can hold.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "service/lab_qc.hpp"
#include "support/in_kolkata.hpp"

namespace sv::service {
namespace {

using QCMonth = test::InKolkata;

TEST_F(QCMonth, ReadsOnlyAYearAndATwoDigitMonth) {
  const auto now = *ParseSQLTime("2026-12-16 18:40:00");  // 17 December in Kolkata
  struct Case {
    const char* text;
    const char* month;
    const char* from;
    const char* to;
  } cases[] = {
      {"2026-03", "2026-03", "2026-02-28 18:30:00", "2026-03-31 18:30:00"},
      {"2024-02", "2024-02", "2024-01-31 18:30:00", "2024-02-29 18:30:00"},
      {"2026-12", "2026-12", "2026-11-30 18:30:00", "2026-12-31 18:30:00"},
      {"", "2026-12", "2026-11-30 18:30:00", "2026-12-31 18:30:00"},
      {"2199-12", "2199-12", "2199-11-30 18:30:00", "2199-12-31 18:30:00"},
  };
  for (const auto& c : cases) {
    auto m = qcMonth(c.text, now);
    EXPECT_EQ(m.month, c.month) << c.text;
    EXPECT_EQ(SQLTime(m.from), c.from) << c.text;
    EXPECT_EQ(SQLTime(m.to), c.to) << c.text;
  }
  for (const char* bad : {"2026-3", "2026-13", "2026-00", "2026-3-", "2026/03", "26-03", "2026-03-01", "2026-03 ",
                          "-2026-0", "march", "9999-12", "1899-12", "0000-01", "+202-01", "\xff\xfe\xfd\xfc\xfb\xfa\xf9"}) {
    try {
      qcMonth(bad, now);
      ADD_FAILURE() << bad << " read as a month";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrNotFound)) << bad;
    }
  }
}

}  // namespace
}  // namespace sv::service
