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
#include <map>
#include <optional>
#include <set>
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
namespace pdf {
struct Doc;
}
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
class Printing;
class StayMoney;
class Wards;
struct BedRequestRow;
struct DayCount;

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
inline const ErrorKind ErrAlreadySo{"that is already the patient's bed, or their doctor"};
inline const ErrorKind ErrBadTime{"that time is before the admission, or still to come"};
inline const ErrorKind ErrBeforeBed{"that time is before the patient came to this bed"};
inline const ErrorKind ErrJustMoved{"the patient has just been moved — refresh the ward"};
inline const ErrorKind ErrLeavingKind{
    "say how the patient is leaving: home, against advice, referred, left without telling, or died"};
inline const ErrorKind ErrLeavingNote{"a referral says where to, and a death the cause"};
inline const ErrorKind ErrNotFit{"a doctor has not yet said the patient is fit to go home"};
inline const ErrorKind ErrPoliceFirst{"this is a medico-legal case: the police are told before the patient leaves"};
inline const ErrorKind ErrCancelWhy{"say why the admission is being cancelled"};
inline const ErrorKind ErrWorkOrdered{
    "work has been ordered in this stay, so it is not a mistake to cancel — discharge the patient instead"};
inline const ErrorKind ErrMoneyTaken{"money has been taken for this stay — give it back before cancelling the admission"};
inline const ErrorKind ErrNotWaitingClean{"that bed is not waiting to be cleaned"};
inline const ErrorKind ErrRegisterMonth{"a register is drawn for a month, written YYYY-MM, that has begun"};

// A month of a register: from the local midnight that begins its first day to the one a month
// later. ErrRegisterMonth (400) unless the text is YYYY-MM of a month that has begun by `now`.
struct MonthSpan {
  Time start, end;
};
MonthSpan monthOf(std::string_view month, Time now);
inline const ErrorKind ErrNoVisitItem{"set the doctor's visit charge on the wards' Charges first"};
inline const ErrorKind ErrNothingToCharge{"choose what to charge"};
inline const ErrorKind ErrNotStayPackage{"choose a package for a stay from the rate card"};
inline const ErrorKind ErrOnPackage{"this stay is already on a package"};
inline const ErrorKind ErrWardChargeOnly{
    "the ward adds rate card charges only, at their price — bed-days post themselves, and medicines come from the "
    "pharmacy"};

// A bed's state as a word of the API: "free", "in_use", "cleaning", "out" or "held".
struct BedState {
  std::string state;
  std::int64_t requestId = 0;  // the holding request, for "held" only
};

// A local "YYYY-MM-DD hh:mm" exactly (two-digit hour, 24-hour clock), or nothing.
std::optional<Time> localMinute(std::string_view text);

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
  const Printing* printing = nullptr;  // no register is drawn without one
};

class Admissions final : public Stays {
 public:
  Admissions(store::DB& db, AdmissionsNeighbours n, const Clock& clock = systemClock);
  Admissions& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }
  // The inpatient records, once they are assembled, in place of the stand-in.
  Admissions& WithRecords(const InpatientRecords& records) {
    n_.records = &records;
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
  Paise held(const Ctx& ctx, store::On on, std::int64_t stayId, std::int64_t requestId) const;
  Paise stayOwed(const Ctx& ctx, store::On on, std::int64_t stayId) const;

  // Bed-days, nursing days and day care. Each day goes on the bill whole (all its lines) or not
  // at all; the unique key of a day and kind is what keeps two posters from charging it twice.
  // What is due now for every open stay; the stays that failed, joined, after trying them all.
  void PostBedDays(const Ctx& ctx) const;
  // The stay's days up to `upTo` not yet posted; `final` at discharge adds the short-stay rules.
  void postStay(const Ctx& ctx, std::int64_t stayId, Time upTo, bool final) const;
  // The stay's package and its included days, or zeros.
  std::pair<std::int64_t, std::int64_t> stayPackage(const Ctx& ctx, store::On on, std::int64_t stayId) const;
  // The keys of the days with a line on the bill.
  std::set<std::string> postedDays(const Ctx& ctx, std::int64_t stayId) const;
  // The bed held at `at`, else the stay's first bed.
  std::int64_t bedAt(const Ctx& ctx, store::On on, std::int64_t stayId, Time at) const;
  void postDay(const Ctx& ctx, std::int64_t stayId, const DayCount& day, std::int64_t packageId) const;
  void postDayCare(const Ctx& ctx, std::int64_t stayId, Time admitted, std::int64_t itemId,
                   std::int64_t packageId) const;
  // One inpatient visit of a doctor, at their own fee or else the visit item's price, with its
  // line in the stay's log.
  StayView AddVisit(const Ctx& ctx, std::int64_t stayId, std::int64_t doctorId, const Staff& by) const;
  // Rate-card charges from the ward, at the rate card's prices; all are checked before any is
  // posted, and a line Billing refuses leaves those before it on the bill.
  StayView AddCharges(const Ctx& ctx, std::int64_t stayId, std::vector<LineRequest> lines, const Staff& by) const;
  // The price of an active stay package; ErrNotStayPackage for any other package.
  Paise packagePrice(const Ctx& ctx, store::On on, std::int64_t packageId) const;
  // Puts the package on the open stay's bill, with its line in the stay's log, both or neither;
  // ErrOnPackage when the stay has one already.
  void chargePackage(const Ctx& ctx, std::int64_t stayId, std::int64_t packageId, const Staff& by) const;
  // The billing desk's choice of a package for a stay that has none.
  StayView SetPackage(const Ctx& ctx, std::int64_t stayId, std::int64_t packageId, const Staff& by) const;
  // What the family is told to expect, with a note; 0 clears it.
  StayView SetEstimate(const Ctx& ctx, std::int64_t stayId, Paise estimate, std::string_view note,
                       const Staff& by) const;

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

  // The view of a stay neither discharged nor cancelled; ErrStayEnded for an ended one,
  // ErrNotFound for an unknown one. Every action on an open stay begins with it.
  StayView open(const Ctx& ctx, std::int64_t stayId) const;
  // The time of a move or a discharge: none for a blank text (now, the database's time), else the
  // text's minute, which may be neither before the admission's minute (nor the minute the patient
  // came to their current bed) nor more than a minute ahead.
  std::optional<Time> when(const Ctx& ctx, std::string_view text, const StayView& s) const;
  // Closes the stay's open bed history at `at`, or at the database's now.
  void leaveBed(const Ctx& ctx, store::On tx, std::int64_t stayId, std::optional<Time> at) const;

  // The actions on a stay; each gives the fresh view.
  StayView MoveBed(const Ctx& ctx, std::int64_t stayId, std::int64_t bedId, std::string_view at,
                   std::string_view why, const Staff& by) const;
  StayView ChangeConsultant(const Ctx& ctx, std::int64_t stayId, std::int64_t doctorId, std::string_view note,
                            const Staff& by) const;
  StayView AlsoSeenBy(const Ctx& ctx, std::int64_t stayId, std::int64_t doctorId, std::string_view note,
                      const Staff& by) const;
  StayView FitToGo(const Ctx& ctx, std::int64_t stayId, std::string_view note, const Staff& by) const;
  // Recorded on an ended stay too; ErrNotFound unless the stay is a medico-legal case.
  StayView PoliceTold(const Ctx& ctx, std::int64_t stayId, const Staff& by) const;
  StayView Discharge(const Ctx& ctx, std::int64_t stayId, DischargeInput in, const Staff& by) const;
  // Ends a stay admitted in error: only while nothing is ordered and no money is taken.
  StayView Cancel(const Ctx& ctx, std::int64_t stayId, std::string_view reason, const Staff& by) const;

  // Housekeeping: a bed left waits to be cleaned, may be started, and is marked clean.
  void StartCleaning(const Ctx& ctx, std::int64_t bedId, const Staff& by) const;
  // ErrNotFound when the bed is not waiting to be cleaned.
  void MarkClean(const Ctx& ctx, std::int64_t bedId, const Staff& by) const;
  HousekeepingBoard Housekeeping(const Ctx& ctx) const;

  // The ward board, from whole-house reads joined in memory.
  WardView Map(const Ctx& ctx) const;
  // The open stays as board beds, by bed.
  std::map<std::int64_t, MapBed> occupied(const Ctx& ctx) const;

  // The month's admissions register (YYYY-MM, or this month when empty); its CSV, built whole
  // in `out`.
  AdmissionsRegister Register(const Ctx& ctx, std::string_view month) const;
  void RegisterCSV(const Ctx& ctx, std::string_view month, std::string& out) const;
  // The register as a landscape sheet under the clinic's head, prepared by `by` (may be empty).
  pdf::Doc RegisterPDF(const Ctx& ctx, std::string_view month, std::string_view by) const;

  // The midnight count: every night from the first stay's up to today's written once, nights
  // the server was off counted from the stays; the bed count of this run serves every night
  // it writes.
  void RecordCensus(const Ctx& ctx) const;
  // Today's midnight count, counted live (and not written) before housekeeping has written it.
  Census lastNight(const Ctx& ctx) const;
  Today today(const Ctx& ctx) const;
  std::int64_t inBedsAt(const Ctx& ctx, Time at) const;
  // The beds of open wards, out of use or being cleaned ones too.
  std::int64_t openBeds(const Ctx& ctx) const;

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
  // Answers a conditional write on an open stay that changed nothing: the stay ended meanwhile,
  // or the patient was moved out of the bed it was read in.
  [[noreturn]] void lost(const Ctx& ctx, store::On on, std::int64_t stayId) const;
  struct Charge {
    std::string kind;  // "bed", "nursing" or "day_care"
    LineRequest line;
  };
  // Writes the day's rows with their lines in one transaction; nothing when one of its rows is
  // there already (the day is posted).
  void postCharges(const Ctx& ctx, std::int64_t stayId, const std::string& day, std::int64_t bedId,
                   const std::vector<Charge>& charges) const;
  // Publishes on the ward's topic, when a hub is wired.
  void publish(const Ctx& ctx, const char* kind, std::int64_t id) const;

  store::DB* db_;
  AdmissionsNeighbours n_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
