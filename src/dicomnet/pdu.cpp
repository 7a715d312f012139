/*
 * Frames messages on a DICOM connection: a type byte, a zero byte, a big-endian 32-bit length and
 * the body. readPDU takes one such frame from the buffered Reader, while writePDU and sendPDV
 * build a whole frame in memory and hand it to the connection in one write. The put functions and
 * aeField supply the pieces from which association bodies are made.
 */
#include "dicomnet/pdu.hpp"

#include <algorithm>

#include "dicomenc/dicomenc.hpp"

namespace sv::dicomnet {

namespace {

// What the body may grow by ahead of the bytes that arrived.
constexpr std::size_t kGrowth = 1 << 20;

}  // namespace

void putBE16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void putBE32(std::string& out, std::uint32_t v) {
  putBE16(out, static_cast<std::uint16_t>(v >> 16));
  putBE16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

void putItem(std::string& out, std::uint8_t type, std::string_view value) {
  out.push_back(static_cast<char>(type));
  out.push_back('\0');
  putBE16(out, static_cast<std::uint16_t>(value.size()));
  out += value;
}

PDU readPDU(Reader& in) {
  char head[6];
  in.read(head, 6);
  PDU pdu;
  pdu.type = static_cast<std::uint8_t>(head[0]);
  std::uint32_t len = be32(head + 2);
  if (len > MaxPDU) throw errorf("a PDU of {} bytes", len);
  // Memory follows the bytes received instead of the announced length: a body of 2.5 MiB grows by
  // 1, 1 and 0.5 MiB, each step read before the next is allocated.
  while (pdu.body.size() < len) {
    std::size_t have = pdu.body.size();
    std::size_t step = std::min<std::size_t>(len - have, kGrowth);
    pdu.body.resize(have + step);
    in.read(pdu.body.data() + have, step);
  }
  return pdu;
}

void writePDU(Conn& out, std::uint8_t type, std::string_view body) {
  std::string pdu;
  pdu.reserve(6 + body.size());
  pdu.push_back(static_cast<char>(type));
  pdu.push_back('\0');
  putBE32(pdu, static_cast<std::uint32_t>(body.size()));
  pdu += body;
  out.write(pdu);
}

std::string userInfo() {
  using dicomenc::ImplementationClassUID;
  using dicomenc::ImplementationVersionName;
  std::string max, sub, item;
  putBE32(max, OfferedMax);
  putItem(sub, 0x51, max);
  putItem(sub, 0x52, ImplementationClassUID);
  putItem(sub, 0x55, ImplementationVersionName);
  putItem(item, 0x50, sub);
  return item;
}

// Fixed at 16 characters: a shorter title is filled with spaces, a longer one cut.
std::string aeField(std::string_view title) {
  std::string f(title.substr(0, 16));
  f.resize(16, ' ');
  return f;
}

void sendPDV(Conn& out, std::uint8_t contextId, std::string_view bytes, bool command, std::uint32_t peerMax) {
  // The 12 bytes are the 6 of the PDU header, 4 of the PDV length, the context id and the flags,
  // so 16384 leaves 16372 for data.
  std::size_t frag = peerMax >= 1036 ? std::size_t{peerMax} - 12 : 16372;
  std::size_t at = 0;
  std::string pdu;
  // Runs at least once, so empty input still sends one fragment marked as last.
  do {
    std::size_t n = std::min(frag, bytes.size() - at);
    bool last = at + n == bytes.size();
    pdu.clear();
    pdu.push_back(static_cast<char>(PData));
    pdu.push_back('\0');
    // The PDU length counts the PDV length field, id, flags and data; the PDV length below leaves
    // its own four bytes out.
    putBE32(pdu, static_cast<std::uint32_t>(n + 6));
    putBE32(pdu, static_cast<std::uint32_t>(n + 2));
    pdu.push_back(static_cast<char>(contextId));
    // Bit 0 marks a command, bit 1 the last fragment: a 20,000-byte data set at 16384 goes as
    // 16,372 bytes with flags 0, then 3,628 with flags 2.
    pdu.push_back(static_cast<char>((command ? 1 : 0) | (last ? 2 : 0)));
    pdu.append(bytes.substr(at, n));
    out.write(pdu);
    at += n;
  } while (at < bytes.size());
}

}  // namespace sv::dicomnet
