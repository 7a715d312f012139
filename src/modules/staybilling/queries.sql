-- Stay billing's statements: the company accounts, their months and receipts, and a bill put on
-- a company's account.

-- ---- Companies ----

-- name: accounts_payers
-- returns: PayerRow
-- Used this month and outstanding count paid bills only; receipts and tax deducted pay them off.
SELECT p.id, p.name, p.place, p.gstin, p.address, p.email, p.phone, p.credit_limit_paise, p.covers, p.active,
       COALESCE((SELECT SUM(i.total_paise) FROM invoices i
                 WHERE i.payer_id = p.id AND i.status = 'paid' AND i.account_month = ?), 0) AS used_this_month_paise,
       COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.payer_id = p.id AND i.status = 'paid'), 0)
         - COALESCE((SELECT SUM(r.amount_paise + r.tds_paise) FROM account_receipts r WHERE r.payer_id = p.id), 0)
         AS outstanding_paise
FROM payers p
WHERE 1 = 1
-- when: active
  AND p.active = 1
-- when: id
  AND p.id = ?
-- end
ORDER BY p.active DESC, p.name, p.id

-- name: accounts_payer_insert
INSERT INTO payers (name, place, gstin, address, email, phone, credit_limit_paise, covers, active)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: accounts_payer_update
UPDATE payers SET name = ?, place = ?, gstin = ?, address = ?, email = ?, phone = ?, credit_limit_paise = ?,
                  covers = ?, active = ?
WHERE id = ?

-- ---- A bill on account ----

-- name: accounts_bill_till
SELECT till FROM invoices WHERE id = ?

-- name: accounts_lock_payer
-- returns: PayerTerms
-- Locked so that two payments on one company's account are counted one after the other.
SELECT covers, credit_limit_paise, active FROM payers WHERE id = ? FOR UPDATE

-- name: accounts_bill_categories
SELECT DISTINCT category FROM invoice_items WHERE invoice_id = ?

-- name: accounts_month_used
SELECT COALESCE(SUM(total_paise), 0) FROM invoices WHERE payer_id = ? AND status = 'paid' AND account_month = ?

-- name: accounts_put_on_account
UPDATE invoices SET payer_id = ?, payer_ref = ?, payer_slip = ?, account_month = ? WHERE id = ?

-- ---- Statements ----

-- name: accounts_statement_bills
-- returns: StatementBillRow
SELECT i.id AS invoice_id, i.number, i.paid_at, p.name AS patient, i.payer_ref AS employee_id, i.payer_slip AS slip,
       i.total_paise AS amount_paise
FROM invoices i JOIN patients p ON p.id = i.patient_id
WHERE i.payer_id = ? AND i.account_month = ? AND i.status = 'paid'
ORDER BY i.paid_at, i.id

-- name: accounts_statement_categories
-- returns: BillCategory
SELECT DISTINCT l.invoice_id, l.category
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
WHERE i.payer_id = ? AND i.account_month = ? AND i.status = 'paid'

-- name: accounts_statement_receipts
-- returns: AccountReceiptRow
SELECT r.amount_paise, r.tds_paise, r.mode, r.reference, r.received_on, COALESCE(s.name, '') AS by_name
FROM account_receipts r LEFT JOIN staff s ON s.id = r.recorded_by
WHERE r.payer_id = ? AND r.month = ?
ORDER BY r.id

-- name: accounts_month_marks
-- returns: MonthMarks
SELECT sent_at, settled_at FROM account_months WHERE payer_id = ? AND month = ?

-- name: accounts_months
-- The months with a paid bill on the account, and those with a receipt.
SELECT account_month FROM invoices WHERE payer_id = ? AND status = 'paid' AND account_month <> ''
UNION
SELECT month FROM account_receipts WHERE payer_id = ?
ORDER BY 1 DESC

-- name: accounts_month_insert
-- Two first marks or receipts of a month at once make one row.
INSERT INTO account_months (payer_id, month) VALUES (?, ?) ON CONFLICT DO NOTHING

-- name: accounts_mark_sent
UPDATE account_months SET sent_at = ?, sent_by = ? WHERE payer_id = ? AND month = ?

-- name: accounts_mark_settled
UPDATE account_months SET settled_at = ? WHERE payer_id = ? AND month = ? AND settled_at IS NULL

-- name: accounts_receipt_insert
INSERT INTO account_receipts (payer_id, month, amount_paise, tds_paise, mode, reference, received_on, recorded_by)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: accounts_lock_month
SELECT id FROM account_months WHERE payer_id = ? AND month = ? FOR UPDATE

-- ---- Deposits ----

-- name: deposit_lock_stay
-- returns: DepositStay
-- Locked so that deposits, give-backs and cash payments of one stay are counted one after the other.
SELECT patient_id, CASE WHEN discharged_at IS NULL AND cancelled_at IS NULL THEN 1 ELSE 0 END AS open
FROM admissions WHERE id = ? FOR UPDATE

-- name: deposit_lock_request
-- returns: DepositRequest
-- Locked so that an admission taking the request's deposits waits for a deposit being taken, and
-- the other way round.
SELECT patient_id, status FROM bed_requests WHERE id = ? FOR UPDATE

-- name: deposit_cash_stay
SELECT COALESCE((SELECT SUM(amount_paise) FROM deposits
                 WHERE admission_id = ? AND kind = 'deposit' AND mode = 'cash'), 0)
     + COALESCE((SELECT SUM(p.amount_paise) FROM payments p JOIN invoices i ON i.id = p.invoice_id
                 WHERE i.admission_id = ? AND p.mode = 'cash'), 0)

-- name: deposit_cash_request
SELECT COALESCE(SUM(amount_paise), 0) FROM deposits
WHERE request_id = ? AND admission_id IS NULL AND kind = 'deposit' AND mode = 'cash'

-- name: deposit_held_stay
SELECT COALESCE((SELECT SUM(CASE WHEN kind = 'deposit' THEN amount_paise ELSE -amount_paise END) FROM deposits
                 WHERE admission_id = ?), 0)
     - COALESCE((SELECT SUM(p.amount_paise) FROM payments p JOIN invoices i ON i.id = p.invoice_id
                 WHERE i.admission_id = ? AND p.mode = 'deposit'), 0)

-- name: deposit_held_request
SELECT COALESCE(SUM(CASE WHEN kind = 'deposit' THEN amount_paise ELSE -amount_paise END), 0) FROM deposits
WHERE request_id = ? AND admission_id IS NULL

-- name: deposit_bill_stay
SELECT COALESCE(admission_id, 0) FROM invoices WHERE id = ?

-- name: deposit_stay_ward
-- returns: DepositWard
-- The ward of the stay's current bed and the day's price of its bed.
SELECT w.kind, w.intensive_care, COALESCE(r.rate_paise, 0) AS bed_rate_paise
FROM admissions a JOIN beds b ON b.id = a.bed_id JOIN wards w ON w.id = b.ward_id
LEFT JOIN rate_items r ON r.id = w.bed_item_id
WHERE a.id = ?

-- name: deposit_highest
-- The highest sequence after the stem of a series and year; the stem's length plus one is given.
SELECT COALESCE(MAX(CAST(SUBSTR(number, ?) AS BIGINT)), 0) FROM deposits WHERE number LIKE ?

-- name: deposit_insert
INSERT INTO deposits (number, kind, patient_id, admission_id, request_id, amount_paise, mode, reference, received_from,
                      taxable_paise, gst_paise, taken_by, refund_of)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: deposit_head
-- returns: DepositHead
SELECT kind, patient_id, COALESCE(admission_id, 0) AS admission_id, COALESCE(request_id, 0) AS request_id,
       amount_paise, mode, received_from, number
FROM deposits WHERE id = ?

-- name: deposit_given_back
SELECT COUNT(*) FROM deposits WHERE refund_of = ?

-- name: deposit_move
UPDATE deposits SET admission_id = ? WHERE request_id = ? AND admission_id IS NULL

-- name: deposit_stay_asked
SELECT deposit_asked_paise FROM admissions WHERE id = ?

-- name: deposit_request_exists
SELECT id FROM bed_requests WHERE id = ?

-- name: deposit_request_asked
SELECT w.deposit_paise FROM bed_requests r JOIN wards w ON w.id = r.ward_id WHERE r.id = ?

-- name: deposit_rows
-- returns: DepositListRow
SELECT d.id, d.number, d.kind, d.amount_paise, d.mode, d.reference, d.received_from,
       COALESCE(s.name, '') AS taken_by, d.created_at, COALESCE(o.number, '') AS refund_of,
       COALESCE((SELECT v.number FROM deposits v WHERE v.refund_of = d.id), '') AS returned_as
FROM deposits d LEFT JOIN staff s ON s.id = d.taken_by LEFT JOIN deposits o ON o.id = d.refund_of
WHERE 1 = 1
-- when: id
  AND d.id = ?
-- when: stay
  AND d.admission_id = ?
-- when: request
  AND d.request_id = ? AND d.admission_id IS NULL
-- end
ORDER BY d.id

-- name: deposit_sums
-- returns: DepositSumsRow
SELECT COUNT(*) AS count, COALESCE(SUM(amount_paise), 0) AS sum_paise,
       COALESCE(SUM(CASE WHEN mode = 'cash' THEN amount_paise ELSE 0 END), 0) AS cash_paise
FROM deposits WHERE kind = ? AND created_at >= ? AND created_at < ?

-- name: deposit_prints
-- returns: DepositRow
-- A deposit as its receipt and the bill register print it.
SELECT d.number, d.kind, d.mode, d.reference, d.received_from, d.amount_paise AS amount, d.created_at,
       COALESCE(s.name, '') AS taken_by, d.patient_id, p.name AS patient_name, p.code AS patient_code,
       COALESCE(p.sex, '') AS patient_sex, COALESCE(p.phone, '') AS patient_phone, p.age_years AS patient_age,
       COALESCE(d.admission_id, 0) AS admission_id, COALESCE(a.number, '') AS admission_number,
       COALESCE(b.label || ', ' || w.name, '') AS bed_ward, COALESCE(o.number, '') AS refund_of,
       d.taxable_paise AS taxable, d.gst_paise AS gst
FROM deposits d JOIN patients p ON p.id = d.patient_id LEFT JOIN staff s ON s.id = d.taken_by
LEFT JOIN admissions a ON a.id = d.admission_id LEFT JOIN beds b ON b.id = a.bed_id
LEFT JOIN wards w ON w.id = b.ward_id LEFT JOIN deposits o ON o.id = d.refund_of
WHERE 1 = 1
-- when: id
  AND d.id = ?
-- when: period
  AND d.created_at >= ? AND d.created_at < ?
-- end
ORDER BY d.created_at, d.id

-- ---- The stay account ----

-- name: account_stay
-- returns: AccountStayRow
SELECT COALESCE(from_visit_id, 0) AS from_visit_id, COALESCE(payer_id, 0) AS payer_id, deposit_asked_paise
FROM admissions WHERE id = ?

-- name: account_lines
-- returns: AccountLineRow
-- Every line of the stay's bills that are not cancelled, with what tells where it came from: a
-- dispensing record, a doctor, the posted day of a bed-day, the rate item's routing, and whether
-- it is a charge typed in at the desk (Billing files those under "emergency").
SELECT l.id, l.description, l.category, l.qty, l.amount_paise, l.gst_paise, l.created_at,
       CASE WHEN EXISTS (SELECT 1 FROM dispenses d WHERE d.invoice_item_id = l.id) THEN 1 ELSE 0 END AS dispensed,
       CASE WHEN l.doctor_id IS NOT NULL THEN 1 ELSE 0 END AS doctor,
       CASE WHEN l.is_custom = 1 AND l.rate_item_id IS NULL THEN 1 ELSE 0 END AS custom,
       i.number AS invoice, COALESCE(i.visit_id, 0) AS visit_id, COALESCE(c.day, '') AS posted_day,
       COALESCE(r.routes_to, '') AS routes_to
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
LEFT JOIN (SELECT invoice_item_id, MIN(day) AS day FROM stay_charges
           WHERE admission_id = ? AND invoice_item_id IS NOT NULL GROUP BY invoice_item_id) c
  ON c.invoice_item_id = l.id
LEFT JOIN rate_items r ON r.id = l.rate_item_id
WHERE i.admission_id = ? AND i.status <> 'cancelled'
ORDER BY l.id

-- name: account_returns
-- returns: AccountReturnRow
-- What the ward gave back to the pharmacy, on the stay's bills that are not cancelled.
SELECT w.id, COALESCE(w.invoice_item_id, 0) AS item_id, w.description, w.qty, w.amount_paise, w.issued_at,
       w.created_at, i.number AS invoice
FROM ward_returns w JOIN invoices i ON i.id = w.invoice_id
WHERE w.admission_id = ? AND i.status <> 'cancelled'
ORDER BY w.id

-- name: account_bills
-- returns: AccountBillRow
SELECT i.id, i.number, i.status, i.total_paise, COALESCE(i.visit_id, 0) AS visit_id,
       COALESCE(SUM(p.amount_paise), 0) AS paid_paise,
       COALESCE(SUM(CASE WHEN p.mode = 'deposit' THEN p.amount_paise ELSE 0 END), 0) AS deposit_paise
FROM invoices i LEFT JOIN payments p ON p.invoice_id = i.id
WHERE i.admission_id = ? AND i.status <> 'cancelled'
GROUP BY i.id, i.number, i.status, i.total_paise, i.visit_id
ORDER BY i.id

-- name: account_beds
-- returns: AccountBedRow
-- The stay's beds as a history, read once for all its days.
SELECT s.from_at, s.to_at, b.label FROM stay_beds s JOIN beds b ON b.id = s.bed_id
WHERE s.admission_id = ?
ORDER BY s.from_at, s.id

-- name: account_payer
-- returns: AccountPayerRow
SELECT name, credit_limit_paise, covers FROM payers WHERE id = ?

-- name: account_open_categories
-- returns: CategorySum
-- The stay's charges still to be paid, by category, for the company's cover of each.
SELECT l.category, SUM(l.amount_paise) AS amount_paise
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
WHERE i.admission_id = ? AND i.status IN ('pending_payment', 'due')
GROUP BY l.category

-- ---- The final bill ----

-- name: final_stay
-- returns: FinalStayRow
-- What the final bill reads of the admission in one row: its settlement, its own bill, its
-- company, and the money met on its bills that are not cancelled.
SELECT COALESCE(a.from_visit_id, 0) AS from_visit_id, COALESCE(a.payer_id, 0) AS payer_id,
       CASE WHEN p.active = 1 THEN 1 ELSE 0 END AS payer_active, COALESCE(p.covers, '') AS covers,
       a.settled_at, a.dues_paise, a.dues_reason, a.dues_by,
       COALESCE((SELECT i.number FROM invoices i
                 WHERE i.admission_id = a.id AND i.visit_id = a.visit_id AND i.status <> 'cancelled'
                 ORDER BY i.id LIMIT 1), '') AS bill_number,
       COALESCE((SELECT SUM(y.amount_paise) FROM payments y JOIN invoices i ON i.id = y.invoice_id
                 WHERE i.admission_id = a.id AND i.status <> 'cancelled' AND y.mode = 'deposit'), 0)
         AS from_deposits_paise,
       COALESCE((SELECT SUM(y.amount_paise) FROM payments y JOIN invoices i ON i.id = y.invoice_id
                 WHERE i.admission_id = a.id AND i.status <> 'cancelled' AND y.mode = 'account'), 0)
         AS on_account_paise,
       COALESCE((SELECT SUM(y.amount_paise) FROM payments y JOIN invoices i ON i.id = y.invoice_id
                 WHERE i.admission_id = a.id AND i.status <> 'cancelled' AND y.mode NOT IN ('deposit', 'account')), 0)
         AS paid_money_paise,
       COALESCE((SELECT SUM(d.amount_paise) FROM deposits d WHERE d.admission_id = a.id AND d.kind = 'refund'), 0)
         AS given_back_paise,
       (SELECT COUNT(*) FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
        WHERE i.admission_id = a.id AND i.status IN ('pending_payment', 'due')
          AND EXISTS (SELECT 1 FROM dispenses s WHERE s.invoice_item_id = l.id)) AS ward_issued,
       (SELECT MAX(w.created_at) FROM ward_returns w WHERE w.admission_id = a.id) AS last_return
FROM admissions a LEFT JOIN payers p ON p.id = a.payer_id
WHERE a.id = ?

-- name: final_head_lines
-- returns: HeadLine
-- Every line of the stay's bills that are not cancelled, with what decides its head.
SELECT l.category, l.qty * l.unit_price_paise AS gross_paise, COALESCE(i.visit_id, 0) AS visit_id,
       COALESCE(c.kind, '') AS charge_kind, CASE WHEN l.doctor_id IS NOT NULL THEN 1 ELSE 0 END AS doctor,
       COALESCE(r.routes_to, '') AS routes_to, COALESCE(w.name, '') AS ward
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
LEFT JOIN (SELECT invoice_item_id, MIN(kind) AS kind, MIN(bed_id) AS bed_id FROM stay_charges
           WHERE admission_id = ? AND invoice_item_id IS NOT NULL GROUP BY invoice_item_id) c
  ON c.invoice_item_id = l.id
LEFT JOIN beds b ON b.id = c.bed_id LEFT JOIN wards w ON w.id = b.ward_id
LEFT JOIN rate_items r ON r.id = l.rate_item_id
WHERE i.admission_id = ? AND i.status <> 'cancelled'
ORDER BY l.id

-- name: final_package
-- returns: FinalPackageRow
-- The first stay package on the stay's bills that are not cancelled.
SELECT p.name, p.included_days
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id JOIN packages p ON p.id = l.package_id
WHERE i.admission_id = ? AND i.status <> 'cancelled' AND p.kind = 'stay'
ORDER BY l.id LIMIT 1

-- name: final_discounts
-- returns: FinalDiscountRow
SELECT d.reason, COALESCE(s.name, '') AS approver, d.amount_paise
FROM discounts d JOIN invoices i ON i.id = d.invoice_id LEFT JOIN staff s ON s.id = d.approved_by
WHERE i.admission_id = ? AND i.status <> 'cancelled'
ORDER BY d.id

-- name: final_deposit_numbers
SELECT number FROM deposits WHERE admission_id = ? AND kind = 'deposit' ORDER BY id

-- name: final_unpaid_categories
-- returns: CategorySum
-- The lines of the stay's waiting or due bills that no payment has touched, by category, for
-- what the company would take on.
SELECT l.category, SUM(l.amount_paise) AS amount_paise
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
WHERE i.admission_id = ? AND i.status IN ('pending_payment', 'due')
  AND NOT EXISTS (SELECT 1 FROM payments y WHERE y.invoice_id = i.id)
GROUP BY l.category

-- name: final_owed
-- What the stay's bills waiting for payment or due still owe: each bill's total less what was paid on it.
SELECT COALESCE(SUM(i.total_paise - COALESCE((SELECT SUM(y.amount_paise) FROM payments y WHERE y.invoice_id = i.id),
                                             0)), 0)
FROM invoices i WHERE i.admission_id = ? AND i.status IN ('pending_payment', 'due')

-- ---- Settling a stay ----

-- name: settle_lock_stay
-- returns: SettleStay
-- Taken first: two settlements of one stay, and deposits taken or given back meanwhile, go one
-- after the other.
SELECT patient_id, visit_id, COALESCE(payer_id, 0) AS payer_id, payer_ref,
       CASE WHEN cancelled_at IS NULL THEN 0 ELSE 1 END AS cancelled
FROM admissions WHERE id = ? FOR UPDATE

-- name: settle_lock_bills
SELECT id FROM invoices WHERE admission_id = ? AND status IN ('pending_payment', 'due') ORDER BY id FOR UPDATE

-- name: settle_own_bill
-- returns: SettleBill
-- The stay's own bill while no payment has touched it, with its total.
SELECT i.id, i.total_paise AS owed_paise
FROM invoices i JOIN admissions a ON a.id = i.admission_id
WHERE i.admission_id = ? AND i.visit_id = a.visit_id AND i.status IN ('pending_payment', 'due')
  AND NOT EXISTS (SELECT 1 FROM payments y WHERE y.invoice_id = i.id)
ORDER BY i.id LIMIT 1

-- name: settle_bills
-- returns: SettleBill
SELECT i.id,
       i.total_paise - COALESCE((SELECT SUM(y.amount_paise) FROM payments y WHERE y.invoice_id = i.id), 0) AS owed_paise
FROM invoices i WHERE i.admission_id = ? AND i.status IN ('pending_payment', 'due')
ORDER BY i.id

-- name: settle_deposits
-- returns: SettleDeposit
SELECT d.id, d.number, d.mode, d.received_from,
       d.amount_paise - COALESCE((SELECT SUM(v.amount_paise) FROM deposits v WHERE v.refund_of = d.id), 0)
         - COALESCE((SELECT SUM(y.amount_paise) FROM payments y WHERE y.deposit_id = d.id), 0) AS left_paise
FROM deposits d WHERE d.admission_id = ? AND d.kind = 'deposit'
ORDER BY d.id

-- name: settle_payment_insert
INSERT INTO payments (invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by, created_at, reference,
                      deposit_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: settle_bill_status
-- A paid time given is set; none keeps the bill's.
UPDATE invoices SET status = ?, paid_at = COALESCE(?, paid_at), updated_at = ? WHERE id = ?

-- name: settle_stay
UPDATE admissions SET settled_at = ?, dues_paise = ?, dues_reason = ?, dues_by = ? WHERE id = ?

-- name: settle_split_lines
-- returns: SplitLine
-- The lines of the stay's reception bills waiting or due that no payment has touched.
SELECT l.id, l.invoice_id, l.category
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
WHERE i.admission_id = ? AND i.till = 'reception' AND i.status IN ('pending_payment', 'due')
  AND NOT EXISTS (SELECT 1 FROM payments y WHERE y.invoice_id = i.id)
ORDER BY l.id

-- name: settle_split_bill
INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, total_paise,
                      tax_paise, created_by, admission_id, created_at, updated_at)
VALUES (?, ?, ?, 'pending_payment', 'reception', 0, 0, 0, 0, ?, ?, ?, ?)

-- name: settle_move_line
UPDATE invoice_items SET invoice_id = ? WHERE id = ?

-- name: settle_split_bill_left
-- returns: SplitBillLeft
SELECT i.total_paise, (SELECT COUNT(*) FROM invoice_items l WHERE l.invoice_id = i.id) AS lines
FROM invoices i WHERE i.id = ?

-- ---- The billing desk's inpatient list ----

-- fragment: inpatient_charged
-- A stay's charges: the totals of its bills that are not cancelled.
COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.admission_id = ad.id AND i.status <> 'cancelled'), 0)

-- fragment: inpatient_paid
-- Every payment on those bills, of any mode.
COALESCE((SELECT SUM(y.amount_paise) FROM payments y JOIN invoices i ON i.id = y.invoice_id
          WHERE i.admission_id = ad.id AND i.status <> 'cancelled'), 0)

-- fragment: inpatient_held
-- What is held on deposit as the deposits work it out: deposits in, vouchers out, less what was
-- set against any of the stay's bills.
(COALESCE((SELECT SUM(CASE WHEN d.kind = 'deposit' THEN d.amount_paise ELSE -d.amount_paise END) FROM deposits d
           WHERE d.admission_id = ad.id), 0)
 - COALESCE((SELECT SUM(y.amount_paise) FROM payments y JOIN invoices i ON i.id = y.invoice_id
             WHERE i.admission_id = ad.id AND y.mode = 'deposit'), 0))

-- name: inpatient_rows
-- returns: InpatientReadRow
-- Every stay of the caller's condition with its money, in one statement however many stays: its
-- charges, payments and deposit held, its first waiting or due bill, whether it is settled with
-- no bill waiting again, and its first stay package. No order is asked: the list sorts what it
-- needs. Each condition is the pieces its caller names.
SELECT ad.id AS admission_id, ad.number, ad.patient_id, pt.name AS patient_name, pt.age_years,
       COALESCE(pt.sex, '') AS sex, b.label AS bed, w.name AS ward, ad.is_mlc, cn.name AS consultant, ad.fit_at,
       COALESCE(fs.name, '') AS fit_by, COALESCE(py.name, '') AS payer, COALESCE(ad.payer_id, 0) AS payer_id,
       ad.attendant_name, ad.attendant_relation, ad.attendant_phone, ad.admitted_at, ad.discharged_at,
       ad.deposit_asked_paise AS asked_paise, ad.estimate_paise, ad.dues_paise,
       {{inpatient_charged}} AS charged_paise, {{inpatient_paid}} AS paid_paise, {{inpatient_held}} AS held_paise,
       COALESCE((SELECT MIN(i.id) FROM invoices i
                 WHERE i.admission_id = ad.id AND i.status IN ('pending_payment', 'due')), 0) AS open_invoice_id,
       CASE WHEN ad.settled_at IS NOT NULL
                 AND NOT EXISTS (SELECT 1 FROM invoices i WHERE i.admission_id = ad.id AND i.status = 'pending_payment')
            THEN 1 ELSE 0 END AS settled,
       COALESCE((SELECT k.name FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
                 JOIN packages k ON k.id = l.package_id
                 WHERE i.admission_id = ad.id AND i.status <> 'cancelled' AND k.kind = 'stay'
                 ORDER BY l.id LIMIT 1), '') AS package
FROM admissions ad
JOIN patients pt ON pt.id = ad.patient_id
JOIN beds b ON b.id = ad.bed_id
JOIN wards w ON w.id = b.ward_id
JOIN staff cn ON cn.id = ad.consultant_id
LEFT JOIN staff fs ON fs.id = ad.fit_by
LEFT JOIN payers py ON py.id = ad.payer_id
WHERE 1 = 1
-- when: in_bed
  AND ad.discharged_at IS NULL AND ad.cancelled_at IS NULL
-- when: left
  AND ad.discharged_at IS NOT NULL AND ad.cancelled_at IS NULL
  AND (ad.settled_at IS NULL
       OR EXISTS (SELECT 1 FROM invoices cs WHERE cs.admission_id = ad.id AND cs.status = 'pending_payment'))
  -- Only those still owing or holding money, so that stays long gone and squared are not read
  -- again on every call as the years add them up.
  AND ({{inpatient_charged}} - {{inpatient_paid}} > 0 OR {{inpatient_held}} > 0)
-- when: stay
  AND ad.id = ?
-- when: in_period
  AND ad.cancelled_at IS NULL AND ad.admitted_at < ? AND (ad.discharged_at IS NULL OR ad.discharged_at >= ?)
-- end
