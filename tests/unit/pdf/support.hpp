#pragma once
// What the PDF tests share: looking into a document's display list, small PNGs made in place,
// and files of the machine's font packages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "pdf/bill.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf::test {

// The text width of an A4 page: 210 mm less a margin of 16 mm on each side.
inline constexpr double textWidth = 178;

inline std::vector<const TextItem*> texts(const Page& page) {
  std::vector<const TextItem*> out;
  for (auto& item : page.items)
    if (auto* t = std::get_if<TextItem>(&item)) out.push_back(t);
  return out;
}

// The first text on the page that begins with the prefix, or nullptr.
inline const TextItem* textStarting(const Page& page, std::string_view prefix) {
  for (auto* t : texts(page))
    if (t->text.starts_with(prefix)) return t;
  return nullptr;
}

// The first text on the page that is exactly the text, or nullptr.
inline const TextItem* exactly(const Page& page, std::string_view text) {
  for (auto* t : texts(page))
    if (t->text == text) return t;
  return nullptr;
}

template <typename T>
std::vector<const T*> itemsOf(const Page& page) {
  std::vector<const T*> out;
  for (auto& item : page.items)
    if (auto* t = std::get_if<T>(&item)) out.push_back(t);
  return out;
}

// Every text of the document with its page, in drawing order.
struct Placed {
  std::size_t page;
  const TextItem* text;
};
inline std::vector<Placed> allTexts(const std::vector<Page>& pages) {
  std::vector<Placed> out;
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (auto* t : texts(pages[p])) out.push_back({p, t});
  return out;
}

// An item's box on its page: the number's cell starts 1.2 mm under its top, the light rule
// across the text width ends it.
struct Box {
  std::size_t page = 0;
  double top = 0, height = 0;
};
inline Box itemBox(const std::vector<Page>& pages, std::string_view number) {
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (auto* t : texts(pages[p])) {
      if (t->text != number || t->x != 16 || t->w != 8) continue;
      const double top = t->y - 1.2;
      double bottom = 1e9;
      for (auto* l : itemsOf<LineItem>(pages[p]))
        if (l->colour == ruleColour && l->width == 0.15 && l->x1 == 16 && l->y1 > top + 0.5) bottom = std::min(bottom, l->y1);
      return {p, top, bottom - top};
    }
  ADD_FAILURE() << "no item " << number;
  return {};
}

// The answer lines of the item: texts at x 104 inside its box.
inline std::vector<const TextItem*> answerOf(const std::vector<Page>& pages, std::string_view number) {
  auto box = itemBox(pages, number);
  std::vector<const TextItem*> out;
  for (auto* t : texts(pages[box.page]))
    if (t->x == 104 && t->y > box.top && t->y < box.top + box.height) out.push_back(t);
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline const std::string notoDir = "/usr/share/fonts/truetype/noto/";

// A PNG of w x h RGBA pixels (one colour, the given alpha), stored without compression; its
// header may declare another size.
// With pixelsPerMetre, a pHYs chunk states the resolution.
inline std::string png(unsigned w, unsigned h, unsigned char alpha = 255, unsigned declaredW = 0, unsigned declaredH = 0,
                       unsigned pixelsPerMetre = 0) {
  auto be = [](std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  };
  auto crc = [](std::string_view s) {
    std::uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  auto chunk = [&](std::string& out, std::string_view type, const std::string& data) {
    be(out, std::uint32_t(data.size()));
    std::string body = std::string(type) + data;
    out += body;
    be(out, crc(body));
  };
  std::string raw;
  for (unsigned y = 0; y < h; ++y) {
    raw += '\0';
    for (unsigned x = 0; x < w; ++x) raw += std::string{char(200), char(40), char(60), char(alpha)};
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z += char(at + n >= raw.size() ? 1 : 0);
    z += char(n & 0xFF), z += char(n >> 8), z += char(~n & 0xFF), z += char((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    if (raw.empty()) break;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  be(z, b << 16 | a);
  std::string ihdr;
  be(ihdr, declaredW ? declaredW : w);
  be(ihdr, declaredH ? declaredH : h);
  ihdr += std::string{8, 6, 0, 0, 0};
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  if (pixelsPerMetre) {
    std::string phys;
    be(phys, pixelsPerMetre);
    be(phys, pixelsPerMetre);
    phys += '\1';
    chunk(out, "pHYs", phys);
  }
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// A letterhead of the usual fields.
inline Paper paper() {
  Paper p;
  p.ClinicName = "Asha Clinic";
  p.Subtitle = "12 MG Road, Pune";
  p.Registration = "MH-1234";
  p.Footer = "Open 9 to 5";
  p.CreditLine = "Powered by Sorvantile";
  return p;
}

// A bill of two lines paid by UPI at Asha Clinic, issued at 10:00 UTC on 5 March 2026.
inline Receipt bill(std::string patient = "Sunita Devi") {
  Receipt r;
  r.ClinicName = "Asha Clinic";
  r.Subtitle = "12 MG Road, Pune";
  r.Phone = "020 555 0101";
  r.Registration = "MH-1234";
  r.CreditLine = "Powered by Sorvantile";
  r.Kind = "Bill";
  r.Number = "B-0042";
  r.IssuedAt = *ParseSQLTime("2026-03-05 10:00:00");
  r.PatientName = std::move(patient);
  r.PatientCode = "P-000123";
  r.Age = 41, r.Sex = "female";
  r.Lines = {{.Description = "Consultation", .Qty = 1, .UnitPrice = Paise(50000), .Amount = Paise(50000)},
             {.Description = "Dressing", .Qty = 2, .UnitPrice = Paise(7500), .Amount = Paise(15000)}};
  r.Subtotal = r.Total = Paise(65000);
  r.Mode = "upi";
  return r;
}

// The nine names of the Indian scripts the built-in faces print.
inline const std::vector<std::string> indianNames = {
    "राम कुमार", "முருகன்", "রহিম", "ਗੁਰਪ੍ਰੀਤ", "ભાવેશ", "ପ୍ରିୟା", "శ్రీనివాస్", "ಕೃಷ್ಣ", "മീര",
};

}  // namespace sv::pdf::test
