-- The reports' statements: the owner's analytics, the doctors the reports are narrowed to, and the
-- day registers.

-- name: report_new_patients_by_source
-- returns: NewPatientRow
-- Each patient whose first visit falls in the period, with how they came, their next visit's day
-- ("" when none) and how many visits they have had in all.
SELECT p.came_through, COALESCE(r.name, '') AS referrer, COALESCE(r.place, '') AS place, f.first_day,
       COALESCE((SELECT MIN(n.token_date) FROM visits n
                 WHERE n.patient_id = p.id AND n.status <> 'cancelled' AND n.token_date > f.first_day), '') AS next_day,
       (SELECT COUNT(*) FROM visits c WHERE c.patient_id = p.id AND c.status <> 'cancelled') AS visits
FROM (SELECT patient_id, MIN(token_date) AS first_day FROM visits WHERE status <> 'cancelled' GROUP BY patient_id) f
JOIN patients p ON p.id = f.patient_id LEFT JOIN referrers r ON r.id = p.referrer_id
WHERE f.first_day >= ? AND f.first_day < ? ORDER BY p.id

-- name: report_internal_referrals
-- returns: InternalReferral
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

