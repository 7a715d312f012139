#pragma once
// Casualty: the case sheet of an emergency visit. The patient is treated first and billed at the
// end: every charge put on the case's bill has its work released to the queues at once, each
// release written down as a gate exemption, and the desk settles the bill after the case closes.
// A medico-legal case (its type decides) closes only once the police intimation is recorded.
// Closing locks the sheet for good and takes the medicines and consumables on the bill out of
// stock, in the same transaction that stores the closing, so the stock goes exactly once.
//
// Every operation is addressed by the visit id: a case has no address of its own. Nothing is kept
// between calls; events are published after the commit.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "pdf/sheet.hpp"
#include "modules/billing/billing.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class Tx;
}  // namespace store
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

class Branding;
class Printing;

inline const ErrorKind ErrNotCasualty{"that visit is not a casualty case"};
inline const ErrorKind ErrCaseClosed{"that case sheet is closed and cannot be changed"};
inline const ErrorKind ErrNeedsIntimation{"a medico-legal case needs the police intimation before it can be closed"};
inline const ErrorKind ErrCaseType{"that is not a kind of casualty case"};
inline const ErrorKind ErrCaseOutcome{"that is not how a casualty case ends"};
inline const ErrorKind ErrNurseNotStaff{"the assisting nurse must be one of the staff"};

// A bed asked for on the ward's list.
struct BedRequestInput {
  std::int64_t patientId = 0;
  std::string fromKind;  // "op", "casualty" or "planned"
  std::int64_t fromVisitId = 0;
  std::int64_t doctorId = 0;  // 0: none named
  std::int64_t wardId = 0;    // 0: any ward
  std::string reason;
  std::string plannedFor;      // "planned": the local date and time, YYYY-MM-DD HH:MM
  std::int64_t heldBedId = 0;  // "planned": the free bed it holds
};
BOOST_DESCRIBE_STRUCT(BedRequestInput, (),
                      (patientId, fromKind, fromVisitId, doctorId, wardId, reason, plannedFor, heldBedId))

// The wards' bed requests, which a case closed as admitted files.
class BedRequests {
 public:
  virtual ~BedRequests() = default;
  // Files the request (or updates the patient's waiting one); its id, or a refusal.
  virtual std::int64_t RequestBed(const Ctx& ctx, const BedRequestInput& in, const Staff& by) const = 0;
};

// The case sheet as the API shows it. Times are RFC 3339 in local time.
struct Case {
  std::int64_t id = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  Omit<std::string> token;
  std::string caseType;
  std::string broughtBy;
  Optional<std::int64_t> attendingDoctorId;
  Optional<std::int64_t> assistingNurseId;
  std::string onArrival;
  std::string treatment;
  std::string outcome;
  bool isMlc = false;
  std::string policeStation;
  std::string mlcNumber;
  Omit<std::string> mlcIntimatedAt;
  std::string arrivedAt;
  Omit<std::string> dischargedAt;
  Omit<std::string> closedAt;
  std::int64_t invoiceId = 0;  // the visit's first bill; 0 when it has none
  Optional<Invoice> invoice;
};
BOOST_DESCRIBE_STRUCT(Case, (),
                      (id, visitId, patientId, patientName, token, caseType, broughtBy, attendingDoctorId,
                       assistingNurseId, onArrival, treatment, outcome, isMlc, policeStation, mlcNumber,
                       mlcIntimatedAt, arrivedAt, dischargedAt, closedAt, invoiceId, invoice))

// The sheet's fields as the doctor saves them; the texts are stored exactly as sent.
struct UpdateRequest {
  std::string caseType;  // empty keeps the stored type
  std::string broughtBy;
  std::int64_t assistingNurseId = 0;  // 0 or less: none
  std::string onArrival;
  std::string treatment;
  std::string outcome;
  std::string policeStation;
  std::string mlcNumber;
  bool mlcIntimated = false;  // the police have been told; the first time it is said is kept
};
BOOST_DESCRIBE_STRUCT(UpdateRequest, (),
                      (caseType, broughtBy, assistingNurseId, onArrival, treatment, outcome, policeStation, mlcNumber,
                       mlcIntimated))

// A casualty arrival with no case sheet yet.
struct Waiting {
  std::int64_t visitId = 0;
  std::string patientName;
  Omit<std::string> token;
  std::string arrivedAt;
  Omit<std::string> ageSex;
  Omit<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(Waiting, (), (visitId, patientName, token, arrivedAt, ageSex, reason))

// A casualty package as the board offers it, counting only lines whose item is still billed.
struct CasualtyPackage {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::int64_t lines = 0;
  Paise indicativeTotalPaise;
};
BOOST_DESCRIBE_STRUCT(CasualtyPackage, (), (id, code, name, lines, indicativeTotalPaise))

// The casualty board: the open cases (newest first), the arrivals waiting for a sheet (oldest
// first) and the packages.
struct Board {
  std::vector<Case> cases;
  std::vector<Waiting> waiting;
  std::vector<CasualtyPackage> packages;
};
BOOST_DESCRIBE_STRUCT(Board, (), (cases, waiting, packages))

// A drawn document with the patient it belongs to, for the access log.
struct StayDoc {
  pdf::Doc doc;
  std::int64_t patientId = 0;
};

class Casualty {
 public:
  Casualty(store::DB& db, realtime::Hub& hub, const Billing& billing, const Medicines& medicines,
           const Branding& branding, const Printing& printing, const Clock& clock = systemClock);

  // The wards' bed requests, given by the wards' assembly step: the wards are assembled after the
  // casualty desk, whose cases they close at admission.
  Casualty& WithBedRequests(const BedRequests& beds) {
    beds_ = &beds;
    return *this;
  }

  // Opens the visit's case sheet if it has none and makes sure the visit has a bill.
  Case Open(const Ctx& ctx, std::int64_t visitId, std::string_view caseType, std::string_view broughtBy,
            const Staff& by) const;
  // The case with its bill; ErrNotFound when the visit has no case.
  Case Get(const Ctx& ctx, std::int64_t visitId) const;
  Case Update(const Ctx& ctx, std::int64_t visitId, const UpdateRequest& in) const;
  // Adds the lines to the case's bill and starts their work before payment.
  Case AddCharges(const Ctx& ctx, std::int64_t visitId, const std::vector<LineRequest>& lines, const Staff& by) const;
  // Adds a casualty package's lines, each priced by the rate card, through AddCharges.
  Case ApplyPackage(const Ctx& ctx, std::int64_t visitId, std::int64_t packageId, const Staff& by) const;
  Case RemoveCharge(const Ctx& ctx, std::int64_t visitId, std::int64_t lineId) const;
  Case ChangeCharge(const Ctx& ctx, std::int64_t visitId, std::int64_t lineId, std::int64_t qty, Paise unitPrice,
                    std::string_view reason, const Staff& by) const;
  // Closes and locks the case with the outcome ("discharged" when empty) and takes its stock. An
  // "admitted" case then asks the ward for a bed (in `wardId`, 0 for any); when that fails the
  // case stays closed and the refusal (409) says to ask from the patient's record.
  Case Close(const Ctx& ctx, std::int64_t visitId, std::string_view outcome, std::int64_t wardId,
             const Staff& by) const;
  // For the admission of a patient whose bed request came from this visit: closes a still-open
  // case as admitted. No case, or a closed one, changes nothing.
  void closeForAdmission(const Ctx& ctx, std::int64_t visitId, const Staff& by) const;
  Board OpenBoard(const Ctx& ctx) const;
  // The printed case sheet, on the letterhead chosen for stay forms.
  StayDoc CaseSheetDoc(const Ctx& ctx, std::int64_t visitId) const;

 private:
  std::vector<Case> openCases(const Ctx& ctx) const;
  std::vector<Waiting> waiting(const Ctx& ctx) const;
  std::vector<CasualtyPackage> packages(const Ctx& ctx) const;
  std::int64_t ensureInvoice(const Ctx& ctx, std::int64_t visitId, std::int64_t patientId, std::int64_t staffId) const;
  // The case's bill id, after refusing a closed case.
  std::int64_t openBill(const Ctx& ctx, std::int64_t visitId) const;
  // Stores the closing with its stock taken, in one transaction. A case already closed, or none,
  // is refused when it `mustBeOpen`, else left as it is.
  void close(const Ctx& ctx, std::int64_t visitId, std::string_view outcome, const Staff& by, bool mustBeOpen) const;
  void consumeStock(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, std::int64_t staffId) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Billing* billing_;
  const Medicines* medicines_;
  const Branding* branding_;
  const Printing* printing_;
  const BedRequests* beds_ = nullptr;
  const Clock* clock_;
};

}  // namespace sv::service
