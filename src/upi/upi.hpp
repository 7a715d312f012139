#pragma once
// UPI payments by QR code: the clinic's UPI ID, the payment link of the UPI deep-link scheme, and
// that link drawn as a QR code in SVG for the screen and the printed slip. No state but the
// compiled ID pattern; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "domain/money.hpp"

namespace sv::upi {

// The text holds more than a QR code can: a refusal (answered 400) with this sentence.
inline const ErrorKind ErrTooLong{"that text is too long for a QR code"};

// Whether the text, trimmed of surrounding white space, is a UPI ID: 2 to 256 of letters, digits,
// ".", "_" and "-", then "@" and a handle of a letter followed by 1 to 64 letters, digits, "." or "-".
bool ValidID(std::string_view id);

// The payment link "upi://pay?pa=<id>&pn=<payee>&am=<rupees.paise>&cu=INR&tn=<note>": the ID and
// the payee trimmed, the payee and the note (not trimmed) query-escaped. The ID goes unescaped,
// so one that is not a UPI ID is an error rather than a parameter of its own; so is an amount
// that is not above 0.
std::string Link(std::string_view id, std::string_view payee, Paise amount, std::string_view note);

// A QR code's modules, true for dark: rows from the top, columns from the left, no quiet zone.
using Matrix = std::vector<std::vector<bool>>;

// The text as a QR code at error-correction level M in the smallest version that holds it.
// Throws ErrTooLong when it does not fit in any.
Matrix Modules(std::string_view text);

// The text's QR code as one line of SVG: a white square of the code and a 4-module quiet zone
// on each side, and one black path of a unit square per dark module. No size of its own: it
// scales to its box.
std::string SVG(std::string_view text);

}  // namespace sv::upi
