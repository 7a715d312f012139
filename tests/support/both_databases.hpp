#pragma once
// The unit fixture for rules that must hold on both databases: a migrated clinic-edition SQLite
// database in a folder of its own, or a hosted PostgreSQL database (from scripts/pg) with one
// registered clinic whose statements run on a bound context. Either way `bound` is the context
// the clinic's statements run under and `staff` its owner, Asha. Concurrency tests take one
// context per thread from `own()`, as each request binds its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/in_kolkata.hpp"
#include "unit/store/pg.hpp"

namespace sv::test {

enum class Backend { SQLite, Postgres };

class BothDatabases : public InKolkata, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    InKolkata::SetUp();
    if (GetParam() == Backend::SQLite) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "sv-both-XXXXXX").string();
      ASSERT_TRUE(mkdtemp(tmpl.data()));
      dir = tmpl;
      owned = store::sqlite::Open(ctx, (dir / "sorvantile.db").string());
      store::sqlite::Migrate(ctx, *owned);
      db = owned.get();
      staff = db->InsertID(ctx, "INSERT INTO staff (name, role, pin_hash) VALUES ('Asha', 'owner', 'x')");
      bound = ctx;
    } else {
      SV_NEED_POSTGRES(urls);
      hosted = std::make_unique<store::testing::HostedDatabase>(urls);
      db = hosted->db.get();
      std::tie(clinic, staff) = store::Register(ctx, *db, "Clinic A", "Asha", "asha@example.in", "");
      std::tie(bound, release) = db->Bind(ctx, clinic);
    }
  }
  void TearDown() override {
    if (release) release();
    owned.reset();
    hosted.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    InKolkata::TearDown();
  }
  // A context of its own for one thread: bound to the clinic on PostgreSQL.
  std::pair<Ctx, std::function<void()>> own() {
    if (GetParam() == Backend::SQLite) return {ctx, [] {}};
    return db->Bind(ctx, clinic);
  }
  // On PostgreSQL a second clinic, Clinic B, with the rows `fill` writes bound to it; on SQLite
  // nothing, as a clinic's database holds no other.
  void otherClinic(const std::function<void(const Ctx&)>& fill) {
    if (GetParam() != Backend::Postgres) return;
    auto [other, otherOwner] = store::Register(ctx, *db, "Clinic B", "Bela", "bela@example.in", "");
    auto [otherCtx, otherRelease] = db->Bind(ctx, other);
    fill(otherCtx);
    otherRelease();
  }
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    db->QueryRow(bound, sql).scan(n);
    return n;
  }

  Ctx ctx, bound;
  std::function<void()> release;
  std::filesystem::path dir;
  std::unique_ptr<store::DB> owned;
  std::unique_ptr<store::testing::HostedDatabase> hosted;
  store::DB* db = nullptr;
  std::int64_t clinic = 0, staff = 0;
};

// The name of each instance: "SQLite" or "Postgres".
inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "Postgres";
}

}  // namespace sv::test
