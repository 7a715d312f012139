/*
 * Checks what the DICOM readers return for good, odd and broken input: Read for a file's summary,
 * QueryKeys for the name and ID of a bare query identifier, and readWaveform for ECG samples.
 * Small data sets are encoded in memory by dicomenc, wrapped as files by object and written to a
 * temporary directory before being read back. The readers fail differently: Read throws
 * ErrNotDICOM, QueryKeys returns empty strings and readWaveform returns an empty optional. The
 * allocation cap below applies to the whole test program when it is built with AddressSanitizer.
 */
#include <fstream>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include "dicomenc/dicomenc.hpp"
#include "imaging/read.hpp"
#include "imaging/samples.hpp"
#include "support/temp_dir.hpp"
#include "unit/imaging/files.hpp"

// What a hostile file may make us allocate: a larger allocation ends the test run.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256:allocator_may_return_null=0"; }

namespace sv::imaging {
namespace {

using dicomenc::Elem;
using dicomenc::Item;

using test::saved;

// Wraps a case's elements as a complete file, adding the class and instance UIDs that the file
// header also carries. The flag picks both the transfer syntax named in the header and the
// encoding of the data set, which must agree or the file would be misread.
std::string object(std::vector<Elem> ds, bool explicitVR = true) {
  ds.emplace_back(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7"));
  ds.emplace_back(0x00080018, "UI", std::string("1.2.3"));
  return dicomenc::Part10("1.2.840.10008.5.1.4.1.1.7", "1.2.3", explicitVR ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2",
                          dicomenc::Encode(ds, explicitVR));
}

// Implicit VR objects are read by the dictionary's VRs: without it every element would be UN.
TEST(Read, HasTheDataDictionary) {
  EXPECT_TRUE(dcmDataDict.isDictionaryLoaded());
  EXPECT_EQ(DcmTag(DCM_PatientName).getEVR(), EVR_PN);
}

TEST(Read, SummarisesTheSamples) {
  test::TempDir dir("sv-imaging");
  // The name has empty trailing components, and their carets must not leave blanks at the end of
  // the summary.
  Info x = Read(saved(dir, "x.dcm", Sample("xray", "Rao^Asha^^^", "P-101", "RAD-7")));
  EXPECT_EQ(x.PatientName, "Rao Asha");
  EXPECT_EQ(x.PatientID, "P-101");
  EXPECT_EQ(x.Accession, "RAD-7");
  EXPECT_EQ(x.SOPClassUID, "1.2.840.10008.5.1.4.1.1.1.1");
  EXPECT_EQ(x.SOPInstanceUID.rfind("2.25.", 0), 0u);
  EXPECT_EQ(x.TransferSyntax, "1.2.840.10008.1.2.1");
  EXPECT_EQ(x.Modality, "DX");
  EXPECT_EQ(x.Institution, "SORVANTILE-MOCK");
  EXPECT_EQ(x.Model, "Sample xray");
  EXPECT_EQ(x.SeriesDescription, "Sample X-ray — chest PA");
  EXPECT_EQ(x.InstanceNumber, 1);
  EXPECT_EQ(x.Rows, 1024);
  EXPECT_EQ(x.Columns, 1024);
  EXPECT_EQ(x.Frames, 1);
  EXPECT_EQ(x.BitsStored, 12);
  EXPECT_EQ(x.Photometric, "MONOCHROME2");
  EXPECT_EQ(x.WindowCenter, 1900);
  EXPECT_EQ(x.WindowWidth, 3200);
  Info u = Read(saved(dir, "u.dcm", Sample("ultrasound", "Rao^Asha", "P-101", "RAD-7")));
  EXPECT_EQ(u.Frames, 24);
  EXPECT_EQ(u.FrameTimeMS, 40);
}

TEST(Read, ReadsTheFieldsByTheirRules) {
  test::TempDir dir("sv-imaging");
  struct Case {
    const char* name;
    std::vector<Elem> ds;
    bool explicitVR;
    std::function<void(const Info&)> check;
  };
  // A frame count that is absent, zero or not a number reads as 1. A backslash separates the
  // values of one element, so "40\400" holds two window centres and the first is taken; a width
  // that is no number becomes 0.
  const std::vector<Case> cases = {
      {"frames 0", {Elem(0x00280008, "IS", std::string("0"))}, true, [](const Info& i) { EXPECT_EQ(i.Frames, 1); }},
      {"frames absent", {}, true, [](const Info& i) { EXPECT_EQ(i.Frames, 1); }},
      {"frames x", {Elem(0x00280008, "IS", std::string("x"))}, true, [](const Info& i) { EXPECT_EQ(i.Frames, 1); }},
      {"frames 7 implicit", {Elem(0x00280008, "IS", std::string(" 7"))}, false,
       [](const Info& i) { EXPECT_EQ(i.Frames, 7); }},
      {"name components", {Elem(0x00100010, "PN", std::string("Family^Given^^^"))}, true,
       [](const Info& i) { EXPECT_EQ(i.PatientName, "Family Given"); }},
      {"two window values", {Elem(0x00281050, "DS", std::string("40\\400")), Elem(0x00281051, "DS", std::string("x"))},
       true,
       [](const Info& i) {
         EXPECT_EQ(i.WindowCenter, 40);
         EXPECT_EQ(i.WindowWidth, 0);
       }},
      {"rows as US", {Elem(0x00280010, "US", std::uint16_t{512})}, false, [](const Info& i) { EXPECT_EQ(i.Rows, 512); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas shared by this loop, so the trace is what names the failing
    // case.
    SCOPED_TRACE(c.name);
    c.check(Read(saved(dir, "c.dcm", object(c.ds, c.explicitVR))));
  }
}

TEST(Read, RefusesWhatIsNoDICOMFile) {
  test::TempDir dir("sv-imaging");
  std::string good = object({Elem(0x00100010, "PN", std::string("Rao^Asha"))});
  std::string no_dicm = good;
  // A DICOM file starts with a 128-byte preamble followed by the four letters DICM, so this spoils
  // just the marker.
  no_dicm.replace(128, 4, "DICN");
  // A 1 KB file whose Patient ID declares 3 GB.
  std::string huge = object({Elem(0x00100010, "PN", std::string("Rao^Asha"))});
  // The bytes are tag (0010,0020), VR UN, two reserved bytes and the little-endian length
  // 0xC0000000, which is 3221225472. The explicit count of 12 is needed because the literal
  // contains zero bytes.
  huge += std::string("\x10\x00\x20\x00UN\x00\x00\x00\x00\x00\xC0", 12) + std::string(1000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    bool wrapped;  // the reader's own message follows the not-DICOM text
  };
  // 131 bytes is one short of preamble and marker. The broken data set keeps those 132 bytes, then
  // declares a UI value of 0x7FFF = 32767 bytes and supplies three.
  const std::vector<Case> cases = {
      {"131 bytes", good.substr(0, 131), false},
      {"no DICM", no_dicm, false},
      {"missing file", "", false},
      {"a broken data set", good.substr(0, 132) + std::string("\x02\x00\x10\x00UI\xFF\x7F", 8) + "1.2", true},
      {"an element of 3 GB", huge, true},
  };
  for (const auto& c : cases) {
    // The missing file's path is never written, so opening it is what fails.
    std::string path = std::string(c.name) == "missing file" ? dir.file("none.dcm") : saved(dir, "bad.dcm", c.bytes);
    try {
      Read(path);
      ADD_FAILURE() << c.name << ": read";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrNotDICOM)) << c.name << ": " << e.message();
      EXPECT_EQ(e.message().rfind("that is not a DICOM file", 0), 0u) << c.name;
      // A message longer than the fixed text shows that the reader's own reason was appended.
      EXPECT_EQ(e.message().size() > ErrNotDICOM.text.size(), c.wrapped) << c.name << ": " << e.message();
    }
  }
}

TEST(QueryKeys, ReadsTheNameAndID) {
  // The empty accession number and the nested sequence stand beside the two keys as in a real
  // query, and must not disturb them.
  const std::vector<Elem> id = {Elem(0x00100010, "PN", std::string("Rao^Asha ")), Elem(0x00100020, "LO", std::string("P-101")),
                                Elem(0x00080050, "SH"), Elem(0x00400100, "SQ", std::vector<Item>{{Elem(0x00080060, "CS")}})};
  for (bool explicitVR : {true, false}) {
    // An identifier has no file header, so the caller has to pass the transfer syntax it was
    // encoded in.
    auto [name, pid] = QueryKeys(dicomenc::Encode(id, explicitVR), explicitVR ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2");
    EXPECT_EQ(name, "Rao Asha") << explicitVR;  // trimmed, the caret a blank
    EXPECT_EQ(pid, "P-101") << explicitVR;
  }
  EXPECT_EQ(QueryKeys("\x10\x00\x10\x00PN\xFF\xFF garbage", "1.2.840.10008.1.2.1"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(QueryKeys("", "1.2.840.10008.1.2.1"), (std::pair<std::string, std::string>{}));
  // An identifier whose Patient ID declares 3 GB is refused before anything is held for it.
  std::string huge = dicomenc::Encode(std::vector{Elem(0x00100010, "PN", std::string("Rao^Asha"))}, true) +
                     std::string("\x10\x00\x20\x00UN\x00\x00\x00\x00\x00\xC0", 12) + std::string(100, 'x');
  // The well-formed name ahead of the oversized element is dropped too: a failed parse gives no
  // partial answer.
  EXPECT_EQ(QueryKeys(huge, "1.2.840.10008.1.2.1"), (std::pair<std::string, std::string>{}));
}

// A failed load is recorded but does not stop the helper, which still passes the data set on to
// readWaveform.
std::optional<Waveform> waveformOf(const test::TempDir& dir, const std::string& bytes) {
  DcmFileFormat f;
  EXPECT_TRUE(f.loadFile(saved(dir, "w.dcm", bytes).c_str()).good());
  return readWaveform(*f.getDataset());
}

TEST(ReadWaveform, ReadsTheSampleECG) {
  test::TempDir dir("sv-imaging");
  auto w = waveformOf(dir, sampleECG("Rao^Asha", "P-101", "RAD-7"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rate, 500);
  ASSERT_EQ(w->samples.size(), 12u);
  ASSERT_EQ(w->samples[1].size(), 5000u);
  // Samples are indexed by channel, then by position, and come back scaled: the stored 439 becomes
  // 1097.5. Multiples of 2.5 are exact in binary, so plain equality is enough.
  EXPECT_EQ(w->samples[1][120], 439 * 2.5);
  EXPECT_EQ(w->samples[3][120], -351 * 2.5);
  EXPECT_EQ(w->samples[9][520], 527 * 2.5);
}

TEST(ReadWaveform, FindsNoneWithoutWhatItNeeds) {
  test::TempDir dir("sv-imaging");
  auto group = [](std::vector<Elem> elems) { return object({Elem(0x54000100, "SQ", std::vector<Item>{std::move(elems)})}); };
  auto data = [](std::size_t n) { return Elem(0x54001010, "OW", dicomenc::Bytes{std::string(n, '\x01')}); };
  // Two channels of three 16-bit samples need 2 * 3 * 2 = 12 bytes, which is why data(12) is whole
  // and data(10) is short.
  Elem ch(0x003A0005, "US", std::uint16_t{2}), ns(0x003A0010, "UL", std::uint32_t{3});
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
  };
  // The LO case also holds twelve characters, so it is refused for its type and not its length. A
  // channel count sent as text with blanks around it is still accepted.
  const std::vector<Case> cases = {
      {"whole, no rate", group({ch, ns, data(12)}), true},
      {"no channels", group({ns, data(12)}), false},
      {"no samples", group({ch, data(12)}), false},
      {"no data", group({ch, ns}), false},
      {"data not bytes", group({ch, ns, Elem(0x54001010, "LO", std::string("abcdefghijkl"))}), false},
      {"data short", group({ch, ns, data(10)}), false},
      {"zero channels", group({Elem(0x003A0005, "US", std::uint16_t{0}), ns, data(12)}), false},
      {"channels as text", group({Elem(0x003A0005, "IS", std::string(" 2 ")), ns, data(12)}), true},
  };
  for (const auto& c : cases) {
    auto w = waveformOf(dir, c.bytes);
    EXPECT_EQ(w.has_value(), c.found) << c.name;
    if (w) {
      // No case gives a sampling rate, so 500 is the fallback.
      EXPECT_EQ(w->rate, 500) << c.name;
      ASSERT_EQ(w->samples.size(), 2u);
      // This is the last of the six samples. Both its bytes are 1, and with no sensitivity given
      // the value 0x0101 = 257 is returned unscaled.
      EXPECT_EQ(w->samples[1][2], 0x0101) << c.name;
    }
  }
}

}  // namespace
}  // namespace sv::imaging
