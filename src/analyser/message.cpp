#include "analyser/message.hpp"

#include <charconv>

#include "analyser/fields.hpp"

namespace sv::analyser {

namespace {

constexpr std::size_t MaxFields = 16;  // more than any field read here
constexpr std::size_t FrameText = 240;  // E1381's limit on the text of one frame
constexpr char Hex[] = "0123456789ABCDEF";

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLinkByte(char c) { return c == ENQ || c == EOT || c == ACK || c == NAK; }
constexpr bool isSpace(char c) { return AsciiSpace.find(c) != std::string_view::npos; }

std::optional<double> toDouble(std::string_view digits) {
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
  for (const auto line : records) {
    const Fields<MaxFields> f(line, '|');
    if (f[0] == "O") {
      auto& r = out.emplace_back();
      auto sample = trimSpace(component(f[2], 0));
      if (sample.empty()) sample = firstFilled(f[3]);
      r.sample = sample;
      r.control = sameWord(trimSpace(f[11]), "Q");
    } else if (f[0] == "R" && !out.empty()) {
      const auto code = firstFilled(f[2]);
      const auto raw = trimSpace(f[3]);
      auto& r = out.back();
      if (auto h = astmHistogram(code, raw)) {
        r.histograms.push_back(std::move(*h));
        continue;
      }
      if (code.empty()) continue;
      auto& v = r.values.emplace_back();
      v.code = code;
      v.raw = raw;
      v.num = number(raw);
      v.unit = trimSpace(f[4]);
      if (const auto range = refRange(f[5])) std::tie(v.low, v.high) = *range;
      v.flag = trimSpace(f[6]);
    }
  }
}

void readHL7(std::string_view unwrapped, std::vector<Result>& out) {
  bool current = false;
  eachLine(unwrapped, true, [&](std::string_view line) {
    const Fields<MaxFields> f(line, '|');
    const auto name = f[0];
    if (name == "MSH") {
      current = false;  // each message of a batch starts afresh
    } else if (name == "OBR") {
      auto sample = component(f[3], 0);
      if (sample.empty()) sample = component(f[2], 0);
      out.emplace_back().sample = trimSpace(sample);
      current = true;
    } else if (name == "OBX") {
      if (!current) out.emplace_back();
      current = true;
      auto& r = out.back();
      const auto code = trimSpace(component(f[3], 0));
      const auto testName = trimSpace(component(f[3], 1));
      if (sameWord(trimSpace(f[2]), "ED")) {
        if (auto h = hl7Histogram(code, testName, f[5])) r.histograms.push_back(std::move(*h));
        return;
      }
      if (code.empty()) return;
      auto& v = r.values.emplace_back();
      v.code = code;
      v.name = testName;
      v.raw = trimSpace(f[5]);
      v.num = number(v.raw);
      v.unit = trimSpace(component(f[6], 0));
      if (const auto range = refRange(f[7])) std::tie(v.low, v.high) = *range;
      v.flag = trimSpace(f[8]);
    } else if (name == "SPM") {
      if (current && out.back().sample.empty()) out.back().sample = trimSpace(component(f[2], 0));
    }
  });
}

}  // namespace

std::string_view withoutMLLP(std::string_view text, std::string& store) {
  if (text.find_first_of("\x0b\x1c") == std::string_view::npos) return text;
  store.clear();
  store.reserve(text.size());
  for (const char c : text)
    if (c != VT && c != FS) store.push_back(c);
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
    // record that an ETB frame cut is whole again; what lies between frames goes.
    joined_.reserve(text.size());
    enum { Between, Opened, Inside } state = Between;
    for (const char c : text) {
      if (isLinkByte(c)) continue;
      if (c == STX) {
        state = Opened;
      } else if (state == Between) {
      } else if (c == ETX || c == ETB) {
        state = Between;
      } else {
        const bool frameDigit = state == Opened && c >= '0' && c <= '7';
        state = Inside;
        if (!frameDigit) joined_ += c;
      }
    }
    body = joined_;
  } else if (std::any_of(text.begin(), text.end(), isLinkByte)) {
    joined_.reserve(text.size());
    for (const char c : text)
      if (!isLinkByte(c)) joined_ += c;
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
  std::string store;
  const auto out = withoutMLLP(text, store);
  return out.data() == store.data() ? std::move(store) : std::string(out);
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
    const auto piece = trimSpace(field.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) return piece;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::optional<double> number(std::string_view text) {
  auto t = trimSpace(text);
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
