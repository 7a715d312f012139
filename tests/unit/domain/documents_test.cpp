/*
 * Checks that document numbers and time stamps turn UTC into the clinic's local time, with the
 * zone set by the InKolkata fixture.
 */
#include "domain/documents.hpp"

#include <gtest/gtest.h>

#include "support/in_kolkata.hpp"

namespace sv {
namespace {

using namespace std::chrono;

using InKolkata = sv::test::InKolkata;

// Builds a UTC instant, as sys_days knows no zone. Milliseconds and microseconds both convert to
// nanoseconds without a cast, so a case can pass either.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return Time{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + frac};
}

// The prefix is followed by 14 digits of date and time and three of milliseconds, padded with
// zeros: 5 ms gives 005.
TEST_F(InKolkata, DocumentNumberIsLocalTimeAndMilliseconds) {
  struct Case {
    std::string_view prefix;
    Time at;
    const char* want;
  } cases[] = {
      // 10:00:45 UTC is 15:30:45 in India.
      {ReceptionBillPrefix, utc(2026, 10, 12, 10, 0, 45, milliseconds{123}), "IN-20261012153045123"},
      {PharmacyBillPrefix, utc(2026, 10, 12, 10, 0, 45, milliseconds{5}), "PH-20261012153045005"},
      // Milliseconds are cut, not rounded: 999.9 ms stays in its second.
      {CreditNotePrefix, utc(2026, 10, 12, 10, 0, 45, microseconds{999'900}), "CN-20261012153045999"},
      // 20:00 UTC on 31 December is already the next year in India.
      {LabResultPrefix, utc(2026, 12, 31, 20, 0, 0), "LB-20270101013000000"},
      {RadiologyReportPrefix, utc(2026, 3, 5, 0, 0, 9, milliseconds{40}), "RD-20260305053009040"},
  };
  for (const auto& c : cases) EXPECT_EQ(DocumentNumber(c.prefix, c.at), c.want);
}

// Text that is not a full date and time comes back unchanged, which covers a date alone and an
// impossible day such as 30 February.
TEST_F(InKolkata, LocalStampOfStoredTimes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-10-12 10:00:45", "2026-10-12T15:30:45+05:30"},
      {"2026-12-31 20:00:00", "2027-01-01T01:30:00+05:30"},
      {"2026-10-12 10:00:45.987654", "2026-10-12T15:30:45+05:30"},  // no fraction
      {"2026-10-12T10:00:45Z", "2026-10-12T15:30:45+05:30"},
      {"not a time", "not a time"},
      {"", ""},
      {"2026-10-12", "2026-10-12"},
      {"2026-02-30 10:00:00", "2026-02-30 10:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(localStamp(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sv
