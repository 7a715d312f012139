// The request's one connection: held across its statements and given back however it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "http/clinic.hpp"
#include "http/middleware.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "unit/store/support.hpp"

namespace sv::http {
namespace {

using namespace std::chrono_literals;

TEST(RequestConnection, IsHeldAcrossTheStatementsAndGivenBackOnEveryPath) {
  store::testing::TempDir dir;
  auto db = store::sqlite::Open(Ctx(), dir.file("r.db"));
  Deps deps;
  deps.DB = db.get();
  deps.Logger = Logger([](std::string_view) {});
  // Long enough to stop only a statement that never ends on its own.
  const char* endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n";
  struct Case {
    const char* name;
    int status;
    std::function<void(Request&, Response&)> rest;  // after the first two statements
  } cases[] = {
      {"answer", 204, [](Request&, Response& res) { res.writeHeader(204); }},
      {"refusal", 409, [](Request&, Response&) { throw refuse("not now", 409); }},
      {"fault", 500, [](Request&, Response&) { throw std::logic_error("a fault"); }},
      {"time-out", 504, [&](Request& req, Response&) { db->Exec(req.ctx, endless); }},
  };
  for (auto& c : cases) {
    int heldDuring = -1;
    Handler handler = [&](Request& req, Response& res) {
      db->Exec(req.ctx, "SELECT 1");
      db->Exec(req.ctx, "SELECT 2");
      heldDuring = db->pool().stats().inUse;
      c.rest(req, res);
    };
    // The order of the router's chains: the recoverer outside, the time-out inside.
    auto chain = recoverer(deps.Logger)(requestConnection(deps)(timeout(100ms)(handler)));
    Request req;
    Response res;
    chain(req, res);
    EXPECT_EQ(res.status(), c.status) << c.name;
    EXPECT_EQ(heldDuring, 1) << c.name;
    EXPECT_EQ(db->pool().stats().inUse, 0) << c.name;
  }
}

}  // namespace
}  // namespace sv::http
