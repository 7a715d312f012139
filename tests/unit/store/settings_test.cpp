#include "store/settings.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using testing::count;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqlite::Open(ctx, dir.file("s.db"));
    sqlite::Migrate(ctx, *db);
  }
  testing::TempDir dir;
  Ctx ctx;
  std::unique_ptr<DB> db;
};

TEST_F(SettingsTest, AWriteOfAnExistingKeyReplacesValueAndTimeAndKeepsOneRow) {
  EXPECT_FALSE(getSetting(ctx, *db, "brand.accent"));
  putSetting(ctx, *db, "brand.accent", "#0a7");
  db->Exec(ctx, "UPDATE settings SET updated_at = '2020-01-01 00:00:00'");
  putSetting(ctx, *db, "brand.accent", "#c33");
  EXPECT_EQ(getSetting(ctx, *db, "brand.accent"), "#c33");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings WHERE updated_at > '2020-01-01 00:00:00' AND clinic_id = 1"), 1);
  db->InTx(ctx, [&](Tx& tx) { putSetting(ctx, tx, "brand.accent", "#fff"); });
  EXPECT_EQ(getSetting(ctx, *db, "brand.accent"), "#fff");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(SettingsTest, AWriteOnceNeverReplaces) {
  EXPECT_TRUE(putSettingOnce(ctx, *db, "upi.id", "clinic@bank"));
  EXPECT_FALSE(putSettingOnce(ctx, *db, "upi.id", "other@bank"));
  EXPECT_EQ(getSetting(ctx, *db, "upi.id"), "clinic@bank");
}

TEST_F(SettingsTest, AFamilyIsReadByItsExactPrefixInKeyOrder) {
  putSetting(ctx, *db, "vitals.default_spo2", "98");
  putSetting(ctx, *db, "vitals.default_pulse", "72");
  putSetting(ctx, *db, "vitals.defaultXbp", "not of the family");  // "_" is not a wildcard
  putSetting(ctx, *db, "brand.accent", "#0a7");
  auto family = settingsWithPrefix(ctx, *db, "vitals.default_");
  EXPECT_EQ(family, (std::vector<Setting>{{"vitals.default_pulse", "72"}, {"vitals.default_spo2", "98"}}));
}

}  // namespace
}  // namespace sv::store
