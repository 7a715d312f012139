/*
 * Exercises route matching, middleware layering, body limits and early checks by passing requests
 * through a Router in memory. Routes are registered first, then handler() or checks() gives one
 * Handler, which serve calls with a parsed request and a new Response. Handlers made by named echo
 * their name and path parameters, so a body shows which route won and what it captured. Middleware
 * has to be added before the routes it should wrap, and several tests depend on that order.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/error.hpp"
#include "http/middleware.hpp"

namespace sv::http {
namespace {

// Captures the name by value because the handler outlives this call. For /patients/12 the body is
// "patient id=12"; a route without parameters answers its bare name.
Handler named(std::string name) {
  return [name](Request& req, Response& res) {
    std::string body = name;
    for (auto& [k, v] : req.params) body += " " + k + "=" + v;
    res.setBody(body);
  };
}

Response serve(const Handler& h, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning void.
  EXPECT_TRUE(req.parseTarget());
  Response res;
  h(req, res);
  return res;
}

// The routes overlap on purpose. /patients/{id} is registered before /patients/by-phone, so a
// fixed segment that wins cannot owe it to having come first.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text "spa" marks this fallback, which lets a test tell it from a 404 produced elsewhere.
    r.notFound([](Request&, Response& res) {
      res.writeHeader(404);
      res.write("spa");
    });
    auto api = r.mount("/api");
    api.get("/patients/{id}", named("patient"));
    api.get("/patients/by-phone", named("by-phone"));
    api.get("/patients/charges", named("charges"));
    api.get("/radiology/{id}", named("study"));
    api.get("/radiology/register", named("register"));
    api.get("/radiology/register.csv", named("register-csv"));
    api.get("/bills/{id}.pdf", named("bill-pdf"));
    api.get("/bills/{id}", named("bill"));
    api.post("/auth/signin", named("signin"));
    api.get("/a/{x}/c", named("param-then-c"));
    api.get("/a/b/d", named("fixed-b-d"));
    api.post("/orders/{id}/start", named("start"));
    api.get("/orders/{id}/start", named("start-get"));
    // Taken last, once the fallback and all the routes are in place.
    h = r.handler();
  }
  Router r;
  Handler h;
};

// A suffix pattern needs something before its suffix: 42.pdf gives id=42 to the PDF route, but
// .pdf alone falls through to the plain parameter as id=.pdf. Captured values arrive
// percent-decoded, so Ram%20Lal becomes "Ram Lal".
TEST_F(RouterTest, MatchesFixedBeforeParametersAndSuffixes) {
  struct Case {
    const char *method, *target, *body;
  } cases[] = {
      {"GET", "/api/patients/12", "patient id=12"},
      {"GET", "/api/patients/by-phone", "by-phone"},
      {"GET", "/api/patients/charges", "charges"},
      {"GET", "/api/radiology/register", "register"},
      {"GET", "/api/radiology/register.csv", "register-csv"},
      {"GET", "/api/radiology/7", "study id=7"},
      {"GET", "/api/bills/42.pdf", "bill-pdf id=42"},
      {"GET", "/api/bills/42", "bill id=42"},
      {"GET", "/api/bills/.pdf", "bill id=.pdf"},
      {"GET", "/api/a/b/c", "param-then-c x=b"},  // the fixed "b" leads nowhere, so the parameter is tried
      {"GET", "/api/a/b/d", "fixed-b-d"},
      {"GET", "/api/patients/Ram%20Lal", "patient id=Ram Lal"},
      {"POST", "/api/orders/5/start", "start id=5"},
      {"GET", "/api/orders/5/start", "start-get id=5"},
  };
  for (auto& c : cases) {
    auto res = serve(h, c.method, c.target);
    EXPECT_EQ(res.status(), 200) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
}

// A known path with the wrong method must not reach the fallback, which would have written "spa".
// HEAD is not served by a GET route, and Allow names each method the path has, here in the order
// they were registered.
TEST_F(RouterTest, WrongMethodIs405WithAllowAndNoBody) {
  struct Case {
    const char *method, *target, *allow;
  } cases[] = {
      {"GET", "/api/auth/signin", "POST"},
      {"HEAD", "/api/patients/3", "GET"},
      {"DELETE", "/api/orders/1/start", "POST, GET"},
  };
  for (auto& c : cases) {
    auto res = serve(h, c.method, c.target);
    EXPECT_EQ(res.status(), 405) << c.target;
    EXPECT_EQ(res.headers.get("Allow").value_or(""), c.allow) << c.target;
    EXPECT_TRUE(res.body().empty());
  }
}

TEST_F(RouterTest, UnmatchedPathsGoToNotFound) {
  // The mount point alone is no route, and the prefix is required. The trailing slash leaves an
  // empty segment, which cannot fill {id}.
  for (auto target : {"/api/nothing", "/api", "/patients/12", "/api/patients/12/extra", "/api/patients/"}) {
    auto res = serve(h, "GET", target);
    EXPECT_EQ(res.status(), 404) << target;
    EXPECT_EQ(res.body(), "spa") << target;
  }
}

// Records the name before calling next, so the trail reads from the outermost layer inwards. The
// trail is held by reference and must outlive each handler built from this, while name and next
// are copied into the closures.
Middleware tag(std::vector<std::string>& trail, std::string name) {
  return [&trail, name](Handler next) -> Handler {
    return [&trail, name, next](Request& req, Response& res) {
      trail.push_back(name);
      next(req, res);
    };
  };
}

TEST(Router, MiddlewareWrapsInOrderAndGroupsStayApart) {
  std::vector<std::string> trail;
  Router r;
  r.use(tag(trail, "root1"));
  r.use(tag(trail, "root2"));
  auto api = r.mount("/api");
  auto pub = api.group();
  pub.use(tag(trail, "public"));
  pub.get("/health", named("health"));
  auto signedIn = api.group();
  signedIn.use(tag(trail, "auth"));
  // A nested group starts from its parent's layers, so /lab/verify passes "auth" before "perm".
  auto perm = signedIn.group();
  perm.use(tag(trail, "perm"));
  perm.get("/lab/verify", named("verify"));
  signedIn.get("/me", named("me"));
  signedIn.use(tag(trail, "late"));  // wraps only what is registered after it
  signedIn.get("/late", named("late"));
  // At this point the root refuses further middleware, whereas the signedIn group could still take
  // "late" after its first route.
  EXPECT_THROW(r.use(tag(trail, "too late")), Error);
  auto h = r.handler();

  struct Case {
    const char* target;
    std::vector<std::string> trail;
  } cases[] = {
      {"/api/health", {"root1", "root2", "public"}},
      {"/api/lab/verify", {"root1", "root2", "auth", "perm"}},
      {"/api/me", {"root1", "root2", "auth"}},
      {"/api/late", {"root1", "root2", "auth", "late"}},
      {"/api/nowhere", {"root1", "root2"}},  // not-found runs the root chain only
  };
  for (auto& c : cases) {
    // The handlers keep appending to the one shared vector, so it is emptied before each request.
    trail.clear();
    serve(h, "GET", c.target);
    EXPECT_EQ(trail, c.trail) << c.target;
  }
}

TEST_F(RouterTest, PathsDeeperThanAnyRouteGoToNotFound) {
  std::string deep = "/api";
  // Makes a path of 41 segments, far deeper than the routes above, which must end in an ordinary
  // 404.
  for (int i = 0; i < 40; ++i) deep += "/patients";
  auto res = serve(h, "GET", deep);
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.body(), "spa");

  Router r;
  std::string tooDeep;
  // Seventeen segments are already too many for a route, and the refusal comes at registration,
  // not when a request arrives.
  for (int i = 0; i < 17; ++i) tooDeep += "/x";
  EXPECT_THROW(r.get(tooDeep, named("never")), Error);
}

// The second registration throws; it neither replaces the first handler nor is silently ignored.
TEST(Router, RefusesDuplicateRoutes) {
  Router r;
  r.get("/x", named("a"));
  EXPECT_THROW(r.get("/x", named("b")), Error);
}

TEST(Middleware, TimeoutAnswers504OnlyWhenNothingWasWritten) {
  using namespace std::chrono_literals;
  // The slow handlers below sleep 40 ms against a limit of 20 ms, so they are past their deadline
  // when they wake.
  auto run = [](Handler inner) {
    Router r;
    r.use(timeout(20ms));
    r.get("/x", std::move(inner));
    return serve(r.handler(), "GET", "/x");
  };
  // The handler can see its deadline through the context. It returns without writing, so the
  // middleware supplies the 504.
  auto slowSilent = run([](Request& req, Response&) {
    EXPECT_TRUE(req.ctx.deadline().has_value());
    std::this_thread::sleep_for(40ms);
  });
  EXPECT_EQ(slowSilent.status(), 504);
  EXPECT_TRUE(slowSilent.body().empty());

  // The handler is not cut off at the limit: it wakes, writes its body, and that answer is kept
  // with its 200.
  auto slowAnswered = run([](Request&, Response& res) {
    std::this_thread::sleep_for(40ms);
    res.setBody("late but whole");
  });
  EXPECT_EQ(slowAnswered.status(), 200);
  EXPECT_EQ(slowAnswered.body(), "late but whole");

  // check throws once the deadline has passed. No recoverer is installed here, so timeout itself
  // has to turn the exception into a 504.
  auto slowFailed = run([](Request& req, Response&) {
    std::this_thread::sleep_for(40ms);
    req.ctx.check();  // the next database call would fail like this
  });
  EXPECT_EQ(slowFailed.status(), 504);

  // Writing nothing is no failure in itself; within the limit the default 200 stands.
  auto quick = run([](Request&, Response&) {});
  EXPECT_EQ(quick.status(), 200);
}

TEST(Middleware, RecovererTurnsFaultsInto500AndErrorsIntoAnswers) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  Router r;
  r.use(recoverer(log));
  // Sets a header and writes part of a body before throwing, so the assertions can prove that both
  // are discarded in favour of a bare 500.
  r.get("/fault", [](Request&, Response& res) {
    res.headers.set("Content-Type", "text/plain");
    res.write("half");
    throw std::logic_error("index out of range");
  });
  // An Error, unlike the logic_error above, is answered with the JSON sentence and status that
  // belong to it.
  r.get("/missing", [](Request&, Response&) { throw wrap(Error(ErrNotFound), "reading bill 4"); });
  auto h = r.handler();
  auto fault = serve(h, "GET", "/fault");
  EXPECT_EQ(fault.status(), 500);
  EXPECT_TRUE(fault.body().empty());
  EXPECT_FALSE(fault.headers.get("Content-Type"));
  auto missing = serve(h, "GET", "/missing");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"That record no longer exists.\"}\n");

  // Built by hand because serve cannot add a header. The fault is the same, but the "half" already
  // written must stay as it was.
  Request up;
  up.method = "GET";
  up.target = "/fault";
  up.parseTarget();
  up.headers.add("Connection", "Upgrade");
  Response upRes;
  h(up, upRes);
  EXPECT_TRUE(upRes.body() == "half");  // nothing more is written on a websocket upgrade
}

// GET /x sent with the client's own request id.
Response serveAs(const Handler& h, std::string_view requestId) {
  Request req;
  req.method = "GET";
  req.target = "/x";
  req.parseTarget();
  req.headers.add("X-Request-Id", requestId);
  Response res;
  h(req, res);
  return res;
}

TEST(Middleware, RequestIDKeepsTheClientsOrCounts) {
  Router r;
  r.use(requestID());
  r.get("/x", [](Request& req, Response& res) { res.setBody(req.ctx.requestId()); });
  auto h = r.handler();
  EXPECT_EQ(serveAs(h, "abc-1").body(), "abc-1");
  // The earlier request brought its own id and used up no number, so this one is still counted as
  // 1. Generated ids share everything but their last six characters: a common prefix, a hyphen,
  // then the count.
  auto a = std::string(serve(h, "GET", "/x").body());
  auto b = std::string(serve(h, "GET", "/x").body());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, a.size() - 6), b.substr(0, b.size() - 6));
  EXPECT_EQ(a.substr(a.size() - 7, 1), "-");
  // Counted from one, with at least six digits.
  EXPECT_TRUE(a.ends_with("-000001")) << a;
  EXPECT_TRUE(b.ends_with("-000002")) << b;
}

TEST(Middleware, EveryLineWrittenWhileServingCarriesTheRequestsID) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  Router r;
  // Placed outside recoverer, so the id is still in force when the failure is caught and logged.
  r.use(requestID());
  r.use(recoverer(log));
  // The handler logs without naming the id, so the logger has to pick it up from the request being
  // served. Once that request is over, the later info line must carry none.
  r.get("/x", [&](Request&, Response&) {
    log.warn("a handler's own line");
    throw Error("the database went away");  // answered by respond, which logs it
  });
  EXPECT_EQ(serveAs(r.handler(), "abc-1").status(), 500);
  log.info("between requests");
  // Fatal, because the checks below index into the vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=\"a handler's own line\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" request_id=abc-1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("msg=\"request failed\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" request_id=abc-1\n"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("request_id"), std::string::npos) << lines[2];
}

// The server reads a body against the limit of the route its header names, before any
// handler runs: the lookup must find that route as dispatch would, parameters and all.
TEST(RouterBodyLimits, FollowTheRouteTheRequestWillReach) {
  Router r;
  auto api = r.mount("/api");
  // The first value is the limit in bytes, 8 << 20 being 8,388,608, and the second is the refuse
  // flag. The note route gives neither and gets the defaults.
  api.handle("POST", "/uploads", named("upload"), {8 << 20, true});
  api.handle("POST", "/orders/{id}/report", named("report"), {25 << 20, false});
  api.handle("POST", "/orders/{id}/note", named("note"));
  api.get("/uploads", named("list"));
  // The lookup takes a bare method and path and always returns a limit: with no matching route it
  // falls back to MaxJSONBody and false.
  auto limits = r.bodyLimits();
  struct Case {
    std::string method, path;
    std::size_t bytes;
    bool refuse;
  } cases[] = {
      {"POST", "/api/uploads", 8 << 20, true},
      {"POST", "/api/orders/7/report", 25 << 20, false},
      {"POST", "/api/orders/7/note", MaxJSONBody, false},
      {"GET", "/api/uploads", MaxJSONBody, false},    // another method of the same path
      {"PUT", "/api/uploads", MaxJSONBody, false},    // a method no route has
      {"POST", "/api/nowhere", MaxJSONBody, false},   // no route at all
      {"POST", "not a path", MaxJSONBody, false},
  };
  for (auto& c : cases) {
    auto l = limits(c.method, c.path);
    EXPECT_EQ(l.bytes, c.bytes) << c.method << " " << c.path;
    EXPECT_EQ(l.refuse, c.refuse) << c.method << " " << c.path;
  }
}

// A route's check runs inside its group's middleware and the root's, on the route the request
// will reach with its parameters; a route without one passes untouched.
TEST(RouterChecks, RunTheMatchedRoutesCheckInsideItsLayers) {
  Router r;
  r.use([](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      // Set before next is called, so the header is present even when an inner layer stops the
      // request.
      res.headers.set("X-Root", "1");
      next(req, res);
    };
  });
  auto guarded = r.group();
  guarded.use([](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      // Returning without calling next keeps the check from running for a request that has no key.
      if (!req.headers.get("Authorization")) return res.writeHeader(401);
      next(req, res);
    };
  });
  // The last argument is the route's check. Its name differs from the handler's, so the body shows
  // which of the two ran.
  guarded.handle("POST", "/api/items/{id}/file", named("file"), {8 << 20, true}, named("check"));
  guarded.handle("POST", "/api/items", named("items"));
  auto limits = r.bodyLimits();
  EXPECT_TRUE(limits("POST", "/api/items/7/file").checked);
  EXPECT_FALSE(limits("POST", "/api/items").checked);
  EXPECT_FALSE(limits("GET", "/api/items/7/file").checked);

  auto checks = r.checks();
  auto keyless = serve(checks, "POST", "/api/items/7/file");
  EXPECT_EQ(keyless.status(), 401);
  EXPECT_EQ(keyless.field("X-Root"), std::optional<std::string_view>("1"));
  Request req;
  req.method = "POST";
  req.target = "/api/items/7/file";
  ASSERT_TRUE(req.parseTarget());
  req.headers.set("Authorization", "k");
  Response res;
  checks(req, res);
  // Only the check ran; had the route's own handler been called, the body would be "file id=7".
  EXPECT_EQ(res.body(), "check id=7");
  // Neither request carries a key, yet /api/items gets no 401 here: without a check on the route,
  // its guard is not run at this stage.
  for (auto target : {"/api/items", "/api/nowhere"})
    EXPECT_FALSE(serve(checks, "POST", target).written()) << target;
}

}  // namespace
}  // namespace sv::http
