#pragma once
// A 128-bit permuted congruential generator with the DXSM output function: cheap, seedable and
// the same sequence on every platform, for the synthetic sample pictures (never for secrets).

#include <cstdint>

namespace sv::imaging {

class PCG {
 public:
  PCG(std::uint64_t hi, std::uint64_t lo) : state_(static_cast<unsigned __int128>(hi) << 64 | lo) {}

  std::uint64_t next() {
    constexpr unsigned __int128 kMul = static_cast<unsigned __int128>(0x2360ed051fc65da4ULL) << 64 | 0x4385df649fccf645ULL;
    constexpr unsigned __int128 kInc = static_cast<unsigned __int128>(0x5851f42d4c957f2dULL) << 64 | 0x14057b7ef767814fULL;
    state_ = state_ * kMul + kInc;
    std::uint64_t hi = static_cast<std::uint64_t>(state_ >> 64), lo = static_cast<std::uint64_t>(state_);
    hi ^= hi >> 32;
    hi *= 0xda942042e4dd58b5ULL;
    hi ^= hi >> 48;
    hi *= lo | 1;
    return hi;
  }

  // Uniform in [0, 1): the low 53 bits over 2^53.
  double uniform() { return static_cast<double>(next() & ((std::uint64_t{1} << 53) - 1)) / 9007199254740992.0; }

 private:
  unsigned __int128 state_;
};

}  // namespace sv::imaging
