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

-- name: medicine_active
-- returns: Medicine
SELECT name, mrp_paise, gst_rate_bp FROM medicines WHERE id = ? AND active = 1

-- name: medicine_exists
SELECT 1 FROM medicines WHERE id = ?

-- name: medicine_schedule_h
SELECT schedule_h FROM medicines WHERE id = ?

-- name: medicine_learn_barcode
UPDATE medicines SET barcode = ? WHERE id = ? AND barcode = ''

-- name: supplier_exists
SELECT 1 FROM suppliers WHERE id = ?

-- name: stock_move
UPDATE medicine_batches SET qty = qty + ? WHERE id = ? AND medicine_id = ? AND qty + ? >= 0

-- name: stock_insert_movement
INSERT INTO stock_movements (medicine_id, batch_id, delta, reason, note, ref_type, ref_id, created_by)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: stock_batches
-- returns: StockRow
SELECT m.id AS medicine_id, b.id AS batch_id, m.name, m.generic, m.barcode, m.pack_size, m.pack_unit, m.hsn,
       m.gst_rate_bp, b.batch_no AS batch, b.expiry, b.qty, m.reorder_level, b.mrp_paise, b.cost_paise,
       m.schedule_h, m.is_consumable, m.reorder_level >= b.qty AS low_stock,
       b.expiry >= ? AND b.expiry <= ? AS expiring, b.expiry < ? AS expired
FROM medicine_batches b JOIN medicines m ON m.id = b.medicine_id
WHERE m.active = 1 ORDER BY b.expiry, m.name, b.id

-- name: stock_movements_newest
-- returns: Movement
-- "when" is the stored time and value_paise the unit cost until the reader turns them into the
-- list's forms.
SELECT s.id, s.created_at AS "when", s.delta, s.reason, s.note, m.name AS item, COALESCE(b.batch_no, '') AS batch,
       COALESCE(st.name, 'the system') AS "by", COALESCE(b.cost_paise, 0) AS value_paise
FROM stock_movements s JOIN medicines m ON m.id = s.medicine_id
LEFT JOIN medicine_batches b ON b.id = s.batch_id LEFT JOIN staff st ON st.id = s.created_by
WHERE ? = '' OR s.reason = ? ORDER BY s.created_at DESC, s.id DESC LIMIT ?

-- name: batch_of_medicine
SELECT 1 FROM medicine_batches WHERE id = ? AND medicine_id = ?

-- name: batch_on_shelf
-- returns: ShelfBatch
SELECT id, expiry FROM medicine_batches WHERE medicine_id = ? AND batch_no = ?

-- name: batch_first_expiring
SELECT id FROM medicine_batches WHERE medicine_id = ? AND qty >= ? AND expiry >= ? ORDER BY expiry, id LIMIT 1

-- name: batch_left
-- returns: BatchLeft
SELECT expiry, qty FROM medicine_batches WHERE id = ? AND medicine_id = ?

-- name: batch_insert
INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) VALUES (?, ?, ?, 0, ?, ?)

-- name: batch_latest_dispensed
-- returns: DispensedBatch
SELECT b.batch_no, b.expiry FROM dispenses d JOIN medicine_batches b ON b.id = d.batch_id
WHERE d.invoice_item_id = ? ORDER BY d.id DESC LIMIT 1

-- name: batch_return_sources
-- returns: ReturnSource
-- Put back is what the bill's credit notes that restocked this line returned into the batch.
SELECT d.medicine_id, d.batch_id,
       SUM(d.qty) - COALESCE((SELECT SUM(s.delta) FROM stock_movements s
                              WHERE s.batch_id = d.batch_id AND s.ref_type = 'credit_note'
                                AND s.ref_id IN (SELECT ri.refund_id FROM refund_items ri
                                                 JOIN refunds r ON r.id = ri.refund_id
                                                 WHERE r.invoice_id = ? AND ri.invoice_item_id = ?
                                                   AND ri.restocked = 1)), 0) AS room,
       MAX(d.id) AS last_dispense_id
FROM dispenses d WHERE d.invoice_item_id = ? GROUP BY d.medicine_id, d.batch_id

-- name: purchase_already_received
SELECT 1 FROM purchases WHERE supplier_id = ? AND invoice_no = ?

-- name: purchase_insert
INSERT INTO purchases (supplier_id, invoice_no, invoice_date, subtotal_paise, tax_paise, total_paise, on_credit,
                       received_by)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: purchase_insert_line
INSERT INTO purchase_items (purchase_id, medicine_id, batch_id, qty, cost_paise, mrp_paise, tax_paise)
VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: dispense_prescription_queue
-- returns: PrescriptionRow
-- The stay is filled in afterwards from the ward's bed.
SELECT p.id AS prescription_id, p.visit_id, v.patient_id, v.token, pa.name AS patient_name, st.name AS doctor,
       p.drug, p.dose, p.frequency, p.days, m.id AS matched_medicine_id, COALESCE(m.mrp_paise, 0) AS mrp_paise,
       CASE WHEN EXISTS (SELECT 1 FROM dispenses d WHERE d.prescription_id = p.id) THEN 1 ELSE 0 END AS dispensed,
       CASE WHEN hi.id IS NULL THEN '' WHEN hi.status IN ('paid', 'due') THEN 'paid' ELSE 'unpaid' END AS held,
       hi.id AS held_invoice_id, COALESCE(hi.number, '') AS held_number, '' AS stay
FROM prescriptions p JOIN visits v ON v.id = p.visit_id JOIN patients pa ON pa.id = v.patient_id
LEFT JOIN staff st ON st.id = p.prescribed_by
LEFT JOIN medicines m ON m.id = (SELECT x.id FROM medicines x WHERE x.active = 1 AND LOWER(x.name) = LOWER(p.drug)
                                 ORDER BY x.id LIMIT 1)
LEFT JOIN invoices hi ON hi.id = (SELECT h.invoice_id FROM pharmacy_holds h JOIN invoices i ON i.id = h.invoice_id
                                  WHERE h.prescription_id = p.id AND h.handed_at IS NULL AND i.status <> 'cancelled'
                                  ORDER BY h.id DESC LIMIT 1)
WHERE v.token_date = ? OR (v.kind = 'ip' AND v.status NOT IN ('closed', 'cancelled'))
ORDER BY v.arrived_at, v.id, p.sort_order, p.id

-- name: dispense_prescribed_drug
-- returns: PrescribedDrug
SELECT p.drug, p.medicine_id AS linked FROM prescriptions p JOIN visits v ON v.id = p.visit_id
WHERE p.id = ? AND v.patient_id = ?

-- name: dispense_prescription_matches
-- The linked medicine or any of the prescribed name, against the one sold or one of its generic.
SELECT COUNT(*) FROM medicines m
WHERE (m.id = ? OR LOWER(m.name) = LOWER(?))
  AND (m.id = ? OR (m.generic <> '' AND m.generic = (SELECT g.generic FROM medicines g WHERE g.id = ?)))

-- name: dispense_insert_hold
INSERT INTO pharmacy_holds (invoice_id, invoice_item_id, medicine_id, batch_id, prescription_id, qty, substituted,
                            rx_reference, held_by, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: dispense_bill_status
SELECT status FROM invoices WHERE id = ?
-- when: locked
FOR UPDATE

-- name: dispense_waiting_holds
-- returns: HeldLine
SELECT id, invoice_item_id AS line_id, medicine_id, COALESCE(batch_id, 0) AS batch_id,
       COALESCE(prescription_id, 0) AS prescription_id, qty, substituted, rx_reference AS reference
FROM pharmacy_holds WHERE invoice_id = ? AND handed_at IS NULL ORDER BY id

-- name: dispense_waiting_count
SELECT COUNT(*) FROM pharmacy_holds WHERE invoice_id = ? AND handed_at IS NULL

-- name: dispense_mark_handed
UPDATE pharmacy_holds SET handed_at = ?, handed_by = ? WHERE id = ? AND handed_at IS NULL

-- name: dispense_insert
INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty, substituted, dispensed_by,
                       dispensed_at, rx_reference)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: sale_counter_patient
SELECT id FROM patients WHERE code = ?

-- name: sale_insert_counter_patient
INSERT INTO patients (code, name, phone, address) VALUES (?, 'Counter sale', '', 'Over-the-counter pharmacy sales')

-- name: sale_patient_exists
SELECT 1 FROM patients WHERE id = ?

-- name: sale_visit_of_patient
SELECT 1 FROM visits WHERE id = ? AND patient_id = ?

-- name: ward_issue_line_bill
SELECT invoice_id FROM invoice_items WHERE id = ?

-- name: ward_issue_stay_lines
-- returns: IssuedLine
-- issued_at is the stored time until the reader turns it into local time.
SELECT l.id AS item_id, l.medicine_id, l.description, l.qty, l.unit_price_paise, l.created_at AS issued_at
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
WHERE i.admission_id = ? AND i.status IN ('pending_payment', 'due') AND l.medicine_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM dispenses d WHERE d.invoice_item_id = l.id)
ORDER BY l.id

-- name: ward_issue_line_to_return
-- returns: WardLine
SELECT l.invoice_id, l.medicine_id, l.description, l.qty, l.unit_price_paise, l.created_at, i.status
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
WHERE l.id = ? AND i.admission_id = ? AND l.medicine_id IS NOT NULL FOR UPDATE

-- name: ward_issue_insert_return
INSERT INTO ward_returns (admission_id, invoice_id, invoice_item_id, medicine_id, description, qty, unit_price_paise,
                          amount_paise, issued_at, returned_by, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: ward_issue_dispenses_of_line
-- returns: LineDispense
SELECT id, batch_id, qty FROM dispenses WHERE invoice_item_id = ? ORDER BY id DESC

-- name: ward_issue_delete_dispense
DELETE FROM dispenses WHERE id = ?

-- name: ward_issue_reduce_dispense
UPDATE dispenses SET qty = qty - ? WHERE id = ?
