#include "analyser/message.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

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

// A number (optional minus, digits, optional point and digits) read where it starts: where it
// ends (where it started when none starts there) and its value, none when it does not fit a
// double. Up to 15 digits the digits as a whole number and the power of ten are both exact
// doubles, so one division rounds correctly; longer ones go to from_chars.
struct Number {
  std::size_t end;
  double value;  // NaN for none: no number read from digits is NaN, and a double comes back in a register
  std::optional<double> get() const { return value == value ? std::optional(value) : std::nullopt; }
};
constexpr double None = std::numeric_limits<double>::quiet_NaN();

Number readNumber(std::string_view t, std::size_t i) {
  static constexpr double Powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* const begin = t.data() + i;
  const char* const end = t.data() + t.size();
  const char* p = begin;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end || !isDigit(*p)) return {i, None};
  // Past 19 digits `whole` wraps, but past 15 it is not used.
  const char* const digits = p;
  std::uint64_t whole = 0;
  for (; p < end && isDigit(*p); ++p) whole = whole * 10 + static_cast<unsigned>(*p - '0');
  std::size_t fraction = 0;
  if (end - p > 1 && *p == '.' && isDigit(p[1])) {
    const char* const point = p++;
    for (; p < end && isDigit(*p); ++p) whole = whole * 10 + static_cast<unsigned>(*p - '0');
    fraction = static_cast<std::size_t>(p - point - 1);
  }
  const auto stop = static_cast<std::size_t>(p - t.data());
  if (static_cast<std::size_t>(p - digits) - (fraction ? 1 : 0) > 15) {
    double v = 0;
    const auto [last, ec] = std::from_chars(begin, p, v);
    if (ec != std::errc() || last != p) return {stop, None};
    return {stop, v};
  }
  // A whole number needs no division.
  const double v = fraction ? static_cast<double>(whole) / Powers[fraction] : static_cast<double>(whole);
  return {stop, negative ? -v : v};
}

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The length of a range separator at i (a hyphen, an en dash, "to" or a caret), 0 for none.
std::size_t separatorAt(std::string_view t, std::size_t i) {
  if (i >= t.size()) return 0;
  if (t[i] == '-' || t[i] == '^') return 1;
  if (t.substr(i, 2) == "to") return 2;
  if (t.substr(i, 3) == "\u2013") return 3;
  return 0;
}

// number() of a text already trimmed.
std::optional<double> trimmedNumber(std::string_view t) {
  // The number after an optional < or > and white space: where it ends, npos for none.
  const auto read = [](std::string_view s) {
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '<' || s[0] == '>')) i = skipSpace(s, 1);
    auto n = readNumber(s, i);
    if (n.end == i) n.end = std::string_view::npos;
    return n;
  };
  // A number read to the end holds no comma; only one that stops short may have some to drop.
  if (const auto n = read(t); n.end == t.size()) return n.get();
  if (t.find(',') == std::string_view::npos) return std::nullopt;
  std::string store;
  store.reserve(t.size());
  for (const char c : t)
    if (c != ',') store += c;
  const auto n = read(store);
  return n.end == store.size() ? n.get() : std::nullopt;
}

// A value as read, turned into a Value where the vector stores it: emplace_back builds it from
// this in place, with no value built aside and moved, nor a default one cleared and assigned.
struct Read {
  std::string_view code, name, raw, unit, range, flag;

  operator Value() const {
    const auto r = refRange(range);
    return {.code = std::string(code),
            .num = trimmedNumber(raw),
            .name = std::string(name),
            .raw = std::string(raw),
            .unit = std::string(unit),
            .low = r ? std::optional(r->first) : std::nullopt,
            .high = r ? std::optional(r->second) : std::nullopt,
            .flag = std::string(flag)};
  }
};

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
      r.values.emplace_back(Read{.code = code, .raw = raw, .unit = trim(f[4]), .range = f[5], .flag = trim(f[6])});
    }
  }
}

// A segment's name: its first field, when that is three characters.
std::string_view segmentName(std::string_view line) {
  return line.substr(0, line.size() == 3 || (line.size() > 3 && line[3] == '|') ? 3 : 0);
}

// Room for `count` values and one for each OBX segment from `next` up to the next result, so that
// the values are not moved as they come.
void reserveValues(Result& r, const std::string_view* next, const std::string_view* end, std::size_t count) {
  for (; next < end && !next->starts_with("MSH") && !next->starts_with("OBR"); ++next) count += next->starts_with("OBX");
  r.values.reserve(count);
}

void readHL7(std::string_view unwrapped, std::vector<Result>& out) {
  // The segments read here, first gathered so that a result can count its OBX segments ahead.
  // Room for a message's usual few dozen at once (a segment takes at least its name and a line
  // break); a long batch grows as it goes.
  std::vector<std::string_view> segments;
  segments.reserve(std::min<std::size_t>(unwrapped.size() / 4 + 1, 64));
  eachLine(unwrapped, true, [&](std::string_view line) {
    const auto name = segmentName(line);
    if (name == "MSH" || name == "OBR" || name == "OBX" || name == "SPM") segments.push_back(line);
  });
  bool current = false;
  const auto* const last = segments.data() + segments.size();
  for (const auto* s = segments.data(); s < last; ++s) {
    // Each kind of segment is split only as far as it is read.
    const auto line = *s;
    if (line.starts_with("MSH")) {
      current = false;  // each message of a batch starts afresh
    } else if (line.starts_with("OBR")) {
      const Fields<4> f(line, '|');
      auto sample = component(f[3], 0);
      if (sample.empty()) sample = component(f[2], 0);
      auto& r = out.emplace_back();
      r.sample = trim(sample);
      reserveValues(r, s + 1, last, 0);
      current = true;
    } else if (line.starts_with("OBX")) {
      const Fields<9> f(line, '|');
      if (!current) reserveValues(out.emplace_back(), s + 1, last, 1);
      current = true;
      auto& r = out.back();
      const Fields<2> id(f[3], '^');  // the code and the name
      const auto code = trim(id[0]);
      const auto testName = trim(id[1]);
      if (sameWord(trim(f[2]), "ED")) {
        if (auto h = hl7Histogram(code, testName, f[5])) r.histograms.push_back(std::move(*h));
        continue;
      }
      if (code.empty()) continue;
      const auto raw = trim(f[5]);
      r.values.emplace_back(Read{.code = code,
                                 .name = testName,
                                 .raw = raw,
                                 .unit = trim(component(f[6], 0)),
                                 .range = f[7],
                                 .flag = trim(f[8])});
    } else {  // SPM
      const Fields<3> f(line, '|');
      if (current && out.back().sample.empty()) out.back().sample = trim(component(f[2], 0));
    }
  }
}

// The first line break, STX, ETX, ETB or link byte from p on, or end.
const char* nextStop(const char* p, const char* const end) {
  constexpr auto isStop = [](char c) { return isFrameByte(c) || c == CR || c == LF; };
  for (; end - p >= 8; p += 8)
    for (auto m = controlBytes(load8(p)); m; m &= m - 1)
      if (const char* const c = p + firstByte(m); isStop(*c)) return c;
  while (p < end && !isStop(*p)) ++p;
  return p;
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
  // Most records are longer than 64 characters: room for their lines without regrowing.
  lines_.reserve(text.size() / 64 + 1);
  const auto take = [&](std::string_view line) {
    line = trim(line);
    if (line.size() >= 2 && line[1] == '|') lines_.push_back(line);
  };
  if (text.find(STX) == std::string_view::npos) {
    std::string_view body = text;
    if (std::any_of(text.begin(), text.end(), isLinkByte)) {
      joined_.resize(text.size());
      char* out = joined_.data();
      for (const char c : text)
        if (!isLinkByte(c)) *out++ = c;
      joined_.resize(static_cast<std::size_t>(out - joined_.data()));
      body = joined_;
    }
    eachLine(body, true, [&](std::string_view line) {
      // A plain file may carry the frame digits at the head of its lines.
      if (line.size() >= 3 && line[0] >= '0' && line[0] <= '7' &&
          std::string_view("HPOQRCLMS").find(line[1]) != std::string_view::npos && line[2] == '|')
        line.remove_prefix(1);
      take(line);
    });
    return;
  }
  // The frames' texts joined: from each STX (its frame digit dropped) to its ETX or ETB, so a
  // record that an ETB frame cut is whole again; what lies between frames goes, and the link's
  // bytes go wherever they stand. A line within one piece of text is a view into the text; only a
  // line over several pieces is gathered in joined_, reserved once for all so that the lines
  // already taken stay where they are.
  std::size_t gathered = 0;  // where the line being gathered starts in joined_
  bool gathering = false;
  const auto gather = [&](const char* from, const char* to) {
    if (from == to) return;
    if (joined_.capacity() < text.size()) joined_.reserve(text.size());
    if (!gathering) gathered = joined_.size();
    gathering = true;
    joined_.append(from, static_cast<std::size_t>(to - from));
  };
  const auto endLine = [&](const char* from, const char* to) {
    if (!gathering) return take({from, static_cast<std::size_t>(to - from)});
    gather(from, to);
    gathering = false;
    take(std::string_view(joined_).substr(gathered));
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, STX, static_cast<std::size_t>(end - p))))) {
    // The frame digit is the first byte of the text that is not a link byte.
    for (++p; p < end && isLinkByte(*p);) ++p;
    if (p < end && *p >= '0' && *p <= '7') ++p;
    for (const char* piece = p;;) {
      p = nextStop(p, end);
      if (p == end) {
        gather(piece, p);
        break;
      }
      const char c = *p;
      if (c == CR || c == LF) {
        endLine(piece, p);
        piece = ++p;
        continue;
      }
      gather(piece, p);  // the line goes on past a link byte and into the next frame
      if (c == STX) break;
      ++p;
      if (c == ETX || c == ETB) break;
      piece = p;
    }
    if (p == end) break;
  }
  if (gathering) take(std::string_view(joined_).substr(gathered));
}

std::string unwrap(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != VT && c != FS) out += c;
  return out;
}

// Both walk the field byte by byte: components are a few characters long, shorter than what a
// library call costs.
std::string_view component(std::string_view field, std::size_t index) {
  const char* p = field.data();
  const char* const end = p + field.size();
  for (; index > 0; --index) {
    while (p < end && *p != '^') ++p;
    if (p == end) return {};
    ++p;
  }
  const char* const start = p;
  while (p < end && *p != '^') ++p;
  return {start, static_cast<std::size_t>(p - start)};
}

std::string_view firstFilled(std::string_view field) {
  const char* p = field.data();
  const char* const end = p + field.size();
  for (;;) {
    const char* const start = p;
    while (p < end && *p != '^') ++p;
    if (const auto piece = trim({start, static_cast<std::size_t>(p - start)}); !piece.empty()) return piece;
    if (p == end) return {};
    ++p;
  }
}

std::optional<double> number(std::string_view text) { return trimmedNumber(trim(text)); }

std::optional<std::pair<double, double>> refRange(std::string_view text) {
  const auto t = text;
  std::size_t i = 0;
  while (i < t.size()) {
    const auto low = readNumber(t, i);
    if (low.end == i) {
      ++i;
      continue;
    }
    auto j = skipSpace(t, low.end);
    if (const auto sep = separatorAt(t, j)) {
      j = skipSpace(t, j + sep);
      if (const auto high = readNumber(t, j); high.end != j) {
        if (!low.get() || !high.get()) return std::nullopt;
        return std::pair{low.value, high.value};
      }
    }
    // A number that starts later inside this one ends at the same place and fails the same way.
    i = low.end;
  }
  return std::nullopt;
}

}  // namespace sv::analyser
