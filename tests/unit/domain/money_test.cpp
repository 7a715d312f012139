/*
 * Checks Paise, an amount held as a 64-bit count of paise: its text form, percentages, included
 * tax, checked arithmetic and JSON form. Tables of amounts run up to both ends of the 64-bit
 * range, where a careless product or negation would wrap. PrintTo stands outside the unnamed
 * namespace because GoogleTest finds it by argument-dependent lookup, which does not look inside
 * one.
 */
#include "domain/money.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/json.hpp"

namespace sv {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
// The magnitude of kMin is one more than kMax, so it has no positive counterpart.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

// Failures print the amount, not its bytes.
void PrintTo(Paise p, std::ostream* os) { *os << p.value() << " paise"; }

namespace {

// The last three rupee digits form one group and those before them go in pairs: 12345678 paise are
// 123456 rupees and 78 paise, written 1,23,456.78.
TEST(Paise, StringGroupsTheIndianWay) {
  struct Case {
    std::int64_t paise;
    const char* text;
  } cases[] = {
      {0, "0.00"},
      {5, "0.05"},
      {99, "0.99"},
      {100, "1.00"},
      {99999, "999.99"},
      {100000, "1,000.00"},
      {123456, "1,234.56"},
      {1234500, "12,345.00"},
      {12345678, "1,23,456.78"},
      {100000000, "10,00,000.00"},
      {1000000000, "1,00,00,000.00"},
      {-5, "-0.05"},
      {-250, "-2.50"},
      {-123456789, "-12,34,567.89"},
      {kMax, "92,23,37,20,36,85,47,758.07"},
      {kMin, "-92,23,37,20,36,85,47,758.08"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Paise(c.paise).String(), c.text) << c.paise;
    // The rupee sign goes before the minus, so -250 shows as ₹-2.50.
    EXPECT_EQ(Paise(c.paise).Display(), std::string("\u20b9") + c.text) << c.paise;
  }
  EXPECT_EQ(Paise(0).Display(), "₹0.00");
  EXPECT_EQ(Paise(-250).Display(), "₹-2.50");
}

// Rates are in basis points, 10000 being 100 %. 15 at 1000 is 1.5 and gives 2, while 14 is 1.4 and
// gives 1. Half of the odd kMax ends in .5 and so rounds up to kMax / 2 + 1. A zero or negative
// rate gives zero.
TEST(Paise, PercentOfRoundsHalvesAwayFromZero) {
  struct Case {
    std::int64_t paise, bp, want;
  } cases[] = {
      {15, 1000, 2},   {-15, 1000, -2}, {14, 1000, 1},   {-14, 1000, -1},
      {5, 1000, 1},    {-5, 1000, -1},  {4, 1000, 0},    {-4, 1000, 0},
      {25, 1000, 3},   {-25, 1000, -3}, {10000, 1200, 1200},
      {12345, 0, 0},   {12345, -500, 0}, {-12345, 0, 0},
      // No wrap-round in the product: a full 100 % of the largest amount is itself.
      {kMax, 10000, kMax}, {kMin, 10000, kMin}, {kMax, 5000, kMax / 2 + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Paise(c.paise).PercentOf(c.bp), Paise(c.want)) << c.paise << " at " << c.bp;
  EXPECT_THROW(Paise(kMax).PercentOf(20000), Error);
}

// The tax is the part of a price that already contains it: 21000 at 1200 is 21000 * 1200 / 11200 =
// 2250. Negative prices do not mirror positive ones, as 105 at 500 gives 5 but -105 gives -6, so a
// refactoring must not work on the absolute value and put the sign back.
TEST(Paise, TaxIncludedTakesTheGSTOutOfAPrice) {
  struct Case {
    std::int64_t paise, bp, want;
  } cases[] = {
      {10500, 500, 500}, {21000, 1200, 2250}, {18000, 1200, 1929}, {105, 500, 5},
      {-105, 500, -6},  // the truncating division
      {-10500, 500, -501}, {0, 1200, 0}, {10500, 0, 0}, {-10500, 0, 0}, {10500, -100, 0},
      // The product with 10000 does not wrap round.
      {kMax, 1800, 1406955056469372581}, {kMin, 1800, -1406955056469372582},
  };
  for (const auto& c : cases) EXPECT_EQ(Paise(c.paise).TaxIncluded(c.bp), Paise(c.want)) << c.paise << " at " << c.bp;
}

TEST(Paise, ArithmeticIsExactAndRefusesToWrap) {
  Paise p(1999);
  p += Paise(1);
  p -= Paise(500);
  // 1999 + 1 - 500 leaves 1500, and three times that is 4500.
  EXPECT_EQ(p * 3, Paise(4500));
  EXPECT_EQ(-p, Paise(-1500));
  EXPECT_LT(Paise(-1), Paise(0));
  EXPECT_GT(Paise(kMax), Paise(kMin));

  EXPECT_THROW(Paise(kMax) + Paise(1), Error);
  EXPECT_THROW(Paise(kMin) - Paise(1), Error);
  EXPECT_THROW(-Paise(kMin), Error);
  // kMax / 2 + 1 is 2^62, so doubling it lands exactly one past kMax.
  EXPECT_THROW(Paise(kMax / 2 + 1) * 2, Error);
  EXPECT_THROW((std::int64_t(1) << 40) * Paise(std::int64_t(1) << 30), Error);
}

struct Amounts {
  Paise totalPaise;
  // Being optional, this member can tell null from a number: null empties it, whereas the plain
  // member above keeps its old value.
  Optional<Paise> paidPaise;
};
BOOST_DESCRIBE_STRUCT(Amounts, (), (totalPaise, paidPaise))

TEST(Paise, JSONIsAPlainInteger) {
  Amounts a{Paise(kMin), Paise(123456)};
  EXPECT_EQ(json::encode(a), R"({"totalPaise":-9223372036854775808,"paidPaise":123456})");

  Amounts b;
  json::decode(R"({"totalPaise":9223372036854775807,"paidPaise":-5})", b);
  EXPECT_EQ(b.totalPaise, Paise(kMax));
  EXPECT_EQ(b.paidPaise, Paise(-5));

  json::decode(R"({"totalPaise":null,"paidPaise":null})", b);
  EXPECT_EQ(b.totalPaise, Paise(kMax)) << "null leaves a plain member as it was";
  EXPECT_FALSE(b.paidPaise.has_value());

  // Only a bare integer literal within 64 bits is accepted. 100.0 and 1e2 are refused although
  // their values are whole, and the last body is kMax plus one.
  for (const char* body : {R"({"totalPaise":12.5})", R"({"totalPaise":100.0})", R"({"totalPaise":1e2})",
                           R"({"totalPaise":"100"})", R"({"totalPaise":true})", R"({"totalPaise":9223372036854775808})"}) {
    Amounts c;
    try {
      json::decode(body, c);
      ADD_FAILURE() << body << " was accepted";
    } catch (const json::TypeError& e) {
      EXPECT_EQ(e.path(), "totalPaise") << body;
      EXPECT_TRUE(e.isRefusal());
    }
  }
}

// decodeRequest is stricter than decode, which took kMax in the test above. Here 100000000000
// paise is the largest size in either direction, and one paisa more is refused. The last body,
// 2^64 - 1, does not even fit the integer type, yet it must give the same bound message.
TEST(Paise, ARequestSendsAmountsWithinItsBound) {
  Amounts a;
  json::decodeRequest(R"({"totalPaise": 100000000000, "paidPaise": -100000000000})", a, 1 << 10);
  EXPECT_EQ(a.totalPaise, MaxAmount);
  EXPECT_EQ(a.paidPaise, -MaxAmount);
  for (const char* body : {R"({"totalPaise": 100000000001})", R"({"totalPaise": -100000000001})",
                           R"({"totalPaise": 9223372036854775807})", R"({"totalPaise": 18446744073709551615})"}) {
    try {
      json::decodeRequest(body, a, 1 << 10);
      ADD_FAILURE() << body << " was accepted";
    } catch (const json::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), "\"totalPaise\" should be an amount of at most \u20b91,00,00,00,000.00") << body;
      EXPECT_TRUE(is(e, json::ErrBound)) << body;
    }
  }
  // A sum past 64 bits is the sender's to correct, not a fault of the server.
  try {
    (void)(Paise(kMax) + Paise(1));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.isRefusal());
    EXPECT_EQ(e.status(), 400);
  }
}

}  // namespace
}  // namespace sv
