// Reading analyser messages: E1381 frames, ASTM records and HL7 segments, the acknowledgement.
#include "analyser/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/analyser/fixtures.hpp"

namespace sv::analyser {
namespace {

using namespace std::string_literals;

// The two digits are the sum of the bytes after STX up to and including ETX, modulo 256, in
// upper-case hexadecimal. For the record below that is 49+72+124+92+94+38+13+3 = 485, and 485 -
// 256 = 229 = E5. The literals are split after \x02 and \x03 because a hex escape would otherwise
// swallow the digit or letter that follows it.
TEST(AnalyserFrame, IsTheRecordWithItsNumberAndChecksum) {
  EXPECT_EQ(FrameASTM(1, "H|\\^&"), std::vector<std::string>{"\x02" "1H|\\^&\r\x03" "E5\r\n"});
  // The frame digit is the position modulo 8, so 7 stays '7', 8 becomes '0' and 9 becomes '1'.
  for (const auto& [position, digit] : {std::pair{7, '7'}, {8, '0'}, {9, '1'}}) {
    const auto frames = FrameASTM(position, "L|1|N");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][1], digit) << position;
    EXPECT_TRUE(checksumOK(frames[0])) << position;
  }
}

TEST(AnalyserFrame, ALongRecordGoesOverFramesOf240) {
  // The head has 11 characters and the loop fills it to 300, which splits into 240 and 60. The
  // running letters make a lost, doubled or swapped character show up in the comparison at the
  // end.
  std::string record = "R|1|^^^GLU|";
  while (record.size() < 300) record += char('A' + record.size() % 26);
  // Starting at 7 makes the second frame wrap round to digit 0, so the split and the wrap are
  // tested together.
  const auto frames = FrameASTM(7, record);
  ASSERT_EQ(frames.size(), 2u);
  // STX, digit, text, [CR] ETX|ETB, two digits, CR, LF
  EXPECT_EQ(frames[0].size(), 1 + 1 + 240 + 1 + 4u);
  EXPECT_EQ(frames[0][1], '7');
  // STX is at 0, the digit at 1 and the text at 2 to 241, so index 242 holds the end byte. ETB
  // there means that the record goes on, and no CR stands before it because CR ends a record, not
  // a piece of one.
  EXPECT_EQ(frames[0][242], ETB);
  EXPECT_EQ(frames[1].size(), 1 + 1 + 60 + 2 + 4u);
  EXPECT_EQ(frames[1][1], '0');
  // The remaining 60 characters fill 2 to 61, and the last frame closes the record with CR and
  // ETX.
  EXPECT_EQ(frames[1].substr(62, 2), "\r\x03");
  for (const auto& f : frames) EXPECT_TRUE(checksumOK(f));
  // ENQ and EOT surround the transmission and must not turn up in a record. The two pieces have to
  // join with neither digit, checksum nor line end left between them.
  const auto records = unframe("\x05" + frames[0] + frames[1] + "\x04");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], record);
  // Exactly 240 characters still go in one frame.
  EXPECT_EQ(FrameASTM(1, record.substr(0, 240)).size(), 1u);
}

// A frame is refused when two readable hexadecimal digits disagree with its bytes. A missing or
// unreadable checksum counts as none sent and passes, so a true result does not prove that a
// checksum was there.
TEST(AnalyserFrame, ChecksumRefusesOnlyAWellFormedMismatch) {
  const std::string good = "\x02" "1H|\\^&\r\x03" "E5\r\n";
  struct Case {
    std::string frame;
    bool ok;
  } cases[] = {
      {good, true},
      {"\x02" "1H|\\^&\r\x03" "e5\r\n", true},   // lower-case digits
      {"\x02" "1H|\\^&\r\x03" "e6\r\n", false},  // lower-case digits are read, not passed over
      {"\x02" "1H|\\^&\r\x03" "ZZ\r\n", true},   // not hexadecimal: no checksum
      {"\x02" "1H|\\^&\r\x03" "E\r", true},      // digits not both there
      {"\x02" "1H|\\^&\r", true},                // no ETX at all
      {"\x02" "1H|\\^&\r\x03" "E6\r\n", false},  // a digit off
      {"\x02" "1H|\\^&\r\x03" "5E\r\n", false},  // digits swapped
      {"\x02" "2H|\\^&\r\x03" "E5\r\n", false},  // the text changed
  };
  // PrintToString escapes the control bytes, which would otherwise garble the failure message.
  for (const auto& c : cases) EXPECT_EQ(checksumOK(c.frame), c.ok) << testing::PrintToString(c.frame);
}

// Most frames here carry checksums that do not match, such as 00 where E5 is right, and are still
// read: unframe splits and joins, while checksumOK judges. In the first case ETB ends the second
// frame, so "R|1|^^^GL" and "U|5.2" become one record. In text without STX, lines that do not
// start like a record are dropped, and a leading digit goes only when a record letter follows it.
TEST(AnalyserASTM, Records) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> records;
  } cases[] = {
      {"three frames, the second ETB", "\x05\x02" "1H|\\^&\r\x03" "00\r\n\x02" "2R|1|^^^GL\x17" "00\r\n\x02" "3U|5.2\r\x03" "00\r\n\x04",
       {"H|\\^&", "R|1|^^^GLU|5.2"}},
      {"noise between frames", "xx\x02" "1H|\\^&\r\x03" "99\r\njunk\x06\x02" "2L|1|N\r\x03" "AB\r\n", {"H|\\^&", "L|1|N"}},
      {"a plain file with frame digits", "1H|\\^&\r\n2R|1|^^^GLU|5.2\n3L|1|N\n", {"H|\\^&", "R|1|^^^GLU|5.2", "L|1|N"}},
      {"a plain file without them", "  H|\\^&  \r\n\r\nnot a record\nR|1|^^^GLU|5.2\nX\n", {"H|\\^&", "R|1|^^^GLU|5.2"}},
      {"a digit before no record letter stays", "1X|a\n", {}},
      {"framed digits are dropped only at the frame's start", "\x02" "19|x\r\x03", {"9|x"}},
      {"link bytes inside a frame", "\x02\x06" "1R|1|^^^GLU|\x15" "5.2\r\x03" "00\r\n", {"R|1|^^^GLU|5.2"}},
      {"a frame without its end runs into the next", "\x02" "1H|a\x02" "2L|1|N\r\x03" "00\r\n", {"H|aL|1|N"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Each record is turned into a std::string so that the list can be compared with the expected
    // one.
    for (const auto r : unframe(c.text)) got.emplace_back(r);
    EXPECT_EQ(got, c.records) << c.what;
  }
}

TEST(AnalyserASTM, AFramedTransmissionReadsAsItsPlainFile) {
  std::string framed = "\x05";
  int position = 1;
  for (const auto* record : {"H|\\^&|||Cobas", "P|1", "O|1|S-42||^^^GLU", "R|1|^^^GLU|5.2|mmol/L|3.9-6.1|H", "L|1|N"}) {
    // Each of these records fits one frame, so raising the position once per record gives the
    // digits 1 to 5, the same ones that the plain file below carries.
    for (const auto& f : FrameASTM(position, record)) framed += f;
    ++position;
  }
  framed += "\x04";
  const auto plain = "1H|\\^&|||Cobas\n2P|1\n3O|1|S-42||^^^GLU\n4R|1|^^^GLU|5.2|mmol/L|3.9-6.1|H\n5L|1|N\n";
  const auto a = Parse("astm", framed), b = Parse("", plain);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].sample, "S-42");
  ASSERT_EQ(a[0].values.size(), 1u);
  ASSERT_EQ(b[0].values.size(), 1u);
  EXPECT_EQ(a[0].values[0].raw, b[0].values[0].raw);
  EXPECT_EQ(a[0].values[0].flag, "H");
}

TEST(AnalyserASTM, RecordsOverSeveralFramesStayWholeBesideOthers) {
  // Long records are gathered from their frames while the short ones beside them are read where
  // they stand; every one must come back whole and in order.
  std::vector<std::string> records = {"H|\\^&", "R|1|^^^GLU|", "R|2|^^^UREA|28", "R|3|^^^CREA|", "R|4|^^^UA|", "L|1|N"};
  // The three long records come to 611, 312 and 2010 characters and so to 3, 2 and 9 frames. Each
  // has its own alphabet, so text that strays from one into another is noticed.
  for (std::size_t i = 0; i < 600; ++i) records[1] += char('A' + i % 26);
  for (std::size_t i = 0; i < 300; ++i) records[3] += char('a' + i % 26);
  for (std::size_t i = 0; i < 2000; ++i) records[4] += char('0' + i % 10);
  std::string framed = "\x05";
  int position = 1;
  // The position rises once per record, not per frame. The second record uses digits 2, 3 and 4
  // and the third starts again at 3, so unframe has to join by ETB and ETX and cannot lean on an
  // unbroken count.
  for (const auto& r : records)
    for (const auto& f : FrameASTM(position++, r)) framed += f;
  framed += "\x04";
  const auto got = unframe(framed);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), records);
}

TEST(AnalyserHL7, FieldsOfEveryLengthAndPlaceAreReadWhole) {
  // Fields are found eight bytes at a time: every length and every offset in a word, and a line
  // that ends anywhere in one, must read the same.
  for (std::size_t shift = 0; shift < 8; ++shift)
    for (std::size_t length = 0; length < 20; ++length) {
      // Lengthening the code by 0 to 7 characters moves all later fields through the eight offsets
      // of a word. The value runs from 0 to 19 characters, so it can be empty or span more than
      // two words, and the flag runs from 0 to 8.
      const std::string code = "C" + std::string(shift, 'x'), raw(length, '7'), flag(length % 9, 'H');
      // No CR closes the last segment, so the flag ends where the text ends and a read in whole
      // words must stop there.
      const auto results = Parse("hl7", "OBR|1||S1\rOBX|1|NM|" + code + "^Name||" + raw + "|u|1-2|" + flag);
      ASSERT_EQ(results.size(), 1u);
      // An empty result field still gives a value as long as the code is filled, so length 0
      // expects one as well.
      ASSERT_EQ(results[0].values.size(), 1u) << shift << " " << length;
      const auto& v = results[0].values[0];
      EXPECT_EQ(v.code, code);
      EXPECT_EQ(v.name, "Name");
      EXPECT_EQ(v.raw, raw);
      EXPECT_EQ(v.unit, "u");
      EXPECT_EQ(v.low, 1.0);
      EXPECT_EQ(v.flag, flag);
    }
}

TEST(AnalyserASTM, ReadsOrdersAndResults) {
  const auto results = Parse("astm", test::analyserFixture("chemistry.astm"));
  ASSERT_EQ(results.size(), 3u);

  EXPECT_EQ(results[0].sample, "S-260310-0001");
  EXPECT_FALSE(results[0].control);
  ASSERT_EQ(results[0].values.size(), 3u);  // the R before the first O and the R without a code are not read
  // The comma is a thousands separator: num is 1234 while raw keeps "1,234" as it was sent. The
  // reference range is split into low and high.
  EXPECT_EQ(results[0].values[0],
            (Value{.code = "GLU", .num = 1234, .raw = "1,234", .unit = "mg/dL", .low = 70, .high = 110, .flag = "H"}));
  EXPECT_EQ(results[0].values[1].code, "CRP");
  EXPECT_EQ(results[0].values[1].raw, "Positive");
  // A text result stays in raw, and num is left unset rather than zero, so that nobody mistakes it
  // for a measured 0.
  EXPECT_FALSE(results[0].values[1].num);
  EXPECT_FALSE(results[0].values[1].low);
  EXPECT_EQ(results[0].values[2].code, "TG");  // the first filled component of R-3
  EXPECT_EQ(results[0].values[2].num, 0.5);
  ASSERT_EQ(results[0].histograms.size(), 1u);
  EXPECT_EQ(results[0].histograms[0].which, "WBC");
  // This curve comes as the name of an image file, whereas the HL7 ones further down come as
  // channel numbers.
  EXPECT_EQ(results[0].histograms[0].file, "wbc.png");

  EXPECT_EQ(results[1].sample, "QC-7");  // O-3 empty: O-4's first filled component
  EXPECT_TRUE(results[1].control);       // O-12 "q"
  EXPECT_FALSE(results[2].control);      // O-12 "N"
  EXPECT_EQ(results[2].sample, "S-9");
}

// The action code is trimmed and compared without regard to case, but as a whole, so "QQ" marks no
// control.
TEST(AnalyserASTM, ActionCodesMarkControlsOnlyForQ) {
  for (const auto& [code, control] : {std::pair{"Q", true}, {"q", true}, {" Q ", true}, {"N", false}, {"A", false},
                                      {"", false}, {"QQ", false}}) {
    // O-3 is the sample, and the nine bars after it put the code at O-12. One bar more or less
    // would test a different field.
    const auto r = Parse("astm", "O|1|S-1|||||||||"s + code + "\nL|1|N\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].control, control) << code;
  }
}

TEST(AnalyserHL7, ReadsMessagesOfABatch) {
  const auto results = Parse("hl7", test::analyserFixture("batch.hl7"));
  ASSERT_EQ(results.size(), 3u);
  // OBX before any OBR: one result with an empty sample, which the SPM fills.
  EXPECT_EQ(results[0].sample, "S-11");
  ASSERT_EQ(results[0].values.size(), 2u);
  EXPECT_EQ(results[0].values[0], (Value{.code = "6690-2", .num = 7.5, .name = "WBC", .raw = "7.5", .unit = "10*3/uL",
                                         .low = 4, .high = 11, .flag = "N"}));
  EXPECT_FALSE(results[0].control);
  // The OBX right after the second MSH starts a result of its own.
  EXPECT_EQ(results[1].sample, "");
  ASSERT_EQ(results[1].values.size(), 1u);
  EXPECT_EQ(results[1].values[0].code, "HGB");
  // OBR-3 first, OBR-2 when it is empty; lower-case segment names are no segments.
  EXPECT_EQ(results[2].sample, "P-77");
  ASSERT_EQ(results[2].values.size(), 1u);
  EXPECT_EQ(results[2].values[0].code, "PLT");
  ASSERT_EQ(results[2].histograms.size(), 1u);
  // 255 must stay 255; a byte taken as signed would come out as -1.
  EXPECT_EQ(results[2].histograms[0].channels, (std::vector<int>{0, 16, 255}));
}

// OBR-3 already gave the sample F-1, so SPM-2 must not replace it.
TEST(AnalyserHL7, SpmFillsOnlyAnEmptySample) {
  const auto r = Parse("hl7", "MSH|^~\\&|A\rOBR|1||F-1\rOBX|1|NM|GLU||5\rSPM|1|OTHER\r");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].sample, "F-1");
}

// The protocol name is matched with its case. The same message gives no result under "HL7" and one
// under "hl7".
TEST(AnalyserHL7, OnlyTheExactProtocolReadsHL7) {
  EXPECT_EQ(Parse("HL7", "MSH|^~\\&\rOBX|1|NM|GLU||5\r").size(), 0u);
  EXPECT_EQ(Parse("hl7", "MSH|^~\\&\rOBX|1|NM|GLU||5\r").size(), 1u);
}

TEST(AnalyserAck, Table) {
  // Builds the expected reply, framed by VT in front and FS CR behind whether or not the message
  // came framed. The control id of the message stands twice, in MSH-10 and in MSA-2, where the
  // sender matches the reply to what it sent.
  const auto ack = [](std::string_view code, std::string_view control) {
    return "\x0bMSH|^~\\&|SORVANTILE|LAB|||||ACK|"s + std::string(control) + "|P|2.3.1\rMSA|" + std::string(code) + "|" +
           std::string(control) + "\r\x1c\r";
  };
  // AE answers a result message that yields no value, be it a curve alone or a header alone; text
  // such as "Positive" is a value. A query gets AA, since it is not expected to hold results. Type
  // and control id come from the last MSH, so a QRY followed by an empty ORU gives AE with C2.
  // Without an MSH the answer is AA with an empty id.
  struct Case {
    const char* what;
    std::string message;
    std::string ack;
  } cases[] = {
      {"one NM value", "\x0bMSH|^~\\&|LIS|LAB|||20260310||ORU^R01|C123|P|2.3.1\rOBR|1||S-1\rOBX|1|NM|GLU||5.2\r\x1c\r",
       ack("AA", "C123")},
      {"ED only", "MSH|^~\\&|A|B|||||ORU^R01|C9|P|2.3.1\rOBX|1|ED|WBC||^Application^Octet-stream^Base64^AAEC\r",
       ack("AE", "C9")},
      {"a text value counts", "MSH|^~\\&|A|B|||||OUL^R22|C8\rOBX|1|ST|CRP||Positive\r", ack("AA", "C8")},
      {"a query", "MSH|^~\\&|A|B|||||QRY^Q02|Q1|P|2.3.1\rQRD|1|R|D|1|||RD|S-1|OTH\r", ack("AA", "Q1")},
      {"the last MSH wins", "MSH|^~\\&|A|B|||||QRY^Q02|Q1\rMSH|^~\\&|A|B|||||ORU^R01|C2\r", ack("AE", "C2")},
      {"no MSH", "OBX|1|NM|GLU||5\r", ack("AA", "")},
      {"nothing", "", ack("AA", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(Ack(c.message), c.ack) << c.what;
}

// One leading comparison sign is dropped and a minus may follow it, so "<-2" gives -2. Anything
// left after the number makes the whole text no number, and a decimal point needs digits on both
// sides. Exponents are not read.
TEST(AnalyserReading, Numbers) {
  struct Case {
    const char* text;
    std::optional<double> num;
  } cases[] = {
      {"1,234", 1234}, {"1,234.5", 1234.5}, {"<0.5", 0.5}, {"> 10", 10}, {" -3.25 ", -3.25}, {"<-2", -2},
      {"5.2*", {}},    {"12.5 H", {}},      {"Positive", {}}, {"", {}},  {"1.", {}},         {".5", {}},
      {"1e3", {}},     {"--1", {}},         {"<", {}},        {"1-2", {}},
      // More digits than a double holds exactly: read to the nearest double all the same.
      {"12345678901234567890123", 12345678901234567890123.0},
      {"0.12345678901234567890123", 0.12345678901234567890123},
      {"123456789012345.6", 123456789012345.6},
  };
  // The comparison is exact, without a tolerance, so the long inputs must round to the very double
  // the compiler picks for the same literal.
  for (const auto& c : cases) EXPECT_EQ(number(c.text), c.num) << c.text;
}

// A range needs two numbers with a separator between them; "<200" and a lone "4.0" give none. In
// "-5--1" the first and third minus are signs and the second separates. The search goes on after a
// failed start, which is how "x-1 then 2-3" reaches 2 and 3.
TEST(AnalyserReading, RefRanges) {
  using Range = std::optional<std::pair<double, double>>;
  struct Case {
    const char* text;
    Range range;
  } cases[] = {
      {"4.0-11.0", std::pair{4.0, 11.0}},
      {"4.0 to 11.0", std::pair{4.0, 11.0}},
      {"4.0\u201311.0", std::pair{4.0, 11.0}},
      {"4.0^11.0", std::pair{4.0, 11.0}},
      {"-5--1", std::pair{-5.0, -1.0}},
      {"ref 70 - 110 mg/dL", std::pair{70.0, 110.0}},
      {"x-1 then 2-3", std::pair{2.0, 3.0}},
      {"<200", {}},
      {"4.0", {}},
      {"4.0 - high", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(refRange(c.text), c.range) << c.text;
}

TEST(AnalyserReading, Components) {
  // Components count from 0 and keep their blanks, and an index past the end gives an empty text.
  EXPECT_EQ(component("a^b^c", 0), "a");
  EXPECT_EQ(component("a^ b ^c", 1), " b ");
  EXPECT_EQ(component("a^b", 2), "");
  // Unlike component, firstFilled trims, and it passes over components that hold nothing but
  // blanks.
  EXPECT_EQ(firstFilled("^ ^ X ^Y"), "X");
  EXPECT_EQ(firstFilled("^ ^"), "");
  // The framing bytes go but the CR stays, because it ends the last segment.
  EXPECT_EQ(unwrap("\x0b" "MSH|\x1c\r"), "MSH|\r");
}

}  // namespace
}  // namespace sv::analyser
