// The set-up page as the handler asks for it: the addresses it is given, sorted, and the first port
// no analyser holds, on both databases.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/billing/billing.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/outpatient/clinical.hpp"
#include "realtime/hub.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

// Builds the services but adds no rows, so the only analysers in the table are those the test
// inserts.
class SetupTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // The base may have skipped the test; returning here keeps the services from being built on a
    // database that was not opened.
    if (IsSkipped()) return;
    billing = std::make_unique<Billing>(*db, hub);
    clinical = std::make_unique<Clinical>(*db, hub, *billing);
    qc = std::make_unique<LabQC>(*db, hub, clock);
    // Built last, since it is handed the clinical and quality control services made above.
    analysers = std::make_unique<Analysers>(*db, hub, *clinical, *qc, clock, true, nullptr);
  }
  void TearDown() override {
    // Goes first because it was given the database that the base is about to take down.
    analysers.reset();
    BothDatabases::TearDown();
  }

  test::FakeClock clock{"2026-08-08 08:14:55"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Clinical> clinical;
  std::unique_ptr<LabQC> qc;
  std::unique_ptr<Analysers> analysers;
};

TEST_P(SetupTest, AddressesSortedAndTheFirstFreePort) {
  // The addresses go in unsorted and must come back in order; with no analyser in the table, the
  // search for a port ends at 5100.
  auto setup = analysers->Setup(bound, {"192.168.1.20", "10.0.0.5", "172.16.4.1"}, false);
  EXPECT_EQ(setup.addresses, (std::vector<std::string>{"10.0.0.5", "172.16.4.1", "192.168.1.20"}));
  EXPECT_EQ(setup.freePort, 5100);
  EXPECT_FALSE(setup.hosted);

  // B is inactive and still holds 5101, while D with port 0 must not disturb the search. Held are
  // 5100, 5101 and 5103, which leaves 5102.
  for (const auto* row : {"('A', 5100, 1)", "('B', 5101, 0)", "('C', 5103, 1)", "('D', 0, 1)"})
    db->Exec(bound, std::string("INSERT INTO analysers (name, port, active) VALUES ") + row);
  setup = analysers->Setup(bound, {}, true);
  EXPECT_EQ(setup.freePort, 5102);
  EXPECT_TRUE(setup.addresses.empty());
  EXPECT_TRUE(setup.serialPorts.empty());
  EXPECT_TRUE(setup.hosted);
}

INSTANTIATE_TEST_SUITE_P(Both, SetupTest, ::testing::Values(Backend::SQLite, Backend::Postgres), test::backendName);

}  // namespace
}  // namespace sv::service
