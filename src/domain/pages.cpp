/*
 * Holds the fixed table of page kinds and finds entries by exact key. The table is static, so
 * returned spans and pointers stay valid while the program runs.
 */
#include "domain/pages.hpp"

#include <array>

namespace sv {

namespace {
constexpr std::array<PageKind, 4> Kinds{{
    {"slip", "Slips — tokens, bills, receipts", 80, 0},
    {"a4", "A4 — bills, reports, registers", 210, 297},
    {"a5", "A5 — prescriptions, certificates", 148, 210},
    {"label", "Labels — samples, wristbands", 50, 25},
}};
}  // namespace

std::span<const PageKind> pageKinds() { return Kinds; }

const PageKind* findPageKind(std::string_view key) {
  for (const auto& k : Kinds)
    if (k.key == key) return &k;
  return nullptr;
}

}  // namespace sv
