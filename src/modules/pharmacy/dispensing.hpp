#pragma once
// The pharmacy counter and the wards' medicines. A counter sale raises one pharmacy bill and,
// until that bill is paid (or put on the stay's account as due), keeps each line on the shelf as
// a hold; the goods leave only by a hand-over, once, recorded as a dispense of the batch actually
// taken. A patient in a ward bed is not sold to: the medicines are issued to the stay's running
// bill, and what the ward did not use comes back into the batches it left.
//
// A sale's bill, its holds and, when it is settled at the counter, its payment and hand-over are
// one transaction: money is taken only with the goods it pays for. A bill paid at reception is
// handed over later, and one whose hand-over failed keeps its holds waiting for the next try.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/records.hpp"
#include "modules/billing/billing.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class Tx;
}
namespace realtime {
class Hub;
}
}  // namespace sv

namespace sv::service {

struct PrescribedDrug;

inline const ErrorKind ErrDispenseQty{"a dispensed quantity must be at least one"};
inline const ErrorKind ErrIssueQty{"an issued quantity must be at least one"};
inline const ErrorKind ErrScheduleH{
    "is a Schedule H medicine: record the prescription it is sold against — the doctor and the date"};
inline const ErrorKind ErrNotPaidYet{"that bill is not paid yet: nothing is handed over until it is"};
inline const ErrorKind ErrNothingWaiting{"nothing is waiting to be handed over on that bill"};
inline const ErrorKind ErrWalkInInBed{"this patient has an open stay — issue the medicines to the stay"};
inline const ErrorKind ErrReturnChoice{"choose what came back, no more than was issued"};
inline const ErrorKind ErrReturnSettled{"that bill is settled — a return now is a credit note on it"};

// One line to hand over: `batchId` 0 lets the pharmacy choose (first expiry first), and
// `prescriptionId` 0 is a sale against no prescription of this clinic.
struct DispenseLine {
  std::int64_t medicineId = 0;
  std::int64_t batchId = 0;
  std::int64_t qty = 0;
  std::int64_t prescriptionId = 0;
  bool substituted = false;
  std::string rxReference;  // the outside prescription a Schedule H medicine is sold against
};
BOOST_DESCRIBE_STRUCT(DispenseLine, (), (medicineId, batchId, qty, prescriptionId, substituted, rxReference))

struct DispenseRequest {
  std::int64_t patientId = 0;  // 0 for an anonymous walk-in
  std::optional<std::int64_t> visitId;
  std::vector<DispenseLine> lines;
  PaymentRequest payment;  // used only when settling
  bool settle = false;
  bool walkIn = false;  // a counter sale whatever the patient's stay; with no patient, the counter patient
};
BOOST_DESCRIBE_STRUCT(DispenseRequest, (), (patientId, visitId, lines, payment, settle, walkIn))

// One prescription line waiting at the counter.
struct PrescriptionRow {
  std::int64_t prescriptionId = 0;
  std::int64_t visitId = 0;
  std::int64_t patientId = 0;
  Optional<std::string> token;
  std::string patientName;
  Optional<std::string> doctor;
  std::string drug;
  std::string dose;
  std::string frequency;
  Optional<std::int64_t> days;
  Optional<std::int64_t> matchedMedicineId;
  Paise mrpPaise;
  bool dispensed = false;
  Omit<std::string> held;  // "paid" or "unpaid" while a bill holds the line
  Optional<std::int64_t> heldInvoiceId;
  Omit<std::string> heldNumber;
  Omit<std::string> stay;  // "admission number · bed" for an inpatient
};
BOOST_DESCRIBE_STRUCT(PrescriptionRow, (),
                      (prescriptionId, visitId, patientId, token, patientName, doctor, drug, dose, frequency, days,
                       matchedMedicineId, mrpPaise, dispensed, held, heldInvoiceId, heldNumber, stay))

// A medicine line issued to a stay and still on its unsettled bill.
struct IssuedLine {
  std::int64_t itemId = 0;
  std::int64_t medicineId = 0;
  std::string description;
  std::int64_t qty = 0;
  Paise unitPricePaise;
  std::string issuedAt;  // RFC 3339, local time
};
BOOST_DESCRIBE_STRUCT(IssuedLine, (), (itemId, medicineId, description, qty, unitPricePaise, issuedAt))

struct ReturnLine {
  std::int64_t itemId = 0;
  std::int64_t qty = 0;
};
BOOST_DESCRIBE_STRUCT(ReturnLine, (), (itemId, qty))

class Dispensary {
 public:
  // Stock goes through billing's pharmacy and stays through billing's wards, so that a bill and
  // its goods never disagree about either.
  Dispensary(store::DB& db, realtime::Hub& hub, const Billing& billing, const Clock& clock);

  // Where what the service passes over is logged (else the process's default logger).
  Dispensary& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }

  // Today's prescription lines and those of open inpatient visits, first arrival first, each
  // patient's lines in the order the doctor wrote them.
  std::vector<PrescriptionRow> PrescriptionQueue(const Ctx& ctx) const;
  // Sells the lines on one pharmacy bill, or issues them to the patient's open stay. Every line,
  // and who may settle on an account, is checked before anything is written.
  Invoice Dispense(const Ctx& ctx, const DispenseRequest& in, const Staff& member) const;
  // Hands over what waits on a paid or due bill; exactly one of two hand-overs at once succeeds.
  void HandOver(const Ctx& ctx, std::int64_t invoiceId, const Staff& member) const;
  // Takes payment of a held bill that is still pending (a paid or due one is not charged again)
  // together with its hand-over. A settlement on an account that nobody here may make is refused
  // first.
  void CollectAndHandOver(const Ctx& ctx, std::int64_t invoiceId, const Staff& member,
                          const PaymentRequest& payment) const;
  // The shared patient walk-in sales are billed to, made on first use.
  std::int64_t counterPatient(const Ctx& ctx) const;

  std::vector<OpenStay> OpenStays(const Ctx& ctx) const;
  // Puts each line on the stay's running bill with its stock moved, line by line; the bill of the
  // last line.
  Invoice IssueToStay(const Ctx& ctx, std::int64_t stayId, const std::vector<DispenseLine>& lines,
                      const Staff& member) const;
  std::vector<IssuedLine> StayIssued(const Ctx& ctx, std::int64_t stayId) const;
  // Takes back unused units into the batches they left and off the bill, in one transaction.
  void ReturnFromWard(const Ctx& ctx, std::int64_t stayId, const std::vector<ReturnLine>& lines,
                      const Staff& member) const;

 private:
  struct Resolved;
  // The prescription line with the drug as written, when it is the patient's; else ErrNotFound.
  PrescribedDrug prescribed(const Ctx& ctx, std::int64_t prescriptionId, std::int64_t patientId) const;
  std::vector<Resolved> checkSale(const Ctx& ctx, std::int64_t patientId, const std::vector<DispenseLine>& lines) const;
  void hold(const Ctx& ctx, store::Tx& tx, const Invoice& bill, const std::vector<Resolved>& lines,
            const Staff& member) const;
  // Hands over what waits on the paid or due bill inside the caller's transaction.
  void handOver(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, const Staff& member) const;
  void dispensed(const Ctx& ctx, std::int64_t invoiceId) const;
  StayHead openStay(const Ctx& ctx, std::int64_t stayId) const;
  void moved(const Ctx& ctx, std::int64_t stayId) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Billing* billing_;
  const Medicines* medicines_;
  const Stays* stays_;
  const Clock* clock_;
  Logger log_;
};

}  // namespace sv::service
