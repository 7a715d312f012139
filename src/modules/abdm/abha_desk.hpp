#pragma once
// ABHA at the front desk of a hosted clinic: creating an ABHA from an Aadhaar, verifying an
// existing one by a code or from its card's QR, printing its card, and linking it to one patient.
// Each verified ABHA is held in memory for 15 minutes under a random reference that the web client
// carries between the steps; a reference belongs to the clinic it was made in.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "abdm/abha.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
}
namespace sv::store {
class DB;
}

namespace sv::service {

class ABDM;

inline const ErrorKind ErrDeskOff{
    "ABHA at the desk is not switched on: the "
    "owner turns it on in Settings \u2192 ABDM"};
inline const ErrorKind ErrHoldRunOut{"that ABHA check has run out \u2014 verify it again"};
inline const ErrorKind ErrCardFromQR{"the card is printed after a code check, not from a scanned card"};
// With the other patient's code after it.
inline const ErrorKind ErrABHALinked{"this ABHA is already linked to another patient"};

// A held verification as the web client sees it.
struct ABHAProfile {
  std::string ref;  // 24 lower-case hexadecimal characters
  std::string number;
  std::string address;
  std::string name;
  std::string gender;
  Optional<std::int64_t> yearOfBirth;
  Omit<std::string> mobile;
  std::string verified;  // "aadhaar_otp", "mobile_otp", "qr", "scan_share"
  bool card = false;     // ABDM gave a token, so the card can be printed
};
BOOST_DESCRIBE_STRUCT(ABHAProfile, (), (ref, number, address, name, gender, yearOfBirth, mobile, verified, card))

struct HeldABHA {
  ABHAProfile profile;
  std::string token;  // the holder's token; empty for a card's QR
  Time at;
  std::int64_t share = 0;  // the shared profile it was taken from, which its link takes off the list
};

class ABHADesk {
 public:
  ABHADesk(store::DB& db, const ABDM& abdm, const Clock& clock = systemClock);

  // Whether the desk is switched on and the clinic's relay set up, in the settings as
  // ABDM::values gives them.
  bool Enabled(const std::map<std::string, std::string, std::less<>>& values) const;

  std::string AadhaarOTP(const Ctx& ctx, std::string_view aadhaar) const;
  ABHAProfile Enrol(const Ctx& ctx, std::string_view txn, std::string_view otp, std::string_view mobile);
  std::string LoginOTP(const Ctx& ctx, std::string_view identifier) const;
  ABHAProfile Login(const Ctx& ctx, std::string_view txn, std::string_view otp);
  ABHAProfile FromCard(const Ctx& ctx, std::string_view qr);
  abdm::CardImage Card(const Ctx& ctx, std::string_view ref) const;
  // Links the held ABHA to the patient, replacing any ABHA the patient had.
  HeldABHA Link(const Ctx& ctx, std::int64_t patientId, std::string_view ref) const;

  ABHAProfile hold(const Ctx& ctx, const abdm::Profile& p, std::string_view verified);
  HeldABHA take(const Ctx& ctx, std::string_view ref) const;
  // Marks a held verification as taken from a shared profile.
  void fromShare(const Ctx& ctx, std::string_view ref, std::int64_t shareId);

 private:
  struct Client;
  std::unique_ptr<Client> client(const Ctx& ctx) const;

  store::DB* db_;
  const ABDM* abdm_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::pair<std::int64_t, std::string>, HeldABHA, std::less<>> held_;  // by clinic and reference
};

}  // namespace sv::service
