#pragma once
// Patient messaging: a patient's agreement to WhatsApp messages.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/time.hpp"
#include "store/value.hpp"

namespace sv::service {

// One UPDATE of a patient's consent, for the caller to run on its own transaction or the pool.
// Its arguments are numbers and times only, so the statement views nothing of the caller's.
struct ConsentUpdate {
  std::string_view sql;
  std::array<store::Value, 3> values{};
  std::size_t count = 0;
  std::span<const store::Value> args() const noexcept { return {values.data(), count}; }
};

// Agreeing keeps the time of the first agreement; withdrawing clears it. Either sets the
// patient's updated time to `now`.
ConsentUpdate consentUpdate(std::int64_t patientId, bool agree, Time now);

}  // namespace sv::service
