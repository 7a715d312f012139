/*
 * Checks the shared lookup tables and compiled patterns that tables() hands out, together with one
 * error value. Besides single entries, the tests hold the tables to each other: outcome codes must
 * agree between two maps, and default consent wordings may use only the listed blanks. Changing
 * one table may therefore mean changing its partner. Lookups are exact, including case.
 */
#include "domain/tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <re2/re2.h>

#include "domain/csv.hpp"

namespace sv::service {
namespace {

// The patterns carry their own anchors, as their users apply them.
bool matches(const re2::RE2& re, const char* text) { return re2::RE2::PartialMatch(text, re); }

TEST(Tables, EmptyKeyOnlyInCameThroughLabels) {
  const auto& t = tables();
  auto it = t.cameThroughLabels.find("");
  // An ASSERT, so that a missing entry ends the test before the iterator is dereferenced.
  ASSERT_NE(it, t.cameThroughLabels.end());
  EXPECT_EQ(it->second, "Not asked");

  // The list holds pointers, which spares copying the tables but requires them to share one type.
  // The maps therefore have a loop of their own, and dutyOrder a line of its own.
  for (const auto* set : {&t.medicoLegalCaseTypes, &t.intakeRoutes, &t.outputRoutes, &t.consentBlanks,
                          &t.procedureKinds, &t.doctorReports, &t.intensiveKinds, &t.bedsForValues, &t.rejectRules})
    EXPECT_FALSE(set->contains(""));
  for (const auto* map : {&t.caseTypeLabels, &t.outcomeWords, &t.outcomeLabels, &t.dischargeTitles, &t.certificateBlankHints,
                          &t.certificateWordings, &t.consentWordings, &t.chargeKindLabels, &t.refundReasons})
    EXPECT_FALSE(map->contains(""));
  EXPECT_FALSE(t.dutyOrder.contains(""));
}

TEST(Tables, MembershipIsExact) {
  const auto& t = tables();
  EXPECT_TRUE(t.rejectRules.contains("R-4s"));
  EXPECT_FALSE(t.rejectRules.contains("r-4s"));
  EXPECT_FALSE(t.rejectRules.contains("1-2s"));
  // A std::string_view works as a key directly, with no std::string built for the lookup.
  EXPECT_TRUE(t.medicoLegalCaseTypes.contains(std::string_view("burns")));
  EXPECT_FALSE(t.medicoLegalCaseTypes.contains("Burns"));
}

TEST(Tables, OutcomeTablesAgreeAndDischargeSaysDeath) {
  const auto& t = tables();
  // Equal sizes, plus each code of one map being found in the other, mean that both have the same
  // keys. Without the size check an extra label would go unnoticed.
  ASSERT_EQ(t.outcomeWords.size(), t.outcomeLabels.size());
  for (const auto& [code, word] : t.outcomeWords) EXPECT_TRUE(t.outcomeLabels.contains(code)) << code;
  EXPECT_TRUE(t.outcomeWords.contains("died"));
  // The two vocabularies differ: an outcome is "died" but a discharge title is filed under
  // "death", so a code from one cannot be used to look up the other.
  EXPECT_FALSE(t.dischargeTitles.contains("died"));
  EXPECT_EQ(t.dischargeTitles.at("death"), "Death summary");
}

TEST(Tables, DutyOrderRanksInBeforeOff) {
  // Only the order of the ranks matters here, not their values. at() throws if a state is missing.
  const auto& d = tables().dutyOrder;
  EXPECT_LT(d.at("in"), d.at("later"));
  EXPECT_LT(d.at("later"), d.at("done"));
  EXPECT_LT(d.at("done"), d.at("leave"));
  EXPECT_LT(d.at("leave"), d.at("off"));
}

// The default wordings must pass the checks a clinic's own wording goes through: consents use
// only the consent blanks, and the kinds that need a procedure name both it and the doctor.
TEST(Tables, DefaultWordingsUseKnownBlanks) {
  const auto& t = tables();
  // Collects the blank names of a wording in the order they occur, repeats included.
  // FindAndConsume moves the start of in past each match and puts the captured name into name, so
  // the loop ends when no blank is left.
  auto blanksOf = [&](const std::string& text) {
    std::vector<std::string> out;
    re2::StringPiece in(text);
    std::string name;
    while (re2::RE2::FindAndConsume(&in, t.blankPattern, &name)) out.push_back(name);
    return out;
  };
  for (const auto& [kind, text] : t.consentWordings) {
    auto blanks = blanksOf(text);
    EXPECT_FALSE(blanks.empty()) << kind;
    for (const auto& b : blanks) EXPECT_TRUE(t.consentBlanks.contains(b)) << kind << ": {" << b << "}";
    if (t.procedureKinds.contains(kind)) {
      EXPECT_NE(std::find(blanks.begin(), blanks.end(), "procedure"), blanks.end()) << kind;
      EXPECT_NE(std::find(blanks.begin(), blanks.end(), "doctor"), blanks.end()) << kind;
    }
  }
  // The loop above visits only kinds that have a wording, so a procedure kind without one would
  // slip past it. This checks the other direction.
  for (const auto& kind : t.procedureKinds) EXPECT_TRUE(t.consentWordings.contains(kind)) << kind;
  EXPECT_FALSE(t.consentWordings.contains("against_advice"));

  // Compares order and count as well as names, so moving or repeating a blank in the default text
  // fails here.
  EXPECT_EQ(blanksOf(t.certificateWordings.at("medical_leave")),
            (std::vector<std::string>{"patient", "age", "date", "diagnosis", "from", "until", "days", "resume"}));
  EXPECT_EQ(blanksOf(t.certificateWordings.at("referral_reply")),
            (std::vector<std::string>{"referrer", "patient", "age", "date", "diagnosis"}));
}

TEST(Tables, Patterns) {
  const auto& t = tables();
  struct Case {
    // A pointer, because RE2 objects cannot be copied into the table.
    const re2::RE2* re;
    const char* text;
    bool match;
  } cases[] = {
      {&t.slotTimePattern, "23:59", true},
      {&t.slotTimePattern, "00:00", true},
      {&t.slotTimePattern, "24:00", false},
      {&t.slotTimePattern, "9:30", false},
      {&t.slotTimePattern, "09:60", false},
      {&t.mobilePattern, "9845012345", true},
      {&t.mobilePattern, "6000000000", true},
      {&t.mobilePattern, "5845012345", false},
      {&t.mobilePattern, "98450123456", false},
      {&t.mobilePattern, "984501234", false},
      {&t.csvNumberPattern, "-1,234.50", true},
      {&t.csvNumberPattern, "+5%", true},
      {&t.csvNumberPattern, "- 5", true},
      {&t.csvNumberPattern, "-1e5", false},
      {&t.csvNumberPattern, "12\n", false},
      {&t.hfrIDPattern, "IN2910000123", true},
      {&t.hfrIDPattern, "in2910000123", false},
      {&t.hfrIDPattern, "IN291000012", false},
      {&t.hprIDPattern, "71-4417-2356-9021", true},
      {&t.hprIDPattern, "71441723569021", false},
      {&t.aeTitlePattern, "SORVANTILE_1", true},
      {&t.aeTitlePattern, "CT-ROOM", true},
      {&t.aeTitlePattern, "A234567890123456X", false},
      {&t.aeTitlePattern, "", false},
      {&t.ifscPattern, "SBIN0001234", true},
      {&t.ifscPattern, "SBIN1001234", false},
      {&t.panPattern, "ABCDE1234F", true},
      {&t.panPattern, "abcde1234f", false},
      {&t.xlsxNumberPattern, "-1234.50", true},
      {&t.xlsxNumberPattern, "12%", true},
      {&t.xlsxNumberPattern, "1,234", false},
  };
  // matches() searches anywhere in the text, so the refusals of longer texts, such as the
  // eleven-digit mobile number or the seventeen-character AE title, depend on the anchors inside
  // each pattern.
  for (const auto& c : cases) EXPECT_EQ(matches(*c.re, c.text), c.match) << c.re->pattern() << " on \"" << c.text << '"';

  std::string sign, digits, percent;
  // The three groups take the sign, the digits and the percent sign apart. The space after the
  // minus belongs to none of them, so sign and digits can be joined directly.
  ASSERT_TRUE(re2::RE2::FullMatch("- 12.5%", t.xlsxNumberPattern, &sign, &digits, &percent));
  EXPECT_EQ(sign, "-");
  EXPECT_EQ(digits, "12.5");
  EXPECT_EQ(percent, "%");
}

TEST(Tables, OneCompiledCSVNumberPattern) {
  // Compares addresses, not pattern text: both accessors must give the same object, and a second
  // RE2 compiled from equal text would fail.
  EXPECT_EQ(&tables().csvNumberPattern, &sv::csvNumberPattern());
  EXPECT_EQ(&tables(), &tables());
}

TEST(Tables, ErrorValues) {
  EXPECT_EQ(errOwnMeanRuns.text, "the lab's own mean and SD need 20 runs in control or warning first");
  // Wrapping adds context, yet the result must still be recognised as the original error and not
  // as an unrelated one.
  Error wrapped = wrap(Error(errOwnMeanRuns), "checking the control");
  EXPECT_TRUE(is(wrapped, errOwnMeanRuns));
  EXPECT_FALSE(is(wrapped, ErrNotFound));
}

}  // namespace
}  // namespace sv::service
