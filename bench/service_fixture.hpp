#pragma once
// A service benchmark's fixture on each database: `B` holds `db`, `clinic` and `staff` and seeds
// its rows in `seed(ctx)`. On SQLite it runs in a folder of its own, on PostgreSQL in a database of
// its own on the server of scripts/pg, bound to a clinic registered there. The folder and the
// database are bases, so that they go only after B has closed its services and its handle.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "core/ctx.hpp"
#include "pg_database.hpp"
#include "store/db.hpp"
#include "store/registry.hpp"
#include "store/sqlite/sqlite.hpp"

namespace sv::bench {

struct TempFolder {
  explicit TempFolder(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

template <class B>
struct OnSQLite : TempFolder, B {
  explicit OnSQLite(const std::string& name) : TempFolder(name) {
    this->db = store::sqlite::Open(Ctx(), (path / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *this->db);
    this->staff = this->db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Lab', 'nurse', '')");
    this->seed(Ctx());
  }
};

template <class B>
struct OnPostgres : PgDatabase, B {
  explicit OnPostgres(const std::string& prefix) : PgDatabase(prefix) {
    this->db = app();
    std::tie(this->clinic, this->staff) =
        store::Register(Ctx(), *this->db, "Bench Clinic", "Lab", "lab@example.in", "");
    auto [ctx, release] = this->db->Bind(Ctx(), this->clinic);
    this->seed(ctx);
    release();
  }
};

}  // namespace sv::bench
