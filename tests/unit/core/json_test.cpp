/*
 * Checks both directions of the JSON layer over structs described with Boost.Describe. The writer
 * takes the members in their described order, escapes texts for HTML and leaves out or nulls empty
 * members by their type. The binder matches names, converts strictly and throws an error carrying
 * the path of the member at fault. decodeRequest adds bounds on texts that plain decode does not
 * apply. The time tests change the process's TZ variable, which other tests in the same run would
 * see.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sv {
namespace {

// Holds a member of each sort the JSON layer treats differently: Omit is left out when empty,
// Optional when absent, while an empty std::optional is written as null. The last member ends in
// an underscore because default is a C++ keyword; in JSON it is plain "default".
struct Line {
  std::int64_t id = 0;
  std::string description;
  Omit<std::string> note;
  Optional<std::int64_t> packageId;
  std::optional<std::string> closedBy;
  Omit<std::vector<std::int64_t>> parts;
  std::map<std::string, std::string> permissions;
  bool paid = false;
  std::uint64_t big = 0;
  std::int32_t qty = 0;
  std::string default_;
};
// The order of this list is the order of the members in the output, so changing it breaks the
// exact texts expected below.
BOOST_DESCRIBE_STRUCT(Line, (), (id, description, note, packageId, closedBy, parts, permissions, paid, big, qty, default_))

struct Bill {
  std::int64_t id = 0;
  std::vector<Line> items;
  Optional<Time> paidAt;
};
BOOST_DESCRIBE_STRUCT(Bill, (), (id, items, paidAt))

TEST(JsonWriter, EscapesForHtmlAndKeepsUtf8) {
  // The input is a std::string and not a char pointer because one case holds a NUL byte, at which
  // a C string would end.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote \" back \\", R"("quote \" back \\")"},
      {"\n\r\t\b\x01", R"("\n\r\t\u0008\u0001")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"नमस्ते ₹", "\"नमस्ते ₹\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe0\xa4", R"("cut \ufffd\ufffd")"},
      {"", R"("")"},
      // Every control character: the five short forms JSON has are used for only three of them.
      {std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16) +
           "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u0008\t\n\u000b\u000c\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
      {"\x7f / ' ` =", "\"\x7f / ' ` =\""},
      {"a<\xff\"b", R"("a\u003c\ufffd\"b")"},
      // UTF-8 at the edges of each length: valid sequences pass as they are, every byte of an
      // invalid one becomes U+FFFD.
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
       "\"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\""},
      {"\x80|\xbf|\xc0\x80|\xc1\xbf|\xc2|\xc2" "A", R"("\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd|\ufffdA")"},
      {"\xe0\x80\x80|\xed\xa0\x80|\xe2\x80|\xe2\x28\xa1", R"("\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd(\ufffd")"},
      {"\xf0\x8f\xbf\xbf|\xf4\x90\x80\x80|\xf5\x80\x80\x80|\xf0\x90\x80|\xfe\xff",
       R"("\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd")"},
      // Only U+2028 and U+2029 of their neighbours are escaped.
      {"\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\xe2\x80\xa7\\u2028\\u2029\xe2\x80\xaa\""},
      {"தமிழ் 😀 ₹<", "\"தமிழ் 😀 ₹\\u003c\""},
  };
  for (auto& c : cases) EXPECT_EQ(json::encode(c.in), c.out) << c.in;
  // Keys are escaped as values are.
  std::map<std::string, int> keyed{{"<k>\n\xff", 1}};
  // One key takes all three paths: HTML characters, a control character with a short form, and a
  // byte that is not UTF-8.
  EXPECT_EQ(json::encode(keyed), R"({"\u003ck\u003e\n\ufffd":1})");
}

TEST(JsonWriter, MembersInOrderOmittedWhenEmptyMapsSorted) {
  Line l;
  l.id = 9007199254740993;  // beyond a double's exact range
  l.description = "CBC";
  l.permissions = {{"z.key", "all"}, {"a.key", "care"}};
  l.big = UINT64_MAX;
  l.qty = -3;
  l.default_ = "x";
  // note, packageId and parts are unset and missing from the text, while closedBy appears as null.
  // The permissions come out sorted by key although z.key was given first.
  EXPECT_EQ(json::encode(l),
            R"({"id":9007199254740993,"description":"CBC","closedBy":null,"permissions":{"a.key":"care","z.key":"all"},)"
            R"("paid":false,"big":18446744073709551615,"qty":-3,"default":"x"})");

  l.note = "n";
  l.packageId = 0;  // present, so written even though it is zero
  l.closedBy = "me";
  l.parts = {1, 2};
  // The four members are looked for as one unbroken run, which checks their order and that nothing
  // is written between them.
  auto s = json::encode(l);
  EXPECT_NE(s.find(R"("note":"n","packageId":0,"closedBy":"me","parts":[1,2])"), std::string::npos) << s;
}

TEST(JsonWriter, NestedListsAndTimes) {
  // Times are written in the process's local zone, and tzset makes the C library read the changed
  // variable.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  Bill b;
  b.id = 1;
  b.items.resize(2);
  // Stored times are UTC: 04:30 plus 5:30 gives 10:00, and the fraction .25 is written without
  // padding zeros.
  b.paidAt = *ParseSQLTime("2026-03-01 04:30:00.25");
  EXPECT_EQ(json::encode(b),
            R"({"id":1,"items":[{"id":0,"description":"","closedBy":null,"permissions":{},"paid":false,"big":0,"qty":0,"default":""},)"
            R"({"id":0,"description":"","closedBy":null,"permissions":{},"paid":false,"big":0,"qty":0,"default":""}],)"
            R"("paidAt":"2026-03-01T10:00:00.25+05:30"})");
  // An empty list is still written as [], but an absent paidAt disappears.
  EXPECT_EQ(json::encode(Bill{}), R"({"id":0,"items":[]})");
  // A time is written in place, byte for byte as before, in zones with odd and negative offsets.
  struct Case {
    const char *zone, *stored, *json;
  } cases[] = {
      {"UTC", "1969-12-31 23:59:59.000000001", "1969-12-31T23:59:59.000000001Z"},
      {"America/St_Johns", "2026-03-01 04:30:00", "2026-03-01T01:00:00-03:30"},
      {"Asia/Kathmandu", "2026-03-01 04:30:00.5", "2026-03-01T10:15:00.5+05:45"},
  };
  // The offset is applied to the stored UTC time: 04:30 less 3:30 is 01:00 in St John's, and 04:30
  // plus 5:45 is 10:15 in Kathmandu. A zero offset is written as Z.
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    Bill at;
    at.paidAt = *ParseSQLTime(c.stored);
    EXPECT_EQ(json::encode(at), std::string(R"({"id":0,"items":[],"paidAt":")") + c.json + "\"}") << c.zone;
  }
  // The variable belongs to the whole process, so the last zone of the loop must not stay behind
  // for later tests.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
}

TEST(JsonBinder, MatchesNamesIgnoringCaseExactFirst) {
  Line l;
  // Both spellings of description are present and the exact one is kept; the unknown member is
  // passed over with everything nested in it.
  json::decode(R"({"ID": 5, "Description": "folded", "description": "exact", "PAID": true, "unknown": {"x": [1]}})", l);
  EXPECT_EQ(l.id, 5);
  EXPECT_EQ(l.description, "exact");
  EXPECT_TRUE(l.paid);

  Line m;
  // With no exact match the differently cased name is taken, and "default" reaches default_.
  json::decode(R"({"DESCRIPTION": "only folded", "default": "d", "parts": [3], "permissions": {"b": "all"}})", m);
  EXPECT_EQ(m.description, "only folded");
  EXPECT_EQ(m.default_, "d");
  EXPECT_EQ(std::vector<std::int64_t>(m.parts), std::vector<std::int64_t>{3});
  EXPECT_EQ(m.permissions.at("b"), "all");
}

TEST(JsonBinder, NullLeavesPlainMembersAndClearsOptionals) {
  Line l;
  l.description = "kept";
  l.packageId = 4;
  // A null leaves a plain text as it was but empties the optional. The two numbers are the largest
  // of their types and must arrive exactly, which a detour through a double would spoil.
  json::decode(R"({"description": null, "packageId": null, "id": 9223372036854775807, "big": 18446744073709551615})", l);
  EXPECT_EQ(l.description, "kept");
  EXPECT_FALSE(l.packageId.has_value());
  EXPECT_EQ(l.id, INT64_MAX);
  EXPECT_EQ(l.big, UINT64_MAX);
}

// Two of the numbers lie one past the largest value of their member: 9223372036854775808 for 64
// bits, 2147483648 for 32. In a path, list positions count from zero in brackets and map keys
// follow a dot.
TEST(JsonBinder, RefusesWrongTypesNamingTheMember) {
  struct Case {
    const char* body;
    const char* path;
  } cases[] = {
      {R"({"id": "5"})", "id"},
      {R"({"id": 1.5})", "id"},
      {R"({"id": 9223372036854775808})", "id"},
      {R"({"qty": 2147483648})", "qty"},
      {R"({"big": -1})", "big"},
      {R"({"paid": 1})", "paid"},
      {R"({"description": 7})", "description"},
      {R"({"parts": {"a": 1}})", "parts"},
      {R"({"parts": [1, "x"]})", "parts[1]"},
      {R"({"permissions": {"a": 1}})", "permissions.a"},
  };
  for (auto& c : cases) {
    // A fresh target for each case, so nothing bound by an earlier body carries over.
    Line l;
    try {
      json::decode(c.body, l);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const json::TypeError& e) {
      EXPECT_EQ(e.path(), c.path) << c.body;
      // The type error also counts as ErrDecode, so a caller that catches only the general kind
      // still sees it.
      EXPECT_TRUE(is(e, json::ErrDecode));
      EXPECT_TRUE(e.isRefusal());
    }
  }
  Bill b;
  try {
    json::decode(R"({"items": [{}, {"qty": "x"}]})", b);
    ADD_FAILURE();
  } catch (const json::TypeError& e) {
    // The empty first item is accepted; the path is built from the list, the position and the
    // member inside it.
    EXPECT_EQ(e.path(), "items[1].qty");
    EXPECT_EQ(std::string(e.what()), R"("items[1].qty" should be a whole number)");
  }
  // The outermost value is checked too: a list cannot fill a struct.
  EXPECT_THROW(json::decode("[1]", b), json::TypeError);
}

// Its members meet different bounds: 200 characters for name and for each tag, 10,000 for notes.
struct Note {
  std::string name;
  std::string notes;  // free text
  std::vector<std::string> tags;
};
BOOST_DESCRIBE_STRUCT(Note, (), (name, notes, tags))

// The sentence a request's refused text answers with, or "" when it was taken.
std::string refusal(std::string_view body) {
  Note n;
  try {
    // The byte limit of 1 << 22, or 4,194,304, is far above the bodies used here, so a refusal
    // comes from the texts and not from the size.
    json::decodeRequest(body, n, 1 << 22);
  } catch (const Error& e) {
    // The refusal must be of the kind ErrBound; another Error fails the test even if its sentence
    // fits.
    EXPECT_TRUE(is(e, json::ErrBound) && e.isRefusal()) << e.what();
    return e.what();
  }
  return "";
}

// Tab and line feed are taken, while NUL, carriage return and escape are refused wherever they
// stand, in free text and in list elements too.
TEST(JsonBinder, BoundsTheTextsOfARequest) {
  // Both texts are exactly as long as allowed; the refused cases add a single "a" to them.
  const std::string line(200, 'a'), prose(10000, 'a');
  // These 200 characters take 600 bytes, so accepting them shows that the bound counts characters
  // and not bytes.
  const std::string devanagari = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\u0930";  // 3 bytes each, one character
    return s;
  }();
  struct Case {
    std::string body, sentence;
  } cases[] = {
      {R"({"name": ")" + line + R"(", "notes": ")" + prose + R"(", "tags": [")" + line + R"("]})", ""},
      {R"({"name": ")" + devanagari + R"("})", ""},
      {R"({"name": "tab\tand\nline feed"})", ""},
      {R"({"name": ")" + line + R"(a"})", R"("name" should be at most 200 characters long)"},
      {R"({"name": ")" + devanagari + R"(a"})", R"("name" should be at most 200 characters long)"},
      {R"({"notes": ")" + prose + R"(a"})", R"("notes" should be at most 10,000 characters long)"},
      {R"({"tags": ["a", ")" + line + R"(a"]})", R"("tags[1]" should be at most 200 characters long)"},
      {R"({"name": "a\u0000b"})", std::string(json::UnstorableText)},
      {R"({"notes": "carriage\rreturn"})", std::string(json::UnstorableText)},
      {R"({"tags": ["\u001b[1m"]})", std::string(json::UnstorableText)},
  };
  // The message shows only the first 80 bytes, as some bodies run to more than 10,000.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body), c.sentence) << c.body.substr(0, 80);

  // A stored text read back is not bounded: it was taken once already.
  Note stored;
  // The raw literal hands the decoder a JSON escape, which becomes one byte: 200 and "a" and that
  // byte make 202. A request would be refused for both the length and the control character.
  json::decode(R"({"name": ")" + line + R"(a\u0001"})", stored);
  EXPECT_EQ(stored.name.size(), 202u);
}

TEST(JsonBinder, ReadsOnlyTheFirstValueWithinTheLimit) {
  Line l;
  // Reading stops at the end of the first value, so neither the stray word nor the second object
  // matters.
  json::decode(R"({"id": 1} trailing {"id": 2})", l);
  EXPECT_EQ(l.id, 1);

  // Gives true only for a refusal of the decoding kind; a body that decodes gives false.
  auto refused = [](std::string_view body, std::size_t limit) {
    Line x;
    try {
      json::decode(body, x, limit);
    } catch (const Error& e) {
      return is(e, json::ErrDecode) && e.isRefusal();
    }
    return false;
  };
  EXPECT_TRUE(refused("", 100));
  EXPECT_TRUE(refused("   ", 100));
  // A body that breaks off in the middle of a value is refused, not read as far as it goes.
  EXPECT_TRUE(refused("{\"id\": ", 100));
  EXPECT_TRUE(refused("{id: 1}", 100));

  std::string big = R"({"description": ")" + std::string(200, 'a') + R"("})";
  // The body is 219 bytes, so at a limit of 100 its text is still open. The next check gives
  // exactly its size, which is enough: the limit is inclusive.
  EXPECT_TRUE(refused(big, 100));
  EXPECT_FALSE(refused(big, big.size()));
  // A value that ends within the limit decodes even when more bytes follow it.
  EXPECT_FALSE(refused(R"({"id": 3})" + std::string(500, ' ') + "x", 20));
  // A number running past the limit has not ended within it.
  EXPECT_THROW(json::decode("12345", l.id, 3), Error);
  // Five digits just fit a limit of five. At three the reader could have taken 123 for the whole
  // number, which is why that case must throw.
  json::decode("12345", l.id, 5);
  EXPECT_EQ(l.id, 12345);
}

}  // namespace
}  // namespace sv
