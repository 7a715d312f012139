#pragma once
// A request body kept on disk rather than in memory: an unnamed temporary file, so that it is
// gone when its last holder closes it, however the request ends (a crash included). And an
// answer built whole before it is sent, continued in such a file once it grows large.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "http/message.hpp"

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

// An answer written in full before its first byte is sent, for a file that must never reach a
// client cut short: held in memory up to `inMemory` bytes, then continued in an unnamed temporary
// file in `dir`. A write that cannot be kept (no file could be made, the disk is full) fails the
// stream, and the answer is dropped with this object.
class AnswerFile {
 public:
  explicit AnswerFile(std::filesystem::path dir, std::size_t inMemory = std::size_t(4) << 20);
  ~AnswerFile();
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;

  std::ostream& out() { return out_; }
  // Gives everything written to the response with the status: from memory as one body, from the
  // file as a stream of known length. Throws when the last of it cannot be kept.
  void send(Response& res, int status);

 private:
  class Sink;
  std::unique_ptr<Sink> sink_;
  std::ostream out_;
};

}  // namespace sv::http
