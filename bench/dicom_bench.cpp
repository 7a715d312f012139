// The DICOM hot paths beside an anchor doing the plainest form of the same work: a worklist answer
// encoded by ours and written by DCMTK from the same elements, a Part 10 file split beside a copy
// of its bytes, an association request read beside a copy of its body, and 1 MB cut into P-DATA
// beside a copy of the megabyte (bench/dicom_run).

#include <benchmark/benchmark.h>

#include <cstring>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include "dicomenc/dicomenc.hpp"
#include "dicomnet/associate.hpp"
#include "dicomnet/pdu.hpp"
#include "dicomnet/send.hpp"

namespace {

using sv::dicomenc::Elem;
using sv::dicomenc::Item;

// Each case of ours is paired with an anchor fed the same input, so the two times can be set
// against each other. The kTop and kStep tables supply the worklist answer to both encoders, and
// the encoded answer with pixel data added becomes the file for the split pair. The association
// pair shares modalityRequest(), and the P-DATA pair works on equal megabytes. Inputs are built
// before the timing loops, and DoNotOptimize keeps the compiler from dropping results that nothing
// else uses.
struct Text {
  std::uint32_t tag;
  const char* vr;
  const char* value;
};

// A worklist answer: the patient, the order and one scheduled step.
const std::vector<Text> kTop = {
    {0x00080005, "CS", "ISO_IR 192"}, {0x00080050, "SH", "ACC-2026-000123"}, {0x00080090, "PN", "Menon^Kavya^Dr"},
    {0x00100010, "PN", "Rao^Asha^Lakshmi"}, {0x00100020, "LO", "P-000101"}, {0x00100030, "DA", "19820314"},
    {0x00100040, "CS", "F"}, {0x00101030, "DS", "61.5"}, {0x0020000D, "UI", "1.2.826.0.1.3680043.9.7713.1.20261217.1"},
    {0x00321060, "LO", "CT abdomen with contrast"}, {0x00401001, "SH", "RP-000123"},
};
// These elements form the single item nested in the sequence 0x00400100, apart from the top level
// in kTop.
const std::vector<Text> kStep = {
    {0x00080060, "CS", "CT"}, {0x00400001, "AE", "CT_ROOM_1"}, {0x00400002, "DA", "20261217"},
    {0x00400003, "TM", "103000"}, {0x00400006, "PN", "Iyer^Sunil"}, {0x00400007, "LO", "CT abdomen with contrast"},
    {0x00400009, "SH", "SPS-000123"}, {0x00400010, "SH", "CT1"},
};

std::vector<Elem> oursAnswer() {
  std::vector<Elem> ds, step;
  for (const auto& t : kTop) ds.emplace_back(t.tag, t.vr, std::string(t.value));
  for (const auto& t : kStep) step.emplace_back(t.tag, t.vr, std::string(t.value));
  // The braces wrap step as the one item of the sequence; its elements are not added to the top
  // level.
  ds.emplace_back(0x00400100, "SQ", std::vector<Item>{step});
  return ds;
}

void BM_WorklistAnswer_Ours(benchmark::State& state) {
  auto ds = oursAnswer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The flag matches the one in ctFile, whose file is labelled explicit VR little endian, the
    // syntax the DCMTK case writes too.
    std::string out = sv::dicomenc::Encode(ds, true);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorklistAnswer_Ours);

void BM_WorklistAnswer_DCMTK(benchmark::State& state) {
  DcmDataset ds;
  // A packed tag is split into group and element: 0x00100020 gives 0x0010 and 0x0020. DCMTK takes
  // the VR from its own dictionary, so the vr column goes unused here.
  for (const auto& t : kTop) ds.putAndInsertString(DcmTagKey(t.tag >> 16, t.tag & 0xFFFF), t.value);
  auto* item = new DcmItem();
  for (const auto& t : kStep) item->putAndInsertString(DcmTagKey(t.tag >> 16, t.tag & 0xFFFF), t.value);
  auto* seq = new DcmSequenceOfItems(DCM_ScheduledProcedureStepSequence);
  // Ownership passes upwards: the sequence takes the item and the data set takes the sequence, so
  // ds frees both and neither is deleted here.
  seq->append(item);
  ds.insert(seq);
  // The 64 KiB buffer holds the whole answer, so one write finishes it without a drain loop; it is
  // allocated once, outside the timing.
  std::vector<char> buf(1 << 16);
  std::size_t bytes = 0;
  for (auto _ : state) {
    DcmOutputBufferStream out(buf.data(), buf.size());
    DcmWriteCache cache;
    // A DCMTK object remembers how far it has been written. Without this reset, passes after the
    // first would find the data set already finished and write nothing.
    ds.transferInit();
    ds.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, &cache);
    ds.transferEnd();
    void* p;
    offile_off_t n;
    // Hands back where the written bytes start and how many there are; p points into buf, so
    // nothing is copied.
    out.flushBuffer(p, n);
    bytes = static_cast<std::size_t>(n);
    benchmark::DoNotOptimize(p);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorklistAnswer_DCMTK);

std::string ctFile() {
  auto ds = oursAnswer();
  // Pixel data for 512 x 512 samples of two bytes, 524,288 bytes, so the bulk of the file is one
  // element, as in a CT slice.
  ds.emplace_back(0x7FE00010, "OW", sv::dicomenc::Bytes{std::string(512 * 512 * 2, '\x11')});
  return sv::dicomenc::Part10("1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.5", "1.2.840.10008.1.2.1",
                              sv::dicomenc::Encode(ds, true));
}

// Splitting hands back a view of the data set; the anchor copies the file, as a store of it must.
void BM_SplitPart10_Ours(benchmark::State& state) {
  std::string file = ctFile();
  for (auto _ : state) {
    auto f = sv::dicomnet::SplitPart10(file);
    // The view is copied so that both cases pay for a copy of nearly the same size, and the gap
    // between them is mostly the cost of splitting.
    std::string data(f.dataSet);
    benchmark::DoNotOptimize(data.data());
  }
  // The rate counts the whole file, though only the data set is copied, so both cases divide by
  // the same size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_SplitPart10_Ours);

void BM_SplitPart10_Memcpy(benchmark::State& state) {
  std::string file = ctFile();
  for (auto _ : state) {
    std::string data(file);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_SplitPart10_Memcpy);

// An association request as a modality sends it: 32 storage contexts of three syntaxes each.
std::string modalityRequest() {
  // An item is its type, a zero byte, a two-byte big-endian length and the value: type 0x40 with
  // the 17 characters of 1.2.840.10008.1.2 starts 40 00 00 11. The length field limits a value to
  // 65,535 bytes.
  auto item = [](std::uint8_t type, std::string_view v) {
    std::string out{static_cast<char>(type), '\0'};
    sv::dicomnet::putBE16(out, static_cast<std::uint16_t>(v.size()));
    return out + std::string(v);
  };
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  std::string body("\x00\x01\x00\x00", 4);
  // Both titles are padded with spaces to 16 bytes, and with the 32 zero bytes the fixed part
  // comes to 68; the items start right after it.
  body += "SORVANTILE      CT_ROOM_1       " + std::string(32, '\0');
  body += item(0x10, sv::dicomnet::ApplicationContext);
  for (int k = 0; k < 32; ++k) {
    // Presentation context ids must be odd: k = 0 to 31 gives 1 to 63.
    std::string v{static_cast<char>(2 * k + 1), '\0', '\0', '\0'};
    v += item(0x30, "1.2.840.10008.5.1.4.1.1." + std::to_string(k + 1));
    for (auto ts : {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}) v += item(0x40, ts);
    // The context is wrapped last because its length covers the nested syntaxes.
    body += item(0x20, v);
  }
  return body + sv::dicomnet::userInfo();
}

void BM_ParseAssociate_Ours(benchmark::State& state) {
  std::string body = modalityRequest();
  for (auto _ : state) {
    auto a = sv::dicomnet::parseAssociate(body);
    benchmark::DoNotOptimize(a.contexts.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAssociate_Ours);

void BM_ParseAssociate_Memcpy(benchmark::State& state) {
  std::string body = modalityRequest();
  for (auto _ : state) {
    std::string copy(body);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAssociate_Memcpy);

// A connection that keeps nothing, so that the cutting alone is measured.
class NullConn final : public sv::dicomnet::Conn {
 public:
  std::size_t readSome(char*, std::size_t) override { return 0; }
  // Marking the pointer as used keeps the compiler from discarding the bytes prepared for a
  // connection that drops them.
  void write(std::string_view b) override { benchmark::DoNotOptimize(b.data()); }
  void setDeadline(std::chrono::steady_clock::time_point) override {}
};

void BM_SendPDV_Ours(benchmark::State& state) {
  std::string data(1 << 20, '\x5A');
  NullConn c;
  for (auto _ : state) sv::dicomnet::sendPDV(c, 1, data, false, 16384);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_SendPDV_Ours);

void BM_SendPDV_Memcpy(benchmark::State& state) {
  std::string data(1 << 20, '\x5A');
  // The target is allocated once, so this anchor times the copy alone, unlike the split and
  // association anchors, which build a new string on each pass.
  std::string into(data.size(), '\0');
  for (auto _ : state) {
    std::memcpy(into.data(), data.data(), data.size());
    benchmark::DoNotOptimize(into.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_SendPDV_Memcpy);

}  // namespace
BENCHMARK_MAIN();
