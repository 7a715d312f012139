// Histograms in analyser messages: HL7 ED segments (curves and pictures) and ASTM picture files.
#include "analyser/histogram.hpp"

#include <gtest/gtest.h>

#include "analyser/message.hpp"

namespace sv::analyser {
namespace {

// Tests how histograms are read, first from single fields and then from whole messages through
// Parse. hl7Histogram takes the caret-separated data of an ED segment and decodes its base64 into
// a curve or a picture, while astmHistogram takes a value split at ampersands that names a picture
// file. Both label the result with a kind, which the function which() works out from a name. The
// last test looks at whether each record ends up among the values or the histograms.
TEST(AnalyserHistogram, HL7Table) {
  struct Case {
    const char* what;
    const char* data;
    bool reads;
    std::vector<int> channels;
    std::string image, mime;
  } cases[] = {
      {"a curve", "^Application^Octet-stream^Base64^ABD/", true, {0, 16, 255}, "", ""},
      {"unpadded", "^Application^Octet-stream^Base64^AAE", true, {0, 1}, "", ""},
      {"padded", "^Application^Octet-stream^Base64^AAE=", true, {0, 1}, "", ""},
      {"lower-case encoding, blanks", "^Application^Octet-stream^ base64 ^ AAE= ", true, {0, 1}, "", ""},
      {"a png in any case", "^Image^pNg^Base64^iVBO", true, {}, "\x89PN", "image/png"},
      {"jpg", "^Image^JPG^Base64^/9j/", true, {}, "\xff\xd8\xff", "image/jpeg"},
      {"jpeg", "^Image^jpeg^Base64^/9j/", true, {}, "\xff\xd8\xff", "image/jpeg"},
      {"an empty picture is a picture", "^Image^BMP^Base64^", true, {}, "", "image/bmp"},
      {"an empty curve is none", "^Application^Octet-stream^Base64^", false, {}, "", ""},
      {"another encoding", "^Application^Octet-stream^Hex^00FF", false, {}, "", ""},
      {"four components", "^Application^Octet-stream^Base64", false, {}, "", ""},
      {"not base64", "^Application^Octet-stream^Base64^A*B!", false, {}, "", ""},
      {"one character too many", "^Application^Octet-stream^Base64^AAAAA", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    // With an empty name the code gives the kind, hence "PLT" in every row. A curve has one
    // channel per decoded byte: "ABD/" stands for the six-bit values 0, 1, 3 and 63, which join
    // into the bytes 0, 16 and 255.
    const auto h = hl7Histogram("PLT", "", c.data);
    ASSERT_EQ(h.has_value(), c.reads) << c.what;
    if (!h) continue;
    EXPECT_EQ(h->which, "PLT") << c.what;
    EXPECT_EQ(h->channels, c.channels) << c.what;
    // The picture is kept as decoded bytes, not as base64: "iVBO" becomes 89 50 4E in hex.
    EXPECT_EQ(h->image, c.image) << c.what;
    EXPECT_EQ(h->mime, c.mime) << c.what;
    // The file name stays empty because an ED segment carries the picture itself.
    EXPECT_EQ(h->file, "") << c.what;
  }
}

// RBC wins over PLT in whatever order the two are named, and WDF over WNR. A name with no known
// kind comes back as written, with only the blanks around it removed.
TEST(AnalyserHistogram, Kinds) {
  for (const auto& [name, kind] : {std::pair{"WBC Histogram. Binary", "WBC"}, {"rbc/plt", "RBC"}, {"PLT RBC", "RBC"},
                                   {"Diff scatter", "DIFF"}, {"WNR-WDF", "WDF"}, {"Scatter A ", "Scatter A"}, {"", ""}})
    EXPECT_EQ(which(name), kind) << name;
  // The name decides; the code only when there is no name.
  EXPECT_EQ(hl7Histogram("WBC", "RBC Histogram", "^A^B^Base64^AA==")->which, "RBC");
  // A name of blanks counts as no name.
  EXPECT_EQ(hl7Histogram("WBC", " ", "^A^B^Base64^AA==")->which, "WBC");
}

TEST(AnalyserHistogram, ASTMFiles) {
  struct Case {
    const char* raw;
    const char* file;  // nullptr: an ordinary value
  } cases[] = {
      {"PNG&x&wbc.png", "wbc.png"}, {"png & & wbc.png ", "wbc.png"}, {"JPG&&a.jpg&more", "a.jpg"},
      {"PNG&x", nullptr},           {"PNG&x& ", nullptr},           {"TXT&x&y", nullptr},
      {"5.2", nullptr},
  };
  for (const auto& c : cases) {
    // The value needs a picture type, a second part that may be blank, and a file name that may
    // not. Parts after the file name are ignored, so "JPG&&a.jpg&more" gives a.jpg.
    const auto h = astmHistogram("WBC Histogram", c.raw);
    ASSERT_EQ(h.has_value(), c.file != nullptr) << c.raw;
    if (!h) continue;
    EXPECT_EQ(h->file, c.file);
    EXPECT_EQ(h->which, "WBC");
    // The lower-case "png" row also belongs to the second branch, since only JPG rows start with
    // "JPG".
    EXPECT_EQ(h->mime, std::string(c.raw).starts_with("JPG") ? "image/jpeg" : "image/png");
  }
  // A record that is no histogram is read as a value; an ED segment that is none is dropped.
  const auto astm = Parse("astm", "O|1|S-1\nR|1|^^^X|TXT&x&y\nR|2|^^^WBC|PNG&x&w.png\n");
  ASSERT_EQ(astm.size(), 1u);
  ASSERT_EQ(astm[0].values.size(), 1u);
  EXPECT_EQ(astm[0].values[0].raw, "TXT&x&y");
  EXPECT_EQ(astm[0].histograms.size(), 1u);
  const auto hl7 = Parse("hl7", "OBR|1||S-1\rOBX|1|ed|WBC||^A^B^Hex^00\rOBX|2|ED|RBC||^A^B^Base64^AAE\r");
  ASSERT_EQ(hl7.size(), 1u);
  // The first segment writes its type as "ed" and is still treated as ED: its Hex data turns up
  // neither here nor among the histograms.
  EXPECT_TRUE(hl7[0].values.empty());
  ASSERT_EQ(hl7[0].histograms.size(), 1u);
  EXPECT_EQ(hl7[0].histograms[0].which, "RBC");
}

}  // namespace
}  // namespace sv::analyser
