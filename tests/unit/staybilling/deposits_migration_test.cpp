// The deposits reach a clinic's file that already keeps payments: SQLite makes the payments' table
// again to give a deposit payment its reference, and nothing the clinic kept may be lost on the
// way (rows, ids handed out before, the indexes the till and the bills read through).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ctx.hpp"
#include "store/db.hpp"
#include "store/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "unit/staybilling/migrated.hpp"

namespace sv::store {
namespace {

TEST(DepositsMigration, KeepsEveryPaymentAndHoldsDepositsToTheirRules) {
  Ctx ctx;
  test::TempDir dir("sv-deposits");
  auto db = sqlite::Open(ctx, dir.file("sorvantile.db"));
  testing::migratedBefore(ctx, *db, "0140");

  db->Exec(ctx, "INSERT INTO patients (id, code, name) VALUES (5, 'P-5', 'Meena')");
  db->Exec(ctx, "INSERT INTO staff (id, name, role, pin_hash) VALUES (3, 'Kiran', 'receptionist', '')");
  db->Exec(ctx, "INSERT INTO invoices (id, number, patient_id, subtotal_paise, total_paise) VALUES (7, 'IN-7', 5, "
                "38000, 38000)");
  db->Exec(ctx, "INSERT INTO payments (id, invoice_id, mode, amount_paise, tendered_paise, change_paise, "
                "collected_by, reference) VALUES (4, 7, 'cash', 38000, 40000, 2000, 3, 'till 1')");
  db->Exec(ctx, "INSERT INTO payments (id, invoice_id, mode, amount_paise, collected_by) VALUES (5, 7, 'upi', 1, 3)");
  db->Exec(ctx, "DELETE FROM payments WHERE id = 5");

  EXPECT_EQ(sqlite::Migrate(ctx, *db).front(), "0140_deposits");

  std::string kept;
  db->QueryRow(ctx, "SELECT invoice_id || '|' || mode || '|' || amount_paise || '|' || tendered_paise || '|' || "
                    "change_paise || '|' || collected_by || '|' || reference FROM payments WHERE id = 4")
      .scan(kept);
  EXPECT_EQ(kept, "7|cash|38000|40000|2000|3|till 1");
  // The id of the payment deleted before is never handed out again.
  EXPECT_EQ(db->InsertID(ctx, "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) "
                              "VALUES (7, 'card', 1, 3)"),
            6);
  for (const char* index : {"idx_payments_invoice", "idx_payments_created", "idx_deposits_refund_of"})
    EXPECT_EQ(testing::counted(*db, ctx, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                                   index + "'"),
              1)
        << index;

  // A deposit belongs to a stay or a bed request, and is given back once.
  const char* deposit = "INSERT INTO deposits (number, kind, patient_id, request_id, amount_paise, mode, taken_by, "
                        "refund_of) VALUES (?, ?, 5, ?, 100, 'cash', 3, ?)";
  EXPECT_THROW(db->Exec(ctx, deposit, "DR-1", "deposit", std::optional<std::int64_t>(), std::optional<std::int64_t>()),
               Error);
  db->Exec(ctx, "INSERT INTO bed_requests (id, patient_id, from_kind) VALUES (9, 5, 'op')");
  const auto taken = db->InsertID(ctx, deposit, "DR-1", "deposit", 9, std::optional<std::int64_t>());
  db->Exec(ctx, deposit, "DV-1", "refund", 9, taken);
  EXPECT_THROW(db->Exec(ctx, deposit, "DV-2", "refund", 9, taken), Error);
  // A deposit payment names a deposit the clinic keeps.
  const char* used = "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, deposit_id) "
                     "VALUES (7, 'deposit', 50, 3, ?)";
  EXPECT_THROW(db->Exec(ctx, used, 999), Error);
  db->Exec(ctx, used, taken);
}

}  // namespace
}  // namespace sv::store
