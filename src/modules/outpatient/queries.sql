-- The outpatient statements: the consultation and its prescription, result entry and sign-off,
-- vitals, the work queues, casualty, certificates and saved prescriptions.

-- name: outpatient_lock_visit
SELECT id FROM visits WHERE id = ? FOR UPDATE

-- name: outpatient_open_bill_of_visit
SELECT id FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due') ORDER BY id LIMIT 1

-- name: prescription_handed_or_held
SELECT p.id FROM prescriptions p WHERE p.visit_id = ?
  AND (EXISTS (SELECT 1 FROM dispenses d WHERE d.prescription_id = p.id)
       OR EXISTS (SELECT 1 FROM pharmacy_holds h JOIN invoices i ON i.id = h.invoice_id
                  WHERE h.prescription_id = p.id AND h.handed_at IS NULL AND i.status <> 'cancelled'))

-- name: prescription_line
-- returns: ConsultRxLine
SELECT drug, dose, frequency, instructions, days, sort_order FROM prescriptions WHERE id = ?

-- The kept lines are a JSON array of ids.
-- name: prescription_release_holds
-- sqlite
UPDATE pharmacy_holds SET prescription_id = NULL WHERE prescription_id IN (
  SELECT id FROM prescriptions WHERE visit_id = ? AND id NOT IN (SELECT value FROM json_each(?)))

-- name: prescription_release_holds
-- postgres
UPDATE pharmacy_holds SET prescription_id = NULL WHERE prescription_id IN (
  SELECT id FROM prescriptions WHERE visit_id = ?
    AND id NOT IN (SELECT value::bigint FROM json_array_elements_text(?::json)))

-- name: prescription_clear_lines
-- sqlite
DELETE FROM prescriptions WHERE visit_id = ? AND id NOT IN (SELECT value FROM json_each(?))

-- name: prescription_clear_lines
-- postgres
DELETE FROM prescriptions WHERE visit_id = ? AND id NOT IN (SELECT value::bigint FROM json_array_elements_text(?::json))

-- name: prescription_insert_line
INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, instructions, prescribed_by, sort_order)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: consult_visit
-- returns: ConsultVisit
SELECT patient_id, kind, token_date FROM visits WHERE id = ?

-- name: consult_referral_doctors
SELECT COUNT(*) FROM staff WHERE id = ? AND active = 1 AND (role = 'doctor' OR practises = 1)

-- name: consult_of_visit
SELECT id FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1

-- name: consult_insert
INSERT INTO consultations (visit_id, doctor_id, complaint, examination, diagnosis, icd_code, advice, review_on,
                           refer_to, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: consult_update
UPDATE consultations SET complaint = ?, examination = ?, diagnosis = ?, icd_code = ?, advice = ?, review_on = ?,
                         refer_to = ?, updated_at = ?
WHERE id = ?

-- name: consult_clear_advice
DELETE FROM advised_outside WHERE visit_id = ?

-- name: consult_rate_item_name
SELECT name FROM rate_items WHERE id = ?

-- name: consult_insert_advice
INSERT INTO advised_outside (visit_id, rate_item_id, text, advised_by) VALUES (?, ?, ?, ?)

-- name: consult_visit_in_service
UPDATE visits SET status = 'in_service', updated_at = ? WHERE id = ?

-- name: consult_suggest_discount
UPDATE invoices SET suggested_discount_paise = CASE WHEN ? < subtotal_paise THEN ? ELSE subtotal_paise END,
                    suggested_by = ?, suggested_reason = ?
WHERE id = ?

-- name: consult_call_in
UPDATE visits SET status = 'with_doctor', called_at = ?, updated_at = ?
WHERE id = ? AND status IN ('registered', 'waiting')

-- name: consult_visit_status
SELECT status FROM visits WHERE id = ?

-- Only a visit still open is closed: a cancel or close in between is left as it is.
-- name: consult_close_visit
UPDATE visits SET status = 'closed', closed_at = ?, updated_at = ?
WHERE id = ? AND status NOT IN ('closed', 'cancelled')

-- The limits are read as text: a stored limit that is not a number is no limit.
-- name: result_order_work
-- returns: ResultOrderWork
SELECT o.kind, o.visit_id, COALESCE(o.ordered_by, 0) AS ordered_by, o.description,
       CAST(r.panic_low AS TEXT) AS panic_low, CAST(r.panic_high AS TEXT) AS panic_high
FROM orders o LEFT JOIN rate_items r ON r.id = o.rate_item_id WHERE o.id = ?

-- name: result_critical_calls
SELECT COUNT(*) FROM critical_calls WHERE order_id = ?

-- name: result_insert_critical_call
INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by, told_at) VALUES (?, ?, ?, ?, ?, ?)

-- name: result_complete_order
UPDATE orders SET status = ?, completed_at = ?, completed_by = ?, notes = ?
WHERE id = ? AND status IN ('in_queue', 'in_progress')

-- name: result_of_order
SELECT id FROM lab_results WHERE order_id = ?

-- name: result_insert
INSERT INTO lab_results (order_id, number, remarks, entered_by, completed_at, verified_at, mock)
VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: result_update
UPDATE lab_results SET remarks = ?, entered_by = ?, mock = ?, completed_at = ?, verified_at = ? WHERE id = ?

-- name: result_clear_values
DELETE FROM lab_result_values WHERE lab_result_id = ?

-- name: result_insert_value
INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, unit, ref_low, ref_high, flag,
                               sort_order, original)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- The newest finished orders first, then each one's values in their order; an order without
-- values still comes once.
-- name: result_recent
-- returns: ResultRecentRow
SELECT t.id AS order_id, t.visit_id, t.patient_id, t.name AS patient_name, t.description AS test, t.done_at,
       t.reports AS report_count, x.analyte,
       CASE WHEN x.value_num IS NULL THEN x.value_text ELSE CAST(x.value_num AS TEXT) END AS value, x.flag
FROM (SELECT o.id, o.visit_id, v.patient_id, p.name, o.description, r.id AS result_id,
             CAST(COALESCE(r.completed_at, o.completed_at) AS TEXT) AS done_at, o.completed_at AS sort_at,
             (SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id) AS reports
      FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
      LEFT JOIN lab_results r ON r.order_id = o.id
      WHERE o.ordered_by = ? AND o.kind = 'lab' AND o.status = 'completed'
      ORDER BY o.completed_at IS NULL, o.completed_at DESC, o.id DESC LIMIT ?) t
LEFT JOIN lab_result_values x ON x.lab_result_id = t.result_id
ORDER BY t.sort_at IS NULL, t.sort_at DESC, t.id DESC, x.sort_order, x.id

-- name: result_recent_studies
-- returns: ResultRecentStudyRow
SELECT r.id AS study_id, r.visit_id, r.patient_id, p.name AS patient_name, r.description AS test,
       CASE WHEN r.status = 'reported' THEN r.impression ELSE 'Film back with you to read' END AS summary,
       CAST(COALESCE(r.reported_at, r.taken_at, r.created_at) AS TEXT) AS done_at,
       (SELECT COUNT(*) FROM radiology_files f WHERE f.study_id = r.id) AS report_count
FROM radiology_studies r JOIN patients p ON p.id = r.patient_id
WHERE r.ordered_by = ? AND r.status IN ('reported', 'done')
ORDER BY COALESCE(r.reported_at, r.taken_at, r.created_at) DESC, r.id DESC LIMIT ?

-- name: signoff_to_sign
-- returns: SignOffRow
SELECT r.id AS result_id, r.order_id, r.number, p.name AS patient, p.age_years, p.sex, o.description AS test,
       COALESCE(s.name, '') AS entered_by, CAST(r.verified_at AS TEXT) AS verified_at,
       CASE WHEN EXISTS (SELECT 1 FROM critical_calls c WHERE c.order_id = o.id) THEN 1 ELSE 0 END AS critical,
       x.analyte, x.value_num, x.value_text, x.unit, x.flag
FROM lab_results r JOIN orders o ON o.id = r.order_id JOIN visits v ON v.id = o.visit_id
JOIN patients p ON p.id = v.patient_id LEFT JOIN staff s ON s.id = r.entered_by
LEFT JOIN lab_result_values x ON x.lab_result_id = r.id
WHERE r.verified_at IS NOT NULL AND r.signed_at IS NULL AND o.status = 'in_progress'
ORDER BY r.verified_at, r.id, x.sort_order, x.id

-- name: signoff_signs_lab_reports
SELECT signs_lab_reports FROM staff WHERE id = ?

-- name: signoff_lock_report
-- returns: SignOffOrder
SELECT o.id AS order_id, o.visit_id, COALESCE(o.ordered_by, 0) AS ordered_by, o.description
FROM lab_results r JOIN orders o ON o.id = r.order_id
WHERE r.id = ? AND r.verified_at IS NOT NULL AND r.signed_at IS NULL AND o.status = 'in_progress' FOR UPDATE

-- name: signoff_sign_report
UPDATE lab_results SET signed_by = ?, signed_at = ? WHERE id = ? AND signed_at IS NULL

-- name: signoff_complete_order
UPDATE orders SET status = 'completed', completed_at = ? WHERE id = ? AND status = 'in_progress'

-- name: vitals_insert
INSERT INTO vitals (visit_id, bp_systolic, bp_diastolic, pulse, temp_f, spo2, weight_kg, height_cm,
                    head_circumference_cm, resp_rate, avpu, on_oxygen, pain, recorded_by, recorded_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- An outpatient needs one set on the day of the visit; a patient in a bed one every day.
-- name: vitals_pending
-- returns: VitalsPendingRow
SELECT v.id AS visit_id, COALESCE(v.token, '') AS token, p.name AS patient_name, p.age_years, p.sex, p.allergies,
       v.reason, COALESCE(d.name, '') AS doctor, v.status, v.arrived_at
FROM visits v JOIN patients p ON p.id = v.patient_id LEFT JOIN staff d ON d.id = v.doctor_id
WHERE (v.token_date = ? OR v.kind = 'ip') AND v.status NOT IN ('closed', 'cancelled')
  AND NOT EXISTS (SELECT 1 FROM vitals t WHERE t.visit_id = v.id AND t.recorded_at >= ?)
ORDER BY v.arrived_at, v.id

-- name: order_queue
-- returns: QueueWorkRow
SELECT o.id AS order_id, o.visit_id, COALESCE(v.token, '') AS token, p.name AS patient_name, p.age_years, p.sex,
       o.description, COALESCE(s.name, '') AS doctor, o.status, o.notes,
       (SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id) AS report_count, o.ordered_at,
       p.allergies, COALESCE(r.result_type, 'none') AS result_type, COALESCE(r.unit, '') AS unit, r.ref_low,
       r.ref_high, COALESCE(ls.number, '') AS sample_number
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff s ON s.id = o.ordered_by
LEFT JOIN rate_items r ON r.id = o.rate_item_id
LEFT JOIN lab_samples ls ON ls.id = o.sample_id
WHERE o.kind = ? AND o.status IN ('in_queue', 'in_progress')
-- A tube on its way from a patient's home is not at the bench yet.
  AND (o.sample_id IS NULL OR ls.status = 'received')
-- A released result waiting for the pathologist is done at the bench.
  AND NOT EXISTS (SELECT 1 FROM lab_results lr WHERE lr.order_id = o.id AND lr.verified_at IS NOT NULL)
ORDER BY o.released_at, o.id

-- name: order_sent_for_tests
-- returns: QueueSentRow
SELECT o.id AS order_id, o.visit_id, COALESCE(v.token, '') AS token, p.name AS patient_name, o.description,
       o.status, o.ordered_at
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
WHERE o.ordered_by = ? AND o.status IN ('pending_payment', 'in_queue', 'in_progress')
ORDER BY o.id DESC LIMIT 10

-- Written out so that both databases put an order never stamped as completed last.
-- name: order_completed
-- returns: QueueDoneRow
SELECT o.id AS order_id, o.visit_id, COALESCE(v.token, '') AS token, p.name AS patient_name, p.age_years, p.sex,
       o.description, COALESCE(s.name, '') AS doctor, o.status, o.notes,
       (SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id) AS report_count,
       COALESCE(o.completed_at, o.ordered_at) AS ordered_at, COALESCE(c.name, '') AS completed_by
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff s ON s.id = o.ordered_by
LEFT JOIN staff c ON c.id = o.completed_by WHERE o.kind = ? AND o.status = 'completed'
ORDER BY CASE WHEN o.completed_at IS NULL THEN 1 ELSE 0 END, o.completed_at DESC, o.id DESC LIMIT ?

-- The orders are a JSON array of ids.
-- name: order_result_values
-- sqlite
-- returns: QueueValueRow
SELECT r.order_id, x.analyte,
       CASE WHEN x.value_num IS NULL THEN x.value_text ELSE CAST(x.value_num AS TEXT) END AS value
FROM lab_results r JOIN lab_result_values x ON x.lab_result_id = r.id
WHERE r.order_id IN (SELECT value FROM json_each(?)) ORDER BY r.order_id, r.id, x.id

-- name: order_result_values
-- postgres
-- returns: QueueValueRow
SELECT r.order_id, x.analyte,
       CASE WHEN x.value_num IS NULL THEN x.value_text ELSE CAST(x.value_num AS TEXT) END AS value
FROM lab_results r JOIN lab_result_values x ON x.lab_result_id = r.id
WHERE r.order_id IN (SELECT value::bigint FROM json_array_elements_text(?::json)) ORDER BY r.order_id, r.id, x.id

-- name: order_kind
SELECT kind FROM orders WHERE id = ?

-- name: order_start
UPDATE orders SET status = 'in_progress', started_at = ? WHERE id = ? AND status = 'in_queue'

-- name: casualty_first_bill
SELECT id FROM invoices WHERE visit_id = ? ORDER BY id LIMIT 1

-- name: casualty_visit
-- returns: CasualtyVisitRow
SELECT patient_id, kind FROM visits WHERE id = ?

-- The unique visit makes a second opening, also one racing this one, change nothing.
-- name: casualty_open
INSERT INTO casualty_cases (visit_id, case_type, brought_by, attending_doctor, is_mlc, arrived_at, created_at,
                            updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (visit_id) DO NOTHING

-- name: casualty_lock_case
SELECT id FROM casualty_cases WHERE visit_id = ? FOR UPDATE

-- name: casualty_attendance_rate
SELECT id FROM rate_items WHERE code = ? AND active = 1

-- name: casualty_case
-- returns: CasualtyCaseRow
SELECT c.id, c.visit_id, v.patient_id, p.name AS patient_name, v.token, c.case_type, c.brought_by,
       c.attending_doctor, c.assisting_nurse, c.on_arrival, c.treatment, c.outcome, c.is_mlc, c.police_station,
       c.mlc_number, c.mlc_intimated_at, c.arrived_at, c.discharged_at, c.closed_at
FROM casualty_cases c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id
WHERE c.visit_id = ?

-- name: casualty_type_and_closed
-- returns: CasualtyStateRow
SELECT case_type, closed_at FROM casualty_cases WHERE visit_id = ?

-- name: casualty_staff_exists
SELECT id FROM staff WHERE id = ?

-- The first intimation time is kept: saying it again, or taking it back, never moves it.
-- name: casualty_update
UPDATE casualty_cases SET case_type = ?, brought_by = ?, on_arrival = ?, treatment = ?, outcome = ?,
                          police_station = ?, mlc_number = ?, assisting_nurse = ?, is_mlc = ?,
                          mlc_intimated_at = COALESCE(mlc_intimated_at, ?), updated_at = ?
WHERE visit_id = ? AND closed_at IS NULL

-- name: casualty_package_lines
-- returns: CasualtyPackageLine
SELECT i.rate_item_id, i.default_qty AS qty FROM package_items i
JOIN packages k ON k.id = i.package_id JOIN rate_items r ON r.id = i.rate_item_id
WHERE k.id = ? AND k.kind = 'casualty' AND k.active = 1 AND r.active = 1
ORDER BY i.sort_order, i.id

-- name: casualty_lock_for_close
-- returns: CasualtyClosingRow
SELECT is_mlc, police_station, mlc_number, mlc_intimated_at, closed_at FROM casualty_cases
WHERE visit_id = ? FOR UPDATE

-- name: casualty_close
UPDATE casualty_cases SET outcome = ?, discharged_at = ?, closed_at = ?, closed_by = ?, updated_at = ?
WHERE visit_id = ? AND closed_at IS NULL

-- name: casualty_stock_lines
-- returns: CasualtyStockLine
SELECT description, qty FROM invoice_items WHERE invoice_id = ? AND category IN ('consumable', 'medicine')
ORDER BY id

-- name: casualty_shelf_medicine
SELECT id FROM medicines WHERE active = 1 AND LOWER(name) = LOWER(?) ORDER BY id LIMIT 1

-- name: casualty_open_cases
-- returns: CasualtyOpenRow
SELECT c.visit_id, p.name AS patient_name, v.token, c.case_type, c.is_mlc, c.arrived_at
FROM casualty_cases c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id
WHERE c.closed_at IS NULL
ORDER BY c.arrived_at DESC, c.id DESC

-- name: casualty_waiting
-- returns: CasualtyArrivalRow
SELECT v.id AS visit_id, p.name AS patient_name, v.token, v.arrived_at, p.age_years, p.sex, v.reason
FROM visits v JOIN patients p ON p.id = v.patient_id
WHERE v.kind = 'casualty' AND v.status NOT IN ('closed', 'cancelled')
  AND NOT EXISTS (SELECT 1 FROM casualty_cases c WHERE c.visit_id = v.id)
ORDER BY v.arrived_at, v.id

-- name: casualty_packages
-- returns: CasualtyPackage
SELECT k.id, k.code, k.name, COUNT(i.id) AS lines, SUM(i.default_qty * r.rate_paise) AS indicative_total_paise
FROM packages k JOIN package_items i ON i.package_id = k.id
JOIN rate_items r ON r.id = i.rate_item_id AND r.active = 1
WHERE k.kind = 'casualty' AND k.active = 1 GROUP BY k.id, k.code, k.name
ORDER BY k.name, k.id

-- name: casualty_sheet_people
-- returns: CasualtySheetPeople
SELECT p.code AS patient_code, p.age_years, p.sex, COALESCE(d.name, '') AS doctor, COALESCE(n.name, '') AS nurse
FROM casualty_cases c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff d ON d.id = c.attending_doctor LEFT JOIN staff n ON n.id = c.assisting_nurse
WHERE c.visit_id = ?

-- name: certificate_visit
-- returns: CertificateVisitRow
SELECT v.patient_id, p.name, p.sex, p.age_years, v.token_date, COALESCE(r.name, '') AS referrer
FROM visits v JOIN patients p ON p.id = v.patient_id
LEFT JOIN referrers r ON r.id = p.referrer_id AND r.kind = 'doctor' WHERE v.id = ?

-- name: certificate_count_of_year
SELECT COUNT(*) FROM certificates WHERE number LIKE ?

-- name: certificate_insert
INSERT INTO certificates (number, visit_id, patient_id, doctor_id, kind, diagnosis, rest_from, rest_until, activity,
                          remarks, body)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: certificate_list
-- returns: Certificate
SELECT c.id, c.number, c.visit_id, c.patient_id, c.doctor_id, c.kind, c.diagnosis, c.rest_from, c.rest_until,
       c.activity, c.remarks, c.body, c.issued_at, c.cancelled_at, COALESCE(s.name, '') AS cancelled_by,
       c.cancel_reason
FROM certificates c LEFT JOIN staff s ON s.id = c.cancelled_by WHERE 1 = 1
-- when: by_id
  AND c.id = ?
-- when: by_visit
  AND c.visit_id = ?
-- end
ORDER BY c.id DESC

-- name: certificate_lock
SELECT id FROM certificates WHERE id = ? FOR UPDATE

-- name: certificate_cancel
UPDATE certificates SET cancelled_at = ?, cancelled_by = ?, cancel_reason = ? WHERE id = ?

-- name: certificate_doc_people
-- returns: CertificatePeopleRow
SELECT p.name AS patient_name, p.code AS patient_code, s.id AS doctor_id, s.name AS doctor_name, s.qualifications,
       s.council_reg_no
FROM patients p, staff s WHERE p.id = ? AND s.id = ?

-- name: prescription_file_insert
INSERT INTO prescription_files (visit_id, stored_path, size_bytes, content_hash, saved_by) VALUES (?, ?, ?, ?, ?)

-- name: prescription_file_count
SELECT COUNT(*) FROM prescription_files WHERE visit_id = ?

-- name: prescription_file_nth
SELECT stored_path FROM prescription_files WHERE visit_id = ? ORDER BY id LIMIT 1 OFFSET ?

-- name: prescription_file_latest
SELECT stored_path FROM prescription_files WHERE visit_id = ? ORDER BY id DESC LIMIT 1
