#pragma once
// Reading what laboratory analysers send: ASTM (E1381 frames around E1394 records) or HL7 2.3.1
// (segments in MLLP blocks), one complete message at a time, into per-sample results; the E1381
// frame with its checksum; the HL7 acknowledgement. Pure functions: nothing is stored or logged.
//
// Every reader is one pass over its text without recursion, never throws for what it is given and
// keeps no more than a small multiple of it; unreadable text reads as nothing. Delimiters are fixed
// (field |, component ^, repetition \, sub-component &), never taken from a message's header.
// Fields are numbered as the standards number them: in ASTM the record type is field 1; in HL7
// the segment name is field 0, except that MSH's own field separator is MSH-1.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyser/histogram.hpp"

namespace sv::analyser {

inline constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, LF = 0x0A, VT = 0x0B, CR = 0x0D,
                      NAK = 0x15, ETB = 0x17, FS = 0x1C;

// One measured test.
struct Value {
  std::string code;           // the analyser's test code, never empty
  std::optional<double> num;  // `raw` as a plain number; none when it is not one (second, so {code, num} reads)
  std::string name;           // the test's name as sent (HL7 only)
  std::string raw;            // the value as sent, trimmed
  std::string unit;
  std::optional<double> low, high;  // the reference range; both or neither
  std::string flag;                 // the abnormal flag as sent (H, L, N, ...), trimmed

  bool operator==(const Value&) const = default;
};

// The results of one sample found in one message, in message order.
struct Result {
  std::string sample;  // as sent, trimmed; may be empty
  std::vector<Value> values;
  bool control = false;  // marked as a quality-control run (ASTM only)
  std::vector<Histogram> histograms;
};

// The results of one message: HL7 for the protocol "hl7" exactly, ASTM for any other.
std::vector<Result> Parse(std::string_view protocol, std::string_view text);

// The acknowledgement of one HL7 message, MLLP block included: "AA", or "AE" for a result message
// (ORU, OUL) without a single value; control ids from the last MSH, empty without one.
std::string Ack(std::string_view text);

// The E1381 frames of one record, numbered from `position` (>= 1) modulo 8. E1381 limits a frame's
// text to 240 characters, so a longer record is cut every 240 characters over frames ending in ETB,
// the last ending in CR ETX; each carries its own checksum.
std::vector<std::string> FrameASTM(int position, std::string_view record);

// Whether a received frame (STX through LF) may be taken: only a well-formed checksum that does
// not match refuses it; a frame without one is taken.
bool checksumOK(std::string_view frame);

// The records of an ASTM transmission (or of a plain file of records), in order: the frames'
// texts joined (an ETB frame joins the next), cut into lines, trimmed, the frame digits dropped,
// only lines of a record type and "|". A view into its own copy of the text, or into the text
// itself when nothing had to be removed; neither copied nor moved.
class Records {
 public:
  explicit Records(std::string_view text);
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }
  std::size_t size() const { return lines_.size(); }
  std::string_view operator[](std::size_t i) const { return lines_[i]; }

 private:
  std::string joined_;
  std::vector<std::string_view> lines_;
};
inline Records unframe(std::string_view text) { return Records(text); }

// The HL7 text without its MLLP bytes (every VT and FS).
std::string unwrap(std::string_view text);
// The index-th (from 0) "^"-separated piece of a field, untrimmed; empty when there are fewer.
std::string_view component(std::string_view field, std::size_t index);
// The first "^"-separated piece that is not empty once trimmed, trimmed; empty when none is.
std::string_view firstFilled(std::string_view field);
// A plain number ("1,234", "<0.5", "-3.25"); none for anything else ("5.2*", "12.5 H", "Positive").
std::optional<double> number(std::string_view text);
// The first "low-high" in the text ("4.0-11.0", "4.0 to 11.0", "4.0–11.0", "4.0^11.0"); none for
// "<200" and the like.
std::optional<std::pair<double, double>> refRange(std::string_view text);

}  // namespace sv::analyser
