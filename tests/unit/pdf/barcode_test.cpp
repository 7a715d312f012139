// Code 128 symbols and how they are drawn, read off the widths and the display list.
#include <numeric>

#include <gtest/gtest.h>

#include "pdf/barcode.hpp"
#include "pdf/sheet.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

std::string widthsOf(const std::vector<std::uint8_t>& w) {
  std::string s;
  for (auto v : w) s += char('0' + v);
  return s;
}

TEST(Code128, TokenIsStartBItsCharactersTheCheckValueAndTheStop) {
  // Start B (104), T 52, - 13, 0 16, 0 16, 1 17, check 70, stop 106, from the published table.
  auto w = code128("T-001");
  EXPECT_EQ(widthsOf(w), std::string("211214") + "213311" + "122132" + "123122" + "123122" + "123221" + "112412" +
                             "2331112");
  EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0), 90);
}

TEST(Code128, CheckValueWeighsEachCharacterByItsPosition) {
  // "BA" and "AB" hold the same values; only the weights tell them apart. Check of "AB":
  // (104 + 1*33 + 2*34) % 103 = 102; of "BA": (104 + 34 + 66) % 103 = 101.
  EXPECT_EQ(widthsOf(code128("AB")).substr(18, 6), "411131");
  EXPECT_EQ(widthsOf(code128("BA")).substr(18, 6), "311141");
  // A text long enough that the weighted sum passes 32 bits is still reduced correctly: every
  // "~" is 94, so the check of 10000 of them is (104 + 94 * 10000 * 10001 / 2) % 103 = 8, the
  // value of "(".
  std::string tildes(10000, '~');
  EXPECT_EQ(widthsOf(code128(tildes)).substr(6 * 10001, 6), widthsOf(code128("(")).substr(6, 6));
}

TEST(Code128, TextsOutsidePrintableAsciiHaveNoSymbolAndDrawNothing) {
  for (std::string_view text : {std::string_view(""), std::string_view("a\tb"), std::string_view("é"),
                                std::string_view("A\x7f"), std::string_view("A\0B", 3)}) {
    EXPECT_TRUE(code128(text).empty()) << text;
    auto d = newDoc("P", "A4");
    d->addPage();
    EXPECT_EQ(drawBarcode(*d, text, 10, 10, 72, 10), 0) << text;
    EXPECT_TRUE(d->finish()[0].items.empty()) << text;
  }
}

TEST(Code128, EverySymbolEndsWithTheTerminationBarThenTheQuietZone) {
  for (std::string_view text : {"T-001", "S-20260316-0042", " ", "~"}) {
    auto w = code128(text);
    const double modules = std::accumulate(w.begin(), w.end(), 0.0);
    auto d = newDoc("P", "A4");
    d->addPage();
    d->setFillColour({1, 2, 3});
    d->setXY(33, 44);
    const double x = 4, width = 72, module = width / (modules + 20);
    EXPECT_EQ(drawBarcode(*d, text, x, 7, width, 9), 9);
    EXPECT_EQ(d->fillColour(), (Colour{1, 2, 3}));
    EXPECT_EQ(d->x(), 33);
    EXPECT_EQ(d->y(), 44);
    auto bars = test::itemsOf<RectItem>(d->finish()[0]);
    ASSERT_EQ(bars.size(), (w.size() + 1) / 2) << text;
    EXPECT_NEAR(bars.front()->x, x + 10 * module, 1e-9);
    auto* last = bars.back();
    EXPECT_EQ(w.back(), 2);
    EXPECT_NEAR(last->w, 2 * module, 1e-9);
    EXPECT_NEAR(last->x + last->w + 10 * module, x + width, 1e-9) << text;
    for (auto* b : bars) {
      EXPECT_TRUE(b->fill && !b->stroke);
      EXPECT_EQ(b->fillColour, (Colour{0, 0, 0}));
      EXPECT_EQ(b->y, 7);
      EXPECT_EQ(b->h, 9);
    }
  }
}

}  // namespace
}  // namespace sv::pdf
