-- Billing's statements: bills and their lines, payments and discounts, the payment gate,
-- packages, the printed documents, refunds, the rate card and UPI.

-- ---- Bills and their lines ----

-- name: bill_rate_item
-- returns: RateItemLine
SELECT name, category, routes_to, rate_paise, gst_rate_bp, is_open_price, modality FROM rate_items WHERE id = ?

-- name: bill_insert_line
INSERT INTO invoice_items (invoice_id, rate_item_id, medicine_id, package_id, in_package_id, doctor_id, description,
                           category, qty, unit_price_paise, discount_paise, amount_paise, gst_rate_bp, gst_paise,
                           is_custom, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: bill_insert_line_part
INSERT INTO invoice_item_parts (invoice_item_id, rate_item_id, description, category, routes_to, alone_paise, share_ppm)
VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: bill_patient_exists
SELECT COUNT(*) FROM patients WHERE id = ?

-- name: bill_visit_patient
SELECT patient_id FROM visits WHERE id = ?

-- name: bill_staff_exists
SELECT COUNT(*) FROM staff WHERE id = ?

-- name: bill_todays_visit
SELECT id FROM visits WHERE patient_id = ? AND token_date = ? AND status <> 'cancelled' ORDER BY id DESC LIMIT 1

-- name: bill_insert_walk_in_visit
INSERT INTO visits (patient_id, token_date, kind, reason, status, arrived_at, created_at, updated_at)
VALUES (?, ?, 'op', 'Walk-in', 'waiting', ?, ?, ?)

-- name: bill_stay_package
SELECT l.package_id FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id JOIN packages p ON p.id = l.package_id
WHERE i.admission_id = ? AND i.status <> 'cancelled' AND p.kind = 'stay' ORDER BY l.id LIMIT 1

-- name: bill_stay_package_allowance
-- returns: PackageAllowance
-- What each item of the package allows less what the admission's bills already drew on it.
SELECT k.rate_item_id,
       k.default_qty - COALESCE((SELECT SUM(l.qty) FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
                                 WHERE i.admission_id = ? AND i.status <> 'cancelled'
                                   AND l.in_package_id = k.package_id AND l.rate_item_id = k.rate_item_id), 0)
         AS allowance
FROM package_items k WHERE k.package_id = ?

-- name: bill_lock
-- returns: BillHead
SELECT status, visit_id, patient_id FROM invoices WHERE id = ? FOR UPDATE

-- name: bill_gst_registered
SELECT gst_registered FROM clinic WHERE id = 1

-- name: bill_number_taken
SELECT COUNT(*) FROM invoices WHERE number = ?

-- name: bill_open_of_visit
SELECT id FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due') ORDER BY id LIMIT 1

-- name: bill_newest_open_of_visit
SELECT id FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due') ORDER BY id DESC LIMIT 1

-- name: bill_insert
INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, total_paise,
                      tax_paise, created_by, admission_id, created_at, updated_at)
VALUES (?, ?, ?, 'pending_payment', ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: bill_attach_visit
UPDATE invoices SET visit_id = ?, updated_at = ? WHERE id = ?

-- name: bill_delete_line_orders
DELETE FROM orders WHERE invoice_item_id IN (SELECT id FROM invoice_items WHERE id = ? AND invoice_id = ?)

-- name: bill_delete_line
DELETE FROM invoice_items WHERE id = ? AND invoice_id = ?

-- name: bill_line_for_change
-- returns: LineForChange
SELECT i.status, l.unit_price_paise, l.discount_paise, l.gst_rate_bp, l.medicine_id, l.package_id, l.in_package_id,
       l.is_custom
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id WHERE l.id = ? AND l.invoice_id = ?

-- name: bill_insert_rate_change
INSERT INTO line_rate_changes (invoice_item_id, from_paise, to_paise, reason, changed_by, changed_at)
VALUES (?, ?, ?, ?, ?, ?)

-- name: bill_change_line
UPDATE invoice_items SET qty = ?, unit_price_paise = ?, amount_paise = ?, gst_paise = ? WHERE id = ?

-- name: bill_line_for_return
-- returns: LineForReturn
SELECT i.status, l.invoice_id, l.qty, l.unit_price_paise, l.discount_paise, l.gst_paise, l.gst_rate_bp
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id WHERE l.id = ? FOR UPDATE

-- name: bill_take_line_off
DELETE FROM invoice_items WHERE id = ?

-- name: bill_reduce_line
UPDATE invoice_items SET qty = ?, discount_paise = ?, amount_paise = ?, gst_paise = ? WHERE id = ?

-- name: bill_cancel_if_empty
UPDATE invoices SET status = 'cancelled', updated_at = ?
WHERE id = ? AND NOT EXISTS (SELECT 1 FROM invoice_items WHERE invoice_id = ?)

-- name: bill_line_invoice
SELECT invoice_id FROM invoice_items WHERE id = ?

-- name: bill_line_sums
-- returns: BillLineSums
SELECT COALESCE(SUM(qty * unit_price_paise), 0) AS subtotal_paise, COALESCE(SUM(discount_paise), 0) AS discount_paise,
       COALESCE(SUM(gst_paise), 0) AS tax_paise
FROM invoice_items WHERE invoice_id = ?

-- name: bill_set_totals
UPDATE invoices SET subtotal_paise = ?, discount_paise = ?, total_paise = ?, tax_paise = ?, updated_at = ? WHERE id = ?

-- name: bill_head
-- returns: InvoiceHead
SELECT id, number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, total_paise, tax_paise, paid_at,
       created_at,
       (SELECT COALESCE(SUM(amount_paise), 0) FROM payments p WHERE p.invoice_id = invoices.id) AS paid_paise
FROM invoices WHERE id = ?

-- name: bill_lines
-- returns: InvoiceLine
SELECT id, invoice_id, rate_item_id, description, category, qty, unit_price_paise, discount_paise, amount_paise,
       gst_rate_bp, gst_paise, is_custom, package_id
FROM invoice_items WHERE invoice_id = ? ORDER BY id

-- name: bill_line_parts
-- returns: PackagePiece
-- Only the names and routings make the words of what a line covers; the rest of a piece is blank.
SELECT 0 AS rate_item_id, description AS name, category, routes_to, '' AS modality, 0 AS rate_paise, 1 AS qty,
       NULL AS retired
FROM invoice_item_parts WHERE invoice_item_id = ? ORDER BY id

-- ---- Payments and discounts ----

-- name: discount_insert
INSERT INTO discounts (invoice_id, invoice_item_id, kind, value, amount_paise, reason, suggested_by, approved_by,
                       created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: discount_cut_line
UPDATE invoice_items SET discount_paise = ?, amount_paise = ?, gst_paise = ? WHERE id = ?

-- name: discount_line_charge
-- returns: LineCharge
SELECT id, qty * unit_price_paise AS gross_paise, discount_paise, gst_rate_bp FROM invoice_items
WHERE id = ? AND invoice_id = ?

-- name: discount_lines_to_spread
-- returns: LineCharge
SELECT id, qty * unit_price_paise AS gross_paise, discount_paise, gst_rate_bp FROM invoice_items
WHERE invoice_id = ? ORDER BY qty * unit_price_paise DESC, id

-- name: payment_lock_bill
-- returns: BillForPayment
SELECT status, subtotal_paise, discount_paise FROM invoices WHERE id = ? FOR UPDATE

-- name: payment_settle_bill
UPDATE invoices SET status = 'paid', discount_paise = ?, total_paise = ?,
  tax_paise = (SELECT COALESCE(SUM(gst_paise), 0) FROM invoice_items WHERE invoice_id = ?), paid_at = ?, updated_at = ?
WHERE id = ?

-- name: payment_paid_before
SELECT COALESCE(SUM(amount_paise), 0) FROM payments WHERE invoice_id = ?

-- name: payment_insert
INSERT INTO payments (invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by, created_at, reference)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- ---- The payment gate ----

-- name: bill_held_orders
-- returns: HeldOrder
SELECT o.id, o.kind FROM orders o JOIN invoice_items l ON l.id = o.invoice_item_id
WHERE l.invoice_id = ? AND o.status = 'pending_payment' ORDER BY o.id

-- name: bill_release_order
UPDATE orders SET status = 'in_queue', released_at = ? WHERE id = ? AND status = 'pending_payment'

-- name: bill_insert_held_order
INSERT INTO orders (visit_id, invoice_item_id, rate_item_id, kind, description, status, ordered_by)
VALUES (?, ?, ?, ?, ?, 'pending_payment', ?)

-- name: bill_insert_gate_exemption
INSERT INTO gate_exemptions (visit_id, order_id, reason, note, authorised_by, created_at) VALUES (?, ?, ?, ?, ?, ?)

-- name: bill_visit_kind
SELECT kind FROM visits WHERE id = ?

-- name: bill_visit_has_review
SELECT 1 FROM invoice_item_parts p JOIN invoice_items l ON l.id = p.invoice_item_id
JOIN invoices i ON i.id = l.invoice_id
WHERE i.visit_id = ? AND i.status = 'paid' AND p.routes_to = 'doctor' LIMIT 1

-- name: bill_package_order_progress
-- returns: StudyProgress
SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN o.status = 'completed' THEN 1 ELSE 0 END), 0) AS back
FROM orders o JOIN invoice_items l ON l.id = o.invoice_item_id
WHERE o.visit_id = ? AND l.package_id IS NOT NULL AND o.status <> 'cancelled'

-- ---- Packages ----

-- name: package_pieces
-- returns: PackagePiece
-- A piece is marked retired only when its item is.
SELECT r.id AS rate_item_id, r.name, r.category, r.routes_to, r.modality, r.rate_paise, i.default_qty AS qty,
       CASE WHEN r.active = 1 THEN NULL ELSE 1 END AS retired
FROM package_items i JOIN rate_items r ON r.id = i.rate_item_id
WHERE i.package_id = ? ORDER BY i.sort_order, i.id

-- name: package_item_check
-- returns: PackageItemCheck
SELECT active, is_open_price, routes_to, category FROM rate_items WHERE id = ?

-- name: package_list
-- returns: PackageRow
SELECT id, kind, included_days, code, name, price_paise, instructions, active FROM packages
WHERE kind = ? AND (active = 1 OR ? = 1) ORDER BY active DESC, name

-- name: package_lock
-- returns: PackageHead
SELECT name, kind, price_paise, active FROM packages WHERE id = ? FOR UPDATE

-- name: package_head
-- returns: PackageHead
SELECT name, kind, price_paise, active FROM packages WHERE id = ?

-- name: package_update
UPDATE packages SET name = ?, price_paise = ?, instructions = ?, included_days = ?, active = 1 WHERE id = ?

-- name: package_delete_items
DELETE FROM package_items WHERE package_id = ?

-- name: package_count
SELECT COUNT(*) FROM packages

-- name: package_insert
INSERT INTO packages (code, name, kind, price_paise, instructions, included_days) VALUES (?, ?, ?, ?, ?, ?)

-- name: package_insert_item
INSERT INTO package_items (package_id, rate_item_id, default_qty, sort_order) VALUES (?, ?, ?, ?)

-- name: package_insert_price_history
INSERT INTO package_price_history (package_id, price_paise, changed_by) VALUES (?, ?, ?)

-- name: package_retire
UPDATE packages SET active = 0 WHERE id = ?

-- ---- Printed documents ----

-- name: bill_print_clinic
-- returns: ClinicBlock
SELECT name, address, phone, gst_registered, gstin FROM clinic WHERE id = 1

-- name: bill_print_head
-- returns: ReceiptHead
SELECT i.number, i.status, i.till, i.subtotal_paise, i.discount_paise, i.total_paise, i.paid_at, i.visit_id, p.name,
       p.code, p.age_years AS age, COALESCE(p.sex, '') AS sex, COALESCE(p.address, '') AS address,
       COALESCE(p.phone, '') AS phone, COALESCE(v.token, '') AS token, COALESCE(d.name, '') AS doctor,
       COALESCE(d.qualifications, '') AS quals, COALESCE(d.council_reg_no, '') AS reg_no
FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id
LEFT JOIN staff d ON d.id = v.doctor_id WHERE i.id = ?

-- name: bill_print_lines
-- returns: ReceiptLine
-- A line's batch and expiry are those of its first dispense.
SELECT it.id, it.description, it.category, it.qty, it.unit_price_paise, it.discount_paise, it.amount_paise,
       it.gst_rate_bp, it.gst_paise, COALESCE(m.hsn, '') AS hsn, COALESCE(b.batch_no, '') AS batch,
       COALESCE(b.expiry, '') AS expiry, COALESCE(k.instructions, '') AS instructions
FROM invoice_items it LEFT JOIN medicines m ON m.id = it.medicine_id LEFT JOIN packages k ON k.id = it.package_id
LEFT JOIN dispenses x ON x.id = (SELECT MIN(y.id) FROM dispenses y WHERE y.invoice_item_id = it.id)
LEFT JOIN medicine_batches b ON b.id = x.batch_id WHERE it.invoice_id = ? ORDER BY it.id

-- name: bill_print_discount_reason
SELECT reason FROM discounts WHERE invoice_id = ? ORDER BY id DESC LIMIT 1

-- name: bill_print_paid_by
SELECT COALESCE(s.name, '') AS collected_by FROM payments y LEFT JOIN staff s ON s.id = y.collected_by
WHERE y.invoice_id = ? ORDER BY y.id DESC LIMIT 1

-- name: bill_print_lock
SELECT id FROM invoices WHERE id = ? FOR UPDATE

-- name: bill_print_next_copy
SELECT COALESCE(MAX(copy_no), 0) + 1 FROM invoice_prints WHERE invoice_id = ?

-- name: bill_print_insert
INSERT INTO invoice_prints (invoice_id, copy_no, paper, printed_by, printed_at) VALUES (?, ?, ?, ?, ?)

-- name: bill_paid_of_visit
-- The desk's bill: a sale at the pharmacy's counter on the visit is not what its token slip shows.
SELECT id FROM invoices WHERE visit_id = ? AND status = 'paid' AND till = 'reception' ORDER BY id DESC LIMIT 1

-- name: bill_print_token_visit
-- returns: TokenVisit
SELECT p.name, p.code, p.age_years AS age, COALESCE(p.sex, '') AS sex, COALESCE(p.address, '') AS address,
       COALESCE(p.phone, '') AS phone, COALESCE(v.token, '') AS token, COALESCE(d.name, '') AS doctor,
       COALESCE(d.qualifications, '') AS quals, COALESCE(d.council_reg_no, '') AS reg_no,
       COALESCE(d.room, '') AS room
FROM visits v JOIN patients p ON p.id = v.patient_id LEFT JOIN staff d ON d.id = v.doctor_id WHERE v.id = ?

-- name: refund_print_head
-- returns: CreditNoteHead
SELECT r.invoice_id, r.number, r.mode, COALESCE(r.reference, '') AS reference, r.reason, COALESCE(r.note, '') AS note,
       r.amount_paise, COALESCE(g.name, '') AS given_by, COALESCE(a.name, '') AS approved_by, r.created_at,
       i.number AS bill_number
FROM refunds r JOIN invoices i ON i.id = r.invoice_id LEFT JOIN staff g ON g.id = r.given_by
LEFT JOIN staff a ON a.id = r.approved_by WHERE r.id = ?

-- name: refund_print_lines
-- returns: CreditNoteLine
SELECT l.description, ri.qty, l.unit_price_paise, ri.amount_paise, l.gst_rate_bp, ri.gst_paise
FROM refund_items ri JOIN invoice_items l ON l.id = ri.invoice_item_id WHERE ri.refund_id = ? ORDER BY ri.id

-- ---- Refunds ----

-- name: refund_head
-- returns: RefundHead
SELECT r.id, r.number, r.invoice_id, r.till, r.mode, r.reference, r.amount_paise, r.gst_paise, r.reason, r.note,
       COALESCE(g.name, '') AS given_by, COALESCE(a.name, '') AS approved_by, r.created_at
FROM refunds r LEFT JOIN staff g ON g.id = r.given_by LEFT JOIN staff a ON a.id = r.approved_by WHERE r.id = ?

-- name: refund_lines
-- returns: RefundLine
-- Units only for medicine that came back.
SELECT l.description, ri.amount_paise, CASE WHEN ri.qty > 0 THEN ri.qty END AS qty, ri.restocked
FROM refund_items ri JOIN invoice_items l ON l.id = ri.invoice_item_id WHERE ri.refund_id = ? ORDER BY l.id, ri.id

-- name: refund_plan_bill
-- returns: PlanHead
SELECT i.id AS invoice_id, i.patient_id, i.number, i.till, i.status, i.total_paise, i.visit_id,
       v.status AS visit_status, v.token, i.paid_at, p.name AS patient_name
FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id WHERE i.id = ?

-- name: bill_payment_parts
-- returns: PaidPart
SELECT mode, amount_paise FROM payments WHERE invoice_id = ? ORDER BY id

-- name: refund_plan_lines
-- returns: PlanLine
SELECT l.id AS item_id, l.description, l.category, l.qty, l.amount_paise AS paid_paise, l.gst_paise,
       CASE WHEN l.medicine_id IS NULL THEN 0 ELSE 1 END AS medicine,
       COALESCE((SELECT SUM(r.amount_paise) FROM refund_items r WHERE r.invoice_item_id = l.id), 0) AS refunded_paise,
       COALESCE((SELECT SUM(r.qty) FROM refund_items r WHERE r.invoice_item_id = l.id), 0) AS returned,
       COALESCE((SELECT o.kind FROM orders o WHERE o.invoice_item_id = l.id ORDER BY o.id LIMIT 1), '') AS order_kind,
       COALESCE((SELECT o.status FROM orders o WHERE o.invoice_item_id = l.id ORDER BY o.id LIMIT 1), '')
         AS order_status
FROM invoice_items l WHERE l.invoice_id = ? ORDER BY l.id

-- name: refund_ids_of_bill
SELECT id FROM refunds WHERE invoice_id = ? ORDER BY id

-- name: refund_number_taken
SELECT COUNT(*) FROM refunds WHERE number = ?

-- name: refund_lock_bill
SELECT id FROM invoices WHERE id = ? FOR UPDATE

-- name: refund_insert
INSERT INTO refunds (number, invoice_id, till, mode, reference, amount_paise, gst_paise, reason, note, given_by,
                     approved_by, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: refund_insert_line
INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise, gst_paise, qty, restocked) VALUES (?, ?, ?, ?, ?, ?)

-- name: refund_cancel_orders
UPDATE orders SET status = 'cancelled', released_at = COALESCE(released_at, ?)
WHERE invoice_item_id = ? AND status IN ('pending_payment', 'in_queue')

-- name: refund_cancel_visit
UPDATE visits SET status = 'cancelled', updated_at = ? WHERE id = ? AND status IN ('registered', 'waiting')

-- name: refund_approver_staff
-- returns: Approver
-- What each may approve comes from their roles, worked out after the read.
SELECT id, name, discount_cap_percent AS cap_percent, 0 AS refunds, 0 AS discounts, 0 AS accounts FROM staff
WHERE active = 1 ORDER BY discount_cap_percent DESC, name, id

-- ---- The rate card ----

-- name: ratecard_lock_rate
SELECT rate_paise FROM rate_items WHERE id = ? FOR UPDATE

-- name: ratecard_insert_history
INSERT INTO rate_item_history (rate_item_id, rate_paise, changed_by) VALUES (?, ?, ?)

-- name: ratecard_update_item
UPDATE rate_items SET name = ?, category = ?, routes_to = ?, result_type = ?, unit = ?, ref_low = ?, ref_high = ?,
                      panic_low = ?, panic_high = ?, per_unit_label = ?, hsn = ?, rate_paise = ?, gst_rate_bp = ?,
                      modality = ?, reported_by = ?, tube = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?

-- name: ratecard_code_taken
SELECT EXISTS (SELECT 1 FROM rate_items WHERE code = ?)

-- name: ratecard_insert_item
INSERT INTO rate_items (code, name, category, routes_to, result_type, unit, ref_low, ref_high, panic_low, panic_high,
                        per_unit_label, hsn, rate_paise, gst_rate_bp, modality, reported_by, tube)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: ratecard_items
-- returns: RateCardRow
-- An active item shows no retirement time.
SELECT id, code, name, category, routes_to, result_type, unit, ref_low, ref_high, panic_low, panic_high, rate_paise,
       per_unit_label, is_open_price, gst_rate_bp, hsn, active, modality, reported_by, tube,
       CASE WHEN active = 1 THEN NULL ELSE retired_at END AS retired_at
FROM rate_items WHERE active = 1 OR ? = 1 ORDER BY category, name

-- name: ratecard_retire_item
UPDATE rate_items SET active = 0, retired_at = CURRENT_TIMESTAMP WHERE id = ?

-- name: ratecard_restore_item
UPDATE rate_items SET active = 1, retired_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND active = 0

-- name: ratecard_item_price
-- returns: RateItemPrice
SELECT name, rate_paise AS current_paise FROM rate_items WHERE id = ?

-- name: ratecard_item_history
-- returns: RateChange
SELECT h.rate_paise, h.changed_at AS "when", COALESCE(s.name, 'the system') AS "by"
FROM rate_item_history h LEFT JOIN staff s ON s.id = h.changed_by WHERE h.rate_item_id = ?
ORDER BY h.changed_at DESC, h.id DESC LIMIT 100

-- ---- UPI and the tills ----

-- name: bill_owed
-- returns: BillOwed
SELECT number, status,
       total_paise - (SELECT COALESCE(SUM(amount_paise), 0) FROM payments WHERE invoice_id = invoices.id) AS owed_paise
FROM invoices WHERE id = ?

-- name: bill_receipt_formats
-- The signed-in profile's part: one row, whatever is stored.
-- Two look-ups by key rather than an IN list, for which SQLite builds a temporary table on every run.
SELECT (SELECT value FROM settings WHERE key = 'receipt.reception') AS reception,
       (SELECT value FROM settings WHERE key = 'receipt.pharmacy') AS pharmacy
