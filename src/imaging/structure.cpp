#include "imaging/structure.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include <dcmtk/dcmdata/dctag.h>

namespace sv::imaging {

namespace {

constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
constexpr std::uint32_t kItem = 0xFFFEE000, kItemEnd = 0xFFFEE00D, kSequenceEnd = 0xFFFEE0DD;
constexpr std::uint32_t kPixelData = 0x7FE00010;

struct Stop {};       // the structure broke off, or the file ended
struct TooMany {};    // past the limit

// The file's bytes in order, inflated once the data set is deflated.
class Source {
 public:
  explicit Source(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
  }
  // The file's bytes not yet walked; for a deflated rest that did not end, all of it.
  std::uint64_t left() const { return taken_ >= size_ ? 0 : size_ - taken_; }
  bool inflating() const { return inflating_; }
  ~Source() {
    if (inflating_) inflateEnd(&z_);
  }

  // Whether any byte is left, taking one ahead to know.
  bool more() {
    if (!ahead_) {
      char c;
      if (some(&c, 1) == 0) return false;
      ahead_ = c;
    }
    return true;
  }
  void read(char* into, std::size_t n) {
    if (n > 0 && ahead_) {
      *into++ = *std::exchange(ahead_, std::nullopt);
      --n;
    }
    while (n > 0) {
      std::size_t k = some(into, n);
      if (k == 0) throw Stop{};
      into += k;
      n -= k;
    }
  }
  void skip(std::uint64_t n) {
    if (n > 0 && ahead_) {
      ahead_.reset();
      --n;
    }
    if (!inflating_) {
      // Past the end the next read fails.
      if (!in_.seekg(static_cast<std::streamoff>(n), std::ios::cur)) throw Stop{};
      taken_ += n;
      return;
    }
    char buf[16384];
    while (n > 0) {
      std::size_t k = some(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf)));
      if (k == 0) throw Stop{};
      n -= k;
    }
  }
  // The rest of the file is deflated, beginning with `first` (already read).
  void inflateRest(const char* first, std::size_t n) {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw Stop{};
    inflating_ = true;
    std::memcpy(packed_.data(), first, n);
    z_.next_in = reinterpret_cast<Bytef*>(packed_.data());
    z_.avail_in = static_cast<uInt>(n);
  }

 private:
  std::size_t raw(char* into, std::size_t n) {
    in_.read(into, static_cast<std::streamsize>(n));
    taken_ += static_cast<std::uint64_t>(in_.gcount());
    return static_cast<std::size_t>(in_.gcount());
  }
  std::size_t some(char* into, std::size_t n) {
    if (!inflating_) return raw(into, n);
    z_.next_out = reinterpret_cast<Bytef*>(into);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n) {
      if (z_.avail_in == 0) {
        z_.avail_in = static_cast<uInt>(raw(packed_.data(), packed_.size()));
        z_.next_in = reinterpret_cast<Bytef*>(packed_.data());
        if (z_.avail_in == 0) break;
      }
      int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r != Z_OK) throw Stop{};
    }
    inflated_ += n - z_.avail_out;
    if (inflated_ > MaxInflated) throw TooMany{};
    return n - z_.avail_out;
  }

  std::ifstream in_;
  std::uint64_t size_ = 0, taken_ = 0;
  bool inflating_ = false, ended_ = false;
  std::uint64_t inflated_ = 0;
  std::optional<char> ahead_;
  z_stream z_{};
  std::array<char, 16384> packed_{};
};

class Walk {
 public:
  Walk(Source& in, bool toPixelData) : in_(in), toPixelData_(toPixelData) {}

  // The meta group (explicit little endian), then the data set in its transfer syntax.
  void file() {
    char head[132];
    in_.read(head, sizeof head);
    if (std::string_view(head + 128, 4) != "DICM") throw Stop{};  // left to the reader
    std::string syntax;
    // The meta group ends where its group length says, as the reader takes it, whatever tags it
    // holds; without one, at the first tag of another group.
    std::optional<std::uint64_t> metaEnd;
    for (;;) {
      if (metaEnd && at_ >= *metaEnd) break;
      readTag();
      if (!metaEnd && u16(raw_) != 0x0002) break;  // the data set's first tag, kept for it
      std::uint32_t tag = takeTag(), len = header(tag, true);
      if (tag == 0x00020000 && len == 4 && !metaEnd) {
        char v[4];
        in_.read(v, 4);
        at_ += 4;
        metaEnd = at_ + u32(v);
        continue;
      }
      if (len == kUndefined) throw Stop{};
      if (tag == 0x00020010 && len < 256) {
        syntax.resize(len);
        in_.read(syntax.data(), len);
        while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) syntax.pop_back();
        at_ += len;
      } else {
        skip(len);
      }
    }
    explicit_ = syntax != "1.2.840.10008.1.2";
    big_ = syntax == "1.2.840.10008.1.2.2";
    if (syntax == "1.2.840.10008.1.2.1.99") {
      // Bytes taken for the data set's first tag begin the deflated part.
      in_.inflateRest(raw_, pending_ ? 4 : 0);
      if (pending_) at_ -= 4;
      pending_ = false;
    }
    dataSet(0, true, true, explicit_);
  }

  std::uint64_t nodes() const { return nodes_; }

 private:
  std::uint16_t u16(const char* p) const {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(big_ ? b[0] << 8 | b[1] : b[1] << 8 | b[0]);
  }
  std::uint32_t u32(const char* p) const {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return big_ ? std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]
                : std::uint32_t(b[3]) << 24 | b[2] << 16 | b[1] << 8 | b[0];
  }
  void readTag() {
    in_.read(raw_, 4);
    at_ += 4;
    pending_ = true;
    if (++nodes_ > MaxNodes) throw TooMany{};
  }
  std::uint32_t takeTag() {
    pending_ = false;
    return std::uint32_t(u16(raw_)) << 16 | u16(raw_ + 2);
  }
  std::uint32_t tagAt() {
    if (!pending_) readTag();
    return takeTag();
  }
  // Reads the rest of an element's header; its length. `sequence` says whether its value is one.
  std::uint32_t header(std::uint32_t tag, bool explicitVR, bool* sequence = nullptr) {
    char b[4];
    std::uint32_t len;
    bool sq = false;
    if ((tag >> 16) == 0xFFFE || !explicitVR) {
      in_.read(b, 4);
      at_ += 4;
      len = u32(b);
      sq = (tag >> 16) != 0xFFFE && DcmTag(DcmTagKey(tag >> 16, tag & 0xFFFF)).getEVR() == EVR_SQ;
    } else {
      in_.read(b, 2);
      at_ += 2;
      std::string_view vr(b, 2);
      static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV"};
      if (std::find(std::begin(kLong), std::end(kLong), vr) != std::end(kLong)) {
        in_.read(b, 4);  // two reserved bytes, then the first two of the length
        char rest[2];
        in_.read(rest, 2);
        at_ += 6;
        char l[4] = {b[2], b[3], rest[0], rest[1]};
        len = u32(l);
      } else {
        in_.read(b + 2, 2);
        at_ += 2;
        len = u16(b + 2);
      }
      sq = vr == "SQ";
    }
    if (sequence) *sequence = sq;
    return len;
  }
  void skip(std::uint32_t len) {
    in_.skip(len);
    at_ += len;
  }

  // Elements up to `end` (a defined length) or up to the item's end (undefined).
  void dataSet(std::uint64_t end, bool undefined, bool top, bool explicitVR) {
    while (undefined || at_ < end) {
      if (top && !pending_ && !in_.more()) return;  // the file ends between elements
      std::uint32_t tag = tagAt();
      if (tag == kItemEnd || tag == kSequenceEnd) {
        header(tag, explicitVR);
        if (undefined && !top) return;
        continue;
      }
      if (top && toPixelData_ && tag == kPixelData) return;
      bool sq = false;
      std::uint32_t len = header(tag, explicitVR, &sq);
      if (tag == kPixelData && len == kUndefined) {
        fragments();
      } else if (len == kUndefined) {
        // A sequence, or a value of unknown representation read as an implicit one.
        sequence(0, true, explicitVR && sq);
      } else if (sq) {
        sequence(at_ + len, false, explicitVR);
      } else {
        skip(len);
      }
    }
  }
  void sequence(std::uint64_t end, bool undefined, bool explicitVR) {
    while (undefined || at_ < end) {
      std::uint32_t tag = tagAt();
      std::uint32_t len = header(tag, explicitVR);
      if (tag == kSequenceEnd) return;
      if (tag != kItem) throw Stop{};
      dataSet(len == kUndefined ? 0 : at_ + len, len == kUndefined, false, explicitVR);
    }
  }
  void fragments() {
    for (;;) {
      std::uint32_t tag = tagAt();
      std::uint32_t len = header(tag, true);
      if (tag == kSequenceEnd) return;
      if (tag != kItem || len == kUndefined) throw Stop{};
      skip(len);
    }
  }

  Source& in_;
  bool toPixelData_;
  bool explicit_ = true, big_ = false;
  std::uint64_t at_ = 0, nodes_ = 0;
  char raw_[4] = {};     // the last tag's bytes
  bool pending_ = false;  // read but not yet taken
};

}  // namespace

bool tooManyNodes(const std::filesystem::path& path, bool toPixelData) {
  Source in(path);
  Walk walk(in, toPixelData);
  try {
    walk.file();
  } catch (const TooMany&) {
    return true;
  } catch (const Stop&) {
    // Where the walk broke off, the reader may still go on: the rest could hold an item every
    // eight bytes. A deflated data set is read into memory whole, values declared past its end
    // included, so one that breaks off is refused.
    return in.inflating() || walk.nodes() + in.left() / 8 > MaxNodes;
  }
  return false;
}

}  // namespace sv::imaging
