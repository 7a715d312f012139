// Which font bytes a sheet takes, and that damaged fonts are refused or drawn with, never a fault.
#include <gtest/gtest.h>

#include <hb.h>

#include "pdf/sheet.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

const std::string& devanagari() {
  // Read once and kept for the whole run, so the tests can share it by reference.
  static const std::string bytes = test::readFile(test::notoDir + "NotoSansDevanagari-Regular.ttf");
  return bytes;
}

TEST(Fonts, UsableFont) {
  // Stops before the cases are built when the font was not read: substr(4) on an empty string
  // would throw.
  ASSERT_GT(devanagari().size(), 1000u);
  // The signature bytes need their explicit length, as a plain literal would end at the first zero
  // byte. The first case is 11 bytes, one short of the 12-byte header. The third has a valid
  // signature, but its filler claims 0x0707 = 1799 tables in 204 bytes.
  struct Case {
    std::string name, bytes;
    bool usable;
  } cases[] = {
      {"11 bytes", std::string("\x00\x01\x00\x00", 4) + "1234567", false},
      {"CFF outlines", "OTTO" + devanagari().substr(4), false},
      {"not a font", std::string("\x00\x01\x00\x00", 4) + std::string(200, '\x07'), false},
      {"a TrueType file", devanagari(), true},
      {"the built-in Mono", std::string(builtinBytes(Builtin::MonoBold)), true},
  };
  for (auto& c : cases) EXPECT_EQ(usableFont(c.bytes), c.usable) << c.name;
}

TEST(Fonts, MonoMapsExactlyTheDocumentCharacters) {
  for (auto b : {Builtin::MonoRegular, Builtin::MonoBold}) {
    auto face = Face::builtin(b);
    hb_set_t* set = hb_set_create();
    hb_face_collect_unicodes(hb_font_get_face(face->hb()), set);
    // The ranges whose edges are probed below add up to it: 95 + 96 + 24 characters and two single
    // signs make 217.
    EXPECT_EQ(hb_set_get_population(set), 217u);
    for (hb_codepoint_t c : {0x20u, 0x7Eu, 0xA0u, 0xFFu, 0x2010u, 0x2026u, 0x2027u, 0x20B9u, 0x2212u})
      EXPECT_TRUE(hb_set_has(set, c)) << std::hex << c;
    // The neighbours just outside those ranges, and one currency sign that is not covered.
    for (hb_codepoint_t c : {0x1Fu, 0x7Fu, 0x100u, 0x2028u, 0x20ACu}) EXPECT_FALSE(hb_set_has(set, c)) << std::hex << c;
    hb_set_destroy(set);
  }
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  // The casts matter where char is signed: a byte above 0x7F would otherwise spread its sign over
  // the higher bytes.
  return std::uint32_t((unsigned char)s[at]) << 24 | std::uint32_t((unsigned char)s[at + 1]) << 16 |
         std::uint32_t((unsigned char)s[at + 2]) << 8 | (unsigned char)s[at + 3];
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// The font cut short at several offsets, and each table record with its offset flipped, pointed
// past the end or its length made huge.
std::vector<std::pair<std::string, std::string>> damaged(const std::string& font) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t cut : {std::size_t(12), std::size_t(40), std::size_t(300), std::size_t(4096), font.size() / 3,
                          font.size() / 2, font.size() - 200, font.size() - 1})
    out.emplace_back(fmt::format("cut at {}", cut), font.substr(0, cut));
  // The table count is a big-endian 16-bit number at byte 4, so the font passed in must be intact.
  const unsigned tables = (unsigned char)font[4] << 8 | (unsigned char)font[5];
  for (unsigned i = 0; i < tables; ++i) {
    // Records of 16 bytes follow the 12-byte header, with the tag first, the offset at +8 and the
    // length at +12. The third record starts at 44.
    const std::size_t rec = 12 + 16 * i;
    const std::string tag = font.substr(rec, 4);
    std::string flipped = font, past = font, huge = font;
    put32(flipped, rec + 8, ~be32(font, rec + 8));
    put32(past, rec + 8, std::uint32_t(font.size() - 2));
    // Close to the largest signed 32-bit value, so adding an offset of 16 or more overflows a
    // signed sum.
    put32(huge, rec + 12, 0x7FFFFFF0);
    out.emplace_back(tag + " offset flipped", flipped);
    out.emplace_back(tag + " offset past the end", past);
    out.emplace_back(tag + " length huge", huge);
  }
  return out;
}

TEST(Fonts, DamagedFontsAreRefusedOrDrawnWith) {
  int refused = 0, drawn = 0;
  for (auto& [name, bytes] : damaged(devanagari())) {
    SCOPED_TRACE(name);
    if (!usableFont(bytes)) {
      ++refused;
      continue;
    }
    Paper p;
    // Devanagari text, which Mono lacks, makes the damaged font do the drawing.
    p.ClinicName = "राम क्लिनिक";
    p.BodyFont = bytes;
    p.HeadingFont = bytes;
    auto s = newSheet("", p);
    s->header("बिल", "राम कुमार", "1 Mar 2026");
    s->doc->paragraph(s->w, 5, "श्रीनिवास क्षत्रिय Ravi 123");
    // Only output may throw, and only Error; an exception from the drawing steps above fails the
    // test.
    try {
      output(*s->doc, "x.pdf");
      ++drawn;
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("rendering the document: ")) << e.what();
    }
  }
  // Both outcomes occur: the corpus is not all refused at the door.
  EXPECT_GT(refused, 0);
  EXPECT_GT(drawn, 0);
}

}  // namespace
}  // namespace sv::pdf
