#pragma once
// Admissions: the stays. What every stay operation rests on: the checks they share (`clinician`,
// `ours`, `openStay`), the state of a bed as it follows from the records at each reading, the
// stay's day count, and the stay's event log, which stay billing, the inpatient records and the
// pharmacy write to as well. It is also what a bill knows of stays (billing's `Stays`).
//
// Beds are asked for (one waiting request to a patient, updated when asked again) and patients
// admitted into numbered stays (IP-2026-0001, a series for each year), which the stay view shows
// whole and the admission form, the wristband and the against-advice form print.
//
// No state is kept between calls: one patient to a bed, one open stay and one waiting request to
// a patient are kept by the database's partial unique indexes, whose clashes are answered in
// words. An admission holds its bed's ward row, so that closing the ward waits for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/billing/billing.hpp"
#include "modules/outpatient/casualty.hpp"
#include "modules/wards/stay_view.hpp"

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
struct BedRequestRow;

inline const ErrorKind ErrNotClinician{"the doctor in charge must be someone who sees patients"};
inline const ErrorKind ErrAskShape{
    "asking for a bed needs the patient, and a planned admission a date, time and free bed to hold"};
inline const ErrorKind ErrInBed{"this patient is already in a bed"};
inline const ErrorKind ErrBedTaken{"that bed cannot take a patient now — choose a free one"};
inline const ErrorKind ErrDepositHeld{
    "a deposit is held for this bed — give it back at the desk before cancelling the request"};
inline const ErrorKind ErrRequestDealt{"that request has already been dealt with — refresh the ward"};
inline const ErrorKind ErrEstimate{"an estimate is an amount in rupees"};
inline const ErrorKind ErrAdmitShape{"an admission needs the doctor in charge, a bed, and who to call with their phone"};
inline const ErrorKind ErrPayerInactive{"that company account is not active"};
inline const ErrorKind ErrNumberTaken{"admission number taken"};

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
  // Stay billing's money, once it is assembled, in place of the stand-in.
  Admissions& WithMoney(const StayMoney& money) {
    n_.money = &money;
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

  // Files the patient's bed request, or updates their waiting one; the request as stored.
  BedRequest RequestBed(const Ctx& ctx, BedRequestInput in, const Staff& by) const;
  // Cancels a waiting request on which no deposit is held.
  void CancelRequest(const Ctx& ctx, std::int64_t requestId) const;
  // Opens the stay; a Warnings when the ward does not suit the patient's sex and it is not
  // confirmed.
  StayView Admit(const Ctx& ctx, AdmitInput in, const Staff& by) const;
  BedRequest request(const Ctx& ctx, std::int64_t requestId) const;
  // The waiting requests, oldest first.
  std::vector<BedRequest> requests(const Ctx& ctx) const;

  // The stay view; ErrNotFound for an unknown stay.
  StayView Stay(const Ctx& ctx, std::int64_t admissionId) const;
  // The patient of the stay; ErrNotFound for an unknown stay.
  std::int64_t patientOf(const Ctx& ctx, std::int64_t admissionId) const;
  // The orders of the stay's visit, oldest first, cancelled ones too.
  std::vector<StayOrder> orders(const Ctx& ctx, std::int64_t visitId) const;
  // The admission form's data on the letterhead chosen (0: the one for stay forms), without the
  // consent; ErrNotFound when no letterhead is set up.
  AdmissionForm Form(const Ctx& ctx, std::int64_t admissionId, std::int64_t letterheadId) const;
  StayDoc Wristband(const Ctx& ctx, std::int64_t admissionId) const;
  StayDoc AgainstAdviceForm(const Ctx& ctx, std::int64_t admissionId) const;

  const AdmissionsNeighbours& neighbours() const noexcept { return n_; }

  // What a bill knows of stays.
  std::optional<service::Stay> open(const Ctx& ctx, store::On on, std::int64_t patientId) const override;
  std::optional<std::int64_t> admissionOf(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::optional<std::int64_t> openOfVisit(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::vector<OpenStay> openStays(const Ctx& ctx, store::On on) const override;
  std::optional<StayHead> stay(const Ctx& ctx, store::On on, std::int64_t admissionId) const override;
  std::string bedOf(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  void stayEvent(const Ctx& ctx, store::On tx, std::int64_t admissionId, std::int64_t staffId, std::string_view kind,
                 std::string_view text) const override;

 private:
  // The one sentence of a ward that does not suit the patient's sex, or none.
  std::vector<std::string> wrongWard(const Ctx& ctx, std::int64_t patientId, std::int64_t bedId) const;
  // Why an admission clashed on a unique key: the bed or the patient taken meanwhile, or none
  // (the number was).
  const ErrorKind* whyTaken(const Ctx& ctx, std::int64_t bedId, std::int64_t patientId) const;
  BedRequest view(BedRequestRow r) const;

  store::DB* db_;
  AdmissionsNeighbours n_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
