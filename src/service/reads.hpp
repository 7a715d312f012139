#pragma once
// Reads: the pages staff open to read records back. Nothing here writes.

#include <cstdint>
#include <vector>

#include "service/bills.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

class Reads {
 public:
  explicit Reads(store::DB& db) : db_(&db) {}

  // One page of the bill register, newest bill first; the page and size are corrected first.
  service::Bills Bills(const Ctx& ctx, BillQuery q) const;
  // The refunds given within the period, in the order they were given.
  std::vector<CreditNoteRow> CreditNotes(const Ctx& ctx, const Period& period) const;

 private:
  store::DB* db_;
};

}  // namespace sv::service
