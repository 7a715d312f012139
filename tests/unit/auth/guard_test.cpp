/*
 * Checks who gets past the HTTP guards and what the others are told. A request carries its session
 * token in a cookie; requireAuth turns it into a session on the request, and requirePerm, mayRead
 * and logAccess work from that session, so requireAuth has to wrap them. The permission rules are
 * first tried alone on sessions built by hand, then the guards run against a clinic database with
 * real sign-ins. Refusals are compared word for word, since people read them.
 */
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "support/clinic_db.hpp"
#include "http/auth.hpp"
#include "auth/access_log.hpp"

namespace sv::http {
namespace {

using test::at;

// Makes a session without a database or a sign-in. The map goes from permission key to the scope
// held.
auth::Session holding(std::map<std::string, std::string, std::less<>> perms) {
  auth::Session s;
  s.staff.id = 1;
  s.staff.permissions = std::move(perms);
  return s;
}

TEST(May, EntriesWithAndWithoutScopes) {
  auto all = holding({{"clinic.payouts", "all"}, {"care.patients", "all"}});
  auto mine = holding({{"clinic.payouts", "mine"}});
  auto none = holding({{"care.vitals", "all"}});
  // An entry is a key alone, met by any scope, or a key with a scope after a colon. Holding "all"
  // also meets "mine", but holding "mine" does not meet "all". One met entry is enough, as with
  // lab.queue and care.vitals, and an empty list lets nobody through.
  struct Case {
    const auth::Session* s;
    std::vector<std::string> entries;
    bool want;
  } cases[] = {
      {&all, {}, false},
      {&all, {"clinic.payouts"}, true},
      {&all, {"clinic.payouts:all"}, true},
      {&all, {"clinic.payouts:mine"}, true},
      {&mine, {"clinic.payouts"}, true},
      {&mine, {"clinic.payouts:mine"}, true},
      {&mine, {"clinic.payouts:all"}, false},
      {&none, {"clinic.payouts:mine"}, false},
      {&none, {"lab.queue", "care.vitals"}, true},
      {&all, {"Clinic.Payouts"}, false},  // keys are compared exactly
  };
  for (auto& c : cases) {
    EXPECT_EQ(may(*c.s, c.entries), c.want) << ::testing::PrintToString(c.entries);
  }
  EXPECT_FALSE(may(all, {}));
  EXPECT_TRUE(may(mine, {"lab.queue", "clinic.payouts:mine"}));
}

class GuardTest : public test::ClinicDB {
 protected:
  // The PIN is hashed once for the suite and shared, as the tests only read it. Staff who are to
  // sign in must be added with this hash.
  static void SetUpTestSuite() { hash1234 = new std::string(auth::HashPIN("1234")); }
  static void TearDownTestSuite() { delete hash1234; }

  void SetUp() override {
    test::ClinicDB::SetUp();
    service = std::make_unique<auth::Service>(*db);
    // The service's own lines are dropped, so that `logged` holds only what is written through
    // deps.
    service->WithLogger(Logger([](std::string_view) {}));
    access = std::make_unique<auth::Access>(*db);
    // deps holds plain pointers to objects the fixture owns, so it is usable only as long as they
    // live.
    deps.DB = db.get();
    deps.Auth = service.get();
    deps.Access = access.get();
    deps.Logger = Logger([this](std::string_view line) { logged += std::string(line) + "\n"; });
  }

  Request request(std::string method, std::string token = "") {
    Request r;
    r.method = std::move(method);
    r.target = r.path = "/api/lab/verify";
    // The address has a port, as a connection's does; the access log is expected to keep only
    // 10.0.0.5.
    r.remoteAddr = "10.0.0.5:40000";
    // Without a token there is no Cookie header at all, which is a different case from a token
    // nobody knows.
    if (!token.empty()) r.headers.add("Cookie", "sorvantile_session=" + token);
    return r;
  }

  // Runs the middleware around a handler that answers 200; whether the handler ran.
  bool run(const Middleware& m, Request& req, Response& res) {
    // Whether the handler ran is noted apart from the status, so a guard that answers with a
    // refusal and still calls the handler is caught.
    bool ran = false;
    m([&](Request&, Response& r) {
      ran = true;
      r.writeHeader(200);
    })(req, res);
    return ran;
  }

  std::string signIn(std::int64_t id) { return service->SignIn(ctx, id, "1234", "t", "ip").token; }

  static inline std::string* hash1234 = nullptr;
  std::unique_ptr<auth::Service> service;
  std::unique_ptr<auth::Access> access;
  Deps deps;
  std::string logged;
};

TEST_F(GuardTest, WithoutAGoodSessionTheAnswerIs401AndTheCookieExpires) {
  auto nurse = addStaff("Lata", "nurse", *hash1234);
  auto stale = signIn(nurse);
  // This expires every session there is, so it has to come before the next sign-in. The second
  // session is then still in date and can be refused only because its person is inactive.
  db->Exec(ctx, "UPDATE sessions SET expires_at = '2000-01-01 00:00:00'");
  auto inactive = addStaff("Gone", "nurse", *hash1234);
  auto gone = signIn(inactive);
  db->Exec(ctx, "UPDATE staff SET active = 0 WHERE id = ?", inactive);

  for (std::string token : {std::string(), std::string("unknown"), stale, gone}) {
    auto req = request("GET", token);
    Response res;
    EXPECT_FALSE(run(requireAuth(deps), req, res)) << token;
    EXPECT_EQ(res.status(), 401);
    EXPECT_EQ(res.body(), "{\"error\":\"Please sign in again.\"}\n");
    auto cookie = res.headers.get("Set-Cookie");
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(cookie->starts_with("sorvantile_session=;")) << *cookie;
    // An empty value with a Max-Age of 0 makes the browser drop the cookie, so it does not keep
    // sending a dead token.
    EXPECT_NE(cookie->find("Max-Age=0"), std::string_view::npos) << *cookie;
  }
}

TEST_F(GuardTest, TheSessionReachesTheHandler) {
  auto nurse = addStaff("Lata", "nurse", *hash1234);
  auto req = request("POST", signIn(nurse));
  Response res;
  const auth::Session* seen = nullptr;
  // mustSession is given only the request, so the session has to have been put there by
  // requireAuth. It is looked at while req is still alive.
  requireAuth(deps)([&](Request& r, Response&) { seen = mustSession(r); })(req, res);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->staff.id, nurse);
}

TEST_F(GuardTest, APrintPassOnlyReads) {
  auto nurse = addStaff("Lata", "nurse", *hash1234);
  // A pass is made for a person without a PIN and travels in the same cookie as a session token.
  auto pass = service->PrintPass(ctx, nurse);
  {
    auto req = request("GET", pass.token);
    Response res;
    EXPECT_TRUE(run(requireAuth(deps), req, res));
  }
  // Only GET counts as reading here; HEAD is refused like POST.
  for (auto method : {"POST", "HEAD"}) {
    auto req = request(method, pass.token);
    Response res;
    EXPECT_FALSE(run(requireAuth(deps), req, res)) << method;
    EXPECT_EQ(res.status(), 403);
    EXPECT_EQ(res.body(), "{\"error\":\"A print pass only reads.\"}\n");
    // The pass itself is still good, so the answer is 403 and not 401, and the cookie is left
    // alone.
    EXPECT_FALSE(res.headers.get("Set-Cookie"));
  }
}

TEST_F(GuardTest, ARefusalNamesTheFirstTwoOwners) {
  addStaff("Anil", "owner");
  addStaff("Bina", "owner");
  addStaff("Chitra", "owner");
  auto nurse = addStaff("Lata", "nurse", *hash1234);
  auto req = request("GET", signIn(nurse));
  Response res;
  // requireAuth is on the outside because requirePerm needs the session it finds. The other way
  // round every request would be refused as having none.
  auto guard = [&](Handler h) { return requireAuth(deps)(requirePerm(deps, {"lab.verify"})(std::move(h))); };
  bool ran = false;
  guard([&](Request&, Response&) { ran = true; })(req, res);
  EXPECT_FALSE(ran);
  EXPECT_EQ(res.status(), 403);
  // Chitra is an owner too, but only the first two are named.
  EXPECT_EQ(res.body(), "{\"error\":\"This isn't part of your work here. If you need it, ask Anil or Bina.\"}\n");
}

TEST_F(GuardTest, ACustomRoleThatKeepsStaffIsNamed) {
  // An owner who is no longer active must not be suggested as someone to ask.
  addStaff("Inactive Owner", "owner", "x", false);
  auto manager = addStaff("Meera", "receptionist");
  auto role = db->InsertID(ctx, "INSERT INTO roles (base, name) VALUES ('receptionist', 'Manager')");
  // Meera's base role is receptionist; it is this permission in the clinic's own role that makes
  // her one who keeps staff.
  db->Exec(ctx, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, 'clinic.staff', 'all')", role);
  db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id, position) VALUES (?, ?, 0)", manager, role);
  auto req = request("GET");
  EXPECT_EQ(staffKeepers(deps, req), std::vector<std::string>{"Meera"});
  EXPECT_EQ(notYourWork(deps, req), "This isn't part of your work here. If you need it, ask Meera.");
}

TEST_F(GuardTest, WithNobodyToNameTheRefusalSaysWhoInGeneral) {
  addStaff("Lata", "nurse");
  auto req = request("GET");
  Response res;
  // Used without requireAuth, requirePerm finds no session and refuses with 403. The only person
  // on the staff is a nurse, who does not keep staff, so there is no name to give.
  EXPECT_FALSE(run(requirePerm(deps, {"lab.verify"}), req, res));  // no session at all
  EXPECT_EQ(res.status(), 403);
  EXPECT_EQ(res.body(),
            "{\"error\":\"This isn't part of your work here. If you need it, ask whoever looks after staff and "
            "roles.\"}\n");
}

TEST_F(GuardTest, AHeldEntryLetsTheRequestThrough) {
  // No role rows are added for the owner, so the permission comes with the base role.
  auto owner = addStaff("Anil", "owner", *hash1234);
  auto req = request("GET", signIn(owner));
  Response res;
  bool ran = false;
  requireAuth(deps)(requirePerm(deps, {"lab.verify"})([&](Request&, Response&) { ran = true; }))(req, res);
  EXPECT_TRUE(ran);
}

TEST_F(GuardTest, LogAccessWritesALineForTheSignedInPerson) {
  db->Exec(ctx, "CREATE TABLE IF NOT EXISTS patients (id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL)");
  db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (7, 'P-0007', 'Meena')");
  auto nurse = addStaff("Lata", "nurse", *hash1234);
  auto req = request("GET", signIn(nurse));
  Response res;
  requireAuth(deps)([&](Request& r, Response&) {
    // Patient 0 stands for no patient and leaves no line, so only the second call is found below.
    logAccess(deps, r, 0, "view", "Patient record");
    logAccess(deps, r, 7, "print", "Casualty case sheet");
  })(req, res);
  auto lines = access->Recent(ctx, 0, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].action, "print");
  EXPECT_EQ(lines[0].context, "Casualty case sheet");
  EXPECT_EQ(lines[0].ip, "10.0.0.5");
  EXPECT_EQ(lines[0].staffName, "Lata");
}

TEST_F(GuardTest, ACareScopedReaderReadsOnlyThePatientsInTheirCare) {
  auto doctor = addStaff("Ravi", "doctor", *hash1234);
  auto owner = addStaff("Anil", "owner", *hash1234);
  auto [doctorToken, ownerToken] = std::pair{signIn(doctor), signIn(owner)};
  // The doctor holds one role of the clinic's own that reads only the patients in their care.
  auto role = db->InsertID(ctx, "INSERT INTO roles (base, name) VALUES ('doctor', 'Visiting')");
  // The scope "care" is what limits this doctor. The owner below reads patients without such a
  // limit.
  db->Exec(ctx, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, 'patients.read', 'care')", role);
  db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id, position) VALUES (?, ?, 0)", doctor, role);
  auto seen = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-0001', 'Asha')");
  auto other = db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-0002', 'Bina')");
  db->Exec(ctx, "INSERT INTO visits (patient_id, token_date, doctor_id) VALUES (?, '2000-01-01', ?)", seen, doctor);
  // The visit is moved to today by the real clock, as the test gives deps no clock of its own.
  db->Exec(ctx, "UPDATE visits SET token_date = ?", localDay(SystemClock{}.now()));

  // Each question uses a fresh request and response. mayRead writes the refusal itself and writes
  // nothing when it agrees, so an empty body goes with true.
  auto ask = [&](const std::string& token, std::int64_t patient) {
    auto req = request("GET", token);
    Response res;
    bool may = false;
    requireAuth(deps)([&](Request& r, Response& w) { may = mayRead(deps, r, w, patient); })(req, res);
    return std::pair{may, std::string(res.body())};
  };
  EXPECT_EQ(ask(doctorToken, seen), (std::pair{true, std::string()}));
  auto [may, body] = ask(doctorToken, other);
  EXPECT_FALSE(may);
  // rfind from position 0 compares only the beginning, because the sentence goes on to say whom to
  // ask.
  EXPECT_EQ(body.rfind("{\"error\":\"This patient is not in your care. This isn't part of your work here.", 0), 0u)
      << body;
  // The owner has no visit with this patient and may read the record all the same.
  EXPECT_EQ(ask(ownerToken, other), (std::pair{true, std::string()}));
}

TEST_F(GuardTest, AFailedAccessLineIsLoggedAndIgnored) {
  // Without its table the insert fails.
  db->Exec(ctx, "DROP TABLE record_access");
  auto nurse = addStaff("Lata", "nurse", *hash1234);
  auto req = request("GET", signIn(nurse));
  Response res;
  // logAccess must not throw here: a record that can be shown is not held back because its access
  // line could not be written.
  requireAuth(deps)([&](Request& r, Response&) { logAccess(deps, r, 7, "view", "Patient record"); })(req, res);
  // The failure is still reported through the logger of deps, with the patient's id, so the
  // missing line can be traced.
  EXPECT_NE(logged.find("record access not logged"), std::string::npos) << logged;
  EXPECT_NE(logged.find("patient=7"), std::string::npos) << logged;
}

}  // namespace
}  // namespace sv::http
