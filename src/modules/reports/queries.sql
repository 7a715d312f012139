-- The reports' statements: the owner's analytics, the doctors the reports are narrowed to, and the
-- day registers. A statement over a period opens with /* plan each call */: on PostgreSQL a kept
-- plan of one would guess a few rows where the period holds thousands.

-- name: report_new_patients_by_source
-- returns: NewPatientRow
-- Each patient whose first visit falls in the period, with how they came, their next visit's day
-- ("" when none) and how many visits they have had in all.
/* plan each call */
SELECT p.came_through, COALESCE(r.name, '') AS referrer, COALESCE(r.place, '') AS place, f.first_day,
       COALESCE((SELECT MIN(n.token_date) FROM visits n
                 WHERE n.patient_id = p.id AND n.status <> 'cancelled' AND n.token_date > f.first_day), '') AS next_day,
       (SELECT COUNT(*) FROM visits c WHERE c.patient_id = p.id AND c.status <> 'cancelled') AS visits
FROM (SELECT patient_id, MIN(token_date) AS first_day FROM visits WHERE status <> 'cancelled' GROUP BY patient_id) f
JOIN patients p ON p.id = f.patient_id LEFT JOIN referrers r ON r.id = p.referrer_id
WHERE f.first_day >= ? AND f.first_day < ? ORDER BY p.id

-- name: report_internal_referrals
-- returns: InternalReferral
/* plan each call */
SELECT d.name AS "from",
       t.name || CASE WHEN t.speciality = '' THEN '' ELSE ' · ' || t.speciality END AS "to",
       COUNT(*) AS count
FROM consultations c JOIN staff d ON d.id = c.doctor_id JOIN staff t ON t.id = c.refer_to
WHERE c.created_at >= ? AND c.created_at < ? GROUP BY d.name, t.name, t.speciality
ORDER BY COUNT(*) DESC, d.name, t.name

-- name: report_doctors
-- returns: ReportDoctor
-- Those who have left stay in the list, after the active ones.
SELECT id, name FROM staff WHERE role = 'doctor' OR practises = 1 ORDER BY active DESC, name, id

-- name: report_op_visits
-- returns: OPVisitRow
-- The outpatient and casualty visits of the days from the first to the last, casualty first
-- within a day; a doctor of 0 is every doctor.
SELECT v.id, v.patient_id, v.token, v.token_date AS day, v.arrived_at, p.code AS patient_code,
       p.name AS patient_name, p.age_years, p.sex, p.phone, d.name AS doctor, v.reason, v.kind,
       COALESCE(cc.is_mlc, 0) AS is_mlc, COALESCE(cc.mlc_number, '') AS mlc_number,
       COALESCE((SELECT MAX(c.review_on) FROM consultations c WHERE c.visit_id = v.id AND c.review_on <> ''), '')
         AS review_on,
       COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.visit_id = v.id AND i.status <> 'cancelled'), 0)
         AS billed_paise,
       COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.visit_id = v.id AND i.status = 'paid'), 0)
         AS paid_paise
FROM visits v JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff d ON d.id = v.doctor_id
LEFT JOIN casualty_cases cc ON cc.visit_id = v.id
WHERE v.token_date >= ? AND v.token_date <= ? AND v.status <> 'cancelled' AND v.kind <> 'ip'
  AND (? = 0 OR v.doctor_id = ?)
ORDER BY v.token_date, CASE WHEN v.kind = 'casualty' THEN 0 ELSE 1 END, v.arrived_at, v.id

-- name: report_bill_page
-- returns: RegisterBill
-- The period's bills after the bill id given, oldest first: paging by id lists a bill raised
-- while the pages are read once, at the end, and moves no other bill onto a later page. The
-- unary plus keeps SQLite on the index by time rather than walking the primary key from the
-- clinic's first bill.
SELECT i.id, i.number, p.name AS patient_name, v.token, i.till, i.status,
       (SELECT GROUP_CONCAT(d.description, ', ') FROM (SELECT description FROM invoice_items
                                                      WHERE invoice_id = i.id ORDER BY id) d) AS items,
       i.discount_paise, i.total_paise, lp.mode, st.name AS collected_by, i.created_at
FROM invoices i JOIN patients p ON p.id = i.patient_id
LEFT JOIN visits v ON v.id = i.visit_id
LEFT JOIN payments lp ON lp.id = (SELECT MAX(y.id) FROM payments y WHERE y.invoice_id = i.id)
LEFT JOIN staff st ON st.id = lp.collected_by
WHERE i.created_at >= ? AND i.created_at < ? AND +i.id > ?
ORDER BY i.id LIMIT ?


-- The bill rules the revenue figures and the dues list share. Each names the bill `i`.

-- fragment: of_doctor
-- A doctor's bills: those of their visits; a doctor of 0 is every bill. Binds the doctor twice.
(? = 0 OR EXISTS (SELECT 1 FROM visits dv WHERE dv.id = i.visit_id AND dv.doctor_id = ?))

-- fragment: owed
-- What is still owed on the bill: its total less what has been paid on it.
(i.total_paise - COALESCE((SELECT SUM(op.amount_paise) FROM payments op WHERE op.invoice_id = i.id), 0))

-- fragment: not_on_an_open_stay
-- A stay's bills are settled at discharge, so while the patient is in a bed they owe nothing yet.
(i.admission_id IS NULL OR EXISTS (SELECT 1 FROM admissions oa WHERE oa.id = i.admission_id
   AND (oa.discharged_at IS NOT NULL OR oa.cancelled_at IS NOT NULL OR oa.settled_at IS NOT NULL)))

-- fragment: split_lines
-- The lines of the bills in `bills` with each package line opened into its parts, the line's
-- money shared by the parts' parts per million (truncated, so a few paise may belong to no part).
-- Each row keeps the id of its bill line, which refunds and dispenses are recorded against. One
-- pass over the lines: a line that is no package meets no part.
SELECT li.id AS line_id, COALESCE(pp.description, li.description) AS description,
       COALESCE(pp.category, li.category) AS category, li.qty,
       COALESCE(li.unit_price_paise * pp.share_ppm / 1000000, li.unit_price_paise) AS unit_price_paise,
       COALESCE(li.discount_paise * pp.share_ppm / 1000000, li.discount_paise) AS discount_paise,
       COALESCE(li.amount_paise * pp.share_ppm / 1000000, li.amount_paise) AS amount_paise,
       COALESCE(pp.share_ppm, 1000000) AS share_ppm
FROM bills b JOIN invoice_items li ON li.invoice_id = b.id
LEFT JOIN invoice_item_parts pp ON li.package_id IS NOT NULL AND pp.invoice_item_id = li.id
WHERE li.package_id IS NULL OR pp.id IS NOT NULL

-- name: revenue_collected
-- returns: AmountCount
-- The bills paid in the period: their totals and how many patients paid them.
/* plan each call */
SELECT COALESCE(SUM(i.total_paise), 0) AS amount, COUNT(DISTINCT i.patient_id) AS count
FROM invoices i WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}}

-- name: revenue_discounts
/* plan each call */
SELECT COALESCE(SUM(d.amount_paise), 0) FROM discounts d JOIN invoices i ON i.id = d.invoice_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}}

-- name: revenue_refunds
-- returns: AmountCount
-- Credit notes count when they are made, whenever their bill was paid.
/* plan each call */
SELECT COALESCE(SUM(r.amount_paise), 0) AS amount, COUNT(*) AS count
FROM refunds r JOIN invoices i ON i.id = r.invoice_id
WHERE r.created_at >= ? AND r.created_at < ? AND {{of_doctor}}

-- name: revenue_stays_charged
-- What was put on stays' bills in the period, paid or not.
/* plan each call */
SELECT COALESCE(SUM(li.amount_paise), 0) FROM invoice_items li JOIN invoices i ON i.id = li.invoice_id
WHERE li.created_at >= ? AND li.created_at < ? AND i.admission_id IS NOT NULL AND i.status <> 'cancelled'
  AND {{of_doctor}}

-- name: revenue_outstanding
-- returns: AmountCount
-- Owed now on every unpaid bill, whatever its date.
/* plan each call */
SELECT COALESCE(SUM({{owed}}), 0) AS amount, COUNT(*) AS count FROM invoices i
WHERE i.status IN ('pending_payment', 'due') AND {{not_on_an_open_stay}} AND {{of_doctor}}

-- name: revenue_by_category
-- returns: KeyAmount
/* plan each call */
WITH bills AS (SELECT i.id FROM invoices i
               WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}})
SELECT s.category AS what, SUM(s.amount_paise) AS amount FROM ({{split_lines}}) s GROUP BY s.category

-- name: revenue_refunds_by_category
-- returns: KeyAmount
-- A refunded package line is taken back from each part's category in its share.
/* plan each call */
WITH bills AS (SELECT DISTINCT i.id FROM refunds r JOIN invoices i ON i.id = r.invoice_id
               WHERE r.created_at >= ? AND r.created_at < ? AND {{of_doctor}})
SELECT s.category AS what, SUM(ri.amount_paise * s.share_ppm / 1000000) AS amount
FROM refunds r JOIN refund_items ri ON ri.refund_id = r.id JOIN ({{split_lines}}) s ON s.line_id = ri.invoice_item_id
WHERE r.created_at >= ? AND r.created_at < ? GROUP BY s.category

-- name: revenue_by_mode
-- returns: KeyAmount
/* plan each call */
SELECT p.mode AS what, SUM(p.amount_paise) AS amount FROM payments p JOIN invoices i ON i.id = p.invoice_id
WHERE p.created_at >= ? AND p.created_at < ? AND i.status = 'paid' AND {{of_doctor}}
GROUP BY p.mode ORDER BY p.mode

-- name: revenue_by_doctor
-- returns: NamedAmount
-- Bills without a visit, or of a visit without a doctor, are one row of their own.
/* plan each call */
SELECT COALESCE(ds.name, 'Registration only') AS name, SUM(i.total_paise) AS amount_paise,
       COUNT(DISTINCT i.patient_id) AS count
FROM invoices i LEFT JOIN visits v ON v.id = i.visit_id LEFT JOIN staff ds ON ds.id = v.doctor_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}}
GROUP BY ds.id, ds.name ORDER BY SUM(i.total_paise) DESC

-- name: revenue_by_till
-- returns: NamedAmount
-- Money taken at a till, whatever became of the bill since; an account payment is taken at none.
/* plan each call */
SELECT COALESCE(cs.name, 'Unknown') || ' — ' || i.till AS name, SUM(p.amount_paise) AS amount_paise,
       COUNT(*) AS count
FROM payments p JOIN invoices i ON i.id = p.invoice_id LEFT JOIN staff cs ON cs.id = p.collected_by
WHERE p.created_at >= ? AND p.created_at < ? AND p.mode <> 'account' AND {{of_doctor}}
GROUP BY p.collected_by, cs.name, i.till ORDER BY SUM(p.amount_paise) DESC

-- name: revenue_cost_of_goods
-- What the medicine dispensed on the period's paid bills cost to buy.
/* plan each call */
SELECT COALESCE(SUM(d.qty * mb.cost_paise), 0)
FROM invoices i JOIN invoice_items li ON li.invoice_id = i.id JOIN dispenses d ON d.invoice_item_id = li.id
JOIN medicine_batches mb ON mb.id = d.batch_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}}

-- name: revenue_payments
-- returns: Payment
-- A row per payment part of each paid bill, newest first; an item keeps the bills holding a line
-- of exactly that description (an empty one keeps every bill).
/* plan each call */
SELECT i.id AS invoice_id, i.paid_at AS time, i.number, pt.name AS patient_name,
       COALESCE((SELECT GROUP_CONCAT(d.description, ', ') FROM (SELECT description FROM invoice_items
                                                               WHERE invoice_id = i.id ORDER BY id) d), '') AS items,
       i.discount_paise, COALESCE(pm.mode, '') AS mode, COALESCE(st.name, '') AS collected_by,
       i.total_paise AS amount_paise
FROM invoices i JOIN patients pt ON pt.id = i.patient_id
LEFT JOIN payments pm ON pm.invoice_id = i.id
LEFT JOIN staff st ON st.id = pm.collected_by
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}}
  AND (? = '' OR EXISTS (SELECT 1 FROM invoice_items w WHERE w.invoice_id = i.id AND w.description = ?))
ORDER BY i.paid_at DESC, i.id DESC, pm.id LIMIT 200

-- name: revenue_collections
-- returns: CollectionRow
/* plan each call */
SELECT i.paid_at, i.total_paise AS amount, i.patient_id AS patient FROM invoices i
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}}

-- name: revenue_items
-- returns: ItemRow
-- The period's sold lines of one source's categories (a source of one category binds it twice),
-- with what the medicine dispensed for them cost; a service has no cost and so no margin.
/* plan each call */
WITH bills AS (SELECT i.id FROM invoices i
               WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND {{of_doctor}})
SELECT description, qty, gross_paise, discount_paise, net_paise, cost_paise,
       CASE WHEN cost_paise > 0 THEN net_paise - cost_paise ELSE 0 END AS margin_paise
FROM (SELECT s.description, SUM(s.qty) AS qty, SUM(s.qty * s.unit_price_paise) AS gross_paise,
             SUM(s.discount_paise) AS discount_paise, SUM(s.amount_paise) AS net_paise, SUM(s.cost) AS cost_paise
      FROM (SELECT sl.*, COALESCE((SELECT SUM(d.qty * mb.cost_paise) FROM dispenses d
                                   JOIN medicine_batches mb ON mb.id = d.batch_id
                                   WHERE d.invoice_item_id = sl.line_id), 0) AS cost
            FROM ({{split_lines}}) sl WHERE sl.category IN (?, ?)) s
      GROUP BY s.description) g
ORDER BY net_paise DESC

-- name: revenue_best_sellers
-- returns: ItemRow
-- Lines as sold, a package as itself, for every doctor; one description is one item whatever its
-- rate item.
/* plan each call */
SELECT li.description, SUM(li.qty) AS qty, SUM(li.qty * li.unit_price_paise) AS gross_paise,
       SUM(li.discount_paise) AS discount_paise, SUM(li.amount_paise) AS net_paise, 0 AS cost_paise,
       0 AS margin_paise
FROM invoices i JOIN invoice_items li ON li.invoice_id = i.id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?
GROUP BY li.description ORDER BY SUM(li.amount_paise) DESC LIMIT ?

-- name: revenue_pharmacy_bills
-- returns: PharmacyBillRow
-- Each paid bill's pharmacy lines, a package line by its own category, with what was dispensed
-- for them cost; for every doctor. A line is one row however many batches it came from.
/* plan each call */
SELECT paid_at, SUM(amount_paise) AS revenue, SUM(cost) AS cost
FROM (SELECT i.id, i.paid_at, li.amount_paise, COALESCE(SUM(d.qty * mb.cost_paise), 0) AS cost
      FROM invoices i JOIN invoice_items li ON li.invoice_id = i.id
      LEFT JOIN dispenses d ON d.invoice_item_id = li.id LEFT JOIN medicine_batches mb ON mb.id = d.batch_id
      WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND li.category IN ('medicine', 'consumable')
      GROUP BY i.id, i.paid_at, li.id, li.amount_paise) x
GROUP BY id, paid_at

-- name: payout_doctor_name
-- Only a doctor or a staff member who practises has payout terms.
SELECT name FROM staff WHERE id = ? AND (role = 'doctor' OR practises = 1)

-- name: payout_rules_of
-- returns: PayoutRuleRow
SELECT r.id, r.doctor_id, r.starts_on, r.salaried, r.discounts, r.period, r.after_session, r.tds_bp,
       r.tds_threshold AS tds_threshold_paise, r.pan, COALESCE(s.name, '') AS saved_by
FROM payout_rules r LEFT JOIN staff s ON s.id = r.created_by
WHERE r.doctor_id = ? ORDER BY r.starts_on, r.id

-- name: payout_rule_lines_of
-- returns: PayoutRuleLineRow
-- Every line of the doctor's versions at once, each item line with the item's name while it exists.
SELECT l.rule_id, l.category, l.rate_item_id, COALESCE(i.name, '') AS item_name, l.kind, l.share_bp, l.fixed_paise
FROM payout_rule_lines l JOIN payout_rules r ON r.id = l.rule_id LEFT JOIN rate_items i ON i.id = l.rate_item_id
WHERE r.doctor_id = ? ORDER BY l.id

-- name: payout_paid_up_to
SELECT COALESCE(MAX(period_to), '') FROM payout_statements WHERE doctor_id = ?

-- name: payout_rule_insert
INSERT INTO payout_rules (doctor_id, starts_on, salaried, discounts, period, tds_bp, tds_threshold, pan, created_by,
                          after_session)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: payout_rule_line_insert
INSERT INTO payout_rule_lines (rule_id, category, rate_item_id, kind, share_bp, fixed_paise) VALUES (?, ?, ?, ?, ?, ?)

-- name: payout_rate_item_known
SELECT COUNT(*) FROM rate_items WHERE id = ?

-- fragment: payout_doctor
-- Whose work a line (or package part) is: the doctor named on the line (parts name none), else
-- the radiologist who reported a linked study, the doctor who ordered one, a doctor who completed
-- a linked order, who ordered one, and last the doctor of the bill's visit.
COALESCE(CASE WHEN pp.id IS NULL THEN ii.doctor_id END, st.reporter, st.orderer, od.completer, od.orderer, v.doctor_id)

-- fragment: payout_work
-- A bill line without a package, or each part of a package line, with the first (by id) of each
-- kind of study and order linked to it: those of a line, or of a part's own rate item. The studies
-- and orders of the statement's lines (its work_lines) are grouped once, a line's under rate 0 and
-- a package line's by rate item (rate-card ids start at 1), rather than looked up once a line.
LEFT JOIN invoice_item_parts pp ON pp.invoice_item_id = ii.id AND ii.package_id IS NOT NULL
LEFT JOIN (SELECT g.item, g.rate, rr.reported_by AS reporter, ro.ordered_by AS orderer
           FROM (SELECT s.invoice_item_id AS item, CASE WHEN li.package_id IS NULL THEN 0 ELSE s.rate_item_id END AS rate,
                        MIN(CASE WHEN s.reporting = 'radiologist' AND s.reported_by IS NOT NULL THEN s.id END) AS reported,
                        MIN(CASE WHEN s.ordered_by IS NOT NULL THEN s.id END) AS ordered
                 FROM radiology_studies s JOIN invoice_items li ON li.id = s.invoice_item_id
                 WHERE s.invoice_item_id IN (SELECT id FROM work_lines)
                 GROUP BY item, rate) g
           LEFT JOIN radiology_studies rr ON rr.id = g.reported
           LEFT JOIN radiology_studies ro ON ro.id = g.ordered) st
  ON st.item = ii.id AND st.rate = CASE WHEN pp.id IS NULL THEN 0 ELSE pp.rate_item_id END
LEFT JOIN (SELECT g.item, g.rate, oc.completed_by AS completer, oo.ordered_by AS orderer
           FROM (SELECT o.invoice_item_id AS item, CASE WHEN li.package_id IS NULL THEN 0 ELSE o.rate_item_id END AS rate,
                        MIN(CASE WHEN cs.role = 'doctor' OR cs.practises = 1 THEN o.id END) AS completed,
                        MIN(CASE WHEN o.ordered_by IS NOT NULL THEN o.id END) AS ordered
                 FROM orders o JOIN invoice_items li ON li.id = o.invoice_item_id
                 LEFT JOIN staff cs ON cs.id = o.completed_by
                 WHERE o.invoice_item_id IN (SELECT id FROM work_lines)
                 GROUP BY item, rate) g
           LEFT JOIN orders oc ON oc.id = g.completed
           LEFT JOIN orders oo ON oo.id = g.ordered) od
  ON od.item = ii.id AND od.rate = CASE WHEN pp.id IS NULL THEN 0 ELSE pp.rate_item_id END
LEFT JOIN visits v ON v.id = i.visit_id
WHERE (ii.package_id IS NULL OR pp.id IS NOT NULL)

-- fragment: payout_work_columns
-- The work's category ("radiology" when a study is linked), rate item, quantity, full price and
-- price after discount: a part's are the line's by its share.
CASE WHEN st.item IS NOT NULL THEN 'radiology' ELSE COALESCE(pp.category, ii.category) END AS category,
CASE WHEN pp.id IS NULL THEN ii.rate_item_id ELSE pp.rate_item_id END AS rate_item_id, ii.qty,
CASE WHEN pp.id IS NULL THEN ii.qty * ii.unit_price_paise
     ELSE ii.qty * (ii.unit_price_paise * pp.share_ppm / 1000000) END AS gross,
CASE WHEN pp.id IS NULL THEN ii.amount_paise ELSE ii.amount_paise * pp.share_ppm / 1000000 END AS amount

-- fragment: payout_earned_in_order
-- The earnings in the order they were made, each line's parts together. They are sorted once
-- worked out: SQLite, asked to sort the statement that works them out, scans the grouped studies
-- and orders for every line instead of indexing them.
SELECT item_id, invoice_id, number, patient, at, description, category, rate_item_id, qty, gross, amount, money,
       refund, doctor_id
FROM earned ORDER BY at, seq, part_id

-- fragment: payout_paid_lines
-- The bills whose money counted in the window (counted) and their lines (work_lines): a desk bill
-- when it was paid, a company's bill when the account month holding it was settled (not before).
counted AS (SELECT id, paid_at AS counted_at FROM invoices
            WHERE status = 'paid' AND payer_id IS NULL AND paid_at >= ? AND paid_at < ?
            UNION ALL
            SELECT b.id, am.settled_at FROM account_months am
            JOIN invoices b ON b.payer_id = am.payer_id AND b.account_month = am.month
            WHERE b.status = 'paid' AND am.settled_at >= ? AND am.settled_at < ?),
work_lines AS (SELECT ii.id FROM counted c JOIN invoice_items ii ON ii.invoice_id = c.id)

-- fragment: payout_paid_money
-- The money a paid line (or its part, by its share) brought in.
CASE WHEN pp.id IS NULL THEN ii.amount_paise ELSE ii.amount_paise * pp.share_ppm / 1000000 END

-- fragment: payout_refunded_lines
-- The refunded items made in the window (refunded) and their lines (work_lines).
refunded AS (SELECT ri.id, ri.invoice_item_id, ri.amount_paise, r.number, r.created_at
             FROM refunds r JOIN refund_items ri ON ri.refund_id = r.id
             WHERE r.created_at >= ? AND r.created_at < ?),
work_lines AS (SELECT invoice_item_id AS id FROM refunded)

-- fragment: payout_refunded_money
-- The money a refund took back from a line (or its part, by its share), negative.
-(CASE WHEN pp.id IS NULL THEN rf.amount_paise ELSE rf.amount_paise * pp.share_ppm / 1000000 END)

-- name: payout_paid_work
-- returns: PayoutEarning
-- The paid lines whose money counted in the window: a desk bill when it was paid, a company's bill
-- when the account month holding it was settled (not before); every doctor's, or one doctor's.
/* plan each call */
WITH {{payout_paid_lines}},
     earned AS MATERIALIZED (
       SELECT ii.id AS item_id, i.id AS invoice_id, i.number, pa.name AS patient, c.counted_at AS at,
              COALESCE(pp.description, ii.description) AS description, {{payout_work_columns}},
              {{payout_paid_money}} AS money, 0 AS refund, {{payout_doctor}} AS doctor_id, ii.id AS seq, pp.id AS part_id
       FROM counted c JOIN invoices i ON i.id = c.id JOIN patients pa ON pa.id = i.patient_id
       JOIN invoice_items ii ON ii.invoice_id = i.id
       {{payout_work}}
-- when: doctor
       AND {{payout_doctor}} = ?
-- end
     )
{{payout_earned_in_order}}

-- name: payout_paid_counted
-- returns: PayoutCounted
-- What the sums of the paid lines need, in no order: payout_paid_work without the texts.
/* plan each call */
WITH {{payout_paid_lines}}
SELECT c.counted_at AS at, {{payout_work_columns}}, {{payout_paid_money}} AS money, {{payout_doctor}} AS doctor_id
FROM counted c JOIN invoices i ON i.id = c.id JOIN invoice_items ii ON ii.invoice_id = i.id
{{payout_work}}
-- when: doctor
  AND {{payout_doctor}} = ?
-- end

-- name: payout_refunded_work
-- returns: PayoutEarning
-- The refunds of lines made in the window, whatever became of their bills.
/* plan each call */
WITH {{payout_refunded_lines}},
     earned AS MATERIALIZED (
       SELECT ii.id AS item_id, i.id AS invoice_id, rf.number, pa.name AS patient, rf.created_at AS at,
              COALESCE(pp.description, ii.description) AS description, {{payout_work_columns}},
              {{payout_refunded_money}} AS money, 1 AS refund, {{payout_doctor}} AS doctor_id, rf.id AS seq,
              pp.id AS part_id
       FROM refunded rf JOIN invoice_items ii ON ii.id = rf.invoice_item_id JOIN invoices i ON i.id = ii.invoice_id
       JOIN patients pa ON pa.id = i.patient_id
       {{payout_work}}
-- when: doctor
       AND {{payout_doctor}} = ?
-- end
     )
{{payout_earned_in_order}}

-- name: payout_refunded_counted
-- returns: PayoutCounted
-- What the sums of the refunds need, in no order: payout_refunded_work without the texts.
/* plan each call */
WITH {{payout_refunded_lines}}
SELECT rf.created_at AS at, {{payout_work_columns}}, {{payout_refunded_money}} AS money, {{payout_doctor}} AS doctor_id
FROM refunded rf JOIN invoice_items ii ON ii.id = rf.invoice_item_id JOIN invoices i ON i.id = ii.invoice_id
{{payout_work}}
-- when: doctor
  AND {{payout_doctor}} = ?
-- end

-- name: payout_staff
-- returns: PayoutDoctorRow
SELECT id, name, speciality FROM staff WHERE id = ?

-- name: payout_consultants
-- returns: PayoutDoctorRow
-- Everyone with a saved version of terms, by name.
SELECT s.id, s.name, s.speciality FROM staff s
WHERE EXISTS (SELECT 1 FROM payout_rules r WHERE r.doctor_id = s.id) ORDER BY s.name, s.id

-- name: payout_paid_statement
-- returns: PayoutPaidRow
SELECT ps.earned_paise, ps.tds_paise, ps.paid_paise, ps.mode, ps.reference, ps.paid_on, ps.lines,
       COALESCE(s.name, '') AS paid_by, ps.pan, ps.tds_note, ps.discounts_paise
FROM payout_statements ps LEFT JOIN staff s ON s.id = ps.paid_by
WHERE ps.doctor_id = ? AND ps.period_from = ?

-- name: payout_closed_before
SELECT closed_at FROM payout_statements WHERE doctor_id = ? AND period_to = ?

-- name: payout_closed_own
SELECT closed_at FROM payout_statements WHERE doctor_id = ? AND period_from = ?

-- name: payout_year_before
-- returns: PayoutYearRow
-- What the doctor's statements paid earlier in the financial year earned and had deducted.
SELECT COALESCE(SUM(earned_paise), 0) AS earned_paise, COALESCE(SUM(tds_paise), 0) AS tds_paise
FROM payout_statements WHERE doctor_id = ? AND period_from >= ? AND period_from < ?

-- name: payout_statement_insert
INSERT INTO payout_statements (doctor_id, period_from, period_to, earned_paise, tds_paise, paid_paise, mode, reference,
                               paid_on, lines, paid_by, closed_at, pan, tds_note, discounts_paise)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: payout_quarter_paid
-- returns: TDSPaidRow
-- The statements paid from one day to before another ("YYYY-MM-DD"), by day paid, then doctor.
SELECT ps.doctor_id, s.name AS doctor, ps.period_from, ps.period_to, ps.paid_on, ps.earned_paise, ps.tds_paise,
       ps.paid_paise, ps.mode, ps.reference
FROM payout_statements ps JOIN staff s ON s.id = ps.doctor_id
WHERE ps.paid_on >= ? AND ps.paid_on < ?
ORDER BY ps.paid_on, s.name, ps.doctor_id, ps.period_from

-- The GST registration and the tax summary. A bill counts in a period by its payment, a credit
-- note by its own making, whenever its bill was paid.

-- name: tax_registration
-- returns: TaxClinicRow
SELECT gst_registered, COALESCE(gstin, '') AS gstin, state_code FROM clinic WHERE id = 1

-- name: tax_registration_save
UPDATE clinic SET gst_registered = ?, gstin = ?, state_code = ?, updated_at = ? WHERE id = 1

-- name: tax_slabs
-- returns: SlabRow
-- Goods by rate; rooms carry their own row.
SELECT ii.gst_rate_bp AS rate_bp, SUM(ii.amount_paise - ii.gst_paise) AS taxable_paise,
       SUM(ii.gst_paise) AS tax_paise, SUM(ii.amount_paise) AS gross_paise
FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND ii.gst_rate_bp > 0 AND ii.category <> 'bed'
GROUP BY ii.gst_rate_bp ORDER BY ii.gst_rate_bp

-- name: tax_rooms
-- returns: SlabRow
SELECT 500 AS rate_bp, COALESCE(SUM(ii.amount_paise - ii.gst_paise), 0) AS taxable_paise,
       COALESCE(SUM(ii.gst_paise), 0) AS tax_paise, COALESCE(SUM(ii.amount_paise), 0) AS gross_paise
FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND ii.gst_rate_bp > 0 AND ii.category = 'bed'

-- name: tax_credit_notes
-- returns: CreditNoteGroup
-- The refund lines of the period's credit notes by the rate of the bill line each takes back and
-- whether that line is a room; a note that takes back lines at two rates counts in both.
SELECT ii.gst_rate_bp AS rate_bp, CASE WHEN ii.category = 'bed' THEN 1 ELSE 0 END AS room,
       SUM(ri.amount_paise - ri.gst_paise) AS taxable_paise, SUM(ri.gst_paise) AS tax_paise,
       SUM(ri.amount_paise) AS gross_paise, COUNT(DISTINCT r.id) AS notes
FROM refunds r JOIN refund_items ri ON ri.refund_id = r.id JOIN invoice_items ii ON ii.id = ri.invoice_item_id
WHERE r.created_at >= ? AND r.created_at < ?
GROUP BY ii.gst_rate_bp, CASE WHEN ii.category = 'bed' THEN 1 ELSE 0 END
ORDER BY ii.gst_rate_bp, CASE WHEN ii.category = 'bed' THEN 1 ELSE 0 END

-- name: tax_exempt_sales
SELECT COALESCE(SUM(ii.amount_paise), 0) FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND ii.gst_rate_bp = 0

-- name: tax_advances
SELECT COALESCE(SUM(gst_paise), 0) FROM deposits WHERE kind = 'deposit' AND created_at >= ? AND created_at < ?

-- name: tax_advances_reversed
-- The tax of a taxed deposit comes back in proportion as it is set against a bill paid in the
-- period or given back in it; each share is truncated to paise before the sum.
SELECT COALESCE(SUM(s.share), 0) FROM (
  SELECT p.amount_paise * d.gst_paise / d.amount_paise AS share
  FROM payments p JOIN deposits d ON d.id = p.deposit_id JOIN invoices i ON i.id = p.invoice_id
  WHERE d.gst_paise > 0 AND i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?
  UNION ALL
  SELECT g.amount_paise * d.gst_paise / d.amount_paise AS share
  FROM deposits g JOIN deposits d ON d.id = g.refund_of
  WHERE d.gst_paise > 0 AND g.created_at >= ? AND g.created_at < ?) s

-- name: tax_input
SELECT COALESCE(SUM(tax_paise), 0) FROM purchases WHERE created_at >= ? AND created_at < ?

-- name: tax_goods_turnover
SELECT COALESCE(SUM(ii.amount_paise), 0) FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? AND ii.category IN ('medicine', 'consumable')

-- name: tax_goods_refunded
SELECT COALESCE(SUM(ri.amount_paise), 0)
FROM refunds r JOIN refund_items ri ON ri.refund_id = r.id JOIN invoice_items ii ON ii.id = ri.invoice_item_id
WHERE r.created_at >= ? AND r.created_at < ? AND ii.category IN ('medicine', 'consumable')

-- name: tax_aggregate_turnover
SELECT COALESCE((SELECT SUM(total_paise) FROM invoices WHERE status = 'paid' AND paid_at >= ? AND paid_at < ?), 0)
     - COALESCE((SELECT SUM(ri.amount_paise) FROM refunds r JOIN refund_items ri ON ri.refund_id = r.id
                 WHERE r.created_at >= ? AND r.created_at < ?), 0)

-- fragment: hsn_or_blank
-- The HSN or SAC code of a bill line `ii`, with its rate-card item `rt` and medicine `m` joined
-- when it has them: the rate card's code, else the medicine's, else 9993 for a taxed room (a
-- health service), else none.
(CASE WHEN ii.rate_item_id IS NOT NULL AND rt.hsn <> '' THEN rt.hsn
      WHEN ii.medicine_id IS NOT NULL THEN COALESCE(m.hsn, '')
      WHEN ii.category = 'bed' AND ii.gst_rate_bp > 0 THEN '9993'
      ELSE '' END)

-- name: tax_credit_note_lines
-- returns: TaxCreditNoteLine
SELECT r.created_at AS at, r.number, i.number AS invoice_number, COALESCE(i.paid_at, i.created_at) AS invoice_date,
       p.name AS patient, r.till, r.reason, ii.description AS item, {{hsn_or_blank}} AS hsn, ri.qty,
       ii.gst_rate_bp AS rate_bp, ri.amount_paise, ri.gst_paise
FROM refunds r JOIN refund_items ri ON ri.refund_id = r.id JOIN invoice_items ii ON ii.id = ri.invoice_item_id
JOIN invoices i ON i.id = r.invoice_id JOIN patients p ON p.id = i.patient_id
LEFT JOIN rate_items rt ON rt.id = ii.rate_item_id LEFT JOIN medicines m ON m.id = ii.medicine_id
WHERE r.created_at >= ? AND r.created_at < ?
ORDER BY r.created_at, r.number, ri.id

-- name: tax_sales_lines
-- returns: TaxSalesLine
SELECT i.paid_at AS at, i.number AS invoice, p.name AS patient, ii.description AS item, ii.category,
       {{hsn_or_blank}} AS hsn, ii.qty, ii.gst_rate_bp AS rate_bp, ii.amount_paise, ii.gst_paise
FROM invoices i JOIN invoice_items ii ON ii.invoice_id = i.id JOIN patients p ON p.id = i.patient_id
LEFT JOIN rate_items rt ON rt.id = ii.rate_item_id LEFT JOIN medicines m ON m.id = ii.medicine_id
WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?
ORDER BY i.paid_at, i.number

-- name: tax_purchase_lines
-- returns: TaxPurchaseLine
-- The purchases entered in the period, whatever their invoice date.
SELECT pu.invoice_date, pu.invoice_no, s.name AS supplier, COALESCE(s.gstin, '') AS supplier_gstin, m.name AS item,
       COALESCE(m.hsn, '') AS hsn, pi.qty, pi.cost_paise * pi.qty AS taxable_paise, pi.tax_paise
FROM purchases pu JOIN purchase_items pi ON pi.purchase_id = pu.id JOIN suppliers s ON s.id = pu.supplier_id
JOIN medicines m ON m.id = pi.medicine_id
WHERE pu.created_at >= ? AND pu.created_at < ?
ORDER BY pu.invoice_date, pu.invoice_no, pu.id, pi.id

-- name: tax_hsn_summary
-- returns: HSNRow
-- The paid bills' lines and, negated, the refund lines of the period's credit notes, each under
-- the code and rate of the bill line.
SELECT u.hsn, u.rate_bp, SUM(u.qty) AS qty, SUM(u.taxable) AS taxable, SUM(u.tax) AS tax, SUM(u.total) AS total
FROM (
  SELECT {{hsn_or_blank}} AS hsn, ii.gst_rate_bp AS rate_bp, ii.qty, ii.amount_paise - ii.gst_paise AS taxable,
         ii.gst_paise AS tax, ii.amount_paise AS total
  FROM invoices i JOIN invoice_items ii ON ii.invoice_id = i.id
  LEFT JOIN rate_items rt ON rt.id = ii.rate_item_id LEFT JOIN medicines m ON m.id = ii.medicine_id
  WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?
  UNION ALL
  SELECT {{hsn_or_blank}}, ii.gst_rate_bp, -ri.qty, -(ri.amount_paise - ri.gst_paise), -ri.gst_paise, -ri.amount_paise
  FROM refunds r JOIN refund_items ri ON ri.refund_id = r.id JOIN invoice_items ii ON ii.id = ri.invoice_item_id
  LEFT JOIN rate_items rt ON rt.id = ii.rate_item_id LEFT JOIN medicines m ON m.id = ii.medicine_id
  WHERE r.created_at >= ? AND r.created_at < ?) u
GROUP BY u.hsn, u.rate_bp
HAVING SUM(u.total) <> 0 OR SUM(u.qty) <> 0
ORDER BY u.rate_bp DESC, u.hsn

-- name: tax_bills_issued
-- returns: TaxDocumentCount
-- A paid bill is issued when it is paid, a cancelled one when it was made.
SELECT COALESCE(MIN(number), '') AS first_number, COALESCE(MAX(number), '') AS last_number, COUNT(*) AS total,
       COALESCE(SUM(CASE WHEN status = 'cancelled' THEN 1 ELSE 0 END), 0) AS cancelled
FROM invoices
WHERE (status = 'paid' AND paid_at >= ? AND paid_at < ?) OR (status = 'cancelled' AND created_at >= ? AND created_at < ?)

-- name: tax_credit_notes_issued
-- returns: TaxDocumentCount
SELECT COALESCE(MIN(number), '') AS first_number, COALESCE(MAX(number), '') AS last_number, COUNT(*) AS total,
       0 AS cancelled
FROM refunds WHERE created_at >= ? AND created_at < ?

-- name: tax_purchase_taxes
-- returns: TaxPurchaseTax
SELECT COALESCE(s.gstin, '') AS gstin, pu.tax_paise
FROM purchases pu JOIN suppliers s ON s.id = pu.supplier_id
WHERE pu.created_at >= ? AND pu.created_at < ?

-- name: tax_advances_taxable
-- The value of the period's taxed deposits before their tax.
SELECT COALESCE(SUM(taxable_paise), 0) FROM deposits
WHERE kind = 'deposit' AND gst_paise > 0 AND created_at >= ? AND created_at < ?

-- name: performance_doctors
-- returns: PerformanceDoctor
-- Doctor 0 is every doctor.
SELECT id, name, speciality, session_limit FROM staff
WHERE active = 1 AND (role = 'doctor' OR practises = 1) AND (? = 0 OR id = ?) ORDER BY name, id

-- name: performance_leave
-- returns: PerformanceLeave
SELECT doctor_id, from_day, to_day, part, created_at FROM doctor_leave
WHERE removed_at IS NULL AND to_day >= ? AND from_day < ? ORDER BY doctor_id, id

-- name: performance_visits
-- returns: PerformanceVisit
-- A visit is on the patient's first day when no visit of theirs came before it. The first days are
-- worked out once for the period's patients, grouped, not once a visit: a look-up per visit also
-- makes PostgreSQL's estimate big enough to compile the statement to machine code, which costs more
-- than the statement. The days are the second pair of arguments, again.
/* plan each call */
SELECT v.doctor_id, v.token_date AS day, v.patient_id, v.arrived_at, v.called_at,
       CASE WHEN v.token_date = fd.first_day THEN 1 ELSE 0 END AS first_day
FROM visits v
LEFT JOIN (SELECT f.patient_id, MIN(f.token_date) AS first_day FROM visits f
           WHERE f.status <> 'cancelled'
             AND f.patient_id IN (SELECT p.patient_id FROM visits p WHERE p.token_date >= ? AND p.token_date < ?)
           GROUP BY f.patient_id) fd ON fd.patient_id = v.patient_id
WHERE v.token_date >= ? AND v.token_date < ? AND v.status <> 'cancelled' AND v.kind = 'op' AND v.doctor_id IS NOT NULL
  AND (? = 0 OR v.doctor_id = ?)
ORDER BY v.id

-- name: performance_bookings
-- returns: PerformanceBookings
/* plan each call */
SELECT doctor_id, COUNT(*) AS booked, SUM(CASE WHEN status = 'no_show' THEN 1 ELSE 0 END) AS no_shows
FROM appointments WHERE day >= ? AND day < ? AND status IN ('arrived', 'no_show') AND (? = 0 OR doctor_id = ?)
GROUP BY doctor_id

-- name: performance_follow_ups
-- returns: PerformanceFollowUp
-- Review dates of the days from the first up to, not including, the second and not after the third.
/* plan each call */
SELECT c.review_on,
       COALESCE((SELECT MIN(n.token_date) FROM visits n
                 WHERE n.patient_id = v.patient_id AND n.doctor_id = c.doctor_id AND n.status <> 'cancelled'
                   AND n.token_date > v.token_date), '') AS back_on
FROM consultations c JOIN visits v ON v.id = c.visit_id
WHERE c.review_on >= ? AND c.review_on < ? AND c.review_on <= ? AND (? = 0 OR c.doctor_id = ?)

-- ---- The services report ----

-- name: services_lab_turnaround
-- returns: TurnaroundRow
-- Lab orders completed in the period, timed from their release; a visit with a home collection
-- not cancelled is measured against the home-collection target.
/* plan each call */
SELECT CASE WHEN EXISTS (SELECT 1 FROM home_collections h WHERE h.visit_id = o.visit_id AND h.status <> 'cancelled')
            THEN 'lab_home' ELSE 'lab' END AS target,
       o.released_at, o.completed_at AS done_at
FROM orders o
WHERE o.kind = 'lab' AND o.status = 'completed' AND o.released_at IS NOT NULL
  AND o.completed_at >= ? AND o.completed_at < ?

-- name: services_radiology_turnaround
-- returns: TurnaroundRow
-- Studies finished in the period, timed from their release to the report, or to the taking when
-- there is no report.
/* plan each call */
SELECT CASE WHEN s.modality = 'usg' THEN 'usg' ELSE 'xray' END AS target, s.released_at,
       COALESCE(s.reported_at, s.taken_at) AS done_at
FROM radiology_studies s
WHERE s.status IN ('done', 'reported') AND s.released_at IS NOT NULL
  AND COALESCE(s.reported_at, s.taken_at) >= ? AND COALESCE(s.reported_at, s.taken_at) < ?

-- name: services_samples
-- returns: SampleCounts
/* plan each call */
SELECT COUNT(*) AS samples, COALESCE(SUM(CASE WHEN status = 'rejected' THEN 1 ELSE 0 END), 0) AS rejected
FROM lab_samples WHERE collected_at >= ? AND collected_at < ?

-- name: services_critical_calls
-- returns: CriticalCallRow
-- Each panic-value call of the period with the latest analyser run of its order's sample received
-- at or before the call (none when the order has no sample or no run came first).
/* plan each call */
SELECT c.told_at,
       (SELECT MAX(r.received_at) FROM analyser_runs r
        WHERE r.sample_id = o.sample_id AND r.received_at <= c.told_at) AS run_at
FROM critical_calls c LEFT JOIN orders o ON o.id = c.order_id
WHERE c.told_at >= ? AND c.told_at < ?

-- fragment: sold_health_checks
-- The health-check package lines of the bills paid in the period, with when and by whom.
SELECT l.id AS line_id, l.description, i.paid_at, i.patient_id
FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id JOIN packages k ON k.id = l.package_id
WHERE k.kind = 'health_check' AND i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?

-- name: services_package_lines
-- returns: PackageLineRow
/* plan each call */
SELECT s.line_id, s.description, s.paid_at, p.id AS patient_id, p.name AS patient_name, p.code AS patient_code,
       COALESCE(p.phone, '') AS phone
FROM ({{sold_health_checks}}) s JOIN patients p ON p.id = s.patient_id ORDER BY s.line_id

-- name: services_package_pieces
-- returns: PackagePieceRow
-- The orders and then the studies made from those lines, not cancelled, each in the order made:
-- an order is done when completed, a study when done or reported.
/* plan each call */
SELECT s.line_id, o.description, CASE WHEN o.status = 'completed' THEN 1 ELSE 0 END AS done,
       o.completed_at AS done_at, 0 AS study, o.id AS piece
FROM ({{sold_health_checks}}) s JOIN orders o ON o.invoice_item_id = s.line_id
WHERE o.status <> 'cancelled'
UNION ALL
SELECT s.line_id, r.description, CASE WHEN r.status IN ('done', 'reported') THEN 1 ELSE 0 END,
       COALESCE(r.reported_at, r.taken_at), 1, r.id
FROM ({{sold_health_checks}}) s JOIN radiology_studies r ON r.invoice_item_id = s.line_id
WHERE r.status <> 'cancelled'
ORDER BY line_id, study, piece

-- name: services_payment_modes
-- returns: KeyAmount
/* plan each call */
SELECT mode AS what, SUM(amount_paise) AS amount FROM payments WHERE created_at >= ? AND created_at < ?
GROUP BY mode

-- name: services_account_months
-- returns: AccountMonthRow
-- Each company's paid bills by account month, and what it sent for that month with the tax it
-- deducted at source.
SELECT y.name AS payer, i.account_month AS month, SUM(i.total_paise) AS billed,
       COALESCE((SELECT SUM(r.amount_paise + r.tds_paise) FROM account_receipts r
                 WHERE r.payer_id = i.payer_id AND r.month = i.account_month), 0) AS received
FROM invoices i JOIN payers y ON y.id = i.payer_id
WHERE i.status = 'paid' AND i.account_month <> ''
GROUP BY i.payer_id, y.name, i.account_month ORDER BY y.name, i.account_month

-- name: report_owes
-- returns: OwedBill
-- Every unpaid bill not on a stay still in a bed, with what is still owed on it, oldest first.
SELECT i.patient_id, i.number, i.created_at, p.name AS patient_name, p.code AS patient_code,
       COALESCE(p.phone, '') AS phone, COALESCE(ad.number, '') AS stay_number,
       COALESCE(ad.dues_reason, '') AS dues_reason, COALESCE(ad.dues_by, '') AS dues_by,
       COALESCE((SELECT GROUP_CONCAT(d.description, ', ') FROM (SELECT description FROM invoice_items
                                                               WHERE invoice_id = i.id ORDER BY id) d), '') AS items,
       {{owed}} AS owed_paise
FROM invoices i JOIN patients p ON p.id = i.patient_id
LEFT JOIN admissions ad ON ad.id = i.admission_id
WHERE i.status IN ('pending_payment', 'due') AND {{not_on_an_open_stay}}
ORDER BY i.created_at, i.id

-- name: report_stock_sold
-- returns: SoldGroup
-- What left the shelf in the period and what came back from patients and wards, by medicine name,
-- channel and reason; a turned delta counts what left positive. The channel is that of the bill
-- the movement belongs to: a credit note's bill, a ward return's stay bill, or the bill itself.
SELECT name, channel, reason, SUM(units) AS units, SUM(units * mrp) AS value_paise, SUM(units * cost) AS cost_paise
FROM (SELECT m.name, s.reason, -s.delta AS units, b.mrp_paise AS mrp, b.cost_paise AS cost,
             CASE WHEN i.admission_id IS NOT NULL THEN 'ward' WHEN i.visit_id IS NOT NULL THEN 'rx'
                  ELSE 'counter' END AS channel
      FROM stock_movements s JOIN medicines m ON m.id = s.medicine_id
      JOIN medicine_batches b ON b.id = s.batch_id
      LEFT JOIN invoices i ON i.id = CASE s.ref_type
                                       WHEN 'invoice' THEN s.ref_id
                                       WHEN 'credit_note' THEN (SELECT r.invoice_id FROM refunds r WHERE r.id = s.ref_id)
                                       WHEN 'ward_return' THEN (SELECT w.invoice_id FROM ward_returns w
                                                                WHERE w.id = s.ref_id)
                                     END
      WHERE s.created_at >= ? AND s.created_at < ?
        AND (s.reason = 'dispense' OR (s.reason = 'return' AND s.ref_type IN ('credit_note', 'ward_return')))) x
GROUP BY name, channel, reason

-- name: report_shelf
-- returns: ShelfBatchRow
-- Every batch of an active medicine as it stood at the period's end, with what moved in the period.
SELECT m.id AS medicine, m.name, b.batch_no AS number, b.expiry, m.reorder_level AS reorder,
       b.qty - COALESCE((SELECT SUM(s.delta) FROM stock_movements s
                         WHERE s.batch_id = b.id AND s.created_at >= ?), 0) AS qty,
       COALESCE((SELECT SUM(s.delta) FROM stock_movements s WHERE s.batch_id = b.id AND s.reason = 'purchase'
                   AND s.created_at >= ? AND s.created_at < ?), 0) AS received,
       COALESCE((SELECT -SUM(s.delta) FROM stock_movements s WHERE s.batch_id = b.id AND s.reason = 'dispense'
                   AND s.created_at >= ? AND s.created_at < ?), 0) AS sold,
       COALESCE((SELECT SUM(s.delta) FROM stock_movements s WHERE s.batch_id = b.id
                   AND s.reason IN ('adjustment', 'return') AND s.created_at >= ? AND s.created_at < ?), 0) AS other,
       b.cost_paise AS cost, b.mrp_paise AS mrp
FROM medicine_batches b JOIN medicines m ON m.id = b.medicine_id
WHERE m.active = 1 ORDER BY m.name, m.id, b.expiry, b.id
