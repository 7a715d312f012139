#include "store/settings.hpp"

#include <gtest/gtest.h>

#include "backends.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using testing::Backend;

// The settings statements are the same text for both databases; on PostgreSQL they run bound to
// a clinic and never name it.
class SettingsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::SQLite) {
      db = sqlite::Open(ctx, dir.file("s.db"));
      sqlite::Migrate(ctx, *db);
      // The seeded settings are another test's subject.
      db->Exec(ctx, "DELETE FROM settings");
      return;
    }
    SV_NEED_POSTGRES(urls);
    hosted = std::make_unique<testing::HostedDatabase>(urls);
    clinic = hosted->super->InsertID(Ctx(), "INSERT INTO clinics (name) VALUES ('Test clinic')");
    auto [bound, release] = hosted->db->Bind(Ctx(), clinic);
    ctx = bound;
    unbind = release;
    db = std::move(hosted->db);
  }
  void TearDown() override {
    if (unbind) unbind();
  }

  testing::TempDir dir;
  std::unique_ptr<testing::HostedDatabase> hosted;
  std::function<void()> unbind;
  std::int64_t clinic = 1;  // the clinic edition's one clinic
  Ctx ctx;
  std::unique_ptr<DB> db;
};

TEST_P(SettingsTest, AWriteOfAnExistingKeyReplacesValueAndTimeAndKeepsOneRow) {
  EXPECT_FALSE(getSetting(ctx, *db, "brand.accent"));
  putSetting(ctx, *db, "brand.accent", "#0a7");
  db->Exec(ctx, "UPDATE settings SET updated_at = '2020-01-01 00:00:00'");
  putSetting(ctx, *db, "brand.accent", "#c33");
  EXPECT_EQ(getSetting(ctx, *db, "brand.accent"), "#c33");
  std::int64_t n = 0;
  db->QueryRow(ctx, "SELECT COUNT(*) FROM settings").scan(n);
  EXPECT_EQ(n, 1);
  db->QueryRow(ctx, "SELECT COUNT(*) FROM settings WHERE updated_at > '2020-01-01 00:00:00' AND clinic_id = ?", clinic)
      .scan(n);
  EXPECT_EQ(n, 1);
  db->InTx(ctx, [&](Tx& tx) { putSetting(ctx, On(*db, tx), "brand.accent", "#fff"); });
  EXPECT_EQ(getSetting(ctx, *db, "brand.accent"), "#fff");
  db->QueryRow(ctx, "SELECT COUNT(*) FROM settings").scan(n);
  EXPECT_EQ(n, 1);
}

TEST_P(SettingsTest, AWriteOnceNeverReplaces) {
  EXPECT_TRUE(putSettingOnce(ctx, *db, "upi.id", "clinic@bank"));
  EXPECT_FALSE(putSettingOnce(ctx, *db, "upi.id", "other@bank"));
  EXPECT_EQ(getSetting(ctx, *db, "upi.id"), "clinic@bank");
}

TEST_P(SettingsTest, AFamilyIsReadByItsExactPrefixInKeyOrder) {
  putSetting(ctx, *db, "vitals.default_spo2", "98");
  putSetting(ctx, *db, "vitals.default_pulse", "72");
  putSetting(ctx, *db, "vitals.defaultXbp", "not of the family");  // "_" is not a wildcard
  putSetting(ctx, *db, "brand.accent", "#0a7");
  auto family = settingsWithPrefix(ctx, *db, "vitals.default_");
  EXPECT_EQ(family, (std::vector<Setting>{{"vitals.default_pulse", "72"}, {"vitals.default_spo2", "98"}}));
}

INSTANTIATE_TEST_SUITE_P(Databases, SettingsTest, testing::BothBackends, testing::backendName);

// A setting is read by its key on every signed-in request; with one clinic per file the key alone
// must find it without walking the table.
TEST(SettingsOnSQLite, AReadByKeySearchesAnIndex) {
  testing::TempDir dir;
  Ctx ctx;
  auto db = sqlite::Open(ctx, dir.file("p.db"));
  sqlite::Migrate(ctx, *db);
  std::string plan;
  for (auto rows = db->Query(ctx, "EXPLAIN QUERY PLAN SELECT value FROM settings WHERE key = ?", "brand.accent");
       rows.next();)
    plan += rows.get<std::string>(3) + "\n";
  EXPECT_NE(plan.find("SEARCH settings USING INDEX"), std::string::npos) << plan;
}

}  // namespace
}  // namespace sv::store
