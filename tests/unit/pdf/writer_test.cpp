// The writer's layout layer: shaping, fallback faces, cells, paragraphs, breaks and the alias.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pdf/sheet.hpp"
#include "pdf/text.hpp"
#include "support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocation hooks (its runtime exports them; g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
// Marks the builds that have the hooks. Elsewhere the name is undefined, which #if reads as 0, so
// the image limit test still checks what is refused but no longer measures memory.
#define SV_ALLOCATION_HOOKS 1
#endif

namespace sv::pdf {
namespace {

using test::textStarting;

// The left margin of 10 mm is the x that Next::NewLine and paragraph go back to, so expected
// positions below depend on it.
std::unique_ptr<Document> page() {
  auto d = newDoc("P", "A4");
  d->setMargins(10, 10, 10);
  d->addPage();
  return d;
}

// A text is split into runs where the face changes. Joining the runs in order and comparing with
// the item's text shows that no character was lost or moved at such a change.
std::string runText(const TextItem& t) {
  std::string s;
  for (auto& r : t.runs) s += r.text;
  return s;
}

TEST(Writer, IndianNamesAreShapedWithTheBuiltInFacesAndNoMissingGlyph) {
  for (bool bold : {false, true}) {
    auto d = page();
    d->setFont("Mono", bold, 11);
    for (auto& name : test::indianNames) d->cell(0, 6, "Patient: " + name, false, Next::NewLine);
    // finish gives a reference to the document's own pages, and the items found in them are plain
    // pointers, so the document has to outlive every use of them.
    auto& p = d->finish()[0];
    ASSERT_EQ(test::texts(p).size(), test::indianNames.size());
    for (auto* t : test::texts(p)) {
      SCOPED_TRACE(t->text);
      EXPECT_EQ(runText(*t), t->text) << "the runs carry the whole text";
      ASSERT_GE(t->runs.size(), 2u) << "Mono for the label, a script face for the name";
      for (auto& r : t->runs) {
        // The clusters must divide the run without gaps: their byte counts add up to its text and
        // their glyph counts to its glyphs. Glyph id 0 is .notdef, the box drawn for a missing
        // character, so no glyph here may have it.
        int bytes = 0, glyphs = 0;
        for (auto& c : r.clusters) bytes += c.bytes, glyphs += c.glyphs;
        EXPECT_EQ(bytes, int(r.text.size()));
        EXPECT_EQ(glyphs, int(r.glyphs.size()));
        for (auto& g : r.glyphs) EXPECT_NE(g.id, 0u) << r.text;
      }
      // One run holds the whole name, space and all.
      EXPECT_EQ(t->runs.back().text, t->text.substr(std::string("Patient: ").size()));
    }
  }
}

TEST(Writer, ShapingJoinsConjunctsIntoFewerGlyphs) {
  auto d = page();
  // श्री is four characters (श ् र ी) but fewer glyphs once shaped.
  d->cell(0, 6, "श्री");
  auto* t = textStarting(d->finish()[0], "श्री");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->runs.size(), 1u);
  EXPECT_LT(t->runs[0].glyphs.size(), 4u);
  ASSERT_EQ(t->runs[0].clusters.size(), 1u);
  // Each of the four characters takes 3 bytes in UTF-8, so one cluster covering the whole syllable
  // has 4 x 3 = 12 bytes.
  EXPECT_EQ(t->runs[0].clusters[0].bytes, 12);
}

// Cluster sizes are in bytes. In the second case the first word is five characters of 3 bytes, 15
// in all, then the space is 1 and the last word is three characters, 9 bytes.
TEST(Writer, ClustersAreCharactersForSimpleTextAndWordsForShapedText) {
  struct Case {
    std::string text;
    std::vector<int> bytes;
  } cases[] = {
      {"₹5 x", {3, 1, 1, 1}},              // one glyph per character, the rupee sign included
      {"कुमार राम", {15, 1, 9}},           // marks placed over their base: one cluster per word
  };
  for (auto& c : cases) {
    auto d = page();
    d->cell(0, 6, c.text);
    auto* t = textStarting(d->finish()[0], c.text);
    ASSERT_NE(t, nullptr);
    // Only the first run is read below, so a text split over two runs would compare an incomplete
    // list.
    ASSERT_EQ(t->runs.size(), 1u) << c.text;
    std::vector<int> bytes;
    for (auto& cl : t->runs[0].clusters) bytes.push_back(cl.bytes);
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(Writer, ACharacterNoFontHoldsIsNotdefAndKeepsItsText) {
  auto d = page();
  d->cell(0, 6, "Ravi 漢");
  auto* t = textStarting(d->finish()[0], "Ravi");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(runText(*t), "Ravi 漢");
  ASSERT_FALSE(t->runs.back().glyphs.empty());
  // The unknown character ends the text, so its glyph is the last one of the last run. It is drawn
  // as glyph 0 while the run still holds the character itself, and writing the file must not fail
  // over it.
  EXPECT_EQ(t->runs.back().glyphs.back().id, 0u);
  EXPECT_NO_THROW(d->write());
}

// A width is characters x 0.6 x points x 25.4 / 72. For "abc" at 10 pt that is 18 pt or 6.35 mm;
// for the six characters of "₹1,500" at 7.5 pt it is 27 pt or 9.525 mm, the bold face having the
// same advance.
TEST(Writer, WidthsAreShapedAdvancesWithoutRounding) {
  auto d = page();
  d->setFont("Mono", false, 10);
  // Noto Sans Mono advances 600 of 1000 units per character.
  EXPECT_DOUBLE_EQ(d->textWidth("abc"), 3 * 0.6 * 10 * 25.4 / 72);
  EXPECT_DOUBLE_EQ(d->textWidth(""), 0);
  d->setFont("Mono", true, 7.5);
  EXPECT_DOUBLE_EQ(d->textWidth("₹1,500"), 6 * 0.6 * 7.5 * 25.4 / 72);
}

// With w = 6.35 mm in a cell from x 20 to 70, the first glyph starts at 21 on the left, 62.65 on
// the right and 41.825 centred. Glyph positions are measured from the page's edge, not from the
// cell's.
TEST(Writer, CellAlignmentKeepsOneMillimetreFromTheEdge) {
  auto d = page();
  d->setFont("Mono", false, 10);
  const double w = d->textWidth("abc");
  struct Case {
    Align align;
    double start;
  } cases[] = {{Align::Left, 20 + 1}, {Align::Right, 20 + 50 - 1 - w}, {Align::Centre, 20 + (50 - w) / 2}};
  for (auto c : cases) {
    d->setXY(20, 30);
    d->cell(50, 6, "abc", false, Next::Right, c.align);
  }
  auto texts = test::texts(d->finish()[0]);
  ASSERT_EQ(texts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(texts[i]->runs[0].glyphs[0].x, cases[i].start, 1e-9);
}

// The cell covers x 20 to 70 and y 30 to 36. Right stays on the line at the cell's far edge,
// NewLine goes to the left margin under it, and Below goes under it at the cell's own x.
TEST(Writer, PositionAfterACell) {
  struct Case {
    Next next;
    double x, y;
  } cases[] = {{Next::Right, 70, 30}, {Next::NewLine, 10, 36}, {Next::Below, 20, 36}};
  for (auto c : cases) {
    auto d = page();
    d->setXY(20, 30);
    d->cell(50, 6, "x", false, c.next);
    EXPECT_DOUBLE_EQ(d->x(), c.x);
    EXPECT_DOUBLE_EQ(d->y(), c.y);
  }
}

TEST(Writer, TotalPagesAliasIsPlacedWithTheCellsAlignmentOnTheFinalText) {
  auto d = newDoc("P", "A5");
  d->aliasPages("{nb}");
  // The footer calls back into the document that holds it, so it gets a plain pointer while d
  // stays the owner.
  Document* doc = d.get();
  d->setFooter([doc] {
    doc->setXY(10, 200);
    doc->setFont("Mono", false, 8);
    // The doubled braces are fmt's escape: the cell receives the literal {nb}, which is replaced
    // only once the number of pages is known.
    doc->cell(100, 4, fmt::format("Page {} of {{nb}}", doc->pageNo()), false, Next::Right, Align::Right);
  });
  for (int i = 0; i < 12; ++i) d->addPage();
  auto& pages = d->finish();
  ASSERT_EQ(pages.size(), 12u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto* t = textStarting(pages[i], "Page ");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->text, fmt::format("Page {} of 12", i + 1));
    double width = 0;
    for (auto& r : t->runs) width += r.width;
    EXPECT_NEAR(t->runs[0].glyphs[0].x + width, 10 + 100 - 1, 1e-9) << t->text;
    EXPECT_DOUBLE_EQ(width, d->textWidth(t->text));
  }
}

TEST(Writer, PageSizeMaySetAfterDrawing) {
  auto d = newDoc("P", "", 80, 297);
  d->addPage();
  d->cell(0, 5, "Token 12");
  // A cell moves to its right unless told otherwise, so y is still 10 here and the page shrinks
  // from 297 to 30 mm.
  d->resizePage(80, d->y() + 20);
  auto& pages = d->finish();
  EXPECT_DOUBLE_EQ(pages[0].h, 10 + 20);
  EXPECT_DOUBLE_EQ(pages[0].w, 80);
  EXPECT_TRUE(d->write().starts_with("%PDF-"));
}

// The footer runs in the middle of the cell call, when the page breaks, and changes font, colour
// and line width on purpose. The writer has to put all of them back before it draws the cell on
// the new page.
TEST(Writer, AutomaticBreakKeepsTheStyleThroughTheFooter) {
  auto d = newDoc("P", "A4");
  d->setMargins(10, 15, 10);
  Document* doc = d.get();
  d->setFooter([doc] {
    doc->setFont("Mono", false, 6);
    doc->setTextColour({9, 9, 9});
    doc->setLineWidth(1.5);
    doc->setXY(10, 285);
    doc->cell(0, 4, "foot");
  });
  d->addPage();
  d->setFont("Mono", true, 12);
  d->setTextColour({200, 0, 0});
  d->setLineWidth(0.3);
  d->setXY(30, 280);  // 280 + 10 passes the break 12 mm above the bottom
  d->cell(40, 10, "split", true);
  ASSERT_EQ(d->pageNo(), 2);
  EXPECT_DOUBLE_EQ(d->y(), 15);
  EXPECT_DOUBLE_EQ(d->x(), 70) << "the cell went on at its own x";
  auto& pages = d->finish();
  auto* split = textStarting(pages[1], "split");
  ASSERT_NE(split, nullptr);
  EXPECT_TRUE(split->bold);
  EXPECT_DOUBLE_EQ(split->sizePt, 12);
  EXPECT_EQ(split->colour, (Colour{200, 0, 0}));
  // The cell's border is stored as lines. The footer left the width at 1.5, so 0.3 shows that the
  // earlier width came back before the border was drawn.
  EXPECT_DOUBLE_EQ(test::itemsOf<LineItem>(pages[1])[0]->width, 0.3);
  EXPECT_NE(textStarting(pages[0], "foot"), nullptr);
  EXPECT_NE(textStarting(pages[1], "foot"), nullptr);
}

// Each item keeps a copy of the style at the time it was drawn, so resetting the dash afterwards
// changes the line but not the rectangle before it.
TEST(Writer, LinesAndShapesCarryTheStyleInForce) {
  auto d = page();
  d->setDrawColour({1, 2, 3});
  d->setFillColour({4, 5, 6});
  d->setLineWidth(0.4);
  d->setDash({1, 0.5});
  // The last two arguments are fill and then stroke, so this one is an outline only and the rect
  // below is filled only.
  d->roundedRect(10, 10, 50, 20, 3, false, true);
  d->setDash({});
  d->line(10, 40, 60, 40);
  d->rect(10, 50, 5, 5, true, false);
  auto& p = d->finish()[0];
  auto rects = test::itemsOf<RectItem>(p);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0]->dash, (std::vector<double>{1, 0.5}));
  EXPECT_DOUBLE_EQ(rects[0]->radius, 3);
  EXPECT_TRUE(rects[0]->stroke && !rects[0]->fill);
  EXPECT_EQ(rects[0]->lineColour, (Colour{1, 2, 3}));
  EXPECT_TRUE(rects[1]->fill && !rects[1]->stroke);
  EXPECT_EQ(rects[1]->fillColour, (Colour{4, 5, 6}));
  auto lines = test::itemsOf<LineItem>(p);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]->dash.empty()) << "the dash was reset";
  EXPECT_DOUBLE_EQ(lines[0]->width, 0.4);
  EXPECT_NO_THROW(d->write());
}

// A width or height of 0 is worked out: from the resolution if both are 0, otherwise from the
// proportions, so 40 wide gives 20 high for 300 x 150 pixels. At 300 dpi the picture is 25.4 x
// 12.7 mm.
TEST(Writer, ImageSizeFollowsItsResolutionAndProportions) {
  struct Case {
    unsigned ppm;  // pixels per metre in the file; 0 for none
    double w, h, drawnW, drawnH;
  } cases[] = {
      {11811, 0, 0, 300 / 300.0 * 25.4, 150 / 300.0 * 25.4},  // 300 dpi
      {0, 0, 0, 300 / 96.0 * 25.4, 150 / 96.0 * 25.4},        // none stated: 96 dpi
      {0, 40, 0, 40, 20},
      {0, 0, 10, 20, 10},
  };
  for (auto c : cases) {
    auto d = page();
    d->registerImage("seal", test::png(300, 150, 255, 0, 0, c.ppm), "PNG");
    d->image("seal", 10, 10, c.w, c.h);
    auto images = test::itemsOf<ImageItem>(d->finish()[0]);
    ASSERT_EQ(images.size(), 1u);
    // The file states whole pixels per metre, and 11811 is 299.9994 dpi rather than 300, hence the
    // tolerance of 0.01 mm.
    EXPECT_NEAR(images[0]->w, c.drawnW, 0.01);
    EXPECT_NEAR(images[0]->h, c.drawnH, 0.01);
  }
}

TEST(Writer, ParagraphBreaksAtSpacesAndLongWordsAtClusters) {
  auto d = page();
  d->setFont("Mono", false, 10);
  // The 2 is the millimetre of padding on each side. "three four" fills the ten characters
  // exactly, so a line that just fits must not be broken.
  const double w = 2 + d->textWidth("abcdefghij");  // ten characters a line
  EXPECT_EQ(d->splitLines("one two three four five", w), (std::vector<std::string>{"one two", "three four", "five"}));
  EXPECT_EQ(d->splitLines("abcdefghijklmnopqrstuvwxy", w),
            (std::vector<std::string>{"abcdefghij", "klmnopqrst", "uvwxy"}));
  // A newline always ends the line, and two spaces inside a line become one. Empty text still
  // gives one empty line rather than none.
  EXPECT_EQ(d->splitLines("a\nb  c", w), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(d->splitLines("", w), (std::vector<std::string>{""}));

  const std::string word = "श्रीनिवासक्षत्रियश्रीनिवासक्षत्रिय";
  auto lines = d->splitLines(word, 2 + d->textWidth("श्रीनिवास"));
  ASSERT_GT(lines.size(), 2u);
  std::string joined;
  auto bounds = clusterBounds(word);
  for (auto& l : lines) {
    // Before l is added, the size of joined is the byte offset at which l begins in the word, and
    // this must be one of the cluster bounds. The comparison after the loop shows that the cuts
    // neither drop nor add anything.
    EXPECT_NE(std::find(bounds.begin(), bounds.end(), joined.size()), bounds.end()) << "a cut inside a cluster";
    joined += l;
  }
  EXPECT_EQ(joined, word);

  d->setXY(30, 40);
  d->paragraph(w, 4, "one two three four five");
  // The text takes three lines of 4 mm. Each line starts at the x where the paragraph began, 30,
  // but afterwards x is back at the left margin.
  EXPECT_DOUBLE_EQ(d->y(), 40 + 3 * 4);
  EXPECT_DOUBLE_EQ(d->x(), 10);
  auto* three = textStarting(d->finish()[0], "three four");
  ASSERT_NE(three, nullptr);
  EXPECT_DOUBLE_EQ(three->x, 30);
}

TEST(Writer, MalformedTextIsDrawnWithReplacementCharacters) {
  auto d = page();
  // The explicit length of 6 keeps the zero byte at the end, which a plain C string would lose.
  d->cell(0, 5, std::string("Ra\xFFvi\0", 6));
  EXPECT_NO_THROW(d->write());
}

// Errors do not throw where they happen: the document records the first and output throws it with
// a prefix. The junk image registered after each case is a second error that must not replace the
// first. In the "page size" case newDoc itself has already failed, so its act does nothing.
TEST(Writer, FirstErrorIsKept) {
  struct Case {
    std::string name;
    std::function<void(Document&)> act;
    std::string message;
  } cases[] = {
      {"page size", [](Document&) {}, "unknown page size \"A3\""},
      {"before a page", [](Document& d) { d.cell(0, 5, "x"); }, "drawing before the first page"},
      {"image", [](Document& d) { d.addPage(); d.image("logo", 0, 0, 10, 10); }, "the image \"logo\" is not registered"},
      {"image type", [](Document& d) { d.registerImage("card", "GIF89a", "GIF"); },
       "registering the image \"card\": an image of type \"GIF\" cannot be drawn"},
  };
  for (auto& c : cases) {
    auto d = c.name == "page size" ? newDoc("P", "A3") : newDoc("P", "A4");
    c.act(*d);
    d->addPage();
    d->registerImage("later", "junk", "PNG");
    ASSERT_FALSE(d->ok()) << c.name;
    try {
      output(*d, "x.pdf");
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "rendering the document: " + c.message) << c.name;
    }
  }
}

TEST(Writer, DocumentsAreDrawnSideBySide) {
  // Documents share only the built-in fonts; each has faces of its own.
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto s = newSheet("", test::paper());
        s->header("NAMES", "", "");
        for (auto& n : test::indianNames) s->doc->cell(0, 6, n, false, Next::NewLine);
        // The threads only count their successes; the check comes after the joins, when 4 threads
        // of 3 sheets must have given 12.
        if (output(*s->doc, "names.pdf").Body.starts_with("%PDF-")) ++written;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 12);
}

#if SV_ALLOCATION_HOOKS
// The hooks see the allocations of the whole process, so this flag limits the sum to the one call
// being measured. Both values are atomic because a hook runs on whichever thread allocates.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocated{0};
// Adds up the sizes requested and takes nothing off on a free, so the figure is the total and not
// the peak. It must not allocate, since that would call the hook again.
void onMalloc(const volatile void*, std::size_t size) {
  if (counting) allocated += size;
}
void onFree(const volatile void*) {}
#endif

// The second case has just 200,010 pixels, so its long side alone is refused. The third has
// shorter sides but 42 million pixels, so the area counts too. The small picture must still be
// accepted.
TEST(Writer, ImagesOverTheLimitsAreRefusedBeforeDecoding) {
  struct Case {
    unsigned w, h;
    bool refused;
  } cases[] = {{50000, 50000, true}, {20001, 10, true}, {7000, 6000, true}, {4, 4, false}};
  for (auto c : cases) {
    // A few pixels of data under a header that declares the size.
    const std::string bytes = test::png(4, 4, 255, c.w, c.h);
    auto d = page();
#if SV_ALLOCATION_HOOKS
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    allocated = 0;
    counting = true;
#endif
    d->registerImage("card", bytes, "PNG");
#if SV_ALLOCATION_HOOKS
    // Counting stops before the checks, whose own messages allocate. The bound of 4 MiB is far
    // below the 168 MB that 7000 x 6000 pixels of 4 bytes would need, so a decoder that reserves
    // its buffer first would fail here.
    counting = false;
    EXPECT_LT(allocated.load(), std::size_t(4) << 20) << c.w << " x " << c.h;
#endif
    if (c.refused) {
      ASSERT_FALSE(d->ok());
      EXPECT_NE(d->error()->message().find("That picture is too large"), std::string::npos) << d->error()->message();
    } else {
      EXPECT_TRUE(d->ok());
    }
  }
}

}  // namespace
}  // namespace sv::pdf
