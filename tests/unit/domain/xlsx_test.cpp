/*
 * Checks the spreadsheet writer from the smallest pieces up: reading a cell's text as a figure,
 * writing numbers and escaped text, naming sheets and cells, then a sheet's XML and the finished
 * archive. A cell becomes a number only if its column is marked for figures and its text reads as
 * one; otherwise it is written as an inline string. The sheet tests search for fragments with
 * exact row numbers and style indexes, so a change of layout or style order breaks them.
 */
#include "domain/xlsx.hpp"

#include <gtest/gtest.h>

namespace sv::xlsx {
namespace {

// Grouping commas, outer spaces and a space after the sign are tolerated, but a currency sign, an
// exponent, a bare trailing point or a space before the percent sign makes the whole text no
// number. A percentage is stored as its fraction, 12.5% as 0.125, with the flag set.
TEST(XLSXNumber, FiguresReadAsNumbersAndTheRestStaysText) {
  struct Case {
    std::string text;
    bool number;
    double value;
    bool percent;
  } cases[] = {
      {"1,23,456.50", true, 123456.5, false}, {"- 1,250.00", true, -1250, false}, {"12.5%", true, 0.125, true},
      {"42", true, 42, false},                {" +7 ", true, 7, false},          {"₹100", false, 0, false},
      {"1e3", false, 0, false},               {"", false, 0, false},             {"1.", false, 0, false},
      {"--1", false, 0, false},               {"12 %", false, 0, false},         {"98450 12345", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto f = xlsxNumber(c.text);
    EXPECT_EQ(f.number, c.number) << c.text;
    EXPECT_EQ(f.value, c.value) << c.text;
    EXPECT_EQ(f.percent, c.percent) << c.text;
  }
  // A run of digits past any double is no number rather than infinity.
  EXPECT_FALSE(xlsxNumber(std::string(400, '9')).number);
}

// Writes the fewest digits that read back as the same double, which is why 0.1 + 0.2 keeps its
// long tail. Negative zero loses its sign, and 1e21 is spelled out in full.
TEST(XLSXNumber, ValuesAreWrittenShortestWithoutExponent) {
  EXPECT_EQ(numberText(1250), "1250");
  EXPECT_EQ(numberText(1234.5), "1234.5");
  EXPECT_EQ(numberText(0.125), "0.125");
  EXPECT_EQ(numberText(-0.0), "0");
  EXPECT_EQ(numberText(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(numberText(1e21), "1000000000000000000000");
}

TEST(XMLText, EscapesDropsAndReplaces) {
  EXPECT_EQ(xmlText("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&#34;d&#39;");
  // Written as character references because an XML parser would otherwise turn a bare carriage
  // return into a line feed.
  EXPECT_EQ(xmlText("one\ntwo\tthree\r"), "one&#xA;two&#x9;three&#xD;");
  // Control characters that XML 1.0 cannot carry are dropped. The NUL is appended as a char, since
  // a literal converted to std::string would end at it.
  EXPECT_EQ(xmlText(std::string("bell\x07 nul") + '\0' + "x"), "bell nulx");
  // Each invalid byte gets its own replacement character, so the three bytes of the surrogate
  // below give three. U+FFFE is well-formed UTF-8 but not allowed in XML, and it gives one.
  EXPECT_EQ(xmlText("bad \xff\xfe byte"), "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
  EXPECT_EQ(xmlText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // an encoded surrogate
  EXPECT_EQ(xmlText("\xEF\xBF\xBE"), "\xEF\xBF\xBD");                          // U+FFFE
  EXPECT_EQ(xmlText("राम ₹"), "राम ₹");
}

TEST(SheetName, NamesAreValidAndUnique) {
  // Every call adds to this set, so the results depend on the order of the calls: the second "X"
  // becomes "X 2" only because the first took the plain name.
  std::set<std::string> used;
  const std::string forty = "Outpatients seen by every doctor in 2026";  // 40 characters
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(sheetName("X", used), "X");
  EXPECT_EQ(sheetName("X", used), "X 2");
  EXPECT_EQ(sheetName("X", used), "X 3");
  EXPECT_EQ(sheetName("x", used), "x");
  EXPECT_EQ(sheetName("A/B", used), "A-B");
  EXPECT_EQ(sheetName("[a]:*?\\", used), "-a-----");
  EXPECT_EQ(sheetName(forty, used), forty.substr(0, 31));
  // The suffix counts towards the limit of 31: the name is cut to 29 characters to make room for "
  // 2".
  EXPECT_EQ(sheetName(forty, used), forty.substr(0, 29) + " 2");
  // Cut by characters, never inside one: 40 Devanagari letters of three bytes each.
  std::string hindi;
  for (int i = 0; i < 40; ++i) hindi += "क";
  EXPECT_EQ(sheetName(hindi, used), hindi.substr(0, 31 * 3));
  EXPECT_EQ(sheetName(std::string(31, 'z'), used), std::string(31, 'z'));  // 31 is not cut
}

// Columns count from zero and rows from one. There are 26 + 676 = 702 names of one or two letters,
// so index 701 is ZZ and 702 starts the three-letter ones.
TEST(CellRef, ColumnsAreBijectiveBase26) {
  EXPECT_EQ(cellRef(0, 1), "A1");
  EXPECT_EQ(cellRef(1, 7), "B7");
  EXPECT_EQ(cellRef(25, 3), "Z3");
  EXPECT_EQ(cellRef(26, 12), "AA12");
  EXPECT_EQ(cellRef(701, 1), "ZZ1");
  EXPECT_EQ(cellRef(702, 1), "AAA1");
}

// The shared starting point: each test changes its own copy. Only the third column is marked for
// figures.
Sheet sample() {
  return {.title = "Bills",
          .period = "Monday, 14 December 2026",
          .columns = {{"Bill", 0.02, false}, {"Phone", 0.14, false}, {"Amount", 0.3, true}},
          .totals = {"Total", "", "1,250"},
          .summary = "2 bills",
          .empty = "No bills."};
}

TEST(SheetXML, AnEmptyTableHasItsNoteAndNoTotals) {
  auto s = sample();
  const auto xml = sheetXML(s);
  // The widths fit a share of 160 with a floor of 6: 0.14 gives 22.4, while 0.02 would give 3.2
  // and is raised to 6.0.
  EXPECT_NE(xml.find("<col min=\"1\" max=\"1\" width=\"6.0\" customWidth=\"1\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<col min=\"2\" max=\"2\" width=\"22.4\" customWidth=\"1\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<row r=\"1\"><c r=\"A1\" s=\"5\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Bills</t>"),
            std::string::npos);
  // Row 2 is left out as a gap, the note takes row 4 where the data would begin, and the summary
  // follows after one more gap in row 6.
  EXPECT_EQ(xml.find("<row r=\"2\">"), std::string::npos);
  EXPECT_NE(xml.find("<row r=\"4\"><c r=\"A4\" s=\"6\" t=\"inlineStr\"><is><t xml:space=\"preserve\">No bills.</t>"),
            std::string::npos);
  EXPECT_EQ(xml.find("Total"), std::string::npos);
  EXPECT_NE(xml.find("<row r=\"6\"><c r=\"A6\" s=\"6\""), std::string::npos);
}

TEST(SheetXML, FiguresOnlyInFiguresColumnsAndNeverAFormula) {
  auto s = sample();
  s.totals.clear();
  s.rows = {{"IN-1", "9845012345", "=2+3"}, {"1,250.00", "12.5%", "12.5%"}};
  const auto xml = sheetXML(s);
  EXPECT_NE(xml.find("<c r=\"B4\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">9845012345</t>"),
            std::string::npos);
  EXPECT_NE(xml.find("<c r=\"C4\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">=2+3</t>"),
            std::string::npos);
  EXPECT_NE(xml.find("<c r=\"A5\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">1,250.00</t>"),
            std::string::npos);
  // The same "12.5%" stands in the Phone and Amount columns, but it is only looked for as a number
  // here, in the figures column.
  EXPECT_NE(xml.find("<c r=\"C5\" s=\"4\"><v>0.125</v></c>"), std::string::npos);
  EXPECT_EQ(xml.find("<f>"), std::string::npos);
  EXPECT_NE(xml.find("<row r=\"7\"><c r=\"A7\" s=\"6\""), std::string::npos);  // the summary after one gap
}

TEST(SheetXML, TotalsAreBoldAndKeepTheirEmptyCells) {
  auto s = sample();
  s.rows = {{"IN-1", "", "1,250.00"}, {"IN-2"}};  // a short row is not padded
  s.totals = {"Total", "", "1,250", "- 1,250.00"};
  const auto xml = sheetXML(s);
  EXPECT_NE(xml.find("<c r=\"C4\" s=\"2\"><v>1250</v></c>"), std::string::npos);
  EXPECT_EQ(xml.find("B4"), std::string::npos);  // an empty data cell is left out
  // The row closes right after its single cell, which shows that nothing is added for the missing
  // ones.
  EXPECT_NE(xml.find("<row r=\"5\"><c r=\"A5\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">IN-2</t></is>"
                     "</c></row>"),
            std::string::npos);
  // Unlike a data row, the totals row writes its empty cell with the bold style, so the formatting
  // runs on without a break.
  EXPECT_NE(xml.find("<c r=\"B6\" s=\"1\"/><c r=\"C6\" s=\"1\"><v>1250</v></c>"), std::string::npos);
  // Past the table's columns a figure is text.
  EXPECT_NE(xml.find("<c r=\"D6\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">- 1,250.00</t>"),
            std::string::npos);
  EXPECT_NE(xml.find("<row r=\"8\"><c r=\"A8\" s=\"6\""), std::string::npos);
}

TEST(WriteXLSX, IsAZipArchiveOfTheEntriesInOrder) {
  const auto bytes = WriteXLSX({sample(), sample()});
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  const std::string names[] = {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "[Content_Types].xml",
                               "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml"};
  // Each search starts after the previous match, so the names have to turn up in this order. Entry
  // names stand uncompressed in a ZIP archive, which is why a plain search finds them.
  std::size_t at = 0;
  for (const auto& n : names) {
    const auto found = bytes.find(n, at);
    ASSERT_NE(found, std::string::npos) << n;
    at = found + n.size();
  }
}

}  // namespace
}  // namespace sv::xlsx
