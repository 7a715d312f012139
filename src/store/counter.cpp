#include "store/counter.hpp"

#include <cstdint>

namespace sv::store {

namespace {

// A stable 32-bit key for the counter's name (FNV-1a), the same in every process.
std::int32_t counterKey(std::string_view counter) noexcept {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : counter) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<std::int32_t>(h);
}

}  // namespace

void LockCounter(const Ctx& ctx, Tx& tx, std::string_view counter) {
  if (tx.Dialect().Name() != "postgres") return;
  // The two-key form lives apart from the one-key lock the migration runner takes.
  const auto clinic = static_cast<std::int32_t>(ctx.clinicId().value_or(0));
  tx.Exec(ctx, "SELECT pg_advisory_xact_lock(CAST(? AS INTEGER), CAST(? AS INTEGER))", clinic, counterKey(counter));
}

}  // namespace sv::store
