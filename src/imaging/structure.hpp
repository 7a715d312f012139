#pragma once
// How much a file would make the DICOM reader build and hold. DCMTK makes an object of a few
// hundred bytes for every element and item, so a file of nothing but empty items, or a small
// deflated one that inflates to them, would make it hold gigabytes; and it reads a deflated data
// set into memory whole. The file is walked here first, holding nothing but the walk's position.

#include <cstdint>
#include <filesystem>

namespace sv::imaging {

// More than any real object needs (an enhanced multi-frame object of thousands of frames holds
// some tens of thousands), and at a few hundred bytes each still a bounded amount of memory.
inline constexpr std::uint64_t MaxNodes = 500'000;

// A deflated data set is inflated into memory whole by the reader: more than this is refused.
inline constexpr std::uint64_t MaxInflated = 64ull << 20;

// Whether the file holds more than `MaxNodes` elements and items (up to its top-level Pixel Data
// when `toPixelData`), or is deflated into more than `MaxInflated` bytes or breaks off inside its
// deflated part. Past a place where the walk cannot follow the structure, the rest is counted
// as if it held an item every eight bytes.
bool tooManyNodes(const std::filesystem::path& path, bool toPixelData);

}  // namespace sv::imaging
