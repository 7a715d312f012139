#pragma once
// Scan and Share at a hosted clinic: each profile a patient shares by scanning the clinic's QR is
// filed with the day's number, ABDM is answered with it, and the desk lists the day's profiles
// with the patient each most likely belongs to and takes one to the ABHA desk as a held
// verification, whose link takes it off the list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abdm/share.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "modules/abdm/abha_desk.hpp"

namespace sv {
class Ctx;
}
namespace sv::store {
class DB;
}

namespace sv::service {

class ABDM;

inline const ErrorKind ErrShareGone{"that profile has been registered already, or was shared on another day"};
// What the patient's app shows while the clinic does not take shared profiles.
inline constexpr std::string_view ShareSwitchedOff =
    "This clinic is not taking profiles by Scan and Share yet \u2014 please give your details at the desk.";

// A share message still to be answered.
struct WaitingShare {
  std::int64_t id = 0;
  std::string requestId;
  std::string hip;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(WaitingShare, (), (id, requestId, hip, body))

// A patient a shared profile may belong to, as read.
struct ShareMatchRow {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string phone;
};
BOOST_DESCRIBE_STRUCT(ShareMatchRow, (), (id, code, name, phone))

struct ShareMatch {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string phone;
  std::string by;  // "abha" or "phone"
};
BOOST_DESCRIBE_STRUCT(ShareMatch, (), (id, code, name, phone, by))

// One filed profile as the list reads it.
struct ShareRow {
  std::int64_t id = 0;
  std::int64_t token = 0;
  std::string number;
  std::string address;
  std::string name;
  std::string gender;
  std::string dob;
  std::int64_t yearOfBirth = 0;
  std::string mobile;
  std::string home;
  std::string counter;
  std::string received;
};
BOOST_DESCRIBE_STRUCT(ShareRow, (),
                      (id, token, number, address, name, gender, dob, yearOfBirth, mobile, home, counter, received))

// A row of the desk's list.
struct SharedProfile {
  std::int64_t id = 0;
  std::int64_t token = 0;
  Omit<std::string> number;
  std::string address;
  std::string name;
  Omit<std::string> gender;
  Omit<std::string> dob;
  Optional<std::int64_t> yearOfBirth;
  Omit<std::string> mobile;
  Omit<std::string> home;
  Omit<std::string> counter;
  std::string received;
  Optional<ShareMatch> match;
};
BOOST_DESCRIBE_STRUCT(SharedProfile, (),
                      (id, token, number, address, name, gender, dob, yearOfBirth, mobile, home, counter, received,
                       match))

SharedProfile scanShared(ShareRow r);

struct ShareList {
  bool on = false;
  std::vector<SharedProfile> profiles;
};
BOOST_DESCRIBE_STRUCT(ShareList, (), (on, profiles))

struct TakenShare {
  SharedProfile profile;
  ABHAProfile abha;
};
BOOST_DESCRIBE_STRUCT(TakenShare, (), (profile, abha))

class ScanShare {
 public:
  ScanShare(store::DB& db, const ABDM& abdm, ABHADesk& desk, Logger log, const Clock& clock = systemClock);

  // Whether Scan and Share is switched on and the clinic's relay set up; false when the settings
  // cannot be read.
  bool Enabled(const Ctx& ctx) const;
  // The same in the settings as ABDM::values gives them.
  bool Enabled(const std::map<std::string, std::string, std::less<>>& values) const;
  // Answers every share message of the bound clinic still waiting; how many ABDM took.
  int Answer(const Ctx& ctx);
  // The day's profiles not yet registered, newest number first, each with its likely patient.
  std::vector<SharedProfile> Today(const Ctx& ctx) const;
  // The profile and a new hold of it at the desk; the profile stays listed until the hold is linked.
  TakenShare Take(const Ctx& ctx, std::int64_t id);

  // Files the profile once by its request id; the day's number given to it.
  std::int64_t keep(const Ctx& ctx, const abdm::Shared& s);
  std::optional<ShareMatch> match(const Ctx& ctx, const SharedProfile& p) const;

 private:
  int answer(const Ctx& ctx, const abdm::RelayClient& relay, bool on, const std::string& facility,
             const WaitingShare& w);

  store::DB* db_;
  const ABDM* abdm_;
  ABHADesk* desk_;
  Logger log_;
  const Clock* clock_;
};

}  // namespace sv::service
