#pragma once
// The migration runner. The schema of each database is built and changed only by numbered SQL
// files built into the program ("0001_bootstrap.sql", ...). At start every file of the open
// database's set that is not yet recorded in schema_migrations is applied, in byte order of the
// names, each in one transaction with its record. A landed file is never edited: a change to
// the schema is a new file.
//
// SQLite cannot change a table's constraints in place. A file whose line
//   -- sorvantile:rebuild visits rate_items
// names tables to rebuild runs in rebuild mode on SQLite: the database is copied beside its file
// (name + ".pre-" + version) first, foreign keys are off on one reserved connection while the
// script drops and recreates the tables, and before the commit the runner proves that no row was
// lost or orphaned and that no id handed out before is handed out again. On PostgreSQL the line
// is an ordinary comment.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "migrations/migrations.hpp"

namespace sv {
class Ctx;
}

namespace sv::store {

class DB;

// One entry of a file set, the built-in ones or a test's own.
using MigrationFile = migrations::File;

// A failed run; applied() lists the versions that this run applied before the failure.
class MigrateError : public Error {
 public:
  MigrateError(const Error& cause, std::vector<std::string> applied) : Error(cause), applied_(std::move(applied)) {}
  const std::vector<std::string>& applied() const noexcept { return applied_; }
  std::shared_ptr<const Error> clone() const override { return std::make_shared<MigrateError>(*this); }

 private:
  std::vector<std::string> applied_;
};

// Applies the files of `folder` in `files` that are not recorded yet; returns the versions (file
// names without ".sql") applied by this call, in order. Entries that are folders, lie deeper, or
// do not end in ".sql" are ignored. Throws a MigrateError at the first failure.
std::vector<std::string> Migrate(const Ctx& ctx, DB& db, std::span<const MigrationFile> files, std::string_view folder);

}  // namespace sv::store
