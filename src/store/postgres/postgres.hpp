#pragma once
// PostgreSQL storage of the hosted edition: many clinics in one database, kept apart by the
// database itself. Every clinic table carries clinic_id with row-level security (enabled and
// forced) on the per-connection setting "sorvantile.clinic_id"; binding a context to a clinic
// sets it on one reserved connection and clears it again before the connection goes back.
//
// The driver is libpq. Each connection starts in UTC (TimeZone=UTC in its start-up options, with
// ISO dates and hex bytea) and speaks UTF-8. Statements are prepared once per connection and kept for reuse; their
// parameters go as text (blobs as bytes) and the server infers their types from the statement,
// as it does for the "?" the shared SQL is written with. Columns come back typed: integers and
// truth values as integers, floating-point numbers as reals, timestamps as times (read into a
// text they give the stored form "YYYY-MM-DD HH:MM:SS", as on SQLite), bytea as blobs, numeric
// and everything else as text.
//
// A statement that is running when its context is cancelled or its deadline passes is stopped
// with a cancel request; the call then throws the context's error. A connection that does not
// answer the cancel, or that the server dropped, is closed rather than reused. Failures keep
// the server's text with its SQLSTATE ("ERROR: duplicate key value violates unique constraint
// \"logins_pkey\" (SQLSTATE 23505)"), which IsUniqueViolation reads; a connection that cannot
// be made, or is lost, carries ErrUnavailable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/binding.hpp"
#include "store/db.hpp"

namespace sv {
class Logger;
}

namespace sv::store::postgres {

// The per-connection setting that the isolation policies read.
inline constexpr std::string_view ClinicSetting = "sorvantile.clinic_id";

// The session advisory lock that makes concurrent starts apply the migrations one at a time.
inline constexpr std::int64_t MigrationLock = 8374221905517442001;  // 0x743736745CA973D1

inline constexpr std::string_view BypassRefusal =
    "refusing to start: this database role bypasses row-level security, so every clinic would see every other "
    "clinic's records. Connect as a role created with NOSUPERUSER NOBYPASSRLS";

// "?" placeholders become "$1", "$2", ... and GROUP_CONCAT( becomes string_agg(. Binding sets the
// clinic with set_config(..., false), a session setting that lasts until it is cleared.
class Dialect final : public store::Dialect, public store::TenantDialect, public store::FindingTenant {
 public:
  using store::Dialect::Rebind;
  std::string_view Name() const noexcept override { return "postgres"; }
  std::string_view Rebind(std::string_view sql, std::string& buf) const override;
  bool ReturnsInsertID() const noexcept override { return true; }

  // Throws "binding the connection to clinic %d: %w".
  void BindTenant(const Ctx& ctx, Reserved& conn, std::int64_t clinicID) override;
  // One statement: the look-up with the setting made from the row it finds.
  std::optional<std::int64_t> BindTenantFound(const Ctx& ctx, Reserved& conn, std::string_view lookup,
                                              driver::Args args) override;
  // Throws the statement's error unchanged. A connection inside a transaction is refused: a
  // rollback would undo the clearing and hand the connection back still set to the clinic.
  void ReleaseTenant(const Ctx& ctx, Reserved& conn) override;
};

// The libpq connector over a connection string (URL or key-value form), for pools of one's own.
// Throws "parsing the postgres connection string: %w" for a string libpq cannot read.
std::unique_ptr<driver::Connector> NewConnector(const std::string& connString);

// A connection outside the pool with TCP keepalives both ways, for a holder that keeps one
// session for long (session advisory locks): the database ends the session of a server that
// died or was cut off within about a minute, which lets its locks go. Throws ErrUnavailable when
// it cannot be made.
std::unique_ptr<driver::Conn> ConnectOwn(const Ctx& ctx, const std::string& connString);

// The application's handle: connections live at most an hour and close after five idle minutes,
// 25 open and idle at most. The first connection is made at once. Throws "opening postgres: %w",
// "connecting to postgres: %w" (with ErrUnavailable when the server cannot be reached),
// "checking whether row-level security applies: %w", or the refusal above (a refusal) for a
// role that is a superuser or has BYPASSRLS.
std::unique_ptr<DB> Open(const Ctx& ctx, const std::string& connString);

// The handle that applies the migrations: no limits and no isolation check (the migration role
// may bypass row-level security). Throws "opening postgres: %w" or "connecting to postgres: %w".
std::unique_ptr<DB> OpenForMigration(const Ctx& ctx, const std::string& connString);

// At most n open and n idle connections.
void SizePool(DB& db, int n);

// The user name of a URL-form connection string ("postgres://user@host/db"); empty for the
// key-value form, for a string that does not read as a URL, and for one that names no user.
std::string RoleOf(const std::string& connString);

// Gives a separate application role the rights to use the tables the migration role made: data
// and the functions the statements call, never the right to create, alter or drop. Throws "%q is not a usable role name" (before
// any statement) unless the name is lower-case letters, digits and "_" not starting with a
// digit, and "granting rights to %s: %w" at the first statement that fails.
void GrantAppRole(const Ctx& ctx, DB& db, const std::string& role);

// Applies the built-in PostgreSQL migrations under the migration lock and, given the role the
// server runs as, grants it its rights (GrantAppRole) under the same lock: two sessions granting
// on one object at once fail with "tuple concurrently updated", so servers starting together take
// turns. Returns the versions applied by this call. Throws "reserving a connection to migrate:
// %w", "waiting for the migration lock: %w", the runner's error or the grants'.
std::vector<std::string> Migrate(const Ctx& ctx, DB& db, const std::string& grantTo = {});

// Where the hosted edition's database is, from the process settings.
struct Hosted {
  std::string databaseURL;   // the application's role (SORVANTILE_DATABASE_URL)
  std::string migrationURL;  // the migration role (SORVANTILE_MIGRATION_DATABASE_URL); empty: the application's
  std::int64_t maxConns = 0;  // the application's pool; 0 or less: 25
};

// The hosted edition's start: migrate under the migration role, grant a separate application
// role its rights, then open the application's handle sized to maxConns. Logs the hosted edition's line with the pool size.
// Throws the steps' errors ("migrating: %w" for the migrations); every pool it opened is closed
// by then.
struct Opened {
  std::unique_ptr<DB> db;
  std::vector<std::string> applied;  // versions applied by this start, in order
};
Opened openHosted(const Ctx& ctx, const Hosted& where, const Logger& log);

}  // namespace sv::store::postgres
