// Host queries read out of ASTM and HL7 messages, and the answers in each dialect.
#include "analyser/query.hpp"

#include <gtest/gtest.h>

#include "analyser/message.hpp"
#include "support/in_kolkata.hpp"
#include "unit/analyser/fixtures.hpp"

namespace sv::analyser {
namespace {

using namespace std::string_literals;

class FixedClock final : public Clock {
 public:
  // Whole seconds suffice here: the answers reuse the control id of the query instead of making
  // one from the clock.
  Time now() const override { return Time(std::chrono::seconds(1773137700));  }  // 2026-03-10 10:15:00 UTC
};

// An MSH makes the text HL7 even when the protocol says "astm". There the type in the last header
// decides, so a QRD under an ORU is not a query. A query whose ids are all blank is none at all,
// rather than one with an empty list, which is why the samples are optional here.
TEST(AnalyserQuery, Reading) {
  struct Case {
    const char* what;
    std::string protocol, text;
    std::optional<std::vector<std::string>> samples;
  } cases[] = {
      {"an ASTM Q record", "astm", test::analyserFixture("query.astm"), std::vector<std::string>{"S-1", "S-3", "S-4"}},
      {"an HL7 QRY", "hl7", test::analyserFixture("query.hl7"), std::vector<std::string>{"S-260310-0001"}},
      {"HL7 found by its MSH", "astm", test::analyserFixture("query.hl7"), std::vector<std::string>{"S-260310-0001"}},
      {"an empty QRD-8", "hl7", "MSH|^~\\&|A|B|||||QRY^Q02|Q1\rQRD|1|R|D|1|||RD| ^x|OTH\r", {}},
      {"an ORU holding a QRD", "hl7", "MSH|^~\\&|A|B|||||ORU^R01|C1\rQRD|1|R|D|1|||RD|S-1|OTH\r", {}},
      {"a later ORU header decides", "hl7",
       "MSH|^~\\&|A|B|||||QRY^Q02|Q1\rQRD|1|R|D|1|||RD|S-1\rMSH|^~\\&|A|B|||||ORU^R01|C1\r", {}},
      {"results are no query", "astm", test::analyserFixture("chemistry.astm"), {}},
      {"a Q record without ids", "astm", "H|\\^&\nQ|1|\\ ^ \nL|1|N\n", {}},
  };
  for (const auto& c : cases) {
    const auto q = ParseQuery(c.protocol, c.text);
    // This has to stop the test on a mismatch, because the line that compares the samples
    // dereferences both optionals.
    ASSERT_EQ(q.has_value(), c.samples.has_value()) << c.what;
    if (q) {
      EXPECT_EQ(q->samples, *c.samples) << c.what;
    }
  }
  const auto q = ParseQuery("hl7", test::analyserFixture("query.hl7"));
  // These three fields are kept because the HL7 answer needs them: it repeats the control id and
  // names the sender and facility as its receiver.
  EXPECT_EQ(q->control, "Q77");
  EXPECT_EQ(q->sender, "BC-5000");
  EXPECT_EQ(q->facility, "Lab 2");
  const auto astm = ParseQuery("astm", test::analyserFixture("query.astm"));
  // An ASTM query yields no control id, so the field stays empty.
  EXPECT_EQ(astm->control, "");
}

class AnalyserAnswer : public test::InKolkata {
 protected:
  FixedClock clock;
};

TEST_F(AnalyserAnswer, ASTM) {
  const Order unknown{.sample = "S-0"};
  // A sample that is not found adds no record, but header and terminator are sent all the same, so
  // the device still gets a complete answer.
  EXPECT_EQ(AnswerASTM({unknown}, clock),
            (std::vector<std::string>{"H|\\^&|||SORVANTILE|||||||P|E1394-97|20260310154500", "L|1|N"}));
  const Order ravi{.sample = "S-1", .found = true, .patientCode = "P-1", .patientName = "Ravi|Kumar^S", .sex = "M",
                   .codes = {"GLU", "UREA"}};
  const Order noTests{.sample = "S-2", .found = true, .patientCode = "P-2"};
  const Order asha{.sample = " S-3 ", .found = true, .patientCode = "P-3", .patientName = "Asha", .sex = "F",
                   .codes = {"A^B"}};
  // Orders that are unknown or have no tests are left out and use up no number, so Asha is P|2
  // although she is fourth in the list. The O count starts again at 1 under each patient. The
  // sample is trimmed, and the caret in the code A^B is kept, unlike the one in the name.
  EXPECT_EQ(AnswerASTM({ravi, unknown, noTests, asha}, clock),
            (std::vector<std::string>{
                "H|\\^&|||SORVANTILE|||||||P|E1394-97|20260310154500",
                "P|1||P-1||Ravi Kumar S|||M",
                "O|1|S-1||^^^GLU\\^^^UREA|R||||||A||||||||||||||O",
                "P|2||P-3||Asha|||F",
                "O|1|S-3||^^^A^B|R||||||A||||||||||||||O",
                "L|1|N",
            }));
}

TEST_F(AnalyserAnswer, HL7) {
  const Query q{.samples = {"S-1"}, .control = "Q77", .sender = "BC-5000", .facility = "Lab|2"};
  // Sender and facility go into MSH-5 and MSH-6, the receiving side. The bar in "Lab|2" has become
  // a blank.
  const auto header = [](std::string_view type) {
    return "MSH|^~\\&|||BC-5000|Lab 2|20260310154500||"s + std::string(type) + "|Q77|P|2.3.1||||||ASCII|||\r";
  };
  const auto qck = [&](std::string_view status) {
    return header("QCK^Q02") + "MSA|AA|Q77|Message accepted|||0|\rERR|0|\rQAK|SR|" + std::string(status) + "|\r";
  };
  EXPECT_EQ(AnswerMindray(q, Order{.sample = "S-1"}, clock), std::vector<std::string>{qck("NF")});
  // A known sample without tests is answered like an unknown one, with NF and no second message.
  EXPECT_EQ(AnswerMindray(q, Order{.sample = "S-1", .found = true}, clock), std::vector<std::string>{qck("NF")});

  const Order ravi{.sample = "S-1", .found = true, .patientCode = "P-1", .patientName = "Ravi|Kumar^S", .sex = "M",
                   .codes = {"GLU", "A^B"}};
  // When there are tests, the QCK with OK goes first and this DSR follows as a message of its own.
  std::string dsr = header("DSR^Q03") + "MSA|AA|Q77|Message accepted|||0|\rERR|0|\rQAK|SR|OK|\r" +
                    "QRD|20260310154500|R|D|1|||RD|S-1|OTH|||T|\rQRF||||||RCT|COR|ALL||\r";
  const std::map<int, std::string> content{{1, "P-1"},  {3, "Ravi Kumar S"}, {5, "M"},   {21, "S-1"},
                                           {22, "S-1"}, {23, "20260310154500"}, {24, "N"}, {26, "serum"}};
  // The first 28 DSP lines are fixed and are sent even when empty, so that each item keeps its
  // number. Both forms have the same number of bars.
  for (int n = 1; n <= 28; ++n)
    dsr += content.contains(n) ? "DSP|" + std::to_string(n) + "||" + content.at(n) + "|||\r"
                               : "DSP|" + std::to_string(n) + "|||||\r";
  // The tests follow from 29 on, one to a line. Here the caret of A^B does become a blank, because
  // carets separate components in this field.
  dsr += "DSP|29||GLU^^^|||\rDSP|30||A B^^^|||\rDSC||\r";
  EXPECT_EQ(AnswerMindray(q, ravi, clock), (std::vector<std::string>{qck("OK"), dsr}));
}

TEST_F(AnalyserAnswer, NothingFromTheRecordsCanBreakARecord) {
  EXPECT_EQ(clean("  a|b^c\\d&e\rf\ng  "), "a b c d e f g");
  // Trimming comes before replacing: the closing \x04 is no blank when the ends are trimmed, so it
  // leaves one behind.
  EXPECT_EQ(clean("x\x03y\x1cz\x04"), "x y z ");
  // The values that go as stored still cannot end a record or shift its fields.
  const Order o{.sample = "S-1", .found = true, .sex = "M\rL|1|N", .codes = {"GLU|X\\Y\r"}};
  const auto records = AnswerASTM({o}, clock);
  // H, P, O and L. The CR and the "L|1|N" inside the sex would have made more records if they had
  // gone out as stored.
  ASSERT_EQ(records.size(), 4u);
  // Code and name are empty but keep their bars, so the sex is still at P-9.
  EXPECT_EQ(records[1], "P|1|||||||M L 1 N");
  EXPECT_EQ(records[2], "O|1|S-1||^^^GLU X Y |R||||||A||||||||||||||O");
  const auto hl7 = AnswerMindray(Query{.samples = {"S-1"}, .control = "Q\r1"}, o, clock);
  ASSERT_EQ(hl7.size(), 2u);
  EXPECT_NE(hl7[1].find("|DSR^Q03|Q 1|P|2.3.1|"), std::string::npos);
  // The leading CR in the search text ties the match to the start of a segment.
  EXPECT_NE(hl7[1].find("\rDSP|5||M L 1 N|||\r"), std::string::npos);
  EXPECT_NE(hl7[1].find("\rDSP|29||GLU X Y^^^|||\r"), std::string::npos);
}

}  // namespace
}  // namespace sv::analyser
