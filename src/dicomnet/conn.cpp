#include "dicomnet/conn.hpp"

#include <algorithm>
#include <cstring>

namespace sv::dicomnet {

void Reader::read(char* into, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      // A large read goes straight into its place; the buffer serves the small ones.
      if (n >= Size) {
        std::size_t got = conn_.readSome(into, n);
        into += got;
        n -= got;
        continue;
      }
      pos_ = 0;
      end_ = conn_.readSome(buf_, Size);
    }
    std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(into, buf_ + pos_, take);
    pos_ += take;
    into += take;
    n -= take;
  }
}

}  // namespace sv::dicomnet
