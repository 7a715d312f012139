// libFuzzer harnesses of the analyser readers, one program per entry point (SV_FUZZ_ENTRY names
// it). Beyond what the sanitizers catch, each checks a promise of its reader and traps when it is
// broken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analyser/conversation.hpp"
#include "analyser/histogram.hpp"
#include "analyser/message.hpp"
#include "analyser/query.hpp"

namespace {

using namespace sv::analyser;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view entry = SV_FUZZ_ENTRY;
static_assert(entry == "parse_hl7" || entry == "parse_astm" || entry == "ack" || entry == "checksum" ||
                  entry == "parse_query" || entry == "hl7_histogram" || entry == "astm_histogram" ||
                  entry == "conversation_astm" || entry == "conversation_hl7",
              "an entry point without a harness");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  [[maybe_unused]] const auto values = [](const std::vector<Result>& results) {
    for (const auto& r : results)
      for (const auto& v : r.values) check(!v.code.empty() && v.low.has_value() == v.high.has_value());
  };
  if constexpr (entry == "parse_hl7") {
    values(Parse("hl7", text));
  } else if constexpr (entry == "parse_astm") {
    values(Parse("astm", text));
  } else if constexpr (entry == "ack") {
    const auto ack = Ack(text);
    check(ack.starts_with("\x0bMSH|") && ack.find('\x1c') == ack.size() - 2);
  } else if constexpr (entry == "checksum") {
    checksumOK(text);
    // Our own frames of the same bytes always check.
    for (const auto& f : FrameASTM(int(size % 8) + 1, text))
      if (f.find_first_of("\x03\x17") == f.size() - 5) check(checksumOK(f));
  } else if constexpr (entry == "parse_query") {
    for (const auto* protocol : {"hl7", "astm"})
      if (const auto q = ParseQuery(protocol, text))
        for (const auto& s : q->samples) check(!s.empty());
  } else if constexpr (entry == "hl7_histogram") {
    const auto cut = text.find('\n');  // the code before the first line break, OBX-5 after it
    if (const auto h = hl7Histogram(text.substr(0, cut), "", cut == text.npos ? "" : text.substr(cut + 1)))
      for (const int c : h->channels) check(c >= 0 && c <= 255);
  } else if constexpr (entry == "astm_histogram") {
    const auto cut = text.find('\n');
    if (const auto h = astmHistogram(text.substr(0, cut), cut == text.npos ? "" : text.substr(cut + 1)))
      check(!h->file.empty() && !h->mime.empty());
  } else if constexpr (entry == "conversation_astm" || entry == "conversation_hl7") {
    // The analyser's bytes in pieces of the first byte's size; the handler answers with the
    // records it was sent (ASTM) or nothing, so that the acknowledgement goes (HL7).
    const bool hl7 = entry == "conversation_hl7";
    Conversation talk(hl7 ? "hl7" : "astm", "fuzz", [&](std::string_view message, std::string_view) {
      std::vector<std::string> replies;
      if (!hl7)
        for (const auto r : unframe(message)) replies.emplace_back(r);
      return replies;
    });
    const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    for (std::size_t at = 0; at < size && !talk.closed(); at += piece) {
      const auto out = talk.receive(text.substr(at, piece));
      check(hl7 || out.find('\x02') != out.npos || out.size() <= piece);  // at most a byte for a byte, but frames
    }
    talk.end();
  }
  return 0;
}
