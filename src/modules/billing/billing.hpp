#pragma once
// Billing: bills and their lines. A bill belongs to one patient, at most one visit and one of two
// tills. Each line is a rate-card item, a medicine at its MRP, a package, or a custom charge typed
// at the desk; its GST lies inside its amount, worked out per line while the clinic is registered.
// A bill's totals are the sums over its lines after every change. Each operation is one
// transaction: a refusal or failure on the way leaves the bill as it was.
//
// The neighbours a bill reaches into (the pharmacy's medicines, the stays in a bed) are small
// interfaces of their own, so that a subsystem not built yet answers honestly through a stand-in.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/errors.hpp"
#include "domain/records.hpp"
#include "modules/billing/packages.hpp"
#include "modules/billing/refunds.hpp"
#include "modules/billing/upi.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class Tx;
class On;
}  // namespace store
namespace realtime {
class Hub;
}
namespace pdf {
struct Receipt;
}
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrTill{"a bill is raised at the reception or the pharmacy till"};
inline const ErrorKind ErrQuantity{"a quantity is one or more"};
inline const ErrorKind ErrQuantityLimit{"a quantity is at most 10,000"};
inline constexpr std::int64_t MaxQuantity = 10000;
inline const ErrorKind ErrNoPatient{"choose the patient the bill is for"};
inline const ErrorKind ErrVisitOfOther{"that visit is another patient's"};
inline const ErrorKind ErrRadiologyNotBuilt{"radiology is not built yet, so an X-ray or ultrasound cannot be billed"};

inline const ErrorKind ErrSplitParts{
    "the parts of a split payment must add up to what is being collected, each in cash, UPI or card"};
inline const ErrorKind ErrPaymentMode{"money is taken in cash, UPI, card or on a company's account"};
inline const ErrorKind ErrNoAccount{"choose a company the clinic has an account with"};

// One line asked for on a bill. The first id set of package, medicine and rate item decides the
// kind; none makes a custom charge. The last four members are set only by callers inside the
// service, never read from JSON.
struct LineRequest {
  std::int64_t rateItemId = 0;
  std::int64_t medicineId = 0;
  std::int64_t packageId = 0;
  std::string description;
  Paise unitPricePaise;  // open-price items and custom charges
  std::int64_t qty = 0;
  Paise discountPaise;
  std::int64_t doctorId = 0;

  Paise ratePaise;        // above 0: replaces a rate-card item's rate
  bool roomGST = false;   // a room whose 5% GST is added to its day rate
  std::string note;       // joined to the item's name
  std::int64_t coveredBy = 0;  // the stay package that covers the line
};
BOOST_DESCRIBE_STRUCT(LineRequest, (),
                      (rateItemId, medicineId, packageId, description, unitPricePaise, qty, discountPaise, doctorId))

// A cut on one line, given with a payment.
struct LineDiscount {
  std::int64_t itemId = 0;
  Paise amountPaise;
};
BOOST_DESCRIBE_STRUCT(LineDiscount, (), (itemId, amountPaise))

// One part of a split payment.
struct PaymentPart {
  std::string mode;
  Paise amountPaise;
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(PaymentPart, (), (mode, amountPaise, reference))

// How a bill is paid. The approver is never read from JSON: the route fills in the person named
// to approve, checked with their own PIN; what they may approve is the service's to decide.
struct PaymentRequest {
  std::string mode;  // "cash" (also when empty), "upi", "card" or "account"
  Paise tenderedPaise;
  Paise invoiceDiscountPaise;    // a flat discount on the bill
  std::int64_t discountPercent = 0;  // whole percent of the bill; above 0 it replaces the flat one
  std::string discountReason;
  std::int64_t suggestedByStaffId = 0;
  std::string reference;  // the UPI UTR or card slip
  std::vector<LineDiscount> lineDiscounts;
  std::vector<PaymentPart> parts;
  std::int64_t payerId = 0;
  std::string payerRef;
  std::string payerSlip;

  std::optional<Staff> approver;
};
BOOST_DESCRIBE_STRUCT(PaymentRequest, (),
                      (mode, tenderedPaise, invoiceDiscountPaise, discountPercent, discountReason, suggestedByStaffId,
                       reference, lineDiscounts, parts, payerId, payerRef, payerSlip))

// Who approves a refund: the person giving it, or another named by id, whose roles must give both
// refunds and their approval before `verify` checks their own PIN or password (so that a wrong
// one is not counted against someone who could not approve anyway) and answers them with their
// merged permissions.
struct RefundApproval {
  std::int64_t approverId = 0;  // 0 or the giver's own id: the giver approves
  std::function<Staff()> verify;
};

// Whether the staff member's merged permissions hold the key, in any scope.
bool holds(const Staff& staff, std::string_view permission);

// Settling on a company's account takes someone who may (money.account): the collector, or the
// person approving with their PIN; else a refusal (403).
void mayAccount(const Staff& collector, const std::optional<Staff>& approver);
// The same for a payment, when its mode is "account".
void checkAccount(const Staff& collector, const PaymentRequest& in);
// The approver when they may approve a discount (money.discount and money.approve), else none.
std::optional<Staff> discountApprover(const std::optional<Staff>& approver);

// A medicine as a bill line sells it.
struct Medicine {
  std::string name;
  Paise mrpPaise;
  std::int64_t gstRateBp = 0;
};

// The batch a bill line's medicine was last handed out from: its number and expiry ("YYYY-MM").
struct DispensedBatch {
  std::string batchNo;
  std::string expiry;
};

// A batch a bill line's medicine was handed out from, with room for the units that may still go
// back into it (dispensed for the line less put back by the bill's credit notes).
struct ReturnSource {
  std::int64_t medicineId = 0;
  std::int64_t batchId = 0;
  std::int64_t room = 0;
  std::int64_t lastDispenseId = 0;  // the latest dispense of the line from this batch
};

// One change of a batch's stock, with why and against what.
struct StockMove {
  std::int64_t medicineId = 0;
  std::int64_t batchId = 0;
  std::int64_t delta = 0;
  std::string reason;  // "return", ...
  std::string note;
  std::string refType;  // "credit_note", ...
  std::int64_t refId = 0;
  std::int64_t staffId = 0;
};

// The batch chosen to take units of a medicine from, with the medicine's name.
struct PickedBatch {
  std::int64_t batchId = 0;
  std::string medicineName;
};

// The pharmacy's stock of medicines.
class Medicines {
 public:
  virtual ~Medicines() = default;
  // The active medicine with that id, or none.
  virtual std::optional<Medicine> active(const Ctx& ctx, store::On on, std::int64_t id) const = 0;
  // The batch of the line's latest dispense, or none.
  virtual std::optional<DispensedBatch> latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const = 0;
  // The batches the line was dispensed from, each with its room, in any order.
  virtual std::vector<ReturnSource> returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                                  std::int64_t invoiceId) const = 0;
  // Moves the stock inside the caller's transaction, or refuses.
  virtual void moveStock(const Ctx& ctx, store::On on, const StockMove& move) const = 0;
  // The batch to take `qty` units of an active medicine from: the one named (`batchId` above 0),
  // which must be that medicine's, unexpired and hold them, else the earliest unexpired batch
  // holding them. Reads only; ErrNotFound for a medicine not on the shelf.
  virtual PickedBatch pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                                std::int64_t qty) const = 0;
};

// The medicines a bill reaches before the pharmacy is assembled, or in a clinic without one: no
// medicine is on the shelf, none was dispensed, and no stock moves.
class NoMedicines final : public Medicines {
 public:
  std::optional<Medicine> active(const Ctx& ctx, store::On on, std::int64_t id) const override;
  std::optional<DispensedBatch> latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const override;
  std::vector<ReturnSource> returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                          std::int64_t invoiceId) const override;
  void moveStock(const Ctx& ctx, store::On on, const StockMove& move) const override;
  PickedBatch pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                        std::int64_t qty) const override;
};

// The medicines of a billing built without any: a stand-in until the pharmacy's module fills it,
// so that whoever took billing's medicines earlier reaches the pharmacy too.
class MedicinesSlot final : public Medicines {
 public:
  void fill(const Medicines& medicines) noexcept { to_ = &medicines; }
  std::optional<Medicine> active(const Ctx& ctx, store::On on, std::int64_t id) const override;
  std::optional<DispensedBatch> latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const override;
  std::vector<ReturnSource> returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                          std::int64_t invoiceId) const override;
  void moveStock(const Ctx& ctx, store::On on, const StockMove& move) const override;
  PickedBatch pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                        std::int64_t qty) const override;

 private:
  static const NoMedicines none_;
  const Medicines* to_ = &none_;
};

// A patient's stay in a bed, as a bill sees it.
struct Stay {
  std::int64_t admissionId = 0;
  std::int64_t visitId = 0;
};

// One stay as the pharmacy reaches it: whose, on which visit, its admission number, and whether
// it is still open (neither discharged nor cancelled).
struct StayHead {
  std::int64_t patientId = 0;
  std::int64_t visitId = 0;
  std::string number;
  bool open = false;
};

// An open stay as the pharmacy lists it.
struct OpenStay {
  std::int64_t admissionId = 0;
  std::string number;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string bed;  // the bed's label, ", " and the ward's name
  Omit<std::string> allergies;
};
BOOST_DESCRIBE_STRUCT(OpenStay, (), (admissionId, number, patientId, patientName, bed, allergies))

// Every action on a stay that is discharged or cancelled meets it (but the police told).
inline const ErrorKind ErrStayEnded{"this stay has ended — the patient has left, or the admission was cancelled"};

// The wards' stays.
class Stays {
 public:
  virtual ~Stays() = default;
  // The patient's stay neither discharged nor cancelled, or none.
  virtual std::optional<Stay> open(const Ctx& ctx, store::On on, std::int64_t patientId) const = 0;
  // The admission whose visit this is, or none.
  virtual std::optional<std::int64_t> admissionOf(const Ctx& ctx, store::On on, std::int64_t visitId) const = 0;
  // The visit's admission while it is open, or none.
  virtual std::optional<std::int64_t> openOfVisit(const Ctx& ctx, store::On on, std::int64_t visitId) const = 0;
  // Every open stay with its patient, bed and ward, by ward, then bed.
  virtual std::vector<OpenStay> openStays(const Ctx& ctx, store::On on) const = 0;
  // One stay, open or ended, or none.
  virtual std::optional<StayHead> stay(const Ctx& ctx, store::On on, std::int64_t admissionId) const = 0;
  // "admission number · bed" of the visit's open stay; empty when it has none.
  virtual std::string bedOf(const Ctx& ctx, store::On on, std::int64_t visitId) const = 0;
  // Writes one line of the stay's log inside the caller's transaction (a staff id of 0 is none).
  virtual void stayEvent(const Ctx& ctx, store::On tx, std::int64_t admissionId, std::int64_t staffId,
                         std::string_view kind, std::string_view text) const = 0;
};

// No one is in a bed until the wards are built.
class NoStays final : public Stays {
 public:
  std::optional<Stay> open(const Ctx& ctx, store::On on, std::int64_t patientId) const override;
  std::optional<std::int64_t> admissionOf(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::optional<std::int64_t> openOfVisit(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::vector<OpenStay> openStays(const Ctx& ctx, store::On on) const override;
  std::optional<StayHead> stay(const Ctx& ctx, store::On on, std::int64_t admissionId) const override;
  std::string bedOf(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  // There is no stay to write to.
  void stayEvent(const Ctx& ctx, store::On tx, std::int64_t admissionId, std::int64_t staffId, std::string_view kind,
                 std::string_view text) const override;
};

// One piece of work behind a bill line: the line itself, or one part of a health check.
struct Work {
  std::int64_t rateItemId = 0;
  std::string description;
  Routing routing{Routing::None};
  std::string modality;  // "xray" or "usg": a radiology study, whatever the routing
};

// How far a visit's health-check studies are: how many there are and how many are back.
struct StudyProgress {
  std::int64_t total = 0;
  std::int64_t back = 0;
};
BOOST_DESCRIBE_STRUCT(StudyProgress, (), (total, back))

// A signed radiology report the patient may be told of, with who to tell.
struct ReportedStudy {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string phone;  // empty when none is on record
  bool agreed = false;  // to WhatsApp messages
  std::string description;
};

// Radiology's studies, held behind the payment gate like orders.
class Studies {
 public:
  virtual ~Studies() = default;
  virtual void queue(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t lineId, const Work& work,
                     std::int64_t staffId) const = 0;
  // Releases the bill's studies still waiting for payment; how many.
  virtual std::int64_t release(const Ctx& ctx, store::On on, std::int64_t invoiceId, Time now) const = 0;
  // The visit's studies from package lines that are not cancelled.
  virtual StudyProgress packageProgress(const Ctx& ctx, store::On on, std::int64_t visitId) const = 0;
  // The status of the line's first study, or none.
  virtual std::optional<std::string> lineStatus(const Ctx& ctx, store::On on, std::int64_t lineId) const = 0;
  // Takes the line's studies not yet in the room off the worklist; how many.
  virtual std::int64_t cancelWaiting(const Ctx& ctx, store::On on, std::int64_t lineId) const = 0;
  // The studies reported at or after `since` that hold no image from a mock device, read to the end.
  virtual std::vector<ReportedStudy> reportedSince(const Ctx& ctx, store::On on, Time since) const = 0;
  // The study `id` when it is reported and holds no image from a mock device.
  virtual std::optional<ReportedStudy> reported(const Ctx& ctx, store::On on, std::int64_t id) const = 0;
};

// Until radiology is built no study can be billed, so none is ever released or reported.
class NoStudies final : public Studies {
 public:
  void queue(const Ctx& ctx, store::On on, std::int64_t visitId, std::int64_t lineId, const Work& work,
             std::int64_t staffId) const override;
  std::int64_t release(const Ctx& ctx, store::On on, std::int64_t invoiceId, Time now) const override;
  StudyProgress packageProgress(const Ctx& ctx, store::On on, std::int64_t visitId) const override;
  std::optional<std::string> lineStatus(const Ctx& ctx, store::On on, std::int64_t lineId) const override;
  std::int64_t cancelWaiting(const Ctx& ctx, store::On on, std::int64_t lineId) const override;
  std::vector<ReportedStudy> reportedSince(const Ctx& ctx, store::On on, Time since) const override;
  std::optional<ReportedStudy> reported(const Ctx& ctx, store::On on, std::int64_t id) const override;
};

// How many stay deposits of one kind, their sum and the part of it in cash.
struct DepositSums {
  std::int64_t count = 0;
  Paise sum;
  Paise cash;
};

// Stay billing's side of a payment: the cash ceiling of a stay and company accounts.
class Settlement {
 public:
  virtual ~Settlement() = default;
  // Refuses cash that would take the bill's stay past the ceiling.
  virtual void checkCashCeiling(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise amount) const = 0;
  // Puts what is due on the company's account named in the request, or refuses.
  virtual void settleOnAccount(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise due,
                               const PaymentRequest& in) const = 0;
  // The stays' deposits of one kind ("deposit" taken, "refund" given back) made in [from, to).
  virtual DepositSums deposits(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const = 0;
};

// No stays and no company accounts yet: cash always passes, and no bill goes on an account.
class NoSettlement final : public Settlement {
 public:
  void checkCashCeiling(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise amount) const override;
  void settleOnAccount(const Ctx& ctx, store::On on, std::int64_t invoiceId, Paise due,
                       const PaymentRequest& in) const override;
  DepositSums deposits(const Ctx& ctx, store::On on, std::string_view kind, Time from, Time to) const override;
};

// What a bill's neighbours are: by default the stand-ins of the subsystems not assembled yet.
struct BillingNeighbours {
  const Medicines* medicines = nullptr;
  const Stays* stays = nullptr;
  const Studies* studies = nullptr;
  const Settlement* settlement = nullptr;
};

// Why work started before its bill was paid.
inline constexpr std::string_view kInpatient = "inpatient";
inline constexpr std::string_view kCasualty = "casualty";

// How many pieces of work payment released, by order kind ("lab", "procedure", "pharmacy") and
// "radiology" for studies.
using Released = std::map<std::string, std::int64_t, std::less<>>;

class Billing {
 public:
  Billing(store::DB& db, realtime::Hub& hub);
  Billing(store::DB& db, realtime::Hub& hub, const Clock& clock, BillingNeighbours neighbours);

  // Where what the service passes over is logged (else the process's default logger).
  Billing& WithLogger(Logger log) {
    log_ = std::move(log);
    return *this;
  }
  // The wards' stays, given once they are assembled (they hold this billing for their bills).
  Billing& WithStays(const Stays& stays) {
    n_.stays = &stays;
    return *this;
  }
  // Stay billing's side of a payment, once it is assembled.
  Billing& WithSettlement(const Settlement& settlement) {
    n_.settlement = &settlement;
    return *this;
  }

  // Raises a bill for the patient at the till ("reception" when empty) by the staff member. With
  // no visit, a patient in a bed gets the lines on their stay's open bill instead.
  Invoice CreateInvoice(const Ctx& ctx, std::int64_t patientId, std::optional<std::int64_t> visitId,
                        std::string_view till, std::int64_t staffId, const std::vector<LineRequest>& lines) const;
  // The same inside the caller's transaction, with no event: the caller publishes after its commit.
  Invoice createInvoiceTx(const Ctx& ctx, store::Tx& tx, std::int64_t patientId, std::optional<std::int64_t> visitId,
                          std::string_view till, std::int64_t staffId, const std::vector<LineRequest>& lines) const;
  // Tells the tills of a new bill waiting for payment, once its transaction has committed.
  void announcePending(const Ctx& ctx, const Invoice& bill) const;
  // Adds lines to an unpaid bill; with no lines the bill comes back as it is.
  Invoice AddLines(const Ctx& ctx, std::int64_t invoiceId, const std::vector<LineRequest>& lines,
                   std::int64_t staffId) const;
  // The same inside the caller's transaction, without starting a patient in bed.
  Invoice addLinesTx(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, const std::vector<LineRequest>& lines,
                     std::int64_t staffId) const;
  // Takes a line off an unpaid bill with its work; a line of another bill changes nothing.
  Invoice RemoveLine(const Ctx& ctx, std::int64_t invoiceId, std::int64_t lineId) const;
  // A new quantity and, when not 0, a new unit price for a line of an open bill. A rate-card price
  // is changed only by someone who keeps the rate card, with a reason; the change is recorded.
  Invoice ChangeLine(const Ctx& ctx, std::int64_t invoiceId, std::int64_t lineId, std::int64_t qty, Paise unitPrice,
                     std::string_view reason, const Staff& staff) const;
  Invoice Get(const Ctx& ctx, std::int64_t invoiceId) const;
  // A line on the stay's running bill: its lowest-numbered open bill, else a new one. The new
  // line's id.
  std::int64_t StayLine(const Ctx& ctx, std::int64_t patientId, std::int64_t stayVisitId, std::int64_t staffId,
                        const LineRequest& line) const;
  // The same inside the caller's transaction: the line and the bill it went on. Once the caller
  // has committed, `stayLineDone` releases the line's held work and tells the tills of a new bill.
  struct StayLineMade {
    std::int64_t lineId = 0;
    Invoice bill;       // id and visit, and for a new bill its number and total
    bool opened = false;  // the line opened the bill
  };
  StayLineMade stayLineTx(const Ctx& ctx, store::Tx& tx, std::int64_t patientId, std::int64_t stayVisitId,
                          std::int64_t staffId, const LineRequest& line) const;
  void stayLineDone(const Ctx& ctx, const StayLineMade& made, std::int64_t staffId) const;
  // Takes units off a line for a ward return inside the caller's transaction; the bill is
  // cancelled when its last line goes. The bill's id.
  std::int64_t reduceLine(const Ctx& ctx, store::Tx& tx, std::int64_t lineId, std::int64_t units) const;
  // The bill that holds the line; ErrNotFound when there is no such line.
  std::int64_t lineInvoice(const Ctx& ctx, std::int64_t lineId) const;
  // Whether the clinic is registered for GST.
  bool GSTRegistered(const Ctx& ctx) const;

  // Takes payment of the bill at the counter: checks who may settle it on an account, approves
  // and records the discounts, marks it paid, records how the money came and releases the work
  // it pays for, all in one transaction; then tells the queues and the desks.
  Invoice MarkPaid(const Ctx& ctx, std::int64_t invoiceId, const Staff& collector, const PaymentRequest& in) const;
  // A payment as MarkPaid takes it, inside the caller's transaction; the caller tells the queues
  // and the desks through announcePaid once it has committed.
  struct Paid {
    Invoice invoice;
    Released released;
  };
  Paid markPaidTx(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, const Staff& collector,
                  const PaymentRequest& in) const;
  void announcePaid(const Ctx& ctx, const Paid& paid) const;
  // The line and bill discounts of one payment, approved and recorded; the paise taken off.
  Paise applyDiscounts(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, Paise base, const Staff& staff,
                       const PaymentRequest& in) const;
  // The request's bill discount for a settlement, approved and recorded but not spread.
  Paise resolveInvoiceDiscount(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, Paise base, const Staff& staff,
                               const PaymentRequest& in) const;
  // Spreads a bill discount over the lines in proportion to what each still charges.
  void spreadDiscount(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, Paise amount) const;

  // The payment gate. Inside the payment's transaction: the bill's held work goes to its queues.
  Released releasePaid(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId) const;
  // Starts the bill's held work before payment, writing down one exemption for each order, in
  // the caller's transaction or in one of its own.
  void releaseBeforePayment(const Ctx& ctx, store::On on, std::int64_t invoiceId, std::int64_t visitId,
                            std::string_view reason, std::string_view note, std::int64_t staffId) const;
  // A patient in a bed is treated first and settles at discharge.
  void startIfInBed(const Ctx& ctx, store::On on, const Invoice& bill, std::int64_t staffId) const;
  // "Health check: 3 of 5 results back" while a paid health check with a review is still coming
  // back; else empty.
  std::string resultsPending(const Ctx& ctx, std::int64_t visitId) const;

  // Refunds. The plan: what each line of the bill paid, what is left to give back and what
  // happens to its work, read in one transaction. ErrNotFound for an unknown bill.
  service::RefundPlan RefundPlan(const Ctx& ctx, std::int64_t invoiceId) const;
  // Gives money back on a paid bill as one credit note, within what is left on each line and
  // the approver's right and cap; restocks medicine handed back in date and takes work not yet
  // done out of its queue, all in one transaction; then tells every topic touched. A giver who
  // approves their own refund needs money.refund; another approver is refused (403) before their
  // PIN is asked for when their roles do not approve refunds.
  service::Refund Refund(const Ctx& ctx, std::int64_t invoiceId, const Staff& giver, const RefundApproval& approval,
                         const RefundRequest& in) const;
  // One credit note; ErrNotFound when there is none.
  service::Refund RefundByID(const Ctx& ctx, std::int64_t id) const;
  // The active staff who may approve refunds, discounts or settling on account at the counter,
  // the highest cap first, then by name.
  std::vector<Approver> Approvers(const Ctx& ctx) const;

  // The clinic's UPI ID and the payee name, which falls back to the brand's name, then the
  // clinic's.
  service::UPISettings UPISettings(const Ctx& ctx) const;
  // Stores both, trimmed, in one transaction; an ID that is not empty must be a UPI ID. An empty
  // ID switches UPI off.
  void SetUPISettings(const Ctx& ctx, std::string_view id, std::string_view payee) const;
  // What the bill still owes as a UPI payment; refuses when the clinic has no UPI ID or nothing
  // is owed.
  UPIPayment UPIFor(const Ctx& ctx, std::int64_t invoiceId) const;
  // Checks both, then stores both in one transaction.
  void SetReceiptFormats(const Ctx& ctx, std::string_view reception, std::string_view pharmacy) const;
  // The scan-to-pay block of a slip: the QR code of what the bill owes by UPI, else of the
  // visit's newest bill still owing; none when there is nothing to pay by UPI. Never fails: the
  // slip prints either way.
  void attachUPI(const Ctx& ctx, pdf::Receipt& receipt, std::int64_t invoiceId, std::int64_t visitId) const;

  const BillingNeighbours& neighbours() const noexcept { return n_; }
  // The pharmacy's medicines, for a billing built without any; a programming fault otherwise.
  void fillMedicines(const Medicines& medicines) const;
  // Radiology's studies in place of the stand-in, before serving starts.
  void fillStudies(const Studies& studies) noexcept { n_.studies = &studies; }

  // Writes the bill's totals from its lines.
  void retotal(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId) const;
  // The bill with its lines, read in the transaction or on the handle.
  Invoice loadInvoice(const Ctx& ctx, store::On on, std::int64_t invoiceId) const;
  // A free bill number for the till, inside the transaction that inserts the bill.
  std::string nextInvoiceNumber(const Ctx& ctx, store::Tx& tx, std::string_view till) const;

 private:
  struct Added;
  struct Plan;
  Plan readPlan(const Ctx& ctx, store::On on, std::int64_t invoiceId) const;
  service::Refund readRefund(const Ctx& ctx, store::On on, std::int64_t id) const;
  std::string nextCreditNoteNumber(const Ctx& ctx, store::Tx& tx) const;
  void restock(const Ctx& ctx, store::On on, std::int64_t lineId, std::int64_t invoiceId, std::int64_t units,
               std::int64_t refundId, std::string_view number, std::int64_t staffId) const;
  Added addLines(const Ctx& ctx, store::Tx& tx, std::int64_t invoiceId, const std::vector<LineRequest>& lines,
                 std::int64_t staffId, bool registered) const;

  store::DB* db_;
  realtime::Hub* hub_;
  const Clock* clock_;
  BillingNeighbours n_;
  std::shared_ptr<MedicinesSlot> medicines_;  // when none was given
  Logger log_;
};

// Creates the held work of one new bill line: nothing without a visit; a study for an X-ray or
// ultrasound; an order for work routed to the lab, the nurse or the stock.
void queueWork(const Ctx& ctx, store::On on, const Studies& studies, std::optional<std::int64_t> visitId,
               std::int64_t lineId, std::int64_t staffId, const std::vector<Work>& work);

// gst_registered of the clinic row, read in the transaction or on the handle.
bool gstRegistered(const Ctx& ctx, store::On on);

// Who approves a discount of `amount` on `base`: the suggester (none when 0) and the approver,
// who must be allowed to approve and keep within their cap. The person named to approve counts
// only when their roles both give and approve discounts; else the collector approves.
std::pair<std::int64_t, Staff> approveDiscount(Paise base, Paise amount, const Staff& staff, const PaymentRequest& in);

// What a package line covers in words, read in the transaction or on the handle.
std::string lineIncludes(const Ctx& ctx, store::On on, std::int64_t lineId);

// The live-event topic of the queue that works orders of this kind ("lab" for any kind but the
// procedure room's and the pharmacy's).
const char* topicOf(std::string_view kind);

// The year the Indian financial year holding the time began: from April on, the time's own year.
int financialYear(Time t);

}  // namespace sv::service
