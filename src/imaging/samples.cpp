/*
 * Makes synthetic DICOM objects to try the viewer with. A kind is looked up among the titles; an
 * ECG is handed on to its own maker, while the other kinds take their size and type from a table,
 * get their pixels drawn by formula and are serialised by DCMTK into a string. The drawing uses
 * generators with fixed seeds, so a kind's pixels repeat from call to call, while its UIDs, date
 * and time are new. A DCMTK failure on the way is thrown as an error.
 */
#include "imaging/samples.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>

#include "core/error.hpp"
#include "core/random.hpp"
#include "core/time.hpp"
#include "dicomenc/dicomenc.hpp"
#include "imaging/pcg.hpp"

namespace sv::imaging {

namespace {

// Standard normal deviates by the polar method, from the picture's own generator.
class Normal {
 public:
  // Keeps a reference: the generator must outlive this object, and drawing deviates moves it on.
  explicit Normal(PCG& g) : g_(g) {}
  // Deviates come in pairs from one accepted point, so every second call returns the spare without
  // touching the generator.
  double next() {
    if (have_) {
      have_ = false;
      return spare_;
    }
    double u, v, s;
    // Points outside the unit circle are drawn again, and so is the centre, where the logarithm
    // and the division by s would fail.
    do {
      u = 2 * g_.uniform() - 1;
      v = 2 * g_.uniform() - 1;
      s = u * u + v * v;
    } while (s >= 1 || s == 0);
    double f = std::sqrt(-2 * std::log(s) / s);
    spare_ = v * f;
    have_ = true;
    return u * f;
  }

 private:
  PCG& g_;
  double spare_ = 0;
  bool have_ = false;
};

// ax and ay are half-axes, and a point on the edge counts as inside.
bool inEllipse(double x, double y, double cx, double cy, double ax, double ay) {
  double dx = (x - cx) / ax, dy = (y - cy) / ay;
  return dx * dx + dy * dy <= 1;
}

// One row for each drawn kind. `bits` is the allocated size of a pixel and `stored` the bits used
// of it; `kind` must match a name in sampleTitles to be reachable.
struct ImageKind {
  std::string_view kind, sopClass, modality;
  int frames, rows, columns, bits, stored;
};

constexpr ImageKind kImages[] = {
    {"xray", "1.2.840.10008.5.1.4.1.1.1.1", "DX", 1, 1024, 1024, 16, 12},
    {"ultrasound", "1.2.840.10008.5.1.4.1.1.3.1", "US", 24, 420, 560, 8, 8},
    {"echo", "1.2.840.10008.5.1.4.1.1.3.1", "US", 30, 420, 560, 8, 8},
};

// Turns a failed DCMTK call into an error that names the element, such as (0010,0010).
void check(OFCondition c, DcmTagKey tag) {
  if (c.bad()) throw errorf("making ({:04X},{:04X}): {}", tag.getGroup(), tag.getElement(), c.text());
}

void put(DcmItem& item, DcmTagKey tag, std::string_view value) {
  check(item.putAndInsertOFStringArray(tag, OFString(value.data(), value.size())), tag);
}

// The file as DCMTK writes it, with the meta group exactly as given.
std::string written(DcmFileFormat& file) {
  DcmMetaInfo* meta = file.getMetaInfo();
  // The group length is worked out here because the write below is told not to update the meta
  // group.
  meta->computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit, EET_ExplicitLength);
  std::string out;
  std::vector<char> buf(1 << 20);
  DcmOutputBufferStream stream(buf.data(), buf.size());
  // Moves what the stream has buffered to the end of `out` and makes room for more.
  auto drain = [&] {
    void* p = nullptr;
    offile_off_t n = 0;
    stream.flushBuffer(p, n);
    out.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
  };
  file.transferInit();
  OFCondition c;
  // EC_StreamNotifyClient means the 1 MiB buffer is full, not a failure: after draining, the same
  // call goes on where it stopped. That progress is kept between transferInit and transferEnd, so
  // both must enclose the loop.
  while ((c = file.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr, EGL_recalcGL, EPD_noChange, 0,
                         0, 0, EWM_dontUpdateMeta)) == EC_StreamNotifyClient)
    drain();
  file.transferEnd();
  if (c.bad()) throw errorf("writing a sample: {}", c.text());
  stream.flush();
  // The last part, smaller than the buffer, has caused no notification and is still waiting.
  drain();
  return out;
}

// Fills the meta group, then the data set, then draws the pixels: 16-bit words for "xray", bytes
// frame after frame for the others.
std::string imageSample(const ImageKind& k, std::string_view title, std::string_view patientName,
                        std::string_view patientID, std::string_view accession) {
  LocalParts now = localParts(systemClock.now());
  std::string date = fmt::format("{:04}{:02}{:02}", now.year, now.month, now.day);
  std::string time = fmt::format("{:02}{:02}{:02}", now.hour, now.minute, now.second);
  // The instance UID goes into both the meta group and the data set, where the two must agree.
  // Fresh study and series UIDs make each sample a study of its own.
  std::string instance = newUID(), study = newUID(), series = newUID();

  DcmFileFormat file;
  DcmMetaInfo& meta = *file.getMetaInfo();
  // The length is passed explicitly, since the first byte is NUL and would end a text.
  check(meta.putAndInsertUint8Array(DCM_FileMetaInformationVersion, reinterpret_cast<const Uint8*>("\x00\x01"), 2),
        DCM_FileMetaInformationVersion);
  put(meta, DCM_MediaStorageSOPClassUID, k.sopClass);
  put(meta, DCM_MediaStorageSOPInstanceUID, instance);
  put(meta, DCM_TransferSyntaxUID, "1.2.840.10008.1.2.1");
  put(meta, DCM_ImplementationClassUID, dicomenc::ImplementationClassUID);
  put(meta, DCM_ImplementationVersionName, dicomenc::ImplementationVersionName);

  DcmDataset& ds = *file.getDataset();
  put(ds, DCM_SpecificCharacterSet, "ISO_IR 192");  // the titles and names are UTF-8
  put(ds, DCM_SOPClassUID, k.sopClass);
  put(ds, DCM_SOPInstanceUID, instance);
  put(ds, DCM_StudyInstanceUID, study);
  put(ds, DCM_SeriesInstanceUID, series);
  put(ds, DCM_Modality, k.modality);
  put(ds, DCM_PatientName, patientName);
  put(ds, DCM_PatientID, patientID);
  put(ds, DCM_StudyDate, date);
  put(ds, DCM_StudyTime, time);
  put(ds, DCM_AccessionNumber, accession);
  put(ds, DCM_SeriesDescription, title);
  put(ds, DCM_InstanceNumber, "1");
  put(ds, DCM_InstitutionName, "SORVANTILE-MOCK");
  put(ds, DCM_Manufacturer, "Sorvantile mock device");
  put(ds, DCM_ManufacturerModelName, "Sample " + std::string(k.kind));
  put(ds, DCM_ImageComments, "MOCK SAMPLE - not a patient image. Made by Sorvantile to try the viewer.");
  check(ds.putAndInsertUint16(DCM_SamplesPerPixel, 1), DCM_SamplesPerPixel);
  put(ds, DCM_PhotometricInterpretation, "MONOCHROME2");
  check(ds.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(k.rows)), DCM_Rows);
  check(ds.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(k.columns)), DCM_Columns);
  check(ds.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(k.bits)), DCM_BitsAllocated);
  check(ds.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(k.stored)), DCM_BitsStored);
  // Bits count from 0, so 12 stored bits have 11 as the highest.
  check(ds.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(k.stored - 1)), DCM_HighBit);
  check(ds.putAndInsertUint16(DCM_PixelRepresentation, 0), DCM_PixelRepresentation);
  put(ds, DCM_NumberOfFrames, std::to_string(k.frames));
  if (k.kind == "xray") {
    // Centre 1900 and width 3200 span about 300 to 3500, from the background level to just above
    // the brightest base level, 3400, in chestXray.
    put(ds, DCM_WindowCenter, "1900");
    put(ds, DCM_WindowWidth, "3200");
    auto pixels = chestXray(k.rows, k.columns);
    check(ds.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())),
          DCM_PixelData);
  } else {
    // Milliseconds a frame: 30 frames of 33 or 24 of 40 make a loop of just under a second.
    put(ds, DCM_FrameTime, k.kind == "echo" ? "33" : "40");
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<std::size_t>(k.frames) * k.rows * k.columns);
    for (int i = 0; i < k.frames; ++i) {
      auto frame = sector(k.rows, k.columns, i, k.frames, k.kind == "echo");
      pixels.insert(pixels.end(), frame.begin(), frame.end());
    }
    check(ds.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())),
          DCM_PixelData);
  }
  return written(file);
}

}  // namespace

// Writes a random 122-bit number in decimal after "2.25.", the root for UIDs made from UUIDs. It
// has at most 37 digits, so the UID stays within 42 characters, below DICOM's limit of 64.
std::string newUID() {
  std::string b = randomBytes(16);
  unsigned __int128 n = 0;
  for (char c : b) n = n << 8 | static_cast<std::uint8_t>(c);
  n &= (static_cast<unsigned __int128>(1) << 122) - 1;
  char digits[40];
  int at = 40;
  // Digits are filled from the end backwards; testing after the first one lets 0 come out as "0",
  // and no leading zero appears.
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  return "2.25." + std::string(digits + at, digits + 40);
}

// Each pixel gets a base level from the shapes it lies in, then noise. Later shapes replace
// earlier ones, so the order of the tests matters: body, lungs, the central column, and last the
// ellipse right of the middle, which covers part of that column.
std::vector<std::uint16_t> chestXray(int rows, int columns) {
  const double H = rows, W = columns;
  PCG g(7, 11);
  Normal normal(g);
  std::vector<std::uint16_t> out(static_cast<std::size_t>(rows) * columns);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      double base = 300;
      if (inEllipse(x, y, 0.5 * W, 0.55 * H, 0.44 * W, 0.5 * H)) {
        base = 2600;
        if (inEllipse(x, y, 0.33 * W, 0.5 * H, 0.15 * W, 0.3 * H) || inEllipse(x, y, 0.67 * W, 0.5 * H, 0.15 * W, 0.3 * H)) {
          base = std::abs(std::sin(y / 26.0)) * 300 + 1100;
          // Bright bands 9 rows thick repeat every 46 rows. The cosine shifts them by up to 18
          // rows at the middle column and by almost none at the sides, which bends them into arcs.
          if (std::fmod(std::cos((x - 0.5 * W) / W * std::numbers::pi) * 18 + y, 46) < 9) base += 700;
        }
        if (std::abs(x - 0.5 * W) < 0.045 * W) base = 3400;
        if (inEllipse(x, y, 0.56 * W, 0.64 * H, 0.13 * W, 0.12 * H)) base = 3000;
      }
      // Noise has a standard deviation of 60; clamping keeps the result within the 12 stored bits
      // declared for this kind.
      double v = std::clamp(base + 60 * normal.next(), 0.0, 4095.0);
      out[static_cast<std::size_t>(y) * columns + x] = static_cast<std::uint16_t>(v);
    }
  }
  return out;
}

// Draws frame i of n as a fan of speckle around a moving shape. The seed depends on i, so the
// speckle changes between frames yet repeats from run to run. n must not be 0.
std::vector<std::uint8_t> sector(int rows, int columns, int i, int n, bool heart) {
  const double H = rows, W = columns;
  PCG g(static_cast<std::uint64_t>(i) + 1, 3);
  // One full sine over n frames, so the last frame leads back smoothly into frame 0.
  const double s = std::sin(2 * std::numbers::pi * i / n);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rows) * columns, 0);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      double r = std::hypot(x - W / 2, y - 10.0);
      double a = std::atan2(x - W / 2, y - 10.0);
      // The fan's apex is at the top middle, 10 rows down, with the angle measured from straight
      // down. Pixels beyond 0.75 radians (about 43 degrees) either side, nearer than 20 or farther
      // than H - 20 stay black.
      if (r < 20 || r > H - 20 || std::abs(a) > 0.75) continue;
      // Speckle fades with depth: 68 to 118 at a distance of 20, but 38 to 88 at 400.
      double v = g.uniform() * 50 + 70 - 0.08 * r;
      if (heart) {
        // A dark disc whose radius swings between about 52 and 88 pixels, inside a bright ring 14
        // pixels thick.
        double r2 = std::hypot(x - W / 2, y - H / 2), R = 70 + 18 * s;
        if (r2 < R) {
          v = 10 + 10 * g.uniform();
        } else if (r2 < R + 14) {
          v = 190 + 40 * g.uniform();
        }
      } else {
        // A dark ellipse in a bright rim that drifts up to 6 rows up and down. The inner one is
        // tested first, so the larger one colours just the rim.
        double cx = W / 2 + 40, cy = 0.55 * H + 6 * s;
        if (inEllipse(x, y, cx, cy, 70, 45)) {
          v = 8 + 8 * g.uniform();
        } else if (inEllipse(x, y, cx, cy, 82, 56)) {
          v = 170 + 50 * g.uniform();
        }
      }
      out[static_cast<std::size_t>(y) * columns + x] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return out;
}

// The title found here becomes the series description of a drawn sample. The ECG branch must come
// before the table, which has no row for it.
std::string Sample(std::string_view kind, std::string_view patientName, std::string_view patientID,
                   std::string_view accession) {
  auto t = std::find_if(sampleTitles.begin(), sampleTitles.end(), [&](const auto& p) { return p.first == kind; });
  if (t == sampleTitles.end()) throw errorf("no sample {}", quote(kind));
  if (kind == "ecg") return sampleECG(patientName, patientID, accession);
  for (const auto& k : kImages)
    if (k.kind == kind) return imageSample(k, t->second, patientName, patientID, accession);
  // Reached when a kind has a title but no row in kImages.
  throw errorf("no sample {}", quote(kind));
}

}  // namespace sv::imaging
