#pragma once
// The kinds of page a clinic chooses a printer for, the test page that shows whether a printer
// and its paper agree, and the card sheet that puts a card image on an A4 page.

#include <array>
#include <string_view>

#include "core/time.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf {

struct PageKind {
  std::string_view key;  // also names the setting of its printer: "printer." and the key
  std::string_view label;
  double width = 0, height = 0;  // mm; a height of 0 is a roll of unlimited length
};

inline constexpr std::array<PageKind, 4> pageKinds{{
    {"slip", "Slips — tokens, bills, receipts", 80, 0},
    {"a4", "A4 — bills, reports, registers", 210, 297},
    {"a5", "A5 — prescriptions, certificates", 148, 210},
    {"label", "Labels — samples, wristbands", 50, 25},
}};

// The kind of the key, or nullptr.
const PageKind* pageKind(std::string_view key);

// The test page of a kind, "test-page-<kind>.pdf", stamped with the time `now`. Throws the
// refusal `no such kind of page: "<kind>"` for a kind not in pageKinds, or "rendering the
// document: ..." when writing fails.
Doc TestPage(std::string_view kind, std::string_view clinicName, std::string_view printerName,
             Time now = SystemClock().now());

// The card image on an A4 page under the file name. The content type is "image/png",
// "image/jpeg" or "image/jpg"; any other is refused as `a card as "<type>" cannot go on a page`.
// Bytes that do not decode as that format throw "reading the card: " and the reason.
Doc CardSheet(std::string_view bytes, std::string_view contentType, std::string filename);

}  // namespace sv::pdf
