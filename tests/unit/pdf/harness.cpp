// Draws the PDFs that test_pdf_files.py checks with poppler's tools and qpdf.
//   pdf_harness mono OUT          the Mono characters, regular and bold, on a sheet
//   pdf_harness names OUT         the nine Indian names on a sheet, and characters no face holds
//   pdf_harness images OUT        a PNG with alpha and a JPEG
//   pdf_harness pages OUT         a three-page letterhead sheet
//   pdf_harness slip OUT          a custom page made shorter after drawing
//   pdf_harness barcodes OUT      every printable ASCII character in Code 128, 19 to a page
//   pdf_harness usable FONT       prints "usable" or "unusable"
#include <cstdio>
#include <fstream>
#include <iostream>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "pdf/barcode.hpp"
#include "pdf/sheet.hpp"
#include "unit/pdf/support.hpp"

using namespace sv::pdf;

namespace {

// Every character of the Mono set, in lines of 32.
std::vector<std::string> monoLines() {
  std::vector<char32_t> cps;
  for (char32_t c = 0x21; c <= 0x7E; ++c) cps.push_back(c);
  for (char32_t c = 0xA1; c <= 0xFF; ++c) cps.push_back(c);
  for (char32_t c = 0x2010; c <= 0x2027; ++c) cps.push_back(c);
  cps.push_back(0x20B9);
  cps.push_back(0x2212);
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    std::string& s = lines.back();
    if (c < 0x80) s += char(c);
    else if (c < 0x800) s += char(0xC0 | c >> 6), s += char(0x80 | (c & 0x3F));
    else s += char(0xE0 | c >> 12), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
    if (i % 32 == 31) lines.emplace_back();
  }
  return lines;
}

void append(void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); }

Doc draw(const std::string& kind) {
  if (kind == "mono") {
    auto s = newSheet("", test::paper());
    s->header("CHARACTERS", "", "");
    for (bool bold : {false, true}) {
      s->doc->setFont("Mono", bold, 9);
      for (auto& l : monoLines()) s->doc->cell(0, 5, l, false, Next::NewLine);
      s->doc->cell(0, 5, "no-break[\u00A0]", false, Next::NewLine);
    }
    return output(*s->doc, "mono.pdf");
  }
  if (kind == "names") {
    auto s = newSheet("", test::paper());
    s->header("NAMES", "", "");
    s->doc->setFont(s->body, false, 11);
    for (auto& n : test::indianNames) s->doc->cell(0, 7, n, false, Next::NewLine);
    s->doc->cell(0, 7, "Ravi 漢字", false, Next::NewLine);  // no bundled face holds these
    return output(*s->doc, "names.pdf");
  }
  if (kind == "images") {
    auto d = newDoc("P", "A4");
    d->addPage();
    d->registerImage("seal", test::png(40, 30, 128), "PNG");
    std::string jpeg, rgb;
    for (int i = 0; i < 64 * 48; ++i) rgb += std::string{char(i % 256), char(90), char(160)};
    stbi_write_jpg_to_func(append, &jpeg, 64, 48, 3, rgb.data(), 90);
    d->registerImage("card", jpeg, "JPG");
    d->image("seal", 20, 20, 40, 0);
    d->image("card", 20, 80, 0, 30);
    return output(*d, "images.pdf");
  }
  if (kind == "pages") {
    auto s = newSheet("March 2026", test::paper());
    s->header("REGISTER", "March 2026", "");
    s->doc->setFont(s->body, false, 9);
    for (int i = 0; i < 130; ++i) s->doc->cell(0, 5, "row " + std::to_string(i), true, Next::NewLine);
    return output(*s->doc, "pages.pdf");
  }
  if (kind == "slip") {
    auto d = newDoc("P", "", 80, 297);
    d->setMargins(4, 4, 4);
    d->addPage();
    d->cell(0, 6, "TOKEN 12", false, Next::NewLine, Align::Centre);
    d->resizePage(80, d->y() + 6);
    return output(*d, "slip.pdf");
  }
  if (kind == "barcodes") {
    auto d = newDoc("P", "", 100, 30);
    for (int first = 0x20; first <= 0x7E; first += 19) {
      std::string text;
      for (int c = first; c < first + 19 && c <= 0x7E; ++c) text += char(c);
      d->addPage();
      drawBarcode(*d, text, 4, 5, 92, 20);
    }
    return output(*d, "barcodes.pdf");
  }
  throw sv::Error("unknown kind " + kind);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pdf_harness KIND OUT | pdf_harness usable FONT\n";
    return 2;
  }
  std::string kind = argv[1];
  try {
    if (kind == "usable") {
      std::cout << (usableFont(test::readFile(argv[2])) ? "usable" : "unusable") << "\n";
      return 0;
    }
    Doc doc = draw(kind);
    std::ofstream(argv[2], std::ios::binary) << doc.Body;
  } catch (const sv::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
