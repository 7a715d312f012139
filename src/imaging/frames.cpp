#include "imaging/frames.hpp"

#include <strings.h>

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <limits>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <jpeglib.h>
#include <jerror.h>

#include "imaging/ecg.hpp"
#include "imaging/picture.hpp"
#include "imaging/structure.hpp"

namespace sv::imaging {

namespace {

// The most one frame may hold while it is drawn: 4 bytes a pixel of the largest picture.
constexpr std::uint64_t MaxFrameBytes = static_cast<std::uint64_t>(images::MaxPixels) * 4;

bool tooLarge(long long w, long long h) {
  return w > images::MaxSide || h > images::MaxSide || w * h > images::MaxPixels;
}

// One native frame as the file holds it. 1-bit frames are packed one after another with no
// padding, so a frame may begin inside a byte: `skip` is the number of bits before it there.
struct Native {
  int rows = 0, columns = 0, samples = 1, bits = 8, skip = 0;
  std::vector<std::uint8_t> bytes;

  // The s-th sample of pixel p, unsigned, of the allocated width.
  std::uint32_t sample(std::size_t p, int s) const {
    std::size_t i = p * samples + s;
    switch (bits) {
      case 1: i += skip; return bytes[i / 8] >> (i % 8) & 1;
      case 8: return bytes[i];
      case 16: return static_cast<std::uint32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
      default:
        return static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    }
  }
};

images::Image picture(const Native& f, double centre, double width, bool inverted) {
  if (f.rows <= 0 || f.columns <= 0) throw Error(ErrCannotShow);
  images::Image out{f.columns, f.rows, std::vector<std::uint8_t>(static_cast<std::size_t>(f.rows) * f.columns * 4, 255)};
  const std::size_t n = static_cast<std::size_t>(f.rows) * f.columns;
  if (f.samples >= 3) {
    for (std::size_t p = 0; p < n; ++p)
      for (int c = 0; c < 3; ++c) out.pixels[p * 4 + c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.sample(p, c), 255));
    return out;
  }
  double low, high;
  if (width > 0) {
    low = centre - 0.5 * width;
    high = centre + 0.5 * width;
  } else {
    low = std::numeric_limits<double>::max();
    high = -low;
    for (std::size_t p = 0; p < n; ++p) {
      double v = f.sample(p, 0);
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  if (!(low < high)) high = low + 1;
  for (std::size_t p = 0; p < n; ++p) {
    double v = (f.sample(p, 0) - low) / (high - low) * 255;
    if (inverted) v = 255 - v;
    auto g = static_cast<std::uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0));
    out.pixels[p * 4] = out.pixels[p * 4 + 1] = out.pixels[p * 4 + 2] = g;
  }
  return out;
}

struct JpegFail {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

// A JPEG frame decoded as it is, its size checked from the header before any decoding.
images::Image decodeJPEG(const std::uint8_t* data, std::size_t size) {
  jpeg_decompress_struct cinfo{};
  JpegFail fail;
  cinfo.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1); };
  fail.mgr.output_message = [](j_common_ptr) {};
  // libjpeg warns of corrupt or missing data and fills the gap with grey; such a picture would
  // look whole, so it is refused. Warnings about the header's extras do not touch the pixels.
  fail.mgr.emit_message = [](j_common_ptr c, int level) {
    int code = c->err->msg_code;
    if (level < 0 && code != JWRN_JFIF_MAJOR && code != JWRN_ADOBE_XFORM && code != JWRN_BOGUS_ICC)
      std::longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1);
  };
  images::Image out;
  std::vector<JSAMPLE> row;
  if (setjmp(fail.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw Error(ErrCannotShow);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (tooLarge(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    throw Error(ErrCannotShow);
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 255);
  row.resize(static_cast<std::size_t>(out.width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    std::size_t y = cinfo.output_scanline;
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c) out.pixels[(y * out.width + x) * 4 + c] = row[static_cast<std::size_t>(x) * 3 + c];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// The k-th fragment of the pixel sequence (item k + 1: item 0 is the offset table).
DcmPixelItem* fragment(DcmPixelSequence& seq, unsigned long k) {
  DcmPixelItem* item = nullptr;
  if (seq.getItem(item, k + 1).bad() || !item) throw Error(ErrCannotShow);
  return item;
}

bool beginsJPEG(DcmPixelItem& item) {
  Uint8 soi[2] = {0, 0};
  return item.getLength() >= 2 && item.getPartialValue(soi, 0, 2).good() && soi[0] == 0xFF && soi[1] == 0xD8;
}

// The fragments [first, last) of each of the first `wanted` of the object's `frames` frames. The
// offset table is trusted only when it has one entry a frame, each naming in order where a
// fragment begins. Without it a single frame takes every fragment, equal counts give a fragment a
// frame, and otherwise a frame begins at each fragment that begins a JPEG stream. A frame that
// cannot be found is left out of the list.
std::vector<std::pair<unsigned long, unsigned long>> frameFragments(DcmPixelSequence& seq, long long frames,
                                                                    long long wanted) {
  std::vector<std::pair<unsigned long, unsigned long>> found;
  const unsigned long count = seq.card() > 0 ? seq.card() - 1 : 0;
  wanted = std::min<long long>({wanted, frames, static_cast<long long>(count)});
  if (wanted <= 0) return found;

  std::vector<unsigned long> starts;
  DcmPixelItem* table = nullptr;
  if (seq.getItem(table, 0).good() && table && table->getLength() / 4 == static_cast<std::uint64_t>(frames) &&
      table->getLength() % 4 == 0) {
    // Only the entries needed are read: the table may be as long as the file.
    const auto entries = static_cast<std::size_t>(std::min(frames, wanted + 1));
    std::vector<Uint8> raw(entries * 4);
    if (table->getPartialValue(raw.data(), 0, static_cast<Uint32>(raw.size())).good()) {
      std::uint64_t begins = 0;  // where fragment k's item begins, counted from the first fragment's
      unsigned long k = 0;
      for (std::size_t e = 0; e < entries; ++e) {
        const std::uint64_t offset = raw[4 * e] | raw[4 * e + 1] << 8 | raw[4 * e + 2] << 16 |
                                     static_cast<std::uint64_t>(raw[4 * e + 3]) << 24;
        while (k < count && begins < offset) begins += 8 + fragment(seq, k++)->getLength();
        if (k >= count || begins != offset || (!starts.empty() && k <= starts.back())) break;
        starts.push_back(k);
      }
      if (starts.size() != entries) starts.clear();
    }
  }
  if (starts.empty()) {
    if (frames == 1) {
      starts = {0};
    } else if (static_cast<long long>(count) == frames) {
      for (unsigned long k = 0; k <= static_cast<unsigned long>(wanted) && k < count; ++k) starts.push_back(k);
    } else {
      for (unsigned long k = 0; k < count && starts.size() <= static_cast<std::size_t>(wanted); ++k)
        if (beginsJPEG(*fragment(seq, k))) starts.push_back(k);
      if (!starts.empty() && starts[0] != 0) starts.clear();  // the first fragment must begin a frame
    }
  }
  for (std::size_t i = 0; i < starts.size() && static_cast<long long>(i) < wanted; ++i)
    found.emplace_back(starts[i], i + 1 < starts.size() ? starts[i + 1] : count);
  return found;
}

// Draws up to `most` pictures, each handed to `each` as it is made; the count drawn.
long long draw(DcmDataset& ds, const Info& info, int limit, int most, double centre, double width,
               const std::function<void(images::Image&&)>& each) {
  auto cannot = [&] { return Error(ErrCannotShow); };
  long long drawn = 0;

  DcmElement* pixels = nullptr;
  if (ds.findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) {
    auto w = readWaveform(ds);
    if (!w || most < 1) throw cannot();
    each(shrink(drawECG(*w), std::max(limit, 1300)));
    return 1;
  }
  if (width <= 0) {
    centre = info.WindowCenter;
    width = info.WindowWidth;
  }
  bool inverted = strcasecmp(info.Photometric.c_str(), "MONOCHROME1") == 0;
  DcmXfer xfer(ds.getOriginalXfer());

  if (!xfer.isEncapsulated()) {
    Native f;
    f.rows = static_cast<int>(info.Rows);
    f.columns = static_cast<int>(info.Columns);
    long long spp = num(ds, 0x00280002), bits = num(ds, 0x00280100);
    f.samples = spp > 0 ? static_cast<int>(spp) : 1;
    f.bits = static_cast<int>(bits);
    if (f.rows <= 0 || f.columns <= 0 || f.samples > 4 || (bits != 1 && bits != 8 && bits != 16 && bits != 32) ||
        tooLarge(f.columns, f.rows))
      throw cannot();
    const std::uint64_t frameBits = static_cast<std::uint64_t>(f.rows) * f.columns * f.samples * f.bits;
    // At most 4 bytes a pixel of the largest picture: a frame is held whole while it is drawn.
    if (frameBits > static_cast<std::uint64_t>(MaxFrameBytes) * 8) throw cannot();
    for (long long i = 0; i < info.Frames && drawn < most; ++i) {
      // Each frame is read from the file by itself; a frame the pixel data does not hold fails.
      const std::uint64_t first = static_cast<std::uint64_t>(i) * frameBits;
      const std::uint64_t from = first / 8, to = (first + frameBits + 7) / 8;
      if (to > pixels->getLength()) throw cannot();
      f.skip = static_cast<int>(first % 8);
      f.bytes.resize(to - from);
      if (pixels->getPartialValue(f.bytes.data(), static_cast<Uint32>(from), static_cast<Uint32>(to - from), nullptr,
                                  EBO_LittleEndian)
              .bad())
        throw cannot();
      each(shrink(picture(f, centre, width, inverted), limit));
      ++drawn;
    }
  } else {
    E_TransferSyntax ts = xfer.getXfer();
    if (ts != EXS_JPEGProcess1 && ts != EXS_JPEGProcess2_4) throw cannot();
    DcmPixelSequence* seq = nullptr;
    auto* pd = dynamic_cast<DcmPixelData*>(pixels);
    if (!pd || pd->getEncapsulatedRepresentation(ts, nullptr, seq).bad() || !seq) throw cannot();
    const auto frames = frameFragments(*seq, info.Frames, most);
    // A frame the pixel data does not hold fails, as a native one does.
    if (static_cast<long long>(frames.size()) < std::min(info.Frames, static_cast<long long>(most))) throw cannot();
    std::vector<std::uint8_t> bytes;
    for (const auto& [from, to] : frames) {
      // A frame's fragments are copied from the file one after another into one stream.
      std::uint64_t size = 0;
      for (unsigned long k = from; k < to; ++k) size += fragment(*seq, k)->getLength();
      if (size > MaxFrameBytes) throw cannot();
      bytes.resize(size);
      std::size_t at = 0;
      for (unsigned long k = from; k < to; ++k) {
        DcmPixelItem* item = fragment(*seq, k);
        if (item->getLength() && item->getPartialValue(bytes.data() + at, 0, item->getLength()).bad()) throw cannot();
        at += item->getLength();
      }
      each(shrink(decodeJPEG(bytes.data(), bytes.size()), limit));
      ++drawn;
    }
  }
  if (drawn == 0) throw cannot();
  return drawn;
}

}  // namespace

Shown Frames(const std::filesystem::path& path, int limit, int most, double centre, double width,
             const std::function<void(images::Image&&)>& each) {
  Shown shown;
  // A structure the reader would need gigabytes to hold is kept as it came, unread.
  if (tooManyNodes(path, false)) {
    shown.error = Error(ErrCannotShow);
    return shown;
  }
  DcmFileFormat file;
  OFCondition c = file.loadFile(path.c_str());
  // A value declared past the end of the file is refused by DCMTK before it is held: the
  // object is kept as it came but cannot be drawn. Anything else that does not parse is no DICOM.
  if (c == EC_StreamNotifyClient) {
    shown.error = Error(ErrCannotShow);
    return shown;
  }
  if (c.bad()) {
    shown.error = Error(ErrNotDICOM, fmt::format("{}: {}", ErrNotDICOM.text, c.text()));
    return shown;
  }
  shown.info = infoOf(*file.getMetaInfo(), *file.getDataset());
  try {
    draw(*file.getDataset(), shown.info, limit, most, centre, width, each);
  } catch (const Error& e) {
    shown.error = e;
  }
  return shown;
}

Shown Frames(const std::filesystem::path& path, int limit, int most, double centre, double width) {
  std::vector<images::Image> pictures;
  auto shown = Frames(path, limit, most, centre, width, [&](images::Image&& p) { pictures.push_back(std::move(p)); });
  if (!shown.error) shown.pictures = std::move(pictures);
  return shown;
}

}  // namespace sv::imaging
