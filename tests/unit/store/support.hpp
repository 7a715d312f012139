#pragma once
// A temporary folder per test, removed with everything in it, and a database opened in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace sv::store::testing {

// A temporary folder named for these tests.
class TempDir : public sv::test::TempDir {
 public:
  TempDir() : sv::test::TempDir("sv-store") {}
};

// The error text and kind of what `fn` throws; fails the test when it throws nothing.
template <typename F>
std::string errorOf(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing was thrown";
  return "";
}

template <typename F>
bool throwsKind(F&& fn, const ErrorKind& kind) {
  try {
    fn();
  } catch (const std::exception& e) {
    return is(e, kind);
  }
  return false;
}

inline std::int64_t count(DB& db, const std::string& sql) {
  std::int64_t n = -1;
  db.QueryRow(Ctx(), sql).scan(n);
  return n;
}

// A built-in migration set as an earlier program had it: every file before the one whose name
// ends with `suffix`.
inline std::vector<MigrationFile> setBefore(std::span<const MigrationFile> set, std::string_view suffix) {
  std::vector<MigrationFile> out;
  for (auto& f : set) {
    if (!f.folder && f.path.ends_with(suffix)) break;
    out.push_back(f);
  }
  return out;
}

}  // namespace sv::store::testing
