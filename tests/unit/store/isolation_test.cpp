// Clinics kept apart by the database: every table that carries clinic_id, whatever migration made
// it, has row-level security enabled and forced with the clinic_isolation policy, and its rows are
// seen and written only by connections bound to their clinic.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pg.hpp"
#include "samples.hpp"
#include "store/db.hpp"
#include "support.hpp"

namespace sv::store {
namespace {

using testing::errorOf;
using testing::kSamples;
using testing::tagged;

// Outside row-level security: read before any clinic is known.
const std::set<std::string> kRegistry = {"logins", "password_resets", "device_serials", "connect_keys", "connect_code_book"};

class IsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SV_NEED_POSTGRES(urls);
    hosted = std::make_unique<testing::HostedDatabase>(urls);
  }
  DB& db() { return *hosted->db; }
  DB& super() { return *hosted->super; }
  std::int64_t count(const Ctx& c, DB& on, const std::string& sql) {
    std::int64_t n = -1;
    on.QueryRow(c, sql).scan(n);
    return n;
  }
  // Every table of the schema that has a clinic_id column.
  std::vector<std::string> tablesWithClinic() {
    std::vector<std::string> out;
    for (auto rows = super().Query(ctx,
                                   "SELECT c.table_name FROM information_schema.columns c "
                                   "JOIN information_schema.tables t ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
                                   "WHERE c.table_schema = 'public' AND c.column_name = 'clinic_id' AND t.table_type = 'BASE TABLE' "
                                   "ORDER BY 1");
         rows.next();)
      out.push_back(rows.get<std::string>(0));
    return out;
  }

  // Clinics A and B, each with every sample row written bound to it.
  std::pair<std::int64_t, std::int64_t> twoClinicsWithSamples() {
    auto a = db().InsertID(ctx, "INSERT INTO clinics (name) VALUES ('A')");
    auto b = db().InsertID(ctx, "INSERT INTO clinics (name) VALUES ('B')");
    for (auto [clinic, tag] : {std::pair{a, std::string("a")}, std::pair{b, std::string("b")}}) {
      auto [bound, release] = db().Bind(ctx, clinic);
      for (auto& [t, sql] : kSamples) db().Exec(bound, tagged(sql, tag));
      release();
    }
    return {a, b};
  }

  std::unique_ptr<testing::HostedDatabase> hosted;
  Ctx ctx;
};

TEST_F(IsolationTest, EveryClinicTableIsIsolatedByItsPolicy) {
  std::set<std::string> sampled;
  for (auto& [t, sql] : kSamples) sampled.insert(t);
  auto tables = tablesWithClinic();
  ASSERT_FALSE(tables.empty());
  for (auto& t : tables) {
    bool enabled = false, forced = false;
    super().QueryRow(ctx, "SELECT relrowsecurity, relforcerowsecurity FROM pg_class WHERE oid = ('public.' || ?)::regclass", t)
        .scan(enabled, forced);
    if (kRegistry.contains(t)) {
      EXPECT_FALSE(enabled) << t << " is a registry table, read before any clinic is known";
      continue;
    }
    EXPECT_TRUE(sampled.contains(t)) << t << " has clinic_id but no sample row in this test: add one to kSamples";
    EXPECT_TRUE(enabled) << t;
    EXPECT_TRUE(forced) << t;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> policies;
    for (auto rows = super().Query(ctx,
                                   "SELECT policyname, permissive, cmd, COALESCE(qual, '') || ' | ' || COALESCE(with_check, '') "
                                   "FROM pg_policies WHERE schemaname = 'public' AND tablename = ?",
                                   t);
         rows.next();)
      policies.emplace_back(rows.get<std::string>(0), rows.get<std::string>(1), rows.get<std::string>(2), rows.get<std::string>(3));
    ASSERT_EQ(policies.size(), 1u) << t;
    auto& [name, permissive, cmd, rule] = policies[0];
    EXPECT_EQ(name, "clinic_isolation") << t;
    EXPECT_EQ(permissive, "PERMISSIVE") << t;
    EXPECT_EQ(cmd, "ALL") << t;
    // The clinic read once a statement, under a sub-select, not once a row.
    std::string clinic = "( SELECT sorvantile_current_clinic() AS sorvantile_current_clinic)";
    std::string own = "(clinic_id = " + clinic + ")";
    if (t == "sessions")
      EXPECT_EQ(rule, "((clinic_id = " + clinic + ") OR (" + clinic + " IS NULL)) | " + own);
    else
      EXPECT_EQ(rule, own + " | " + own) << t << ": write the rule as \"clinic_id = (SELECT sorvantile_current_clinic())\"";
  }
  for (auto& t : kRegistry) EXPECT_TRUE(std::find(tables.begin(), tables.end(), t) != tables.end()) << t;
  // A table without clinic_id would hold rows of every clinic for every clinic to see.
  std::vector<std::string> without;
  for (auto rows = super().Query(ctx,
                                 "SELECT t.tablename FROM pg_tables t WHERE t.schemaname = 'public' AND NOT EXISTS ("
                                 "SELECT 1 FROM information_schema.columns c WHERE c.table_schema = 'public' "
                                 "AND c.table_name = t.tablename AND c.column_name = 'clinic_id') ORDER BY 1");
       rows.next();)
    without.push_back(rows.get<std::string>(0));
  EXPECT_EQ(without, (std::vector<std::string>{"clinics", "schema_migrations"}));
}

TEST_F(IsolationTest, RowsWrittenForOneClinicAreSeenOnlyByIt) {
  auto [a, b] = twoClinicsWithSamples();

  auto [onA, releaseA] = db().Bind(ctx, a);
  auto [onB, releaseB] = db().Bind(ctx, b);
  for (auto& t : tablesWithClinic()) {
    if (kRegistry.contains(t)) continue;
    auto all = "SELECT COUNT(*) FROM " + t;
    auto ofA = all + " WHERE clinic_id = " + std::to_string(a);
    // Written bound, with the statement never naming the clinic: the row carries A's id.
    EXPECT_GT(count(ctx, super(), ofA), 0) << t;
    EXPECT_EQ(count(onA, db(), all), count(onA, db(), ofA)) << t;
    EXPECT_GT(count(onA, db(), all), 0) << t;
    // B sees its own rows and none of A's.
    EXPECT_GT(count(onB, db(), all), 0) << t;
    EXPECT_EQ(count(onB, db(), ofA), 0) << t;
    // Unbound, nothing; only a session can be found before binding.
    EXPECT_EQ(count(ctx, db(), all), t == "sessions" ? count(ctx, super(), all) : 0) << t;
  }

  // Changes stay within the bound clinic, and a row cannot be written into another clinic.
  EXPECT_EQ(db().Exec(onB, "UPDATE settings SET value = 'changed by B'").rowsAffected, 1);
  EXPECT_EQ(count(ctx, super(), "SELECT COUNT(*) FROM settings WHERE value = 'changed by B' AND clinic_id = " + std::to_string(a)), 0);
  auto policy = "new row violates row-level security policy";
  auto intoA = "INSERT INTO settings (clinic_id, key, value) VALUES (" + std::to_string(a) + ", 'x', 'y')";
  EXPECT_NE(errorOf([&, &onB = onB] { db().Exec(onB, intoA); }).find(policy), std::string::npos);
  EXPECT_NE(errorOf([&] { db().Exec(ctx, intoA); }).find(policy), std::string::npos);
  EXPECT_NE(errorOf([&, &onB = onB] { db().Exec(onB, "UPDATE staff SET clinic_id = ?", a); }).find(policy), std::string::npos);
  // Unbound, a statement that names no clinic has none to write into.
  auto unbound = errorOf([&] { db().Exec(ctx, "INSERT INTO settings (key, value) VALUES ('x', 'y')"); });
  EXPECT_NE(unbound.find(policy), std::string::npos) << unbound;
  releaseA();
  releaseB();
}

// Every clinic table's policy, whatever form its rule is written in, keeps B's hands off A's rows:
// they cannot be changed or removed from B, and B's own cannot be moved over to A.
TEST_F(IsolationTest, NoClinicTableLetsOneClinicWriteAnothersRows) {
  auto [a, b] = twoClinicsWithSamples();
  auto [onB, releaseB] = db().Bind(ctx, b);
  const auto ofA = " WHERE clinic_id = " + std::to_string(a);
  for (auto& t : tablesWithClinic()) {
    if (kRegistry.contains(t)) continue;
    const auto before = count(ctx, super(), "SELECT COUNT(*) FROM " + t + ofA);
    EXPECT_EQ(db().Exec(onB, "UPDATE " + t + " SET clinic_id = clinic_id" + ofA).rowsAffected, 0) << t;
    EXPECT_EQ(db().Exec(onB, "DELETE FROM " + t + ofA).rowsAffected, 0) << t;
    EXPECT_EQ(count(ctx, super(), "SELECT COUNT(*) FROM " + t + ofA), before) << t;
    const auto moved = errorOf([&, &onB = onB] { db().Exec(onB, "UPDATE " + t + " SET clinic_id = ?", a); });
    EXPECT_NE(moved.find("new row violates row-level security policy"), std::string::npos) << t << ": " << moved;
  }
  releaseB();
}

TEST_F(IsolationTest, ASessionIsFoundBeforeBindingButChangedOnlyBound) {
  auto a = db().InsertID(ctx, "INSERT INTO clinics (name) VALUES ('A')");
  {
    auto [bound, release] = db().Bind(ctx, a);
    for (auto& [t, sql] : kSamples) db().Exec(bound, tagged(sql, "a"));
    release();
  }
  std::int64_t clinic = 0;
  db().QueryRow(ctx, "SELECT clinic_id FROM sessions WHERE token = ?", "token-a").scan(clinic);
  EXPECT_EQ(clinic, a);
  EXPECT_NE(errorOf([&] { db().Exec(ctx, "UPDATE sessions SET ip = 'elsewhere'"); }).find("row-level security"),
            std::string::npos);
  EXPECT_EQ(db().Exec(ctx, "DELETE FROM sessions WHERE token = ?", "token-a").rowsAffected, 1);
}

TEST_F(IsolationTest, DeletingAClinicRemovesEveryRowItHad) {
  auto a = db().InsertID(ctx, "INSERT INTO clinics (name) VALUES ('A')");
  auto b = db().InsertID(ctx, "INSERT INTO clinics (name) VALUES ('B')");
  for (auto [clinic, tag] : {std::pair{a, std::string("a")}, std::pair{b, std::string("b")}}) {
    auto [bound, release] = db().Bind(ctx, clinic);
    for (auto& [t, sql] : kSamples) db().Exec(bound, tagged(sql, tag));
    auto staff = count(bound, db(), "SELECT id FROM staff WHERE name = 'Sample'");
    db().Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)", "owner-" + tag + "@example.in", clinic, staff);
    db().Exec(ctx, "INSERT INTO device_serials (serial, clinic_id) VALUES (?, ?)", "SN-" + tag, clinic);
    release();
  }
  EXPECT_EQ(db().Exec(ctx, "DELETE FROM clinics WHERE id = ?", a).rowsAffected, 1);
  for (auto& t : tablesWithClinic()) {
    auto ofA = "SELECT COUNT(*) FROM " + t + " WHERE clinic_id = ";
    EXPECT_EQ(count(ctx, super(), ofA + std::to_string(a)), 0) << t;
    if (t != "password_resets" && t != "connect_keys" && t != "connect_code_book") {
      EXPECT_GT(count(ctx, super(), ofA + std::to_string(b)), 0) << t;
    }
  }
}

}  // namespace
}  // namespace sv::store
