#include "store/postgres/turns.hpp"

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "store/postgres/postgres.hpp"

namespace sv::store::postgres {

namespace {

// The lock's second key is a 32-bit integer: clinics whose ids agree in their low 32 bits share
// a turn, which only makes them wait for each other.
std::int32_t clinicKey(std::int64_t clinic) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(clinic)); }

}  // namespace

Turns::Turns(std::string connString) : connString_(std::move(connString)) {}
Turns::~Turns() = default;

bool Turns::Take(const Ctx& ctx, std::int32_t work, std::int64_t clinic) {
  std::lock_guard lk(mu_);
  if (!conn_) conn_ = ConnectOwn(ctx, connString_);
  const Value args[] = {Value::integer(work), Value::integer(clinicKey(clinic))};
  try {
    auto cur = conn_->query(ctx, "SELECT pg_try_advisory_lock($1::integer, $2::integer)", args);
    if (!cur->next(ctx)) throw Error("the lock statement gave no row");
    return cur->column(0).i != 0;
  } catch (...) {
    if (!conn_->reusable()) conn_.reset();
    throw;
  }
}

void Turns::GiveBack(std::int32_t work, std::int64_t clinic) noexcept {
  std::lock_guard lk(mu_);
  if (!conn_) return;  // lost with its connection, and so already given back
  const Value args[] = {Value::integer(work), Value::integer(clinicKey(clinic))};
  try {
    conn_->exec(Ctx(), "SELECT pg_advisory_unlock($1::integer, $2::integer)", args);
  } catch (...) {  // clean-up: closing the connection gives back whatever it still holds
    conn_.reset();
  }
}

}  // namespace sv::store::postgres
