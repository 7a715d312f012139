#include "upi/upi.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "support/temp_dir.hpp"

namespace sv::upi {
namespace {

std::string refusalOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrTooLong)) << e.what();
    EXPECT_TRUE(e.isRefusal());
    EXPECT_EQ(e.status(), 400);
    return e.what();
  }
  return "";
}

TEST(ValidID, TheWholeTrimmedTextMatchesTheIDPattern) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"clinic@okbank", true},
      {" \tclinic@okbank\n", true},
      {"asha.sons-01_x@ok.bank-2", true},
      {"ab@ok", true},
      {"a@okbank", false},             // two characters at least before the "@"
      {"ab@o", false},                 // and two after it
      {"ab@1bank", false},             // the handle starts with a letter
      {"ab@ok_bank", false},
      {"a b@okbank", false},
      {"ab@@okbank", false},
      {"ab@okbank&am=1", false},
      {"clinicokbank", false},
      {"", false},
      {std::string(256, 'a') + "@okbank", true},
      {std::string(257, 'a') + "@okbank", false},
      {"ab@o" + std::string(64, 'k'), true},
      {"ab@o" + std::string(65, 'k'), false},
  };
  for (auto& c : cases) EXPECT_EQ(ValidID(c.id), c.valid) << c.id;
}

TEST(Link, BuiltInItsOrderWithTheNameAndNoteQueryEscaped) {
  EXPECT_EQ(Link("clinic@okbank", "Asha & Sons", Paise(30000), ""),
            "upi://pay?pa=clinic@okbank&pn=Asha+%26+Sons&am=300.00&cu=INR&tn=");
  // The ID and payee are trimmed, the note is not; text outside ASCII goes byte by byte.
  EXPECT_EQ(Link(" clinic@okbank ", "  आशा क्लिनिक ", Paise(15050), " INV-2026/7"),
            "upi://pay?pa=clinic@okbank&pn=%E0%A4%86%E0%A4%B6%E0%A4%BE+%E0%A4%95%E0%A5%8D%E0%A4%B2%E0%A4%BF%E0%A4%A8"
            "%E0%A4%BF%E0%A4%95&am=150.50&cu=INR&tn=+INV-2026%2F7");
  EXPECT_EQ(Link("clinic@okbank", "x", Paise(5), "n"), "upi://pay?pa=clinic@okbank&pn=x&am=0.05&cu=INR&tn=n");
  EXPECT_EQ(Link("clinic@okbank", "x", Paise(123456789), "n"),
            "upi://pay?pa=clinic@okbank&pn=x&am=1234567.89&cu=INR&tn=n");
}

// The ID goes into the link unescaped, so only a real UPI ID may; and a link never asks for
// nothing or for a negative amount.
TEST(Link, NoLinkForAnIDOfAnotherFormOrAnAmountNotAboveZero) {
  for (auto id : {"clinic@okbank&am=1", "a@okbank", ""}) EXPECT_THROW(Link(id, "x", Paise(100), "n"), Error) << id;
  for (auto paise : {0, -1, -15050}) EXPECT_THROW(Link("clinic@okbank", "x", Paise(paise), "n"), Error) << paise;
}

TEST(Modules, LevelMInTheSmallestVersionFromTheTopLeftWithoutAQuietZone) {
  // 14 bytes fill version 1 at level M in byte mode; one more needs version 2.
  for (auto [text, width] : {std::pair{"abcdefghijklmn", 21}, std::pair{"abcdefghijklmno", 25}}) {
    Matrix m = Modules(text);
    ASSERT_EQ(m.size(), std::size_t(width)) << text;
    for (auto& row : m) ASSERT_EQ(row.size(), std::size_t(width));
    // The finder pattern fills the corner: its dark ring starts at row 0, column 0.
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(m[0][i] && m[6][i] && m[i][0] && m[i][6]) << text << " " << i;
      EXPECT_TRUE(m[0][width - 1 - i] && m[width - 1 - i][0]) << text << " " << i;
    }
    EXPECT_FALSE(m[1][1] || m[7][7]);
    // The first two format bits, masked with 10: level M (00) reads dark, light.
    EXPECT_TRUE(m[8][0]);
    EXPECT_FALSE(m[8][1]);
  }
}

TEST(Modules, TextBeyondAnyQRCodeIsRefusedWithTheEncodersSentence) {
  EXPECT_EQ(refusalOf([] { Modules(std::string(2400, 'a')); }), "that text is too long for a QR code");
  EXPECT_EQ(refusalOf([] { Modules(std::string(1 << 20, '7')); }), "that text is too long for a QR code");
  EXPECT_EQ(refusalOf([] { SVG(std::string(2400, 'a')); }), "that text is too long for a QR code");
  EXPECT_EQ(Modules(std::string("a\0b", 3)).size(), 21u);
}

TEST(SVG, OneLineWithTheQuietZoneAndAUnitSquarePerDarkModuleInRowOrder) {
  std::string text = "abcdefghijklmn";
  std::string svg = SVG(text);
  const std::string head =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges">)"
      R"(<rect width="29" height="29" fill="#fff"/><path fill="#000" d=")";
  ASSERT_TRUE(svg.starts_with(head)) << svg.substr(0, 200);
  ASSERT_TRUE(svg.ends_with(R"("/></svg>)"));
  EXPECT_EQ(svg.find_first_of("\r\n"), std::string::npos);

  std::string d = svg.substr(head.size(), svg.size() - head.size() - 9);
  std::string expected;
  Matrix m = Modules(text);
  for (std::size_t y = 0; y < m.size(); ++y)
    for (std::size_t x = 0; x < m.size(); ++x)
      if (m[y][x]) expected += "M" + std::to_string(x + 4) + " " + std::to_string(y + 4) + "h1v1h-1z";
  EXPECT_EQ(d, expected);
  EXPECT_TRUE(d.starts_with("M4 4h1v1h-1zM5 4h1v1h-1z"));
}

// Drawn by librsvg and read by ZBar, as a payment app's camera would read the screen.
std::string scanned(const std::string& svg) {
  test::TempDir dir;
  std::ofstream(dir.path() / "qr.svg") << svg;
  std::string cmd = "rsvg-convert -w 400 -o '" + (dir.path() / "qr.png").string() + "' '" +
                    (dir.path() / "qr.svg").string() + "' && zbarimg --raw -q '" + (dir.path() / "qr.png").string() +
                    "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SVG, APaymentAppReadsBackExactlyTheLink) {
  for (auto link : {Link("clinic@okbank", "Asha & Sons", Paise(30000), ""),
                    Link("clinic@okbank", "Asha & Sons", Paise(30000), "INV-20261216-000042"),
                    Link("dr.rao.clinic-01@okhdfcbank", "डॉ. राव क्लिनिक", Paise(987654321), "CN-20261216120000123")})
    EXPECT_EQ(scanned(SVG(link)), link);
}

}  // namespace
}  // namespace sv::upi
