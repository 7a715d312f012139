/*
 * Parses DICOM through DCMTK into plain values: the summary of a file, the patient keys of a
 * query, the samples of a waveform. The text and number helpers turn an absent or malformed
 * element into an empty text or 0, so a summary can be filled from an incomplete object. A file
 * that does not parse throws, while a query that does not parse gives two empty texts and an
 * unusable waveform gives none.
 */
#include "imaging/read.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>

#include <sys/mman.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "dicomenc/dicomenc.hpp"
#include "imaging/structure.hpp"

namespace sv::imaging {

namespace {

DcmTagKey key(std::uint32_t tag) { return DcmTagKey(static_cast<Uint16>(tag >> 16), static_cast<Uint16>(tag & 0xFFFF)); }

// NUL counts as blank because DICOM pads UIDs of odd length with it.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be a finite number: "1.5" parses, while "1.5mm", "nan" and an empty
// text give none.
std::optional<double> real(std::string_view s) {
  s = trim(s);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool integerVR(DcmEVR vr) { return vr == EVR_US || vr == EVR_UL || vr == EVR_SS || vr == EVR_SL; }

// Carets become blanks; folding also joins the words with single blanks and drops those at the
// ends. "DOE^JOHN^^" becomes "DOE JOHN" folded, and keeps its two trailing blanks otherwise.
std::string foldName(std::string name, bool fold) {
  for (char& c : name)
    if (c == '^') c = ' ';
  if (!fold) return name;
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    std::size_t start = i;
    while (i < name.size() && !std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(name, start, i - start);
    }
  }
  return out;
}

// A value as a real: the first text, or the first integer; anything else 0.
double firstReal(DcmElement* e) {
  if (!e || e->getVM() == 0) return 0;
  OFString s;
  if (e->isaString()) return e->getOFString(s, 0).good() ? real(s.c_str()).value_or(0) : 0;
  if (integerVR(e->ident())) return e->getOFString(s, 0).good() ? real(s.c_str()).value_or(0) : 0;
  return 0;
}

// Searches nested sequences too and gives the first match, or null. The element still belongs to
// the data set.
DcmElement* anywhere(DcmItem& ds, std::uint32_t tag) {
  DcmElement* e = nullptr;
  return ds.findAndGetElement(key(tag), e, OFTrue).good() ? e : nullptr;
}

}  // namespace

std::string str(DcmItem& item, std::uint32_t tag) {
  OFString s;
  if (item.findAndGetOFStringArray(key(tag), s, OFFalse).bad()) return "";
  return std::string(trim(std::string_view(s.c_str(), s.length())));
}

// The first value, if it is entirely an integer. Missing, empty, out of range or "1.0" all give 0,
// so a caller cannot tell these from a real 0.
long long num(DcmItem& item, std::uint32_t tag) {
  DcmElement* e = nullptr;
  if (item.findAndGetElement(key(tag), e, OFFalse).bad() || !e || e->getVM() == 0) return 0;
  if (!e->isaString() && !integerVR(e->ident())) return 0;
  OFString s;
  if (e->getOFString(s, 0).bad()) return 0;
  std::string_view t = trim(std::string_view(s.c_str(), s.length()));
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

double decimal(DcmItem& item, std::uint32_t tag) {
  std::string s = str(item, tag);
  // Takes the first of several values, as a window may list more than one: "40\400" gives 40.
  return real(std::string_view(s).substr(0, s.find('\\'))).value_or(0);
}

Info infoOf(DcmItem& meta, DcmItem& ds) {
  Info i;
  i.SOPInstanceUID = str(ds, 0x00080018);
  i.SOPClassUID = str(ds, 0x00080016);
  i.StudyInstanceUID = str(ds, 0x0020000D);
  i.SeriesInstanceUID = str(ds, 0x0020000E);
  i.TransferSyntax = str(meta, 0x00020010);
  i.Modality = str(ds, 0x00080060);
  i.PatientName = foldName(str(ds, 0x00100010), true);
  i.PatientID = str(ds, 0x00100020);
  i.StudyDate = str(ds, 0x00080020);
  i.StudyTime = str(ds, 0x00080030);
  i.Accession = str(ds, 0x00080050);
  i.SeriesDescription = str(ds, 0x0008103E);
  i.BodyPart = str(ds, 0x00180015);
  i.ViewPosition = str(ds, 0x00185101);
  i.InstanceNumber = num(ds, 0x00200013);
  i.Manufacturer = str(ds, 0x00080070);
  i.Model = str(ds, 0x00081090);
  i.Institution = str(ds, 0x00080080);
  i.Comments = str(ds, 0x00204000);
  i.Rows = num(ds, 0x00280010);
  i.Columns = num(ds, 0x00280011);
  i.Frames = num(ds, 0x00280008);
  // Single-frame objects usually leave the frame count out.
  if (i.Frames == 0) i.Frames = 1;
  i.BitsStored = num(ds, 0x00280101);
  i.Photometric = str(ds, 0x00280004);
  i.WindowCenter = decimal(ds, 0x00281050);
  i.WindowWidth = decimal(ds, 0x00281051);
  i.FrameTimeMS = decimal(ds, 0x00181063);
  return i;
}

Info Read(const std::filesystem::path& path) {
  {
    std::ifstream in(path, std::ios::binary);
    char head[132];
    // Checked by hand because DCMTK's automatic mode would also accept a bare data set without the
    // 128-byte preamble and "DICM".
    if (!in.read(head, sizeof head) || std::string_view(head + 128, 4) != "DICM") throw Error(ErrNotDICOM);
  }
  // Has to come before the load, which builds the element tree in memory.
  if (tooManyNodes(path, true))
    throw Error(ErrNotDICOM, fmt::format("{}: it holds more than can be read into memory", ErrNotDICOM.text));
  DcmFileFormat file;
  OFCondition c = file.loadFileUntilTag(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect,
                                        DCM_PixelData);
  // DCMTK refuses an element longer than the rest of the file before it holds any of it.
  if (c.bad()) throw Error(ErrNotDICOM, fmt::format("{}: {}", ErrNotDICOM.text, c.text()));
  return infoOf(*file.getMetaInfo(), *file.getDataset());
}

std::pair<std::string, std::string> QueryKeys(std::string_view identifier, std::string_view transferSyntax) {
  // Parsed as a file held in memory: from a buffer DCMTK would allocate whatever an element
  // declares, while from a file it refuses one longer than the rest of the file.
  std::string bytes = dicomenc::Part10("1.2.840.10008.5.1.4.31", "1", transferSyntax, identifier);
  int fd = ::memfd_create("worklist-query", MFD_CLOEXEC);
  if (fd < 0) return {};
  bool whole = true;
  // A write may take fewer bytes than asked for, so this goes on from where the last one stopped.
  // A result of 0 or less ends the loop and leaves the query unparsed.
  for (std::size_t at = 0; whole && at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    whole = n > 0;
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  DcmFileFormat file;
  // Opening the descriptor through /proc gives a new file position at 0; that of fd itself stands
  // at the end after the writes.
  OFCondition c = whole ? file.loadFile(fmt::format("/proc/self/fd/{}", fd).c_str()) : EC_IllegalCall;
  // Large values are read from the file when first asked for: all of them now, while it exists
  // (no more than its bytes).
  if (c.good()) c = file.loadAllDataIntoMemory();
  ::close(fd);
  if (c.bad()) return {};
  return {foldName(str(*file.getDataset(), 0x00100010), false), str(*file.getDataset(), 0x00100020)};
}

// Looks up each attribute separately by a search of the whole data set, checks type and size, then
// spreads the interleaved samples into one vector per channel.
std::optional<Waveform> readWaveform(DcmItem& ds) {
  DcmElement* channels_e = anywhere(ds, 0x003A0005);
  DcmElement* samples_e = anywhere(ds, 0x003A0010);
  DcmElement* data_e = anywhere(ds, 0x54001010);
  if (!channels_e || !samples_e || !data_e) return std::nullopt;
  // EVR_ox is DCMTK's type for data that may be OB or OW, as in implicit transfer syntaxes, which
  // do not state the type.
  if (data_e->ident() != EVR_OB && data_e->ident() != EVR_OW && data_e->ident() != EVR_ox) return std::nullopt;
  Waveform w;
  double rate = firstReal(anywhere(ds, 0x003A001A));
  // A missing or non-positive rate becomes 500 samples a second.
  w.rate = rate > 0 ? rate : 500;
  double channels = std::trunc(firstReal(channels_e)), samples = std::trunc(firstReal(samples_e));
  unsigned long len = data_e->getLength();
  // Multiplied as doubles, so huge counts cannot wrap round, and tested before anything is
  // allocated. 12 channels of 5000 samples need 120000 bytes; longer data passes and its tail is
  // ignored.
  if (channels <= 0 || samples <= 0 || channels * samples * 2 > static_cast<double>(len)) return std::nullopt;
  // DCMTK keeps OW as 16-bit words and OB as bytes; either way the samples are little endian.
  Uint8* bytes = nullptr;
  Uint16* words = nullptr;
  bool wordwise = data_e->ident() != EVR_OB;
  if (wordwise ? data_e->getUint16Array(words).bad() || !words : data_e->getUint8Array(bytes).bad() || !bytes)
    return std::nullopt;
  double sensitivity = firstReal(anywhere(ds, 0x003A0210));
  // Without a positive sensitivity the samples keep their raw values.
  if (sensitivity <= 0) sensitivity = 1;
  auto nc = static_cast<std::size_t>(channels), ns = static_cast<std::size_t>(samples);
  w.samples.assign(nc, std::vector<double>(ns));
  for (std::size_t s = 0; s < ns; ++s) {
    for (std::size_t ch = 0; ch < nc; ++ch) {
      // All channels of one moment lie together: with 12 channels, sample 2 of channel 3 is word
      // 27, or bytes 54 and 55.
      std::size_t at = s * nc + ch;
      // The cast restores the sign: bytes FF FF make 65535, which becomes -1.
      auto v = static_cast<std::int16_t>(wordwise ? words[at] : bytes[2 * at] | bytes[2 * at + 1] << 8);
      w.samples[ch][s] = v * sensitivity;
    }
  }
  return w;
}

}  // namespace sv::imaging
