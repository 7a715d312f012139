#pragma once
// A clinic's file as it stood before a migration, for the tests of what that migration keeps.

#include <cstdint>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "migrations/migrations.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"

namespace sv::store::testing {

// Runs every SQLite migration numbered below `version` ("0140") on the file.
inline void migratedBefore(const Ctx& ctx, DB& db, const std::string& version) {
  std::vector<MigrationFile> earlier;
  for (const auto& f : migrations::SQLite())
    if (f.path < "migrations/" + version) earlier.push_back(f);
  Migrate(ctx, db, earlier, "migrations");
}

// How many rows a COUNT(*) statement finds.
inline std::int64_t counted(DB& db, const Ctx& ctx, const std::string& sql) {
  std::int64_t n = -1;
  db.QueryRow(ctx, sql).scan(n);
  return n;
}

}  // namespace sv::store::testing
