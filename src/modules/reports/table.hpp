#pragma once
// One report ready to show or export (the Table of pdf/report_table.hpp): its columns, rows of
// display text, totals and summary, and what the web client sorts and follows by. A builder fills
// a Table and hands it over; the shelf shows it as JSON, writes it as CSV and draws it as a
// register sheet, titled for its scope.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "domain/period.hpp"
#include "pdf/report_table.hpp"

namespace sv::service {

// What a report is asked for: the period (its doctor narrows the report), that doctor's name for
// the title, and whether the reader may see money.
struct ReportScope {
  Period period;
  std::string doctorName;
  bool showMoney = true;
};

struct ReportColumn {
  std::string title;
  bool figures = false;
};
BOOST_DESCRIBE_STRUCT(ReportColumn, (), (title, figures))

// The JSON of a table: "totals", "links" and "keys" are null when the table has none.
struct TableView {
  std::string key;
  std::string title;
  std::string periodName;
  std::vector<ReportColumn> columns;
  std::vector<std::vector<std::string>> rows;
  std::optional<std::vector<std::string>> totals;
  std::string summary;
  std::vector<ReportStat> stats;
  std::optional<std::vector<std::string>> links;
  std::optional<std::vector<std::vector<std::string>>> keys;
  std::string empty;
};
BOOST_DESCRIBE_STRUCT(TableView, (),
                      (key, title, periodName, columns, rows, totals, summary, stats, links, keys, empty))

// A line of the shelf list, and a doctor the reports can be narrowed to.
struct ReportLine {
  std::string key;
  std::string title;
  std::string holds;
  std::string figure;
  bool byDoctor = false;
};
BOOST_DESCRIBE_STRUCT(ReportLine, (), (key, title, holds, figure, byDoctor))

struct ReportDoctor {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ReportDoctor, (), (id, name))

// Whether the report of this key can be narrowed to one doctor.
bool ByDoctor(std::string_view key);

// The title wherever the table is shown: with " · " and the doctor's name for a report narrowed
// to a doctor.
std::string sheetTitle(const Table& t, const ReportScope& scope);

// The period line of a sheet: "As at 14 Dec 2026, 4:13 PM" for a snapshot, else the span it
// covers, else the period's name.
std::string SheetPeriod(const Table& t, const ReportScope& scope, Time now);

TableView View(const Table& t, const ReportScope& scope, Time now);

// The report CSV: title and period, column heads, rows, the totals (only with rows) and the
// summary, each record padded to the columns; every cell spreadsheet-safe. Throws the first
// failure to write.
void WriteCSV(std::ostream& out, const Table& t, const ReportScope& scope, Time now);

// The tables as one workbook, a sheet each in order, titled as in WriteCSV: the file's bytes.
std::string WriteXLSX(const std::vector<Table>& tables, const ReportScope& scope, Time now);

// "op-2026-12-14.pdf", "revenue-2026-12-01-to-2026-12-14.xlsx"; a snapshot carries today's date.
std::string ReportFileName(const Table& t, std::string_view ext, const ReportScope& scope, Time now);

// The table as one section of a PDF register under the clinic's heading, printed by `asker`.
pdf::Register registerOf(const Table& t, std::string_view asker, pdf::Receipt header, const ReportScope& scope,
                         Time now);

// Drops the columns of these titles, widening the others in proportion so the widths add up as
// before, with their cells in every row, key row and the totals. No match leaves it as it was.
void withoutColumns(Table& t, const std::vector<std::string_view>& titles);

// The cells of report tables; a namespace of their own, as the desk has a clockOf of its own.
namespace cell {

// Money in a cell is the rupee figure without a sign ("1,23,456.50").
std::string rupeeFigure(Paise p);
// A payment mode for people: "UPI" for upi, any other with its first letter in capitals ("Cash").
std::string modeLabel(std::string_view mode);
// "" for 0, "- 1,250.00" below it.
std::string signedFigure(Paise p);
// "+4" above 0, "-2" below it, "" for 0.
std::string signedUnits(std::int64_t n);
// A stored or RFC 3339 time as RFC 3339 in UTC ("2026-12-14T09:30:00Z"), so that it sorts; any
// other text unchanged.
std::string sortStamp(std::string_view stored);
// The local day of a stored time, "14 Dec"; "" when it does not read.
std::string stampDay(std::string_view stored);
// "9:05 AM" in the local zone; "" when it does not read.
std::string clockOf(std::string_view stored);
// "14 Mar" of a "YYYY-MM-DD"; any other text unchanged.
std::string shortDay(std::string_view day);
// "1 patient", "2 patients".
std::string counted(std::size_t n, std::string_view one, std::string_view many);
// Over a period longer than a day "14 Mar 9:05 AM", else the clock alone.
std::string whenIn(std::string_view stored, const Period& p);

}  // namespace cell

}  // namespace sv::service
