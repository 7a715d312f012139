#pragma once
// PostgreSQL for tests: the cluster that scripts/pg starts (its URLs in SV_TEST_PG_URL,
// SV_TEST_PG_MIGRATION_URL and SV_TEST_PG_APP_URL) and a database of each test's own, since the
// tests run in parallel processes. Without the URLs a test is skipped with a message, except
// under CI=true, where it fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/postgres/postgres.hpp"

namespace sv::store::testing {

struct PgURLs {
  std::string super, migration, app;
};

inline std::optional<PgURLs> pgURLs() {
  auto get = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v ? v : "";
  };
  PgURLs u{get("SV_TEST_PG_URL"), get("SV_TEST_PG_MIGRATION_URL"), get("SV_TEST_PG_APP_URL")};
  if (u.super.empty() || u.migration.empty() || u.app.empty()) return std::nullopt;
  return u;
}

inline bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

inline constexpr const char* kNoPostgres =
    "SV_TEST_PG_URL, SV_TEST_PG_MIGRATION_URL and SV_TEST_PG_APP_URL are not set: run the tests through "
    "scripts/test (or scripts/pg), which starts a throwaway PostgreSQL";

// In a test body or SetUp: the URLs, or the test ends here (skipped; failed under CI).
#define SV_NEED_POSTGRES(urls)                                     \
  auto urls##_found = ::sv::store::testing::pgURLs();              \
  if (!urls##_found) {                                             \
    if (::sv::store::testing::underCI()) FAIL() << ::sv::store::testing::kNoPostgres; \
    GTEST_SKIP() << ::sv::store::testing::kNoPostgres;             \
  }                                                                \
  const ::sv::store::testing::PgURLs& urls = *urls##_found

// The URL with its database replaced.
inline std::string withDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string out = url.substr(0, slash == std::string::npos ? query : slash);
  out += "/" + db;
  if (query != std::string::npos) out += url.substr(query);
  return out;
}

// The user name of a URL ("postgresql://user:pw@host/db").
inline std::string userOf(const std::string& url) { return postgres::RoleOf(url); }

// A database of its own for one test, owned by `owner` (a role name), dropped at the end with
// whatever is still connected to it.
class PgDatabase {
 public:
  PgDatabase(const PgURLs& urls, const std::string& owner) : urls_(urls) {
    static std::atomic<int> n{0};
    std::random_device rd;
    name_ = "sv_t_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + "_" + std::to_string(rd() % 100000);
    admin_ = postgres::OpenForMigration(Ctx(), urls.super);
    admin_->Exec(Ctx(), "CREATE DATABASE " + name_ + " OWNER " + owner);
  }
  ~PgDatabase() {
    try {
      admin_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& name() const { return name_; }
  std::string superURL() const { return withDatabase(urls_.super, name_); }
  std::string migrationURL() const { return withDatabase(urls_.migration, name_); }
  std::string appURL() const { return withDatabase(urls_.app, name_); }

 private:
  PgURLs urls_;
  std::string name_;
  std::unique_ptr<DB> admin_;
};

// A migrated hosted database as the program opens it: migrations applied by the migration role,
// the application role granted its rights, and the application's handle (row-level security
// applies to it). `super` sees every clinic's rows.
struct HostedDatabase {
  explicit HostedDatabase(const PgURLs& urls) : pg(urls, userOf(urls.migration)) {
    {
      auto mig = postgres::OpenForMigration(Ctx(), pg.migrationURL());
      applied = postgres::Migrate(Ctx(), *mig);
      postgres::GrantAppRole(Ctx(), *mig, userOf(urls.app));
    }
    db = postgres::Open(Ctx(), pg.appURL());
    super = postgres::OpenForMigration(Ctx(), pg.superURL());
  }
  PgDatabase pg;
  std::vector<std::string> applied;
  std::unique_ptr<DB> db;
  std::unique_ptr<DB> super;
};

}  // namespace sv::store::testing
