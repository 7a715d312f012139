#include "store/migrate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "core/text.hpp"
#include "store/db.hpp"

namespace sv::store {

namespace {

constexpr std::string_view kMarker = "-- sorvantile:rebuild";

bool space(char c) { return AsciiSpace.find(c) != std::string_view::npos; }

// The tables named by the file's rebuild marker, or nothing when it has none.
std::optional<std::vector<std::string>> rebuildTables(std::string_view content) {
  while (!content.empty()) {
    auto nl = content.find('\n');
    auto line = trimSpace(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!line.starts_with(kMarker)) continue;
    std::vector<std::string> tables;
    auto rest = line.substr(kMarker.size());
    while (true) {
      while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t n = 0;
      while (n < rest.size() && !space(rest[n])) ++n;
      tables.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    return tables;
  }
  return std::nullopt;
}

bool usableTableName(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; });
}

void record(const Ctx& ctx, Tx& tx, const std::string& version) {
  try {
    tx.Exec(ctx, "INSERT INTO schema_migrations (version, applied_at) VALUES (?, CURRENT_TIMESTAMP)", version);
  } catch (const std::exception& e) {
    throw wrapf(e, "recording migration {}", version);
  }
}

// Database copies hold every patient's records: readable by the server's own user only, like
// the database file.
void ownerOnly(const std::string& path) {
#ifndef _WIN32
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
#endif
}

void rebuild(const Ctx& ctx, DB& db, const std::string& version, const std::vector<std::string>& tables,
             std::string_view script) {
  for (auto& t : tables)
    if (!usableTableName(t)) throw errorf("migration {} names {} as a table to rebuild", version, quote(t));

  auto conn = db.reserve(ctx);

  try {
    std::string file;
    {
      auto rows = conn->Query(ctx, "PRAGMA database_list");
      if (rows.next()) file = rows.get<std::optional<std::string>>(2).value_or("");
    }
    if (!file.empty()) {
      std::string snapshot = file + ".pre-" + version;
      std::error_code ec;
      std::filesystem::remove(snapshot, ec);
      if (ec) throw errorf("remove {}: {}", snapshot, ec.message());
      conn->Exec(ctx, "VACUUM INTO ?", snapshot);
      ownerOnly(snapshot);
    }
  } catch (const std::exception& e) {
    throw wrapf(e, "copying the database before migration {}", version);
  }

  try {
    conn->Exec(ctx, "PRAGMA foreign_keys = OFF");
  } catch (const std::exception& e) {
    throw wrapf(e, "migration {}: turning foreign keys off", version);
  }
  // Whatever happens from here, foreign keys are on again before the connection goes back; one
  // that stays without them is closed rather than handed to the next statement. Declared before
  // the transaction so that the transaction has ended when this runs.
  struct ForeignKeysOn {
    Reserved& conn;
    ~ForeignKeysOn() {
      Ctx fresh;
      std::int64_t on = 0;
      try {
        conn.Exec(fresh, "PRAGMA foreign_keys = ON");
        conn.QueryRow(fresh, "PRAGMA foreign_keys").scan(on);
      } catch (...) {  // clean-up: a destructor; a connection left without foreign keys is closed below
      }
      if (on != 1) conn.giveBack(true);
    }
  } foreignKeysOn{*conn};

  std::int64_t fk = -1;
  try {
    conn->QueryRow(ctx, "PRAGMA foreign_keys").scan(fk);
  } catch (const std::exception& e) {
    throw wrapf(e, "migration {}: reading whether foreign keys are off", version);
  }
  if (fk != 0) throw errorf("migration {}: foreign keys would not turn off", version);

  std::vector<std::int64_t> before;
  for (auto& t : tables) {
    std::int64_t n = 0;
    try {
      conn->QueryRow(ctx, "SELECT COUNT(*) FROM " + t).scan(n);
    } catch (const std::exception& e) {
      throw wrapf(e, "migration {}: counting {}", version, t);
    }
    before.push_back(n);
  }

  // A table's last id, kept across the rebuild so that ids of deleted rows are never given again.
  // No sequence table (no table has AUTOINCREMENT) or no row for the table: nothing to keep. A
  // read that fails stops the migration.
  std::map<std::string, std::int64_t> sequences;
  bool sequenced = false;
  try {
    std::int64_t one = 0;
    sequenced =
        conn->QueryRow(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'").found(one);
  } catch (const std::exception& e) {
    throw wrapf(e, "migration {}: looking for the id sequences", version);
  }
  for (auto& t : tables) {
    if (!sequenced) break;
    try {
      std::optional<std::int64_t> seq;
      if (conn->QueryRow(ctx, "SELECT seq FROM sqlite_sequence WHERE name = ?", t).found(seq) && seq)
        sequences[t] = *seq;
    } catch (const std::exception& e) {
      throw wrapf(e, "migration {}: reading the id sequence of {}", version, t);
    }
  }

  Tx tx = conn->Begin(ctx);
  try {
    tx.ExecScript(ctx, script);
    for (auto& [t, seq] : sequences) {
      auto r = tx.Exec(ctx, "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?", seq, t);
      // A rebuilt table that holds no row has no sequence row yet; without one its next id would
      // start again at 1, reusing ids of rows deleted long ago.
      if (r.rowsAffected == 0) tx.Exec(ctx, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", t, seq);
    }
    {
      auto rows = tx.Query(ctx, "PRAGMA foreign_key_check");
      if (rows.next()) {
        auto table = rows.get<std::string>(0);
        auto rowid = rows.get<std::optional<std::int64_t>>(1).value_or(0);
        auto parent = rows.get<std::string>(2);
        rows.close();
        throw errorf("row {} of {} no longer finds its {}", rowid, table, parent);
      }
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
      std::int64_t after = 0;
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM " + tables[i]).scan(after);
      if (after != before[i]) throw errorf("{} held {} rows before and {} after", tables[i], before[i], after);
    }
    record(ctx, tx, version);
  } catch (const std::exception& e) {
    try {
      tx.Rollback();
    } catch (...) {  // clean-up: the migration's own failure is the one to report
    }
    throw wrapf(e, "applying migration {}", version);
  }
  tx.Commit(ctx);
}

MigrateError failed(const std::exception& e, std::vector<std::string>& applied) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return MigrateError(*err, std::move(applied));
  return MigrateError(Error(e.what()), std::move(applied));
}

}  // namespace

std::vector<std::string> Migrate(const Ctx& ctx, DB& db, std::span<const MigrationFile> files, std::string_view folder) {
  std::vector<std::string> applied;
  try {
    try {
      db.Exec(ctx, "CREATE TABLE IF NOT EXISTS schema_migrations (version TEXT PRIMARY KEY, applied_at TIMESTAMP NOT NULL)");
    } catch (const std::exception& e) {
      throw wrap(e, "creating schema_migrations");
    }

    std::string prefix = std::string(folder) + "/";
    bool found = false;
    std::vector<const MigrationFile*> entries;
    for (auto& f : files) {
      if (f.path == folder && f.folder) found = true;
      if (!f.path.starts_with(prefix)) continue;
      found = true;
      auto name = f.path.substr(prefix.size());
      if (f.folder || name.find('/') != std::string_view::npos || !name.ends_with(".sql")) continue;
      entries.push_back(&f);
    }
    if (!found)
      throw wrapf(Error(fmt::format("open {}: file does not exist", folder)), "reading migrations from {}", folder);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->path < b->path; });

    std::set<std::string, std::less<>> done;
    Rows rows;
    try {
      rows = db.Query(ctx, "SELECT version FROM schema_migrations");
    } catch (const std::exception& e) {
      throw wrap(e, "reading applied migrations");
    }
    while (true) {
      bool more = false;
      try {
        more = rows.next();
      } catch (const std::exception& e) {
        throw wrap(e, "reading applied migrations");
      }
      if (!more) break;
      std::string v;
      try {
        rows.scan(v);
      } catch (const std::exception& e) {
        throw wrap(e, "scanning applied migration");
      }
      done.insert(std::move(v));
    }

    for (auto* f : entries) {
      std::string name(f->path.substr(prefix.size()));
      std::string version = name.substr(0, name.size() - 4);
      if (done.contains(version)) continue;
      auto tables = rebuildTables(f->content);
      if (tables && db.Dialect().Name() == "sqlite") {
        rebuild(ctx, db, version, *tables, f->content);
      } else {
        db.InTx(ctx, [&](Tx& tx) {
          try {
            tx.ExecScript(ctx, f->content);
          } catch (const std::exception& e) {
            throw wrapf(e, "applying migration {}", name);
          }
          record(ctx, tx, version);
        });
      }
      applied.push_back(version);
    }
  } catch (const std::exception& e) {
    throw failed(e, applied);
  }
  return applied;
}

}  // namespace sv::store
