/*
 * Checks a typed Aadhaar number: normaliseAadhaar strips separators and tests length and first
 * digit, then verhoeffHolds runs the checksum over the digits.
 */
#include "modules/identity/abha.hpp"

#include <cstdint>

namespace sv::service {

namespace {

// The Verhoeff scheme: multiplication in the dihedral group D5 and the position permutation.
constexpr std::uint8_t kD[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
// The row is the digit's place from the right, modulo 8.
constexpr std::uint8_t kP[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};

// Reads from the right, check digit first; the digits hold when c ends at 0. For 2363, c goes 3,
// 1, 4, 0.
bool verhoeffHolds(std::string_view digits) {
  int c = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) c = kD[c][kP[i % 8][digits[digits.size() - 1 - i] - '0']];
  return c == 0;
}

}  // namespace

std::string normaliseAadhaar(std::string_view text) {
  std::string digits;
  for (char ch : text) {
    if (ch == ' ' || ch == '-') continue;
    // A thirteenth digit is refused here.
    if (ch < '0' || ch > '9' || digits.size() == 12) throw refuse(ErrNotAadhaar, 400);
    digits.push_back(ch);
  }
  // Empty is accepted, as the number is optional.
  if (digits.empty()) return digits;
  if (digits.size() != 12 || digits[0] == '0' || digits[0] == '1' || !verhoeffHolds(digits))
    throw refuse(ErrNotAadhaar, 400);
  return digits;
}

}  // namespace sv::service
