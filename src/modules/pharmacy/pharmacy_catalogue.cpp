// The medicine catalogue and the suppliers: the lists, saving and retiring.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "modules/pharmacy/queries.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The active medicine other than `self` that holds the barcode, by name; none when no one does.
std::optional<std::string> barcodeHolder(const Ctx& ctx, store::DB& db, std::string_view barcode, std::int64_t self) {
  // `self` goes to the query so that a medicine saved again with its own barcode does not clash
  // with itself.
  return db.Maybe<std::string>(ctx, q::barcode_holder, barcode, self);
}

// Thrown both by the check before the write and by the catch after it, so a save that loses a race
// gets the same 409 as one refused early.
Error barcodeTaken(std::string_view holder) { return refuse(fmt::format("That barcode is already {}'s.", holder), 409); }

}  // namespace

// The query reads the same rows either way. For a practice not registered for GST the code and the
// rate are blanked in the result, and the stored rows stay as they are.
std::vector<CatalogueMedicine> Catalogue(const Ctx& ctx, store::DB& db, bool registered) {
  auto out = db.All(ctx, q::catalogue);
  if (!registered)
    for (auto& m : out) {
      m.hsn.clear();
      m.gstRateBp = 0;
    }
  return out;
}

std::vector<SupplierRow> Suppliers(const Ctx& ctx, store::DB& db) {
  return db.All(ctx, q::suppliers);
}

// Works on a trimmed copy and gives the new id after an insert, or 0 after an update. The input
// checks come first, then the lookups for a clashing name or barcode, and the write last.
std::int64_t SaveMedicine(const Ctx& ctx, store::DB& db, const MedicineSave& in) {
  MedicineSave m = in;
  m.name = std::string(trimSpace(in.name));
  m.barcode = std::string(trimSpace(in.barcode));
  m.generic = std::string(trimSpace(in.generic));
  m.packUnit = std::string(trimSpace(in.packUnit));
  m.hsn = std::string(trimSpace(in.hsn));
  if (m.name.empty()) throw refuse(ErrMedicineName, 400);
  // A missing or negative pack size becomes 1 instead of a refusal, which is why the check for
  // negatives below leaves it out.
  if (m.packSize <= 0) m.packSize = 1;
  if (m.packUnit.empty()) m.packUnit = "tab";
  if (m.mrpPaise < 0 || m.reorderLevel < 0 || m.gstRateBp < 0) throw refuse(ErrMedicineNegative, 400);
  // This comes after the check for negatives, so a negative rate is refused even where it would be
  // cleared. Because the cleared values are the ones written, an update made while unregistered
  // also wipes a code and rate stored earlier.
  if (!gstRegistered(ctx, db)) {
    m.hsn.clear();
    m.gstRateBp = 0;
  }
  if (db.Value<std::int64_t>(ctx, q::medicine_name_clashes, m.name, m.id) > 0) throw refuse(fmt::format("There is already a medicine called {}.", m.name), 409);
  // An empty barcode means the medicine has none, so there is nothing to look up.
  if (!m.barcode.empty()) {
    if (auto holder = barcodeHolder(ctx, db, m.barcode, m.id)) throw barcodeTaken(*holder);
  }
  try {
    if (m.id <= 0)
      return db.InsertID(ctx, q::insert_medicine, m.name, m.generic, m.packSize, m.packUnit, m.hsn, m.gstRateBp, m.mrpPaise, m.reorderLevel,
                         m.scheduleH, m.isConsumable, m.barcode);
    db.Exec(ctx, q::update_medicine, m.name, m.generic, m.packSize, m.packUnit, m.hsn, m.gstRateBp, m.mrpPaise, m.reorderLevel, m.scheduleH,
            m.isConsumable, m.barcode, m.id);
  } catch (const Error& e) {
    // A save that raced this one took the barcode between the check and the write.
    if (!store::IsUniqueViolation(e)) throw;
    // The holder may have given the barcode up again by now, so the lookup can come back empty and
    // the message needs its fallback.
    auto holder = barcodeHolder(ctx, db, m.barcode, m.id);
    throw barcodeTaken(holder.value_or("another medicine"));
  }
  return 0;
}

// Follows the same contract as SaveMedicine: an id of 0 or below inserts and gives the new id, any
// other id updates and gives 0.
std::int64_t SaveSupplier(const Ctx& ctx, store::DB& db, const SupplierSave& in) {
  SupplierSave s = in;
  s.name = std::string(trimSpace(in.name));
  s.phone = std::string(trimSpace(in.phone));
  s.gstin = asciiUpper(trimSpace(in.gstin));
  if (s.name.empty()) throw refuse(ErrSupplierName, 400);
  // The number is optional, but one that is given must be 15 bytes long after trimming. Length is
  // all that is checked here.
  if (!s.gstin.empty() && s.gstin.size() != 15) throw refuse(ErrGSTINLength, 400);
  if (db.Value<std::int64_t>(ctx, q::supplier_name_clashes, s.name, s.id) > 0) throw refuse(fmt::format("There is already a supplier called {}.", s.name), 409);
  if (s.id <= 0)
    return db.InsertID(ctx, q::insert_supplier, s.name, s.gstin, s.phone);
  db.Exec(ctx, q::update_supplier, s.name, s.gstin, s.phone, s.id);
  return 0;
}

// The statement's own row count tells whether there was anything to retire, so no lookup goes
// before it.
void RetireMedicine(const Ctx& ctx, store::DB& db, std::int64_t id) {
  if (db.Exec(ctx, q::retire_medicine, id).rowsAffected == 0) throw Error(ErrNotFound);
}

void RetireSupplier(const Ctx& ctx, store::DB& db, std::int64_t id) {
  if (db.Exec(ctx, q::retire_supplier, id).rowsAffected == 0) throw Error(ErrNotFound);
}

}  // namespace sv::service
