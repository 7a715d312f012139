#pragma once
// The clinic edition's first-run set-up: the state the set-up page reads, and the install that
// names the clinic, makes its real owner in place of start-up's placeholder, records the accepted
// agreements and the owner's choices, and removes the placeholder's PIN file.

#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/record.hpp"
#include "modules/identity/setup.hpp"

namespace sv {
class Clock;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::service {

struct SetupSetting {
  std::string key;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(SetupSetting, (), (key, value))

struct SetupAgreement {
  std::string kind;
  std::string version;
  std::string acceptedBy;
  std::string acceptedAt;
};
BOOST_DESCRIBE_STRUCT(SetupAgreement, (), (kind, version, acceptedBy, acceptedAt))

class ClinicSetup final : public Setup {
 public:
  // `dataDir` holds the placeholder's PIN file; `hosted` answers a set-up clinic always (a
  // hosted clinic is set up by its sign-up).
  ClinicSetup(store::DB& db, const Clock& clock, std::string dataDir, bool hosted, Logger log);
  SetupState State(const Ctx& ctx) const override;
  void Install(const Ctx& ctx, const InstallRequest& in) override;

 private:
  store::DB* db_;
  const Clock* clock_;
  std::string dataDir_;
  bool hosted_;
  Logger log_;
};

// Makes the folder and its parents when missing (0700: a backup folder holds every record), and
// proves it writable by writing and removing a small file. ErrBackupFolder, followed by ": " and
// the folder, when it cannot be made or written; a relative folder is refused the same way, as it
// would land wherever the service happens to run.
void checkWritable(std::string_view folder);

}  // namespace sv::service
