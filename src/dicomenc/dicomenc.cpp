/*
 * Turns a list of elements into DICOM data set bytes and wraps such bytes as a file. Encode passes
 * an empty string to encodeInto, which writes each tag and a zero length, lets ValueWriter append
 * the value, then patches the length once the size is known. Sequences come back into encodeInto
 * for each item, so nesting needs no separate length pass. Part10 writes its fixed header by hand
 * and patches the group length in the same way.
 */
#include "dicomenc/dicomenc.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace sv::dicomenc {

Elem::Elem(std::uint32_t tag, std::string_view vr, Value v) : Tag(tag), value(std::move(v)) {
  VR[0] = vr.size() > 0 ? vr[0] : ' ';
  VR[1] = vr.size() > 1 ? vr[1] : ' ';
}

namespace {

void put16(std::string& out, std::uint16_t v) {
  char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.append(b, 2);
}

void put32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// Overwrites four bytes already written, low byte first; `at + 3` must lie inside `out`.
void patch32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Under explicit VR these take two zero bytes and then a 4-byte length, where the others take a
// 2-byte length directly.
bool longForm(const char vr[2]) {
  static constexpr const char* kLong[] = {"OB", "OD", "OF", "OW", "SQ", "UC", "UN", "UR", "UT"};
  return std::any_of(std::begin(kLong), std::end(kLong), [&](const char* l) { return l[0] == vr[0] && l[1] == vr[1]; });
}

void encodeInto(std::string& out, std::span<const Elem> elements, bool explicitVR);

// Appends the value bytes of one element; encodeInto patches its length in afterwards.
struct ValueWriter {
  std::string& out;
  const Elem& e;
  bool explicitVR;

  // No value: the element is written with length zero.
  void operator()(std::monostate) const {}
  void operator()(const std::string& text) const {
    out += text;
    // The pad byte is appended before encodeInto measures the value, so it counts in the length:
    // "ABC" is stored as four bytes with length 4.
    if (text.size() % 2) out.push_back(e.VR[0] == 'U' && e.VR[1] == 'I' ? '\0' : ' ');
  }
  void operator()(const Bytes& b) const {
    out += b.bytes;
    if (b.bytes.size() % 2) out.push_back('\0');
  }
  void operator()(std::uint16_t v) const { put16(out, v); }
  void operator()(std::uint32_t v) const { put32(out, v); }
  void operator()(const std::vector<std::int16_t>& list) const {
    for (auto v : list) put16(out, static_cast<std::uint16_t>(v));
  }
  void operator()(const std::vector<std::uint16_t>& list) const {
    for (auto v : list) put16(out, v);
  }
  void operator()(const std::vector<Item>& items) const {
    for (const auto& item : items) {
      // The item tag (FFFE,E000) in little endian. The explicit count of 4 is needed because the
      // literal holds a zero byte.
      out.append("\xFE\xFF\x00\xE0", 4);
      // An offset rather than a pointer, since the nested elements may make the string reallocate.
      std::size_t len_at = out.size();
      put32(out, 0);
      encodeInto(out, item, explicitVR);
      // The 4 taken off is the length field itself, so the length covers only the item's elements.
      patch32(out, len_at, static_cast<std::uint32_t>(out.size() - len_at - 4));
    }
  }
};

void encodeInto(std::string& out, std::span<const Elem> elements, bool explicitVR) {
  // Sort positions rather than copies: the values stay where the caller has them.
  std::vector<std::uint32_t> order(elements.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return elements[a].Tag < elements[b].Tag; });
  for (auto i : order) {
    const Elem& e = elements[i];
    // The group goes before the element, each little endian on its own: tag 0x00080018 becomes 08
    // 00 18 00, which writing the tag as one 32-bit number would not give.
    put16(out, static_cast<std::uint16_t>(e.Tag >> 16));
    put16(out, static_cast<std::uint16_t>(e.Tag & 0xFFFF));
    std::size_t len_at;
    // Implicit VR writes no VR and has a 4-byte length for every element. The number 0x0102 under
    // "US" is thus 02 00 00 00 02 01 after the tag, and in explicit form "US" 02 00 02 01.
    bool wide = true;
    if (explicitVR) {
      out.append(e.VR, 2);
      if (longForm(e.VR)) {
        out.append(2, '\0');
      } else {
        wide = false;
      }
    }
    len_at = out.size();
    out.append(wide ? 4 : 2, '\0');
    std::visit(ValueWriter{out, e, explicitVR}, e.value);
    std::size_t len = out.size() - len_at - (wide ? 4 : 2);
    if (wide) {
      patch32(out, len_at, static_cast<std::uint32_t>(len));
    } else {
      out[len_at] = static_cast<char>(len & 0xFF);
      out[len_at + 1] = static_cast<char>((len >> 8) & 0xFF);
    }
  }
}

// Writes one group 0002 element of VR UI in explicit form; the length counts the pad byte, so a
// UID of 17 characters is announced as 18.
void metaUI(std::string& out, std::uint16_t element, std::string_view uid) {
  out.append("\x02\x00", 2);
  put16(out, element);
  out.append("UI", 2);
  std::size_t n = uid.size() + uid.size() % 2;
  put16(out, static_cast<std::uint16_t>(n));
  out += uid;
  if (uid.size() % 2) out.push_back('\0');
}

}  // namespace

std::string Encode(std::span<const Elem> elements, bool explicitVR) {
  std::string out;
  encodeInto(out, elements, explicitVR);
  return out;
}

std::string Part10(std::string_view sopClass, std::string_view sopInstance, std::string_view transferSyntax,
                   std::string_view dataSet) {
  std::string out(128, '\0');
  out.reserve(144 + 14 + 3 * 72 + 70 + dataSet.size());
  out.append("DICM", 4);
  out.append("\x02\x00\x00\x00UL\x04\x00", 8);
  std::size_t len_at = out.size();
  put32(out, 0);
  // The file meta version (0002,0001): a long-form OB header of 12 bytes and its two value bytes,
  // 00 01.
  out.append("\x02\x00\x01\x00OB\x00\x00\x02\x00\x00\x00\x00\x01", 14);
  metaUI(out, 0x0002, sopClass);
  metaUI(out, 0x0003, sopInstance);
  metaUI(out, 0x0010, transferSyntax);
  metaUI(out, 0x0012, ImplementationClassUID);
  out.append("\x02\x00\x13\x00SH", 6);
  // The name has 10 characters, an even count, so no pad byte follows it; a name of odd length
  // would need one.
  put16(out, static_cast<std::uint16_t>(ImplementationVersionName.size()));
  out += ImplementationVersionName;
  // The group length counts from after its own element: 128 preamble, 4 "DICM", 8 tag, VR and
  // length, and 4 value bytes make 144. It must be patched before the data set is appended, which
  // it does not include.
  patch32(out, len_at, static_cast<std::uint32_t>(out.size() - 144));
  out += dataSet;
  return out;
}

}  // namespace sv::dicomenc
