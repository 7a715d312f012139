#pragma once
// Mock devices: plausible values for a sample's tests, normal or abnormal, written into a message of
// exactly the form the analyser's protocol sends (ASTM records or an HL7 ORU^R01 with haematology
// curves), so that the whole result road can be tried before a machine is connected. The sender is
// tagged "SORVANTILE-MOCK", by which the intake knows a mock message.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace sv::analyser {

inline constexpr std::string_view MockTag = "SORVANTILE-MOCK";

// One made-up value.
struct MockResult {
  std::string code;
  std::string value;
  std::string unit;
  std::string ref;  // the reference range as text
  std::string flag;
  bool operator==(const MockResult&) const = default;
};

// The made-up value of a code (kept as written); a code without a mock row reads "1.0" in its
// hint's unit.
MockResult MockValue(std::string_view code, bool abnormal);

// One histogram curve of 64 channels peaking at 200 in the centre channel; `skew` widens the
// right-hand side.
std::array<std::uint8_t, 64> mockCurve(int centre, int width, double skew);

// The message without ASTM framing or MLLP envelope, each record or segment ending in CR: HL7 for
// the protocol "hl7" exactly, ASTM for any other. Time stamps and the HL7 control id come from the
// clock.
std::string MockMessage(std::string_view protocol, std::string_view analyser, std::string_view sample,
                        const std::vector<MockResult>& results, const Clock& clock);

}  // namespace sv::analyser
