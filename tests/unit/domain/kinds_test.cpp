/*
 * Pins how the string-backed kinds behave. The static_asserts settle at compile time which
 * conversions exist, two tables check Valid and Taxable against exact spellings, and the last test
 * sends a described struct through json::encode and json::decode.
 */
#include "domain/kinds.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "core/json.hpp"

namespace sv {
namespace {

// One kind never passes for another, nor does an arbitrary std::string without saying so.
static_assert(!std::is_convertible_v<const Role&, Category>);
static_assert(!std::is_assignable_v<Category&, const Role&>);
// is_convertible asks about implicit conversion only, so this line and the next together mean that
// the constructor from std::string is explicit.
static_assert(!std::is_convertible_v<const std::string&, Role>);
static_assert(std::is_constructible_v<Role, const std::string&>);
static_assert(std::is_convertible_v<const Role&, const std::string&>);

TEST(Kinds, RoleValidIsExact) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"owner", true},  {"doctor", true}, {"nurse", true},  {"receptionist", true}, {"lab", true},
      {"pharmacist", true}, {"Owner", false}, {"", false}, {"owner ", false}, {"admin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Role(c.text).Valid(), c.valid) << '"' << c.text << '"';
}

TEST(Kinds, CategoryTaxableOnlyForGoods) {
  struct Case {
    const char* text;
    bool taxable;
  } cases[] = {
      {"consumable", true}, {"medicine", true}, {"Medicine", false}, {"CONSUMABLE", false}, {"bed", false},
      {"package", false},   {"lab", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Category(c.text).Taxable(), c.taxable) << '"' << c.text << '"';
}

struct Line {
  Category category;
  Routing routesTo;
  Omit<std::string> note;
};
// The order given here is the order of the keys that the encoding test expects.
BOOST_DESCRIBE_STRUCT(Line, (), (category, routesTo, note))

TEST(Kinds, JSONIsAPlainString) {
  // note stays empty, and the expected text has no key for it.
  Line l{Category(Category::Medicine), Routing(Routing::PrintsOnly), {}};
  EXPECT_EQ(json::encode(l), R"({"category":"medicine","routesTo":"prints_only"})");

  // The same object takes the three decodes in turn, so "lab" from the first must still be there
  // after the null.
  Line in;
  json::decode(R"({"category":"lab","routesTo":"unknown_kind"})", in);
  EXPECT_EQ(in.category, Category::Lab);
  EXPECT_EQ(in.routesTo, "unknown_kind") << "a value outside the list still reads";

  json::decode(R"({"category":null})", in);
  EXPECT_EQ(in.category, "lab") << "null leaves the member as it was";

  try {
    json::decode(R"({"routesTo":7})", in);
    ADD_FAILURE() << "a number was taken for a text";
  } catch (const json::TypeError& e) {
    EXPECT_EQ(e.path(), "routesTo");
  }
}

}  // namespace
}  // namespace sv
