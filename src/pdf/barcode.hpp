#pragma once
// Code 128 barcodes, always in code set B, for the numbers staff scan: tokens, patient codes,
// sample numbers and admission numbers.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pdf/writer.hpp"

namespace sv::pdf {

// The element widths in modules of the text's symbol, from the start character to the stop's
// termination bar: the first a bar, then alternately space and bar. Empty when the text is empty
// or holds a character outside printable ASCII (space to "~").
std::vector<std::uint8_t> code128(std::string_view text);

// Draws the text's barcode filling the box from (x, y), ten modules of quiet zone on each side
// inside the width, and returns the height drawn, or 0 when nothing could be drawn. The position
// and the fill colour of the document are left as they were.
double drawBarcode(Document& d, std::string_view text, double x, double y, double width, double height);

}  // namespace sv::pdf
