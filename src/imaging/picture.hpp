#pragma once
// Pictures on their way to the viewer: reduced to a size limit and encoded as JPEG.

#include <string>

#include "images/images.hpp"

namespace sv::imaging {

// The picture reduced so that neither side exceeds the limit (box averages), or unchanged when it
// fits or the limit is 0 or less. A reduced side is never 0.
images::Image shrink(const images::Image& picture, int limit);

// The picture as a baseline JPEG at quality 88 (alpha dropped). The encoder's failure is an
// error, never the end of the process.
std::string JPEG(const images::Image& picture);

}  // namespace sv::imaging
