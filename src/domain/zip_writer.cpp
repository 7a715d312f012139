/*
 * Emits an archive strictly forwards through a caller-supplied sink, so sizes and CRCs follow each
 * entry's data instead of being patched into its header. The required order is begin, then write
 * as often as needed, then end for each entry, and finish once after the last. A running byte
 * count supplies the offsets, and the entries collected by end become the central directory that
 * finish writes.
 */
#include "domain/zip_writer.hpp"

#include <zlib.h>

#include <ctime>

#include "core/error.hpp"

namespace sv {

namespace {

// In a 32-bit field this value sends the reader to the ZIP64 extra field or record, so a real size
// or offset equal to it must take the ZIP64 form too.
constexpr std::uint32_t Masked = 0xFFFFFFFF;
constexpr std::uint16_t Needed = 20, Needed64 = 45;
// Data descriptor follows; names are UTF-8.
constexpr std::uint16_t Flags = 0x0008 | 0x0800;

// Low byte first whatever the host's byte order: 0x04034b50 in 4 bytes comes out as 50 4B 03 04.
void le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

ZipWriter::ZipWriter(Put put, bool zip64) : put_(std::move(put)), force_(zip64) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Seconds are kept in steps of two: 13:45:30 packs as 13, 45 and 15.
  time_ = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  // Years count from 1980, so an earlier clock is clamped to keep the year field from going
  // negative.
  date_ = static_cast<std::uint16_t>(((std::max(t.tm_year, 80) - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

// All output must pass through here, since at_ is the source of every offset recorded later.
void ZipWriter::emit(std::string_view bytes) {
  put_(bytes);
  at_ += bytes.size();
}

void ZipWriter::begin(std::string_view name, std::uint64_t size) {
  // The offset is taken before the header is emitted, so it points at the header itself.
  current_ = {std::string(name), at_, 0, static_cast<std::uint32_t>(crc32(0, nullptr, 0)),
              force_ || size >= Masked};
  std::string h;
  le(h, 0x04034b50, 4);
  le(h, current_.zip64 ? Needed64 : Needed, 2);
  le(h, Flags, 2);
  le(h, 0, 2);  // stored
  le(h, time_, 2);
  le(h, date_, 2);
  le(h, 0, 4);  // the CRC and sizes are in the descriptor
  le(h, current_.zip64 ? Masked : 0, 4);
  le(h, current_.zip64 ? Masked : 0, 4);
  le(h, current_.name.size(), 2);
  // 20 is the 4-byte extra header plus two 8-byte sizes.
  le(h, current_.zip64 ? 20 : 0, 2);
  h += current_.name;
  if (current_.zip64) {
    le(h, 0x0001, 2);
    le(h, 16, 2);
    le(h, 0, 8);
    le(h, 0, 8);
  }
  emit(h);
}

void ZipWriter::write(std::string_view bytes) {
  // zlib's length is 32 bits wide: in steps that fit it.
  for (std::string_view rest = bytes; !rest.empty();) {
    auto n = std::min<std::size_t>(rest.size(), 1u << 30);
    current_.crc = static_cast<std::uint32_t>(
        crc32(current_.crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n)));
    rest.remove_prefix(n);
  }
  current_.size += bytes.size();
  emit(bytes);
}

void ZipWriter::end() {
  // Checked before the descriptor, whose classic size fields hold only 4 bytes.
  if (!current_.zip64 && current_.size >= Masked) throw Error("a ZIP entry grew past 4 GiB");
  std::string d;
  le(d, 0x08074b50, 4);
  le(d, current_.crc, 4);
  le(d, current_.size, current_.zip64 ? 8 : 4);
  le(d, current_.size, current_.zip64 ? 8 : 4);
  emit(d);
  entries_.push_back(std::move(current_));
}

void ZipWriter::finish() {
  const std::uint64_t cdStart = at_;
  for (const auto& e : entries_) {
    // Separate from the entry's own form: a small entry that starts beyond 4 GiB needs only its
    // offset widened.
    const bool bigOffset = force_ || e.offset >= Masked;
    std::string extra;
    if (e.zip64) le(extra, e.size, 8), le(extra, e.size, 8);
    if (bigOffset) le(extra, e.offset, 8);
    std::string h;
    le(h, 0x02014b50, 4);
    le(h, (3 << 8) | Needed64, 2);  // made on Unix
    le(h, e.zip64 || bigOffset ? Needed64 : Needed, 2);
    le(h, Flags, 2);
    le(h, 0, 2);
    le(h, time_, 2);
    le(h, date_, 2);
    le(h, e.crc, 4);
    le(h, e.zip64 ? Masked : e.size, 4);
    le(h, e.zip64 ? Masked : e.size, 4);
    le(h, e.name.size(), 2);
    le(h, extra.empty() ? 0 : extra.size() + 4, 2);
    le(h, 0, 2);  // comment
    le(h, 0, 2);  // disk
    le(h, 0, 2);  // internal attributes
    le(h, std::uint64_t(0100644) << 16, 4);
    le(h, bigOffset ? Masked : e.offset, 4);
    h += e.name;
    if (!extra.empty()) {
      le(h, 0x0001, 2);
      le(h, extra.size(), 2);
      h += extra;
    }
    emit(h);
  }
  const std::uint64_t cdSize = at_ - cdStart, count = entries_.size();
  const bool zip64 = force_ || count >= 0xFFFF || cdStart >= Masked || cdSize >= Masked;
  std::string end;
  if (zip64) {
    const std::uint64_t recordAt = at_;
    le(end, 0x06064b50, 4);
    // The record's length after this field: 2 + 2 + 4 + 4 + 4 × 8 = 44.
    le(end, 44, 8);
    le(end, (3 << 8) | Needed64, 2);
    le(end, Needed64, 2);
    le(end, 0, 4);
    le(end, 0, 4);
    le(end, count, 8);
    le(end, count, 8);
    le(end, cdSize, 8);
    le(end, cdStart, 8);
    le(end, 0x07064b50, 4);
    le(end, 0, 4);
    le(end, recordAt, 8);
    le(end, 1, 4);
  }
  le(end, 0x06054b50, 4);
  le(end, 0, 2);
  le(end, 0, 2);
  le(end, zip64 ? 0xFFFF : count, 2);
  le(end, zip64 ? 0xFFFF : count, 2);
  le(end, zip64 ? Masked : cdSize, 4);
  le(end, zip64 ? Masked : cdStart, 4);
  le(end, 0, 2);
  emit(end);
}

}  // namespace sv
