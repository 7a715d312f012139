#pragma once
// The kinds of page the clinic prints, by key. The same keys name the settings that hold each
// kind's printer ("printer." followed by the key), and the test page is drawn to each kind's size.

#include <span>
#include <string_view>

namespace sv {

struct PageKind {
  std::string_view key;
  std::string_view label;
  double widthMM = 0;
  double heightMM = 0;  // 0 for a roll of unlimited length
};

// slip, a4, a5 and label, in that order.
std::span<const PageKind> pageKinds();

// The kind with the key, or nullptr.
const PageKind* findPageKind(std::string_view key);

}  // namespace sv
