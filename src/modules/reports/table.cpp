/*
 * Turns a finished Table into what readers receive: the client's view, CSV, a workbook or a PDF
 * register. Each form takes its title from sheetTitle and its period line from SheetPeriod, so a
 * report is named alike in all of them. The exporters read the table without changing it;
 * withoutColumns is the one function here that edits it, and a builder calls it before handing the
 * table over. The cell helpers make the display text and sort keys that builders put into rows.
 */
#include "modules/reports/table.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.hpp"
#include "domain/csv.hpp"
#include "domain/xlsx.hpp"

namespace sv::service {

namespace {

// The keys whose reports can be narrowed to one doctor.
constexpr std::array<std::string_view, 3> doctorReports{"op", "revenue", "follow-ups"};

// Only lengthens: a record already wider than the columns passes through uncut.
std::vector<std::string> padded(std::vector<std::string> record, std::size_t width) {
  if (record.size() < width) record.resize(width);
  return record;
}

}  // namespace

bool ByDoctor(std::string_view key) {
  return std::find(doctorReports.begin(), doctorReports.end(), key) != doctorReports.end();
}

// A doctor's name in the scope is ignored for a report that cannot be narrowed, so its title never
// claims a narrowing that did not happen.
std::string sheetTitle(const Table& t, const ReportScope& scope) {
  if (scope.doctorName.empty() || !ByDoctor(t.key)) return t.title;
  return t.title + " \u00b7 " + scope.doctorName;
}

// The first that applies wins: a snapshot ignores any span it carries, and a span of the table's
// own goes before the period asked for.
std::string SheetPeriod(const Table& t, const ReportScope& scope, Time now) {
  if (t.now) return fmt::format("As at {} {}, {}", dayMonth(now), localParts(now).year, clock12(now));
  if (!t.covers.empty()) return t.covers;
  return PeriodName(scope.period);
}

TableView View(const Table& t, const ReportScope& scope, Time now) {
  TableView v{.key = t.key,
              .title = sheetTitle(t, scope),
              .periodName = SheetPeriod(t, scope, now),
              .rows = t.rows,
              .summary = t.summary,
              .stats = t.stats,
              .empty = t.empty};
  v.columns.reserve(t.columns.size());
  for (const auto& c : t.columns) v.columns.push_back({.title = c.Title, .figures = c.Align == "R"});
  // An empty list is the only sign that a table has no totals, links or keys, so a builder that
  // wants none must leave the list empty rather than fill it with blanks.
  if (!t.totals.empty()) v.totals = t.totals;
  if (!t.links.empty()) v.links = t.links;
  if (!t.keys.empty()) v.keys = t.keys;
  return v;
}

void WriteCSV(std::ostream& out, const Table& t, const ReportScope& scope, Time now) {
  const auto width = t.columns.size();
  SafeCSV csv(out);
  csv.Write(padded({sheetTitle(t, scope), SheetPeriod(t, scope, now)}, width));
  std::vector<std::string> heads;
  heads.reserve(width);
  for (const auto& c : t.columns) heads.push_back(c.Title);
  csv.Write(heads);
  for (const auto& row : t.rows) csv.Write(padded(row, width));
  // Builders fill the totals even when nothing was found, so the check on rows keeps a lone Total
  // line out of an empty report.
  if (!t.totals.empty() && !t.rows.empty()) csv.Write(padded(t.totals, width));
  if (!t.summary.empty()) csv.Write(padded({t.summary}, width));
  csv.Flush();
}

std::string WriteXLSX(const std::vector<Table>& tables, const ReportScope& scope, Time now) {
  std::vector<xlsx::Sheet> sheets;
  sheets.reserve(tables.size());
  for (const auto& t : tables) {
    auto& s = sheets.emplace_back(xlsx::Sheet{.title = sheetTitle(t, scope),
                                              .period = SheetPeriod(t, scope, now),
                                              .rows = t.rows,
                                              .totals = t.totals,
                                              .summary = t.summary,
                                              .empty = t.empty});
    for (const auto& c : t.columns) s.columns.push_back({c.Title, c.Width, c.Align == "R"});
  }
  return xlsx::WriteXLSX(sheets);
}

// The period's end is exclusive and is moved back a day, while coversTo is used as it stands. From
// 1 Dec to 15 Dec ends on 14 Dec and names both days; from 14 Dec to 15 Dec ends where it starts,
// so one date is enough.
std::string ReportFileName(const Table& t, std::string_view ext, const ReportScope& scope, Time now) {
  if (t.now) return fmt::format("{}-{}.{}", t.key, localDay(now), ext);
  const Time from = scope.period.from;
  const Time end = t.coversTo != Time{} ? t.coversTo : addDate(scope.period.to, 0, 0, -1);
  std::string name = t.key + "-" + localDay(from);
  if (end > from) name += "-to-" + localDay(end);
  return fmt::format("{}.{}", name, ext);
}

pdf::Register registerOf(const Table& t, std::string_view asker, pdf::Receipt header, const ReportScope& scope,
                         Time now) {
  pdf::Register r;
  // Only the receipt part of the register is filled from the header. It has to come first, as the
  // assignments below replace values it may have brought along.
  static_cast<pdf::Receipt&>(r) = std::move(header);
  r.Kind = sheetTitle(t, scope);
  r.Number = SheetPeriod(t, scope, now);
  r.IssuedAt = now;
  r.CollectedBy = std::string(trimSpace(asker));
  r.Columns = t.columns;
  r.Rows = t.rows;
  r.Totals = t.totals;
  r.Summary = t.summary;
  r.Empty = t.empty;
  r.Signatures = t.signatures;
  return r;
}

void withoutColumns(Table& t, const std::vector<std::string_view>& titles) {
  std::vector<bool> drop(t.columns.size());
  double dropped = 0, kept = 0;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    drop[i] = std::find(titles.begin(), titles.end(), t.columns[i].Title) != titles.end();
    (drop[i] ? dropped : kept) += t.columns[i].Width;
  }
  // Dropping every column would leave no width to share out and a division by zero, so that
  // request, like one without a match, changes nothing.
  if (std::find(drop.begin(), drop.end(), true) == drop.end() || kept == 0) return;
  // Closes the gaps in place, moving each kept cell down to the next free position. Short rows are
  // fine, and cells beyond the last column are kept.
  auto thin = [&](auto& cells) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i < drop.size() && drop[i]) continue;
      if (out != i) cells[out] = std::move(cells[i]);
      ++out;
    }
    cells.resize(out);
  };
  // Each kept column grows by its share of what was dropped. Dropping 0.13 out of 1 leaves 0.87,
  // so a width of 0.14 becomes about 0.161. This runs before thinning, while the widths still
  // match the sums taken above.
  for (auto& c : t.columns) c.Width += dropped * c.Width / kept;
  thin(t.columns);
  for (auto& row : t.rows) thin(row);
  for (auto& row : t.keys) thin(row);
  if (!t.totals.empty()) thin(t.totals);
}

namespace cell {

std::string rupeeFigure(Paise p) { return p.String(); }

// Only a first letter from a to z is changed, and an empty mode stays empty, as for a bill without
// a payment.
std::string modeLabel(std::string_view mode) {
  if (mode == "upi") return "UPI";
  std::string out(mode);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string signedFigure(Paise p) {
  if (p.value() == 0) return "";
  if (p.value() > 0) return p.String();
  return "- " + (-p).String();
}

std::string signedUnits(std::int64_t n) {
  if (n == 0) return "";
  return n > 0 ? "+" + std::to_string(n) : std::to_string(n);
}

// SQLTime separates date and clock with a blank at index 10, which becomes the "T": "2026-12-14
// 09:30:00" turns into "2026-12-14T09:30:00Z".
std::string sortStamp(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  if (!t) return std::string(stored);
  auto s = SQLTime(*t);
  s[10] = 'T';
  return s + "Z";
}

std::string stampDay(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? dayMonth(*t) : "";
}

std::string clockOf(std::string_view stored) {
  auto t = ParseSQLTime(stored);
  return t ? clock12(*t) : "";
}

std::string shortDay(std::string_view day) {
  auto t = startOfDay(day);
  return t ? dayMonth(*t) : std::string(day);
}

// A time that does not parse falls through to clockOf, which gives an empty cell.
std::string whenIn(std::string_view stored, const Period& p) {
  if (addDate(p.to, 0, 0, -1) > p.from)
    if (auto t = ParseSQLTime(stored)) return dayMonth(*t) + " " + clock12(*t);
  return clockOf(stored);
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace cell

}  // namespace sv::service
