#pragma once
// Spreadsheet-safe CSV. Every CSV file the program hands out goes through SafeCSV, whose cells
// pass CSVCell first: a cell that a spreadsheet would run as a formula gets an apostrophe in
// front, while plain numbers (signed, with Indian grouping commas, with a per cent sign) stay
// as they are so that the sheet still sums them.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace sv {

// ^[-+]?\s*\d[\d,]*(\.\d+)?%?$ : an optional sign, optional white space, a digit, then digits
// and commas, an optional decimal part, an optional per cent sign. Compiled once, on first use;
// the service layer's start-up tables share this one object.
const re2::RE2& csvNumberPattern();

// The cell unchanged when it is empty, a plain number, or starts with none of "=", "+", "-",
// "@", tab and carriage return; otherwise an apostrophe followed by the cell.
std::string CSVCell(std::string_view s);

// A CSV writer: comma separator, each record ended by "\n", and a field put in double quotes
// (inner quotes doubled) when it holds a comma, a quote, a carriage return or a line feed, or
// begins with white space. Over a stream, a failed write throws an sv::Error; the writer of a
// file builds one over its output, writes, and calls Flush (or WriteAll) at the end.
class SafeCSV {
 public:
  explicit SafeCSV(std::ostream& out) : os_(&out) {}
  explicit SafeCSV(std::string& out) : str_(&out) {}

  // One record, every cell guarded by CSVCell.
  void Write(const std::vector<std::string>& record);
  // Each record in order, stopping at the first failure; then Flush.
  void WriteAll(const std::vector<std::vector<std::string>>& records);
  // Pushes what the stream buffers to its destination; throws when that fails.
  void Flush();

 private:
  void check();

  std::ostream* os_ = nullptr;
  std::string* str_ = nullptr;
  std::string line_;
};

}  // namespace sv
