#pragma once
// The migration sets built into the program, one per database: each holds the folder
// "migrations" and its files ("migrations/0001_bootstrap.sql", ...). The build generates them
// from src/migrations/sqlite/*.sql and src/migrations/postgres/*.sql (embed.cmake) and runs again
// when a file is added or changed.

#include <span>

#include "store/migrate.hpp"

namespace sv::migrations {

std::span<const store::MigrationFile> SQLite();
std::span<const store::MigrationFile> Postgres();

}  // namespace sv::migrations
