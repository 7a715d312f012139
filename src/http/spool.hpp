#pragma once
// A request body kept on disk rather than in memory: an unnamed temporary file, so that it is
// gone when its last holder closes it, however the request ends (a crash included).

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string_view>

namespace sv::http {

class BodyFile {
 public:
  // A new empty file in `dir`; throws when it cannot be made.
  static std::shared_ptr<BodyFile> create(const std::filesystem::path& dir);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Appends the bytes; false when the disk did not take them all.
  bool append(std::string_view bytes);
  std::uint64_t size() const noexcept { return size_; }
  // Up to `n` bytes from `offset`; fewer only at the end of the file. Throws on a read error.
  std::size_t readAt(char* out, std::size_t n, std::uint64_t offset) const;
  // A stream over [offset, offset + length) of the file; it keeps the file open.
  static std::unique_ptr<std::istream> open(std::shared_ptr<const BodyFile> file, std::uint64_t offset,
                                            std::uint64_t length);

 private:
  explicit BodyFile(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

}  // namespace sv::http
