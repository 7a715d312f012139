// The signed-in profile: its parts that come from other subsystems are read in one statement and
// fall back, with a warning each, when they cannot be read; the ABDM and update parts are read
// only for who may see them.
#include <gtest/gtest.h>

#include "app/modules.hpp"
#include "auth/auth.hpp"
#include "support/clinic_db.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/profile.hpp"

namespace sv::http {
namespace {

// A part's statement, as a module's named query gives it.
struct Statement {
  // The same query written for each of the two databases; the statements below need no difference
  // between them.
  std::string_view sqlite, postgres;
};
// The single 1 is what WardsPart reads as true.
constexpr Statement OneColumn{"SELECT 1 AS one", "SELECT 1 AS one"};
// Names a table that does not exist, so a joined statement holding it fails as a whole.
constexpr Statement MissingTable{"SELECT open FROM no_such_table", "SELECT open FROM no_such_table"};
// One value and one NULL, so a single read shows both a stored format and the fallback for an
// unset one.
constexpr Statement TwoColumns{"SELECT 'a4' AS reception, NULL AS pharmacy", "SELECT 'a4' AS reception, NULL AS pharmacy"};

// Each part reads its own columns of the joined row; `fails` makes its reading throw.
struct Scripted {
  bool fails = false;
  int reads = 0;
};

// Passes its base the statement, the number of columns it reads and the warning to log on failure.
// The Scripted it refers to belongs to the fixture, so a test can steer and count reads after the
// part is registered.
class WardsPart final : public ProfilePart {
 public:
  explicit WardsPart(Scripted& s) : ProfilePart(OneColumn, 1, "could not read whether the clinic has wards"), s_(s) {}
  // `first` is where this part's columns begin in the joined row, so the part must not assume
  // column 0.
  void Read(const Ctx&, const store::Rows& row, int first, Profile& out) const override {
    // Counted before the throw, so a failing read counts as well; zero therefore means Read was
    // not called.
    ++s_.reads;
    if (s_.fails) throw Error("no such table: wards");
    out.hasWards = row.get<std::int64_t>(first) == 1;
  }
  Scripted& s_;
};

// The one part here that is two columns wide. Standing among parts of one column, it shows a wrong
// `first` at once: the formats would come out shifted.
class ReceiptsPart final : public ProfilePart {
 public:
  explicit ReceiptsPart(Scripted& s) : ProfilePart(TwoColumns, 2, "could not read the receipt formats"), s_(s) {}
  void Read(const Ctx&, const store::Rows& row, int first, Profile& out) const override {
    ++s_.reads;
    // Optional because a column may be NULL; value_or turns that into "slip".
    std::optional<std::string> reception, pharmacy;
    row.scanFrom(first, reception, pharmacy);
    // Thrown after the scan but before `out` is touched, so a failure leaves the profile's own
    // defaults in place.
    if (s_.fails) throw Error("reading the receipt format: disk I/O error");
    out.receipts.reception = reception.value_or("slip");
    out.receipts.pharmacy = pharmacy.value_or("slip");
  }
  Scripted& s_;
};

// Asked decides from the ProfileAsk whether this part takes part for the person at all; `reads`
// shows whether it did.
class UpdatePart final : public ProfilePart {
 public:
  explicit UpdatePart(Scripted& s) : ProfilePart(OneColumn, 1, "could not read whether an update is out"), s_(s) {}
  bool Asked(const ProfileAsk& ask) const override { return ask.update; }
  void Read(const Ctx&, const store::Rows&, int, Profile& out) const override {
    ++s_.reads;
    if (s_.fails) throw Error("update.latest is not JSON");
    // The offer is fixed and the row ignored, so the tests can look for its exact JSON.
    out.update = UpdateOffer{"2.1.0", "2026-12-01", {"Faster bills"}, "https://example.in/2.1.0"};
  }
  Scripted& s_;
};

// Asked for on the `abdm` flag. It sets both fields to true, so a false in the answer means Read
// did not run.
class ABDMPart final : public ProfilePart {
 public:
  explicit ABDMPart(Scripted& s) : ProfilePart(OneColumn, 1, "could not read whether ABHA and Scan and Share are on"), s_(s) {}
  bool Asked(const ProfileAsk& ask) const override { return ask.abdm; }
  void Read(const Ctx&, const store::Rows&, int, Profile& out) const override {
    ++s_.reads;
    out.abha = out.scanShare = true;
  }
  Scripted& s_;
};

// Runs the real profile handler behind the session guard, with scripted parts in place of the
// subsystems' own. The tests steer the parts through the Scripted fields and judge by the JSON and
// the log.
class ProfileTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    // The base goes first: the service, `deps` and addStaff below all use its database.
    test::ClinicDB::SetUp();
    service = std::make_unique<auth::Service>(*db);
    // The service's own lines are dropped, so `logged` holds what goes through deps.Logger and an
    // empty log can be asserted.
    service->WithLogger(Logger([](std::string_view) {}));
    deps.DB = db.get();
    deps.Auth = service.get();
    deps.Logger = Logger([this](std::string_view line) { logged += std::string(line) + "\n"; });
    addProfilePart(deps, std::make_shared<WardsPart>(wards));
    addProfilePart(deps, std::make_shared<ReceiptsPart>(receipts));
    addProfilePart(deps, std::make_shared<UpdatePart>(update));
    addProfilePart(deps, std::make_shared<ABDMPart>(abdm));
    std::string hash = auth::HashPIN("1234");
    owner = addStaff("Asha", "owner", hash);
    desk = addStaff("Lata", "receptionist", hash);
  }

  // GET /api/auth/me for the person, through the session guard.
  std::string me(std::int64_t staffId) {
    // Each call signs in afresh, so a change of roles or parts between two calls does not depend
    // on an earlier session.
    auto s = service->SignIn(ctx, staffId, "1234", "test", "127.0.0.1");
    Request req;
    req.method = "GET";
    req.target = req.path = "/api/auth/me";
    req.headers.add("Cookie", "sorvantile_session=" + s.token);
    Response res;
    // The handler is built anew from `deps` on each call, so a test may change parts or edition
    // and simply call me() again.
    requireAuth(deps)(app::handlerRegistry().at("meHandler")(deps))(req, res);
    EXPECT_EQ(res.status(), 200) << res.body();
    return std::string(res.body());
  }

  Deps deps;
  std::unique_ptr<auth::Service> service;
  Scripted wards, receipts, update, abdm;
  std::string logged;
  std::int64_t owner = 0, desk = 0;
};

// Ends with the opening quote; the searches add the message, and mostly the closing quote, so the
// message is matched whole and at the right level.
constexpr std::string_view Warn = "level=WARN msg=\"";

// The statement's 1 gives hasWards and with it the /ward link; 'a4' and NULL give "a4" and "slip".
// The edition is left as it is by default, so even the owner's request does not reach the ABDM
// part.
TEST_F(ProfileTest, EachPartReadsItsOwnColumnsAndTheClinicEditionAsksNoABDMService) {
  std::string body = me(owner);
  EXPECT_NE(body.find(R"("hasWards":true)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("href":"/ward")"), std::string::npos);
  EXPECT_NE(body.find(R"("receipts":{"reception":"a4","pharmacy":"slip"})"), std::string::npos);
  EXPECT_NE(body.find(R"("update":{"version":"2.1.0","released":"2026-12-01","notes":["Faster bills"],)"),
            std::string::npos);
  EXPECT_NE(body.find(R"("abdm":false,"abha":false,)"), std::string::npos);
  EXPECT_NE(body.find(R"("scanShare":false,)"), std::string::npos);
  EXPECT_EQ(abdm.reads, 0);
  EXPECT_EQ(logged, "");

  // Without clinic.settings the release on offer is not even read.
  update.reads = 0;
  body = me(desk);
  EXPECT_NE(body.find(R"("update":null)"), std::string::npos) << body;
  EXPECT_EQ(update.reads, 0);
}

// Two parts throw on a row that was read well. Each loses its own values and logs its own message,
// while the receipts from the same row still arrive.
TEST_F(ProfileTest, APartThatFailsFallsBackWithAWarningAndTheOthersStillRead) {
  wards.fails = update.fails = true;
  std::string body = me(owner);
  EXPECT_NE(body.find(R"("hasWards":false)"), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("href":"/ward")"), std::string::npos);
  EXPECT_NE(body.find(R"("receipts":{"reception":"a4","pharmacy":"slip"})"), std::string::npos);
  EXPECT_NE(body.find(R"("update":null)"), std::string::npos);
  for (auto msg : {"could not read whether the clinic has wards", "could not read whether an update is out"})
    EXPECT_NE(logged.find(std::string(Warn) + msg + "\""), std::string::npos) << msg << "\n" << logged;
  EXPECT_EQ(logged.find("receipt formats"), std::string::npos) << logged;
}

// Here the joined statement itself fails, unlike a part failing on its row: there is no row, so no
// part can be read, the healthy ones included.
TEST_F(ProfileTest, AStatementThatFailsLeavesEveryPartAskedForAtItsDefault) {
  Deps broken = deps;
  // Dropped so that the copy starts without the fixture's four parts. No receipts part is added
  // again, so the "slip" pair below is the profile's own default.
  broken.Profile = nullptr;
  struct Missing final : ProfilePart {
    Missing() : ProfilePart(MissingTable, 1, "could not read the missing part") {}
    // Would set hasWards to true, so the false expected below also proves that this Read was not
    // called.
    void Read(const Ctx&, const store::Rows&, int, Profile& out) const override { out.hasWards = true; }
  };
  addProfilePart(broken, std::make_shared<WardsPart>(wards));
  addProfilePart(broken, std::make_shared<Missing>());
  addProfilePart(broken, std::make_shared<ABDMPart>(abdm));
  // me() builds its handler from `deps`, so the changed copy has to be put there.
  deps = broken;
  std::string body = me(owner);
  EXPECT_NE(body.find(R"("hasWards":false)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("receipts":{"reception":"slip","pharmacy":"slip"})"), std::string::npos);
  EXPECT_EQ(wards.reads + abdm.reads, 0);
  // The parts asked for warn, each with the database's error; the ABDM part was not asked for.
  for (auto msg : {"could not read whether the clinic has wards", "could not read the missing part"})
    EXPECT_NE(logged.find(std::string(Warn) + msg + "\" error=\"no such table: no_such_table"), std::string::npos)
        << msg << "\n" << logged;
  EXPECT_EQ(logged.find("ABHA"), std::string::npos) << logged;

  // A part that reads more columns than the statement gives is the same failure, not a read
  // past the row.
  deps.Profile = nullptr;
  logged.clear();
  struct TooWide final : ProfilePart {
    // Claims three columns for a statement that gives one, which is the mismatch to be caught
    // before Read.
    TooWide() : ProfilePart(OneColumn, 3, "could not read the wide part") {}
    void Read(const Ctx&, const store::Rows& row, int first, Profile& out) const override {
      out.hasWards = row.get<std::int64_t>(first + 2) == 1;
    }
  };
  addProfilePart(deps, std::make_shared<TooWide>());
  body = me(owner);
  // Had Read run, `first + 2` would have pointed past the single column.
  EXPECT_NE(body.find(R"("hasWards":false)"), std::string::npos) << body;
  EXPECT_NE(logged.find("the profile's statement gave 1 columns, its parts read 3"), std::string::npos) << logged;
}

// Two conditions are tried: the hosted edition, which the first call has, and the scope of
// abdm.link, which is changed between the calls.
TEST_F(ProfileTest, TheHostedEditionAsksTheABDMServicesOnlyForWhoHoldsAbdmLinkForAll) {
  deps.Config.Edition = config::Edition::SaaS;
  // A role without a key is one of the clinic's own; its permission rows are added next, and then
  // the desk's person is given it.
  auto linker = db->InsertID(ctx, "INSERT INTO roles (key, base, name) VALUES (NULL, 'receptionist', 'Linker')");
  db->Exec(ctx, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, 'abdm.link', 'all')", linker);
  db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id) VALUES (?, ?)", desk, linker);
  std::string body = me(desk);
  EXPECT_NE(body.find(R"("abdm":true,"abha":true,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("hosted":true,)"), std::string::npos);
  EXPECT_NE(body.find(R"("scanShare":true,)"), std::string::npos);
  EXPECT_EQ(abdm.reads, 1);

  // Only the scope narrows. "abdm" stays true because the permission is still held, but the part
  // is no longer asked, so abha and scanShare stay false.
  db->Exec(ctx, "UPDATE role_permissions SET scope = 'care' WHERE role_id = ?", linker);
  abdm.reads = 0;
  body = me(desk);
  EXPECT_NE(body.find(R"("abdm":true,"abha":false,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("scanShare":false,)"), std::string::npos);
  EXPECT_EQ(abdm.reads, 0);
}

}  // namespace
}  // namespace sv::http
