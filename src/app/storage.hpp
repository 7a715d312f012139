#pragma once
// Opening storage at start, and the first owner of a new clinic-edition installation.
//
// A brand-new clinic database has no staff, so nobody could sign in. bootstrapOwner then makes a
// placeholder owner, "Clinic Owner", with a random six-digit PIN that must be changed at the first
// sign-in. The PIN is never written to the log (logs get copied and shared, and a PIN in them
// outlives its purpose): it is written once to first-owner-pin.txt in the data folder, readable
// by the server's user only, and the file is removed when that owner chooses their own PIN.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/log.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
}  // namespace sv

namespace sv::app {

inline constexpr std::string_view FirstOwnerName = "Clinic Owner";
using config::FirstOwnerPINFile;

struct Storage {
  std::unique_ptr<store::DB> db;
  std::vector<std::string> applied;  // migration versions applied by this start, in order
};

// The clinic edition: the SQLite file DBPath, brought up to date. The opening and migrating
// errors are thrown unchanged, and nothing stays open after one.
Storage openStorage(const Ctx& ctx, const Logger& log, const config::Config& cfg);

// When the staff table is empty (every row counts, active or not): creates the placeholder owner,
// writes its PIN to the file in `dataDir` (mode 0600, the six digits and a newline), and returns
// its id. The row and the file are made together: when either fails, neither stays.
std::optional<std::int64_t> bootstrapOwner(const Ctx& ctx, store::DB& db, const Logger& log,
                                           const std::string& dataDir);

// Six digits, each drawn on its own from the secure source.
std::string randomPIN();

// What removes the PIN file once its owner has chosen their own PIN: a function for the session
// service's own-PIN hook. `created` is the owner bootstrapOwner made at this start; otherwise an
// existing file is made readable by the server's user only when it is not, then matched against
// the owners who still must change their PIN, and a file whose PIN opens no account any more is
// removed at once.
std::function<void(const Ctx&, std::int64_t)> firstOwnerPINKeeper(const Ctx& ctx, store::DB& db, const Logger& log,
                                                                   const std::string& dataDir,
                                                                   std::optional<std::int64_t> created);

}  // namespace sv::app
