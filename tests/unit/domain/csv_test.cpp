#include "domain/csv.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "core/error.hpp"

namespace sv {
namespace {

TEST(CSVCell, GuardsFormulasButNotNumbers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Paracetamol 500", "Paracetamol 500"},
      {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"},
      {"=1+1", "'=1+1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tfoo", "'\tfoo"},
      {"\r=cmd", "'\r=cmd"},
      {"-cmd", "'-cmd"},
      {"+cmd", "'+cmd"},
      {"-", "'-"},
      {"+91 98450 12345", "'+91 98450 12345"},  // a phone number with a leading plus and a blank
      {"+919845012345", "+919845012345"},
      {"-1,234.50", "-1,234.50"},
      {"+5%", "+5%"},
      {"- 5", "- 5"},  // a negative number typed with a space
      {"-12,34,567.89", "-12,34,567.89"},
      {"-1e5", "'-1e5"},
      {"-5.", "'-5."},
      {"-5\n", "'-5\n"},  // the number must end the cell
      {"1,234", "1,234"},
      {" =1+1", " =1+1"},  // only the first byte counts
  };
  for (const auto& c : cases) EXPECT_EQ(CSVCell(c.in), c.out) << '"' << c.in << '"';
}

TEST(CSVCell, NumberPatternIsCompiledOnce) {
  EXPECT_TRUE(csvNumberPattern().ok());
  EXPECT_EQ(&csvNumberPattern(), &csvNumberPattern());
}

TEST(SafeCSV, QuotesLikeTheStandardWriter) {
  struct Case {
    std::vector<std::string> record;
    const char* line;
  } cases[] = {
      {{"a", "b", "c"}, "a,b,c\n"},
      {{"1,234.50", "x"}, "\"1,234.50\",x\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\rhere"}, "\"two\nlines\",\"cr\rhere\"\n"},
      {{" lead", "trail ", "\xc2\xa0nbsp"}, "\" lead\",trail ,\"\xc2\xa0nbsp\"\n"},
      {{"", "", ""}, ",,\n"},
      {{"=cmd, \"x\""}, "\"'=cmd, \"\"x\"\"\"\n"},  // guarded, then quoted
      {{"\tx"}, "'\tx\n"},  // the guard's apostrophe means it no longer begins with white space
      {{}, "\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    SafeCSV w(out);
    w.Write(c.record);
    EXPECT_EQ(out, c.line);
  }
}

TEST(SafeCSV, WriteAllOverAStream) {
  std::ostringstream os;
  SafeCSV w(os);
  w.WriteAll({{"Bill", "Amount"}, {"IN-1", "-1,234.50"}, {"IN-2", "=2+2"}});
  EXPECT_EQ(os.str(), "Bill,Amount\nIN-1,\"-1,234.50\"\nIN-2,'=2+2\n");

  std::string none;
  SafeCSV empty(none);
  EXPECT_NO_THROW(empty.WriteAll({}));
  EXPECT_EQ(none, "");
}

TEST(SafeCSV, AFailedOutputIsAnError) {
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  SafeCSV w(full);
  // The stream buffers small writes, so the failure may show only when it is flushed.
  EXPECT_THROW(w.WriteAll({{"a", "b"}}), Error);

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  SafeCSV b(broken);
  EXPECT_THROW(b.Write({"a"}), Error);
}

}  // namespace
}  // namespace sv
