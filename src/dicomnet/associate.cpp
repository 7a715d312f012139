/*
 * Reads and builds the bodies of association PDUs, without the PDU header. Both ways share one
 * layout: 68 fixed bytes, then items of a type, a zero byte, a big-endian 16-bit length and a
 * value, some of which hold further items. parseAssociate decides each presentation context while
 * it reads, and associateAC only writes those decisions out. On the sending side, associateRQ
 * proposes contexts and parseAssociateAC maps their ids to the peer's results.
 */
#include "dicomnet/associate.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "dicomnet/pdu.hpp"

namespace sv::dicomnet {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view unpadded(std::string_view s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kStoragePrefix = "1.2.840.10008.5.1.4.1.1.";

// Walks the items of [at, end) of body: f(type, value) for each one that fits. An item past the
// end stops the walk; the returned flag says whether one did.
template <typename F>
bool walkItems(std::string_view body, std::size_t at, F&& f) {
  // `at` must not exceed the body's size, or the unsigned difference wraps. One to three bytes
  // left at the end are too few for an item header and are ignored, with true returned.
  while (body.size() - at >= 4) {
    auto type = static_cast<std::uint8_t>(body[at]);
    std::size_t len = be16(body.data() + at + 2);
    if (len > body.size() - at - 4) return false;
    f(type, body.substr(at + 4, len));
    at += 4 + len;
  }
  return true;
}

// Needs at least four bytes, which parseAssociate checks: the id and three bytes skipped here,
// then the sub-items from offset 4.
Pctx readContext(std::string_view value) {
  Pctx c;
  c.id = static_cast<std::uint8_t>(value[0]);
  // Which of the preferred syntaxes were offered, by rank: a peer may offer any number of
  // sub-items, and nothing but these twelve bits is kept of them.
  std::uint32_t offered = 0;
  // The walk's flag is not used: a sub-item running past the context ends the reading, and what
  // came before it still decides the result.
  walkItems(value, 4, [&](std::uint8_t type, std::string_view v) {
    v = unpadded(v);
    if (type == 0x30) {
      c.abstract = v;
    } else if (type == 0x40) {
      auto it = std::find(preferredSyntaxes.begin(), preferredSyntaxes.end(), v);
      if (it != preferredSyntaxes.end()) offered |= 1u << (it - preferredSyntaxes.begin());
    }
  });
  if (acceptedAbstract(c.abstract)) {
    // Stands unless a syntax matches below. An abstract syntax that is not accepted skips this
    // block and keeps the default AbstractNotSupported.
    c.result = SyntaxesNotSupported;
    // Worklist answers are written in little endian, so big endian is not chosen for them.
    std::size_t ranks = c.abstract == WorklistClass ? preferredSyntaxes.size() - 1 : preferredSyntaxes.size();
    // The lowest set bit wins, whatever order the peer used: an offer of ExplicitBig (rank 11) and
    // then ImplicitLittle (rank 1) sets 0x802 and chooses ImplicitLittle.
    for (std::size_t r = 0; r < ranks; ++r) {
      if (offered & (1u << r)) {
        c.ts = preferredSyntaxes[r];
        c.result = Accepted;
        break;
      }
    }
  }
  return c;
}

// What the request and its answer open with: version, the two titles, the reserved bytes and the
// application context.
std::string opening(std::string_view calledAE, std::string_view callingAE) {
  // The count of 4 keeps the zero bytes, at which a plain C string would end. With two 16-byte
  // titles and 32 reserved bytes the items start at 68, the offset both parsers use.
  std::string out("\x00\x01\x00\x00", 4);
  out += aeField(calledAE);
  out += aeField(callingAE);
  out.append(32, '\0');
  putItem(out, 0x10, ApplicationContext);
  return out;
}

}  // namespace

bool acceptedAbstract(std::string_view uid) noexcept {
  return uid == VerificationClass || uid == WorklistClass || uid.starts_with(kStoragePrefix);
}

Association parseAssociate(std::string_view body) {
  if (body.size() < 68) throw Error("a short association request");
  Association a;
  a.calledAE = trimSpace(body.substr(4, 16));
  a.callingAE = trimSpace(body.substr(20, 16));
  bool whole = walkItems(body, 68, [&](std::uint8_t type, std::string_view value) {
    if (type == 0x20 && value.size() >= 4) {
      Pctx c = readContext(value);
      // A repeated context id replaces the earlier context.
      a.contexts[c.id] = std::move(c);
    } else if (type == 0x50) {
      walkItems(value, 0, [&](std::uint8_t sub, std::string_view v) {
        // A maximum of zero or of another size than four bytes is passed over, leaving the default
        // 16384 or an earlier value.
        if (sub == 0x51 && v.size() == 4 && be32(v.data()) != 0) a.peerMax = be32(v.data());
      });
    }
  });
  if (!whole) throw Error("a broken item");
  return a;
}

std::string associateRQ(std::string_view calledAE, std::string_view callingAE,
                        std::span<const std::pair<std::string, std::string>> contexts) {
  std::string out = opening(calledAE, callingAE);
  for (std::size_t k = 0; k < contexts.size(); ++k) {
    // The id is a single byte, so the list may hold at most 128 pairs: k = 127 gives 255.
    std::string value{static_cast<char>(2 * k + 1), '\0', '\0', '\0'};
    putItem(value, 0x30, contexts[k].first);
    putItem(value, 0x40, contexts[k].second);
    putItem(out, 0x20, value);
  }
  out += userInfo();
  return out;
}

std::string associateAC(const Association& a) {
  std::string out = opening(a.calledAE, a.callingAE);
  for (const auto& [id, c] : a.contexts) {
    // A refused context has no syntax, yet its item still carries a syntax sub-item, filled with
    // implicit little endian.
    std::string_view ts = c.ts.empty() ? ImplicitLittle : std::string_view(c.ts);
    std::string value;
    value.push_back(static_cast<char>(id));
    value.push_back('\0');
    value.push_back(static_cast<char>(c.result));
    value.push_back('\0');
    putItem(value, 0x40, ts);
    putItem(out, 0x21, value);
  }
  out += userInfo();
  return out;
}

std::string rejectBody(std::uint8_t result, std::uint8_t source, std::uint8_t reason) {
  return {'\0', static_cast<char>(result), static_cast<char>(source), static_cast<char>(reason)};
}

std::string abortBody(std::uint8_t source, std::uint8_t reason) {
  return {'\0', '\0', static_cast<char>(source), static_cast<char>(reason)};
}

std::string releaseBody() { return std::string(4, '\0'); }

std::map<std::uint8_t, std::uint8_t> parseAssociateAC(std::string_view body) {
  if (body.size() < 68) throw Error("a short answer");
  std::map<std::uint8_t, std::uint8_t> results;
  // Only the result byte, third in the value as associateAC writes it, is kept; the peer's chosen
  // syntax is not read.
  walkItems(body, 68, [&](std::uint8_t type, std::string_view value) {
    if (type == 0x21 && value.size() >= 4)
      results[static_cast<std::uint8_t>(value[0])] = static_cast<std::uint8_t>(value[2]);
  });
  return results;
}

}  // namespace sv::dicomnet
