/*
 * Checks how reports filed against a lab order are numbered, marked as repeats, refused, stored in
 * a folder and read back, on SQLite and Postgres. The fixture seeds one order and a temporary
 * folder; its helpers file through Attach and read through Open, while the tests also look at the
 * rows and the folder directly. Two tests file from several threads, one on a single order and one
 * on many orders under a coarse real clock. The last test needs no database and covers how a file
 * name is cut down for display.
 */
#include "modules/lab/lab_reports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/viewstream.hpp"
#include "domain/records.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using test::Backend;

class LabReportsTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches db.
    if (IsSkipped()) return;
    std::string tmpl = (fs::temp_directory_path() / "sv-labfiles-XXXXXX").string();
    // mkdtemp writes the real name over the six X's in place, so tmpl must be a writable string
    // and holds the created path afterwards.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    // Only the parent exists at this point. The subfolder is not made here, which is why stored()
    // first asks whether it exists.
    folder = fs::path(tmpl) / "lab-reports";
    reports = std::make_unique<LabReports>(*db, folder.string(), clock);
    const auto patient = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-1', 'Meena')");
    const auto visit =
        db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')", patient);
    order = db->InsertID(bound,
                         "INSERT INTO orders (visit_id, kind, description, status, released_at) "
                         "VALUES (?, 'lab', 'CBC', 'in_progress', CURRENT_TIMESTAMP)",
                         visit);
    by.id = staff;
  }
  void TearDown() override {
    reports.reset();
    // The parent is the directory mkdtemp made. After a skip folder is still empty, and nothing is
    // removed.
    if (!folder.empty()) fs::remove_all(folder.parent_path());
    BothDatabases::TearDown();
  }
  Filed file(std::string_view name, std::string_view bytes) {
    ViewStream body(bytes);
    return reports->Attach(bound, order, name, body, by);
  }
  // Reads the whole file byte for byte, whitespace included. Number 0 asks Open for the newest
  // report.
  std::string contents(std::int64_t number) {
    auto opened = reports->Open(bound, order, number);
    return {std::istreambuf_iterator<char>(opened.file), {}};
  }
  std::size_t stored() const {
    std::size_t n = 0;
    if (fs::exists(folder))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }

  test::FakeClock clock{"2026-08-08 08:14:55"};
  fs::path folder;
  std::unique_ptr<LabReports> reports;
  std::int64_t order = 0;
  Staff by;
};

// Files four reports on one order and follows the numbers, the repeat marks and the single
// lab_results row that the first of them creates.
TEST_P(LabReportsTest, ARepeatIsKeptAndMarkedAndTheFirstFilingOpensTheResult) {
  const std::string a = "%PDF scan A", b = "%PDF corrected B";
  auto first = file("scan.pdf", a);
  EXPECT_EQ((std::tuple{first.number, first.name, first.duplicate, first.note}),
            (std::tuple{std::int64_t{1}, std::string("scan.pdf"), std::string(), std::string()}));
  std::string number;
  db->QueryRow(bound, "SELECT number FROM lab_results WHERE order_id = ?", order).scan(number);
  // The number is the clock's reading in Kolkata time, down to milliseconds: 08:14:55 UTC is
  // 13:44:55 there, followed by 000.
  EXPECT_EQ(number, "LB-20260808134455000");

  // Moving the clock makes a second numbering visible: a number taken now would read
  // LB-20260808134955000.
  clock.advance(std::chrono::minutes(5));
  auto copy = file("copy.pdf", a);
  EXPECT_EQ((std::tuple{copy.number, copy.duplicate, copy.note}),
            (std::tuple{std::int64_t{2}, std::string("file"),
                        std::string("This is the same document as one already filed against this test.")}));
  // The bytes are new and the name differs from scan.pdf only in case, so the match on names
  // ignores case.
  auto renamed = file("SCAN.PDF", b);
  EXPECT_EQ((std::tuple{renamed.number, renamed.duplicate, renamed.note}),
            (std::tuple{std::int64_t{3}, std::string("name"),
                        std::string("A report with this name is already filed against this test.")}));
  // Both the same bytes and the same name: the bytes say more.
  EXPECT_EQ(file("scan.pdf", a).duplicate, "file");

  std::string after;
  db->QueryRow(bound, "SELECT number FROM lab_results WHERE order_id = ?", order).scan(after);
  EXPECT_EQ(after, number);
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_results"), 1);

  // The list runs from the oldest filing, so index i holds report number i + 1.
  const auto list = reports->Reports(bound, order);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].number, 1);
  EXPECT_EQ(list[0].name, "scan.pdf");
  EXPECT_EQ(list[0].sizeBytes, static_cast<std::int64_t>(a.size()));
  // Filing times are given in UTC, unlike the local time inside the result's number.
  EXPECT_EQ(list[0].when, "2026-08-08T08:14:55Z");
  EXPECT_EQ(list[0].by, "Asha");
  EXPECT_TRUE(list[0].duplicate.empty() && list[0].note.empty());
  EXPECT_EQ(list[2].number, 3);
  EXPECT_EQ(list[2].duplicate, "name");

  EXPECT_EQ(contents(1), a);
  EXPECT_EQ(contents(3), b);
  EXPECT_EQ(contents(0), a);  // the newest
  // Four reports exist, so 5 is the first number past the end. Open throws for it, while the two
  // lookups below answer an unknown order with an empty list and 0.
  EXPECT_TRUE(test::thrown([&] { reports->Open(bound, order, 5); }, ErrNotFound).first);
  EXPECT_TRUE(reports->Reports(bound, order + 100).empty());
  EXPECT_EQ(reports->PatientOfOrder(bound, order + 100), 0);
  EXPECT_GT(reports->PatientOfOrder(bound, order), 0);
}

TEST_P(LabReportsTest, NothingIsStoredForAWrongFileOrAnUnknownTest) {
  EXPECT_TRUE(test::thrown([&] { file("scan.gif", "GIF"); }, ErrReportType).first);
  EXPECT_TRUE(test::thrown(
                  [&] {
                    ViewStream body("%PDF");
                    reports->Attach(bound, order + 100, "scan.pdf", body, by);
                  },
                  ErrNotFound)
                  .first);
  EXPECT_EQ(test::refusal([&] { file("scan.pdf", ""); }), "that file is empty");
  // A refusal must leave neither a file in the folder nor a row, so both are counted.
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM lab_report_files"), 0);
}

TEST_P(LabReportsTest, TwoFilingsAtOnceAnswerTheirPlacesInFilingOrder) {
  // Sized before the threads start, so each writes an element of its own and the vector never
  // grows under them.
  std::vector<std::int64_t> numbers(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto [mine, done] = own();
      ViewStream body(i == 0 ? "%PDF one" : "%PDF two");
      numbers[i] = reports->Attach(mine, order, i == 0 ? "one.pdf" : "two.pdf", body, by).number;
      done();
    });
  for (auto& t : threads) t.join();
  // Either thread may file first, so only the set of numbers is fixed: 1 and 2, with no gap and no
  // repeat.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(reports->Reports(bound, order).size(), 2u);
}

// The present read to 3 ms, as a coarse timer gives it: results opened close together share a reading.
class CoarseClock final : public Clock {
 public:
  Time now() const override {
    const auto t = SystemClock().now();
    // Takes off the remainder past the last multiple of 3 ms: readings at 10 ms and 11 ms after
    // the epoch both become 9 ms.
    return t - t.time_since_epoch() % std::chrono::milliseconds(3);
  }
};

TEST_P(LabReportsTest, ResultsOpenedAtOnceHaveNumbersOfTheirOwn) {
  CoarseClock coarse;
  // A second service on the same database and folder, because the fixture's own one runs on the
  // fake clock.
  LabReports bench(*db, folder.string(), coarse);
  constexpr int kTests = 16;
  std::vector<std::int64_t> orders;
  for (int i = 0; i < kTests; ++i)
    orders.push_back(db->InsertID(bound,
                                  "INSERT INTO orders (visit_id, kind, description, status, released_at) "
                                  "SELECT visit_id, 'lab', 'Test', 'in_progress', CURRENT_TIMESTAMP FROM orders "
                                  "WHERE id = ?",
                                  order));
  std::atomic<int> filed{0};
  // The count must equal the number of threads, since arrive_and_wait holds them until the last
  // has come. They then file together, and many read the same 3 ms step.
  std::barrier start(kTests);
  std::vector<std::thread> threads;
  for (auto o : orders)
    threads.emplace_back([&, o] {
      auto [mine, done] = own();
      start.arrive_and_wait();
      try {
        ViewStream body("%PDF report");
        bench.Attach(mine, o, "report.pdf", body, by);
        ++filed;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      done();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(filed.load(), kTests);
  // Sixteen distinct numbers for sixteen orders: a number built from the clock alone would repeat
  // here.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT number) FROM lab_results"), kTests);
}

INSTANTIATE_TEST_SUITE_P(Both, LabReportsTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

// Spaces and dots are trimmed from both ends, and a name with nothing left becomes "report".
// Control characters vanish, while a byte that is not valid UTF-8 becomes the replacement
// character.
TEST(DisplayName, KeepsTheLastPartOfThePathWithoutWhatCannotBeShown) {
  // One character over the limit of 120. The result keeps 119 and adds the ellipsis, which counts
  // as one character though it takes three bytes. In the case with 118 letters and " bcc", the cut
  // falls just after the space, which is dropped before the ellipsis.
  const std::string long121(121, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\scans\\cbc.pdf", "cbc.pdf"},
      {"/home/lab/cbc.pdf", "cbc.pdf"},
      {"  ..report.pdf.. ", "report.pdf"},
      {"...", "report"},
      {"   ", "report"},
      {"cbc\treport.pdf", "cbcreport.pdf"},
      {"cbc\nreport\x7f.pdf", "cbcreport.pdf"},
      {"my  scan.v2.pdf", "my  scan.v2.pdf"},
      {"sc\xff" "an.pdf", "sc\xef\xbf\xbd" "an.pdf"},
      {"रिपोर्ट.pdf", "रिपोर्ट.pdf"},
      {long121, std::string(119, 'a') + "…"},
      {std::string(118, 'a') + " b" + "cc", std::string(118, 'a') + "…"},
      {std::string(120, 'a'), std::string(120, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sv::service
