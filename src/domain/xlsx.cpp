/*
 * Turns sheets of text cells into the bytes of an .xlsx workbook, a zip archive of XML parts built
 * wholly in memory. WriteXLSX makes a sheetXML part for each sheet and collects the names,
 * relationships and content types that the workbook parts need, then adds those parts and closes
 * the archive. Within a sheet, figureRow asks xlsxNumber whether a cell of a figures column reads
 * as a number; if not, the cell goes out as escaped text. Archive owns the libzip handles and
 * every part's text, which must outlive the close because libzip reads it only then.
 */
#include "domain/xlsx.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/utf8.h>
#include <zip.h>

#include "core/error.hpp"

namespace sv::xlsx {

namespace {

// Archive::add puts this before every part, so the functions that build XML return the root
// element alone.
constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view mainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view relsNS = "http://schemas.openxmlformats.org/package/2006/relationships";
// Serves both as the namespace of the r:id attributes and as the stem of the relationship types,
// such as ".../worksheet" and ".../styles".
constexpr std::string_view docRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The cell styles of styles.xml, by index.
enum Style { Plain = 0, Bold = 1, Decimal = 2, BoldDecimal = 3, Percent = 4, Title = 5, Note = 6 };

// Groups are the sign, the digits with an optional fraction, and the per cent sign.
// Tables::xlsxNumberPattern is compiled from the same expression separately, so a change here does
// not reach it.
const re2::RE2& figurePattern() {
  static const re2::RE2 pattern(R"(^([-+])?\s*(\d+(?:\.\d+)?)(%?)$)", re2::RE2::Quiet);
  if (!pattern.ok()) throw errorf("compiling the figure pattern: {}", pattern.error());
  return pattern;
}

// Each code point of the text in turn; an invalid sequence comes as a negative value.
template <typename F>
void eachCodePoint(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past at least one byte even when the sequence is invalid, so the loop ends on any
    // input. The callback gets the original bytes too and can copy them unchanged.
    U8_NEXT(p, i, n, c);
    f(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

void appendCodePoint(std::string& out, UChar32 c) {
  // Four bytes is the longest UTF-8 form of a code point; the U+FFFD that xmlText passes takes
  // three.
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
  (void)err;  // c is always a valid code point here
  out.append(buf, static_cast<size_t>(len));
}

// The characters XML 1.0 permits: surrogates, U+FFFE, U+FFFF and control characters other than
// tab, line feed and carriage return are not among them.
bool xmlAllows(UChar32 c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void textCell(std::string& out, std::string_view ref, int style, std::string_view text) {
  if (text.empty()) {
    // An empty plain cell can be left out because every cell carries its own reference; a styled
    // one is still written so that its style is kept.
    if (style != Plain) out += fmt::format("<c r=\"{}\" s=\"{}\"/>", ref, style);
    return;
  }
  // Inline strings keep the text in the cell itself, so the workbook needs no shared-strings part.
  // Without xml:space a reader may drop leading and trailing spaces.
  out += fmt::format("<c r=\"{}\" s=\"{}\" t=\"inlineStr\"><is><t xml:space=\"preserve\">{}</t></is></c>", ref, style,
                     xmlText(text));
}

void textRow(std::string& out, int row, const std::vector<std::string>& cells, int style) {
  out += fmt::format("<row r=\"{}\">", row);
  for (std::size_t i = 0; i < cells.size(); ++i) textCell(out, cellRef(i, row), style, cells[i]);
  out += "</row>";
}

// A data or totals row: figures columns as numbers where they read as one.
void figureRow(std::string& out, int row, const Sheet& s, const std::vector<std::string>& cells, bool bold) {
  out += fmt::format("<row r=\"{}\">", row);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto ref = cellRef(i, row);
    // A row may have more cells than the sheet has columns; the extra ones are written as text.
    const auto f = i < s.columns.size() && s.columns[i].figures ? xlsxNumber(cells[i]) : Figure{};
    if (!f.number) {
      textCell(out, ref, bold ? Bold : Plain, cells[i]);
      continue;
    }
    // Percent comes first, so a percentage in a totals row is not bold. The decimal point is
    // looked for in the original text because the number loses trailing zeros: "1,250.50" is
    // stored as 1250.5 and the Decimal format shows 1,250.50 again.
    const int style = f.percent                                       ? Percent
                      : cells[i].find('.') != std::string::npos ? (bold ? BoldDecimal : Decimal)
                                                                      : (bold ? Bold : Plain);
    out += fmt::format("<c r=\"{}\" s=\"{}\"><v>{}</v></c>", ref, style, numberText(f.value));
  }
  out += "</row>";
}

// The xf entries of cellXfs are addressed by position, so their order and count must match the
// Style enum; fontId and fillId likewise count from zero within their lists. Number format 164 is
// the first id open to custom formats, and 9 is the built-in whole per cent. Spreadsheet programs
// reserve the first two fills, which is why gray125 is listed though no style uses it.
const std::string& stylesXML() {
  static const std::string xml = fmt::format(
      "<styleSheet xmlns=\"{}\">"
      "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"#,##0.00\"/></numFmts>"
      "<fonts count=\"4\">"
      "<font><sz val=\"10\"/><name val=\"Calibri\"/></font>"
      "<font><b/><sz val=\"10\"/><name val=\"Calibri\"/></font>"
      "<font><b/><sz val=\"13\"/><name val=\"Calibri\"/></font>"
      "<font><i/><sz val=\"9\"/><color rgb=\"FF7D8B87\"/><name val=\"Calibri\"/></font>"
      "</fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"7\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" "
      "applyFont=\"1\"/>"
      "<xf numFmtId=\"9\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "<xf numFmtId=\"0\" fontId=\"3\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "</cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>",
      mainNS);
  return xml;
}

std::string zipMessage(zip_error_t* err) {
  // Copied before zip_error_fini, which may free the message the pointer refers to.
  std::string s = zip_error_strerror(err);
  zip_error_fini(err);
  return s;
}

// A zip archive written into memory; entry texts are held until the archive is closed.
class Archive {
 public:
  Archive() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src_) throw errorf("making the workbook: {}", zipMessage(&err));
    zip_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    if (!zip_) {
      // The destructor does not run for a constructor that throws, and a failed open leaves the
      // source with the caller, so it is released here.
      zip_source_free(src_);
      throw errorf("making the workbook: {}", zipMessage(&err));
    }
    // The open archive takes over one reference to the source and gives it up on closing. This
    // second reference keeps the buffer alive for close() to read back.
    zip_source_keep(src_);
  }
  ~Archive() {
    // zip_ is still set only when close() did not succeed; discarding drops the archive unwritten.
    // The source reference held by this object is released in either case.
    if (zip_) zip_discard(zip_);
    zip_source_free(src_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  void add(const std::string& name, std::string xml) {
    // A deque does not move its elements when it grows at the end. In a vector, growth could move
    // the strings and leave libzip with dangling pointers.
    auto& held = texts_.emplace_back(std::string(declaration) + xml);
    // The last argument, 0, tells libzip not to free the data, which stays owned by texts_.
    zip_source_t* s = zip_source_buffer(zip_, held.data(), held.size(), 0);
    if (!s) fail(name);
    const auto idx = zip_file_add(zip_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // libzip takes over the source only when the add succeeds.
      zip_source_free(s);
      fail(name);
    }
    // The 0 after ZIP_CM_DEFLATE asks for the default level, not for no compression. The fixed
    // time stamp keeps the moment of writing out of the archive.
    if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_dostime(zip_, static_cast<zip_uint64_t>(idx), 0, 0, 0) < 0)
      fail(name);
  }

  // Call once, after the last add(): it ends the archive, and zip_ is null from then on.
  std::string close() {
    if (zip_close(zip_) < 0) fail("the archive");
    // A successful zip_close has freed the handle, so the destructor must not discard it. After a
    // failure it is still valid, both for the error text and for the discard.
    zip_ = nullptr;
    std::string out;
    if (zip_source_open(src_) < 0 || zip_source_seek(src_, 0, SEEK_END) < 0) failSource();
    const auto size = zip_source_tell(src_);
    if (size < 0 || zip_source_seek(src_, 0, SEEK_SET) < 0) failSource();
    out.resize(static_cast<std::size_t>(size));
    if (zip_source_read(src_, out.data(), out.size()) != size) failSource();
    zip_source_close(src_);
    return out;
  }

 private:
  [[noreturn]] void fail(std::string_view what) {
    throw errorf("writing {} of the workbook: {}", what, zip_strerror(zip_));
  }
  [[noreturn]] void failSource() {
    throw errorf("reading back the workbook: {}", zip_error_strerror(zip_source_error(src_)));
  }

  zip_source_t* src_ = nullptr;
  zip_t* zip_ = nullptr;
  std::deque<std::string> texts_;  // stable addresses while libzip reads them at close
};

}  // namespace

// Trims the text and drops every comma before matching, so "1,250.50" gives 1250.5 and "-12.5%"
// gives -0.125 with percent set. Text that does not match, an empty one included, returns a Figure
// that is not a number, and the caller writes the cell as text.
Figure xlsxNumber(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string plain;
  plain.reserve(text.size());
  for (char c : text)
    if (c != ',') plain += c;
  std::string sign, digits, percent;
  if (!re2::RE2::FullMatch(plain, figurePattern(), &sign, &digits, &percent)) return {};
  double v = 0;
  // Parses the digits without regard to the locale. The sign was captured apart because from_chars
  // accepts no plus sign and the pattern allows spaces after the sign. A number too large for a
  // double is reported as an error and stays text.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v)) return {};
  if (sign == "-") v = -v;
  // A per cent format multiplies by 100 for display, so the cell must hold the fraction.
  if (!percent.empty()) v /= 100;
  return {.value = v, .number = true, .percent = !percent.empty()};
}

std::string numberText(double v) {
  // Negative zero compares equal to 0 and is replaced by the positive one; a cell reading "-0"
  // gets here as such a value.
  if (v == 0) v = 0;  // no "-0"
  // Fixed notation writes every place out: the largest double has 309 digits before the point and
  // the smallest about 324 after it, so 400 characters are enough.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return {buf, end};
}

// Serves element text and attribute values alike, hence the escaped quotes. Tab and line ends
// become character references because a parser would otherwise turn them into spaces in an
// attribute and change a carriage return in text.
std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachCodePoint(text, [&](UChar32 c, std::string_view raw) {
    switch (c) {
      case '&': out += "&amp;"; return;
      case '<': out += "&lt;"; return;
      case '>': out += "&gt;"; return;
      case '"': out += "&#34;"; return;
      case '\'': out += "&#39;"; return;
      case '\t': out += "&#x9;"; return;
      case '\n': out += "&#xA;"; return;
      case '\r': out += "&#xD;"; return;
      default: break;
    }
    // Must come before the next test, which would turn these control characters into U+FFFD
    // instead of dropping them. Invalid UTF-8 arrives as a negative value and does get the
    // replacement character.
    if (c >= 0 && c < 0x20) return;
    if (c < 0 || !xmlAllows(c))
      appendCodePoint(out, 0xFFFD);
    else
      out += raw;
  });
  return out;
}

// Replaces the characters a sheet name may not contain with "-", cuts it to 31 characters and
// numbers repeats. It works on whole code points, so a cut never splits a multi-byte character.
// The set is shared by all sheets of one workbook.
std::string sheetName(std::string_view title, std::set<std::string>& used) {
  std::vector<std::string> chars;  // one text per character
  eachCodePoint(title, [&](UChar32, std::string_view raw) {
    chars.emplace_back(raw.size() == 1 && std::string_view("[]:*?/\\").find(raw[0]) != std::string_view::npos
                           ? "-"
                           : std::string(raw));
  });
  if (chars.size() >= 32) chars.resize(31);
  auto first = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < std::min(n, chars.size()); ++i) s += chars[i];
    return s;
  };
  std::string name = first(chars.size());
  for (int n = 2; used.contains(name); ++n) {
    const auto suffix = fmt::format(" {}", n);
    // Shortens the name to make room for the suffix: a 31-character title used twice keeps 29
    // characters and gains " 2", and from " 10" on it keeps 28.
    name = first(31 - suffix.size()) + suffix;
  }
  used.insert(name);
  return name;
}

std::string cellRef(std::size_t column, int row) {
  std::string letters;
  // Letters count from A as 1 with no zero digit, hence the n - 1 in both steps; the last letter
  // is found first, so each is put in front. Column 0 gives A, 25 gives Z, and 27 starts with n =
  // 28, giving B and then A: "AB".
  for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26) letters.insert(letters.begin(), char('A' + (n - 1) % 26));
  return letters + std::to_string(row);
}

// Row 1 holds the title and period, row 2 stays blank, row 3 holds the headings and data starts at
// row 4. The frozen pane, ySplit 3 with A4 as its top cell, depends on this layout and must change
// with it.
std::string sheetXML(const Sheet& s) {
  std::string out = fmt::format(
      "<worksheet xmlns=\"{}\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"3\" topLeftCell=\"A4\" "
      "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>",
      mainNS);
  // Widths are scaled by 160 with a floor of 6: a width of 0.25 gives 40.0, while 0.03 would give
  // 4.8 and becomes 6.0.
  for (std::size_t i = 0; i < s.columns.size(); ++i)
    out += fmt::format("<col min=\"{0}\" max=\"{0}\" width=\"{1:.1f}\" customWidth=\"1\"/>", i + 1,
                       std::max(6.0, 160 * s.columns[i].width));
  out += "</cols><sheetData>";
  textRow(out, 1, {s.title, s.period}, Title);
  std::vector<std::string> heads;
  for (const auto& c : s.columns) heads.push_back(c.title);
  textRow(out, 3, heads, Bold);
  int row = 4;
  // A sheet without rows shows its note for that case in row 4 and no totals, even if totals are
  // given.
  if (s.rows.empty()) {
    textRow(out, row++, {s.empty}, Note);
  } else {
    for (const auto& r : s.rows) figureRow(out, row++, s, r, false);
    if (!s.totals.empty()) figureRow(out, row++, s, s.totals, true);
  }
  // row is already the next free row, so adding one leaves a blank line: two data rows and totals
  // fill rows 4 to 6, and the summary goes in row 8.
  if (!s.summary.empty()) textRow(out, row + 1, {s.summary}, Note);
  out += "</sheetData></worksheet>";
  return out;
}

std::string WriteXLSX(const std::vector<Sheet>& sheets) {
  Archive zip;
  std::set<std::string> used;
  std::string names, rels, types;
  // The number i ties the parts together: the sheet's rId in the workbook, the relationship of
  // that id and the file name must agree. Only the tab name is shortened; cell A1 keeps the full
  // title.
  for (std::size_t i = 1; i <= sheets.size(); ++i) {
    const auto& s = sheets[i - 1];
    names += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", xmlText(sheetName(s.title, used)), i, i);
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>", i,
                        docRels, i);
    types += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        i);
    zip.add(fmt::format("xl/worksheets/sheet{}.xml", i), sheetXML(s));
  }
  zip.add("[Content_Types].xml",
          fmt::format("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Override PartName=\"/xl/workbook.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                      "<Override PartName=\"/xl/styles.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                      "{}</Types>",
                      types));
  zip.add("_rels/.rels",
          fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
                      "Target=\"xl/workbook.xml\"/></Relationships>",
                      relsNS, docRels));
  zip.add("xl/workbook.xml",
          fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>{}</sheets></workbook>", mainNS, docRels, names));
  // The styles relationship takes the id after the last sheet's, so it cannot clash: with three
  // sheets it is rId4.
  zip.add("xl/_rels/workbook.xml.rels",
          fmt::format("<Relationships xmlns=\"{}\">{}<Relationship Id=\"rId{}\" Type=\"{}/styles\" "
                      "Target=\"styles.xml\"/></Relationships>",
                      relsNS, rels, sheets.size() + 1, docRels));
  zip.add("xl/styles.xml", stylesXML());
  return zip.close();
}

}  // namespace sv::xlsx
