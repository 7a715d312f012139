#pragma once
// Scan and Share as ABDM sends and answers it: a patient scans the clinic's QR with an ABHA app,
// ABDM delivers their profile to the facility as an inbox message, and the clinic answers with the
// day's queue number, which the app shows.

#include <cstdint>
#include <string>
#include <string_view>

#include "abdm/relay.hpp"
#include "core/error.hpp"

namespace sv::abdm {

// The inbox path of a shared profile.
inline constexpr std::string_view SharePath = "/api/v3/hip/patient/share";
// The gateway path that answers one.
inline constexpr std::string_view OnSharePath = "/api/hiecm/patient-share/v3/on-share";

inline const ErrorKind ErrShareUnreadable{"an unreadable Scan and Share profile"};  // with the cause after it
inline const ErrorKind ErrShareIncomplete{"a Scan and Share profile with no ABHA address or name"};

// A shared profile as read.
struct Shared {
  std::string requestId;  // ABDM's request id of the message
  std::string number;     // grouped 2-4-4-4, or empty
  std::string address;
  std::string name;
  std::string gender;  // upper case
  std::string dob;     // "DD-MM-YYYY", or empty
  int year = 0;        // 0 when not given
  std::string mobile;  // digits; an Indian number without its country code
  std::string home;    // one line
  std::string counter;  // the counter id of the scanned QR
};

// Reads a share message's body; an unreadable body, a member of the wrong type or a text past a
// line's bound gives ErrShareUnreadable, a profile without address or name ErrShareIncomplete.
Shared ParseShare(const Message& m);

// The answer to ABDM: the token on success, or the refusal when `refusal` is not empty.
Call OnShare(std::string_view hip, const Shared& s, std::int64_t token, std::string_view refusal);

}  // namespace sv::abdm
