#include "store/postgres/postgres.hpp"

#include "core/log.hpp"
#include "migrations/migrations.hpp"
#include "store/migrate.hpp"

namespace sv::store::postgres {

namespace {

bool mentionsGroupConcat(std::string_view sql) {
  static constexpr std::string_view name = "group_concat";
  for (std::size_t i = 0; i + name.size() <= sql.size(); ++i) {
    if (sql[i] != 'g' && sql[i] != 'G') continue;
    std::size_t j = 0;
    while (j < name.size()) {
      char c = sql[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[j]) break;
      ++j;
    }
    if (j == name.size()) return true;
  }
  return false;
}

// Lower-case letters, digits and "_", not starting with a digit: a name that can stand in a
// statement unquoted.
bool usableRoleName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::unique_ptr<Pool> openPool(const std::string& connString, PoolLimits limits) {
  std::unique_ptr<driver::Connector> connector;
  try {
    connector = NewConnector(connString);
  } catch (const std::exception& e) {
    throw wrap(e, "opening postgres");
  }
  return std::make_unique<Pool>(std::move(connector), limits);
}

void ping(const Ctx& ctx, Pool& pool) {
  try {
    pool.ping(ctx);
  } catch (const std::exception& e) {
    pool.close();
    throw wrap(e, "connecting to postgres");
  }
}

}  // namespace

std::string_view Dialect::Rebind(std::string_view sql, std::string& buf) const {
  bool placeholders = sql.find('?') != std::string_view::npos;
  bool groupConcat = mentionsGroupConcat(sql);
  if (!placeholders && !groupConcat) return sql;
  buf = placeholders ? PostgresRebind(sql) : std::string(sql);
  if (groupConcat) buf = RewriteGroupConcat(buf);
  return buf;
}

void Dialect::BindTenant(const Ctx& ctx, Reserved& conn, std::int64_t clinicID) {
  try {
    auto id = std::to_string(clinicID);
    conn.Exec(ctx, "SELECT set_config($1, $2, false)", ClinicSetting, id);
  } catch (const std::exception& e) {
    throw wrapf(e, "binding the connection to clinic {}", clinicID);
  }
}

std::optional<std::int64_t> Dialect::BindTenantFound(const Ctx& ctx, Reserved& conn, std::string_view lookup,
                                                     driver::Args args) {
  // set_config runs for the one row the look-up finds, and not at all when it finds none. A
  // statement that fails has its setting undone with it, as with any setting outside a
  // transaction.
  std::string sql;
  sql.reserve(lookup.size() + 96);
  sql.append("SELECT set_config('").append(ClinicSetting).append("', found.clinic::text, false)::bigint FROM (");
  sql.append(lookup).append(") AS found (clinic)");
  std::int64_t clinic = 0;
  if (!conn.QueryRowArgs(ctx, sql, args).found(clinic)) return std::nullopt;
  return clinic;
}

void Dialect::ReleaseTenant(const Ctx& ctx, Reserved& conn) {
  if (conn.conn().inTransaction())
    throw Error("the connection is inside a transaction, whose rollback would set the clinic again");
  // Sent without waiting: the server runs it before any later statement on the connection, so
  // nothing after it sees the clinic, and a request pays one round trip fewer.
  const Value args[] = {toValue(ClinicSetting)};
  conn.conn().send(ctx, "SELECT set_config($1, '', false)", args);
}

std::unique_ptr<DB> Open(const Ctx& ctx, const std::string& connString) {
  PoolLimits limits;
  limits.maxOpen = 25;
  limits.maxIdle = 25;
  limits.maxLifetime = std::chrono::hours(1);
  limits.maxIdleTime = std::chrono::minutes(5);
  auto pool = openPool(connString, limits);
  ping(ctx, *pool);
  auto db = New(std::move(pool), std::make_unique<Dialect>());
  SizePool(*db, 25);

  bool bypasses = true;
  try {
    db->QueryRow(ctx, "SELECT rolsuper OR rolbypassrls FROM pg_roles WHERE rolname = CURRENT_USER").scan(bypasses);
  } catch (const std::exception& e) {
    throw wrap(e, "checking whether row-level security applies");
  }
  if (bypasses) throw Error(std::string(BypassRefusal));
  return db;
}

std::unique_ptr<DB> OpenForMigration(const Ctx& ctx, const std::string& connString) {
  auto pool = openPool(connString, PoolLimits{});
  ping(ctx, *pool);
  return New(std::move(pool), std::make_unique<Dialect>());
}

void SizePool(DB& db, int n) {
  db.pool().setMaxOpen(n);
  db.pool().setMaxIdle(n);
}

void GrantAppRole(const Ctx& ctx, DB& db, const std::string& role) {
  if (!usableRoleName(role)) throw errorf("{} is not a usable role name", quote(role));
  const std::string_view grants[] = {
      "GRANT USAGE ON SCHEMA public TO ",
      "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO ",
      "GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO ",
      "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO ",
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO ",
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE, SELECT ON SEQUENCES TO ",
  };
  for (auto g : grants) {
    try {
      db.Exec(ctx, std::string(g) + role);
    } catch (const std::exception& e) {
      throw wrapf(e, "granting rights to {}", role);
    }
  }
}

std::vector<std::string> Migrate(const Ctx& ctx, DB& db, const std::string& grantTo) {
  std::shared_ptr<Reserved> lock;
  try {
    lock = db.reserve(ctx);
  } catch (const std::exception& e) {
    throw wrap(e, "reserving a connection to migrate");
  }
  try {
    lock->Exec(ctx, "SELECT pg_advisory_lock($1)", MigrationLock);
  } catch (const std::exception& e) {
    lock->giveBack();
    throw wrap(e, "waiting for the migration lock");
  }
  // The lock is the connection's: whatever happens it is let go on a context that cannot be
  // cancelled, and a connection that cannot let it go is closed (which lets it go).
  struct Unlock {
    Reserved& conn;
    ~Unlock() {
      bool bad = false;
      try {
        conn.Exec(Ctx(), "SELECT pg_advisory_unlock($1)", MigrationLock);
      } catch (...) {  // clean-up: a destructor; closing a connection that cannot unlock lets the lock go
        bad = true;
      }
      conn.giveBack(bad);
    }
  } unlock{*lock};
  auto applied = store::Migrate(ctx, db, migrations::Postgres(), "migrations");
  if (!grantTo.empty()) GrantAppRole(ctx, db, grantTo);
  return applied;
}

Opened openHosted(const Ctx& ctx, const Hosted& where, const Logger& log) {
  const std::string& migrationURL = where.migrationURL.empty() ? where.databaseURL : where.migrationURL;
  Opened out;
  {
    auto mig = OpenForMigration(ctx, migrationURL);
    auto appRole = RoleOf(where.databaseURL);
    auto migrationRole = RoleOf(migrationURL);
    if (appRole.empty() || migrationRole.empty() || appRole == migrationRole) appRole.clear();
    try {
      out.applied = Migrate(ctx, *mig, appRole);
    } catch (const std::exception& e) {
      throw wrap(e, "migrating");
    }
  }
  out.db = Open(ctx, where.databaseURL);
  // Settings built by hand may leave the size at 0, which the pool reads as no limit.
  int size = where.maxConns <= 0 ? 25 : static_cast<int>(std::min<std::int64_t>(where.maxConns, 10000));
  SizePool(*out.db, size);
  log.info("hosted edition: many clinics in one database, isolated by the database itself", {{"pool", size}});
  return out;
}

}  // namespace sv::store::postgres
