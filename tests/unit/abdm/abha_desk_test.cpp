// Linking an ABHA to a patient on both databases: one ABHA belongs to one patient even when two
// desks link it to two patients at the same moment.
#include "modules/abdm/abha_desk.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "modules/abdm/abdm.hpp"
#include "support/both_databases.hpp"

namespace sv::service {
namespace {

using test::Backend;

class ABHALinkOnBoth : public test::BothDatabases {};

TEST_P(ABHALinkOnBoth, TwoDesksLinkingOneABHAAtOnceLetOneThrough) {
  ABDM abdm(*db, Sealer(std::string(32, 'k')), Logger{}, false, {});
  ABHADesk desk(*db, abdm);
  std::int64_t first = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Ravi')");
  std::int64_t second = db->InsertID(bound, "INSERT INTO patients (code, name) VALUES ('P-000002', 'Sita')");
  for (int round = 0; round < 5; ++round) {
    abdm::Profile p;
    // A new number and address each round, so a link left by an earlier round cannot decide this
    // one.
    p.number = fmt::format("91-5555-6666-{:04d}", round);
    p.address = fmt::format("race{}@sbx", round);
    // Held once and used by both desks, so they compete over the same reference.
    std::string ref = desk.hold(bound, p, "qr").ref;
    std::barrier gate(2);
    std::string outcome[2];
    std::vector<std::thread> desks;
    for (int i = 0; i < 2; ++i)
      desks.emplace_back([&, i] {
        auto [ctx, release] = own();
        // Each thread binds its context before waiting, so both reach Link together and the time
        // taken to bind gives neither a head start.
        gate.arrive_and_wait();
        try {
          desk.Link(ctx, i == 0 ? first : second, ref);
          outcome[i] = "linked";
        } catch (const std::exception& e) {
          // Only the expected refusal keeps its bare text; any other error gets a prefix that
          // fails the comparisons below.
          outcome[i] = is(e, ErrABHALinked) ? e.what() : std::string("unexpected: ") + e.what();
        }
        release();
      });
    for (auto& t : desks) t.join();
    // If neither desk linked, this picks 1 and the next check fails, printing both outcomes.
    int winner = outcome[0] == "linked" ? 0 : 1;
    EXPECT_EQ(outcome[winner], "linked") << outcome[0] << " / " << outcome[1];
    // The loser is told the winner's patient code: when desk 0 wins, desk 1 must read P-000001.
    EXPECT_EQ(outcome[1 - winner],
              fmt::format("this ABHA is already linked to another patient (P-00000{})", winner + 1));
    // Checks the rows as well as the answers: one patient holds the number.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM patients WHERE abha_number = '{}'", p.number)), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, ABHALinkOnBoth, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
