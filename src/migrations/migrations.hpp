#pragma once
// The migration sets built into the program, one per database: each holds the folder
// "migrations" and its files ("migrations/0001_bootstrap.sql", ...). The build generates them
// from src/migrations/sqlite/*.sql and src/migrations/postgres/*.sql (embed.cmake) and runs again
// when a file is added or changed. Plain data below the store, whose runner applies them.

#include <span>
#include <string_view>

namespace sv::migrations {

// One entry of a built-in file set: a path inside the set ("migrations/0001_bootstrap.sql"),
// whether it is a folder, and a file's content.
struct File {
  std::string_view path;
  bool folder = false;
  std::string_view content;
};

std::span<const File> SQLite();
std::span<const File> Postgres();

}  // namespace sv::migrations
