/*
 * Reads the profile a patient shared out of a relay Message and builds the Call that answers it.
 * ParseShare decodes the body into the nested structs, then flattens and tidies them into a
 * Shared, throwing when the body is unreadable or lacks a name or address. OnShare takes that
 * Shared back and returns its request id, address and, on success, its counter to ABDM. Nothing is
 * sent here: the caller passes the Call on.
 */
#include "abdm/share.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <chrono>

#include "abdm/abha.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace sv::abdm {

namespace {

namespace bj = boost::json;

// A day, month or year sent as a number or as text: 0 when it is not a whole number of at most
// four digits, so that no garbage reaches a date.
struct Whole {
  int value = 0;
};

void readJson(const bj::value& j, Whole& v) {
  std::string text = valueText(j);
  std::string_view t = trimSpace(text);
  // from_chars must consume the whole text: "07" gives 7, while "1990.5", "-3", "12345" and an
  // empty text all give 0.
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  v.value = (ec == std::errc() && end == t.data() + t.size() && n >= 0 && n <= 9999) ? n : 0;
}

struct ShareHome {
  std::string line, district, state, pincode;
};
BOOST_DESCRIBE_STRUCT(ShareHome, (), (line, district, state, pincode))

struct SharePatient {
  std::string abhaNumber, abhaAddress, name, gender;
  Whole dayOfBirth, monthOfBirth, yearOfBirth;
  std::string phoneNumber;
  ShareHome address;
};
BOOST_DESCRIBE_STRUCT(SharePatient, (),
                      (abhaNumber, abhaAddress, name, gender, dayOfBirth, monthOfBirth, yearOfBirth, phoneNumber,
                       address))

struct ShareProfile {
  SharePatient patient;
};
BOOST_DESCRIBE_STRUCT(ShareProfile, (), (patient))

struct ShareMeta {
  std::string context;
};
BOOST_DESCRIBE_STRUCT(ShareMeta, (), (context))

struct ShareBody {
  ShareMeta metaData;
  ShareProfile profile;
};
BOOST_DESCRIBE_STRUCT(ShareBody, (), (metaData, profile))

Error unreadable(std::string_view why) {
  return Error(ErrShareUnreadable, fmt::format("{}: {}", ErrShareUnreadable.text, why));
}

}  // namespace

Shared ParseShare(const Message& m) {
  // A JSON null body arrives here as empty text too, since RawJSON is read that way.
  if (trimSpace(m.body.text).empty()) throw unreadable("the message has no body");
  bj::error_code ec;
  bj::value j = bj::parse(m.body.text, ec);
  if (ec) throw unreadable(ec.message());
  ShareBody b;
  try {
    // A line's bound for every text: a hostile profile fills no list and no register with pages.
    json::read(j, b, json::detail::LineChars);
  } catch (const Error& e) {
    throw unreadable(e.what());
  }
  const SharePatient& p = b.profile.patient;
  Shared s;
  s.requestId = m.requestId;
  s.address = std::string(trimSpace(p.abhaAddress));
  s.name = joinWords({p.name});
  // These two are required; the fields below may stay empty without failing the share.
  if (s.address.empty() || s.name.empty()) throw Error(ErrShareIncomplete);
  s.gender = asciiUpper(trimSpace(p.gender));
  s.counter = std::string(trimSpace(b.metaData.context));
  s.mobile = digitsOf(p.phoneNumber);
  // "+91 90000 00000" has 12 digits and becomes "9000000000". The length test keeps a ten-digit
  // number that itself begins with 91 whole.
  if (s.mobile.size() == 12 && s.mobile.starts_with("91")) s.mobile.erase(0, 2);
  // A number that is not 14 digits is dropped, not refused, as the address already identifies the
  // patient.
  s.number = ABHANumber(p.abhaNumber).value_or("");
  int day = p.dayOfBirth.value, month = p.monthOfBirth.value;
  s.year = p.yearOfBirth.value;
  namespace c = std::chrono;
  // Day 5, month 3, year 1980 gives "05-03-1980"; 30 February leaves dob empty, yet s.year stays.
  // The year is tested for 0 because chrono counts year 0 as valid.
  if (day > 0 && month > 0 && s.year > 0 &&
      c::year_month_day(c::year(s.year), c::month(unsigned(month)), c::day(unsigned(day))).ok())
    s.dob = fmt::format("{:02}-{:02}-{:04}", day, month, s.year);
  for (const std::string* part : {&p.address.line, &p.address.district, &p.address.state, &p.address.pincode}) {
    auto t = trimSpace(*part);
    // Skipping blank parts avoids stray commas: "12 Hill Road", no district and "Kerala" give "12
    // Hill Road, Kerala".
    if (t.empty()) continue;
    if (!s.home.empty()) s.home += ", ";
    s.home += t;
  }
  return s;
}

// An empty refusal means success. With a refusal the token is ignored, and the body carries an
// error in place of the profile.
Call OnShare(std::string_view hip, const Shared& s, std::int64_t token, std::string_view refusal) {
  bj::object ack{{"abhaAddress", s.address}, {"status", refusal.empty() ? "SUCCESS" : "FAILURE"}};
  if (refusal.empty())
    ack["profile"] = bj::object{{"context", s.counter}, {"tokenNumber", std::to_string(token)}, {"expiry", "1800"}};
  // The request id ties this answer to the share it acknowledges.
  bj::object body{{"acknowledgement", std::move(ack)}, {"response", bj::object{{"requestId", s.requestId}}}};
  if (!refusal.empty()) body["error"] = bj::object{{"code", "1000"}, {"message", refusal}};
  Call c;
  c.method = "POST";
  c.path = std::string(OnSharePath);
  c.hip = std::string(hip);
  // RawJSON is written as it stands, so ABDM's body travels as a JSON object within the Call, not
  // as a quoted string.
  c.body.text = bj::serialize(body);
  return c;
}

}  // namespace sv::abdm
