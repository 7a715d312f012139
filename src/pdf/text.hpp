#pragma once
// Text helpers of the PDF documents: file names, short cells, joined parts, grapheme clusters.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sv::pdf {

// The parts that are not blank, unchanged and in order, joined by the separator.
std::string joinNonEmpty(std::string_view separator, std::initializer_list<std::string_view> parts);
template <typename... P>
std::string joinNonEmpty(std::string_view separator, const P&... parts) {
  return joinNonEmpty(separator, {std::string_view(parts)...});
}

// The text when it has at most n characters; otherwise what comes before the (n-1)th character,
// moved back to a grapheme-cluster boundary so that no conjunct is split, trimmed, and "…".
std::string trim(std::string_view text, std::size_t n);

// A file name's variable part: spaces and slashes become "-"; an empty text is "receipt".
std::string safe(std::string_view text);

// The text in capitals, and in small letters.
std::string upper(std::string_view text);
std::string lower(std::string_view text);

// The text as valid UTF-8 that cairo draws: a malformed sequence, a NUL or a noncharacter
// becomes U+FFFD.
std::string validUTF8(std::string_view text);

// The byte offsets where the grapheme clusters of valid UTF-8 text begin, and its length last; a
// conjunct of an Indian script is one cluster.
std::vector<std::size_t> clusterBounds(std::string_view text);

}  // namespace sv::pdf
