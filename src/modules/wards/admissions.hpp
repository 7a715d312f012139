#pragma once
// Admissions: the stays. What every stay operation rests on: the checks they share (`clinician`,
// `ours`, `openStay`), the state of a bed as it follows from the records at each reading, the
// stay's day count, and the stay's event log, which stay billing, the inpatient records and the
// pharmacy write to as well. It is also what a bill knows of stays (billing's `Stays`).
//
// No state is kept between calls and no lock is taken: one patient to a bed and one open stay to
// a patient are kept by the database's partial unique indexes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/billing/billing.hpp"

namespace sv {
class Ctx;
namespace realtime {
class Hub;
}
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

class Branding;
class Casualty;
class InpatientRecords;
class StayMoney;
class Wards;

inline const ErrorKind ErrNotClinician{"the doctor in charge must be someone who sees patients"};

// A bed's state as a word of the API: "free", "in_use", "cleaning", "out" or "held".
struct BedState {
  std::string state;
  std::int64_t requestId = 0;  // the holding request, for "held" only
};

// The day of a stay on which `at` falls, counted by local calendar days from the admission's day
// (day 1), whatever the hour of admission.
std::int64_t dayOfStay(Time admittedAt, Time at);

// Writes one line of the stay's log inside the caller's transaction at the database's time; a
// staff id of 0 names no one. The database's error comes back as it is.
void stayEvent(const Ctx& ctx, store::On tx, std::int64_t stayId, std::int64_t staffId, std::string_view kind,
               std::string_view text);

// The services a stay reaches, given at assembly.
struct AdmissionsNeighbours {
  realtime::Hub* hub = nullptr;  // nothing is published without one
  const Wards* wards = nullptr;
  const Branding* branding = nullptr;
  const Billing* billing = nullptr;
  const Casualty* casualty = nullptr;  // no casualty case is closed at admission without one
  const StayMoney* money = nullptr;
  const InpatientRecords* records = nullptr;
};

class Admissions final : public Stays {
 public:
  Admissions(store::DB& db, AdmissionsNeighbours n, const Clock& clock = systemClock);
  Admissions& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // Refuses anyone but an active doctor or a staff member who sees patients.
  void clinician(const Ctx& ctx, store::On on, std::int64_t staffId) const;
  // ErrNotFound unless the patient exists, a given visit (not 0) is theirs and a given ward (not
  // 0) is open.
  void ours(const Ctx& ctx, store::On on, std::int64_t patientId, std::int64_t visitId, std::int64_t wardId) const;
  // The patient's open stay, or 0.
  std::int64_t openStay(const Ctx& ctx, store::On on, std::int64_t patientId) const;
  // The bed's state; ErrNotFound for an unknown bed.
  BedState bedState(const Ctx& ctx, store::On on, std::int64_t bedId) const;
  // A line of the stay's log at `at`, or at the database's time when none is given.
  void eventAt(const Ctx& ctx, store::On tx, std::int64_t stayId, std::int64_t staffId, std::optional<Time> at,
               std::string_view kind, std::string_view text) const;

  // The stay's money and records, through their services.
  Paise held(const Ctx& ctx, std::int64_t stayId, std::int64_t requestId) const;
  Paise packagePrice(const Ctx& ctx, std::int64_t packageId) const;
  Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const;
  void postStay(const Ctx& ctx, std::int64_t stayId, Time upTo, bool final) const;

  const AdmissionsNeighbours& neighbours() const noexcept { return n_; }

  // What a bill knows of stays.
  std::optional<Stay> open(const Ctx& ctx, store::On on, std::int64_t patientId) const override;
  std::optional<std::int64_t> admissionOf(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::optional<std::int64_t> openOfVisit(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::vector<OpenStay> openStays(const Ctx& ctx, store::On on) const override;
  std::optional<StayHead> stay(const Ctx& ctx, store::On on, std::int64_t admissionId) const override;
  std::string bedOf(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  void stayEvent(const Ctx& ctx, store::On tx, std::int64_t admissionId, std::int64_t staffId, std::string_view kind,
                 std::string_view text) const override;

 private:
  store::DB* db_;
  AdmissionsNeighbours n_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
