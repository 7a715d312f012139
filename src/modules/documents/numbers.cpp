#include "modules/documents/numbers.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/ctx.hpp"
#include "core/error.hpp"
#include "domain/documents.hpp"
#include "modules/documents/queries.hpp"
#include "store/counter.hpp"
#include "store/db.hpp"

namespace sv::service {

std::optional<std::string> freeDocumentNumber(const Ctx& ctx, store::Tx& tx, std::string_view counter,
                                              std::string_view prefix, const Clock& clock,
                                              const std::function<bool(const std::string&)>& taken) {
  // Without the counter, a number another transaction holds uncommitted cannot be seen, and both
  // would keep it or one would fail on the unique key.
  store::LockCounter(ctx, tx, counter);
  // Each try is at least a millisecond after the one before, even on a clock that has not moved.
  Time at = clock.now();
  for (int i = 0; i < 5; ++i) {
    auto number = DocumentNumber(prefix, at);
    if (!taken(number)) return number;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    at = std::max(clock.now(), at + std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

std::string nextLabResultNumber(const Ctx& ctx, store::Tx& tx, const Clock& clock) {
  auto number = freeDocumentNumber(ctx, tx, "lab_result_number", LabResultPrefix, clock, [&](const std::string& n) {
    return tx.Value<std::int64_t>(ctx, q::lab_result_number_taken, n) > 0;
  });
  if (!number) throw errorf("could not allocate a result number");
  return std::move(*number);
}

}  // namespace sv::service
