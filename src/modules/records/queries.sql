-- The record pages' statements: the patient directory and record, the visit, bill and lab order
-- pages, the bills list and the report viewer.

-- name: reads_directory_count
-- sqlite
SELECT COUNT(*) FROM patients p
WHERE 1 = 1
-- when: indexed
-- The search index finds the candidates: the rows holding the text, in any letter case, in any
-- of the three (the text as one quoted phrase); the search decides.
  AND p.id IN (SELECT rowid FROM patient_search WHERE patient_search MATCH '"' || REPLACE(?, '"', '""') || '"'
               UNION ALL SELECT t.patient_id FROM visits t WHERE t.token_date = ? AND LOWER(t.token) = LOWER(?))
-- when: search
-- Both sides lower-cased by the database itself, so that either edition finds the same patients.
  AND (LOWER(p.name) LIKE LOWER(?) OR LOWER(p.phone) LIKE LOWER(?) OR LOWER(p.code) LIKE LOWER(?)
       OR EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ? AND LOWER(t.token) = LOWER(?)))
-- when: dues
  AND EXISTS (SELECT 1 FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')
              AND NOT EXISTS (SELECT 1 FROM admissions a WHERE a.id = i.admission_id AND a.discharged_at IS NULL
                  AND a.cancelled_at IS NULL AND a.settled_at IS NULL))
-- when: in_bed
  AND EXISTS (SELECT 1 FROM admissions a WHERE a.patient_id = p.id AND a.discharged_at IS NULL
              AND a.cancelled_at IS NULL)
-- when: today
  AND EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ?)
-- when: care
  AND p.id IN (SELECT value FROM json_each(?))

-- name: reads_directory_count
-- postgres
SELECT COUNT(*) FROM patients p
WHERE 1 = 1
-- when: indexed
-- The search index finds the candidates (the bound clinic's only); the search decides.
  AND p.id IN (SELECT sorvantile_patient_candidates('%' || LOWER(?) || '%')
               UNION ALL SELECT t.patient_id FROM visits t WHERE t.token_date = ? AND LOWER(t.token) = LOWER(?))
-- when: search
-- Both sides lower-cased by the database itself, so that either edition finds the same patients.
  AND (LOWER(p.name) LIKE LOWER(?) OR LOWER(p.phone) LIKE LOWER(?) OR LOWER(p.code) LIKE LOWER(?)
       OR EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ? AND LOWER(t.token) = LOWER(?)))
-- when: dues
  AND EXISTS (SELECT 1 FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')
              AND NOT EXISTS (SELECT 1 FROM admissions a WHERE a.id = i.admission_id AND a.discharged_at IS NULL
                  AND a.cancelled_at IS NULL AND a.settled_at IS NULL))
-- when: in_bed
  AND EXISTS (SELECT 1 FROM admissions a WHERE a.patient_id = p.id AND a.discharged_at IS NULL
              AND a.cancelled_at IS NULL)
-- when: today
  AND EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ?)
-- when: care
  AND p.id IN (SELECT value::bigint FROM json_array_elements_text(?::json))

-- name: reads_directory_page
-- sqlite
-- returns: ReadsDirectoryPatient
-- What a patient still owes: the unpaid part of each bill waiting for payment or due, but for the
-- bills of a stay still running (not discharged, cancelled or settled), which wait for its
-- settlement. The bed of the patient's open stay, empty when none.
SELECT p.id, p.code, p.name, p.phone, p.age_years, p.sex,
       COALESCE((SELECT MAX(v.token_date) FROM visits v WHERE v.patient_id = p.id), '') AS last_visit,
       COALESCE((SELECT COALESCE(s.name, '') FROM visits v LEFT JOIN staff s ON s.id = v.doctor_id
                 WHERE v.patient_id = p.id ORDER BY v.id DESC LIMIT 1), '') AS doctor,
       COALESCE((SELECT SUM(i.total_paise - COALESCE((SELECT SUM(y.amount_paise) FROM payments y
                                                 WHERE y.invoice_id = i.id), 0))
                  FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')
                    AND NOT EXISTS (SELECT 1 FROM admissions a WHERE a.id = i.admission_id AND a.discharged_at IS NULL
                      AND a.cancelled_at IS NULL AND a.settled_at IS NULL)), 0) AS dues_paise,
       COALESCE((SELECT b.label || ', ' || w.name FROM admissions a JOIN beds b ON b.id = a.bed_id
                 JOIN wards w ON w.id = b.ward_id
                 WHERE a.patient_id = p.id AND a.discharged_at IS NULL AND a.cancelled_at IS NULL), '') AS bed
FROM patients p
WHERE 1 = 1
-- when: indexed
-- The search index finds the candidates: the rows holding the text, in any letter case, in any
-- of the three (the text as one quoted phrase); the search decides.
  AND p.id IN (SELECT rowid FROM patient_search WHERE patient_search MATCH '"' || REPLACE(?, '"', '""') || '"'
               UNION ALL SELECT t.patient_id FROM visits t WHERE t.token_date = ? AND LOWER(t.token) = LOWER(?))
-- when: search
-- Both sides lower-cased by the database itself, so that either edition finds the same patients.
  AND (LOWER(p.name) LIKE LOWER(?) OR LOWER(p.phone) LIKE LOWER(?) OR LOWER(p.code) LIKE LOWER(?)
       OR EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ? AND LOWER(t.token) = LOWER(?)))
-- when: dues
  AND EXISTS (SELECT 1 FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')
              AND NOT EXISTS (SELECT 1 FROM admissions a WHERE a.id = i.admission_id AND a.discharged_at IS NULL
                  AND a.cancelled_at IS NULL AND a.settled_at IS NULL))
-- when: in_bed
  AND EXISTS (SELECT 1 FROM admissions a WHERE a.patient_id = p.id AND a.discharged_at IS NULL
              AND a.cancelled_at IS NULL)
-- when: today
  AND EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ?)
-- when: care
  AND p.id IN (SELECT value FROM json_each(?))
-- end
ORDER BY p.id DESC LIMIT ? OFFSET ?

-- name: reads_directory_page
-- postgres
-- returns: ReadsDirectoryPatient
-- What a patient still owes: the unpaid part of each bill waiting for payment or due, but for the
-- bills of a stay still running (not discharged, cancelled or settled), which wait for its
-- settlement. The bed of the patient's open stay, empty when none.
SELECT p.id, p.code, p.name, p.phone, p.age_years, p.sex,
       COALESCE((SELECT MAX(v.token_date) FROM visits v WHERE v.patient_id = p.id), '') AS last_visit,
       COALESCE((SELECT COALESCE(s.name, '') FROM visits v LEFT JOIN staff s ON s.id = v.doctor_id
                 WHERE v.patient_id = p.id ORDER BY v.id DESC LIMIT 1), '') AS doctor,
       COALESCE((SELECT SUM(i.total_paise - COALESCE((SELECT SUM(y.amount_paise) FROM payments y
                                                 WHERE y.invoice_id = i.id), 0))
                  FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')
                    AND NOT EXISTS (SELECT 1 FROM admissions a WHERE a.id = i.admission_id AND a.discharged_at IS NULL
                      AND a.cancelled_at IS NULL AND a.settled_at IS NULL)), 0) AS dues_paise,
       COALESCE((SELECT b.label || ', ' || w.name FROM admissions a JOIN beds b ON b.id = a.bed_id
                 JOIN wards w ON w.id = b.ward_id
                 WHERE a.patient_id = p.id AND a.discharged_at IS NULL AND a.cancelled_at IS NULL), '') AS bed
FROM patients p
WHERE 1 = 1
-- when: indexed
-- The search index finds the candidates (the bound clinic's only); the search decides.
  AND p.id IN (SELECT sorvantile_patient_candidates('%' || LOWER(?) || '%')
               UNION ALL SELECT t.patient_id FROM visits t WHERE t.token_date = ? AND LOWER(t.token) = LOWER(?))
-- when: search
-- Both sides lower-cased by the database itself, so that either edition finds the same patients.
  AND (LOWER(p.name) LIKE LOWER(?) OR LOWER(p.phone) LIKE LOWER(?) OR LOWER(p.code) LIKE LOWER(?)
       OR EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ? AND LOWER(t.token) = LOWER(?)))
-- when: dues
  AND EXISTS (SELECT 1 FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')
              AND NOT EXISTS (SELECT 1 FROM admissions a WHERE a.id = i.admission_id AND a.discharged_at IS NULL
                  AND a.cancelled_at IS NULL AND a.settled_at IS NULL))
-- when: in_bed
  AND EXISTS (SELECT 1 FROM admissions a WHERE a.patient_id = p.id AND a.discharged_at IS NULL
              AND a.cancelled_at IS NULL)
-- when: today
  AND EXISTS (SELECT 1 FROM visits t WHERE t.patient_id = p.id AND t.token_date = ?)
-- when: care
  AND p.id IN (SELECT value::bigint FROM json_array_elements_text(?::json))
-- end
ORDER BY p.id DESC LIMIT ? OFFSET ?

-- name: reads_patient_totals
-- returns: ReadsPatientTotals
SELECT (SELECT COUNT(*) FROM visits WHERE patient_id = p.id) AS visits,
       COALESCE((SELECT SUM(total_paise) FROM invoices WHERE patient_id = p.id AND status = 'paid'), 0)
         AS lifetime_billed_paise,
       COALESCE((SELECT SUM(i.total_paise - COALESCE((SELECT SUM(y.amount_paise) FROM payments y
                                                 WHERE y.invoice_id = i.id), 0))
                  FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')
                    AND NOT EXISTS (SELECT 1 FROM admissions a WHERE a.id = i.admission_id AND a.discharged_at IS NULL
                      AND a.cancelled_at IS NULL AND a.settled_at IS NULL)), 0) AS dues_paise
FROM patients p WHERE p.id = ?

-- name: reads_patient_timeline
-- returns: ReadsTimelineRow
-- Every kind in one query, newest day first; within a visit in the order the work happened.
SELECT kind, day, visit_id, title, detail, flag, order_id, invoice_id, study_id, reports, admission_id FROM (
  SELECT 'consultation' AS kind, 1 AS tier, c.id AS seq, v.token_date AS day, v.id AS visit_id,
         COALESCE(s.name, 'Consultation') AS title, c.diagnosis AS detail, '' AS flag, 0 AS order_id,
         0 AS invoice_id, 0 AS study_id, 0 AS reports, 0 AS admission_id
  FROM consultations c JOIN visits v ON v.id = c.visit_id LEFT JOIN staff s ON s.id = c.doctor_id
  WHERE v.patient_id = ?
  UNION ALL
  SELECT o.kind, 2, o.id, v.token_date, v.id, o.description, CASE WHEN o.kind = 'procedure' THEN o.notes ELSE '' END,
         '', o.id, 0, 0, (SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id), 0
  FROM orders o JOIN visits v ON v.id = o.visit_id
  WHERE v.patient_id = ? AND o.kind IN ('lab', 'procedure') AND o.status = 'completed'
  UNION ALL
  SELECT 'prescription', 3, v.id, v.token_date, v.id, COALESCE(MAX(COALESCE(ps.name, ds.name)), 'Prescription'), '',
         '', 0, 0, 0, 0, 0
  FROM prescriptions pr JOIN visits v ON v.id = pr.visit_id LEFT JOIN staff ps ON ps.id = pr.prescribed_by
  LEFT JOIN staff ds ON ds.id = v.doctor_id
  WHERE v.patient_id = ? GROUP BY v.id, v.token_date
  UNION ALL
  SELECT 'bill', 4, i.id, v.token_date, v.id, i.number, CAST(i.total_paise AS TEXT), i.status, 0, i.id, 0, 0, 0
  FROM invoices i JOIN visits v ON v.id = i.visit_id WHERE v.patient_id = ?
  UNION ALL
  SELECT 'radiology', 2, r.id, v.token_date, v.id, r.description,
         CASE WHEN r.status = 'reported' THEN r.impression ELSE 'Read by the ordering doctor' END, r.status, 0, 0, r.id,
         (SELECT COUNT(*) FROM radiology_files f WHERE f.study_id = r.id), 0
  FROM radiology_studies r JOIN visits v ON v.id = r.visit_id
  WHERE r.patient_id = ? AND r.status IN ('reported', 'done')
  UNION ALL
  SELECT 'stay', 0, a.id, v.token_date, v.id, a.number, b.label || ', ' || w.name || ' · ' || COALESCE(s.name, ''),
         CASE WHEN a.cancelled_at IS NOT NULL THEN 'cancelled' WHEN a.discharged_at IS NOT NULL THEN a.discharge_kind
              ELSE 'in_bed' END,
         0, 0, 0, 0, a.id
  FROM admissions a JOIN visits v ON v.id = a.visit_id JOIN beds b ON b.id = a.bed_id JOIN wards w ON w.id = b.ward_id
  LEFT JOIN staff s ON s.id = a.consultant_id
  WHERE a.patient_id = ?
) t ORDER BY day DESC, visit_id DESC, tier, seq LIMIT 100

-- name: reads_lab_values_of_orders
-- sqlite
-- returns: ReadsLabValue
-- The orders are a JSON array of ids.
SELECT r.order_id, x.analyte, x.value_num, x.value_text, x.flag
FROM lab_results r JOIN lab_result_values x ON x.lab_result_id = r.id
WHERE r.order_id IN (SELECT value FROM json_each(?))
ORDER BY r.order_id, x.sort_order, x.id
-- name: reads_lab_values_of_orders
-- postgres
-- returns: ReadsLabValue
SELECT r.order_id, x.analyte, x.value_num, x.value_text, x.flag
FROM lab_results r JOIN lab_result_values x ON x.lab_result_id = r.id
WHERE r.order_id IN (SELECT value::bigint FROM json_array_elements_text(?::json))
ORDER BY r.order_id, x.sort_order, x.id

-- name: reads_drugs_of_visits
-- sqlite
-- returns: ReadsPrescribedDrug
-- The visits are a JSON array of ids.
SELECT visit_id, drug, dose FROM prescriptions WHERE visit_id IN (SELECT value FROM json_each(?))
ORDER BY visit_id, sort_order, id
-- name: reads_drugs_of_visits
-- postgres
-- returns: ReadsPrescribedDrug
SELECT visit_id, drug, dose FROM prescriptions
WHERE visit_id IN (SELECT value::bigint FROM json_array_elements_text(?::json))
ORDER BY visit_id, sort_order, id

-- name: reads_trends
-- returns: ReadsTrendRow
SELECT x.analyte, v.token_date AS day, x.value_num, x.flag
FROM lab_result_values x JOIN lab_results r ON r.id = x.lab_result_id JOIN orders o ON o.id = r.order_id
JOIN visits v ON v.id = o.visit_id
WHERE v.patient_id = ? AND x.value_num IS NOT NULL
ORDER BY v.token_date, o.id, x.sort_order, x.id

-- name: reads_past_diagnoses
-- returns: ReadsDiagnosis
SELECT c.diagnosis, v.token_date AS day FROM consultations c JOIN visits v ON v.id = c.visit_id
WHERE v.patient_id = ? AND TRIM(c.diagnosis) <> '' ORDER BY v.token_date DESC, c.id DESC LIMIT 200

-- name: reads_past_drugs
-- returns: ReadsPastDrug
SELECT pr.drug, pr.dose, pr.frequency, pr.days, pr.instructions, COALESCE(s.name, '') AS prescriber,
       v.token_date AS day
FROM prescriptions pr JOIN visits v ON v.id = pr.visit_id LEFT JOIN staff s ON s.id = pr.prescribed_by
WHERE v.patient_id = ? AND TRIM(pr.drug) <> ''
ORDER BY v.token_date DESC, pr.id DESC LIMIT 200

-- name: reads_visit_head
-- returns: ReadsVisitHead
SELECT v.id AS visit_id, v.token, v.kind, v.reason, v.status, p.id AS patient_id, p.code, p.name, p.phone,
       p.age_years, p.sex, p.blood_group, p.allergies, p.conditions, p.created_at
FROM visits v JOIN patients p ON p.id = v.patient_id WHERE v.id = ?

-- name: reads_visit_counts
-- returns: ReadsVisitCounts
SELECT (SELECT COUNT(*) FROM visits WHERE patient_id = ?) AS visit_count,
       COALESCE((SELECT MAX(token_date) FROM visits WHERE patient_id = ? AND id <> ?), '') AS last_visit

-- name: reads_visit_vitals
-- returns: VitalsRow
SELECT bp_systolic AS systolic, bp_diastolic AS diastolic, pulse, temp_f, spo2, weight_kg, height_cm,
       head_circumference_cm
FROM vitals WHERE visit_id = ? ORDER BY id DESC LIMIT 1

-- name: reads_visit_consultation
-- returns: ConsultationRow
SELECT complaint, examination, diagnosis, icd_code, advice, review_on, COALESCE(refer_to, 0) AS refer_to
FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1

-- name: reads_visit_prescription
-- returns: ReadsPrescriptionLine
SELECT drug, dose, frequency, COALESCE(days, 0) AS days, instructions FROM prescriptions WHERE visit_id = ?
ORDER BY sort_order, id

-- name: reads_visit_advice
-- returns: ReadsAdvisedLine
SELECT COALESCE(rate_item_id, 0) AS rate_item_id, text FROM advised_outside WHERE visit_id = ? ORDER BY id

-- name: reads_visit_orders
-- returns: ReadsVisitOrder
SELECT id AS order_id, visit_id, description, status, ordered_at FROM orders WHERE visit_id = ? ORDER BY id

-- name: reads_recent_results
-- returns: ReadsRecentResult
SELECT o.id AS order_id, o.visit_id, p.id AS patient_id, p.name AS patient_name, o.description AS test,
       v.token_date AS completed_at
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
WHERE v.patient_id = ? AND o.kind = 'lab' AND o.status = 'completed'
ORDER BY o.completed_at IS NULL, o.completed_at DESC, o.id DESC LIMIT 5

-- name: reads_bill_holder
-- returns: ReadsBillHolder
SELECT patient_id, till FROM invoices WHERE id = ?

-- name: reads_invoice_head
-- returns: ReadsInvoiceHead
SELECT i.visit_id, i.status, p.id AS patient_id, p.name AS patient_name, p.age_years, p.sex,
       COALESCE(v.token, '') AS token, COALESCE(c.name, '') AS ordered_by,
       (SELECT COALESCE(SUM(amount_paise), 0) FROM refunds WHERE invoice_id = i.id) AS refunded_paise,
       i.suggested_discount_paise AS suggested_paise, i.suggested_by, COALESCE(g.name, '') AS suggester,
       i.suggested_reason,
       (SELECT CASE WHEN MIN(y.mode) <> MAX(y.mode) THEN 'split' ELSE COALESCE(MIN(y.mode), '') END
        FROM payments y WHERE y.invoice_id = i.id) AS paid_mode
FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id
LEFT JOIN staff c ON c.id = i.created_by LEFT JOIN staff g ON g.id = i.suggested_by
WHERE i.id = ?

-- name: reads_invoice_line_routes
-- returns: ReadsLineRoute
-- Where each line's work goes once paid: by the kind of an order made from it.
SELECT l.description, l.package_id, (SELECT MIN(o.kind) FROM orders o WHERE o.invoice_item_id = l.id) AS order_kind,
       (SELECT COUNT(*) FROM radiology_studies r WHERE r.invoice_item_id = l.id) AS studies
FROM invoice_items l WHERE l.invoice_id = ? ORDER BY l.id

-- name: reads_visit_paid_lines
-- returns: PaidLine
SELECT l.id, l.description, l.amount_paise FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id
WHERE i.visit_id = ? AND i.status = 'paid' ORDER BY i.id, l.id

-- name: reads_lab_order_head
-- returns: ReadsLabOrderHead
SELECT o.id AS order_id, o.visit_id, COALESCE(v.token, '') AS token, p.name AS patient_name, p.age_years, p.sex,
       o.description AS test, COALESCE(s.name, '') AS doctor, o.ordered_at,
       COALESCE(r.result_type, 'number') AS result_type, COALESCE(r.unit, '') AS unit, r.ref_low, r.ref_high,
       COALESCE(l.amount_paise, 0) AS paid_paise, COALESCE(i.number, '') AS receipt
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff s ON s.id = o.ordered_by LEFT JOIN rate_items r ON r.id = o.rate_item_id
LEFT JOIN invoice_items l ON l.id = o.invoice_item_id LEFT JOIN invoices i ON i.id = l.invoice_id
WHERE o.id = ?

-- name: reads_lab_order_values
-- returns: ReadsEnteredValue
SELECT x.analyte, x.value_num AS value, x.value_text AS text, x.unit, x.ref_low, x.ref_high
FROM lab_result_values x JOIN lab_results r ON r.id = x.lab_result_id
WHERE r.order_id = ? ORDER BY x.sort_order, x.id

-- name: reads_lab_result_remarks
SELECT remarks FROM lab_results WHERE order_id = ?

-- name: bills_totals
-- returns: BillsTotals
-- The till and the status are '' for all, the pattern '' for no search.
SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN i.status <> 'cancelled' THEN i.total_paise ELSE 0 END), 0) AS sum_paise,
       COALESCE(SUM(rf.paise), 0) AS refunded_paise
FROM invoices i JOIN patients p ON p.id = i.patient_id
LEFT JOIN (SELECT invoice_id, SUM(amount_paise) AS paise FROM refunds GROUP BY invoice_id) rf ON rf.invoice_id = i.id
WHERE i.created_at >= ? AND i.created_at < ? AND (? = '' OR i.till = ?) AND (? = '' OR i.status IN (?, ?))
  AND (? = '' OR LOWER(i.number) LIKE ? ESCAPE '\' OR LOWER(p.name) LIKE ? ESCAPE '\')

-- name: bills_page
-- returns: BillsPageRow
-- A bill paid in several modes shows each once, in the order first paid ("cash + upi"); the
-- collector is the latest payment's.
SELECT i.id AS invoice_id, i.number, i.patient_id, p.name AS patient_name, v.token, i.till, i.status,
       (SELECT GROUP_CONCAT(d.description, ', ') FROM (SELECT description FROM invoice_items
                                                      WHERE invoice_id = i.id ORDER BY id) d) AS items,
       i.discount_paise, i.total_paise,
       (SELECT GROUP_CONCAT(m.mode, ' + ') FROM (SELECT mode FROM payments WHERE invoice_id = i.id
                                                 GROUP BY mode ORDER BY MIN(id)) m) AS mode,
       st.name AS collected_by, i.paid_at, i.created_at,
       COALESCE(rf.paise, 0) AS refunded_paise
FROM invoices i JOIN patients p ON p.id = i.patient_id
LEFT JOIN (SELECT invoice_id, SUM(amount_paise) AS paise FROM refunds GROUP BY invoice_id) rf ON rf.invoice_id = i.id
LEFT JOIN visits v ON v.id = i.visit_id
LEFT JOIN payments lp ON lp.id = (SELECT MAX(y.id) FROM payments y WHERE y.invoice_id = i.id)
LEFT JOIN staff st ON st.id = lp.collected_by
WHERE i.created_at >= ? AND i.created_at < ? AND (? = '' OR i.till = ?) AND (? = '' OR i.status IN (?, ?))
  AND (? = '' OR LOWER(i.number) LIKE ? ESCAPE '\' OR LOWER(p.name) LIKE ? ESCAPE '\')
ORDER BY i.id DESC LIMIT ? OFFSET ?

-- name: bills_credit_notes
-- returns: BillsCreditNote
SELECT r.invoice_id, r.number, i.number AS invoice_number, p.name AS patient_name, r.till, r.amount_paise, r.mode,
       r.reason, s.name AS given_by, r.created_at
FROM refunds r JOIN invoices i ON i.id = r.invoice_id JOIN patients p ON p.id = i.patient_id
LEFT JOIN staff s ON s.id = r.given_by
WHERE r.created_at >= ? AND r.created_at < ? ORDER BY r.id

-- name: viewer_lab_head
-- returns: ViewerLabHead
SELECT v.patient_id, p.name AS patient_name, p.code AS patient_code, p.age_years, p.sex, o.description AS title,
       o.status, CAST(o.ordered_at AS TEXT) AS ordered_at, CAST(o.completed_at AS TEXT) AS completed_at,
       o.rate_item_id, COALESCE(ob.name, '') AS ordered_by, COALESCE(cb.name, '') AS completer, r.id AS result_id,
       COALESCE(r.remarks, '') AS remarks, COALESCE(eb.name, '') AS enterer, COALESCE(sb.name, '') AS signer,
       COALESCE(r.mock, 0) AS mock
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff ob ON ob.id = o.ordered_by LEFT JOIN staff cb ON cb.id = o.completed_by
LEFT JOIN lab_results r ON r.order_id = o.id LEFT JOIN staff eb ON eb.id = r.entered_by
LEFT JOIN staff sb ON sb.id = r.signed_by
WHERE o.id = ? AND o.kind = 'lab'

-- name: viewer_lab_values
-- returns: ViewValue
-- The comparison with the previous report is added after.
SELECT analyte, value_num AS value, value_text AS text, unit, ref_low, ref_high, flag, NULL AS previous,
       '' AS previous_text, '' AS trend, original
FROM lab_result_values WHERE lab_result_id = ? ORDER BY sort_order, id

-- name: viewer_previous_lab
-- The same test: the same rate item, or a test off the rate card by the same description.
SELECT o.id FROM orders o JOIN visits v ON v.id = o.visit_id
WHERE v.patient_id = ? AND o.kind = 'lab' AND o.status = 'completed' AND o.id < ?
  AND (o.rate_item_id = ? OR (o.rate_item_id IS NULL AND o.description = ?))
ORDER BY o.id DESC LIMIT 1

-- name: viewer_patient_reach
-- returns: ViewerReach
SELECT CASE WHEN whatsapp_consent_at IS NULL THEN 0 ELSE 1 END AS consent, COALESCE(phone, '') AS phone
FROM patients WHERE id = ?

-- name: audit_gate_exemptions
-- returns: ExemptionRow
-- Work started before payment, newest first, with what the visit was billed and has paid.
SELECT g.visit_id, g.created_at AS at, g.reason, g.note, COALESCE(s.name, 'the system') AS authoriser,
       p.name AS patient, COALESCE(v.token, '') AS token, COALESCE(o.description, '') AS item, 1 AS count,
       COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.visit_id = g.visit_id AND i.status <> 'cancelled'), 0)
         AS billed_paise,
       COALESCE((SELECT SUM(y.amount_paise) FROM payments y JOIN invoices i ON i.id = y.invoice_id
                 WHERE i.visit_id = g.visit_id AND i.status <> 'cancelled'), 0) AS paid_paise
FROM gate_exemptions g JOIN visits v ON v.id = g.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff s ON s.id = g.authorised_by LEFT JOIN orders o ON o.id = g.order_id
WHERE g.reason <> 'inpatient'
ORDER BY g.created_at DESC, g.id DESC LIMIT 200

-- name: audit_stay_exemptions
-- returns: ExemptionRow
-- A stay's exemptions as one line per visit, from its earliest, with the note written then.
SELECT g.visit_id, MIN(g.created_at) AS at, 'inpatient' AS reason,
       (SELECT e.note FROM gate_exemptions e WHERE e.visit_id = g.visit_id AND e.reason = 'inpatient'
        ORDER BY e.created_at, e.id LIMIT 1) AS note,
       'the ward' AS authoriser, p.name AS patient, COALESCE(a.number, '') AS token, '' AS item, COUNT(*) AS count,
       COALESCE((SELECT SUM(i.total_paise) FROM invoices i WHERE i.visit_id = g.visit_id AND i.status <> 'cancelled'), 0)
         AS billed_paise,
       COALESCE((SELECT SUM(y.amount_paise) FROM payments y JOIN invoices i ON i.id = y.invoice_id
                 WHERE i.visit_id = g.visit_id AND i.status <> 'cancelled'), 0) AS paid_paise
FROM gate_exemptions g JOIN visits v ON v.id = g.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN admissions a ON a.visit_id = g.visit_id
WHERE g.reason = 'inpatient'
GROUP BY g.visit_id, p.name, a.number
ORDER BY MIN(g.created_at) DESC LIMIT 200
