// A report table as JSON, as CSV and its cells, with nothing read from a database.
#include <gtest/gtest.h>

#include <sstream>

#include "core/json.hpp"
#include "modules/reports/handlers.hpp"
#include "modules/reports/table.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

// GoogleTest builds a fresh fixture for each test, so a test may change the table freely. The same
// small table, one-day period and fixed moment go through the JSON, CSV, title and file name
// functions, and the results are mostly compared as exact text.
class Tables : public test::InKolkata {
 protected:
  Time now = test::at("2026-12-14 10:43:00");  // 4:13 PM in Kolkata
  // Built from now, so it must stay declared after it: members are initialised in declaration
  // order.
  ReportScope day{.period = ResolvePeriod("custom", "2026-12-14", "2026-12-14", now)};
  // The widths are shares that add up to 1, and an R column is one the view marks as figures.
  Table two{.key = "bills",
            .title = "Bill Register",
            .columns = {{"Receipt", 0.5, "L"}, {"Amount", 0.3, "R"}, {"Note", 0.2, "L"}}};

  std::string csv(const Table& t) {
    std::ostringstream out;
    WriteCSV(out, t, day, now);
    return out.str();
  }
};

TEST_F(Tables, ACSVWithoutRowsHoldsTheTitleTheHeadsAndTheSummaryButNoTotals) {
  // Totals are set although there are no rows, and the expected text leaves them out. The summary
  // set further down does get its line, padded to three cells like the title.
  two.totals = {"Total", "0.00", ""};
  EXPECT_EQ(csv(two), "Bill Register,\"Monday, 14 December 2026\",\nReceipt,Amount,Note\n");
  two.summary = "0 bills";
  EXPECT_EQ(csv(two), "Bill Register,\"Monday, 14 December 2026\",\nReceipt,Amount,Note\n0 bills,,\n");
}

TEST_F(Tables, CSVCellsArePaddedAndSafeWhileSignedFiguresStayFigures) {
  // A short row is padded to three cells and a longer one keeps its extra cell. Text starting with
  // = or @ gains an apostrophe, while a leading minus on a figure does not.
  two.rows = {{"IN-1"}, {"=2+3", "- 1,250.00", "-12.5%"}, {"@x", "1,50,000.00", " lead", "extra"}};
  two.totals = {"Total", "1,50,000.00"};
  EXPECT_EQ(csv(two),
            "Bill Register,\"Monday, 14 December 2026\",\n"
            "Receipt,Amount,Note\n"
            "IN-1,,\n"
            "'=2+3,\"- 1,250.00\",-12.5%\n"
            "'@x,\"1,50,000.00\",\" lead\",extra\n"
            "Total,\"1,50,000.00\",\n");
}

TEST_F(Tables, TheViewHasListsWhereTheTableHasNoneAndNullsForWhatItLacks) {
  // The searches below run on the encoded text, so they also depend on member order and on there
  // being no spaces.
  const auto text = json::encode(View(two, day, now));
  EXPECT_NE(text.find(R"("rows":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("stats":[])"), std::string::npos) << text;
  for (auto member : {R"("totals":null)", R"("links":null)", R"("keys":null)"})
    EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;
  EXPECT_NE(text.find(R"("columns":[{"title":"Receipt","figures":false},{"title":"Amount","figures":true})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("periodName":"Monday, 14 December 2026")"), std::string::npos) << text;
}

TEST_F(Tables, ADoctorNamesOnlyTheReportsThatCanBeNarrowedToOne) {
  auto scope = day;
  scope.doctorName = "Dr Rao";
  EXPECT_EQ(sheetTitle(Table{.key = "op", .title = "OP Register"}, scope), "OP Register \u00b7 Dr Rao");
  EXPECT_EQ(sheetTitle(two, scope), "Bill Register");
  EXPECT_TRUE(ByDoctor("follow-ups"));
  // Keys are matched by exact case.
  EXPECT_FALSE(ByDoctor("Op"));
}

TEST_F(Tables, TheSheetPeriodOfASnapshotIsTheMomentAndOfASpanItsName) {
  EXPECT_EQ(SheetPeriod(Table{.now = true}, day, now), "As at 14 Dec 2026, 4:13 PM");
  EXPECT_EQ(SheetPeriod(Table{.covers = "Next 7 days"}, day, now), "Next 7 days");
  // The period goes into Number and the title into Kind; the collector's name loses its outer
  // spaces.
  const auto reg = registerOf(two, "  Meena  ", pdf::Receipt{.ClinicName = "Sunrise"}, day, now);
  EXPECT_EQ(reg.ClinicName, "Sunrise");
  EXPECT_EQ(reg.Kind, "Bill Register");
  EXPECT_EQ(reg.Number, "Monday, 14 December 2026");
  EXPECT_EQ(reg.CollectedBy, "Meena");
  EXPECT_EQ(reg.IssuedAt, now);
}

TEST_F(Tables, DownloadsAreNamedForTheKeyAndTheDaysCovered) {
  const auto span = ResolvePeriod("custom", "2026-12-01", "2026-12-14", now);
  EXPECT_EQ(ReportFileName(Table{.key = "revenue"}, "csv", {.period = span}, now), "revenue-2026-12-01-to-2026-12-14.csv");
  EXPECT_EQ(ReportFileName(Table{.key = "op"}, "pdf", day, now), "op-2026-12-14.pdf");
  // A snapshot carries today's date whatever was asked; a forward span its own last day.
  EXPECT_EQ(ReportFileName(Table{.key = "owes", .now = true}, "csv", {.period = span}, test::at("2026-12-20 06:00:00")),
            "owes-2026-12-20.csv");
  EXPECT_EQ(ReportFileName(Table{.key = "follow-ups", .coversTo = *startOfDay("2026-12-20")}, "csv", day, now),
            "follow-ups-2026-12-14-to-2026-12-20.csv");
}

TEST_F(Tables, Cells) {
  using namespace cell;
  // A signed zero is left blank, whereas rupeeFigure prints 0.00.
  EXPECT_EQ(signedFigure(Paise(0)), "");
  EXPECT_EQ(signedFigure(Paise(-125000)), "- 1,250.00");
  EXPECT_EQ(signedFigure(Paise(12345650)), "1,23,456.50");
  EXPECT_EQ(rupeeFigure(Paise(0)), "0.00");
  // A stored time without an offset is read as UTC, so this and the +05:30 form below give one
  // stamp. Text that is no time comes back unchanged.
  EXPECT_EQ(sortStamp("2026-12-14 04:00:00"), "2026-12-14T04:00:00Z");
  EXPECT_EQ(sortStamp("2026-12-14T09:30:00+05:30"), "2026-12-14T04:00:00Z");
  EXPECT_EQ(sortStamp("soon"), "soon");
  // 20:00 UTC is 1:30 AM in Kolkata, hence the next day.
  EXPECT_EQ(stampDay("2026-12-14 20:00:00"), "15 Dec");
  EXPECT_EQ(stampDay("no"), "");
  EXPECT_EQ(clockOf("2026-03-14 03:35:00"), "9:05 AM");
  EXPECT_EQ(clockOf(""), "");
  EXPECT_EQ(shortDay("2026-03-14"), "14 Mar");
  EXPECT_EQ(shortDay("next week"), "next week");
  const auto week = ResolvePeriod("custom", "2026-03-09", "2026-03-15", now);
  EXPECT_EQ(whenIn("2026-03-14 03:35:00", week), "14 Mar 9:05 AM");
  // A one-day period drops the date, even for a moment outside that day.
  EXPECT_EQ(whenIn("2026-03-14 03:35:00", day.period), "9:05 AM");
}

TEST_F(Tables, DroppedColumnsWidenTheOthersInProportion) {
  two.rows = {{"IN-1", "5.00", "n"}};
  two.keys = {{"", "500", ""}};
  two.totals = {"Total", "5.00", ""};
  two.links = {"/billing/1"};
  auto same = two;
  withoutColumns(same, {"Nothing"});
  EXPECT_EQ(same.columns.size(), 3u);
  EXPECT_EQ(same.rows, two.rows);

  withoutColumns(two, {"Amount"});
  ASSERT_EQ(two.columns.size(), 2u);
  // The lost 0.3 is shared by weight: 0.5 / 0.7 of it goes to Receipt, which becomes about 0.714,
  // and Note becomes about 0.286.
  EXPECT_DOUBLE_EQ(two.columns[0].Width, 0.5 + 0.3 * 0.5 / 0.7);
  EXPECT_DOUBLE_EQ(two.columns[0].Width + two.columns[1].Width, 1.0);
  EXPECT_EQ(two.rows, (std::vector<std::vector<std::string>>{{"IN-1", "n"}}));
  EXPECT_EQ(two.keys, (std::vector<std::vector<std::string>>{{"", ""}}));
  EXPECT_EQ(two.totals, (std::vector<std::string>{"Total", ""}));
  // Links belong to rows, not columns, so dropping a column leaves them alone.
  EXPECT_EQ(two.links.size(), 1u);
}

TEST_F(Tables, ARequestsPeriodComesFromItsQueryWithNoDefaultOfItsOwn) {
  struct Case {
    const char *target, *name, *label;
  } cases[] = {
      {"/x?period=7days", "7days", "Last 7 days"},
      {"/x?period=custom&from=2026-12-01&to=2026-12-14", "custom", "1 Dec to 14 Dec 2026"},
      {"/x", "today", "Today"},
      {"/x?period=Year", "today", "Today"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.target = c.target;
    // A failed parse ends the whole test here, so the later cases would not run.
    ASSERT_TRUE(req.parseTarget()) << c.target;
    const auto p = http::periodFrom(req, now);
    EXPECT_EQ(p.name, c.name) << c.target;
    EXPECT_EQ(p.label, c.label) << c.target;
  }
}

}  // namespace
}  // namespace sv::service
