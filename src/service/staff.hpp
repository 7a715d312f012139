#pragma once
// The staff directory: everyone who works at the clinic, adding and changing a person with their
// roles, the PIN reset and, in the hosted edition, the link that lets a person choose a password.
//
// Saving a person is all or nothing: every check runs before anything is written, then the row,
// the roles and the flags change in one transaction. A member left out of the body keeps what is
// stored (a form that omits `active` deactivates nobody). In the hosted edition the sign-in
// registry keeps each address unique across clinics, outside the clinic's transaction: its write
// comes first and is undone when the rest of the save fails.
//
// Refusals carry their sentence for staff and their status, so the handlers answer them through
// `respond` as they come.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "service/roles.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrNotARole{"That is not a role this clinic has."};
inline const ErrorKind ErrAppointmentLength{"An appointment is between 5 and 120 minutes long."};
inline const ErrorKind ErrDiscountCap{"A discount cap is between 0 and 100 per cent."};
inline const ErrorKind ErrVisitFee{"An in-patient visit fee cannot be negative."};
inline const ErrorKind ErrKeepOwner{
    "This is the clinic's last owner and must stay an active owner. Give another person the Owner role first."};
inline const ErrorKind ErrBadPIN{"A PIN must be 4 to 8 digits."};
inline const ErrorKind ErrStaffName{"A staff member needs a name."};
inline const ErrorKind ErrAddressControl{"An email address cannot hold line breaks or other control characters."};
inline const ErrorKind ErrAddressInUse{"That address already signs in to an account. Each person needs their own."};
inline const ErrorKind ErrAddressNeeded{"An email address is needed: it is how this person signs in."};
// Any other failure of the sign-in registry (its detail goes to the log): 500.
inline const ErrorKind ErrStaffNotSaved{"That staff member could not be saved."};
inline const ErrorKind ErrNoLink{
    "No link was sent. Check the person has an address and is active, or wait for an earlier link to expire."};

// One entry of the staff list.
struct StaffEntry {
  std::int64_t id = 0;
  std::string name;
  std::string role;
  Omit<std::string> speciality;
  Omit<std::string> qualifications;
  Omit<std::string> councilRegNo;
  std::int64_t discountCapPercent = 0;
  bool canApproveDiscount = false;
  bool active = false;
  bool practises = false;
  bool signedIn = false;
  Omit<std::string> email;
  bool hasPassword = false;
  std::int64_t appointmentMinutes = 0;
  bool reportsRadiology = false;
  bool pcpndtListed = false;
  bool signsLabReports = false;
  std::vector<std::string> roleNames;
  std::int64_t ipVisitPaise = 0;
};
BOOST_DESCRIBE_STRUCT(StaffEntry, (),
                      (id, name, role, speciality, qualifications, councilRegNo, discountCapPercent, canApproveDiscount,
                       active, practises, signedIn, email, hasPassword, appointmentMinutes, reportsRadiology,
                       pcpndtListed, signsLabReports, roleNames, ipVisitPaise))

// The save form. Every member is optional: one that is absent (or null) keeps what is stored.
struct StaffInput {
  std::optional<std::int64_t> id;  // above 0: the person to change; else a new person
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> speciality;
  std::optional<std::string> qualifications;
  std::optional<std::string> councilRegNo;
  std::optional<std::int64_t> discountCapPercent;
  std::optional<bool> canApproveDiscount;
  std::optional<bool> active;
  std::optional<bool> practises;
  std::optional<std::string> pin;    // clinic edition, new person: the first PIN
  std::optional<std::string> email;  // hosted edition: the sign-in address
  std::optional<std::int64_t> appointmentMinutes;
  std::optional<bool> reportsRadiology;
  std::optional<bool> pcpndtListed;
  std::optional<bool> signsLabReports;
  std::optional<std::vector<Assignment>> roles;  // empty: derived from the role word and ticks
  std::optional<std::int64_t> ipVisitPaise;
};
BOOST_DESCRIBE_STRUCT(StaffInput, (),
                      (id, name, role, speciality, qualifications, councilRegNo, discountCapPercent, canApproveDiscount,
                       active, practises, pin, email, appointmentMinutes, reportsRadiology, pcpndtListed,
                       signsLabReports, roles, ipVisitPaise))

// A password link issued, for the caller to mail.
struct Invitation {
  auth::Reset reset;
  std::string clinicName;
};

// What a save did.
struct Saved {
  std::int64_t id = 0;
  bool created = false;
  // A hosted create: the invitation issued for the new person, if one could be.
  std::optional<Invitation> invitation;
};

class StaffDirectory {
 public:
  StaffDirectory(store::DB& db, const Roles& roles, const auth::Service& auth, bool hosted, Logger log);

  // Everyone, active or not, by role word and name, with the roles they hold today.
  std::vector<StaffEntry> List(const Ctx& ctx) const;
  // Adds or changes a person as `acting`; `clientIP` is the requester of a hosted invitation.
  Saved Save(const Ctx& ctx, const StaffInput& in, const Staff& acting, std::string_view clientIP) const;
  // Sets a new PIN the person must change at the next sign-in, and signs them out everywhere.
  void ResetPIN(const Ctx& ctx, std::int64_t staffId, std::string_view pin) const;
  // A password link for the person (hosted edition); ErrNoLink when none can be issued.
  Invitation SendPasswordLink(const Ctx& ctx, std::int64_t staffId, std::string_view clientIP) const;

 private:
  std::optional<Invitation> invite(const Ctx& ctx, std::int64_t staffId, std::string_view clientIP) const;

  store::DB* db_;
  const Roles* roles_;
  const auth::Service* auth_;
  bool hosted_;
  Logger log_;
};

// Who looks after staff: at most two names of active people whose roles today give clinic.staff,
// owners first, then by id. A failed read of the people gives none, and a person whose roles
// cannot be read is passed over (each logged on `log`): the names only colour a refusal's sentence.
std::vector<std::string> StaffKeepers(const Ctx& ctx, store::DB& db, const Logger& log);

}  // namespace sv::service
