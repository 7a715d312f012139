/*
 * Builds made-up analyser messages from a small table of values. MockValue turns a test code into
 * a result; MockMessage takes such results, reads the clock once, blanks the delimiters in the
 * texts it was given and hands them to the HL7 or the ASTM writer. The writers splice those texts
 * in unchecked, so the cleaning has to come first. In HL7 a WBC result also brings in the curves,
 * computed by mockCurve. The constant table is the only state kept between calls.
 */
#include "analyser/mock.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "analyser/catalogue.hpp"
#include "analyser/query.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace sv::analyser {

namespace {

// The table below fills these members by position, so their order must not change.
struct MockRow {
  std::string_view unit, ref, normal, abnormal, abnormalFlag;
};

// Built on the first call and shared afterwards; its views point at string literals and so stay
// valid. Keys must be upper case, because MockValue upper-cases a code before the lookup. Where
// the abnormal value still lies in the range the flag is "N": MONO% gives 3.0 within 2-10.
const std::map<std::string_view, MockRow>& mockValues() {
  static const std::map<std::string_view, MockRow> rows{
      {"WBC", {"10*3/uL", "4.0-11.0", "7.8", "18.6", "H"}},
      {"RBC", {"10*6/uL", "4.5-5.5", "4.82", "3.10", "L"}},
      {"HGB", {"g/dL", "13.0-17.0", "14.1", "8.9", "L"}},
      {"HCT", {"%", "40-50", "42.3", "28.4", "L"}},
      {"MCV", {"fL", "80-100", "87.8", "71.2", "L"}},
      {"MCH", {"pg", "27-32", "29.3", "23.1", "L"}},
      {"MCHC", {"g/dL", "31.5-34.5", "33.3", "30.2", "L"}},
      {"PLT", {"10*3/uL", "150-410", "254", "92", "L"}},
      {"RDW-CV", {"%", "11.6-14.0", "13.1", "17.8", "H"}},
      {"NEUT%", {"%", "40-80", "58.2", "86.4", "H"}},
      {"LYMPH%", {"%", "20-40", "31.5", "9.1", "L"}},
      {"MONO%", {"%", "2-10", "6.4", "3.0", "N"}},
      {"EO%", {"%", "1-6", "3.4", "1.0", "N"}},
      {"BASO%", {"%", "0-2", "0.5", "0.5", "N"}},
      {"GLU", {"mg/dL", "70-110", "96", "286", "H"}},
      {"UREA", {"mg/dL", "15-40", "28", "96", "H"}},
      {"CREA", {"mg/dL", "0.6-1.3", "0.9", "2.8", "H"}},
      {"ALT", {"U/L", "0-45", "24", "168", "H"}},
      {"AST", {"U/L", "0-40", "22", "142", "H"}},
      {"CHOL", {"mg/dL", "0-200", "182", "264", "H"}},
      {"TG", {"mg/dL", "0-150", "136", "312", "H"}},
      {"HDL", {"mg/dL", "40-60", "46", "31", "L"}},
      {"LDL", {"mg/dL", "0-130", "108", "186", "H"}},
      {"HBA1C", {"%", "4.0-5.6", "5.6", "9.2", "H"}},
      {"TSH", {"uIU/mL", "0.3-4.5", "2.1", "11.8", "H"}},
      {"FT3", {"pg/mL", "2.0-4.4", "3.2", "1.6", "L"}},
      {"FT4", {"ng/dL", "0.9-1.7", "1.2", "0.6", "L"}},
      {"TNI", {"ng/mL", "0-0.04", "0.01", "2.85", "H"}},
      {"CKMB", {"ng/mL", "0-5", "2.4", "28.6", "H"}},
      {"NTPROBNP", {"pg/mL", "0-125", "64", "2140", "H"}},
      {"DDIMER", {"ng/mL", "0-500", "210", "1840", "H"}},
      {"K", {"mmol/L", "3.5-5.1", "4.2", "6.8", "H"}},
      {"NA", {"mmol/L", "135-145", "139", "126", "L"}},
  };
  return rows;
}

struct MockCurveRow {
  std::string_view name;
  int centre, width;
  double skew;
};

// The curves an HL7 blood count carries, in the order they are sent.
constexpr std::array<MockCurveRow, 3> mockCurves{{{"WBC", 18, 6, 0.35}, {"RBC", 28, 5, 0.15}, {"PLT", 10, 4, 0.5}}};

// A text as one component: a field, component or repetition delimiter in it would shift what
// follows, and a control character would end its record. "&" stays, as codes may hold it.
std::string asComponent(std::string_view text) {
  std::string out(text);
  // One byte becomes one space, so "A|B" turns into "A B" with its length kept. Without the cast,
  // the bytes of a UTF-8 letter would be negative where char is signed, and would be blanked as
  // control characters.
  for (auto& c : out)
    if (c == '|' || c == '^' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// Filled by position, in the member order of MockResult.
std::vector<MockResult> asComponents(const std::vector<MockResult>& results) {
  std::vector<MockResult> out;
  out.reserve(results.size());
  for (const auto& r : results)
    out.push_back({asComponent(r.code), asComponent(r.value), asComponent(r.unit), asComponent(r.ref), asComponent(r.flag)});
  return out;
}

std::string hl7Message(std::string_view tag, Time now, std::string_view sample,
                       const std::vector<MockResult>& results) {
  const auto time = timeStamp(now);
  // The remainder keeps the control id to at most six digits; it is not zero-padded.
  const auto control =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000;
  std::string out = fmt::format("MSH|^~\\&|{}||||{}||ORU^R01|{}|P|2.3.1||||||UNICODE\r", tag, time, control);
  out += "PID|1\r";
  out += fmt::format("OBR|1||{}|00001^Mock run^99MRC||{}\r", sample, time);
  bool blood = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += fmt::format("OBX|{}|NM|{}^{}^LN||{}|{}|{}|{}|||F\r", i + 1, r.code, r.code, r.value, r.unit, r.ref, r.flag);
    // A single WBC result in any letter case is enough to add the whole set of curves.
    blood = blood || asciiUpper(r.code) == "WBC";
  }
  if (!blood) return out;
  for (std::size_t k = 0; k < mockCurves.size(); ++k) {
    const auto& c = mockCurves[k];
    const auto curve = mockCurve(c.centre, c.width, c.skew);
    auto encoded = base64(std::string_view(reinterpret_cast<const char*>(curve.data()), curve.size()), false);
    // Pads to a multiple of four: 64 channels take 86 base64 characters, so two "=" make it 88.
    encoded.append((4 - encoded.size() % 4) % 4, '=');
    // Numbering runs on from the results: after five of them the curves are OBX 6, 7 and 8, with
    // codes 15050 to 15052.
    out += fmt::format("OBX|{}|ED|{}^{} Histogram. Binary^99MRC||^Application^Octet-stream^Base64^{}||||||F\r",
                       results.size() + k + 1, 15050 + k, c.name, encoded);
  }
  return out;
}

std::string astmMessage(std::string_view tag, std::string_view time, std::string_view sample,
                        const std::vector<MockResult>& results) {
  std::string tests;
  for (const auto& r : results) {
    // Even an empty code adds "^^^^", so this test is a sound sign of the first entry. WBC and RBC
    // give "^^^^WBC\^^^^RBC".
    if (!tests.empty()) tests += '\\';
    tests += "^^^^" + r.code;
  }
  std::string out = fmt::format("H|\\^&|||{}|||||||P|E1394-97|{}\r", tag, time);
  out += "P|1\r";
  out += fmt::format("O|1||^^{}^B|{}|||||||N||||||||||||||F\r", sample, tests);
  for (std::size_t j = 0; j < results.size(); ++j) {
    const auto& r = results[j];
    out += fmt::format("R|{}|^^^^{}^1|{}|{}|{}|{}||||||{}\r", j + 1, r.code, r.value, r.unit, r.ref, r.flag, time);
  }
  out += "L|1|N\r";
  return out;
}

}  // namespace

// The lookup ignores case and surrounding blanks, yet the code is returned as given: " wbc " with
// abnormal set keeps its spelling and gets 18.6 with flag H.
MockResult MockValue(std::string_view code, bool abnormal) {
  const auto& rows = mockValues();
  if (const auto it = rows.find(asciiUpper(trimSpace(code))); it != rows.end()) {
    const auto& r = it->second;
    return {.code = std::string(code),
            .value = std::string(abnormal ? r.abnormal : r.normal),
            .unit = std::string(r.unit),
            .ref = std::string(r.ref),
            .flag = std::string(abnormal ? r.abnormalFlag : "N")};
  }
  // Without a row, `abnormal` has no effect: the flag is "N" and the range stays empty.
  const auto* hint = Hint(code);
  return {.code = std::string(code), .value = "1.0", .unit = hint ? std::string(hint->unit) : "", .flag = "N"};
}

std::array<std::uint8_t, 64> mockCurve(int centre, int width, double skew) {
  std::array<std::uint8_t, 64> out{};
  for (int i = 0; i < 64; ++i) {
    // A bell with two spreads. For WBC (centre 18, width 6, skew 0.35) the left side uses 6 and
    // the right 2.05 * 6 = 12.3, so channel 12 reads 121 and channel 24 reads 177.
    const double sigma = i <= centre ? width : (3 * skew + 1) * width;
    const double d = i - centre;
    // Also keeps the division below from being by zero.
    if (sigma <= 0) {  // no width: the peak alone
      out[i] = d == 0 ? 200 : 0;
      continue;
    }
    // The result lies between 0 and 200, so it fits a byte; the cast drops the fraction.
    out[i] = static_cast<std::uint8_t>(200 * std::exp(-(d * d) / (2 * sigma * sigma)));
  }
  return out;
}

std::string MockMessage(std::string_view protocol, std::string_view analyser, std::string_view sample,
                        const std::vector<MockResult>& results, const Clock& clock) {
  // One reading of the clock: every stamp of the message is the same moment.
  const auto now = clock.now();
  // The "^" is added after the cleaning, so it remains a real delimiter and the tag stays a
  // component of its own.
  const auto tag = std::string(MockTag) + "^" + asComponent(analyser);
  const auto id = asComponent(sample);
  const auto safe = asComponents(results);
  if (protocol == "hl7") return hl7Message(tag, now, id, safe);
  return astmMessage(tag, timeStamp(now), id, safe);
}

}  // namespace sv::analyser
