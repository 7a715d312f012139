// The company accounts reach a clinic's file that already keeps bills: SQLite makes the bills'
// table again to give a bill's company its reference, and nothing of what the clinic kept may be
// lost on the way (rows, ids handed out before, the indexes the bill lists are read through).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "migrations/migrations.hpp"
#include "store/db.hpp"
#include "store/migrate.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace sv::store {
namespace {

std::int64_t number(DB& db, const Ctx& ctx, const std::string& sql) {
  std::int64_t n = -1;
  db.QueryRow(ctx, sql).scan(n);
  return n;
}

TEST(CompanyAccountsMigration, KeepsEveryBillAndHoldsABillsCompanyToACompanyOfTheClinic) {
  Ctx ctx;
  test::TempDir dir("sv-accounts");
  auto db = sqlite::Open(ctx, dir.file("sorvantile.db"));
  std::vector<MigrationFile> earlier;
  for (const auto& f : migrations::SQLite())
    if (f.path < "migrations/0125") earlier.push_back(f);
  Migrate(ctx, *db, earlier, "migrations");

  db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (5, 'P-5', 'Meena')");
  db->Exec(ctx,
           "INSERT INTO invoices (id, number, patient_id, status, subtotal_paise, total_paise, paid_at, payer_ref) "
           "VALUES (7, 'IN-7', 5, 'paid', 38000, 38000, '2026-10-01 04:30:00', 'E-1')");
  db->Exec(ctx, "INSERT INTO invoices (id, number, patient_id) VALUES (8, 'IN-8', 5)");
  db->Exec(ctx, "DELETE FROM invoices WHERE id = 8");

  EXPECT_EQ(sqlite::Migrate(ctx, *db).front(), "0125_company_accounts");

  std::string kept;
  db->QueryRow(ctx, "SELECT number || '|' || status || '|' || total_paise || '|' || payer_ref || '|' || "
                    "COALESCE(payer_id, 0) FROM invoices WHERE id = 7")
      .scan(kept);
  EXPECT_EQ(kept, "IN-7|paid|38000|E-1|0");
  // The id of the bill deleted before is never handed out again.
  EXPECT_EQ(db->InsertID(ctx, "INSERT INTO invoices (number, patient_id) VALUES ('IN-9', 5)"), 9);
  for (const char* index : {"idx_invoices_patient", "idx_invoices_visit", "idx_invoices_open", "idx_invoices_paid_at",
                            "idx_invoices_admission", "idx_invoices_payer_month", "idx_invoices_created"})
    EXPECT_EQ(number(*db, ctx, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                                   index + "'"),
              1)
        << index;

  // A bill names only a company the clinic keeps.
  EXPECT_THROW(db->Exec(ctx, "UPDATE invoices SET payer_id = 999 WHERE id = 7"), Error);
  const auto company = db->InsertID(ctx, "INSERT INTO payers (name) VALUES ('Bharat Forge')");
  db->Exec(ctx, "UPDATE invoices SET payer_id = ? WHERE id = 7", company);
  EXPECT_THROW(db->Exec(ctx, "DELETE FROM payers WHERE id = ?", company), Error);
}

}  // namespace
}  // namespace sv::store
