/*
 * Stores Part 10 files with a DICOM provider over one association and counts the ones it
 * acknowledges. Send splits the files and numbers their contexts before it dials, then sends one
 * object at a time and reads its answer before the next. The data sets are views into the caller's
 * files, which must stay unchanged until Send returns. Failures travel as exceptions to the end of
 * Send, which returns them beside the count reached.
 */
#include "dicomnet/send.hpp"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "dicomenc/dicomenc.hpp"
#include "dicomnet/command.hpp"
#include "dicomnet/associate.hpp"
#include "dicomnet/pdu.hpp"
#include "dicomnet/tcp.hpp"

namespace sv::dicomnet {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
// One budget for all files together, from the association request to the release; it is not
// renewed per file.
constexpr auto kExchange = std::chrono::seconds(300);

struct One {
  Part10File file;
  std::uint8_t ctx;
};

// (0000,0800) is 0 here: a value other than 0x0101 announces that a data set follows.
std::string storeCommand(const Part10File& f, std::uint16_t messageId) {
  using dicomenc::Elem;
  std::vector<Elem> cmd = {
      Elem(0x00000002, "UI", f.sopClass),       Elem(0x00000100, "US", std::uint16_t{0x0001}),
      Elem(0x00000110, "US", messageId),        Elem(0x00000700, "US", std::uint16_t{0x0000}),
      Elem(0x00000800, "US", std::uint16_t{0}), Elem(0x00001000, "UI", f.sopInstance),
  };
  return commandSet(cmd);
}

// The status of the answer: the first (0000,0900) of the command after the first PDV's header;
// 0xFFFF when there is none.
std::uint16_t statusOf(std::string_view body) {
  // The PDV header is 4 bytes of length, the context id and the control byte. The caller has
  // checked for these 6 bytes, so the subtractions below cannot wrap.
  std::size_t at = 6;
  while (body.size() - at >= 8) {
    std::uint32_t tag = static_cast<std::uint32_t>(le16(body.data() + at)) << 16 | le16(body.data() + at + 2);
    std::uint32_t len = le32(body.data() + at + 4);
    if (len > body.size() - at - 8) break;
    if (tag == 0x00000900 && len >= 2) return le16(body.data() + at + 8);
    at += 8 + len;
  }
  return 0xFFFF;
}

std::string_view refusal(std::string_view body) {
  if (body.size() < 4) return "";
  switch (body[3]) {
    case 3: return "this machine is not set up there (its AE title)";
    case 7: return "the called AE title is not theirs";
    default: return "";
  }
}

}  // namespace

Part10File SplitPart10(std::string_view file) {
  if (file.size() < 144 || file.substr(128, 4) != "DICM") throw Error("not a DICOM file");
  Part10File out;
  std::size_t at = 132;
  while (file.size() - at >= 8 && le16(file.data() + at) == 0x0002) {
    std::uint16_t element = le16(file.data() + at + 2);
    std::string_view vr = file.substr(at + 4, 2);
    // These VRs have two reserved bytes and a 4-byte length, the others a 2-byte length: a UI
    // value of 26 bytes takes 8 + 26 = 34.
    bool wide = vr == "OB" || vr == "OF" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT";
    std::size_t head = wide ? 12 : 8;
    if (file.size() - at < head) throw Error("a broken file header");
    std::size_t len = wide ? le32(file.data() + at + 8) : le16(file.data() + at + 6);
    if (len > file.size() - at - head) throw Error("a broken file header");
    std::string_view value = file.substr(at + head, len);
    if (element == 0x0002) out.sopClass = trimPadding(value);
    if (element == 0x0003) out.sopInstance = trimPadding(value);
    if (element == 0x0010) out.transferSyntax = trimPadding(value);
    at += head + len;
  }
  out.dataSet = file.substr(at);
  return out;
}

Sent Send(std::string_view address, std::string_view callingAE, std::string_view calledAE,
          std::span<const std::string> files) {
  Sent sent;
  try {
    std::vector<One> ones;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::pair<std::string, std::string>, std::uint8_t> ids;
    ones.reserve(files.size());
    for (const auto& f : files) {
      Part10File split = SplitPart10(f);
      std::pair key(split.sopClass, split.transferSyntax);
      // Context ids must be odd: the first distinct pair gets 1, the second 3. A pair seen before
      // keeps its id, so its files share one context.
      auto [it, fresh] = ids.try_emplace(key, static_cast<std::uint8_t>(2 * pairs.size() + 1));
      if (fresh) pairs.push_back(std::move(key));
      ones.push_back({std::move(split), it->second});
    }

    auto conn = dial(address, kDialTimeout);
    conn->setDeadline(std::chrono::steady_clock::now() + kExchange);
    writePDU(*conn, AssociateRQ, associateRQ(calledAE, callingAE, pairs));
    Reader in(*conn);
    PDU answer = readPDU(in);
    if (answer.type == AssociateRJ) throw errorf("the association was refused: {}", refusal(answer.body));
    if (answer.type != AssociateAC) throw errorf("unexpected answer {:x}", answer.type);
    std::map<std::uint8_t, std::uint8_t> results;
    // The fixed fields before the items take 2 + 2 + 16 + 16 + 32 = 68 bytes.
    if (answer.body.size() >= 68) results = parseAssociateAC(answer.body);

    for (std::size_t p = 0; p < ones.size(); ++p) {
      const One& one = ones[p];
      // Message ids follow the file's position, so a skipped file leaves a gap: if the second is
      // refused, the third still goes out as 3.
      if (auto r = results.find(one.ctx); r != results.end() && r->second != Accepted) continue;
      // The provider's maximum is not asked: fragments are cut for the smallest every peer takes.
      sendPDV(*conn, one.ctx, storeCommand(one.file, static_cast<std::uint16_t>(p + 1)), true, DefaultPeerMax);
      sendPDV(*conn, one.ctx, one.file.dataSet, false, DefaultPeerMax);
      PDU reply;
      try {
        reply = readPDU(in);
      } catch (const std::exception& e) {
        throw wrap(e, "no answer to the image");
      }
      if (reply.type != PData || reply.body.size() < 6) throw Error("no answer to the image");
      // An answer without a status reads as 0xFFFF and so is not counted.
      if (statusOf(reply.body) == 0x0000) ++sent.stored;
    }

    try {
      writePDU(*conn, ReleaseRQ, releaseBody());
      readPDU(in);
    } catch (const std::exception&) {  // clean-up: every object was sent; the release is not examined
    }
  } catch (const Error& e) {
    sent.error = e;
  } catch (const std::exception& e) {
    sent.error = Error(e.what());
  }
  return sent;
}

}  // namespace sv::dicomnet
