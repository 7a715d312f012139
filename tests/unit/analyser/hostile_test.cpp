// Whatever an analyser sends, every reader returns, bounded, with a result that keeps its
// promises: random bytes and mutations of real messages (a fixed seed, a bounded number of
// rounds) and the hostile shapes by hand: huge inputs, endless fields, truncated frames.
#include <gtest/gtest.h>

#include <random>

#include "analyser/message.hpp"
#include "analyser/query.hpp"
#include "core/text.hpp"
#include "unit/analyser/fixtures.hpp"

namespace sv::analyser {
namespace {

// Feeds the analyser readers random bytes, damaged copies of fixture messages and very large
// inputs, and checks what must hold of any result. The random and damaged texts go through
// readEverything, which runs the readers one after another on the same text. Further tests change
// a byte in well-formed frames, time nothing but insist on an answer for megabytes of input, and
// build answers from oversized orders. Those answers take a clock, and the one below stands still
// so that they do not depend on when the test runs.
class Fixed final : public Clock {
 public:
  Time now() const override { return Time{}; }
};

// Checks what every reader promises of any input.
void readEverything(const std::string& text) {
  const Records records(text);
  EXPECT_LE(records.size(), text.size());
  // A record is at least a type byte followed by '|', so later code may look at its second byte.
  for (const auto r : records) ASSERT_TRUE(r.size() >= 2 && r[1] == '|');
  for (const auto* protocol : {"hl7", "astm"}) {
    std::size_t items = 0;
    for (const auto& r : Parse(protocol, text)) {
      for (const auto& v : r.values) {
        ASSERT_FALSE(v.code.empty());
        // A range has both ends or neither, so a reader of the result need test only one of them.
        ASSERT_EQ(v.low.has_value(), v.high.has_value());
      }
      for (const auto& h : r.histograms)
        for (const int c : h.channels) ASSERT_TRUE(c >= 0 && c <= 255);
      // Each result counts as one on top of its values and histograms. Holding the total to the
      // number of bytes read keeps a small message from growing into a large result.
      items += r.values.size() + r.histograms.size() + 1;
    }
    EXPECT_LE(items, text.size()) << protocol;
    if (const auto q = ParseQuery(protocol, text)) {
      for (const auto& s : q->samples) ASSERT_FALSE(s.empty());
    }
  }
  const auto ack = Ack(text);
  ASSERT_TRUE(ack.starts_with("\x0bMSH|^~\\&|SORVANTILE|LAB|||||ACK|"));
  ASSERT_TRUE(ack.ends_with("\r\x1c\r"));
  // The block ends in FS CR, so the first FS must stand second from the end.
  EXPECT_EQ(ack.find('\x1c'), ack.size() - 2);  // nothing sent can end the block early
  // From here on the results are ignored: these calls need only return.
  checksumOK(text);
  hl7Histogram("X", "", text);
  astmHistogram("X", text);
  number(text);
  refRange(text);
}

std::string mutate(std::string s, std::mt19937& rng) {
  // Framing bytes and field separators, drawn on purpose because a random byte would seldom hit
  // one.
  static constexpr char special[] = {'\x02', '\x03', '\x04', '\x05', '\x0b', '\x0d', '\x0a', '\x17', '\x1c',
                                     '|',    '^',    '\\',   '&',    '-',    '0',    '=',    'O',    'R'};
  const int edits = 1 + int(rng() % 8);
  // Truncating or erasing can empty the text, and the modulo below needs a size above zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0: s[at] = char(rng()); break;
      case 1: s[at] = special[rng() % sizeof special]; break;
      case 2: s.resize(at); break;  // truncated
      // Copies up to 63 bytes of the text into itself, which repeats fields, separators or whole
      // records.
      case 3: s.insert(at, s.substr(rng() % s.size(), rng() % 64)); break;
      default: s.erase(at, rng() % 16); break;
    }
  }
  return s;
}

TEST(AnalyserHostile, RandomAndMutatedMessages) {
  const std::vector<std::string> seeds{test::analyserFixture("chemistry.astm"), test::analyserFixture("batch.hl7"),
                                       test::analyserFixture("query.astm"), test::analyserFixture("query.hl7")};
  std::mt19937 rng(20260310);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // One round in four is pure noise of 0 to 511 bytes; the other three start from a fixture.
    if (round % 4 == 0) {
      text.resize(rng() % 512);
      for (auto& c : text) c = char(rng());
    } else {
      text = mutate(seeds[rng() % seeds.size()], rng);
    }
    SCOPED_TRACE(testing::PrintToString(text));
    readEverything(text);
    // A failed ASSERT returns only from readEverything, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(AnalyserHostile, EveryFrameChecksAndAnyChangedByteIsRefused) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string record(rng() % 700, ' ');
    // The remainder runs from 0 to 94, which gives 0x20 to 0x7E.
    for (auto& c : record) c = char(0x20 + rng() % 0x5F);  // printable
    // The starting number goes up to 20, yet the size bound below leaves one byte for it.
    const auto frames = FrameASTM(1 + int(rng() % 20), record);
    std::string joined;
    for (const auto& f : frames) {
      ASSERT_TRUE(checksumOK(f));
      // STX, the number, 240 bytes of text, CR and ETX, then two checksum digits with CR and LF:
      // 248 in all.
      ASSERT_LE(f.size(), 1 + 1 + 240 + 2 + 4u);
      auto bad = f;
      // The index runs from 2, past STX and the number, to size - 6, just before the closing ETX
      // or ETB.
      auto& byte = bad[2 + rng() % (f.size() - 7)];  // a byte of the text
      // Always a different value, and a change in one byte always shifts a sum kept modulo 256.
      byte = byte == 'A' ? 'B' : 'A';
      EXPECT_FALSE(checksumOK(bad));
      joined += f;
    }
    const auto records = unframe(joined);
    const auto trimmed = trimSpace(record);
    // Only text with '|' as its second byte counts as a record, so most random texts skip this
    // comparison.
    if (trimmed.size() >= 2 && trimmed[1] == '|') {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0], trimmed);
    }
  }
}

TEST(AnalyserHostile, HugeInputsAreReadInOnePass) {
  const std::string endlessField = "O|1|" + std::string(4 << 20, 'x') + "\nR|1|^^^GLU|5\n";
  ASSERT_EQ(Parse("astm", endlessField).size(), 1u);
  const std::string manyFields = "O|" + std::string(4 << 20, '|') + "\n";
  ASSERT_EQ(Parse("astm", manyFields).size(), 1u);
  // Four million separators hold no sample number, so there is no query to answer.
  EXPECT_FALSE(ParseQuery("astm", "Q|1|" + std::string(4 << 20, '\\')).has_value());
  EXPECT_FALSE(ParseQuery("astm", "Q|1|" + std::string(4 << 20, '^')).has_value());
  const std::string digits(1 << 20, '7');
  EXPECT_FALSE(number(digits + "e").has_value());
  EXPECT_FALSE(refRange(digits).has_value());
  std::string noRange;
  // Each piece starts like a range but has no number after the dash, so the search has to begin
  // again 200,000 times.
  for (int i = 0; i < 200000; ++i) noRange += "1 - x ";
  EXPECT_FALSE(refRange(noRange).has_value());
  std::string obx = "MSH|^~\\&|A|B|||||ORU^R01|C1\r";
  for (int i = 0; i < 100000; ++i) obx += "OBX|1|NM|GLU||5|mg/dL|70-110\r";
  const auto results = Parse("hl7", obx);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].values.size(), 100000u);
  EXPECT_TRUE(Ack(obx).find("MSA|AA|C1") != std::string::npos);
  // A frame cut off anywhere still reads as what arrived.
  const auto frames = FrameASTM(1, "R|1|^^^GLU|5.2");
  // Cuts at every length, from nothing at all to the whole frame.
  for (std::size_t n = 0; n <= frames[0].size(); ++n) {
    const auto cut = frames[0].substr(0, n);
    checksumOK(cut);
    EXPECT_LE(unframe(cut).size(), 1u);
  }
}

TEST(AnalyserHostile, AnswersStayBoundedByWhatTheyAreGiven) {
  // Separators in the sample and line ends in the name would break up the records if they were
  // written as they are.
  Order o{.sample = std::string(1 << 16, '|'), .found = true, .patientName = std::string(1 << 16, '\r')};
  o.codes.assign(1000, "GLU");
  const Fixed clock;
  const auto astm = AnswerASTM({o}, clock);
  ASSERT_EQ(astm.size(), 4u);
  for (const auto& r : astm) EXPECT_EQ(r.find_first_of("\r\n"), std::string::npos);
  const auto hl7 = AnswerMindray(Query{.samples = {"S"}}, o, clock);
  ASSERT_EQ(hl7.size(), 2u);
  // With one DSP line per code, the 1000 codes end at number 1028, so 28 lines come before them.
  EXPECT_NE(hl7[1].find("DSP|1028||GLU^^^|||\rDSC||\r"), std::string::npos);
}

}  // namespace
}  // namespace sv::analyser
