#include "modules/inpatient/news2.hpp"

#include <cmath>
#include <initializer_list>
#include <utility>

namespace sv::service {

namespace {

// A band table: rising upper bounds with their scores, and the score above the last bound.
struct Bands {
  std::initializer_list<std::pair<std::int64_t, std::int64_t>> upTo;
  std::int64_t above;
  std::int64_t score(std::int64_t v) const {
    for (const auto& [bound, s] : upTo)
      if (v <= bound) return s;
    return above;
  }
};

const Bands respiration{{{8, 3}, {11, 1}, {20, 0}, {24, 2}}, 3};
const Bands saturation{{{91, 3}, {93, 2}, {95, 1}}, 0};
const Bands systolicBands{{{90, 3}, {100, 2}, {110, 1}, {219, 0}}, 3};
const Bands pulseBands{{{40, 3}, {50, 1}, {90, 0}, {110, 1}, {130, 2}}, 3};

}  // namespace

News2 ScoreNews2(std::optional<std::int64_t> respRate, std::optional<std::int64_t> spo2,
                 std::optional<bool> onOxygen, std::optional<std::int64_t> systolic,
                 std::optional<std::int64_t> pulse, std::string_view avpu, std::optional<double> tempF) {
  News2 n{.score = 0, .complete = true, .red = false};
  auto add = [&](std::int64_t s) {
    n.score += s;
    if (s == 3) n.red = true;
  };
  auto banded = [&](std::optional<std::int64_t> v, const Bands& b) {
    if (!v) n.complete = false;
    else add(b.score(*v));
  };
  banded(respRate, respiration);
  banded(spo2, saturation);
  if (!onOxygen) n.complete = false;
  else if (*onOxygen) n.score += 2;  // oxygen is never a red score on its own
  banded(systolic, systolicBands);
  banded(pulse, pulseBands);
  if (avpu == "C" || avpu == "V" || avpu == "P" || avpu == "U") add(3);
  else if (avpu != "A") n.complete = false;
  if (!tempF) {
    n.complete = false;
  } else {
    // Celsius to one decimal, in tenths, so that 95.0 °F lands on 35.0 and not a hair above it.
    const auto tenths = std::trunc((*tempF - 32) * 5 / 9 * 10 + 0.5);
    if (tenths <= 350) add(3);
    else if (tenths <= 360) add(1);
    else if (tenths <= 380) add(0);
    else if (tenths <= 390) add(1);
    else add(2);
  }
  if (n.score >= 7) n.risk = "high", n.everyHours = 0.5;
  else if (n.score >= 5) n.risk = "medium", n.everyHours = 1;
  else if (n.red) n.risk = "low-medium", n.everyHours = 1;
  else n.risk = "low", n.everyHours = n.score >= 1 ? 4 : 12;
  n.tellDoctor = n.score >= 5 || n.red;
  return n;
}

}  // namespace sv::service
