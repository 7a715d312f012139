// The A4 frame of money documents and registers, read off the display list.
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "pdf/frame.hpp"
#include "pdf/sheet.hpp"
#include "support.hpp"

namespace sv::pdf {
namespace {

using test::textStarting;

// The shared bill, registered for GST and a drug licence as well.
Receipt receipt() {
  // Both registrations are filled so that a test has to empty the one it wants missing, and so
  // that a leak into the wrong kind of document shows.
  auto r = test::bill();
  r.GSTIN = "27AAAAA0000A1Z5";
  r.DrugLicence = "DL-99";
  return r;
}

// One A4 page with the band at (12, 12), 186 mm wide, and the footer band.
const Page& banded(std::unique_ptr<Document>& d, const Receipt& r, bool tax) {
  // The caller owns the document through d, and the returned page lives inside it, so d must stay
  // alive as long as the page is read.
  d = newDoc("P", "A4");
  d->setMargins(12, 12, 12);
  Document* doc = d.get();
  // The callbacks are stored in the document and run later, so they hold a copy of the receipt and
  // a plain pointer to the document. They must be set before addPage, or the first page would miss
  // its band.
  d->setHeader([doc, r, tax] { letterhead(*doc, tax, 12, 186, r); });
  d->setFooter([doc, r] { sheetFooter(*doc, 12, 186, r); });
  // The footer is drawn before the number of pages is known; this placeholder is replaced by the
  // total, giving "Page 1 of 1".
  d->aliasPages("{nb}");
  d->addPage();
  return d->finish()[0];
}

TEST(Frame, BandShowsThePhoneOnlyWhenTheSubtitleLacksIt) {
  struct Case {
    std::string subtitle, phone, line;
  } cases[] = {
      {"12 MG Road, Pune", "020 555 0101", "12 MG Road, Pune · Ph 020 555 0101"},
      {"12 MG Road, Pune, 020 555 0101", "020 555 0101", "12 MG Road, Pune, 020 555 0101"},
      {"12 MG Road, Pune", "", "12 MG Road, Pune"},
  };
  // In the second case the number is already part of the subtitle, so it must not be printed
  // twice. The third must not leave a bare "Ph" behind.
  for (auto& c : cases) {
    auto r = receipt();
    r.Subtitle = c.subtitle;
    r.Phone = c.phone;
    std::unique_ptr<Document> d;
    auto& page = banded(d, r, false);
    auto* line = textStarting(page, "12 MG");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text, c.line);
    EXPECT_DOUBLE_EQ(line->x, 12 + 14);
  }
}

TEST(Frame, BandRegistrationLineOnTaxInvoicesAndOtherDocuments) {
  struct Case {
    bool tax;
    std::string licence, line;
  } cases[] = {
      {false, "DL-99", "Clinic Reg. MH-1234"},
      {true, "DL-99", "GSTIN 27AAAAA0000A1Z5 · DL DL-99"},
      {true, "", "GSTIN 27AAAAA0000A1Z5"},
  };
  for (auto& c : cases) {
    auto r = receipt();
    r.DrugLicence = c.licence;
    std::unique_ptr<Document> d;
    auto& page = banded(d, r, c.tax);
    auto* reg = c.tax ? textStarting(page, "GSTIN ") : textStarting(page, "Clinic Reg. ");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->text, c.line);
    // The two registrations exclude each other: a tax invoice shows GSTIN and licence, any other
    // document the clinic's own number.
    EXPECT_EQ(textStarting(page, c.tax ? "Clinic Reg." : "GSTIN"), nullptr);
  }
}

TEST(Frame, BandInCapitalsWithTheRuleUnderTheRightColumn) {
  auto r = receipt();
  r.ClinicName = "Asha Clinic Pvt. Ltd.";
  std::unique_ptr<Document> d;
  auto& page = banded(d, r, false);
  ASSERT_NE(textStarting(page, "ASHA CLINIC PVT. LTD."), nullptr);
  auto* kind = textStarting(page, "BILL");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->align, Align::Right);
  // The right column takes the last 40 percent of the band, so it starts at 12 + 111.6 = 123.6.
  EXPECT_DOUBLE_EQ(kind->x, 12 + 0.6 * 186);
  auto lines = test::itemsOf<LineItem>(page);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]->colour, brandTeal);
  EXPECT_DOUBLE_EQ(lines[0]->width, 0.7);
  // Kind, number and issue line end at 12 + 5 + 3.8 + 3.8: the rule lies 1 mm under them, below 12 + 13.
  EXPECT_NEAR(lines[0]->y1, 12 + 12.6 + 1, 1e-9);
}

TEST(Frame, BandRuleIsAtLeast13mmBelowTheTopAndContentStarts4mmUnderIt) {
  auto d = newDoc("P", "A4");
  d->addPage();
  d->setXY(12, 40);
  auto r = receipt();
  // An empty kind still takes its 5 mm, so the content starts at 40 + 12.6 + 1 + 4 = 57.6, as it
  // would with a title.
  r.Kind = "";
  letterhead(*d, false, 12, 186, r);
  EXPECT_NEAR(d->y(), 40 + 12.6 + 1 + 4, 1e-9);
  EXPECT_DOUBLE_EQ(d->x(), 12);
  // With a reprint line the right column is longer and the rule moves down with it.
  auto issued = *ParseSQLTime("2026-03-05 09:37:00");
  r.IssuedAt = issued;
  r.PrintedAt = issued + std::chrono::hours(2);
  d->setXY(12, 100);
  letterhead(*d, false, 12, 186, r);
  // The reprint line adds one more 3.8: 100 + 12.6 + 3.8 + 1 + 4 = 121.4.
  EXPECT_NEAR(d->y(), 100 + 12.6 + 3.8 + 1 + 4, 1e-9);
}

TEST(Frame, ReprintLineFromFifteenMinutesAfterIssue) {
  auto issued = *ParseSQLTime("2026-03-05 09:37:00");
  struct Case {
    int minutes;
    bool reprinted;
  } cases[] = {{14, false}, {15, true}};
  // The two sides of the limit: fifteen minutes exactly already counts as a reprint.
  for (auto c : cases) {
    auto r = receipt();
    r.IssuedAt = issued;
    r.PrintedAt = issued + std::chrono::minutes(c.minutes);
    std::unique_ptr<Document> d;
    auto& page = banded(d, r, false);
    EXPECT_EQ(textStarting(page, "Reprinted ") != nullptr, c.reprinted) << c.minutes;
    EXPECT_EQ(Reprinted(r).empty(), !c.reprinted);
    ASSERT_NE(textStarting(page, documentTime(issued)), nullptr);
  }
}

TEST(Frame, DocumentTimeForm) {
  auto t = *ParseSQLTime("2026-03-05 09:37:00");
  auto p = localParts(t);
  // The expected text is built from the local parts of the same moment, so the test holds in any
  // time zone.
  auto s = documentTime(t);
  int hour = p.hour % 12 == 0 ? 12 : p.hour % 12;
  EXPECT_EQ(s, fmt::format("{:02d} Mar 2026, {}:{:02d} {}", p.day, hour, p.minute, p.hour < 12 ? "AM" : "PM"));
  // Local midnight reads as 12 AM.
  auto midnight = *ParseSQLTime("2026-12-31 00:05:00");
  // The parsed time is in UTC. Taking off the local offset moves it to five past midnight on the
  // local clock: at +5:30 that is 18:35 UTC on 30 December.
  midnight -= std::chrono::seconds(localOffsetSeconds(midnight));
  EXPECT_EQ(documentTime(midnight), "31 Dec 2026, 12:05 AM");
}

TEST(Frame, FooterLeftCellIsTheNameAloneWithoutHours) {
  struct Case {
    std::string hours, left;
  } cases[] = {{"", "Asha Clinic"}, {"9 AM to 5 PM", "Asha Clinic · 9 AM to 5 PM"}, {"  ", "Asha Clinic"}};
  // Hours made only of spaces count as none, so no separator is left hanging after the name.
  for (auto& c : cases) {
    auto r = receipt();
    r.Hours = c.hours;
    std::unique_ptr<Document> d;
    auto& page = banded(d, r, false);
    auto* left = textStarting(page, "Asha Clinic");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->text, c.left);
    EXPECT_DOUBLE_EQ(left->y, 297 - 14 + 1.8);
    EXPECT_EQ(textStarting(page, "Page 1 of 1")->align, Align::Right);
  }
}

TEST(Frame, TableHeadAndRowsFillTheScaledWidths) {
  auto d = newDoc("P", "A4");
  d->setMargins(12, 12, 12);
  d->addPage();
  // Shares of the 186 mm, giving columns of 93, 37.2 and 55.8. The third letter of "LCR" aligns
  // the amounts to the right.
  std::vector<double> widths{0.5, 0.2, 0.3};
  tableHead(*d, widths, {"Item", "Qty", "Amount"}, 186, "LCR");
  // The head prints in the muted colour but must set the ink colour again, or the rows after it
  // would come out muted.
  EXPECT_EQ(d->textColour(), inkColour);
  d->setFont("Mono", false, 8);
  tableRow(*d, widths, {"Paracetamol", "2", "₹40.00"}, 186, 5, "LCR");
  auto& page = d->finish()[0];
  auto* head = textStarting(page, "AMOUNT");
  ASSERT_NE(head, nullptr);
  EXPECT_DOUBLE_EQ(head->x, 12 + 0.7 * 186);
  EXPECT_DOUBLE_EQ(head->w, 0.3 * 186);
  EXPECT_EQ(head->align, Align::Right);
  EXPECT_EQ(head->colour, mutedColour);
  EXPECT_TRUE(head->bold);
  auto* amount = textStarting(page, "₹40.00");
  ASSERT_NE(amount, nullptr);
  EXPECT_DOUBLE_EQ(amount->y, 12 + 6);
  EXPECT_EQ(textStarting(page, "2")->align, Align::Centre);
  EXPECT_EQ(test::itemsOf<RectItem>(page).size(), 3u) << "only the head is filled";
  EXPECT_EQ(test::itemsOf<LineItem>(page).size(), 6u) << "a bottom border under every cell";
  // Head 6 and row 5 move the position to y = 23, back at the left margin and ready for the next
  // row.
  EXPECT_DOUBLE_EQ(d->y(), 12 + 6 + 5);
  EXPECT_DOUBLE_EQ(d->x(), 12);
}

}  // namespace
}  // namespace sv::pdf
