#pragma once
// One report ready to show or export, as its builders hand it over: the report shelf's own
// builders and those of other modules (the staff muster roll). It lies here, beside the register
// column it is drawn with, so that every module that builds one can reach it; the shelf's views
// of it (JSON, CSV, workbook, register sheet) are the reports module's.

#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "pdf/register.hpp"

namespace sv::service {

struct ReportStat {
  std::string label;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(ReportStat, (), (label, value))

struct Table {
  std::string key;
  std::string title;
  std::string holds;  // one line on what it holds, for the shelf
  std::vector<pdf::RegisterColumn> columns;  // a column aligned exactly "R" holds figures
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> totals;  // empty when the report has none
  std::string summary;
  std::string empty;  // shown in place of rows when there are none
  std::vector<std::string> signatures;
  std::string figure;  // the headline figure beside it on the shelf
  bool now = false;    // a snapshot of the moment rather than of the period
  std::string covers;  // the span it covers when that is not the period asked for
  Time coversTo{};     // that span's last day; zero when `covers` is empty
  std::vector<ReportStat> stats;
  std::vector<std::string> links;             // per row, the web client's path ("" for none)
  std::vector<std::vector<std::string>> keys;  // per row, a sort key per column ("" for none)
};

}  // namespace sv::service
