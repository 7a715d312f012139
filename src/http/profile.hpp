#pragma once
// What the signed-in profile reads from the wards, billing, update and ABDM subsystems. Until a
// subsystem is built its part answers as a clinic without it would: no open ward, "slip"
// receipts at both tills, no release on offer, no ABHA desk and no Scan and Share. The assembly
// may put its own in Deps.Profile (billing puts its receipt formats); without one these defaults
// answer.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "http/deps.hpp"

namespace sv {
class Ctx;
}

namespace sv::http {

struct ReceiptFormats {
  std::string reception = "slip";
  std::string pharmacy = "slip";
};
BOOST_DESCRIBE_STRUCT(ReceiptFormats, (), (reception, pharmacy))

// A program release on offer.
struct UpdateOffer {
  std::string version;
  std::string released;
  std::vector<std::string> notes;
  std::string page;
};
BOOST_DESCRIBE_STRUCT(UpdateOffer, (), (version, released, notes, page))

class ProfileSources {
 public:
  virtual ~ProfileSources() = default;
  // Whether the clinic has a ward that is not closed; throws when that cannot be read.
  virtual bool HasWards(const Ctx&) const { return false; }
  // Fills `out` with the tills' formats; on a failure `out` keeps what was read (defaults for
  // the rest) and the error is thrown.
  virtual void Receipts(const Ctx&, ReceiptFormats& out) const { out = {}; }
  // The newer release on offer, if any; throws when that cannot be read.
  virtual std::optional<UpdateOffer> Available(const Ctx&) const { return std::nullopt; }
  // Whether the ABHA desk and Scan and Share services exist, and whether each is enabled for the
  // clinic (asked only of one that exists).
  virtual bool HasABHADesk() const { return false; }
  virtual bool ABHAEnabled(const Ctx&) const { return false; }
  virtual bool HasScanShare() const { return false; }
  virtual bool ScanShareEnabled(const Ctx&) const { return false; }
};

// Deps.Profile, or the defaults when it is empty.
inline const ProfileSources& profileSources(const Deps& deps) {
  static const ProfileSources defaults;
  return deps.Profile ? *deps.Profile : defaults;
}

}  // namespace sv::http
