#pragma once
// A byte stream to a DICOM peer, and the buffered reader the upper layer reads it through. Reads
// and writes fail (sv::Error) at the end of the stream, on an error or past the deadline.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sv::dicomnet {

inline const ErrorKind ErrClosed{"the connection was closed"};
inline const ErrorKind ErrDeadline{"the connection's deadline passed"};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads one or more bytes, at most n.
  virtual std::size_t readSome(char* into, std::size_t n) = 0;
  virtual void write(std::string_view bytes) = 0;
  // One deadline for every later read and write.
  virtual void setDeadline(std::chrono::steady_clock::time_point at) = 0;
  // Ends the stream from another thread: a waiting or later read or write fails.
  virtual void cut() noexcept {}
};

// Reads a connection 4,096 bytes at a time.
class Reader {
 public:
  static constexpr std::size_t Size = 4096;
  explicit Reader(Conn& conn) : conn_(conn) {}
  // Exactly n bytes into `into`.
  void read(char* into, std::size_t n);

 private:
  Conn& conn_;
  char buf_[Size];
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace sv::dicomnet
