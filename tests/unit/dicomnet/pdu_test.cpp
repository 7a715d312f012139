/*
 * Pins the bytes that PDU writing and reading exchange, against an in-memory connection instead of
 * a socket. Expected PDUs are spelled out in hex or built from a type and a declared length, so a
 * header can promise more than follows. Writes are checked one by one as MemConn recorded them,
 * and reads run through a Reader over scripted input, whose chunk size decides how many reads a
 * PDU takes.
 */
#include <random>

#include <gtest/gtest.h>

#include "dicomnet/associate.hpp"
#include "dicomnet/pdu.hpp"
#include "support/hex.hpp"
#include "unit/dicomnet/peers.hpp"

namespace sv::dicomnet {
namespace {

using sv::test::hex;
using test::MemConn;

std::string header(std::uint8_t type, std::uint32_t len) {
  std::string h{static_cast<char>(type), '\0'};
  putBE32(h, len);
  return h;
}

TEST(UserInfo, IsTheSeventyFourBytesBothRolesOffer) {
  EXPECT_EQ(userInfo(), hex("50 00 00 46 51 00 00 04 00 01 00 00 52 00 00 2C") +
                            "2.25.218372058127453190865337291704117419822" + hex("55 00 00 0A") + "SORVANTILE");
  EXPECT_EQ(userInfo().size(), 74u);
}

struct Pdv {
  std::uint32_t pduLen, pdvLen;
  std::uint8_t ctx, control;
  std::size_t fragment;
};

// Takes each recorded write for one PDU with one PDV. Twelve bytes come before the fragment: six
// of PDU header, four of PDV length, then context and control.
std::vector<Pdv> pdvs(const MemConn& c) {
  std::vector<Pdv> out;
  for (const auto& w : c.writes) {
    EXPECT_GE(w.size(), 12u);
    EXPECT_EQ(w[0], PData);
    out.push_back({be32(w.data() + 2), be32(w.data() + 6), static_cast<std::uint8_t>(w[10]),
                   static_cast<std::uint8_t>(w[11]), w.size() - 12});
  }
  return out;
}

// A maximum of 16384 leaves 16384 - 12 = 16372 bytes for a fragment, so 40000 is cut into 16372,
// 16372 and 7256.
TEST(SendPDV, CutsForThePeersMaximum) {
  MemConn c;
  std::string bytes(40000, 'x');
  sendPDV(c, 5, bytes, false, 16384);
  auto got = pdvs(c);
  ASSERT_EQ(got.size(), 3u);
  const std::size_t want[] = {16372, 16372, 7256};
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].fragment, want[i]);
    EXPECT_EQ(got[i].pdvLen, want[i] + 2);
    EXPECT_EQ(got[i].pduLen, want[i] + 6);
    EXPECT_EQ(got[i].ctx, 5);
    EXPECT_EQ(got[i].control, i == 2 ? 0x02 : 0x00);
    joined += c.writes[i].substr(12);
  }
  EXPECT_EQ(joined, bytes);

  // A maximum that leaves less than 1024 bytes for the fragment is not followed: 1036 gives 1024,
  // while 1035 falls back to 16372.
  for (auto [peer, frag] : {std::pair{1000u, 16372u}, {65536u, 65524u}, {1036u, 1024u}, {1035u, 16372u}}) {
    MemConn m;
    sendPDV(m, 1, std::string(70000, 'y'), true, peer);
    EXPECT_EQ(pdvs(m).front().fragment, frag) << peer;
    EXPECT_EQ(pdvs(m).front().control, 0x01) << peer;
  }

  MemConn empty;
  sendPDV(empty, 3, "", true, 16384);
  ASSERT_EQ(empty.writes.size(), 1u);
  EXPECT_EQ(empty.writes[0], hex("04 00 00 00 00 06 00 00 00 02 03 03"));
}

TEST(ReadPDU, RefusesATooLongPDUBeforeItsBody) {
  MemConn c(header(PData, MaxPDU + 1));  // nothing follows: a read of the body would fail otherwise
  Reader in(c);
  EXPECT_EQ(test::thrown([&] { readPDU(in); }), "a PDU of 67108865 bytes");

  std::string body(MaxPDU, '\0');
  body[0] = 'a';
  body.back() = 'z';
  // The release behind the largest body shows that the first read took exactly its own bytes.
  MemConn whole(header(PData, MaxPDU) + body + header(ReleaseRQ, 4) + releaseBody(), 100000);
  Reader r(whole);
  PDU pdu = readPDU(r);
  EXPECT_EQ(pdu.type, PData);
  EXPECT_TRUE(pdu.body == body);
  EXPECT_EQ(readPDU(r).type, ReleaseRQ);
}

// A peer that declares the most and sends ten bytes gets no more room than a megabyte ahead.
TEST(ReadPDU, HoldsRoomOnlyAheadOfWhatArrived) {
  MemConn c(header(PData, MaxPDU) + "0123456789");
  Reader in(c);
  EXPECT_THROW(readPDU(in), Error);
  EXPECT_LE(c.largestAsk, std::size_t{1} << 20);
}

TEST(ReadPDU, ReadsAcrossSmallReadsAndFailsOnAShortOne) {
  MemConn c(header(AssociateRJ, 4) + rejectBody(1, 1, 7), 1);
  Reader in(c);
  PDU pdu = readPDU(in);
  EXPECT_EQ(pdu.type, AssociateRJ);
  EXPECT_EQ(pdu.body, hex("00 01 01 07"));

  // One input lacks half its body, the other ends inside the header; the latter needs its explicit
  // length because it contains zero bytes.
  for (std::string input : {header(PData, 10) + "12345", std::string("\x04\x00\x00", 3)}) {
    MemConn short_one(input);
    Reader r(short_one);
    try {
      readPDU(r);
      ADD_FAILURE() << "read a cut PDU";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrClosed)) << e.message();
    }
  }
}

TEST(WritePDU, WritesTheHeaderAndBodyAtOnce) {
  MemConn c;
  writePDU(c, Abort, abortBody(0, 0));
  writePDU(c, ReleaseRP, releaseBody());
  ASSERT_EQ(c.writes.size(), 2u);
  EXPECT_EQ(c.writes[0], hex("07 00 00 00 00 04 00 00 00 00"));
  EXPECT_EQ(c.writes[1], hex("06 00 00 00 00 04 00 00 00 00"));
}

}  // namespace
}  // namespace sv::dicomnet
