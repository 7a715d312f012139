#pragma once
// The stay's money as the wards reach it: deposits held and moved, what the stay still owes, and
// the company accounts that pay for stays. Stay billing keeps them and puts its own in place at
// assembly; without it `NoStayMoney` answers as a nursing home that takes no deposit, has no
// company account and keeps no stay bills. A stay's package is the wards' own (a line on the
// stay's bill).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

// A company that pays for stays.
struct StayPayer {
  std::int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(StayPayer, (), (id, name))

class StayMoney {
 public:
  virtual ~StayMoney() = default;
  // The deposit money a stay holds (its deposits less give-backs less what went on its bills),
  // or, with stay 0, what was taken for the bed request and not yet moved to a stay; read on
  // `on`, so that a check inside a transaction sees what it has written.
  virtual Paise held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const = 0;
  // Moves the request's deposits onto the new stay, inside the admission's transaction.
  virtual void moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const = 0;
  // How many deposit receipts carry a number starting with `prefix` ("DR-2026-").
  virtual std::int64_t depositsNumbered(const Ctx& ctx, std::string_view prefix) const = 0;
  // What the stay's bills waiting for payment or due still owe.
  virtual Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const = 0;
  // The company accounts, active ones first, then by name.
  virtual std::vector<StayPayer> payers(const Ctx& ctx, bool activeOnly) const = 0;
};

class NoStayMoney final : public StayMoney {
 public:
  Paise held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const override;
  void moveDeposits(const Ctx& ctx, store::On tx, std::int64_t requestId, std::int64_t stayId) const override;
  std::int64_t depositsNumbered(const Ctx& ctx, std::string_view prefix) const override;
  Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const override;
  std::vector<StayPayer> payers(const Ctx& ctx, bool activeOnly) const override;
};

}  // namespace sv::service
