// What a paired agent is served, on both databases, where the answer hangs on rows the routes cannot
// arrange: the setting of the attendance port in its many forms, a sample with several coded orders,
// tables that cannot be read, and a heartbeat of an agent that has no row.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "modules/analysers/analysers.hpp"
#include "modules/billing/billing.hpp"
#include "modules/connect/connect.hpp"
#include "modules/documents/branding.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/outpatient/clinical.hpp"
#include "modules/radiology/radiology.hpp"
#include "realtime/hub.hpp"
#include "store/settings.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

namespace fs = std::filesystem;
using test::Backend;

class AgentTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    std::string tmpl = (fs::temp_directory_path() / "sv-agent-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    folder = tmpl;
    billing = std::make_unique<Billing>(*db, hub);
    clinical = std::make_unique<Clinical>(*db, hub, *billing);
    qc = std::make_unique<LabQC>(*db, hub, clock);
    analysers = std::make_unique<Analysers>(*db, hub, *clinical, *qc, clock, true, nullptr);
    branding = std::make_unique<Branding>(*db, (folder / "branding").string(), clock);
    radiology = std::make_unique<Radiology>(*db, hub, (folder / "lab-reports").string(), *branding, clock);
    connect = std::make_unique<Connect>(*db, *analysers, clock, GetParam() == Backend::Postgres);
    connect->WithRadiology(*radiology, log);
    agent = pair("Lab PC");
  }
  void TearDown() override {
    connect.reset();
    radiology.reset();
    branding.reset();
    analysers.reset();
    if (!folder.empty()) fs::remove_all(folder);
    BothDatabases::TearDown();
  }
  std::int64_t pair(const std::string& name) {
    connect->Pair(bound, connect->NewCode(bound, staff).code, name, "windows", "1.0.0");
    return count("SELECT MAX(id) FROM connect_agents");
  }
  std::int64_t rateItem(const std::string& code) {
    return db->InsertID(bound, "INSERT INTO rate_items (code, name, category, routes_to) VALUES (?, ?, 'lab', 'lab')",
                        code, code);
  }
  // A statement on the database's owner, which may change the schema.
  void asOwner(const std::string& sql) {
    if (hosted)
      hosted->super->Exec(ctx, sql);
    else
      db->Exec(ctx, sql);
  }

  test::FakeClock clock{"2026-08-08 08:14:55"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::vector<std::string> lines;
  Logger log{[this](std::string_view l) { lines.emplace_back(l); }};
  fs::path folder;
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Clinical> clinical;
  std::unique_ptr<LabQC> qc;
  std::unique_ptr<Analysers> analysers;
  std::unique_ptr<Branding> branding;
  std::unique_ptr<Radiology> radiology;
  std::unique_ptr<Connect> connect;
  std::int64_t agent = 0;
};

// The agent listens where the number says, or nowhere: never on a port read from part of a text.
TEST_P(AgentTest, TheAttendancePortIsTheSettingsWholeNumberOrNone) {
  struct Case {
    const char* value;
    std::int64_t port;
  } cases[] = {{"8087", 8087},          {"x", 0},   {"8087x", 0}, {"80.5", 0},
               {"0x1F", 0},             {"1e3", 0}, {"", 8086},   {"   ", 8086},  // blank: the default
               {"99999999999999999999", 0}};
  std::set<std::string> tags;
  for (const auto& c : cases) {
    store::putSetting(bound, store::On(*db), "connect.adms_port", c.value);
    EXPECT_EQ(connect->Config(bound, agent).admsPort, c.port) << '"' << c.value << '"';
    tags.insert(connect->ConfigTag(bound, agent));
  }
  EXPECT_EQ(tags.size(), 3u);  // one tag for each port the agent was given: 8087, 0 and 8086
}

// A sample asked for by two tests of the analyser is one order with both codes, not two orders.
TEST_P(AgentTest, ASampleWithSeveralCodedOrdersIsCachedOnce) {
  const auto cbc = rateItem("CBC"), esr = rateItem("ESR");
  Analyser a{.name = "Haem", .protocol = "hl7", .active = true, .worklist = true};
  a.codes = {{.code = "HGB", .rateItemId = cbc}, {.code = "ESR", .rateItemId = esr}};
  const auto id = analysers->Save(bound, a).id;
  connect->Assign(bound, "analyser", id, agent);
  const auto patient = db->InsertID(bound, "INSERT INTO patients (code, name, sex) VALUES ('P-7', 'Meena', 'female')");
  const auto visit =
      db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')", patient);
  const auto sample =
      db->InsertID(bound, "INSERT INTO lab_samples (number, visit_id, patient_id) VALUES ('S-1', ?, ?)", visit, patient);
  for (const auto& [item, status] : {std::pair{cbc, "in_queue"}, std::pair{esr, "in_progress"}})
    db->Exec(bound,
             "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, released_at, sample_id) "
             "VALUES (?, ?, 'lab', 'test', ?, CURRENT_TIMESTAMP, ?)",
             visit, item, status, sample);
  auto cache = connect->Cache(bound, agent);
  const auto& orders = cache.orders[std::to_string(id)];
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].sample, "S-1");
  EXPECT_EQ(std::multiset<std::string>(orders[0].codes.begin(), orders[0].codes.end()),
            (std::multiset<std::string>{"ESR", "HGB"}));
}

// A table that cannot be read admits no device and gives no tag; the configuration itself fails.
TEST_P(AgentTest, WhatCannotBeReadAdmitsNothingAndGivesNoTag) {
  db->Exec(bound, "INSERT INTO imaging_devices (name, ae_title, agent_id) VALUES ('X-ray', 'XRAY1', ?)", agent);
  ASSERT_TRUE(connect->machineBehind(bound, "xray1", agent));
  ASSERT_EQ(connect->ConfigTag(bound, agent).size(), 16u);
  asOwner("ALTER TABLE imaging_devices RENAME TO imaging_devices_away");
  EXPECT_FALSE(connect->machineBehind(bound, "XRAY1", agent));
  EXPECT_EQ(connect->ConfigTag(bound, agent), "");
  EXPECT_THROW(connect->Config(bound, agent), std::exception);
  asOwner("ALTER TABLE imaging_devices_away RENAME TO imaging_devices");
  EXPECT_EQ(connect->ConfigTag(bound, agent).size(), 16u);
  std::size_t warned = 0;
  for (const auto& l : lines) warned += l.find("level=WARN") != std::string::npos;
  EXPECT_EQ(warned, 2u) << ::testing::PrintToString(lines);
}

// A heartbeat is written on its agent's row alone; an agent that has no row changes nothing.
TEST_P(AgentTest, AHeartbeatTouchesItsOwnRowOnly) {
  const auto other = pair("Desk PC");
  connect->Beat(bound, agent, {.version = "1.4.0", .platform = "linux", .localAddr = "10.0.0.7", .queued = 3});
  EXPECT_NO_THROW(connect->Beat(bound, agent + other + 100, {.version = "9.9.9"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM connect_agents WHERE version = '9.9.9'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connect_agents WHERE version = '1.4.0' AND status = 'null' AND queued = 3 "
                  "AND name = 'Lab PC'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connect_agents WHERE version = '1.0.0'"), 1);  // the other, as paired
}

INSTANTIATE_TEST_SUITE_P(Both, AgentTest, ::testing::Values(Backend::SQLite, Backend::Postgres), test::backendName);

}  // namespace
}  // namespace sv::service
