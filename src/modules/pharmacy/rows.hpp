#pragma once
// The rows the pharmacy's statements read for its own steps, and billing's records of the stock
// as the pharmacy's statements fill them.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "domain/money.hpp"
#include "modules/billing/billing.hpp"

namespace sv::service {

BOOST_DESCRIBE_STRUCT(Medicine, (), (name, mrpPaise, gstRateBp))
BOOST_DESCRIBE_STRUCT(DispensedBatch, (), (batchNo, expiry))
BOOST_DESCRIBE_STRUCT(ReturnSource, (), (medicineId, batchId, room, lastDispenseId))

// A prescription line with the drug as written.
struct PrescribedDrug {
  std::string drug;
  std::optional<std::int64_t> linked;  // the medicine the doctor's desk linked, when it did
};
BOOST_DESCRIBE_STRUCT(PrescribedDrug, (), (drug, linked))

// A line a bill keeps on the shelf until it is handed over; 0 for no batch or no prescription.
struct HeldLine {
  std::int64_t id = 0;
  std::int64_t lineId = 0;
  std::int64_t medicineId = 0;
  std::int64_t batchId = 0;
  std::int64_t prescriptionId = 0;
  std::int64_t qty = 0;
  bool substituted = false;
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(HeldLine, (), (id, lineId, medicineId, batchId, prescriptionId, qty, substituted, reference))

// A medicine line of a stay's bill, with the bill's status, as a return from the ward finds it.
struct WardLine {
  std::int64_t invoiceId = 0;
  std::int64_t medicineId = 0;
  std::string description;
  std::int64_t qty = 0;
  Paise unitPricePaise;
  std::string createdAt;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(WardLine, (), (invoiceId, medicineId, description, qty, unitPricePaise, createdAt, status))

// One hand-out of a bill line from a batch.
struct LineDispense {
  std::int64_t id = 0;
  std::int64_t batchId = 0;
  std::int64_t qty = 0;
};
BOOST_DESCRIBE_STRUCT(LineDispense, (), (id, batchId, qty))

// A batch of a medicine, found by its number.
struct ShelfBatch {
  std::int64_t id = 0;
  std::string expiry;
};
BOOST_DESCRIBE_STRUCT(ShelfBatch, (), (id, expiry))

// What a chosen batch has left, and until when.
struct BatchLeft {
  std::string expiry;
  std::int64_t qty = 0;
};
BOOST_DESCRIBE_STRUCT(BatchLeft, (), (expiry, qty))

}  // namespace sv::service
