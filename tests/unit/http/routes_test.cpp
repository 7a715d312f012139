#include "app/modules.hpp"
#include "http/routes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "auth/auth.hpp"
#include "core/random.hpp"
#include "core/time.hpp"
#include "http/registry.hpp"
#include "http/security.hpp"
#include "permission/catalogue.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/unbuilt_routes.hpp"

namespace sv::http {
namespace {

using namespace std::chrono_literals;

// A value for each parameter name, none of them equal to a fixed segment beside it.
std::string sample(std::string_view name) {
  if (name == "month") return "2026-05";
  if (name == "date") return "2026-05-04";
  if (name == "key") return "day-book";
  if (name == "kind") return "lab";
  return "7";
}

struct Concrete {
  std::string path;
  std::string params;  // "name=value;" for each parameter, in path order
};

Concrete concrete(std::string_view pattern) {
  Concrete c;
  while (!pattern.empty()) {
    auto open = pattern.find('{');
    c.path.append(pattern.substr(0, open));
    if (open == std::string_view::npos) break;
    auto close = pattern.find('}', open);
    auto name = pattern.substr(open + 1, close - open - 1);
    c.path += sample(name);
    c.params += std::string(name) + "=" + sample(name) + ";";
    pattern.remove_prefix(close + 1);
  }
  return c;
}

// Whether a pattern matches a path, segment by segment; a parameter takes a non-empty segment,
// "{id}.pdf" one that ends in ".pdf" with something before it.
bool matches(std::string_view pattern, std::string_view path) {
  auto next = [](std::string_view& s) {
    auto slash = s.find('/', 1);
    auto seg = s.substr(1, slash == std::string_view::npos ? slash : slash - 1);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    return seg;
  };
  while (!pattern.empty() && !path.empty()) {
    auto p = next(pattern), seg = next(path);
    if (p.starts_with('{')) {
      auto suffix = p.substr(p.find('}') + 1);
      if (seg.size() <= suffix.size() || !seg.ends_with(suffix)) return false;
    } else if (p != seg) {
      return false;
    }
  }
  return pattern.empty() && path.empty();
}

// What a probe handler answers: its constructor and argument, the parameters it was given, and
// the time limit it runs under (the 30 s one unless the route has its own), if any.
std::string probeBody(std::string_view handler, std::string_view arg, std::string_view params, bool limited,
                      std::chrono::seconds own = {}) {
  return std::string(handler) + "|" + std::string(arg) + "|" + std::string(params) + "|" +
         (limited ? fmt::format("{}s", own.count() ? own.count() : 30) : "no limit");
}

Handler probe(const Route& r, const Deps&) {
  return [handler = std::string(r.handler), arg = std::string(r.arg)](Request& req, Response& res) {
    std::string params;
    for (auto& [k, v] : req.params) params += k + "=" + v + ";";
    bool limited = false;
    std::chrono::seconds own{};
    if (auto d = req.ctx.deadline()) {
      // Up to the next five seconds, so that a slow machine still reads its limit.
      auto left = std::chrono::ceil<std::chrono::seconds>(*d - Ctx::Clock::now()).count();
      own = std::chrono::seconds((left + 4) / 5 * 5);
      limited = left > 0;
      if (own == 30s) own = {};
    }
    res.setBody(probeBody(handler, arg, params, limited, own));
  };
}

// Stands in for the device agent's key check.
Middleware agentKey(const Deps&) {
  return [](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      if (req.headers.get("Authorization") != std::optional<std::string_view>("Bearer agent-key")) {
        res.writeHeader(401);
        return;
      }
      next(req, res);
    };
  };
}

// Whether a session holding `key` with `scope` meets the entry.
bool meets(std::string_view entry, std::string_view key, std::string_view scope) {
  auto colon = entry.find(':');
  if (entry.substr(0, colon) != key) return false;
  return colon == std::string_view::npos || scope == "all" || entry.substr(colon + 1) == scope;
}

// Every catalogue key, each with the widest scope that meets no entry of `list`; keys that any
// scope would meet are left out.
std::map<std::string, std::string> allBut(const std::vector<std::string>& list) {
  std::map<std::string, std::string> out;
  for (auto& p : permission::permissionCatalogue()) {
    std::vector<std::string> scopes{"all"};
    for (auto& s : static_cast<const std::vector<std::string>&>(p.scopes))
      if (s != "all") scopes.push_back(s);
    for (auto& scope : scopes) {
      bool hit = false;
      for (auto& e : list) hit = hit || meets(e, p.key, scope);
      if (!hit) {
        out[p.key] = scope;
        break;
      }
    }
  }
  return out;
}

std::map<std::string, std::string> holding(std::initializer_list<std::string_view> entries) {
  std::map<std::string, std::string> out;
  auto g = permission::grants(entries);
  for (auto& [k, v] : g.map()) out[k] = v;
  return out;
}

class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-routes-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
    db = store::sqlite::Open(ctx, (dir / "sorvantile.db").string());
    store::sqlite::Migrate(ctx, *db);
    authService = std::make_unique<auth::Service>(*db);
    authService->WithLogger(Logger([](std::string_view) {}));
    deps.DB = db.get();
    deps.Auth = authService.get();
    deps.Logger = Logger([](std::string_view) {});
    deps.Config.RateLimitOff = true;
  }
  void TearDown() override {
    authService.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  Handler router(config::Edition edition, const HandlerMaker& make = probe, const GuardMaker& agent = agentKey) {
    deps.Config.Edition = edition;
    return buildRouter(deps, make, agent).handler();
  }

  // A session of a new person who holds exactly `grants`, through one role of the clinic's own.
  std::string session(const std::map<std::string, std::string>& grants, bool print = false) {
    std::string cacheKey = print ? "print:" : "";
    for (auto& [k, v] : grants) cacheKey += k + ":" + v + " ";
    if (auto it = sessions.find(cacheKey); it != sessions.end()) return it->second;
    auto n = std::to_string(sessions.size());
    auto role = db->InsertID(ctx, "INSERT INTO roles (base, name) VALUES ('nurse', ?)", "Role " + n);
    for (auto& [k, v] : grants)
      db->Exec(ctx, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, ?, ?)", role, k, v);
    auto staff = db->InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'nurse', 'x')", "Person " + n);
    db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id) VALUES (?, ?)", staff, role);
    std::string token = "token-" + n;
    db->Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at, user_agent, ip, print) VALUES (?, ?, ?, 't', 'ip', ?)",
             auth::TokenHash(token), staff, SQLTime(SystemClock().now() + 1h), print);
    sessions.emplace(cacheKey, token);
    return token;
  }

  static Response serve(const Handler& h, std::string_view method, std::string_view target, std::string_view token = "",
                        std::string_view agent = "") {
    Request req;
    req.method = std::string(method);
    req.target = std::string(target);
    EXPECT_TRUE(req.parseTarget()) << target;
    req.remoteAddr = "10.0.0.5:40000";
    if (!token.empty()) req.headers.add("Cookie", std::string(SessionCookieName) + "=" + std::string(token));
    if (!agent.empty()) req.headers.add("Authorization", "Bearer " + std::string(agent));
    Response res;
    h(req, res);
    return res;
  }

  Ctx ctx;
  std::filesystem::path dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<auth::Service> authService;
  Deps deps;
  std::map<std::string, std::string> sessions;
};

std::vector<std::pair<const Section*, const Route*>> allRoutes() {
  std::vector<std::pair<const Section*, const Route*>> out;
  for (auto& s : routeSections())
    for (auto& r : s.routes) out.emplace_back(&s, &r);
  return out;
}

// The permission lists a signed-in route passes, from the outside in; `outer` is the section a
// nested one sits inside.
std::vector<std::vector<std::string>> guardLevels(const Section* outer, const Section& s, const Route& r) {
  std::vector<std::vector<std::string>> levels;
  if (s.nested) levels.push_back(permEntries(outer->guard));
  if (!s.guard.empty()) levels.push_back(permEntries(s.guard));
  if (!r.guard.empty()) levels.push_back(permEntries(r.guard));
  return levels;
}

// Grants that pass every level, by the first entry of each.
std::map<std::string, std::string> reaching(const std::vector<std::vector<std::string>>& levels) {
  std::map<std::string, std::string> reach;
  for (auto& level : levels) {
    auto more = holding({level.front()});
    reach.insert(more.begin(), more.end());
  }
  return reach;
}

TEST(RouteCounts, TheWholeTable) {
  int all = 0, gets = 0, posts = 0, api = 0, iclock = 0, hostedOnly = 0, offlineOnly = 0, ownGuards = 0, strict = 0;
  int permGroups = 0, nested = 0;
  for (auto& s : routeSections()) {
    if (s.group == Group::SignedIn && !s.guard.empty() && !s.hostedOnly) (s.nested ? nested : permGroups)++;
    for (auto& r : s.routes) {
      ++all;
      (r.method == "GET" ? gets : posts)++;
      EXPECT_TRUE(r.method == "GET" || r.method == "POST") << r.path;
      if (r.path.starts_with("/api/")) ++api;
      if (r.path.starts_with("/iclock/")) ++iclock;
      if (s.hostedOnly) ++hostedOnly;
      if (s.offlineOnly) ++offlineOnly;
      if (!r.guard.empty()) ++ownGuards;
      if (r.strict) ++strict;
    }
  }
  EXPECT_EQ(all, 454);
  EXPECT_EQ(gets, 215);
  EXPECT_EQ(posts, 239);
  EXPECT_EQ(api, 446);
  EXPECT_EQ(iclock, 4);
  EXPECT_EQ(hostedOnly, 13);
  EXPECT_EQ(offlineOnly, 5);  // the backup, the backup folder and the three update routes
  EXPECT_EQ(permGroups, 55);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(ownGuards, 18);
  // Sign-in, sign-up, the two password routes, the set-up logo (it checks a PIN) and the device
  // agent's pairing (it checks a code).
  EXPECT_EQ(strict, 6);
}

TEST(RouteCounts, EveryGuardEntryIsAKnownKeyAndScope) {
  auto check = [](std::string_view list, std::string_view where) {
    EXPECT_FALSE(permEntries(list).empty()) << where;
    for (auto& e : permEntries(list)) {
      auto colon = e.find(':');
      auto key = e.substr(0, colon);
      EXPECT_TRUE(permission::Known(key)) << e << " at " << where;
      if (colon != std::string::npos) {
        EXPECT_TRUE(permission::ScopeAllowed(key, e.substr(colon + 1))) << e << " at " << where;
      }
    }
  };
  for (auto& s : routeSections()) {
    if (!s.guard.empty()) check(s.guard, s.what);
    EXPECT_TRUE(s.group == Group::SignedIn || s.guard.empty()) << s.what;
    EXPECT_TRUE(!s.nested || (&s != routeSections().data() && (&s - 1)->group == Group::SignedIn)) << s.what;
    for (auto& r : s.routes) {
      if (!r.guard.empty()) check(r.guard, r.path);
      EXPECT_TRUE(r.guard.empty() || s.group == Group::SignedIn) << r.path;
      EXPECT_TRUE(!r.strict || s.group == Group::Public || s.group == Group::Pairing) << r.path;
      EXPECT_TRUE(r.handler.ends_with("Handler")) << r.path;
      EXPECT_GE(r.subsystem, 2) << r.path;
      EXPECT_LE(r.subsystem, 18) << r.path;
    }
  }
}

// Every route in the hosted edition: its method, the other method, its guards from the outside
// in, its parameters, the constructor and argument it reaches and whether it runs under the limit.
TEST_F(RouteTable, WalkEveryRoute) {
  auto h = router(config::Edition::SaaS);
  auto nobody = session({});

  const Section* outer = nullptr;  // the section a nested one sits inside
  for (auto& s : routeSections()) {
    if (!s.nested) outer = &s;
    for (auto& r : s.routes) {
      SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
      auto c = concrete(r.path);
      if (s.offlineOnly) {  // not there at all in this edition, whoever asks
        EXPECT_EQ(serve(h, r.method, c.path, session(allBut({}))).status(), 404);
        continue;
      }
      bool limited = s.group == Group::Public || s.group == Group::SignedIn;
      auto want = probeBody(r.handler, r.arg, c.params, limited, r.limit);

      // The other method: 405 naming this one, unless a route of that method matches the path too
      // (GET /api/patients/register is GET /api/patients/{id}).
      std::string_view other = r.method == "GET" ? "POST" : "GET";
      bool otherMatches = false;
      for (auto [os, o] : allRoutes()) otherMatches = otherMatches || (o->method == other && matches(o->path, c.path));
      if (!otherMatches) {
        auto res = serve(h, other, c.path, session(allBut({})));
        EXPECT_EQ(res.status(), 405);
        EXPECT_EQ(res.headers.get("Allow"), std::optional<std::string_view>(r.method));
        EXPECT_EQ(res.body(), "");
      }

      switch (s.group) {
        case Group::Root:
        case Group::Device:
        case Group::Pairing:
        case Group::Public:
          EXPECT_EQ(serve(h, r.method, c.path).body(), want);
          break;
        case Group::Agent:
          EXPECT_EQ(serve(h, r.method, c.path).status(), 401);
          EXPECT_EQ(serve(h, r.method, c.path, "", "agent-key").body(), want);
          break;
        case Group::Websocket:
          EXPECT_EQ(serve(h, r.method, c.path).status(), 401);
          EXPECT_EQ(serve(h, r.method, c.path, nobody).body(), want);
          EXPECT_EQ(serve(h, r.method, c.path, session({}, true)).body(), want);  // a print pass too
          break;
        case Group::SignedIn: {
          auto res = serve(h, r.method, c.path);
          EXPECT_EQ(res.status(), 401);
          EXPECT_EQ(res.body(), "{\"error\":\"Please sign in again.\"}\n");

          auto levels = guardLevels(outer, s, r);
          for (auto& level : levels) {
            auto refused = serve(h, r.method, c.path, session(allBut(level)));
            EXPECT_EQ(refused.status(), 403) << ::testing::PrintToString(level);
            EXPECT_TRUE(refused.body().starts_with("{\"error\":\"This isn't part of your work here.")) << refused.body();
          }
          EXPECT_EQ(serve(h, r.method, c.path, session(reaching(levels))).body(), want);
          if (r.method == "POST") {
            auto pass = serve(h, r.method, c.path, session(allBut({}), true));
            EXPECT_EQ(pass.status(), 403);
            EXPECT_EQ(pass.body(), "{\"error\":\"A print pass only reads.\"}\n");
          }
          break;
        }
      }
    }
  }
}

// A signed-in upload meets its session and every permission list before its body is read, so
// that nobody without them has the server hold or spool its megabytes; ordinary bodies are read
// with their header.
TEST_F(RouteTable, AnUploadMeetsItsGuardsBeforeItsBodyIsRead) {
  deps.Config.Edition = config::Edition::SaaS;
  auto built = buildRouter(deps, probe, agentKey);
  auto limits = built.bodyLimits();
  auto checks = built.checks();
  int uploads = 0;
  const Section* outer = nullptr;
  for (auto& s : routeSections()) {
    if (!s.nested) outer = &s;
    if (s.offlineOnly) continue;
    for (auto& r : s.routes) {
      SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
      auto path = concrete(r.path).path;
      bool upload = s.group == Group::SignedIn && r.body.bytes > MaxJSONBody;
      EXPECT_EQ(limits(r.method, path).checked, upload || s.group == Group::Agent);
      if (!upload) continue;
      ++uploads;
      EXPECT_EQ(serve(checks, r.method, path).status(), 401);
      auto levels = guardLevels(outer, s, r);
      for (auto& level : levels) EXPECT_EQ(serve(checks, r.method, path, session(allBut(level))).status(), 403);
      EXPECT_EQ(serve(checks, r.method, path, session(allBut({}), true)).status(), 403);  // a print pass
      EXPECT_FALSE(serve(checks, r.method, path, session(reaching(levels))).written());
    }
  }
  // Print jobs, scanned reports, images and DICOM, credentials, consents, brand assets, imports.
  EXPECT_GE(uploads, 8);
}

TEST_F(RouteTable, FixedSegmentsAndSuffixesBeatParameters) {
  auto h = router(config::Edition::Offline);
  auto all = session(allBut({}));
  struct Case {
    const char *method, *target, *handler;
  } cases[] = {
      {"GET", "/api/patients/by-phone", "patientByPhoneHandler"},
      {"GET", "/api/patients/charges", "chargesHandler"},
      {"POST", "/api/patients/register", "registerHandler"},
      {"GET", "/api/radiology/templates", "radiologyTemplatesHandler"},
      {"GET", "/api/radiology/register", "formFRegisterHandler"},
      {"GET", "/api/radiology/register.csv", "formFRegisterCSVHandler"},
      {"GET", "/api/radiology/machines", "imagingSetupHandler"},
      {"GET", "/api/radiology/7/dicom.zip", "dicomZipHandler"},
      {"GET", "/api/radiology/7/form-f.pdf", "formFPDFHandler"},
      {"GET", "/api/staff/lapsing", "lapsingHandler"},
      {"GET", "/api/payouts/tds.csv", "tdsQuarterCSVHandler"},
      {"GET", "/api/payouts/mine", "myPayoutHandler"},
      {"GET", "/api/roles/changes.csv", "roleChangesCSVHandler"},
      {"GET", "/api/lab/analysers/setup", "analyserSetupHandler"},
      {"GET", "/api/lab/samples/labels.pdf", "sampleLabelsHandler"},
      {"GET", "/api/deposits/upi.svg", "depositUPIHandler"},
      {"GET", "/api/billing/invoices/7/upi.svg", "invoiceUPIQRHandler"},
      {"GET", "/api/print/invoice/ab.c.pdf", "printInvoiceHandler"},  // the parameter ends where ".pdf" begins
      {"GET", "/api/report-files/day-book.xlsx", "reportFileHandler"},
  };
  for (auto& c : cases) {
    auto res = serve(h, c.method, c.target, all);
    EXPECT_TRUE(res.body().starts_with(std::string(c.handler) + "|")) << c.target << ": " << res.body();
  }
  EXPECT_EQ(serve(h, "GET", "/api/print/invoice/ab.c.pdf", all).body(), probeBody("printInvoiceHandler", "", "id=ab.c;", true));

  // Another extension after a key matches no route; an unmatched /api path is 404 with or without a session.
  for (auto* target : {"/api/report-files/day-book.txt", "/api/does-not-exist", "/api", "/api/radiology/7/form-f.doc"}) {
    for (auto token : {std::string(), all}) {
      auto res = serve(h, "GET", target, token);
      EXPECT_EQ(res.status(), 404) << target;
      EXPECT_EQ(res.body(), "{\"error\":\"There is no such address.\"}\n") << target;
    }
  }
}

TEST_F(RouteTable, ABDMRoutesExistOnlyInTheHostedEdition) {
  auto clinic = router(config::Edition::Offline);
  auto hosted = router(config::Edition::SaaS);
  auto everything = session(allBut({}));
  int seen = 0;
  for (auto& s : routeSections()) {
    if (!s.hostedOnly) continue;
    for (auto& r : s.routes) {
      ++seen;
      auto c = concrete(r.path);
      auto res = serve(clinic, r.method, c.path, everything);
      EXPECT_EQ(res.status(), 404) << r.path;
      EXPECT_EQ(res.body(), "{\"error\":\"There is no such address.\"}\n") << r.path;
      EXPECT_EQ(serve(hosted, r.method, c.path, everything).body(), probeBody(r.handler, r.arg, c.params, true))
          << r.path;
    }
  }
  EXPECT_EQ(seen, 13);
  // A route beside them in the same place of the tree stays in both editions.
  EXPECT_TRUE(serve(clinic, "GET", "/api/settings/lab", everything).body().starts_with("labSettingsHandler|"));
}

TEST_F(RouteTable, ScopedAndNestedGuards) {
  auto h = router(config::Edition::Offline);
  struct Case {
    std::map<std::string, std::string> grants;
    const char *method, *target;
    int status;
  } cases[] = {
      // clinic.analytics with the scope "mine" reaches a doctor's own report, not the dashboard.
      {{{"clinic.analytics", "mine"}}, "GET", "/api/analytics/me", 200},
      {{{"clinic.analytics", "mine"}}, "GET", "/api/dashboard", 403},
      {{{"clinic.payouts", "mine"}}, "GET", "/api/payouts/mine", 200},
      {{{"clinic.payouts", "mine"}}, "GET", "/api/payouts", 403},
      // The outer guard of the DICOM group runs first.
      {{{"care.patients", "all"}}, "GET", "/api/radiology/7/dicom", 403},
      {{{"care.patients", "all"}, {"patients.read", "all"}}, "GET", "/api/radiology/7/dicom", 200},
      {{{"patients.read", "care"}, {"lab.queue", "all"}}, "GET", "/api/radiology/dicom/7/frames/1", 200},
      // Form F: reading is the radiology group's, writing needs one of three keys.
      {{{"rad.take", "all"}}, "GET", "/api/radiology/7/form-f", 200},
      {{{"rad.take", "all"}}, "POST", "/api/radiology/7/form-f/draft", 403},
      {{{"rad.take", "all"}}, "POST", "/api/radiology/register/filed", 403},
      {{{"rad.formf", "all"}}, "POST", "/api/radiology/register/filed", 200},
      // care.ward alone: the stay's opinion, not its fit-to-go nor its ward orders.
      {{{"care.ward", "all"}}, "POST", "/api/ward/stays/7/opinion", 200},
      {{{"care.ward", "all"}}, "POST", "/api/ward/stays/7/fit", 403},
      {{{"care.ward", "all"}}, "POST", "/api/ward/stays/7/medicines", 403},
      {{{"care.ward", "all"}}, "GET", "/api/ward/stays/7/medicines", 200},
      // lab.queue alone may start an order but not verify runs.
      {{{"lab.queue", "all"}}, "POST", "/api/orders/7/start", 200},
      {{{"lab.queue", "all"}}, "GET", "/api/lab/verify", 403},
      {{{"patients.read", "all"}}, "GET", "/api/patients/by-phone", 403},
  };
  for (auto& c : cases) {
    auto res = serve(h, c.method, c.target, session(c.grants));
    EXPECT_EQ(res.status(), c.status) << c.method << " " << c.target << " " << ::testing::PrintToString(c.grants);
  }
}

TEST_F(RouteTable, EveryHandlerIsMadeWithAMailSender) {
  deps.Mail = nullptr;
  int made = 0, withMail = 0;
  buildRouter(
      deps,
      [&](const Route& r, const Deps& d) {
        ++made;
        withMail += d.Mail != nullptr;
        return probe(r, d);
      },
      agentKey);
  EXPECT_EQ(made, 443);  // the clinic edition's table, and two agent routes' checks
  EXPECT_EQ(withMail, made);
}

// The server's own table: built handlers through the registry, the rest 501, never a success.
TEST_F(RouteTable, TheRegistryAndThe501Answer) {
  for (auto edition : {config::Edition::Offline, config::Edition::SaaS}) {
    deps.Config.Edition = edition;
    EXPECT_NO_THROW(app::registryRouter(deps)) << config::name(edition);
  }
  auto h = router(config::Edition::SaaS, app::registryHandler, app::registryAgentGuard);
  auto everything = session(allBut({}));
  int unbuilt = 0;
  for (auto& s : routeSections()) {
    for (auto& r : s.routes) {
      // Built handlers are their own tests' business: this Deps lacks their services.
      if (s.group != Group::Agent && app::routeBuilt(r)) continue;
      // Only signed-in routes get the cookie.
      bool signedIn = s.group == Group::SignedIn || s.group == Group::Websocket;
      // The agent routes' guard needs the device agent's service, which this Deps lacks: it
      // answers 501 itself, and no agent handler runs unguarded.
      auto res = serve(h, r.method, concrete(r.path).path, signedIn ? everything : "");
      ++unbuilt;
      EXPECT_EQ(res.status(), 501) << r.method << " " << r.path;
      EXPECT_EQ(res.body(), "{\"error\":\"This part of Sorvantile is not built yet.\"}\n") << r.path;
    }
  }
  EXPECT_GT(unbuilt, 0);
  EXPECT_EQ(serve(h, "GET", "/api/health").status(), 200);
}

// Each name in the registry is a constructor the table calls, in the form the table calls it:
// a name the table never uses is a handler no route can reach.
TEST(HandlerRegistry, EveryRegisteredNameIsUsedByTheTable) {
  std::map<std::string_view, std::set<bool>> used;  // name -> whether its routes give an argument
  for (auto [s, r] : allRoutes()) {
    used[r->handler].insert(!r->arg.empty());
    if (!r->check.empty()) used[r->check].insert(false);  // a check is given no argument
  }
  for (auto& [name, f] : app::handlerRegistry()) {
    if (f.guard) {
      EXPECT_EQ(name, "agentOnly");
      continue;
    }
    auto it = used.find(name);
    ASSERT_NE(it, used.end()) << name << " is registered but no route names it";
    EXPECT_EQ(it->second, std::set<bool>{f.withArg != nullptr}) << name;
  }
  for (auto* built : {"healthHandler", "manifestHandler", "iconHandler", "faviconHandler", "caCertificateHandler",
                      "wsHandler", "signInHandler", "signInOptionsHandler", "changePinHandler"})
    EXPECT_TRUE(app::handlerRegistry().contains(std::string_view(built))) << built;
}

TEST(UnbuiltRoutes, GroupsTheRoutesLeftBySubsystem) {
  auto built = [](const Route& r) {
    return r.handler == "healthHandler" || r.handler == "reportFileHandler" || r.handler == "agentConfigHandler";
  };
  auto clinic = test::unbuiltRoutes(false, built, false);
  EXPECT_TRUE(clinic.starts_with("Routes still answering 501, clinic edition: 436 of 441\n")) << clinic;
  EXPECT_NE(clinic.find("\n2 HTTP frame: 6 of 7 routes\n"), std::string::npos) << clinic;
  EXPECT_NE(clinic.find("\n16 Reports, analytics, tax and payouts: "), std::string::npos);
  EXPECT_EQ(clinic.find("/api/health"), std::string::npos);
  EXPECT_EQ(clinic.find("reportFileHandler"), std::string::npos);
  EXPECT_NE(clinic.find("  GET  /api/report-files "), std::string::npos);
  EXPECT_NE(clinic.find("/api/connect/agent/config"), std::string::npos);  // its guard is not built
  EXPECT_NE(clinic.find("printRegisterHandler (op)"), std::string::npos);
  EXPECT_EQ(clinic.find("/api/abha/"), std::string::npos);
  EXPECT_EQ(clinic.find("National health ID"), std::string::npos);

  auto hosted = test::unbuiltRoutes(true, built, true);
  EXPECT_TRUE(hosted.starts_with("Routes still answering 501, hosted edition: 448 of 454\n")) << hosted;
  EXPECT_NE(hosted.find("\n17 National health ID (ABDM): 13 of 13 routes\n"), std::string::npos);
  EXPECT_EQ(hosted.find("/api/connect/agent/config"), std::string::npos);
}

}  // namespace
}  // namespace sv::http
