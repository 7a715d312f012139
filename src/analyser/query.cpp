/*
 * Reads host queries out of HL7 or ASTM text and writes the answers to them. ParseQuery picks one
 * of two readers, which collect the sample ids; the caller looks these up and passes the filled
 * orders to AnswerASTM or AnswerMindray. AnswerMindray also needs the Query itself, since it sends
 * the control id, sender and facility back. Texts taken from a query or an order go through
 * unbroken or clean before being placed in a record.
 */
#include "analyser/query.hpp"

#include <fmt/format.h>

#include "analyser/fields.hpp"
#include "analyser/message.hpp"

namespace sv::analyser {

namespace {

constexpr std::size_t QueryFields = 11;  // up to MSH-10 and QRD-8

// The text with the delimiters and control characters a space, except the delimiters in `keep`:
// a value placed in an answer can then neither end its record or segment nor shift its fields.
std::string unbroken(std::string_view text, std::string_view keep) {
  // Control characters are replaced even if `keep` lists them; it exempts delimiters only.
  std::string out(text);
  for (auto& c : out) {
    const bool delimiter = (c == '|' || c == '^' || c == '\\' || c == '&') && keep.find(c) == std::string_view::npos;
    if (delimiter || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

std::optional<Query> queryHL7(std::string_view text) {
  std::string store;
  Query q;
  bool asks = false;
  // Splitting at "|" leaves MSH-n at f[n - 1], as the separator itself is MSH-1, while QRD-8 is
  // f[8]. Ids add up over the whole text, whereas a later MSH overwrites the control id, sender
  // and facility.
  eachLine(withoutMLLP(text, store), false, [&](std::string_view line) {
    const Fields<QueryFields> f(line, '|');
    if (f[0] == "MSH") {
      q.control = f[9];
      q.sender = f[2];
      q.facility = f[3];
      asks = f[8].starts_with("QRY");  // the last header decides
    } else if (f[0] == "QRD") {
      if (const auto id = trim(component(f[8], 0)); !id.empty()) q.samples.emplace_back(id);
    }
  });
  // A QRD alone is not a query, since the DSR^Q03 answer carries one too; the header must say QRY.
  if (!asks || q.samples.empty()) return std::nullopt;
  return q;
}

std::optional<Query> queryASTM(std::string_view text) {
  Query q;
  // The Records object lives until the loop ends and the record views with it, so ids are stored
  // as strings.
  for (const auto record : unframe(text)) {
    const Fields<3> f(record, '|');
    if (f[0].empty() || !f[0].ends_with('Q')) continue;
    auto ids = f[2];  // the starting range ids, one a repetition
    // "^A1\^A2" yields A1, then A2. Blank repetitions are skipped, and the break comes before
    // remove_prefix could be handed npos.
    for (;;) {
      const auto end = ids.find('\\');
      if (const auto id = firstFilled(ids.substr(0, end)); !id.empty()) q.samples.emplace_back(id);
      if (end == std::string_view::npos) break;
      ids.remove_prefix(end + 1);
    }
  }
  if (q.samples.empty()) return std::nullopt;
  return q;
}

}  // namespace

std::string timeStamp(Time t) {
  const auto p = localParts(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

std::optional<Query> ParseQuery(std::string_view protocol, std::string_view text) {
  // "MSH|" anywhere in the text outweighs the protocol, and there is no second try with the other
  // reader.
  if (protocol == "hl7" || text.find("MSH|") != std::string_view::npos) return queryHL7(text);
  return queryASTM(text);
}

std::vector<std::string> AnswerASTM(const std::vector<Order>& orders, const Clock& clock) {
  std::vector<std::string> records;
  records.push_back("H|\\^&|||SORVANTILE|||||||P|E1394-97|" + timeStamp(clock.now()));
  int n = 0;
  for (const auto& o : orders) {
    // Skipped before ++n, so patient numbers have no gaps; if no order qualifies, just the H and L
    // records go out.
    if (!o.found || o.codes.empty()) continue;
    records.push_back(fmt::format("P|{}||{}||{}|||{}", ++n, clean(o.patientCode), clean(o.patientName), unbroken(o.sex, "")));
    std::string tests;
    for (const auto& code : o.codes) {
      if (!tests.empty()) tests += '\\';
      tests += "^^^";
      tests += unbroken(code, "^&");  // a code's own components go as configured
    }
    records.push_back(fmt::format("O|1|{}||{}|R||||||A||||||||||||||O", clean(o.sample), tests));
  }
  records.emplace_back("L|1|N");
  return records;
}

std::vector<std::string> AnswerMindray(const Query& query, const Order& order, const Clock& clock) {
  // Both messages share this time and the query's control id, which appears in MSH-10 and again in
  // the MSA segment.
  const auto time = timeStamp(clock.now());
  const auto control = clean(query.control);
  const auto header = [&](std::string_view type) {
    // The query's sender and facility become the receiver here, in MSH-5 and MSH-6.
    return fmt::format("MSH|^~\\&|||{}|{}|{}||{}|{}|P|2.3.1||||||ASCII|||\r", clean(query.sender),
                       clean(query.facility), time, type, control);
  };
  const auto accepted = fmt::format("MSA|AA|{}|Message accepted|||0|\rERR|0|\r", control);
  const bool ok = order.found && !order.codes.empty();

  std::vector<std::string> out;
  out.push_back(header("QCK^Q02") + accepted + fmt::format("QAK|SR|{}|\r", ok ? "OK" : "NF"));
  if (!ok) return out;

  const auto sample = clean(order.sample);
  auto m = header("DSR^Q03") + accepted + "QAK|SR|OK|\r";
  m += fmt::format("QRD|{}|R|D|1|||RD|{}|OTH|||T|\r", time, sample);
  m += "QRF||||||RCT|COR|ALL||\r";
  const auto content = [&](int n) -> std::string {
    switch (n) {
      case 1: return clean(order.patientCode);
      case 3: return clean(order.patientName);
      case 5: return unbroken(order.sex, "");
      case 21:
      case 22: return sample;
      case 23: return time;
      case 24: return "N";
      case 26: return "serum";
      default: return {};
    }
  };
  // Lines without content are still sent, so each item keeps its fixed number and the tests start
  // at 29.
  for (int n = 1; n <= 28; ++n) {
    const auto c = content(n);
    m += c.empty() ? fmt::format("DSP|{}|||||\r", n) : fmt::format("DSP|{}||{}|||\r", n, c);
  }
  int n = 29;
  for (const auto& code : order.codes) m += fmt::format("DSP|{}||{}^^^|||\r", n++, clean(code));
  m += "DSC||\r";
  out.push_back(std::move(m));
  return out;
}

// Trimming comes first, so a leading delimiter leaves a space: "|A" becomes " A".
std::string clean(std::string_view text) { return unbroken(trim(text), ""); }

}  // namespace sv::analyser
