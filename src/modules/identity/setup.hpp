#pragma once
// What the first-run set-up tells the rest of the server and takes from the set-up page: its
// state (finished or not, with the agreements offered and accepted) and the install that
// finishes it. The setup module builds it; the branding's set-up logo route reads its state.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/record.hpp"

namespace sv {
class Ctx;
}

namespace sv::service {

inline const ErrorKind ErrSetUpAlready{"this clinic is already set up"};
inline const ErrorKind ErrAgreementsNeeded{"the terms and the privacy policy must both be accepted"};
inline const ErrorKind ErrClinicUnnamed{"the clinic needs a name"};
inline const ErrorKind ErrOwnerUnnamed{"the owner needs a name"};
inline const ErrorKind ErrOwnerIsPlaceholder{"that is the placeholder's name: give the owner's own"};
inline const ErrorKind ErrBackupFolder{"that folder cannot be written to"};

struct SetupState {
  bool completed = false;
  std::string clinicName;
  std::string dataDir;
  std::string backupDir;
  std::string termsVersion;
  std::string privacyVersion;
  std::string termsText;
  std::string privacyText;
  bool termsAccepted = false;
  bool privacyAccepted = false;
  Omit<std::string> acceptedBy;
  Omit<std::string> acceptedAt;  // as the database gives it
  bool hasOwner = false;         // an owner other than the start-up's placeholder
};
BOOST_DESCRIBE_STRUCT(SetupState, (),
                      (completed, clinicName, dataDir, backupDir, termsVersion, privacyVersion, termsText, privacyText,
                       termsAccepted, privacyAccepted, acceptedBy, acceptedAt, hasOwner))

struct InstallRequest {
  std::string clinicName;
  std::string address;
  std::string phone;
  Optional<std::int64_t> logoAssetId;  // a logo uploaded through the set-up's logo route
  std::string ownerName;
  std::string ownerPin;
  std::string backupDir;
  bool checkIn = false;
  bool acceptTerms = false;
  bool acceptPrivacy = false;
  std::string acceptedBy;  // the owner when blank
  std::string setupPin;    // the first owner's PIN, for an install from another computer
};
BOOST_DESCRIBE_STRUCT(InstallRequest, (),
                      (clinicName, address, phone, logoAssetId, ownerName, ownerPin, backupDir, checkIn, acceptTerms,
                       acceptPrivacy, acceptedBy, setupPin))

class Setup {
 public:
  virtual ~Setup() = default;
  // Throws when the settings or the agreements cannot be read.
  virtual SetupState State(const Ctx& ctx) const = 0;
  // Records the clinic, its owner, letterhead, agreements and choices in one transaction, or
  // throws the first refusal with nothing written.
  virtual void Install(const Ctx& ctx, const InstallRequest& in) = 0;
};

}  // namespace sv::service
