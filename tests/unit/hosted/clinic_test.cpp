// Binding requests to their clinic, through the middleware and the handlers' helpers, on the real
// PostgreSQL with row-level security applying.
#include "http/clinic.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/middleware.hpp"
#include "http/security.hpp"
#include "store/binding.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/refusing_tenant.hpp"
#include "unit/store/pg.hpp"
#include "unit/store/support.hpp"

namespace sv::http {
namespace {

using namespace std::chrono_literals;
using store::testing::throwsKind;

// The tests insert their sessions straight into the table instead of signing in with a password,
// so this only fills the argument that Register takes.
constexpr const char* kHash = "$2b$10$abcdefghijklmnopqrstuuA7xNkJxEr5w9Gc4nYvPqu1N8wTb0b2m";

// What a handler saw of its request.
struct Seen {
  // Also reused by serveHeld, which overwrites it with whether exactly one connection was in use
  // while the handler ran.
  bool ran = false;
  // Empty when ClinicOf finds no clinic on the request, which is how the tests recognise an
  // unbound one.
  std::optional<std::int64_t> clinic;
  // A NULL and an empty setting both end up as "" here, so "" means that the connection carries no
  // clinic.
  std::string setting;
  std::vector<std::string> settings;  // the clinic's settings it can read
};

// Two clinics are registered, each with an owner and a live session, and A has a lapsed session
// besides. The helpers run a request through the middleware, record what its handler could read,
// and then look at the connections left in the pool for a clinic that stayed behind.
class ClinicBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(urls);
    hosted = std::make_unique<store::testing::HostedDatabase>(urls);
    deps.Config.Edition = config::Edition::SaaS;
    deps.DB = hosted->db.get();
    // Log lines are collected so that a test can tell a failure that is logged from an ordinary
    // signed-out request that is not.
    deps.Logger = Logger([this](std::string_view l) { lines.emplace_back(l); });
    // Register gives the clinic's id and its owner's staff id. The name given here is what the
    // recorder later reads back as brand.hospital_name, so it identifies whose rows a request
    // could see.
    std::tie(a, ownerA) = store::Register(ctx, db(), "Clinic A", "", "a@example.in", kHash);
    std::tie(b, ownerB) = store::Register(ctx, db(), "Clinic B", "", "b@example.in", kHash);
    session(a, ownerA, "cookie-a", "CURRENT_TIMESTAMP + INTERVAL '1 hour'");
    session(b, ownerB, "cookie-b", "CURRENT_TIMESTAMP + INTERVAL '1 hour'");
    // Already lapsed by a second when it is inserted, so no test has to wait for an expiry.
    session(a, ownerA, "cookie-old", "CURRENT_TIMESTAMP - INTERVAL '1 second'");
  }
  store::DB& db() { return *hosted->db; }
  // The insert runs under a binding to the clinic because row-level security applies to this
  // connection as well. The binding travels in the context that Bind returns, so the statement
  // must use that one and not the fixture's ctx, and release gives the connection back.
  void session(std::int64_t clinic, std::int64_t staff, const std::string& token, const std::string& expiry) {
    auto [c, release] = db().Bind(ctx, clinic);
    // The expiry is an SQL expression and has to be spliced into the text, since a bound parameter
    // would arrive as a plain value. The token is stored hashed, while the cookie carries it as it
    // is.
    db().Exec(c, "INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, " + expiry + ")", auth::TokenHash(token), staff);
    release();
  }
  // An empty token leaves the Cookie header out altogether. A cookie that is present with an empty
  // value is a different case, which a test has to set by hand.
  static Request withCookie(const std::string& token) {
    Request req;
    req.method = "GET";
    req.target = req.path = "/api/auth/me";
    if (!token.empty()) req.headers.set("Cookie", std::string(SessionCookieName) + "=" + token);
    return req;
  }
  // A handler that records what it saw.
  Handler recorder(Seen& seen) {
    // The returned handler writes through a reference, so the Seen must outlive the call. It reads
    // everything through req.ctx, because that context decides which connection, and so which
    // clinic, a query gets.
    return [this, &seen](Request& req, Response& res) {
      seen.ran = true;
      seen.clinic = ClinicOf(req);
      std::optional<std::string> v;
      // The second argument makes PostgreSQL answer NULL for a setting that was never set, where
      // it would otherwise raise an error. That is why the value is scanned into an optional.
      db().QueryRow(req.ctx, "SELECT current_setting('sorvantile.clinic_id', true)").scan(v);
      seen.setting = v.value_or("");
      // The query names no clinic on purpose. Whatever limits its rows is the database's row-level
      // security, so a bound request gets one name and an unbound one gets none.
      for (auto rows = db().Query(req.ctx, "SELECT value FROM settings WHERE key = 'brand.hospital_name'"); rows.next();)
        seen.settings.push_back(rows.get<std::string>(0));
      res.writeHeader(204);
    };
  }
  // Only the clinic middleware is put around the recorder. The status and body are kept in the
  // fixture, and a Seen whose ran is still false means that the middleware answered by itself.
  Seen serve(Request req) {
    Seen seen;
    Response res;
    withClinic(deps)(recorder(seen))(req, res);
    status = res.status();
    body = std::string(res.body());
    return seen;
  }
  // The clinic setting of every connection the pool holds now.
  std::vector<std::string> poolSettings() {
    // All idle connections are held at the same time, so that each reserve has to give a different
    // one. Giving each back before taking the next could inspect the same connection repeatedly.
    // They return to the pool when this vector goes out of scope.
    std::vector<std::shared_ptr<store::Reserved>> all;
    // Counted before the loop, because each reserve takes a connection out of the idle ones.
    int idle = db().pool().stats().idle;
    for (int i = 0; i < idle; ++i) all.push_back(db().reserve(ctx));
    std::vector<std::string> out;
    for (auto& c : all) {
      std::optional<std::string> v;
      c->QueryRow(ctx, "SELECT current_setting('sorvantile.clinic_id', true)").scan(v);
      out.push_back(v.value_or(""));
    }
    return out;
  }

  std::unique_ptr<store::testing::HostedDatabase> hosted;
  Deps deps;
  std::vector<std::string> lines;
  Ctx ctx;
  std::int64_t a = 0, b = 0, ownerA = 0, ownerB = 0;
  int status = 0;
  std::string body;
};

TEST_F(ClinicBindingTest, ARequestWithAClinicsCookieRunsBoundToItAndGivesItsConnectionBackClear) {
  auto seen = serve(withCookie("cookie-a"));
  ASSERT_TRUE(seen.ran);
  EXPECT_EQ(seen.clinic, a);
  EXPECT_EQ(seen.setting, std::to_string(a));
  EXPECT_EQ(seen.settings, std::vector<std::string>{"Clinic A"});  // B's rows are not there for it
  EXPECT_EQ(status, 204);
  auto stats = db().pool().stats();
  EXPECT_EQ(stats.inUse, 0);
  // Without an idle connection the loop below would check nothing and still pass.
  ASSERT_GT(stats.idle, 0);
  for (auto& s : poolSettings()) EXPECT_EQ(s, "");
}

// A missing cookie, a lapsed session and an unknown token are treated alike: the handler runs, but
// without a clinic and without rows. Refusing such a caller is left to requireAuth.
TEST_F(ClinicBindingTest, ARequestWithoutALiveSessionRunsUnbound) {
  for (std::string token : {"", "cookie-old", "no-such-cookie"}) {
    auto seen = serve(withCookie(token));
    ASSERT_TRUE(seen.ran) << token;
    EXPECT_FALSE(seen.clinic) << token;
    EXPECT_EQ(seen.setting, "") << token;
    EXPECT_TRUE(seen.settings.empty()) << token;
  }
  auto req = withCookie("");
  req.headers.set("Cookie", std::string(SessionCookieName) + "=");
  EXPECT_FALSE(serve(req).clinic);
  EXPECT_TRUE(lines.empty());  // none of this is logged
}

// The exception leaves the middleware unchanged, and by the time the caller catches it the
// connection is back in the pool with its clinic cleared.
TEST_F(ClinicBindingTest, AHandlerThatFaultsStillGivesTheConnectionBack) {
  auto req = withCookie("cookie-b");
  Response res;
  auto chain = withClinic(deps)([](Request&, Response&) { throw std::logic_error("fault"); });
  EXPECT_THROW(chain(req, res), std::logic_error);
  EXPECT_EQ(db().pool().stats().inUse, 0);
  for (auto& s : poolSettings()) EXPECT_EQ(s, "");
}

TEST_F(ClinicBindingTest, ABindThatFailsAnswers503AndTheHandlerDoesNotRun) {
  // This second store reaches the same database with a pool of its own, but its tenant refuses to
  // bind. The cookie is a live one, so the refusal is what makes the request fail.
  auto refusing = store::New(std::make_unique<store::Pool>(store::postgres::NewConnector(hosted->pg.appURL()), store::PoolLimits{}),
                             std::make_unique<test::RefusingTenant>());
  deps.DB = refusing.get();
  auto seen = serve(withCookie("cookie-a"));
  EXPECT_FALSE(seen.ran);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, "{\"error\":\"The clinic could not be reached. Try again.\"}\n");
  // The one log line carries the cause, while the body above gives the caller only a general
  // sentence.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not bind the request to a clinic"), std::string::npos);
  EXPECT_NE(lines[0].find("refused by the test"), std::string::npos);
  // Asked of the refusing store's own pool, since db() still means the fixture's store.
  EXPECT_EQ(refusing->pool().stats().inUse, 0);
}

// The session cannot be looked up at all: that is the database failing, not a signed-out caller.
TEST_F(ClinicBindingTest, ADatabaseThatCannotBeReachedAnswers503NotAnEndedSession) {
  // Port 1 is not expected to have a server, and connect_timeout=2 limits an attempt to about two
  // seconds.
  auto unreachable = store::New(
      std::make_unique<store::Pool>(store::postgres::NewConnector("postgresql://sv_app@127.0.0.1:1/none?connect_timeout=2"),
                                    store::PoolLimits{}),
      std::make_unique<store::postgres::Dialect>());
  deps.DB = unreachable.get();
  auto seen = serve(withCookie("cookie-a"));
  EXPECT_FALSE(seen.ran);
  EXPECT_EQ(status, 503);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not bind the request to a clinic"), std::string::npos);
}

TEST_F(ClinicBindingTest, AHandlerBindsAgainToTheClinicOfAnAddressAndBothAreReleased) {
  // Signing in to B while the browser still holds A's cookie.
  Seen inner;
  Response res;
  auto req = withCookie("cookie-a");
  withClinic(deps)([&](Request& r, Response& w) {
    EXPECT_EQ(ClinicOf(r), a);
    auto clinic = clinicForEmail(deps, r, "  B@Example.IN ");
    EXPECT_EQ(clinic, b);
    // The second binding changes the context of the same request, so the recorder below, given the
    // same r, sees B although the cookie is A's.
    auto release = bindTo(deps, r, clinic);
    recorder(inner)(r, w);
    // A's connection stays held beneath B's, hence two. The handler releases B's itself, and A's
    // goes back when the middleware returns.
    EXPECT_EQ(db().pool().stats().inUse, 2);
    release();
  })(req, res);
  EXPECT_EQ(inner.clinic, b);
  EXPECT_EQ(inner.settings, std::vector<std::string>{"Clinic B"});
  EXPECT_EQ(db().pool().stats().inUse, 0);
  for (auto& s : poolSettings()) EXPECT_EQ(s, "");
  // The request keeps its given-back binding: nothing more of it runs, and never unbound.
  EXPECT_TRUE(throwsKind([&] { db().Exec(req.ctx, "SELECT 1"); }, store::ErrConnDone));
  // The first request's context is spent by now, so a lookup on it would fail for that reason and
  // not because the address is unknown.
  Request fresh;
  EXPECT_TRUE(throwsKind([&] { clinicForEmail(deps, fresh, "nobody@example.in"); }, store::ErrNoRows));
}

// Connections are shared out again after use, so a clinic left on one would show its rows to
// whoever gets it next. The test first reuses connections in sequence and then runs other requests
// while A's is still held.
TEST_F(ClinicBindingTest, AHeldConnectionNeverCarriesAnotherClinicsBinding) {
  // The router's order: the request's connection, then the clinic binding.
  auto serveHeld = [&](Request req, std::function<void()> during = {}) {
    // Local to each call and returned by value, because the nested calls below run while the outer
    // request is still inside its handler.
    Seen seen;
    Response res;
    requestConnection(deps)(withClinic(deps)([&](Request& r, Response& w) {
      recorder(seen)(r, w);
      seen.ran = db().pool().stats().inUse == 1;  // the binding took the held connection over
      if (during) during();
    }))(req, res);
    return seen;
  };
  // Two connections are enough for A's request and one more. A third cannot open, so the other
  // threads have to share the single connection that A does not hold.
  db().pool().setMaxOpen(2);
  // The order puts unbound requests after bound ones and B after A, so that a clinic left over
  // from the request before would show up in the next one's setting.
  for (auto token : {"cookie-a", "", "cookie-b", "no-such-cookie", "cookie-a"}) {
    auto seen = serveHeld(withCookie(token));
    EXPECT_TRUE(seen.ran) << token;
    std::string want = std::string(token) == "cookie-a" ? std::to_string(a) : std::string(token) == "cookie-b" ? std::to_string(b) : "";
    EXPECT_EQ(seen.setting, want) << token;
    EXPECT_EQ(db().pool().stats().inUse, 0) << token;
  }
  // While A's request holds its bound connection, requests on other threads get the other one,
  // never A's.
  Seen unbound, other;
  serveHeld(withCookie("cookie-a"), [&] {
    // Each thread is joined before the next starts, so both fit on the one free connection. Their
    // ran comes out false, as two connections are then in use, and is therefore not checked.
    std::thread([&] { unbound = serveHeld(withCookie("")); }).join();
    std::thread([&] { other = serveHeld(withCookie("cookie-b")); }).join();
  });
  EXPECT_EQ(unbound.setting, "");
  EXPECT_TRUE(unbound.settings.empty());
  EXPECT_EQ(other.setting, std::to_string(b));
  EXPECT_EQ(other.settings, std::vector<std::string>{"Clinic B"});
  EXPECT_EQ(db().pool().stats().inUse, 0);
  for (auto& s : poolSettings()) EXPECT_EQ(s, "");
}

TEST_F(ClinicBindingTest, ABoundRequestGivesItsClearedConnectionBackOnEveryPath) {
  struct Case {
    const char* name;
    int status;
    std::function<void(Request&, Response&)> rest;  // after a bound read
  } cases[] = {
      {"answer", 204, [](Request&, Response& res) { res.writeHeader(204); }},
      {"refusal", 409, [](Request&, Response&) { throw refuse("not now", 409); }},
      {"fault", 500, [](Request&, Response&) { throw std::logic_error("a fault"); }},
      {"time-out", 504, [this](Request& req, Response&) { db().Exec(req.ctx, "SELECT pg_sleep(30)"); }},
  };
  // One connection, so that every request after the first reuses the one the last request bound.
  db().pool().setMaxOpen(1);
  // Each way of ending runs for A and then for B on the same connection, so a clinic that survived
  // the first request would appear in the second.
  for (auto& c : cases) {
    for (auto token : {"cookie-a", "cookie-b"}) {
      std::string seen;
      Handler handler = [&](Request& req, Response& res) {
        std::optional<std::string> v;
        db().QueryRow(req.ctx, "SELECT current_setting('sorvantile.clinic_id', true)").scan(v);
        // Recorded before the case's ending runs, so even a request that throws or times out has
        // shown that it was bound.
        seen = v.value_or("");
        c.rest(req, res);
      };
      // The router's order: the recoverer outside, the time-out innermost.
      auto chain = recoverer(deps.Logger)(requestConnection(deps)(withClinic(deps)(timeout(200ms)(handler))));
      Response res;
      auto req = withCookie(token);
      chain(req, res);
      EXPECT_EQ(res.status(), c.status) << c.name << " " << token;
      EXPECT_EQ(seen, std::to_string(std::string(token) == "cookie-a" ? a : b)) << c.name << " " << token;
      EXPECT_EQ(db().pool().stats().inUse, 0) << c.name << " " << token;
      // The next request on the reused connection, without a session, sees no clinic.
      Seen after = serve(withCookie(""));
      EXPECT_EQ(after.setting, "") << c.name << " " << token;
      EXPECT_TRUE(after.settings.empty()) << c.name << " " << token;
    }
  }
  EXPECT_EQ(db().pool().stats().open, 1);
}

// The session and the person's grants are read afresh by every request, also on the one
// connection that the person's last request bound and gave back: a grant taken away or a session
// ended in between counts at the very next request.
TEST_F(ClinicBindingTest, ATakenGrantOrAnEndedSessionCountsAtTheNextRequest) {
  auth::Service service(db());
  deps.Auth = &service;
  db().pool().setMaxOpen(1);
  // Gives the status and whether the handler found the grant. When requireAuth refuses the request
  // the handler does not run, and holds keeps its false.
  auto call = [&](const std::string& token) {
    bool holds = false;
    Handler h = [&](Request& req, Response& res) {
      holds = mustSession(req)->staff.permissions.contains("clinic.settings");
      res.writeHeader(204);
    };
    Response res;
    auto req = withCookie(token);
    requestConnection(deps)(withClinic(deps)(requireAuth(deps)(h)))(req, res);
    return std::pair{res.status(), holds};
  };
  EXPECT_EQ(call("cookie-a"), std::pair(204, true));
  auto [boundA, release] = db().Bind(ctx, a);
  db().Exec(boundA, "UPDATE staff SET role = 'receptionist' WHERE id = ?", ownerA);
  // The pool has a single connection, so the change must give it back before the next call can get
  // one.
  release();
  EXPECT_EQ(call("cookie-a"), std::pair(204, false));
  std::tie(boundA, release) = db().Bind(ctx, a);
  db().Exec(boundA, "DELETE FROM sessions WHERE token = ?", auth::TokenHash("cookie-a"));
  release();
  EXPECT_EQ(call("cookie-a").first, 401);
  // B's session and grants are untouched by what was done to A's, on the very same connection.
  EXPECT_EQ(call("cookie-b"), std::pair(204, true));
  EXPECT_EQ(db().pool().stats().open, 1);
}

// With the default configuration on SQLite the same calls do nothing: a cookie is ignored, and
// bindTo leaves the request's context alone even for an explicit clinic id.
TEST(ClinicEditionBinding, NeverBindsARequest) {
  store::testing::TempDir dir;
  auto db = store::sqlite::Open(Ctx(), dir.file("c.db"));
  Deps deps;
  deps.DB = db.get();
  Request req;
  req.headers.set("Cookie", std::string(SessionCookieName) + "=anything");
  bool ran = false;
  Response res;
  withClinic(deps)([&](Request& r, Response&) {
    ran = true;
    EXPECT_FALSE(ClinicOf(r));
  })(req, res);
  EXPECT_TRUE(ran);
  // What bindTo returns must be callable here too, so that a handler can release without asking
  // which edition it runs in.
  auto release = bindTo(deps, req, 7);
  release();
  EXPECT_FALSE(ClinicOf(req));
  EXPECT_EQ(req.ctx.binding(), nullptr);
  // The answer is 0 even though nobody is registered under the address. The hosted store throws
  // ErrNoRows for an unknown one.
  EXPECT_EQ(clinicForEmail(deps, req, "a@example.in"), 0);
}

}  // namespace
}  // namespace sv::http
