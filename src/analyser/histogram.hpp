#pragma once
// The curves and pictures that haematology analysers send beside a blood count: HL7 analysers
// embed them in OBX segments of value type ED (a picture, or a row of channel counts), ASTM
// analysers write a picture file of their own and name it in a result record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::analyser {

// One curve or picture of one sample.
struct Histogram {
  std::string which;           // "RBC", "PLT", "WBC", a differential channel, or the analyser's own name
  std::string image;           // a picture's bytes as sent (HL7); empty otherwise
  std::string mime;            // the picture's media type, for `image` and for `file`
  std::vector<int> channels;   // a curve's counts, 0 to 255 each (HL7); empty otherwise
  std::string file;            // the name of a picture file the analyser wrote (ASTM)
};

// The media type of an analyser's picture-type word ("PNG", "png", "Jpg", ...); empty for a word
// that names no picture type.
std::string_view imageType(std::string_view word);

// The kind of a histogram from its name: the first of RBC, PLT, WBC that the name holds in any
// case, else the first of WDF, WNR, WPC, DIFF, BASO, else the name itself, trimmed.
std::string which(std::string_view name);

// The histogram of an ED segment from the first two components of OBX-3 and the whole of OBX-5
// ("source^type^subtype^Base64^data"); none when it holds none that can be used.
std::optional<Histogram> hl7Histogram(std::string_view code, std::string_view name, std::string_view data);

// The histogram file an ASTM result names in its value ("PNG&<anything>&wbc.png"); none when the
// record is an ordinary value.
std::optional<Histogram> astmHistogram(std::string_view code, std::string_view raw);

}  // namespace sv::analyser
