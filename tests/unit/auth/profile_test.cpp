// The signed-in profile: its parts that come from other subsystems fall back, with a warning,
// when they cannot be read, and the ABDM and update parts are asked only of who may see them.
#include <gtest/gtest.h>

#include "app/modules.hpp"
#include "auth/auth.hpp"
#include "support/clinic_db.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/profile.hpp"

namespace sv::http {
namespace {

struct Scripted : ProfileSources {
  bool failing = false;
  bool wards = true;
  mutable int updateAsked = 0, abdmAsked = 0;
  bool HasWards(const Ctx&) const override {
    if (failing) throw Error("no such table: wards");
    return wards;
  }
  void Receipts(const Ctx&, ReceiptFormats& out) const override {
    out = {};
    out.reception = "a4";
    if (failing) throw Error("reading the receipt format: disk I/O error");
  }
  std::optional<UpdateOffer> Available(const Ctx&) const override {
    ++updateAsked;
    if (failing) throw Error("update.latest is not JSON");
    return UpdateOffer{"2.1.0", "2026-12-01", {"Faster bills"}, "https://example.in/2.1.0"};
  }
  bool HasABHADesk() const override { return true; }
  bool ABHAEnabled(const Ctx&) const override { return ++abdmAsked, true; }
  bool HasScanShare() const override { return true; }
  bool ScanShareEnabled(const Ctx&) const override { return ++abdmAsked, true; }
};

class ProfileTest : public test::ClinicDB {
 protected:
  void SetUp() override {
    test::ClinicDB::SetUp();
    service = std::make_unique<auth::Service>(*db);
    service->WithLogger(Logger([](std::string_view) {}));
    deps.DB = db.get();
    deps.Auth = service.get();
    deps.Logger = Logger([this](std::string_view line) { logged += std::string(line) + "\n"; });
    sources = std::make_shared<Scripted>();
    deps.Profile = sources;
    std::string hash = auth::HashPIN("1234");
    owner = addStaff("Asha", "owner", hash);
    desk = addStaff("Lata", "receptionist", hash);
  }

  // GET /api/auth/me for the person, through the session guard.
  std::string me(std::int64_t staffId) {
    auto s = service->SignIn(ctx, staffId, "1234", "test", "127.0.0.1");
    Request req;
    req.method = "GET";
    req.target = req.path = "/api/auth/me";
    req.headers.add("Cookie", "sorvantile_session=" + s.token);
    Response res;
    requireAuth(deps)(app::handlerRegistry().at("meHandler")(deps))(req, res);
    EXPECT_EQ(res.status(), 200) << res.body();
    return std::string(res.body());
  }

  Deps deps;
  std::unique_ptr<auth::Service> service;
  std::shared_ptr<Scripted> sources;
  std::string logged;
  std::int64_t owner = 0, desk = 0;
};

TEST_F(ProfileTest, WhatCanBeReadIsSentAndTheClinicEditionAsksNoABDMService) {
  std::string body = me(owner);
  EXPECT_NE(body.find(R"("hasWards":true)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("href":"/ward")"), std::string::npos);
  EXPECT_NE(body.find(R"("receipts":{"reception":"a4","pharmacy":"slip"})"), std::string::npos);
  EXPECT_NE(body.find(R"("update":{"version":"2.1.0","released":"2026-12-01","notes":["Faster bills"],)"),
            std::string::npos);
  EXPECT_NE(body.find(R"("abdm":false,"abha":false,)"), std::string::npos);
  EXPECT_NE(body.find(R"("scanShare":false,)"), std::string::npos);
  EXPECT_EQ(sources->abdmAsked, 0);
  EXPECT_EQ(logged, "");

  // Without clinic.settings the release on offer is not even asked for.
  sources->updateAsked = 0;
  body = me(desk);
  EXPECT_NE(body.find(R"("update":null)"), std::string::npos) << body;
  EXPECT_EQ(sources->updateAsked, 0);
}

TEST_F(ProfileTest, PartsThatFailFallBackWithAWarningEach) {
  sources->failing = true;
  std::string body = me(owner);
  EXPECT_NE(body.find(R"("hasWards":false)"), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("href":"/ward")"), std::string::npos);
  EXPECT_NE(body.find(R"("receipts":{"reception":"a4","pharmacy":"slip"})"), std::string::npos);
  EXPECT_NE(body.find(R"("update":null)"), std::string::npos);
  for (auto msg : {"could not read whether the clinic has wards", "could not read the receipt formats",
                   "could not read whether an update is out"})
    EXPECT_NE(logged.find(std::string("level=WARN msg=\"") + msg + "\""), std::string::npos) << msg << "\n" << logged;
}

TEST_F(ProfileTest, TheHostedEditionAsksTheABDMServicesOnlyForWhoHoldsAbdmLinkForAll) {
  deps.Config.Edition = config::Edition::SaaS;
  auto linker = db->InsertID(ctx, "INSERT INTO roles (key, base, name) VALUES (NULL, 'receptionist', 'Linker')");
  db->Exec(ctx, "INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, 'abdm.link', 'all')", linker);
  db->Exec(ctx, "INSERT INTO staff_roles (staff_id, role_id) VALUES (?, ?)", desk, linker);
  std::string body = me(desk);
  EXPECT_NE(body.find(R"("abdm":true,"abha":true,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("hosted":true,)"), std::string::npos);
  EXPECT_NE(body.find(R"("scanShare":true,)"), std::string::npos);
  EXPECT_EQ(sources->abdmAsked, 2);

  db->Exec(ctx, "UPDATE role_permissions SET scope = 'care' WHERE role_id = ?", linker);
  sources->abdmAsked = 0;
  body = me(desk);
  EXPECT_NE(body.find(R"("abdm":true,"abha":false,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("scanShare":false,)"), std::string::npos);
  EXPECT_EQ(sources->abdmAsked, 0);
}

}  // namespace
}  // namespace sv::http
