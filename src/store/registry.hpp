#pragma once
// The hosted edition's clinic registry. A request arrives without saying which clinic it is for;
// the clinic follows from who or what asks: the e-mail address typed at sign-in, a reset token,
// an attendance device's serial number, a device agent's key or pairing code (and the session
// cookie, through the sessions policy). These tables answer that before any clinic is bound, and
// the sign-up here makes a clinic with its first owner and starting data.
//
// Only 'active' clinics are found by the lookups; a miss is ErrNoRows. E-mail addresses are
// trimmed and lower-cased (ASCII letters; callers pass addresses through NormaliseEmail first,
// whose output this leaves as it is), serial numbers trimmed and upper-cased; hashes are looked
// up exactly as given.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace sv {
class Ctx;
}

namespace sv::store {

class DB;
class On;

inline const ErrorKind ErrClinicNeedsName{"a clinic needs a name"};
inline const ErrorKind ErrEmailNeeded{"an email address is needed to sign in and to recover the password"};
inline const ErrorKind ErrEmailTaken{"that email address already has an account"};

// The hosted sign-up: the clinic, its seed data, and its owner with the password hash and the
// sign-in address. Returns (clinic id, owner's staff id). The refusals above are thrown as
// refusals; other failures carry the step ("setting up the new clinic: %w", ...). A sign-up
// that fails after its clinic was made removes the clinic again, and with it everything written
// for it.
std::pair<std::int64_t, std::int64_t> Register(const Ctx& ctx, DB& db, std::string_view clinicName,
                                               std::string_view ownerName, std::string_view email,
                                               std::string_view passwordHash);

// Every clinic id, whatever its status, in ascending order. Throws "listing the clinics: %w".
std::vector<std::int64_t> ClinicIDs(const Ctx& ctx, DB& db);

std::int64_t ClinicForLogin(const Ctx& ctx, DB& db, std::string_view email);
// The clinic of a reset link; expiry and use are checked later, bound.
std::int64_t ClinicForReset(const Ctx& ctx, DB& db, std::string_view tokenHash);
std::int64_t ClinicForDevice(const Ctx& ctx, DB& db, std::string_view serial);
std::int64_t ClinicForConnectKey(const Ctx& ctx, DB& db, std::string_view keyHash);
// Only a code that has not expired at `now`: the server's clock, which wrote the expiry, never the
// database's.
std::int64_t ClinicForConnectCode(const Ctx& ctx, DB& db, std::string_view codeHash, Time now);

// The device agent's registry rows, written on the clinic's bound transaction (`on`) so that they
// stand or fall with the clinic's own rows: a live code, forgotten once it pairs, and an agent's
// key, forgotten when the computer is removed. The clinic is the one `on` is bound to.
void BookConnectCode(const Ctx& ctx, On on, std::string_view codeHash, Time expires);
void ForgetConnectCode(const Ctx& ctx, On on, std::string_view codeHash);
void AddConnectKey(const Ctx& ctx, On on, std::string_view keyHash);
void ForgetConnectKey(const Ctx& ctx, On on, std::string_view keyHash);
// An attendance device's serial (in its registry form) for the clinic `on` is bound to; a serial
// another clinic holds fails on the registry's key. Forgetting leaves another clinic's row alone.
void AddDeviceSerial(const Ctx& ctx, On on, std::string_view serial);
void ForgetDeviceSerial(const Ctx& ctx, On on, std::string_view serial);

// Binds the context to the clinic of a session by its token's hash, live at `now`, in the one
// statement that finds it (the session policy lets this look-up run unbound), as Binding::BindFound:
// nothing when there is no such session. `now` is the server's clock, which wrote the expiry,
// never the database's.
std::optional<std::pair<Ctx, std::function<void()>>> BindSession(const Ctx& ctx, DB& db, std::string_view tokenHash,
                                                                 Time now);

// Records the sign-in address of a person; ErrEmailTaken (a refusal) when another has it.
void AddLogin(const Ctx& ctx, DB& db, std::string_view email, std::int64_t clinicID, std::int64_t staffID);

// A person who signs in by e-mail, added to the clinic of `ctx` with no password and no PIN (they
// choose a password through the invitation). A doctor always practises. Returns the staff id.
struct NewStaff {
  std::string_view name;
  std::string_view role;  // already checked by the caller
  std::string_view email;
  std::string_view speciality;
  std::string_view qualifications;
  std::string_view councilRegNo;
  std::int64_t discountCapPercent = 0;
  bool canApproveDiscount = false;
  bool practises = false;
};
std::int64_t AddStaff(const Ctx& ctx, DB& db, std::int64_t clinicID, const NewStaff& staff);

// Moves a person's sign-in to a new address; their old address stays when the sign-in registry
// cannot take the new one.
void ChangeStaffEmail(const Ctx& ctx, DB& db, std::int64_t clinicID, std::int64_t staffID, std::string_view email);

// The registry's forms of an address and a serial number.
std::string normaliseLoginEmail(std::string_view email);
std::string normaliseSerial(std::string_view serial);

// The clinic seed script: what a new clinic starts with, run as one text on a connection bound
// to it.
std::string_view ProvisionScript() noexcept;

}  // namespace sv::store
