#pragma once
// A PostgreSQL database of a benchmark's own on the server of scripts/pg: made and migrated at
// the start with the application's role granted, dropped at the end.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/postgres/postgres.hpp"

namespace sv::bench {

inline std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// Whether scripts/pg gave the URLs of its server.
inline bool havePostgres() {
  return !env("SV_TEST_PG_URL").empty() && !env("SV_TEST_PG_MIGRATION_URL").empty() &&
         !env("SV_TEST_PG_APP_URL").empty();
}

inline std::string inDatabase(const std::string& url, const std::string& db) {
  auto slash = url.find('/', url.find("://") + 3);
  auto query = url.find('?');
  return url.substr(0, slash) + "/" + db + (query == std::string::npos ? "" : url.substr(query));
}

class PgDatabase {
 public:
  explicit PgDatabase(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {
    auto migration = env("SV_TEST_PG_MIGRATION_URL");
    admin_ = store::postgres::OpenForMigration(Ctx(), env("SV_TEST_PG_URL"));
    admin_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    admin_->Exec(Ctx(), "CREATE DATABASE " + name_ + " OWNER " + store::postgres::RoleOf(migration));
    auto mig = store::postgres::OpenForMigration(Ctx(), url(migration));
    store::postgres::Migrate(Ctx(), *mig);
    store::postgres::GrantAppRole(Ctx(), *mig, store::postgres::RoleOf(env("SV_TEST_PG_APP_URL")));
  }
  ~PgDatabase() {
    try {
      admin_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  // A handle as the application (row-level security applying) and as the migration role.
  std::unique_ptr<store::DB> app() const { return store::postgres::Open(Ctx(), url(env("SV_TEST_PG_APP_URL"))); }
  std::unique_ptr<store::DB> migration() const {
    return store::postgres::OpenForMigration(Ctx(), url(env("SV_TEST_PG_MIGRATION_URL")));
  }

 private:
  std::string url(const std::string& server) const { return inDatabase(server, name_); }
  std::string name_;
  std::unique_ptr<store::DB> admin_;
};

}  // namespace sv::bench
