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
