// The patient directory's search on both databases over a small register: which patients a text
// finds, in which order, and how the pages are counted, for names in Latin, Devanagari and Tamil
// script, phones, codes and today's tokens; and that the search follows a patient's changes.
#include <gtest/gtest.h>

#include <ostream>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "modules/billing/billing.hpp"
#include "modules/records/reads.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/temp_dir.hpp"
#include "unit/store/support.hpp"

namespace sv::service {
namespace {

using test::Backend;

class DirectoryOnBoth : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Another clinic's patients match most texts; they are never this clinic's.
    otherClinic([&](const Ctx& other) {
      db->Exec(other, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Asha Elsewhere', '9845012345')");
      db->Exec(other, "INSERT INTO patients (code, name, phone) VALUES ('P-000099', 'राम अन्यत्र', '9000000000')");
    });
    for (const auto& [code, name, phone] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"P-000001", "Asha Kumari", "9845012345"},
             {"P-000002", "Ashok Kumar", "9845098765"},
             {"P-000003", "Meenakshi Sundaram", "9123456780"},
             {"P-000004", "राम प्रसाद शर्मा", "9988776655"},
             {"P-000005", "முருகன் செல்வம்", "9876501234"},
             {"P-000006", "Lakshmi Iyer", "9845011111"},
             {"P-000007", "sita ram", ""}})
      db->Exec(bound, "INSERT INTO patients (code, name, phone) VALUES (?, ?, ?)", code, name, phone);
    db->Exec(bound,
             "INSERT INTO visits (patient_id, token, token_date, status) "
             "SELECT id, 'T-001', '2026-10-12', 'waiting' FROM patients WHERE code = 'P-000006'");
    // Yesterday's token of the same text finds nobody today.
    db->Exec(bound,
             "INSERT INTO visits (patient_id, token, token_date, status) "
             "SELECT id, 'T-002', '2026-10-11', 'waiting' FROM patients WHERE code = 'P-000003'");
    billing = std::make_unique<Billing>(*db, hub, clock, BillingNeighbours{});
    reads = std::make_unique<Reads>(*db, *billing, clock);
  }
  void TearDown() override {
    reads.reset();
    billing.reset();
    BothDatabases::TearDown();
  }

  struct Found {
    std::vector<std::string> names;
    std::int64_t total = 0, pages = 0;
    bool operator==(const Found&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Found& f) {
      return os << "[" << fmt::format("{}", fmt::join(f.names, "|")) << "] total " << f.total << " pages " << f.pages;
    }
  };
  Found search(const std::string& text, std::int64_t page = 1, std::int64_t limit = 50) {
    const auto got = reads->Directory(bound, text, "", page, limit, std::nullopt);
    Found f{.total = got.total, .pages = got.pages};
    for (const auto& p : got.patients) f.names.push_back(p.name);
    return f;
  }

  test::FakeClock clock{"2026-10-12 06:30:00"};  // noon in Kolkata
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Reads> reads;
};

TEST_P(DirectoryOnBoth, ATextFindsThePatientsWhoseNamePhoneOrCodeHoldsIt) {
  const std::vector<std::string> everyone = {"sita ram",       "Lakshmi Iyer",       "முருகன் செல்வம்", "राम प्रसाद शर्मा",
                                             "Meenakshi Sundaram", "Ashok Kumar", "Asha Kumari"};
  struct Case {
    std::string text;
    std::int64_t page, limit;
    std::vector<std::string> names;
    std::int64_t total, pages;
  };
  const std::vector<Case> cases = {
      {"ash", 1, 50, {"Ashok Kumar", "Asha Kumari"}, 2, 1},                     // the start of a name
      {"ASHA", 1, 50, {"Asha Kumari"}, 1, 1},                                   // letter case
      {"  asha ", 1, 50, {"Asha Kumari"}, 1, 1},                                // blanks around
      {"umar", 1, 50, {"Ashok Kumar", "Asha Kumari"}, 2, 1},                    // the middle of a word
      {"hok", 1, 50, {"Ashok Kumar"}, 1, 1},
      {"ndar", 1, 50, {"Meenakshi Sundaram"}, 1, 1},
      {"ram", 1, 50, {"sita ram", "Meenakshi Sundaram"}, 2, 1},                 // inside and at the end
      {"as", 1, 50, {"Ashok Kumar", "Asha Kumari"}, 2, 1},                      // shorter than three
      {"a", 2, 2, {"Meenakshi Sundaram", "Ashok Kumar"}, 5, 3},                 // one letter, a middle page
      {"राम", 1, 50, {"राम प्रसाद शर्मा"}, 1, 1},                                 // Devanagari
      {"प्रसाद", 1, 50, {"राम प्रसाद शर्मा"}, 1, 1},
      {"रा", 1, 50, {"राम प्रसाद शर्मा"}, 1, 1},                                  // two Devanagari letters
      {"முருக", 1, 50, {"முருகன் செல்வம்"}, 1, 1},                               // Tamil
      {"செல்வ", 1, 50, {"முருகன் செல்வம்"}, 1, 1},
      {"98450", 1, 50, {"Lakshmi Iyer", "Ashok Kumar", "Asha Kumari"}, 3, 1},  // part of a phone
      {"9845012345", 1, 50, {"Asha Kumari"}, 1, 1},
      {"+919845012345", 1, 50, {}, 0, 0},                                       // phones are kept without +91
      {"+91 98450 12345", 1, 50, {}, 0, 0},
      {"p-000003", 1, 50, {"Meenakshi Sundaram"}, 1, 1},                        // a code
      {"000", 1, 3, {"sita ram", "Lakshmi Iyer", "முருகன் செல்வம்"}, 7, 3},     // every code, a full page
      {"000", 3, 3, {"Asha Kumari"}, 7, 3},                                     // the last page, shorter
      {"000", 2, 7, {}, 7, 1},                                                  // past the last page
      {"t-001", 1, 50, {"Lakshmi Iyer"}, 1, 1},                                 // today's token
      {"t-002", 1, 50, {}, 0, 0},                                               // yesterday's
      {"a%u", 1, 50, {"Meenakshi Sundaram", "Ashok Kumar", "Asha Kumari"}, 3, 1},  // the text's own wildcards
      {"k_m", 1, 50, {"Ashok Kumar", "Asha Kumari"}, 2, 1},
      {"zzz", 1, 50, {}, 0, 0},
      {"", 1, 50, everyone, 7, 1},
      {"ash", 5, 50, {}, 2, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search(c.text, c.page, c.limit), (Found{c.names, c.total, c.pages}))
        << "'" << c.text << "' page " << c.page << " of " << c.limit;
}

// The index only finds candidates: for every run of three and four characters of every name,
// phone and code, in either letter case, and the table's texts, the directory gives the patients,
// in the order, that the match itself gives when tried on every patient, as the search did before
// it had an index.
TEST_P(DirectoryOnBoth, FindsWhatTheMatchTriedOnEveryPatientFinds) {
  std::set<std::string> texts = {"a%u", "k_m", "+91 98450 12345", "T-001", "t-002", "ram", "प्रसाद", "செல்வ", "zzz",
                                 "\"ram\"", "ra\"m", "ra'm", "ram*", "NEAR(ram)"};  // the index's own syntax
  for (auto rows = db->Query(bound, "SELECT name, phone, code FROM patients"); rows.next();)
    for (int column = 0; column < 3; ++column) {
      const auto text = rows.get<std::string>(column);
      std::vector<std::size_t> starts;  // of each character
      for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
      starts.push_back(text.size());
      for (std::size_t n : {3, 4})
        for (std::size_t i = 0; i + n < starts.size(); ++i) {
          auto run = text.substr(starts[i], starts[i + n] - starts[i]);
          texts.insert(run);
          for (auto& c : run) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          texts.insert(run);
        }
    }
  ASSERT_GT(texts.size(), 200u);
  for (const auto& text : texts) {
    std::vector<std::string> everyPatient;
    const std::string trimmed(trimSpace(text));  // as the directory trims it
    const auto like = "%" + trimmed + "%";
    for (auto rows = db->Query(bound,
                               "SELECT p.name FROM patients p WHERE LOWER(p.name) LIKE LOWER(?) OR LOWER(p.phone) "
                               "LIKE LOWER(?) OR LOWER(p.code) LIKE LOWER(?) OR EXISTS (SELECT 1 FROM visits t WHERE "
                               "t.patient_id = p.id AND t.token_date = '2026-10-12' AND LOWER(t.token) = LOWER(?)) "
                               "ORDER BY p.id DESC",
                               like, like, like, trimmed);
         rows.next();)
      everyPatient.push_back(rows.get<std::string>(0));
    const auto n = std::int64_t(everyPatient.size());
    EXPECT_EQ(search(text), (Found{everyPatient, n, n > 0 ? 1 : 0})) << "'" << text << "'";
  }
}

// No name, phone or code holds bytes that are not text, or a NUL: such a text finds nobody, on
// either database, and fails nothing.
TEST_P(DirectoryOnBoth, ATextOfBytesThatAreNoTextFindsNobody) {
  for (const auto& text : {std::string("ram\0x", 5), std::string("\0", 1), std::string("\xff\xfe\xfd"),
                           std::string("r\xc3" "am"), std::string("ra\xe0\xa4")})
    EXPECT_EQ(search(text), (Found{{}, 0, 0})) << "'" << text << "'";
}

TEST_P(DirectoryOnBoth, TheSearchFollowsAPatientsChanges) {
  db->Exec(bound, "UPDATE patients SET name = 'Usha Kumari', phone = '9000011111' WHERE code = 'P-000001'");
  EXPECT_EQ(search("asha").names, std::vector<std::string>{});
  EXPECT_EQ(search("usha").names, std::vector<std::string>{"Usha Kumari"});
  EXPECT_EQ(search("0001111").names, std::vector<std::string>{"Usha Kumari"});
  EXPECT_EQ(search("9845012").names, std::vector<std::string>{});
  db->Exec(bound, "DELETE FROM patients WHERE code = 'P-000002'");
  EXPECT_EQ(search("kuma").names, std::vector<std::string>{"Usha Kumari"});
  db->Exec(bound, "INSERT INTO patients (code, name) VALUES ('P-000008', 'Ashwin Kumar')");
  EXPECT_EQ(search("kuma").names, (std::vector<std::string>{"Ashwin Kumar", "Usha Kumari"}));
}

// A register kept before the search index existed is found through it once migrated.
TEST(DirectoryIndex, FindsThePatientsRegisteredBeforeItWasMade) {
  sv::test::TempDir dir("sv-directory");
  Ctx ctx;
  auto db = store::sqlite::Open(ctx, dir.file("sorvantile.db"));
  store::Migrate(ctx, *db, store::testing::setBefore(migrations::SQLite(), "_patient_search.sql"), "migrations");
  db->Exec(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000001', 'Asha Kumari', '9845012345')");
  db->Exec(ctx, "INSERT INTO patients (code, name, phone) VALUES ('P-000002', 'राम प्रसाद', '9988776655')");
  store::sqlite::Migrate(ctx, *db);
  test::FakeClock clock{"2026-10-12 06:30:00"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  Billing billing(*db, hub, clock, BillingNeighbours{});
  Reads reads(*db, billing, clock);
  for (const auto& [text, name] : std::vector<std::pair<std::string, std::string>>{
           {"kumar", "Asha Kumari"}, {"प्रसाद", "राम प्रसाद"}, {"776655", "राम प्रसाद"}, {"p-000001", "Asha Kumari"}}) {
    const auto page = reads.Directory(ctx, text, "", 1, 50, std::nullopt);
    ASSERT_EQ(page.patients.size(), 1u) << text;
    EXPECT_EQ(page.patients[0].name, name) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, DirectoryOnBoth, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
