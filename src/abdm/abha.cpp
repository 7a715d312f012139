/*
 * Talks to ABDM's ABHA service through the gateway caller: it enrols a person by an Aadhaar code,
 * logs one in by number or address, and fetches the profile and the card; it also reads a card's
 * QR without any call. Each code flow has two steps, where the first returns a transaction id that
 * the second must be given with the code. Logins by address use other paths than logins by number,
 * and a "phr:" prefix on the transaction id and token carries that choice from call to call.
 * Identifiers and codes are encrypted with ABDM's public key, fetched on first need and then kept.
 * Failures leave as thrown refusals.
 */
#include "abdm/abha.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "core/random.hpp"
#include "core/text.hpp"

namespace sv::abdm {

namespace {

namespace bj = boost::json;

// What a refusal shows of ABDM's words.
constexpr std::size_t RefusalWords = 1024;
// Marks the transaction ids and tokens that belong to an address login. It is added for our
// callers only, and withoutPhr takes it off before anything is sent to ABDM.
constexpr std::string_view Phr = "phr:";

// All three forms refuse with 400, whatever status ABDM gave: by a text alone, by a kind with its
// own text, or by a kind with a text made for the case.
Error refusal(std::string text) { return refuse(std::move(text), 400); }
Error refusal(const ErrorKind& kind) { return refuse(kind, 400); }
Error refusal(const ErrorKind& kind, std::string text) { return Error(kind, std::move(text)).asRefusal(400); }

// ABDM's body as an object; anything else reads as an empty one.
bj::object objectOf(std::string_view text) {
  bj::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

// The pointer leads into the object and lasts only as long as it does. A member holding JSON null
// is found, and so differs from an absent one.
const bj::value* member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// A text member; a missing member or one of another type is empty.
std::string textOf(const bj::object& o, std::string_view key) {
  auto* v = member(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Returns a reference into o, or to a shared empty object when the member is missing or is no
// object. The caller must therefore keep o in a variable while using the result, as Enrol does
// with its answer.
const bj::object& objectMember(const bj::object& o, std::string_view key) {
  static const bj::object none;
  auto* v = member(o, key);
  return v && v->is_object() ? v->get_object() : none;
}

// A leading whole number; reading stops at the first character that cannot continue it.
int leadingNumber(std::string_view s) {
  // "1990-08" gives 1990, and text without a leading digit gives 0.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long long n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    // Checking after each digit stops n just past the int range, long before a long long could
    // overflow. Too large a number reads as 0, the same as none.
    if (n > std::numeric_limits<int>::max()) return 0;
  }
  return int(negative ? -n : n);
}

// At most n bytes, not ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t n) {
  // s[n] is the first byte left out. If it is a UTF-8 continuation byte, the cut falls inside a
  // character and moves back to that character's start: "aé" is three bytes, and cut to two it
  // becomes "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Turns a failed answer into a refusal. ABDM's words may stand at the top level or inside "error",
// so both are read; a body that is not JSON yields neither and leaves just the status to show.
Error refusalOf(const Answer& a) {
  auto body = objectOf(a.body.text);
  std::string message = textOf(body, "message");
  std::string nested = textOf(objectMember(body, "error"), "message");
  std::string lower = asciiLower(message + " " + nested);
  // A wrong or expired code gets its own kind, so it can be told from other refusals. It takes
  // "otp" together with one of the three words, in any letter case.
  if (lower.find("otp") != std::string::npos &&
      (lower.find("invalid") != std::string::npos || lower.find("expired") != std::string::npos ||
       lower.find("incorrect") != std::string::npos))
    return refusal(ErrOTP);
  std::string words(trimSpace(message + nested));
  if (words.empty()) return refusal(ErrRefused, fmt::format("{} ({})", ErrRefused.text, a.status));
  return refusal(ErrRefused, fmt::format("{}: {}", ErrRefused.text, cut(words, RefusalWords)));
}

std::string bodyText(const bj::object& o) { return bj::serialize(o); }

bj::array strings(std::initializer_list<std::string_view> list) {
  bj::array a;
  for (auto s : list) a.emplace_back(s);
  return a;
}

// An answer without a transaction id is refused even when its status was a success, because the
// second step could not be made without one.
std::string txnOf(const Answer& a) {
  std::string txn = textOf(objectOf(a.body.text), "txnId");
  if (txn.empty()) throw refusal("ABDM did not start the code");
  return txn;
}

// The result is a view into the argument, which must outlive it.
std::string_view withoutPhr(std::string_view s) { return s.starts_with(Phr) ? s.substr(Phr.size()) : s; }

// Reads a profile from any of the shapes ABDM answers with, trying the field names in turn until
// one is not empty. The token is not set here; the callers add it.
Profile profile(const bj::object& p) {
  Profile out;
  out.name = std::string(trimSpace(textOf(p, "name")));
  if (out.name.empty()) out.name = std::string(trimSpace(textOf(p, "fullName")));
  if (out.name.empty()) out.name = joinWords({textOf(p, "firstName"), textOf(p, "middleName"), textOf(p, "lastName")});
  out.address = textOf(p, "preferredAbhaAddress");
  if (out.address.empty()) out.address = textOf(p, "abhaAddress");
  // The last resort is a list of addresses, of which the first is taken if it is text.
  if (out.address.empty())
    if (auto* phr = member(p, "phrAddress");
        phr && phr->is_array() && !phr->get_array().empty() && phr->get_array()[0].is_string())
      out.address = std::string(phr->get_array()[0].get_string());
  out.dob = textOf(p, "dob");
  if (out.dob.empty()) out.dob = textOf(p, "dateOfBirth");
  // The number is brought to its hyphenated form, and stays empty if it does not have 14 digits.
  out.number = ABHANumber(textOf(p, "ABHANumber")).value_or("");
  out.gender = asciiUpper(trimSpace(textOf(p, "gender")));
  out.mobile = textOf(p, "mobile");
  // The year may come as a number or as text; valueText makes both text, so 1990 and "1990" read
  // alike.
  if (auto* y = member(p, "yearOfBirth")) out.year = leadingNumber(valueText(*y));
  // Without a usable year, the last four characters of the birth date are read, which suits dates
  // that end in the year: "15-08-1990" gives 1990.
  if (out.year == 0 && out.dob.size() >= 4)
    out.year = leadingNumber(std::string_view(out.dob).substr(out.dob.size() - 4));
  return out;
}

// One deleter with two overloads serves the unique_ptrs of both OpenSSL types.
struct OpenSSLFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Takes the oldest queued error and drops the rest. OpenSSL's queue is kept per thread and
// outlives calls, so callers clear it before their own work, or an earlier failure would be
// reported as theirs.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a public key";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The DER bytes of a PEM block's content, or of the trimmed text as base64; the text itself when it
// is neither (it then fails to parse).
std::string keyBytes(std::string_view text) {
  // In a PEM block the content lies between the end of the BEGIN line and the END marker. Its
  // wrapped lines are joined by dropping the white space before decoding.
  auto begin = text.find("-----BEGIN");
  if (begin != std::string_view::npos) {
    auto open = text.find('\n', begin);
    auto end = text.find("-----END", begin);
    if (open != std::string_view::npos && end != std::string_view::npos && open < end) {
      std::string b64;
      for (char c : text.substr(open + 1, end - open - 1))
        if (AsciiSpace.find(c) == std::string_view::npos) b64.push_back(c);
      if (auto der = decodeBase64(b64)) return *der;
    }
    return std::string(text);
  }
  auto trimmed = trimSpace(text);
  if (auto der = decodeBase64(trimmed)) return *der;
  return std::string(text);
}

}  // namespace

// Text for a JSON value of any type: a string without its quotes, null as empty, arrays and
// objects as JSON.
std::string valueText(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    double d = v.get_double();
    // A whole double prints without a fraction or exponent, so 1990.0 gives "1990". The limit lies
    // just below 2^53 (about 9.007e15), where whole doubles are still exact and the cast to int64
    // cannot overflow.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return std::to_string(std::int64_t(d));
    return fmt::format("{}", d);
  }
  if (v.is_null()) return {};
  return bj::serialize(v);
}

std::string digitsOf(std::string_view s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d.push_back(c);
  return d;
}

// Splits each part at white space and joins all the words by single spaces, so an empty middle
// name leaves no gap: " Asha ", "" and "Rao  Iyer" give "Asha Rao Iyer".
std::string joinWords(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    std::size_t i = 0;
    while (i < part.size()) {
      auto b = part.find_first_not_of(AsciiSpace, i);
      if (b == std::string_view::npos) break;
      auto e = part.find_first_of(AsciiSpace, b);
      if (e == std::string_view::npos) e = part.size();
      if (!out.empty()) out.push_back(' ');
      out.append(part.substr(b, e - b));
      i = e;
    }
  }
  return out;
}


// The type is completed here, which is why the destructor is defined below it: deleting the held
// key needs the full type.
struct ABHA::Key {
  std::unique_ptr<EVP_PKEY, OpenSSLFree> pkey;
};

// Only the caller's address is kept, so the caller must outlive this object.
ABHA::ABHA(const Caller& caller, std::string hip) : caller_(&caller), hip_(std::move(hip)) {}
ABHA::~ABHA() = default;

// The one way out to the gateway. A null body sends none, and any status from 300 up is thrown as
// a refusal, so the methods below handle successful answers only.
Answer ABHA::call(const Ctx& ctx, std::string_view method, std::string_view path, const std::string* body,
                  std::string_view userToken) const {
  Call c;
  c.service = std::string("abha");
  c.method = std::string(method);
  c.path = std::string(path);
  c.hip = hip_;
  if (body) c.body = RawJSON{*body};
  c.userToken = std::string(userToken);
  Answer a = caller_->Gateway(ctx, c);
  if (a.status >= 300) throw refusalOf(a);
  return a;
}

// Fetches the key once and keeps it. The lock is held through the request, so threads that arrive
// together wait for a single fetch. If anything throws, key_ stays empty and the next call tries
// again. Once set, the key is not replaced, so the returned reference stays good after the lock is
// released.
const ABHA::Key& ABHA::publicKey(const Ctx& ctx) const {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  Answer a = call(ctx, "GET", "/profile/public/certificate");
  std::string text = textOf(objectOf(a.body.text), "publicKey");
  if (trimSpace(text).empty()) throw refusal("ABDM sent no encryption key");
  std::string der = keyBytes(text);
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, OpenSSLFree> pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
  if (!pkey) throw refusal("reading ABDM's encryption key: " + opensslError());
  // The OAEP padding used by encrypt exists only for RSA, so another kind of key is refused before
  // it is kept.
  if (EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) throw refusal("ABDM's encryption key is not RSA");
  key_ = std::make_unique<Key>(Key{std::move(pkey)});
  return *key_;
}

// Encrypts with RSA-OAEP, SHA-1 for both the digest and the mask, and returns padded base64. OAEP
// is randomised, so the same text gives a different result each time. It also limits the length: a
// 2048-bit key takes at most 256 - 2 * 20 - 2 = 214 bytes, and longer text is refused.
std::string ABHA::encrypt(const Ctx& ctx, std::string_view text) const {
  const Key& key = publicKey(ctx);
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree> pc(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  std::size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The padding must be set before the two digests, which OpenSSL accepts only for a fitting
  // padding mode. The last call has no output buffer and only asks for the size needed.
  if (!pc || EVP_PKEY_encrypt_init(pc.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(pc.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pc.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_encrypt(pc.get(), nullptr, &size, in, text.size()) <= 0)
    throw refusal("encrypting for ABDM: " + opensslError());
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(pc.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in, text.size()) <= 0)
    throw refusal("encrypting for ABDM: " + opensslError());
  out.resize(size);
  std::string b64 = base64(out, false);
  // Pads to a multiple of four. For example, 256 bytes give 342 characters, 342 % 4 is 2, and two
  // "=" make 344; the outer % 4 turns a full 4 into none.
  b64.append((4 - b64.size() % 4) % 4, '=');
  return b64;
}

// First step of enrolment; the id it returns goes to Enrol. Spaces and hyphens in the number are
// ignored, and the count of 12 digits is checked before any request is made.
std::string ABHA::AadhaarOTP(const Ctx& ctx, std::string_view aadhaar) const {
  std::string digits = digitsOf(aadhaar);
  if (digits.size() != 12) throw refusal(ErrAadhaar);
  bj::object body{{"txnId", ""},
                  {"scope", strings({"abha-enrol"})},
                  {"loginHint", "aadhaar"},
                  {"loginId", encrypt(ctx, digits)},
                  {"otpSystem", "aadhaar"}};
  std::string text = bodyText(body);
  return txnOf(call(ctx, "POST", "/enrollment/request/otp", &text));
}

Profile ABHA::Enrol(const Ctx& ctx, std::string_view txn, std::string_view otp, std::string_view mobile) const {
  bj::object otpPart{{"txnId", txn}, {"otpValue", encrypt(ctx, trimSpace(otp))}, {"mobile", digitsOf(mobile)}};
  bj::object body{{"authData", bj::object{{"authMethods", strings({"otp"})}, {"otp", std::move(otpPart)}}},
                  {"consent", bj::object{{"code", "abha-enrollment"}, {"version", "1.4"}}}};
  std::string text = bodyText(body);
  // The answer is held in a variable because made refers into it.
  auto answer = objectOf(call(ctx, "POST", "/enrollment/enrol/byAadhaar", &text).body.text);
  const auto& made = objectMember(answer, "ABHAProfile");
  // A success status alone does not prove an enrolment; without a number in the profile it is
  // refused.
  if (textOf(made, "ABHANumber").empty()) throw refusal("ABDM made no ABHA");
  Profile p = profile(made);
  // The token comes beside the profile, not in it. It carries no prefix, so Account and Card will
  // use the number's paths with it.
  p.token = textOf(objectMember(answer, "tokens"), "token");
  return p;
}

// First step of a login, by ABHA number or, failing that, by address. Text that is neither is
// refused before any request, as encryption comes after the choice.
std::string ABHA::LoginOTP(const Ctx& ctx, std::string_view identifier) const {
  std::string path, id;
  bj::object body;
  if (auto number = ABHANumber(identifier)) {
    path = "/profile/login/request/otp";
    body = {{"scope", strings({"abha-login", "mobile-verify"})}, {"loginHint", "abha-number"}};
    id = *number;
  } else if (auto address = ABHAAddress(identifier)) {
    path = "/phr/web/login/abha/request/otp";
    body = {{"scope", strings({"abha-address-login", "mobile-verify"})}, {"loginHint", "abha-address"}};
    id = *address;
  } else {
    throw refusal(ErrIdentifier);
  }
  body["loginId"] = encrypt(ctx, id);
  body["otpSystem"] = "abdm";
  std::string text = bodyText(body);
  std::string txn = txnOf(call(ctx, "POST", path, &text));
  // The prefix tells Login which of the two services holds this transaction.
  return path.starts_with("/phr/") ? std::string(Phr) + txn : txn;
}

// Second step of a login. It needs the transaction id exactly as LoginOTP returned it, since the
// prefix chooses the scope and the path.
Profile ABHA::Login(const Ctx& ctx, std::string_view txn, std::string_view otp) const {
  std::string sealed = encrypt(ctx, trimSpace(otp));
  bool address = txn.starts_with(Phr);
  bj::object body{
      {"scope", address ? strings({"abha-address-login", "mobile-verify"}) : strings({"abha-login", "mobile-verify"})},
      {"authData", bj::object{{"authMethods", strings({"otp"})},
                              {"otp", bj::object{{"txnId", withoutPhr(txn)}, {"otpValue", sealed}}}}}};
  std::string text = bodyText(body);
  auto answer =
      objectOf(call(ctx, "POST", address ? "/phr/web/login/abha/verify" : "/profile/login/verify", &text).body.text);
  std::string token = textOf(answer, "token") + textOf(objectMember(answer, "tokens"), "token");
  // A successful answer that brings no token is reported as a wrong code.
  if (token.empty()) throw refusal(ErrOTP);
  return Account(ctx, address ? std::string(Phr) + token : token);
}

// Takes a token with its prefix, if it has one, and puts it in the profile unchanged, so it can be
// passed on to Card or back here.
Profile ABHA::Account(const Ctx& ctx, std::string_view token) const {
  bool address = token.starts_with(Phr);
  auto answer = objectOf(
      call(ctx, "GET", address ? "/phr/web/login/profile/abha-profile" : "/profile/account", nullptr, withoutPhr(token))
          .body.text);
  // Either the number or the address is enough for a profile; with neither, the answer is refused.
  if (textOf(answer, "ABHANumber").empty() && textOf(answer, "abhaAddress").empty())
    throw refusal("ABDM sent no profile");
  Profile p = profile(answer);
  p.token = std::string(token);
  return p;
}

// The prefix picks the path as in Account, but the answer is read as bytes with their type, not as
// JSON.
CardImage ABHA::Card(const Ctx& ctx, std::string_view token) const {
  bool address = token.starts_with(Phr);
  Answer a = call(ctx, "GET", address ? "/phr/web/login/profile/abha/phr-card" : "/profile/account/abha-card", nullptr,
                  withoutPhr(token));
  if (a.data.empty()) throw refusal("ABDM sent no card");
  return {std::move(a.data.bytes), std::move(a.type)};
}

// Any separators are accepted, as only the digits count: "12 3456 7890 1234" gives
// "12-3456-7890-1234". Anything but 14 digits gives nothing, which also makes this the test for a
// number.
std::optional<std::string> ABHANumber(std::string_view text) {
  std::string d = digitsOf(text);
  if (d.size() != 14) return std::nullopt;
  return fmt::format("{}-{}-{}-{}", d.substr(0, 2), d.substr(2, 4), d.substr(6, 4), d.substr(10, 4));
}

// Trims and lower-cases first, so the suffix matches in any letter case. The part before the @ has
// 3 to 32 characters and starts with a letter or digit: "Asha.Rao@SBX" gives "asha.rao@sbx", while
// "ab@sbx" gives nothing.
std::optional<std::string> ABHAAddress(std::string_view text) {
  static const re2::RE2 form(R"(^[A-Za-z0-9][A-Za-z0-9._]{2,31}@(sbx|abdm)$)");
  std::string a = asciiLower(trimSpace(text));
  if (!re2::RE2::FullMatch(a, form)) return std::nullopt;
  return a;
}

// Reads the profile from the QR's JSON alone, so it carries no token. The ABHA number is required;
// other fields stay empty when missing.
Profile CardQR(std::string_view text) {
  bj::error_code ec;
  bj::value v = bj::parse(trimSpace(text), ec);
  if (ec || !v.is_object()) throw refusal("that is not an ABHA card's QR");
  const auto& o = v.get_object();
  // The first key with a value that is not blank wins. Numbers are accepted as well as text, and
  // null counts as missing.
  auto first = [&](std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
      auto* m = member(o, key);
      if (!m || m->is_null()) continue;
      std::string t(trimSpace(valueText(*m)));
      if (!t.empty()) return t;
    }
    return std::string();
  };
  Profile p;
  auto number = ABHANumber(first({"hidn", "abhaNumber", "ABHANumber"}));
  if (!number) throw refusal("that QR carries no ABHA number");
  p.number = std::move(*number);
  p.address = first({"phr", "hid", "abhaAddress"});
  p.name = first({"name"});
  p.gender = asciiUpper(first({"gender"}));
  p.dob = first({"dob"});
  p.mobile = first({"mobile"});
  // The size check keeps the subtraction from wrapping below zero on a short date.
  if (p.dob.size() > 3) p.year = leadingNumber(std::string_view(p.dob).substr(p.dob.size() - 4));
  return p;
}

}  // namespace sv::abdm
