#pragma once
// An object's frames as pictures for the viewer: native grey or colour frames windowed, baseline
// and extended JPEG frames decoded, an ECG object drawn; each picture reduced to the size limit.
// A frame is read from the file by itself, and one past 40 megapixels or 20,000 pixels a side
// (by its attributes, or a JPEG's by its header) cannot be shown before anything is decoded.

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "images/images.hpp"
#include "imaging/read.hpp"

namespace sv::imaging {

// The summary and up to `most` pictures, each reduced to `limit` (none for 0 or less). A width
// above 0 windows grey frames at (centre, width), else the object's own window is used. The
// error (ErrCannotShow when nothing can be drawn, ErrNotDICOM when the file does not parse)
// comes with the summary and without any picture.
struct Shown {
  Info info;
  std::vector<images::Image> pictures;
  std::optional<Error> error;
};
Shown Frames(const std::filesystem::path& path, int limit, int most, double centre, double width);
// The same, each picture handed to `each` as it is drawn and not kept (`pictures` stays empty),
// so that a loop of hundreds of frames holds one at a time. What `each` throws of the error
// family ends the drawing and comes back as the error.
Shown Frames(const std::filesystem::path& path, int limit, int most, double centre, double width,
             const std::function<void(images::Image&&)>& each);

}  // namespace sv::imaging
