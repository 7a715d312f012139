#pragma once
// A ZIP archive written front to back into a sink, never seeking and never holding an entry:
// stored (uncompressed) entries, each followed by its data descriptor once its CRC-32 is known,
// and ZIP64 records once an entry, an offset or the count of entries passes the classic limits.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

class ZipWriter {
 public:
  using Put = std::function<void(std::string_view)>;
  // `zip64` writes every entry and the end with ZIP64 records, whatever their sizes.
  explicit ZipWriter(Put put, bool zip64 = false);

  // Starts an entry of about `size` bytes (it decides the entry's ZIP64 form); a name in UTF-8.
  void begin(std::string_view name, std::uint64_t size);
  void write(std::string_view bytes);
  // Ends the entry; throws when an entry in the classic form grew past 4 GiB.
  void end();
  // The central directory and the end records.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint64_t offset = 0, size = 0;
    std::uint32_t crc = 0;
    bool zip64 = false;
  };
  void emit(std::string_view bytes);
  Put put_;
  bool force_;
  std::uint64_t at_ = 0;
  std::uint16_t time_ = 0, date_ = 0;
  std::vector<Entry> entries_;
  Entry current_;
};

}  // namespace sv
