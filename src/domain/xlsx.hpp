#pragma once
// Spreadsheet workbooks (.xlsx, Office Open XML) of plain report sheets, built whole in memory:
// one worksheet per sheet with its title row, a frozen heading, column widths from the sheet's
// width shares, and figures written as numbers where a column holds figures. Text cells are
// inline strings and no cell is ever a formula, so nothing a patient typed runs in the program
// that opens the file.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sv::xlsx {

struct Column {
  std::string title;
  double width = 0;  // the column's share of the page; 1/160 of it is one character
  bool figures = false;
};

struct Sheet {
  std::string title;   // row 1, and the sheet's name once made valid and unique
  std::string period;  // beside the title
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> totals;  // written only under rows
  std::string summary;
  std::string empty;  // in place of rows when there are none
};

// A figure cell read as a number: grouping commas and a sign allowed, "%" divides by 100.
struct Figure {
  double value = 0;
  bool number = false;
  bool percent = false;
};
Figure xlsxNumber(std::string_view text);

// The value in plain decimal notation, as few digits as read back the same double (no exponent).
std::string numberText(double v);

// Text safe for XML character data and attribute values: control characters other than tab, line
// feed and carriage return dropped, markup and white space escaped, invalid UTF-8 and characters
// XML does not allow as U+FFFD.
std::string xmlText(std::string_view text);

// A valid sheet name (no []:*?/\, at most 31 characters) that is not yet in `used`; added to it.
std::string sheetName(std::string_view title, std::set<std::string>& used);

// The reference of a cell from its column (from 0) and row (from 1): "A1", "AA12".
std::string cellRef(std::size_t column, int row);

// One worksheet's XML (without the declaration line).
std::string sheetXML(const Sheet& s);

// The workbook of the sheets in order, as the bytes of the file; throws when the archive fails.
std::string WriteXLSX(const std::vector<Sheet>& sheets);

}  // namespace sv::xlsx
