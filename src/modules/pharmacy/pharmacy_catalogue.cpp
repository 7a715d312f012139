// The medicine catalogue and the suppliers: the lists, saving and retiring.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/text.hpp"
#include "modules/pharmacy/pharmacy.hpp"
#include "core/wrapped.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

// The active medicine other than `self` that holds the barcode, by name; none when no one does.
std::optional<std::string> barcodeHolder(const Ctx& ctx, store::DB& db, std::string_view barcode, std::int64_t self) {
  std::string name;
  if (!db.QueryRow(ctx, "SELECT name FROM medicines WHERE barcode = ? AND active = 1 AND id <> ? ORDER BY id LIMIT 1",
                   barcode, self)
           .found(name))
    return std::nullopt;
  return name;
}

Error barcodeTaken(std::string_view holder) { return refuse(fmt::format("That barcode is already {}'s.", holder), 409); }

}  // namespace

std::vector<CatalogueMedicine> Catalogue(const Ctx& ctx, store::DB& db, bool registered) {
  std::vector<CatalogueMedicine> out;
  auto rows = db.Query(ctx,
                       "SELECT m.id, m.name, m.generic, m.pack_size, m.pack_unit, m.hsn, m.gst_rate_bp, m.mrp_paise, "
                       "m.reorder_level, m.schedule_h, m.is_consumable, m.barcode, "
                       "COALESCE((SELECT SUM(b.qty) FROM medicine_batches b WHERE b.medicine_id = m.id), 0) "
                       "FROM medicines m WHERE m.active = 1 ORDER BY m.name, m.id");
  while (rows.next()) {
    CatalogueMedicine m;
    std::int64_t mrp = 0;
    rows.scan(m.medicineId, m.name, m.generic, m.packSize, m.packUnit, m.hsn, m.gstRateBp, mrp, m.reorderLevel,
              m.scheduleH, m.isConsumable, m.barcode, m.inStock);
    m.mrpPaise = Paise(mrp);
    if (!registered) {
      m.hsn.clear();
      m.gstRateBp = 0;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<SupplierRow> Suppliers(const Ctx& ctx, store::DB& db) {
  std::vector<SupplierRow> out;
  auto rows = db.Query(ctx, "SELECT id, name, gstin FROM suppliers WHERE active = 1 ORDER BY name, id");
  while (rows.next()) {
    SupplierRow s;
    rows.scan(s.id, s.name, s.gstin);
    out.push_back(std::move(s));
  }
  return out;
}

std::int64_t SaveMedicine(const Ctx& ctx, store::DB& db, const MedicineSave& in) {
  MedicineSave m = in;
  m.name = std::string(trimSpace(in.name));
  m.barcode = std::string(trimSpace(in.barcode));
  m.generic = std::string(trimSpace(in.generic));
  m.packUnit = std::string(trimSpace(in.packUnit));
  m.hsn = std::string(trimSpace(in.hsn));
  if (m.name.empty()) throw refuse(ErrMedicineName, 400);
  if (m.packSize <= 0) m.packSize = 1;
  if (m.packUnit.empty()) m.packUnit = "tab";
  if (m.mrpPaise < 0 || m.reorderLevel < 0 || m.gstRateBp < 0) throw refuse(ErrMedicineNegative, 400);
  if (!gstRegistered(ctx, db)) {
    m.hsn.clear();
    m.gstRateBp = 0;
  }
  std::int64_t clashes = 0;
  wrapped("checking the medicine's name", [&] {
    db.QueryRow(ctx, "SELECT COUNT(*) FROM medicines WHERE active = 1 AND LOWER(name) = LOWER(?) AND id <> ?", m.name,
                m.id)
        .scan(clashes);
  });
  if (clashes > 0) throw refuse(fmt::format("There is already a medicine called {}.", m.name), 409);
  if (!m.barcode.empty()) {
    std::optional<std::string> holder;
    wrapped("checking the barcode", [&] { holder = barcodeHolder(ctx, db, m.barcode, m.id); });
    if (holder) throw barcodeTaken(*holder);
  }
  try {
    if (m.id <= 0)
      return db.InsertID(ctx, nullptr,
                         "INSERT INTO medicines (name, generic, pack_size, pack_unit, hsn, gst_rate_bp, mrp_paise, "
                         "reorder_level, schedule_h, is_consumable, barcode) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         m.name, m.generic, m.packSize, m.packUnit, m.hsn, m.gstRateBp, m.mrpPaise, m.reorderLevel,
                         m.scheduleH, m.isConsumable, m.barcode);
    db.Exec(ctx,
            "UPDATE medicines SET name = ?, generic = ?, pack_size = ?, pack_unit = ?, hsn = ?, gst_rate_bp = ?, "
            "mrp_paise = ?, reorder_level = ?, schedule_h = ?, is_consumable = ?, barcode = ?, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            m.name, m.generic, m.packSize, m.packUnit, m.hsn, m.gstRateBp, m.mrpPaise, m.reorderLevel, m.scheduleH,
            m.isConsumable, m.barcode, m.id);
  } catch (const Error& e) {
    // A save that raced this one took the barcode between the check and the write.
    if (!store::IsUniqueViolation(e)) throw wrap(e, "saving the medicine");
    auto holder = barcodeHolder(ctx, db, m.barcode, m.id);
    throw barcodeTaken(holder.value_or("another medicine"));
  }
  return 0;
}

std::int64_t SaveSupplier(const Ctx& ctx, store::DB& db, const SupplierSave& in) {
  SupplierSave s = in;
  s.name = std::string(trimSpace(in.name));
  s.phone = std::string(trimSpace(in.phone));
  s.gstin = asciiUpper(trimSpace(in.gstin));
  if (s.name.empty()) throw refuse(ErrSupplierName, 400);
  if (!s.gstin.empty() && s.gstin.size() != 15) throw refuse(ErrGSTINLength, 400);
  std::int64_t clashes = 0;
  wrapped("checking the supplier's name", [&] {
    db.QueryRow(ctx, "SELECT COUNT(*) FROM suppliers WHERE LOWER(name) = LOWER(?) AND id <> ?", s.name, s.id)
        .scan(clashes);
  });
  if (clashes > 0) throw refuse(fmt::format("There is already a supplier called {}.", s.name), 409);
  if (s.id <= 0)
    return db.InsertID(ctx, nullptr, "INSERT INTO suppliers (name, gstin, phone) VALUES (?, ?, ?)", s.name, s.gstin,
                       s.phone);
  db.Exec(ctx, "UPDATE suppliers SET name = ?, gstin = ?, phone = ? WHERE id = ?", s.name, s.gstin, s.phone, s.id);
  return 0;
}

void RetireMedicine(const Ctx& ctx, store::DB& db, std::int64_t id) {
  db.Exec(ctx, "UPDATE medicines SET active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?", id);
}

void RetireSupplier(const Ctx& ctx, store::DB& db, std::int64_t id) {
  db.Exec(ctx, "UPDATE suppliers SET active = 0 WHERE id = ?", id);
}

}  // namespace sv::service
