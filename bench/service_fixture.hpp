#pragma once
// A service benchmark's fixture on each database: `B` holds `db`, `clinic` and `staff` and seeds
// its rows in `seed(ctx)`. On SQLite it runs in a folder of its own, on PostgreSQL in a database of
// its own on the server of scripts/pg, bound to a clinic registered there. The folder and the
// database are bases, so that they go only after B has closed its services and its handle.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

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

// A context for one call, bound to the clinic as a request is, and its release.
using Bind = std::function<std::pair<Ctx, std::function<void()>>()>;

// A database of each kind, filled by `seed(db, ctx)` (on PostgreSQL bound to a clinic registered
// there), analysed, and handed to `run(name, db, bind)`. PostgreSQL is left out, with a line naming
// `script`, which starts its server, when that server is not there.
template <class Seed, class Run>
void onBothDatabases(const std::string& name, const char* script, Seed&& seed, Run&& run) {
  {
    TempFolder folder("sv-bench-" + name + "-");
    auto db = store::sqlite::Open(Ctx(), (folder.path / "bench.db").string());
    store::sqlite::Migrate(Ctx(), *db);
    seed(*db, Ctx());
    db->Exec(Ctx(), "ANALYZE");
    run("SQLite", *db, Bind([] { return std::pair<Ctx, std::function<void()>>(Ctx(), [] {}); }));
  }
  if (!havePostgres()) {
    std::fprintf(stderr, "PostgreSQL left out: run %s, which starts it\n", script);
    return;
  }
  PgDatabase database("sv_bench_" + name + "_");
  auto db = database.app();
  std::int64_t clinic = 0;
  std::tie(clinic, std::ignore) = store::Register(Ctx(), *db, "Bench Clinic", "Desk", "desk@example.in", "");
  {
    auto [ctx, release] = db->Bind(Ctx(), clinic);
    seed(*db, ctx);
    release();
  }
  database.migration()->Exec(Ctx(), "ANALYZE");
  run("Postgres", *db, Bind([&] { return db->Bind(Ctx(), clinic); }));
}

}  // namespace sv::bench
