// GET /api/health on an I/O thread: answered there only when the database pings without waiting.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "http/registry.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "unit/store/support.hpp"

namespace sv::http {
namespace {

// An I/O thread must not wait for a connection. With one free the handler answers at once; with
// none it writes nothing and leaves a continuation in onWorker for a worker thread to run.
TEST(Health, OnAnIOThreadItLeavesThePingToAWorkerWhenNoConnectionIsFree) {
  store::testing::TempDir dir;
  auto db = store::sqlite::Open(Ctx(), dir.file("h.db"));
  Deps deps;
  deps.DB = db.get();
  deps.Logger = Logger([](std::string_view) {});
  Registry registry;
  addFrameHandlers(registry);
  auto health = registry.at("healthHandler")(deps);
  auto status = [](const Response& res) { return boost::json::parse(res.body()).at("status").as_string(); };

  Request req;
  req.ioThread = true;
  Response now;
  health(req, now);
  EXPECT_EQ(now.status(), 200);
  EXPECT_EQ(status(now), "ok");
  EXPECT_FALSE(now.onWorker);

  std::vector<std::shared_ptr<store::Reserved>> taken;
  // Takes every connection the pool can have, so the ping would have to wait.
  for (int i = 0; i < store::sqlite::PoolSize; ++i) taken.push_back(db->reserve(Ctx()));
  Response later;
  health(req, later);
  EXPECT_FALSE(later.written());
  ASSERT_TRUE(later.onWorker);
  // The continuation needs a connection for its ping, so they must be given back before it runs.
  taken.clear();
  later.onWorker(later);
  EXPECT_EQ(later.status(), 200);
  EXPECT_EQ(status(later), "ok");

  // A database file gone: "degraded", whichever thread finds it.
  std::filesystem::remove(dir.file("h.db"));
  for (bool io : {true, false}) {
    req.ioThread = io;
    Response res;
    health(req, res);
    // On the I/O thread either path is accepted, so a deferred answer is completed here before it
    // is checked.
    if (res.onWorker) res.onWorker(res);
    EXPECT_EQ(res.status(), 503) << io;
    EXPECT_EQ(status(res), "degraded") << io;
  }
}

}  // namespace
}  // namespace sv::http
