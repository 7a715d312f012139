#pragma once
// Host queries: an analyser with its work list on asks, when a tube is loaded, which tests to run
// on it. The query is read out of a message; once the samples are looked up, the answer is written
// in the analyser's own dialect: E1394 records for ASTM, the QCK^Q02 acknowledgement and DSR^Q03
// display response for HL7. Values from the clinic's records are cleaned of the delimiters before
// they are placed in an answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace sv::analyser {

// One host query.
struct Query {
  std::vector<std::string> samples;  // the ids asked for, in message order, never empty
  std::string control;               // MSH-10 (HL7 only)
  std::string sender;                // MSH-3 (HL7 only)
  std::string facility;              // MSH-4 (HL7 only)
};

// The answer for one queried sample, as the lookup filled it.
struct Order {
  std::string sample;
  bool found = false;
  std::string patientCode, patientName;
  std::string sex;  // "M", "F" or empty
  int ageYears = 0;  // not sent
  std::vector<std::string> codes;  // the analyser's test codes to run, in order
};

// The host query a message holds; none when it is not one. HL7 when the protocol is "hl7" or the
// text holds "MSH|", else ASTM.
std::optional<Query> ParseQuery(std::string_view protocol, std::string_view text);

// The ASTM answer: records without framing or terminators, to be sent in order. Time stamps are
// the clock's local time.
std::vector<std::string> AnswerASTM(const std::vector<Order>& orders, const Clock& clock);

// The HL7 answer to a query for the order of its first sample: QCK^Q02 alone for a sample not
// found or without tests, else QCK^Q02 and DSR^Q03; each message its segments, each ending in CR.
std::vector<std::string> AnswerMindray(const Query& query, const Order& order, const Clock& clock);

// The local time as a message's time stamp, YYYYMMDDhhmmss.
std::string timeStamp(Time t);

// The text trimmed, then every delimiter (| ^ \ &) and every control character a space.
std::string clean(std::string_view text);

}  // namespace sv::analyser
