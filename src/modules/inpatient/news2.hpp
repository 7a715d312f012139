#pragma once
// The NEWS2 early-warning score of one set of bedside observations, with the SpO2 bands of
// scale 1 for every patient. Pure: it keeps nothing and never fails.

#include <cstdint>
#include <optional>
#include <string_view>

#include "modules/wards/inpatient.hpp"

namespace sv::service {

// A missing value adds nothing and leaves the set incomplete; the risk follows the partial total.
News2 ScoreNews2(std::optional<std::int64_t> respRate, std::optional<std::int64_t> spo2,
                 std::optional<bool> onOxygen, std::optional<std::int64_t> systolic,
                 std::optional<std::int64_t> pulse, std::string_view avpu, std::optional<double> tempF);

}  // namespace sv::service
