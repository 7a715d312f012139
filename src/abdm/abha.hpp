#pragma once
// ABDM's ABHA interface as the clinic's desk uses it, every call through the relay's gateway: the
// one-time passwords, creating an ABHA from an Aadhaar, verifying an existing one, the holder's
// profile and card, and the JSON of a card's QR. The Aadhaar number and every code leave encrypted
// under ABDM's public key (RSA-OAEP, SHA-1), which the client fetches once and keeps.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "abdm/relay.hpp"
#include "core/error.hpp"

namespace sv::abdm {

// Compared by identity; the desk answers each with its own status.
inline const ErrorKind ErrAadhaar{"an Aadhaar number is 12 digits"};
inline const ErrorKind ErrIdentifier{
    "an ABHA number is 14 digits, like 91-1234-5678-9012; an ABHA address is "
    "like example.id@sbx"};
inline const ErrorKind ErrOTP{"that code is not right \u2014 check it, or ask for a new one"};
// Always with ABDM's words or its status after it.
inline const ErrorKind ErrRefused{"ABDM did not accept that"};

// A verified ABHA.
struct Profile {
  std::string number;  // grouped 2-4-4-4, or empty
  std::string address;
  std::string name;
  std::string gender;  // upper case
  std::string dob;     // as ABDM writes it
  int year = 0;        // 0 when ABDM gives none
  std::string mobile;
  // The holder's token for later calls on their behalf; empty for a card's QR. Never sent out.
  std::string token;
};

struct CardImage {
  std::string bytes;
  std::string type;  // ABDM's content type
};

class ABHA {
 public:
  ABHA(const Caller& caller, std::string hip);
  ~ABHA();
  ABHA(const ABHA&) = delete;
  ABHA& operator=(const ABHA&) = delete;

  // One ABDM call; a status of 300 or more is thrown as ABDM's refusal, the caller's own errors
  // unchanged.
  Answer call(const Ctx& ctx, std::string_view method, std::string_view path, const std::string* body = nullptr,
              std::string_view userToken = {}) const;
  // The text encrypted under ABDM's key, in standard base64 with padding.
  std::string encrypt(const Ctx& ctx, std::string_view text) const;

  // ABDM's transaction id of an enrolment code sent to the Aadhaar's mobile.
  std::string AadhaarOTP(const Ctx& ctx, std::string_view aadhaar) const;
  Profile Enrol(const Ctx& ctx, std::string_view txn, std::string_view otp, std::string_view mobile) const;
  // The transaction id of a login code; "phr:" before it when an address was given.
  std::string LoginOTP(const Ctx& ctx, std::string_view identifier) const;
  Profile Login(const Ctx& ctx, std::string_view txn, std::string_view otp) const;
  Profile Account(const Ctx& ctx, std::string_view token) const;
  CardImage Card(const Ctx& ctx, std::string_view token) const;

 private:
  struct Key;
  const Key& publicKey(const Ctx& ctx) const;

  const Caller* caller_;
  std::string hip_;
  mutable std::mutex mu_;  // held for the whole key fetch, so one client fetches it once
  mutable std::unique_ptr<Key> key_;
};

// The ABHA number in the text (its digits, exactly 14 of them), grouped 2-4-4-4.
std::optional<std::string> ABHANumber(std::string_view text);
// The address trimmed and lower-cased, when it has the ABHA address form.
std::optional<std::string> ABHAAddress(std::string_view text);
// The profile a card's QR carries (no token).
Profile CardQR(std::string_view text);

// What ABDM's bodies are read with: a value as text (a string as it stands, a number without
// decimals when it has none), the digits of a text, and the words of texts joined by single blanks.
std::string valueText(const boost::json::value& v);
std::string digitsOf(std::string_view s);
std::string joinWords(std::initializer_list<std::string_view> parts);

}  // namespace sv::abdm
