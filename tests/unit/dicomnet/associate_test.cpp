/*
 * Tests the association messages from both ends. Small builders assemble request bodies byte by
 * byte; parseAssociate reads them into an Association with one negotiated context per id, and
 * associateAC turns that into the reply, which parseAssociateAC reads back as results by id.
 * associateRQ is checked against the same builders. The last test feeds randomly damaged requests
 * through the parse, answer and parse path. Bodies here start after the PDU header, with 68 fixed
 * bytes before the first item.
 */
#include <random>

#include <gtest/gtest.h>

#include "dicomnet/associate.hpp"
#include "dicomnet/pdu.hpp"
#include "support/hex.hpp"
#include "unit/dicomnet/peers.hpp"

namespace sv::dicomnet {
using namespace std::literals;
namespace {

using sv::test::hex;
using test::kCT;

// One item is a type byte, a zero byte, a 16-bit big endian length and the value. The length is
// cast down, so a value must stay under 65536 bytes.
std::string item(std::uint8_t type, std::string_view value) {
  std::string out{static_cast<char>(type), '\0'};
  putBE16(out, static_cast<std::uint16_t>(value.size()));
  return out + std::string(value);
}

// The value opens with the id and three zero bytes, followed by one abstract syntax (0x30) and the
// transfer syntaxes (0x40) in the order the peer lists them.
std::string context(std::uint8_t id, std::string_view abstract, std::vector<std::string_view> syntaxes) {
  std::string v{static_cast<char>(id), '\0', '\0', '\0'};
  v += item(0x30, abstract);
  for (auto ts : syntaxes) v += item(0x40, ts);
  return item(0x20, v);
}

// The 4-byte maximum is a 0x51 sub-item nested in the 0x50 user information item.
std::string maxLength(std::uint32_t max) {
  std::string v;
  putBE32(v, max);
  return item(0x50, item(0x51, v));
}

// The fixed part is 4 bytes of version and reserved, two titles of 16 and 32 zero bytes, 68 in
// all. Titles are copied as given, so callers must pass exactly 16 characters or every item
// shifts.
std::string request(std::string_view items, std::string_view called = "SORVANTILE      ",
                    std::string_view calling = "CT1             ") {
  return hex("00 01 00 00") + std::string(called) + std::string(calling) + std::string(32, '\0') +
         item(0x10, ApplicationContext) + std::string(items);
}


TEST(ParseAssociate, ReadsTheRequestByTheProvidersRules) {
  // A result of 0 accepts the context, 3 refuses its abstract syntax and 4 refuses all its
  // transfer syntaxes; ts is empty when refused.
  struct Case {
    const char* name;
    std::string items;
    std::uint8_t id;
    std::uint8_t result;
    std::string ts;
  };
  // The peer's order of syntaxes doesn't decide: in the first case JPEG is offered first, yet
  // explicit little endian is chosen. Worklist has a narrower set than storage, so big endian
  // alone gives 4. Trailing zero bytes and spaces on UIDs are dropped before comparing. When an id
  // comes twice the later context wins, even if it turns an acceptance into a refusal.
  const std::vector<Case> cases = {
      {"provider's order wins", context(1, kCT, {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.1"}), 1, 0,
       "1.2.840.10008.1.2.1"},
      {"implicit over JPEG", context(3, kCT, {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2"}), 3, 0, "1.2.840.10008.1.2"},
      {"storage in big endian", context(1, kCT, {"1.2.840.10008.1.2.2"}), 1, 0, "1.2.840.10008.1.2.2"},
      {"verification", context(1, VerificationClass, {"1.2.840.10008.1.2"}), 1, 0, "1.2.840.10008.1.2"},
      {"worklist never big endian", context(1, WorklistClass, {"1.2.840.10008.1.2.2"}), 1, 4, ""},
      {"worklist in little endian", context(1, WorklistClass, {"1.2.840.10008.1.2.2", "1.2.840.10008.1.2"}), 1, 0,
       "1.2.840.10008.1.2"},
      {"an unknown syntax", context(1, kCT, {"1.2.840.10008.1.2.4.100"}), 1, 4, ""},
      {"a query model", context(1, "1.2.840.10008.5.1.4.1.2.2.1", {"1.2.840.10008.1.2"}), 1, 3, ""},
      {"padded UIDs", context(7, std::string(kCT) + '\0', {"1.2.840.10008.1.2.1\0"sv, "1.2.840.10008.1.2 "}), 7, 0,
       "1.2.840.10008.1.2.1"},
      {"a later id replaces", context(1, kCT, {"1.2.840.10008.1.2"}) + context(1, "1.2.3", {"1.2.840.10008.1.2"}), 1, 3,
       ""},
      {"a sub-item past its item", [] {
         // Context 9 holds a sub-item that claims 0x40, or 64, bytes with only 3 left. The outer
         // item's own length is right, so context 11 after it can still be reached.
         std::string c = context(5, kCT, {"1.2.840.10008.1.2"});
         return c + item(0x20, hex("09 00 00 00 30 00 00 40") + "1.2") + context(11, kCT, {"1.2.840.10008.1.2"});
       }(), 11, 0, "1.2.840.10008.1.2"},
  };
  for (const auto& c : cases) {
    Association a = parseAssociate(request(c.items));
    // An assertion, because at(c.id) below would throw if the id were missing.
    ASSERT_EQ(a.contexts.count(c.id), 1u) << c.name;
    const Pctx& p = a.contexts.at(c.id);
    EXPECT_EQ(p.id, c.id) << c.name;
    EXPECT_EQ(p.result, c.result) << c.name;
    EXPECT_EQ(p.ts, c.ts) << c.name;
  }
  // The sub-item that ran past its item ended only that context's walk.
  Association a = parseAssociate(request(cases.back().items));
  EXPECT_EQ(a.contexts.size(), 3u);
  // The walk ended before an abstract syntax was taken, so context 9 stays listed and is refused
  // with 3.
  EXPECT_EQ(a.contexts.at(9).result, 3);
}

TEST(ParseAssociate, TakesThePeersMaximumAndTitles) {
  // Without a maximum the value is 16384. A maximum of 0, or one that isn't 4 bytes long, gives
  // the same.
  EXPECT_EQ(parseAssociate(request("")).peerMax, 16384u);
  EXPECT_EQ(parseAssociate(request(maxLength(0))).peerMax, 16384u);
  EXPECT_EQ(parseAssociate(request(maxLength(32768))).peerMax, 32768u);
  EXPECT_EQ(parseAssociate(request(item(0x50, item(0x51, "\x01\x02\x03"sv)))).peerMax, 16384u);

  // Spaces, tabs and carriage returns are trimmed from the ends of a title, and its case is kept.
  Association a = parseAssociate(request("", " sorvantile     ", "\tCT1  \r         "));
  EXPECT_EQ(a.calledAE, "sorvantile");
  EXPECT_EQ(a.callingAE, "CT1");
}

TEST(ParseAssociate, RefusesWhatCannotBeRead) {
  struct Case {
    std::string body, error;
  };
  // 67 bytes is one short of the fixed part. The second body ends in an item claiming 9 bytes with
  // 1 present. The third is cut at 100: the fixed part and the 25-byte application context item
  // end at 93, leaving the context's 4-byte header and 3 bytes of its value.
  const std::vector<Case> cases = {
      {std::string(67, '\0'), "a short association request"},
      {request(hex("20 00 00 09 01")), "a broken item"},
      {request(context(1, kCT, {"1.2.840.10008.1.2"})).substr(0, 100), "a broken item"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::thrown([&] { parseAssociate(c.body); }), c.error);
  // A context item too short to hold its header is passed over; three trailing bytes are no item.
  Association a = parseAssociate(request(item(0x20, "\x01\x00"sv) + "\x20\x00\x00"s));
  EXPECT_TRUE(a.contexts.empty());
}

TEST(AssociateAC, AnswersEveryContext) {
  Association a = parseAssociate(request(context(1, kCT, {"1.2.840.10008.1.2.1"}) +
                                         context(3, kCT, {"1.2.840.10008.1.2.4.100"})));
  a.calledAE = "SORVANTILE_ARCHIV";  // 17 characters: written as its first 16
  a.callingAE = "CT1";
  std::string ac = associateAC(a);
  EXPECT_EQ(ac.substr(0, 4), hex("00 01 00 00"));
  EXPECT_EQ(ac.substr(4, 16), "SORVANTILE_ARCHI");
  EXPECT_EQ(ac.substr(20, 16), "CT1             ");
  EXPECT_EQ(ac.substr(36, 32), std::string(32, '\0'));
  // Each answer is an 0x21 item with the result in its third value byte. Refused context 3 still
  // carries a transfer syntax, implicit little endian, although its ts is empty.
  EXPECT_EQ(ac.substr(68), item(0x10, ApplicationContext) +
                               item(0x21, hex("01 00 00 00") + item(0x40, "1.2.840.10008.1.2.1")) +
                               item(0x21, hex("03 00 04 00") + item(0x40, "1.2.840.10008.1.2")) + userInfo());
  auto results = parseAssociateAC(ac);
  EXPECT_EQ(results, (std::map<std::uint8_t, std::uint8_t>{{1, 0}, {3, 4}}));
}

TEST(AssociateRQ, OffersOneSyntaxPerContextOnOddIds) {
  // Ids follow the list's order as 1, 3 and so on. The calling title has 17 characters and loses
  // its last.
  std::vector<std::pair<std::string, std::string>> contexts = {{std::string(kCT), "1.2.840.10008.1.2.1"},
                                                               {"1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.2"}};
  // The application context UID is spelled out here, whereas request uses the constant, so this is
  // where its text gets checked.
  EXPECT_EQ(associateRQ("SORVANTILE", "MOCK_CT_ROOM_0001", contexts),
            hex("00 01 00 00") + "SORVANTILE      MOCK_CT_ROOM_000" + std::string(32, '\0') +
                item(0x10, "1.2.840.10008.3.1.1.1") +
                item(0x20, hex("01 00 00 00") + item(0x30, kCT) + item(0x40, "1.2.840.10008.1.2.1")) +
                item(0x20, hex("03 00 00 00") + item(0x30, "1.2.840.10008.5.1.4.1.1.7") + item(0x40, "1.2.840.10008.1.2")) +
                userInfo());
}

TEST(ParseAssociateAC, TakesTheResultsAndStopsAtABrokenItem) {
  EXPECT_THROW(parseAssociateAC(std::string(67, '\0')), Error);
  // request serves here because an acceptance has the same 68-byte fixed part. The item for id 3
  // has only 3 value bytes and is skipped; the last claims 32 bytes with 2 present, which ends the
  // reading without an error and keeps ids 1 and 5.
  std::string body = request(item(0x21, hex("01 00 00 00")) + item(0x21, hex("03 00 03")) +
                             item(0x21, hex("05 00 04 00")) + hex("21 00 00 20 07 00"));
  EXPECT_EQ(parseAssociateAC(body), (std::map<std::uint8_t, std::uint8_t>{{1, 0}, {5, 4}}));
}

// Mutated requests: every one is read or refused with an error, never more, and what is read
// keeps the acceptance rules.
TEST(ParseAssociate, SurvivesMutatedRequests) {
  // A fixed seed gives the same draws on each run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  const std::string seed = request(context(1, kCT, {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.1"}) +
                                   context(3, WorklistClass, {"1.2.840.10008.1.2.2", "1.2.840.10008.1.2"}) +
                                   context(5, "1.2.3", {"1.2.840.10008.1.2"}) + maxLength(65536));
  // Both counts must end above zero, or the edits would be exercising just one of the two
  // outcomes.
  int read = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seed;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % body.size();
      switch (rng() % 4) {
        case 0: body[at] = static_cast<char>(rng()); break;
        // at may be 0, which empties the body. It is reset to the seed below, since the next edit
        // takes a remainder by body.size().
        case 1: body.resize(at); break;
        case 2: body.insert(at, 1 + rng() % 8, static_cast<char>(rng())); break;
        default: body.erase(at, 1 + rng() % 8); break;
      }
      if (body.empty()) body = seed;
    }
    // Only Error counts as a refusal; another exception type would escape and fail the test.
    try {
      Association a = parseAssociate(body);
      ++read;
      EXPECT_NE(a.peerMax, 0u);
      for (const auto& [id, c] : a.contexts) {
        EXPECT_EQ(id, c.id);
        if (c.result == Accepted) {
          EXPECT_TRUE(acceptedAbstract(c.abstract));
          EXPECT_NE(std::find(preferredSyntaxes.begin(), preferredSyntaxes.end(), c.ts), preferredSyntaxes.end());
        } else {
          EXPECT_TRUE(c.ts.empty());
        }
      }
      // Whatever was read must also be answerable, with one result per context, refused ones
      // included.
      std::string ac = associateAC(a);
      EXPECT_EQ(parseAssociateAC(ac).size(), a.contexts.size());
    } catch (const Error&) {
      ++refused;
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace sv::dicomnet
