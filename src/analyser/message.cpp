#include "analyser/message.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "analyser/fields.hpp"

namespace sv::analyser {

namespace {

constexpr std::size_t MaxFields = 16;  // more than any field read here
constexpr std::size_t FrameText = 240;  // E1381's limit on the text of one frame
constexpr char Hex[] = "0123456789ABCDEF";

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLinkByte(char c) { return c == ENQ || c == EOT || c == ACK || c == NAK; }
// STX, ETX, ETB or a link byte: what ends a run of frame text. One comparison for text bytes.
constexpr bool isFrameByte(char c) {
  constexpr unsigned mask = 1u << STX | 1u << ETX | 1u << EOT | 1u << ENQ | 1u << ACK | 1u << NAK | 1u << ETB;
  const auto u = static_cast<unsigned char>(c);
  return u < 32 && ((mask >> u) & 1u);
}

// A number as numberEnd finds them, read to the nearest double. Up to 15 digits the digits as a
// whole number and the power of ten are both exact doubles, so one division rounds correctly;
// longer ones go to from_chars.
std::optional<double> toDouble(std::string_view digits) {
  static constexpr double Powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = digits.starts_with('-');
  std::uint64_t whole = 0;
  int count = 0, fraction = -1;
  for (const char c : digits.substr(negative ? 1 : 0)) {
    if (c == '.') {
      fraction = 0;
      continue;
    }
    whole = whole * 10 + static_cast<unsigned>(c - '0');
    if (fraction >= 0) ++fraction;
    if (++count > 15) break;
  }
  if (count <= 15) {
    const double v = static_cast<double>(whole) / Powers[fraction < 0 ? 0 : fraction];
    return negative ? -v : v;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Where a number (optional minus, digits, optional point and digits) that starts at i ends; i when
// none starts there.
std::size_t numberEnd(std::string_view t, std::size_t i) {
  std::size_t j = i;
  if (j < t.size() && t[j] == '-') ++j;
  if (j >= t.size() || !isDigit(t[j])) return i;
  while (j < t.size() && isDigit(t[j])) ++j;
  if (j + 1 < t.size() && t[j] == '.' && isDigit(t[j + 1])) {
    j += 2;
    while (j < t.size() && isDigit(t[j])) ++j;
  }
  return j;
}

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The length of a range separator at i (a hyphen, an en dash, "to" or a caret), 0 for none.
std::size_t separatorAt(std::string_view t, std::size_t i) {
  const auto rest = t.substr(std::min(i, t.size()));
  if (rest.starts_with('-') || rest.starts_with('^')) return 1;
  if (rest.starts_with("to")) return 2;
  if (rest.starts_with("\u2013")) return 3;
  return 0;
}

void readASTM(const Records& records, std::vector<Result>& out) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Every record is a type letter and "|"; each kind is split only as far as it is read.
    const auto type = records[i][0];
    if (type == 'O') {
      const Fields<12> f(records[i], '|');
      auto& r = out.emplace_back();
      // Room for the results that follow, so that the values are not moved as they come.
      std::size_t results = 0;
      for (auto k = i + 1; k < records.size() && !records[k].starts_with('O'); ++k) results += records[k].starts_with('R');
      r.values.reserve(results);
      auto sample = trim(component(f[2], 0));
      if (sample.empty()) sample = firstFilled(f[3]);
      r.sample = sample;
      r.control = sameWord(trim(f[11]), "Q");
    } else if (type == 'R' && !out.empty()) {
      const Fields<7> f(records[i], '|');
      const auto code = firstFilled(f[2]);
      const auto raw = trim(f[3]);
      auto& r = out.back();
      if (auto h = astmHistogram(code, raw)) {
        r.histograms.push_back(std::move(*h));
        continue;
      }
      if (code.empty()) continue;
      const auto range = refRange(f[5]);
      r.values.push_back({.code = std::string(code),
                          .num = number(raw),
                          .raw = std::string(raw),
                          .unit = std::string(trim(f[4])),
                          .low = range ? std::optional(range->first) : std::nullopt,
                          .high = range ? std::optional(range->second) : std::nullopt,
                          .flag = std::string(trim(f[6]))});
    }
  }
}

void readHL7(std::string_view unwrapped, std::vector<Result>& out) {
  bool current = false;
  eachLine(unwrapped, true, [&](std::string_view line) {
    // A segment's name is its first field; each kind is split only as far as it is read.
    const auto name = line.substr(0, line.size() == 3 || (line.size() > 3 && line[3] == '|') ? 3 : 0);
    if (name == "MSH") {
      current = false;  // each message of a batch starts afresh
    } else if (name == "OBR") {
      const Fields<4> f(line, '|');
      auto sample = component(f[3], 0);
      if (sample.empty()) sample = component(f[2], 0);
      out.emplace_back().sample = trim(sample);
      current = true;
    } else if (name == "OBX") {
      const Fields<9> f(line, '|');
      if (!current) out.emplace_back();
      current = true;
      auto& r = out.back();
      const auto code = trim(component(f[3], 0));
      const auto testName = trim(component(f[3], 1));
      if (sameWord(trim(f[2]), "ED")) {
        if (auto h = hl7Histogram(code, testName, f[5])) r.histograms.push_back(std::move(*h));
        return;
      }
      if (code.empty()) return;
      const auto raw = trim(f[5]);
      const auto range = refRange(f[7]);
      r.values.push_back({.code = std::string(code),
                          .num = number(raw),
                          .name = std::string(testName),
                          .raw = std::string(raw),
                          .unit = std::string(trim(component(f[6], 0))),
                          .low = range ? std::optional(range->first) : std::nullopt,
                          .high = range ? std::optional(range->second) : std::nullopt,
                          .flag = std::string(trim(f[8]))});
    } else if (name == "SPM") {
      const Fields<3> f(line, '|');
      if (current && out.back().sample.empty()) out.back().sample = trim(component(f[2], 0));
    }
  });
}

}  // namespace

std::string_view withoutMLLP(std::string_view text, std::string& store) {
  // The block's own bytes at either end go without a copy: with the line breaks beside them they
  // make only empty lines. Only MLLP bytes inside the text (a batch of blocks) need one.
  const auto edge = [](char c) { return c == VT || c == FS || c == CR || c == LF; };
  while (!text.empty() && edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && edge(text.back())) text.remove_suffix(1);
  if (text.find(VT) == std::string_view::npos && text.find(FS) == std::string_view::npos) return text;
  store.resize(text.size());
  char* out = store.data();
  for (const char c : text)
    if (c != VT && c != FS) *out++ = c;
  store.resize(static_cast<std::size_t>(out - store.data()));
  return store;
}

std::vector<Result> Parse(std::string_view protocol, std::string_view text) {
  std::vector<Result> out;
  if (protocol == "hl7") {
    std::string store;
    readHL7(withoutMLLP(text, store), out);
  } else {
    readASTM(unframe(text), out);
  }
  return out;
}

std::string Ack(std::string_view text) {
  std::string store;
  const auto unwrapped = withoutMLLP(text, store);
  std::string_view control, type;
  eachLine(unwrapped, false, [&](std::string_view line) {
    const Fields<MaxFields> f(line, '|');
    if (f[0] != "MSH") return;
    control = f[9];
    type = f[8];
  });
  std::string_view code = "AA";
  if (type.starts_with("ORU") || type.starts_with("OUL")) {
    std::vector<Result> results;
    readHL7(unwrapped, results);
    bool anyValue = false;
    for (const auto& r : results) anyValue = anyValue || !r.values.empty();
    if (!anyValue) code = "AE";
  }
  std::string out;
  out.reserve(64 + 2 * control.size());
  out += VT;
  out += "MSH|^~\\&|SORVANTILE|LAB|||||ACK|";
  out += control;
  out += "|P|2.3.1";
  out += CR;
  out += "MSA|";
  out += code;
  out += '|';
  out += control;
  out += CR;
  out += FS;
  out += CR;
  return out;
}

std::vector<std::string> FrameASTM(int position, std::string_view record) {
  const std::size_t count = record.empty() ? 1 : (record.size() + FrameText - 1) / FrameText;
  std::vector<std::string> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    auto& f = frames.emplace_back();
    f.reserve(FrameText + 8);
    f += STX;
    f += char('0' + ((static_cast<long long>(position) + static_cast<long long>(i)) % 8 + 8) % 8);
    f += record.substr(i * FrameText, FrameText);
    if (last) f += CR;
    f += last ? ETX : ETB;
    unsigned sum = 0;
    for (std::size_t k = 1; k < f.size(); ++k) sum += static_cast<unsigned char>(f[k]);
    f += Hex[(sum >> 4) & 15];
    f += Hex[sum & 15];
    f += CR;
    f += LF;
  }
  return frames;
}

bool checksumOK(std::string_view frame) {
  const auto end = frame.find_first_of("\x03\x17");
  if (end == std::string_view::npos || frame.size() - end < 3) return true;
  auto hexValue = [](char c) -> int {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int high = hexValue(frame[end + 1]), low = hexValue(frame[end + 2]);
  if (high < 0 || low < 0) return true;
  unsigned sum = 0;
  for (std::size_t k = frame.starts_with(STX) ? 1 : 0; k <= end; ++k) sum += static_cast<unsigned char>(frame[k]);
  return static_cast<unsigned>(high * 16 + low) == (sum & 255);
}

Records::Records(std::string_view text) {
  const bool framed = text.find(STX) != std::string_view::npos;
  std::string_view body = text;
  if (framed) {
    // The frames' texts joined: from each STX (its frame digit dropped) to its ETX or ETB, so a
    // record that an ETB frame cut is whole again; what lies between frames goes, and the link's
    // bytes go wherever they stand.
    joined_.resize(text.size());
    char* out = joined_.data();
    const char* p = text.data();
    const char* const end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, STX, static_cast<std::size_t>(end - p))))) {
      ++p;
      bool first = true;  // the frame digit is the first byte of the text that is not a link byte
      while (p < end) {
        const char* run = p;
        while (p < end && !isFrameByte(*p)) ++p;
        if (run < p) {
          if (first && *run >= '0' && *run <= '7') ++run;
          first = false;
          std::memcpy(out, run, static_cast<std::size_t>(p - run));
          out += p - run;
        }
        if (p == end || *p == STX) break;
        const char c = *p++;
        if (c == ETX || c == ETB) break;  // the end of the text; a link byte is passed over
      }
      if (p == end) break;
    }
    joined_.resize(static_cast<std::size_t>(out - joined_.data()));
    body = joined_;
  } else if (std::any_of(text.begin(), text.end(), isLinkByte)) {
    joined_.resize(text.size());
    char* out = joined_.data();
    for (const char c : text)
      if (!isLinkByte(c)) *out++ = c;
    joined_.resize(static_cast<std::size_t>(out - joined_.data()));
    body = joined_;
  }
  eachLine(body, true, [&](std::string_view line) {
    // A plain file may carry the frame digits at the head of its lines.
    if (!framed && line.size() >= 3 && line[0] >= '0' && line[0] <= '7' &&
        std::string_view("HPOQRCLMS").find(line[1]) != std::string_view::npos && line[2] == '|')
      line.remove_prefix(1);
    if (line.size() >= 2 && line[1] == '|') lines_.push_back(line);
  });
}

std::string unwrap(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != VT && c != FS) out += c;
  return out;
}

std::string_view component(std::string_view field, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = field.find('^', start);
    if (start == std::string_view::npos) return {};
    ++start;
  }
  return field.substr(start, field.find('^', start) - start);
}

std::string_view firstFilled(std::string_view field) {
  std::size_t start = 0;
  for (;;) {
    const auto end = field.find('^', start);
    const auto piece = trim(field.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) return piece;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::optional<double> number(std::string_view text) {
  auto t = trim(text);
  std::string store;
  if (t.find(',') != std::string_view::npos) {
    store.reserve(t.size());
    for (const char c : t)
      if (c != ',') store += c;
    t = store;
  }
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '<' || t[i] == '>')) i = skipSpace(t, i + 1);
  const auto end = numberEnd(t, i);
  if (end == i || end != t.size()) return std::nullopt;
  return toDouble(t.substr(i));
}

std::optional<std::pair<double, double>> refRange(std::string_view text) {
  const auto t = text;
  std::size_t i = 0;
  while (i < t.size()) {
    const auto end = numberEnd(t, i);
    if (end == i) {
      ++i;
      continue;
    }
    auto j = skipSpace(t, end);
    if (const auto sep = separatorAt(t, j)) {
      j = skipSpace(t, j + sep);
      if (const auto end2 = numberEnd(t, j); end2 != j) {
        const auto low = toDouble(t.substr(i, end - i)), high = toDouble(t.substr(j, end2 - j));
        if (!low || !high) return std::nullopt;
        return std::pair{*low, *high};
      }
    }
    // A number that starts later inside this one ends at the same place and fails the same way.
    i = end;
  }
  return std::nullopt;
}

}  // namespace sv::analyser
