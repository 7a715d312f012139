// Mock devices: their values, curves and messages, read back as the intake reads a machine's.
#include "analyser/mock.hpp"

#include <gtest/gtest.h>

#include "analyser/message.hpp"
#include "support/in_kolkata.hpp"

namespace sv::analyser {
namespace {

// 2026-03-10 10:15:00.123456789 UTC, 15:45 in Kolkata.
class MockClock final : public Clock {
 public:
  // The odd nanoseconds are there for the message's control id, whose expected 456789 is their
  // last six digits. The written times stop at whole seconds.
  Time now() const override { return Time(std::chrono::seconds(1773137700) + std::chrono::nanoseconds(123456789)); }
};

// Splits a message at its CRs and fails the test when something is left after the last one, so the
// number of lines equals the number of finished records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', from)) {
    out.push_back(text.substr(from, cr - from));
    from = cr + 1;
  }
  EXPECT_EQ(from, text.size()) << "every record ends in CR";
  return out;
}

// The code is looked up trimmed and without regard to case but handed back as given, blanks
// included. The flag follows the range, not the abnormal switch: an abnormal MONO% of 3.0 lies
// within 2-10 and stays N. Without a range the flag is N too, and an unknown code gets 1.0 without
// a unit.
TEST(AnalyserMock, Values) {
  struct Case {
    const char* code;
    bool abnormal;
    MockResult want;
  } cases[] = {
      {"wbc", true, {"wbc", "18.6", "10*3/uL", "4.0-11.0", "H"}},
      {"WBC", false, {"WBC", "7.8", "10*3/uL", "4.0-11.0", "N"}},
      {" rbc ", true, {" rbc ", "3.10", "10*6/uL", "4.5-5.5", "L"}},
      {"MONO%", true, {"MONO%", "3.0", "%", "2-10", "N"}},
      {"NA", true, {"NA", "126", "mmol/L", "135-145", "L"}},
      {"ALB", true, {"ALB", "1.0", "g/dL", "", "N"}},
      {"XYZ", false, {"XYZ", "1.0", "", "", "N"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MockValue(c.code, c.abnormal), c.want) << c.code;
}

TEST(AnalyserMock, Curves) {
  const auto wbc = mockCurve(18, 6, 0.35);
  // Left of the peak the height is 200·e^(-d²/(2·6²)), so six channels away it is 200·e^(-36/72) =
  // 121.3, cut to 121. Six channels to the right it is still 177: the curve falls more slowly on
  // that side.
  EXPECT_EQ(wbc[12], 121);
  EXPECT_EQ(wbc[18], 200);
  EXPECT_EQ(wbc[24], 177);
  EXPECT_EQ(wbc[0], 2);  // 200·e^(-324/72), toward zero
  // A width of 0 would divide by zero in that formula, yet it must give a single spike with
  // nothing beside it.
  const auto flat = mockCurve(10, 0, 0.5);
  EXPECT_EQ(flat[10], 200);
  EXPECT_EQ(flat[11], 0);
}

class AnalyserMockMessage : public test::InKolkata {
 protected:
  MockClock clock;
};

TEST_F(AnalyserMockMessage, HL7ReadsBackAsOneResultWithItsCurves) {
  const std::vector<MockResult> results{MockValue("GLU", false), MockValue("wbc", true), MockValue("RBC", false),
                                        MockValue("PLT", false)};
  const auto text = MockMessage("hl7", "A|B^C", "S-1", results, clock);
  const auto segs = lines(text);
  // Ten segments: MSH, PID and OBR, four values and three curves.
  ASSERT_EQ(segs.size(), 10u) << text;
  // The bar and caret in the device name became blanks; left in, they would have shifted the
  // header's fields.
  EXPECT_EQ(segs[0], "MSH|^~\\&|SORVANTILE-MOCK^A B C||||20260310154500||ORU^R01|456789|P|2.3.1||||||UNICODE");
  EXPECT_EQ(segs[1], "PID|1");
  EXPECT_EQ(segs[2], "OBR|1||S-1|00001^Mock run^99MRC||20260310154500");
  EXPECT_EQ(segs[4], "OBX|2|NM|wbc^wbc^LN||18.6|10*3/uL|4.0-11.0|H|||F");
  // The curves carry on the OBX numbering after the four values, as 5, 6 and 7, with the codes
  // 15050 to 15052.
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(segs[7 + k].starts_with("OBX|" + std::to_string(5 + k) + "|ED|" + std::to_string(15050 + k) + "^"))
        << segs[7 + k];
  EXPECT_TRUE(segs[7].starts_with("OBX|5|ED|15050^WBC Histogram. Binary^99MRC||^Application^Octet-stream^Base64^"));

  const auto read = Parse("hl7", text);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].sample, "S-1");
  // Seven OBX segments give four values, since the ED ones are read as histograms.
  ASSERT_EQ(read[0].values.size(), 4u);
  EXPECT_EQ(read[0].values[1].code, "wbc");
  EXPECT_EQ(read[0].values[1].num, 18.6);
  EXPECT_EQ(read[0].values[1].low, 4.0);
  ASSERT_EQ(read[0].histograms.size(), 3u);
  const auto wbc = mockCurve(18, 6, 0.35);
  EXPECT_EQ(read[0].histograms[0].which, "WBC");
  // The channels must come back exactly as mockCurve made them, through Base64 and back.
  EXPECT_EQ(read[0].histograms[0].channels, std::vector<int>(wbc.begin(), wbc.end()));
  EXPECT_EQ(read[0].histograms[1].which, "RBC");
  EXPECT_EQ(read[0].histograms[2].which, "PLT");
}

TEST_F(AnalyserMockMessage, HL7WithoutABloodCountHasNoCurvesAndOneSetWithTwo) {
  EXPECT_EQ(Parse("hl7", MockMessage("hl7", "M", "S-1", {MockValue("GLU", false)}, clock))[0].histograms.size(), 0u);
  const auto twice = MockMessage("hl7", "M", "S-1", {MockValue("WBC", false), MockValue("wbc", false)}, clock);
  // Three opening segments, two values and three curves. WBC alone brings the whole set, and
  // naming it twice does not bring a second one.
  EXPECT_EQ(lines(twice).size(), 3u + 2 + 3);
}

TEST_F(AnalyserMockMessage, ASTMReadsBackAsOnePatientResult) {
  const auto text = MockMessage("astm", "Mock XN", "S-1", {MockValue("HGB", true), MockValue("PLT", false)}, clock);
  // The sample stands in O-4 with O-3 left empty, and the codes sit behind four carets, so reading
  // it back relies on the search for the first filled component. The backslash separates repeated
  // tests. The N in O-12 keeps the order from being taken for a control.
  EXPECT_EQ(lines(text),
            (std::vector<std::string>{"H|\\^&|||SORVANTILE-MOCK^Mock XN|||||||P|E1394-97|20260310154500", "P|1",
                                      "O|1||^^S-1^B|^^^^HGB\\^^^^PLT|||||||N||||||||||||||F",
                                      "R|1|^^^^HGB^1|8.9|g/dL|13.0-17.0|L||||||20260310154500",
                                      "R|2|^^^^PLT^1|254|10*3/uL|150-410|N||||||20260310154500", "L|1|N"}));
  const auto read = Parse("astm", text);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].sample, "S-1");
  EXPECT_FALSE(read[0].control);
  ASSERT_EQ(read[0].values.size(), 2u);
  EXPECT_EQ(read[0].values[0].code, "HGB");
  EXPECT_EQ(read[0].values[0].num, 8.9);
  EXPECT_EQ(read[0].values[1].unit, "10*3/uL");

  // With no results the test field is empty but its bar stays, so N is still at O-12.
  EXPECT_EQ(lines(MockMessage("ASTM", "M", "S-1", {}, clock)),
            (std::vector<std::string>{"H|\\^&|||SORVANTILE-MOCK^M|||||||P|E1394-97|20260310154500", "P|1",
                                      "O|1||^^S-1^B||||||||N||||||||||||||F", "L|1|N"}));
}

// A delimiter or line break in a sample, code or name cannot add a record or move a field.
TEST_F(AnalyserMockMessage, NothingSentCanBreakARecord) {
  const std::vector<MockResult> hostile{{"GLU|X\rL|1", "5\r", "mg/dL^x", "1-2\\3", "N\n"}};
  for (const char* protocol : {"astm", "hl7"}) {
    const auto text = MockMessage(protocol, "A\rB", "S-1\r|2", hostile, clock);
    // MSH, PID, OBR and OBX for HL7; H, P, O, R and L for ASTM. One more line would mean that a CR
    // in the data had started a record.
    EXPECT_EQ(lines(text).size(), std::string_view(protocol) == "hl7" ? 4u : 5u) << protocol;
    const auto read = Parse(protocol, text);
    ASSERT_EQ(read.size(), 1u) << protocol;
    // Each forbidden character becomes a blank of its own, so CR and bar leave two.
    EXPECT_EQ(read[0].sample, "S-1  2") << protocol;
    ASSERT_EQ(read[0].values.size(), 1u) << protocol;
    EXPECT_EQ(read[0].values[0].code, "GLU X L 1") << protocol;
  }
}

}  // namespace
}  // namespace sv::analyser
