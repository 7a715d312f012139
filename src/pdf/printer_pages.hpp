#pragma once
// The kinds of page a clinic chooses a printer for, the test page that shows whether a printer
// and its paper agree, and the card sheet that puts a card image on an A4 page.

#include <string_view>

#include "core/time.hpp"
#include "domain/pages.hpp"
#include "pdf/sheet.hpp"

namespace sv::pdf {

// The test page of a kind, "test-page-<kind>.pdf", stamped with the time `now`. Throws the
// refusal `no such kind of page: "<kind>"` for a kind not in pageKinds(), or "rendering the
// document: ..." when writing fails.
Doc TestPage(std::string_view kind, std::string_view clinicName, std::string_view printerName,
             Time now = SystemClock().now());

// The card image on an A4 page under the file name. The content type is "image/png",
// "image/jpeg" or "image/jpg"; any other is refused as `a card as "<type>" cannot go on a page`.
// Bytes that do not decode as that format throw "reading the card: " and the reason.
Doc CardSheet(std::string_view bytes, std::string_view contentType, std::string filename);

}  // namespace sv::pdf
