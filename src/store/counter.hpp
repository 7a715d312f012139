#pragma once
// Numbers taken as the highest so far plus one (patient and package codes, tokens, certificate
// numbers) are allocated one writer at a time: otherwise two desks read the same highest number
// and one of them fails on the unique key, or, on SQLite, a transaction that reads and then
// writes fails busy.
//
//   db.InTx(ctx, [&](store::Tx& tx) {
//     store::LockCounter(ctx, tx, "patient_code");
//     tx.QueryRow(ctx, "SELECT COALESCE(MAX(n), 0) + 1 FROM ...").scan(next);
//     tx.Exec(ctx, "INSERT ...", next);
//   });

#include <string_view>

#include "core/ctx.hpp"
#include "store/db.hpp"

namespace sv::store {

// Holds, until `tx` ends, the right to allocate the next number of `counter` in the context's
// clinic. SQLite transactions already hold the database's write lock from their start; on
// PostgreSQL this takes a transaction-scoped advisory lock on the clinic and the counter.
void LockCounter(const Ctx& ctx, Tx& tx, std::string_view counter);

}  // namespace sv::store
