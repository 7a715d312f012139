#include "pdf/text.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "core/text.hpp"

namespace sv::pdf {

std::string joinNonEmpty(std::string_view separator, std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (trimSpace(p).empty()) continue;
    if (!first) out += separator;
    out += p;
    first = false;
  }
  return out;
}

namespace {

// A virama of the Indian scripts that join consonants into conjuncts (Tamil's pulli is left
// out: it stands alone in print).
bool linker(UChar32 c) {
  switch (c) {
    case 0x094D: case 0x09CD: case 0x0A4D: case 0x0ACD: case 0x0B4D: case 0x0C4D: case 0x0CCD: case 0x0D4D:
      return true;
    default:
      return false;
  }
}

// ICU's grapheme clusters end after a virama; a conjunct (virama, an optional joiner, then a
// consonant of the same script) is one cluster in print, so the boundary inside it is dropped.
void joinConjuncts(std::string_view text, std::vector<std::size_t>& bounds) {
  std::vector<std::size_t> kept{bounds.front()};
  for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
    int32_t at = int32_t(bounds[i]), back = at;
    UChar32 prev, next;
    U8_PREV(text.data(), 0, back, prev);
    if (prev == 0x200D && back > 0) U8_PREV(text.data(), 0, back, prev);
    U8_NEXT(text.data(), at, int32_t(text.size()), next);
    bool inside = linker(prev) && next >= 0 && (next >> 7) == (prev >> 7) && u_charType(next) == U_OTHER_LETTER;
    if (!inside) kept.push_back(bounds[i]);
  }
  kept.push_back(bounds.back());
  bounds = std::move(kept);
}

}  // namespace

std::vector<std::size_t> clusterBounds(std::string_view text) {
  // A character break iterator per thread: making one costs far more than using it.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(b) : nullptr;
  }();
  std::vector<std::size_t> bounds;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = it ? utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status) : nullptr;
  if (ut && U_SUCCESS(status)) {
    it->setText(ut, status);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) bounds.push_back(std::size_t(b));
  }
  if (ut) utext_close(ut);
  if (bounds.empty() || bounds.back() != text.size()) {
    // Without ICU's rules every code point stands alone.
    bounds.clear();
    for (int32_t i = 0; i < int32_t(text.size());) {
      bounds.push_back(std::size_t(i));
      UChar32 c;
      U8_NEXT(text.data(), i, int32_t(text.size()), c);
    }
    bounds.push_back(text.size());
  }
  if (bounds.size() > 2) joinConjuncts(text, bounds);
  return bounds;
}

std::string trim(std::string_view text, std::size_t n) {
  std::size_t count = 0, cut = text.size();
  for (int32_t i = 0; i < int32_t(text.size());) {
    if (count + 1 == n) cut = std::size_t(i);
    UChar32 c;
    U8_NEXT(text.data(), i, int32_t(text.size()), c);
    ++count;
  }
  if (count <= n) return std::string(text);
  if (n <= 1) cut = 0;
  // Back to the cluster boundary at or before the cut.
  std::size_t at = 0;
  for (auto b : clusterBounds(text)) {
    if (b > cut) break;
    at = b;
  }
  return std::string(trimSpace(text.substr(0, at))) + "…";
}

std::string safe(std::string_view text) {
  if (text.empty()) return "receipt";
  std::string out(text);
  for (auto& c : out)
    if (c == ' ' || c == '/' || c == '\\') c = '-';
  return out;
}

namespace {

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

}  // namespace

std::string upper(std::string_view text) {
  std::string out;
  unicode(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string lower(std::string_view text) {
  std::string out;
  unicode(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < int32_t(text.size());) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, int32_t(text.size()), c);
    // cairo refuses a whole string holding a noncharacter (U+FDD0..U+FDEF, U+nFFFE, U+nFFFF).
    if (c <= 0 || U_IS_UNICODE_NONCHAR(c))
      out += "\xEF\xBF\xBD";
    else
      out.append(text.data() + start, std::size_t(i - start));
  }
  return out;
}

}  // namespace sv::pdf
