/*
 * Reads the graphs analysers send with their results into a Histogram. An HL7 value carries its
 * data inline as Base64, which becomes either a picture or a list of channel heights, while an
 * ASTM value only names a picture file. Both readers give nullopt for a value that does not have
 * the expected form.
 */
#include "analyser/histogram.hpp"

#include <array>
#include <utility>

#include "analyser/fields.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace sv::analyser {

namespace {

// Base64 as analysers send it: standard with its padding, or the same with the padding left off.
std::optional<std::string> decode(std::string_view data) {
  if (auto bytes = decodeBase64(data)) return bytes;
  while (data.ends_with('=')) data.remove_suffix(1);
  if (data.empty()) return std::string();
  // One character left over holds only 6 bits, less than a byte, so no padding can complete it.
  if (data.size() % 4 == 1) return std::nullopt;
  std::string padded(data);
  // Six characters get two '=' and eight get none; the outer % 4 turns 4 into 0.
  padded.append((4 - data.size() % 4) % 4, '=');
  return decodeBase64(padded);
}

}  // namespace

std::string_view imageType(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> types{{
      {"BMP", "image/bmp"},
      {"PNG", "image/png"},
      {"JPEG", "image/jpeg"},
      {"JPG", "image/jpeg"},
      {"GIF", "image/gif"},
  }};
  for (const auto& [w, mime] : types)
    if (sameWord(word, w)) return mime;
  return {};
}

std::string which(std::string_view name) {
  const auto upper = asciiUpper(name);
  // These are tried before the channel names, so "WBC-DIFF" gives "WBC".
  for (const std::string_view kind : {"RBC", "PLT", "WBC"})
    if (upper.find(kind) != std::string::npos) return std::string(kind);
  for (const std::string_view kind : {"WDF", "WNR", "WPC", "DIFF", "BASO"})
    if (upper.find(kind) != std::string::npos) return std::string(kind);
  return std::string(trim(name));
}

std::optional<Histogram> hl7Histogram(std::string_view code, std::string_view name, std::string_view data) {
  const Fields<5> parts(data, '^');  // source, type, subtype, encoding, data
  if (parts.size() < 5 || !sameWord(trim(parts[3]), "BASE64")) return std::nullopt;
  auto bytes = decode(trim(parts[4]));
  if (!bytes) return std::nullopt;
  Histogram h;
  h.which = which(trim(name).empty() ? code : name);
  // A known picture type keeps the bytes whole; with any other subtype each byte is one channel.
  if (const auto mime = imageType(trim(parts[2])); !mime.empty()) {
    h.image = std::move(*bytes);
    h.mime = mime;
    return h;
  }
  if (bytes->empty()) return std::nullopt;
  h.channels.reserve(bytes->size());
  // Read as unsigned, so heights run from 0 to 255 and never go negative.
  for (const unsigned char b : *bytes) h.channels.push_back(b);
  return h;
}

std::optional<Histogram> astmHistogram(std::string_view code, std::string_view raw) {
  const Fields<3> parts(raw, '&');  // type word, (unused), file name
  if (parts.size() < 3) return std::nullopt;
  const auto mime = imageType(trim(parts[0]));
  const auto file = trim(parts[2]);
  if (mime.empty() || file.empty()) return std::nullopt;
  Histogram h;
  h.which = which(code);
  h.mime = mime;
  h.file = file;
  return h;
}

}  // namespace sv::analyser
