// Named statements read into records, their failures, and the check that prepares them all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "modules/fixture/queries.hpp"
#include "support/both_databases.hpp"
#include "support/query_check.hpp"
#include "unit/queries/records.hpp"

namespace sv::test {
namespace {

namespace q = service::q;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs each test on SQLite and on PostgreSQL. The database already holds one staff member, Asha,
// an owner, whose id is the fixture's staff; tests that need a second person add Ravi, a doctor.
class NamedQueries : public BothDatabases {};

TEST_P(NamedQueries, RowsBindToMembersByNameInAnyOrder) {
  db->Exec(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Ravi', 'doctor', 'x')");
  // Twice: the second run reads with the columns found by the first.
  for (int run = 0; run < 2; ++run) {
    auto staff = db->All(bound, q::fixture_staff);
    ASSERT_EQ(staff.size(), 2u);
    // The local list hides the fixture's member of the same name, hence this->staff.
    EXPECT_EQ(staff[0].id, this->staff);
    EXPECT_EQ(staff[0].name, "Asha");
    EXPECT_EQ(staff[1].name, "Ravi");
    EXPECT_EQ(staff[1].role, "doctor");
  }
}

TEST_P(NamedQueries, EachHandsTheRowsOverInTurnAndPassesItsCallersFailureThrough) {
  db->Exec(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Ravi', 'doctor', 'x')");
  std::vector<std::string> names;
  // The row arrives as the record declared with the statement, so the function needs no type of
  // its own.
  db->Each(bound, q::fixture_staff, [&](const auto& row) { names.push_back(row.name); });
  EXPECT_THAT(names, ElementsAre("Asha", "Ravi"));

  // The caller's own failure stops the rows and arrives as it was thrown, not as the statement's.
  names.clear();
  try {
    // Throws on the first of two rows, so Ravi must not be reached.
    db->Each(bound, q::fixture_staff, [&](const auto& row) {
      names.push_back(row.name);
      throw Error("the file is full");
    });
    FAIL() << "the failure was lost";
  } catch (const Error& e) {
    // The text has no "fixture_staff: " before it, unlike a failure of the statement itself.
    EXPECT_STREQ(e.what(), "the file is full");
  }
  EXPECT_THAT(names, ElementsAre("Asha"));
  // The connection went back: the next statement runs.
  EXPECT_EQ(db->All(bound, q::fixture_staff).size(), 2u);
}

TEST_P(NamedQueries, EveryKindOfMemberReadsItsColumn) {
  auto k = db->One(bound, q::fixture_kinds);
  EXPECT_EQ(k.id, 7);
  EXPECT_EQ(k.fullName, "Asha");
  // The record starts with phone set to "unset", so an empty value shows that the NULL was written
  // and not merely skipped.
  EXPECT_FALSE(k.phone.has_value());  // NULL clears what the record held
  EXPECT_EQ(k.feePaise, Paise(1250));
  EXPECT_TRUE(k.active);
  EXPECT_EQ(k.note, "");
  EXPECT_FALSE(k.seenAt.has_value());
  ASSERT_TRUE(k.doctor.has_value());
  EXPECT_EQ(*k.doctor, "Dr Rao");
}

TEST_P(NamedQueries, OneColumnAndMissingRows) {
  EXPECT_EQ(db->Value<std::string>(bound, q::fixture_staff_named, "Asha"), "Asha");
  // The same missing row is nullopt from Maybe and ErrNotFound from One, whose message starts with
  // the statement's name.
  EXPECT_EQ(db->Maybe<std::string>(bound, q::fixture_staff_named, "Nobody"), std::nullopt);
  EXPECT_THAT(db->All<std::string>(bound, q::fixture_staff_named, "Asha"), ElementsAre("Asha"));
  try {
    db->One<std::string>(bound, q::fixture_staff_named, "Nobody");
    FAIL() << "a missing row was read";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNotFound));
    EXPECT_STREQ(e.what(), "fixture_staff_named: not found");
  }
  // Each database runs its own text of a statement written once per database.
  EXPECT_EQ(db->Value<std::string>(bound, q::fixture_year).size(), 4u);
}

TEST_P(NamedQueries, PiecesMakeTheFormACallNeeds) {
  db->Exec(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Ravi', 'doctor', 'x')");
  namespace when = q::fixture_staff_filtered_when;
  // Pieces are chosen as bits, and 0 leaves them all out: no arguments are needed and both people
  // come back.
  EXPECT_EQ(db->All(bound, q::fixture_staff_filtered.with(0)).size(), 2u);
  auto doctors = db->All(bound, q::fixture_staff_filtered.with(when::role), "doctor");
  ASSERT_EQ(doctors.size(), 1u);
  EXPECT_EQ(doctors[0].name, "Ravi");
  EXPECT_EQ(db->All(bound, q::fixture_staff_filtered.with(when::named), "Asha").size(), 1u);
  // Two pieces narrow together, and their arguments follow in the order role, name. Asha is an
  // owner, so no doctor has her name.
  EXPECT_TRUE(db->All(bound, q::fixture_staff_filtered.with(when::role | when::named), "doctor", "Asha").empty());
  // As declared, with every piece.
  EXPECT_EQ(db->All(bound, q::fixture_staff_filtered, "owner", "Asha").size(), 1u);
}

TEST_P(NamedQueries, AFragmentIsWrittenWhereverAStatementNamesIt) {
  db->Exec(bound, "INSERT INTO staff (name, role, pin_hash) VALUES ('Ravi', 'doctor', 'x')");
  // The count is 2 when both names exist and drops to 1 when the second is unknown.
  EXPECT_EQ(db->Value<std::int64_t>(bound, q::fixture_shared_rule, "Asha", "Ravi"), 2);
  EXPECT_EQ(db->Value<std::int64_t>(bound, q::fixture_shared_rule, "Asha", "Nobody"), 1);
  // A "{{" left in the text would mean that a fragment's name was not replaced by its words.
  EXPECT_EQ(std::string_view(q::fixture_shared_rule.sqlite).find("{{"), std::string_view::npos);
}

TEST_P(NamedQueries, FailuresNameTheQueryAndTheMember) {
  // Messages are compared by their start. The first and last cases go on with the database's own
  // words, which differ between SQLite and PostgreSQL.
  struct Case {
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {[&] { db->All<std::string>(bound, q::fixture_misspelt); }, "fixture_misspelt: "},
      {[&] { db->All(bound, q::fixture_extra_column); }, "fixture_extra_column: column pin_hash has no member of FixtureStaff"},
      {[&] { db->All(bound, q::fixture_missing_member); }, "fixture_missing_member: no column for member role of FixtureStaff"},
      {[&] { db->Value<std::string>(bound, q::fixture_staff_named); }, "fixture_staff_named: "},  // an argument short
  };
  for (auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
    }
  }
}

TEST_P(NamedQueries, TheCheckFindsWhatDoesNotPrepareOrMatch) {
  // Takes just the fixture module's statements, several of which are wrong on purpose.
  // fixture_staff_named is not among the findings, since preparing it needs no arguments.
  const QueryEntry all[] = {SV_QUERIES_fixture(SV_QUERY_ENTRY)};
  auto failures = checkQueries(bound, *db, all);
  std::string on = GetParam() == Backend::SQLite ? "sqlite" : "postgres";
  std::vector<::testing::Matcher<std::string>> want = {
      ::testing::StartsWith("fixture_misspelt on " + on + ": "),
  };
  // This statement prepares on PostgreSQL, so SQLite has four findings and PostgreSQL three. It
  // must be added at this point because the findings are compared in order.
  if (GetParam() == Backend::SQLite) want.push_back(HasSubstr("fixture_postgres_only on sqlite: "));
  want.push_back("fixture_extra_column on " + on + ": column pin_hash has no member of FixtureStaff");
  want.push_back("fixture_missing_member on " + on + ": no column for member role of FixtureStaff");
  EXPECT_THAT(failures, ::testing::ElementsAreArray(want));
}

INSTANTIATE_TEST_SUITE_P(Databases, NamedQueries, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
}  // namespace sv::test
