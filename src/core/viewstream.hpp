#pragma once
// Bytes already in memory read as a stream, without a copy (an upload held in the request, a drawn
// document), for code that takes a stream so that it can also take a file.

#include <istream>
#include <streambuf>
#include <string_view>

namespace sv {

class ViewStream final : public std::istream {
 public:
  explicit ViewStream(std::string_view bytes) : std::istream(nullptr), buffer_(bytes) { rdbuf(&buffer_); }

 private:
  struct Buffer final : std::streambuf {
    explicit Buffer(std::string_view bytes) {
      char* p = const_cast<char*>(bytes.data());  // only read: the get area never writes
      setg(p, p, p + bytes.size());
    }
  };
  Buffer buffer_;
};

}  // namespace sv
