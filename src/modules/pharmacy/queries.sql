-- The pharmacy's statements: the catalogue, suppliers, stock, purchases and dispensing.

-- name: barcode_holder
SELECT name FROM medicines WHERE barcode = ? AND active = 1 AND id <> ? ORDER BY id LIMIT 1

-- name: catalogue
-- returns: CatalogueMedicine
SELECT m.id AS medicine_id, m.name, m.generic, m.pack_size, m.pack_unit, m.hsn, m.gst_rate_bp, m.mrp_paise,
       m.reorder_level, m.schedule_h, m.is_consumable, m.barcode,
       COALESCE((SELECT SUM(b.qty) FROM medicine_batches b WHERE b.medicine_id = m.id), 0) AS in_stock
FROM medicines m WHERE m.active = 1 ORDER BY m.name, m.id

-- name: suppliers
-- returns: SupplierRow
SELECT id, name, gstin FROM suppliers WHERE active = 1 ORDER BY name, id

-- name: medicine_name_clashes
SELECT COUNT(*) FROM medicines WHERE active = 1 AND LOWER(name) = LOWER(?) AND id <> ?

-- name: insert_medicine
INSERT INTO medicines (name, generic, pack_size, pack_unit, hsn, gst_rate_bp, mrp_paise, reorder_level, schedule_h,
                       is_consumable, barcode)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: update_medicine
UPDATE medicines SET name = ?, generic = ?, pack_size = ?, pack_unit = ?, hsn = ?, gst_rate_bp = ?, mrp_paise = ?,
                     reorder_level = ?, schedule_h = ?, is_consumable = ?, barcode = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?

-- name: supplier_name_clashes
SELECT COUNT(*) FROM suppliers WHERE LOWER(name) = LOWER(?) AND id <> ?

-- name: insert_supplier
INSERT INTO suppliers (name, gstin, phone) VALUES (?, ?, ?)

-- name: update_supplier
UPDATE suppliers SET name = ?, gstin = ?, phone = ? WHERE id = ?

-- name: retire_medicine
UPDATE medicines SET active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?

-- name: retire_supplier
UPDATE suppliers SET active = 0 WHERE id = ?
