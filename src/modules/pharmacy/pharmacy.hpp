#pragma once
// The pharmacy: its two master lists (the medicine catalogue, consumables included, and the
// suppliers) and its stock, held per batch. The lists keep no state and no rules beyond their
// own rows, so they are functions on the database handle; `Pharmacy` is the stock.
//
// Every change of a batch's quantity goes through moveStock, which changes it only where it
// stays at zero or above and writes one ledger row in the same transaction, so every count can
// be explained from its movements. Nothing is locked between choosing a batch (pickBatch) and
// moving it: the guarded update decides, and a batch emptied in between fails the move.
//
// Expiry is a month "YYYY-MM", usable to the end of that month, and is compared as text: the
// goods receipt refuses any other form, so the comparisons hold.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/billing/billing.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
}  // namespace sv

namespace sv::service {

// An id bound as NULL when it is 0 or less (no such row).
inline std::optional<std::int64_t> positiveOrNone(std::int64_t id) noexcept {
  return id > 0 ? std::optional(id) : std::nullopt;
}

inline const ErrorKind ErrNotEnoughStock{"there is not enough stock for that"};
inline const ErrorKind ErrBatchExpired{"that batch has expired and cannot be dispensed"};
inline const ErrorKind ErrAdjustReason{"a stock adjustment needs a reason"};
// No clinic moves more stock at once: a larger number is a mistake, and would overflow a batch's count.
inline constexpr std::int64_t MostStockMoved = 1'000'000;
inline const ErrorKind ErrStockMoveSize{"a change of stock is at most 10,00,000 units"};
inline const ErrorKind ErrBarcodeTaken{"that barcode already belongs to another medicine"};
inline const ErrorKind ErrMovementReason{"That is not a kind of stock movement."};

// -- the catalogue and the suppliers --------------------------------------------------------------

inline const ErrorKind ErrMedicineName{"A medicine needs a name."};
inline const ErrorKind ErrMedicineNegative{"A price, a reorder level and a tax rate cannot be negative."};
inline const ErrorKind ErrSupplierName{"A supplier needs a name."};
inline const ErrorKind ErrGSTINLength{"A GSTIN is 15 characters, or leave it empty."};

// One active medicine of the catalogue.
struct CatalogueMedicine {
  std::int64_t medicineId = 0;
  std::string name;
  Omit<std::string> generic;
  std::int64_t packSize = 1;
  std::string packUnit;
  Omit<std::string> hsn;
  std::int64_t gstRateBp = 0;
  Paise mrpPaise;
  std::int64_t reorderLevel = 0;
  bool scheduleH = false;
  bool isConsumable = false;
  Omit<std::string> barcode;
  std::int64_t inStock = 0;  // over every batch, expired ones included
};
BOOST_DESCRIBE_STRUCT(CatalogueMedicine, (),
                      (medicineId, name, generic, packSize, packUnit, hsn, gstRateBp, mrpPaise, reorderLevel,
                       scheduleH, isConsumable, barcode, inStock))

struct SupplierRow {
  std::int64_t id = 0;
  std::string name;
  Omit<std::string> gstin;
};
BOOST_DESCRIBE_STRUCT(SupplierRow, (), (id, name, gstin))

// A medicine to save: `id` 0 or less makes a new one.
struct MedicineSave {
  std::int64_t id = 0;
  std::string name;
  std::string generic;
  std::int64_t packSize = 0;
  std::string packUnit;
  std::string hsn;
  std::int64_t gstRateBp = 0;
  std::int64_t mrpPaise = 0;
  std::int64_t reorderLevel = 0;
  bool scheduleH = false;
  bool isConsumable = false;
  std::string barcode;
};
BOOST_DESCRIBE_STRUCT(MedicineSave, (),
                      (id, name, generic, packSize, packUnit, hsn, gstRateBp, mrpPaise, reorderLevel, scheduleH,
                       isConsumable, barcode))

// A supplier to save: `id` 0 or less makes a new one. The phone is kept but never listed.
struct SupplierSave {
  std::int64_t id = 0;
  std::string name;
  std::string gstin;
  std::string phone;
};
BOOST_DESCRIBE_STRUCT(SupplierSave, (), (id, name, gstin, phone))

// The active medicines by name; HSN and GST rate blanked on every row while the clinic is not
// registered, whatever the rows hold.
std::vector<CatalogueMedicine> Catalogue(const Ctx& ctx, store::DB& db, bool registered);
// The active suppliers by name.
std::vector<SupplierRow> Suppliers(const Ctx& ctx, store::DB& db);
// Saves the medicine; the new id, or 0 for an edit (an edit of an id that does not exist changes
// nothing). Names clash among active medicines ignoring case (409), and so do barcodes (409).
std::int64_t SaveMedicine(const Ctx& ctx, store::DB& db, const MedicineSave& in);
// The same for a supplier; retired suppliers keep their names.
std::int64_t SaveSupplier(const Ctx& ctx, store::DB& db, const SupplierSave& in);
// Retires the row; an id with no row (or another clinic's) is ErrNotFound. Nothing brings a retired
// row back.
void RetireMedicine(const Ctx& ctx, store::DB& db, std::int64_t id);
void RetireSupplier(const Ctx& ctx, store::DB& db, std::int64_t id);

// -- stock ----------------------------------------------------------------------------------------

// The month `n` calendar months after the local month of `t`, as "YYYY-MM".
std::string monthsOn(Time t, int n);
// This month and the month three months on: the window in which a batch is expiring.
std::pair<std::string, std::string> expiryWindow(Time now);
// Whether the text is one of the four reasons a movement is written for.
bool validMovementReason(std::string_view reason);
// A stored time as RFC 3339 in the local zone; the text as it is when it is not a time.
std::string localStamp(std::string_view stored);

// Moves the stock of one batch inside the caller's transaction (in one of its own on the
// handle): the batch's quantity changes only where it stays at zero or above, and one ledger row
// says why. A delta of 0 does nothing. A pair naming no batch of that medicine is ErrNotFound, so
// units are never filed under another medicine. A staff or ref id of 0 or less is stored as none.
void moveStock(const Ctx& ctx, store::On on, const StockMove& move);

// One batch in the stock view.
struct StockRow {
  std::int64_t medicineId = 0;
  std::int64_t batchId = 0;
  std::string name;
  Omit<std::string> generic;
  Omit<std::string> barcode;
  std::int64_t packSize = 1;
  std::string packUnit;
  Omit<std::string> hsn;
  std::int64_t gstRateBp = 0;
  std::string batch;
  std::string expiry;
  std::int64_t qty = 0;
  std::int64_t reorderLevel = 0;
  Paise mrpPaise;
  Paise costPaise;
  bool scheduleH = false;
  bool isConsumable = false;
  bool lowStock = false;  // the reorder level is at least this batch's quantity
  bool expiring = false;  // not expired, and expires within the window
  bool expired = false;   // the expiry month is before this month
};
BOOST_DESCRIBE_STRUCT(StockRow, (),
                      (medicineId, batchId, name, generic, barcode, packSize, packUnit, hsn, gstRateBp, batch, expiry,
                       qty, reorderLevel, mrpPaise, costPaise, scheduleH, isConsumable, lowStock, expiring, expired))

// One row of the ledger as the audit list shows it.
struct Movement {
  std::int64_t id = 0;
  std::string when;  // RFC 3339
  std::int64_t delta = 0;
  std::string reason;
  Omit<std::string> note;
  std::string item;
  Omit<std::string> batch;
  std::string by;  // "the system" when no member is recorded or the member is gone
  Paise valuePaise;  // delta times the batch's cost: negative for stock that left
};
BOOST_DESCRIBE_STRUCT(Movement, (), (id, when, delta, reason, note, item, batch, by, valuePaise))

// The newest movements, with the adjustments among them and the cost of what they wrote off.
struct MovementList {
  std::vector<Movement> movements;
  std::int64_t adjustments = 0;
  Paise writtenOffPaise;
};
BOOST_DESCRIBE_STRUCT(MovementList, (), (movements, adjustments, writtenOffPaise))

// One line of a goods receipt.
struct PurchaseLine {
  std::int64_t medicineId = 0;
  std::string batch;
  std::string expiry;  // "YYYY-MM"
  std::int64_t qty = 0;
  Paise costPaise;  // per unit
  Paise mrpPaise;   // per unit, as printed on the pack
  Paise taxPaise;   // for the whole line
  Omit<std::string> barcode;
};
BOOST_DESCRIBE_STRUCT(PurchaseLine, (), (medicineId, batch, expiry, qty, costPaise, mrpPaise, taxPaise, barcode))

// One supplier invoice received.
struct PurchaseRequest {
  std::int64_t supplierId = 0;
  std::string invoiceNo;
  std::string invoiceDate;
  bool onCredit = false;
  std::vector<PurchaseLine> lines;
  bool confirm = false;  // save although warnings were raised
};
BOOST_DESCRIBE_STRUCT(PurchaseRequest, (), (supplierId, invoiceNo, invoiceDate, onCredit, lines, confirm))

// The pharmacy's stock; also what a bill, a refund and a casualty case take medicines through.
class Pharmacy final : public Medicines {
 public:
  explicit Pharmacy(store::DB& db);
  Pharmacy(store::DB& db, const Clock& clock);

  std::optional<Medicine> active(const Ctx& ctx, store::On on, std::int64_t id) const override;
  std::optional<DispensedBatch> latestBatch(const Ctx& ctx, store::On on, std::int64_t lineId) const override;
  std::vector<ReturnSource> returnSources(const Ctx& ctx, store::On on, std::int64_t lineId,
                                          std::int64_t invoiceId) const override;
  void moveStock(const Ctx& ctx, store::On on, const StockMove& move) const override;
  // Among batches of one expiry month the lowest id is taken, so the choice is repeatable.
  PickedBatch pickBatch(const Ctx& ctx, store::On on, std::int64_t medicineId, std::int64_t batchId,
                        std::int64_t qty) const override;

  // Every batch of every active medicine, empty ones included, by expiry and then name.
  std::vector<StockRow> Stock(const Ctx& ctx, bool registered) const;
  // A logged correction of a batch's count; a blank reason is refused before any work.
  void AdjustStock(const Ctx& ctx, std::int64_t medicineId, std::int64_t batchId, std::int64_t delta,
                   std::string_view reason, std::int64_t staffId) const;
  // The newest `limit` movements, of one reason when one is given.
  MovementList Movements(const Ctx& ctx, std::int64_t limit, std::string_view reason) const;

  // Receives one supplier invoice: every line is checked before anything is written, short-dated
  // lines are saved only with confirm (else Warnings), then the purchase, its batches, movements,
  // learned barcodes and lines are written in one transaction. The purchase's id.
  std::int64_t ReceiveStock(const Ctx& ctx, std::int64_t staffId, const PurchaseRequest& in) const;
  // Sends units of one batch back against the supplier's credit or debit note.
  void ReturnToSupplier(const Ctx& ctx, std::int64_t medicineId, std::int64_t batchId, std::int64_t qty,
                        std::string_view reference, std::int64_t staffId) const;

 private:
  store::DB* db_;
  const Clock* clock_;
};

}  // namespace sv::service
