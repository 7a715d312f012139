/*
 * Pins the bytes that Encode and Part10 write. Encode turns a list of elements into a data set in
 * explicit or implicit VR, and Part10 puts the preamble, the DICM mark and the meta group in front
 * of such a data set. The first tests compare against bytes spelled out by hand; the last writes
 * real files and has dcmdump read them, so a mistake shared by encoder and expected bytes would
 * still show. The data set's VR mode and the transfer syntax named in the meta group have to
 * agree, and the caller of Part10 is the one who matches them.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "dicomenc/dicomenc.hpp"
#include "support/hex.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace sv::dicomenc {
namespace {

using test::hex;

Elem us(std::uint32_t tag, std::uint16_t v) { return Elem(tag, "US", v); }

// want holds the complete output, so a stray or missing byte fails the case; name only labels the
// failure.
struct EncodeCase {
  const char* name;
  std::vector<Elem> elements;
  bool explicitVR;
  std::string want;
};

TEST(Encode, WritesTheTableOfCases) {
  // Three US elements of 10 bytes each make 30, the 1E in the item header. With that 8-byte header
  // the sequence value is 38, the 26 in the sequence length. Implicit headers are also 8 bytes
  // here, so both modes give the same lengths.
  const std::vector<Item> oneItem = {{us(0x00280010, 1), us(0x00280011, 2), us(0x00280100, 16)}};
  // The explicit form of oneItem; the implicit case spells out its own bytes, since those carry no
  // VR letters.
  const std::string item = hex("28 00 10 00") + "US" + hex("02 00 01 00") + hex("28 00 11 00") + "US" +
                           hex("02 00 02 00") + hex("28 00 00 01") + "US" + hex("02 00 10 00");
  // Elements come out in ascending tag order, and equal tags keep the order they were given in.
  // Odd values are padded to even length and the length counts the pad: the 17 characters of
  // 1.2.840.10008.1.2 are written with length 0x12, or 18. UI and UN pad with a zero byte, the
  // text VRs here with a space. In explicit mode SQ, OW and UN have two reserved bytes and a
  // 4-byte length, while the others have a 2-byte length.
  const std::vector<EncodeCase> cases = {
      {"ascending tags", {Elem(0x00100010, "PN", std::string("AB")), Elem(0x00080016, "UI", std::string("12"))}, true,
       hex("08 00 16 00") + "UI" + hex("02 00") + "12" + hex("10 00 10 00") + "PN" + hex("02 00") + "AB"},
      {"one tag twice, in order", {Elem(0x00080050, "SH", std::string("B2")), Elem(0x00080050, "SH", std::string("A1"))},
       true, hex("08 00 50 00") + "SH" + hex("02 00") + "B2" + hex("08 00 50 00") + "SH" + hex("02 00") + "A1"},
      {"odd UI padded with zero", {Elem(0x00020010, "UI", std::string("1.2.840.10008.1.2"))}, true,
       hex("02 00 10 00") + "UI" + hex("12 00") + "1.2.840.10008.1.2" + hex("00")},
      {"odd PN and LO padded with a space",
       {Elem(0x00100010, "PN", std::string("ABC")), Elem(0x00100020, "LO", std::string("X"))}, true,
       hex("10 00 10 00") + "PN" + hex("04 00") + "ABC " + hex("10 00 20 00") + "LO" + hex("02 00") + "X "},
      {"even text unpadded", {Elem(0x00100020, "LO", std::string("AB"))}, true,
       hex("10 00 20 00") + "LO" + hex("02 00") + "AB"},
      {"no value", {Elem(0x00100020, "LO")}, true, hex("10 00 20 00") + "LO" + hex("00 00")},
      {"empty sequence", {Elem(0x00400100, "SQ", std::vector<Item>{})}, true,
       hex("40 00 00 01") + "SQ" + hex("00 00 00 00 00 00")},
      {"sequence of one item", {Elem(0x00400100, "SQ", oneItem)}, true,
       hex("40 00 00 01") + "SQ" + hex("00 00 26 00 00 00") + hex("FE FF 00 E0 1E 00 00 00") + item},
      {"long and short explicit headers",
       {Elem(0x7FE00010, "OW", std::vector<std::uint16_t>{0x0201}), Elem(0x00091001, "UN", Bytes{"a"}),
        us(0x00280010, 7), Elem(0x00280000, "UL", std::uint32_t{0x01020304}), Elem(0x00181050, "DS", std::string("1")),
        Elem(0x00080060, "CS", std::string("CT"))},
       true,
       hex("08 00 60 00") + "CS" + hex("02 00") + "CT" + hex("09 00 01 10") + "UN" + hex("00 00 02 00 00 00 61 00") +
           hex("18 00 50 10") + "DS" + hex("02 00") + "1 " + hex("28 00 00 00") + "UL" + hex("04 00 04 03 02 01") +
           hex("28 00 10 00") + "US" + hex("02 00 07 00") + hex("E0 7F 10 00") + "OW" + hex("00 00 02 00 00 00 01 02")},
      {"implicit headers",
       {us(0x00280010, 7), Elem(0x00400100, "SQ", oneItem), Elem(0x00100010, "PN", std::string("A"))}, false,
       hex("10 00 10 00 02 00 00 00") + "A " + hex("28 00 10 00 02 00 00 00 07 00") +
           hex("40 00 00 01 26 00 00 00 FE FF 00 E0 1E 00 00 00") + hex("28 00 10 00 02 00 00 00 01 00") +
           hex("28 00 11 00 02 00 00 00 02 00") + hex("28 00 00 01 02 00 00 00 10 00")},
      {"signed samples", {Elem(0x00189219, "SS", std::vector<std::int16_t>{1, -1})}, false,
       hex("18 00 19 92 04 00 00 00 01 00 FF FF")},
      {"nothing", {}, true, ""},
  };
  for (const auto& c : cases) {
    std::string got = Encode(c.elements, c.explicitVR);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Output is sorted by tag, but the sorting must not show in the caller's list.
TEST(Encode, LeavesTheCallersListAsItWas) {
  std::vector<Elem> list = {us(0x00280011, 2), us(0x00280010, 1)};
  Encode(list, true);
  EXPECT_EQ(list[0].Tag, 0x00280011u);
  EXPECT_EQ(list[1].Tag, 0x00280010u);
}

// The group length value sits at offset 140: 128 bytes of preamble, 4 of DICM, then 8 of tag, VR
// and length. It is little endian, and each char goes through uint8_t first so that bytes of 0x80
// and above aren't sign extended.
std::uint32_t groupLength(const std::string& file) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[140 + i])) << (8 * i); };
  return b(0) | b(1) | b(2) | b(3);
}

TEST(Part10, LaysOutTheMetaGroup) {
  std::string file = Part10("1.2.840.10008.5.1.4.31", "1", "1.2.840.10008.1.2", "");
  EXPECT_EQ(file.substr(0, 128), std::string(128, '\0'));
  EXPECT_EQ(file.substr(128, 4), "DICM");
  EXPECT_EQ(file.substr(132, 8), hex("02 00 00 00") + "UL" + hex("04 00"));
  // The length counts what follows its own value, which ends at offset 144.
  EXPECT_EQ(groupLength(file), file.size() - 144);
  // The meta group is in explicit VR although the transfer syntax passed in is the implicit one.
  // The 22-character class UID needs no pad, while the one-character instance UID gets a zero byte
  // and length 2.
  const std::string meta = hex("02 00 01 00") + "OB" + hex("00 00 02 00 00 00 00 01") + hex("02 00 02 00") + "UI" +
                           hex("16 00") + "1.2.840.10008.5.1.4.31" + hex("02 00 03 00") + "UI" + hex("02 00") + "1" +
                           hex("00") + hex("02 00 10 00") + "UI" + hex("12 00") + "1.2.840.10008.1.2" + hex("00") +
                           hex("02 00 12 00") + "UI" + hex("2C 00") + "2.25.218372058127453190865337291704117419822" +
                           hex("02 00 13 00") + "SH" + hex("0A 00") + "SORVANTILE";
  EXPECT_EQ(file.substr(144), meta);

  std::string with_data = Part10("1.2.840.10008.5.1.4.31", "1", "1.2.840.10008.1.2", "data");
  EXPECT_EQ(with_data, file + "data");
  // The 4 bytes of data lie outside the meta group, so the group length must not grow with them.
  EXPECT_EQ(groupLength(with_data), with_data.size() - 144 - 4);
}

// DCMTK reads what we write: every value kind, in both VR modes, inside a Part 10 file.
TEST(Part10, IsReadByDcmdump) {
  test::TempDir dir("sv-dicomenc");
  for (bool explicitVR : {true, false}) {
    // The list is out of tag order on purpose of coverage, and it holds an element without a value
    // and a sequence whose second item is empty.
    std::vector<Elem> ds = {
        Elem(0x00100010, "PN", std::string("Rao^Asha")),
        Elem(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7")),
        Elem(0x00080018, "UI", std::string("1.2.3.4.5")),
        Elem(0x00100020, "LO", std::string("P-101")),
        Elem(0x00081030, "LO"),
        Elem(0x00280010, "US", std::uint16_t{512}),
        Elem(0x00400100, "SQ",
             std::vector<Item>{{Elem(0x00400001, "AE", std::string("CT1")), Elem(0x00080060, "CS", std::string("CT"))},
                               {}}),
        Elem(0x00189219, "SS", std::vector<std::int16_t>{1, -1}),
    };
    // A reader decodes the data set by this UID, so it has to follow explicitVR.
    const char* ts = explicitVR ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2";
    std::string path = dir.file(explicitVR ? "explicit.dcm" : "implicit.dcm");
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before dcmdump opens it.
    std::ofstream(path, std::ios::binary) << Part10("1.2.840.10008.5.1.4.1.1.7", "1.2.3.4.5", ts, Encode(ds, explicitVR));
    // Here -dc turns off automatic data correction and +L prints long values in full. Standard
    // error is merged in, because the searches for E: and W: below need the log lines as well as
    // the dump.
    auto r = test::runCommand("dcmdump -dc +L '" + path + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("E:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("W:"), std::string::npos) << r.out;
    // The pads show up in the dump: P-101 has 5 characters and CT1 has 3, so both end in a space,
    // while the even-length CT has none.
    for (const std::string& want : std::vector<std::string>{"(0002,0012) UI [2.25.218372058127453190865337291704117419822]",
                             "(0002,0013) SH [SORVANTILE]", std::string("(0002,0010) UI =") +
                             (explicitVR ? "LittleEndianExplicit" : "LittleEndianImplicit"),
                             "(0010,0010) PN [Rao^Asha]", "(0010,0020) LO [P-101 ]", "(0008,1030) LO (no value available)",
                             "(0028,0010) US 512", "(0040,0001) AE [CT1 ]", "(0008,0060) CS [CT]",
                             "(0018,9219) SS 1\\-1", "(fffe,e000) na (Item with explicit length #=0)"})
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

}  // namespace
}  // namespace sv::dicomenc
