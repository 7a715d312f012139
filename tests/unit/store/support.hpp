#pragma once
// A temporary folder per test, removed with everything in it, and a database opened in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"

namespace sv::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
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

}  // namespace sv::store::testing
