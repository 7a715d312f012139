// An agent's request admitted by its key, as the agent routes' guard sees it, around a handler
// that answers the agent it was admitted for; on both databases, and in the hosted edition bound
// to the key's clinic, where it sees none of another clinic's rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/clinic.hpp"
#include "http/deps.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/billing/billing.hpp"
#include "modules/connect/connect.hpp"
#include "modules/connect/handlers.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/outpatient/clinical.hpp"
#include "realtime/hub.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"
#include "support/refusing_tenant.hpp"

namespace sv::http {
namespace {

using test::Backend;

class AdmissionTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    const bool hostedEdition = GetParam() == Backend::Postgres;
    billing = std::make_unique<service::Billing>(*db, hub);
    clinical = std::make_unique<service::Clinical>(*db, hub, *billing);
    qc = std::make_unique<service::LabQC>(*db, hub, clock);
    analysers = std::make_unique<service::Analysers>(*db, hub, *clinical, *qc, clock, true, nullptr);
    connect = std::make_unique<service::Connect>(*db, *analysers, clock, hostedEdition);
    deps.Config.Edition = hostedEdition ? config::Edition::SaaS : config::Edition::Offline;
    deps.DB = db;
    deps.Connect = connect.get();
    deps.Logger = Logger([this](std::string_view l) { lines.emplace_back(l); });
    key = pair(bound, "Lab PC");
    agent = count("SELECT MAX(id) FROM connect_agents");
  }
  void TearDown() override {
    connect.reset();
    analysers.reset();
    BothDatabases::TearDown();
  }
  // A computer paired in the context's clinic: its key.
  std::string pair(const Ctx& on, const std::string& name) {
    auto code = connect->NewCode(on, staff).code;
    return connect->Pair(on, code, name, "windows", "1.0.0");
  }
  // The guard around a handler that answers the agent, the clinic and the agents it can see.
  Response serve(const std::optional<std::string>& authorization, const Deps& with) {
    Request req;
    req.method = "GET";
    req.target = req.path = "/api/connect/agent/config";
    if (authorization) req.headers.set("Authorization", *authorization);
    Response res;
    agentOnly(with)([this](Request& r, Response& w) {
      std::int64_t seen = -1;
      db->QueryRow(r.ctx, "SELECT COUNT(*) FROM connect_agents").scan(seen);
      w.writeHeader(200);
      w.write(std::to_string(agentOf(r)) + " " + std::to_string(ClinicOf(r).value_or(0)) + " " +
              std::to_string(seen));
    })(req, res);
    return res;
  }
  Response serve(const std::optional<std::string>& authorization) { return serve(authorization, deps); }
  std::string admitted() const {
    return std::to_string(agent) + " " + std::to_string(GetParam() == Backend::Postgres ? clinic : 0) + " 1";
  }

  test::FakeClock clock{"2026-08-08 08:14:55"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<service::Billing> billing;
  std::unique_ptr<service::Clinical> clinical;
  std::unique_ptr<service::LabQC> qc;
  std::unique_ptr<service::Analysers> analysers;
  std::unique_ptr<service::Connect> connect;
  Deps deps;
  std::vector<std::string> lines;
  std::string key;
  std::int64_t agent = 0;
};

const std::string kRefused =
    "{\"error\":\"this computer is not connected, or has been removed \u2014 connect it again with a new code\"}\n";

TEST_P(AdmissionTest, TheBearerKeyOrTheBareKeyIsAdmittedAndAnythingElseRefused) {
  struct Case {
    std::optional<std::string> header;
    int status;
  } cases[] = {
      {"Bearer " + key, 200},
      {"Bearer  " + key + " ", 200},  // trimmed after the prefix
      {key, 200},                     // a header without the prefix is the key itself
      {"bearer " + key, 401},         // the prefix in another case is part of the key
      {std::nullopt, 401},
      {"", 401},
      {"Bearer ", 401},
      {"Bearer " + std::string(64, 'a'), 401},
  };
  for (const auto& c : cases) {
    auto res = serve(c.header);
    EXPECT_EQ(res.status(), c.status) << c.header.value_or("(none)");
    EXPECT_EQ(std::string(res.body()), c.status == 200 ? admitted() : kRefused) << c.header.value_or("(none)");
  }
  EXPECT_EQ(db->pool().stats().inUse, GetParam() == Backend::Postgres ? 1 : 0);  // only the fixture's binding
}

TEST_P(AdmissionTest, ARemovedComputerIsRefusedAtOnce) {
  connect->RemoveAgent(bound, agent);
  EXPECT_EQ(serve("Bearer " + key).status(), 401);
  if (GetParam() == Backend::Postgres) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM connect_keys"), 0);  // its key names no clinic any more
  }
}

TEST_P(AdmissionTest, AHostedKeyIsBoundToItsClinicAndSeesNoneOfAnothers) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "one clinic per database";
  std::string other;
  otherClinic([&](const Ctx& b) {
    pair(b, "Front desk PC");
    other = pair(b, "Lab PC of B");
  });
  EXPECT_EQ(std::string(serve("Bearer " + key).body()), admitted());
  // B's key admits B's computer, bound to B, which sees B's two agents and not A's.
  std::int64_t b = 0, ofB = 0;
  hosted->super->QueryRow(ctx, "SELECT clinic_id, id FROM connect_agents WHERE name = 'Lab PC of B'").scan(b, ofB);
  EXPECT_EQ(std::string(serve("Bearer " + other).body()), std::to_string(ofB) + " " + std::to_string(b) + " 2");

  // A suspended clinic's keys admit nothing.
  db->Exec(ctx, "UPDATE clinics SET status = 'suspended' WHERE id <> ?", clinic);
  EXPECT_EQ(serve("Bearer " + other).status(), 401);
}

TEST_P(AdmissionTest, AKeyWhoseClinicCannotBeBoundAnswers503) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "the clinic edition binds nothing";
  auto refusing = store::New(
      std::make_unique<store::Pool>(store::postgres::NewConnector(hosted->pg.appURL()), store::PoolLimits{}),
      std::make_unique<test::RefusingTenant>());
  service::Connect over(*refusing, *analysers, clock, true);
  Deps with = deps;
  with.DB = refusing.get();
  with.Connect = &over;
  auto res = serve("Bearer " + key, with);
  EXPECT_EQ(res.status(), 503);
  EXPECT_EQ(std::string(res.body()), "{\"error\":\"Try again in a moment.\"}\n");
  EXPECT_EQ(refusing->pool().stats().inUse, 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, AdmissionTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::http
