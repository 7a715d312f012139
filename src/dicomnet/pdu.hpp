#pragma once
// Protocol data units: the 6-byte header (type, 0, big-endian body length) and the body, the user
// information both roles offer, and data cut into P-DATA fragments for the peer's maximum.

#include <cstdint>
#include <string>
#include <string_view>

#include "dicomnet/conn.hpp"

namespace sv::dicomnet {

enum PduType : std::uint8_t {
  AssociateRQ = 0x01,
  AssociateAC = 0x02,
  AssociateRJ = 0x03,
  PData = 0x04,
  ReleaseRQ = 0x05,
  ReleaseRP = 0x06,
  Abort = 0x07,
};

// Whatever the program offers, it takes incoming PDUs up to this size.
inline constexpr std::uint32_t MaxPDU = 67108864;
// The maximum length the program offers in its user information.
inline constexpr std::uint32_t OfferedMax = 65536;
// The peer maximum assumed when a peer names none.
inline constexpr std::uint32_t DefaultPeerMax = 16384;

struct PDU {
  std::uint8_t type = 0;
  std::string body;
};

// One PDU. A declared length above MaxPDU is refused ("a PDU of N bytes") before any of the body
// is read, and the body grows only as its bytes arrive, so a peer that declares much and sends
// little holds little.
PDU readPDU(Reader& in);

// The header and the body in one write.
void writePDU(Conn& out, std::uint8_t type, std::string_view body);

// The user information item: maximum length 65,536, the implementation class UID and version.
std::string userInfo();

// An AE title as the association PDUs carry it: left-justified, space-padded, cut to 16 bytes.
std::string aeField(std::string_view title);

// The bytes as P-DATA-TF PDUs of one PDV each, cut to the peer's maximum less 12 (16,372 when
// that would be below 1,024); empty bytes are one empty last fragment.
void sendPDV(Conn& out, std::uint8_t contextId, std::string_view bytes, bool command, std::uint32_t peerMax);

// Big-endian fields of the upper layer.
inline std::uint16_t be16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) << 8 | static_cast<std::uint8_t>(p[1]));
}
inline std::uint32_t be32(const char* p) {
  return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2);
}
void putBE16(std::string& out, std::uint16_t v);
void putBE32(std::string& out, std::uint32_t v);
// An item of the association PDUs: type, 0, 2-byte big-endian length, value.
void putItem(std::string& out, std::uint8_t type, std::string_view value);

}  // namespace sv::dicomnet
