-- The inpatient records' statements: the heading of stay documents and the medicine chart.

-- ---- Stay heading ----

-- name: stay_heading
-- returns: StayHeadingRow
SELECT a.number, p.name AS patient_name, p.code AS patient_code, p.age_years, COALESCE(p.sex, '') AS sex,
       COALESCE(b.label, '') AS bed_label, COALESCE(w.name, '') AS ward_name,
       COALESCE(c.name, '') AS consultant, a.admitted_at, COALESCE(a.from_kind, '') AS from_kind
FROM admissions a
JOIN patients p ON p.id = a.patient_id
LEFT JOIN beds b ON b.id = a.bed_id
LEFT JOIN wards w ON w.id = b.ward_id
LEFT JOIN staff c ON c.id = a.consultant_id
WHERE a.id = ?

-- ---- Medicine chart ----

-- name: med_stay_open
-- returns: MedStayRow
SELECT admitted_at, CASE WHEN discharged_at IS NULL AND cancelled_at IS NULL THEN 1 ELSE 0 END AS open
FROM admissions WHERE id = ?

-- name: med_stay_lock_open
-- Held to the commit, so that a discharge or a cancellation waits for the order being written.
SELECT id FROM admissions WHERE id = ? AND discharged_at IS NULL AND cancelled_at IS NULL FOR UPDATE

-- name: med_orders
-- returns: MedOrderRow
SELECT o.id, COALESCE(o.medicine_id, 0) AS medicine_id, o.drug, o.dose, o.route, o.kind, o.times, o.prn_when,
       o.prn_max_per_day, o.rate, o.instructions, o.starts_at, o.days, COALESCE(ob.name, '') AS ordered_by,
       o.ordered_at, COALESCE(o.replaces_id, 0) AS replaces_id, o.stopped_at, COALESCE(sb.name, '') AS stopped_by,
       o.stop_reason
FROM med_orders o
LEFT JOIN staff ob ON ob.id = o.ordered_by
LEFT JOIN staff sb ON sb.id = o.stopped_by
WHERE o.admission_id = ?
-- when: one
  AND o.id = ?
-- end
ORDER BY o.id

-- name: med_doses_of_stay
-- returns: MarkedDoseRow
SELECT d.id, d.order_id, d.due_at, d.status, d.at, d.note, COALESCE(s.name, '') AS by_name
FROM med_doses d
JOIN med_orders o ON o.id = d.order_id
LEFT JOIN staff s ON s.id = d.given_by
WHERE o.admission_id = ?
ORDER BY d.at, d.id

-- name: med_medicine_count
SELECT COUNT(*) FROM medicines WHERE id = ?

-- name: med_order_insert
INSERT INTO med_orders (admission_id, medicine_id, drug, dose, route, kind, times, prn_when, prn_max_per_day, rate,
                        instructions, starts_at, days, ordered_by, replaces_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: med_order_stop
-- Only an order still running is stopped, so two stops (or a stop and a change) cannot both win.
UPDATE med_orders SET stopped_at = ?, stopped_by = ?, stop_reason = ? WHERE id = ? AND stopped_at IS NULL

-- name: med_order_lock
-- The order of an open stay, held to the commit: marks of one order are counted one after the
-- other, and the stay cannot end under a mark being written.
SELECT o.id FROM med_orders o JOIN admissions a ON a.id = o.admission_id
WHERE o.id = ? AND o.admission_id = ? AND a.discharged_at IS NULL AND a.cancelled_at IS NULL
FOR UPDATE

-- name: med_dose_count
SELECT COUNT(*) FROM med_doses WHERE order_id = ?

-- name: med_dose_given_between
SELECT COUNT(*) FROM med_doses WHERE order_id = ? AND status = 'given' AND at >= ? AND at < ?

-- name: med_dose_insert
INSERT INTO med_doses (order_id, due_at, status, at, note, given_by) VALUES (?, ?, ?, ?, ?, ?)

-- name: med_due_stays
-- returns: DueStayRow
-- Open stays with a scheduled order not stopped; one whose days have run out still counts.
SELECT a.id, COALESCE(b.label, '') AS bed, p.name AS patient
FROM admissions a
JOIN patients p ON p.id = a.patient_id
LEFT JOIN beds b ON b.id = a.bed_id
WHERE a.discharged_at IS NULL AND a.cancelled_at IS NULL
  AND EXISTS (SELECT 1 FROM med_orders o WHERE o.admission_id = a.id AND o.kind = 'scheduled' AND o.stopped_at IS NULL)
ORDER BY a.id

-- name: med_shelf
-- returns: ShelfMedicine
SELECT id, name, generic FROM medicines WHERE active = 1 AND is_consumable = 0 ORDER BY name, id

-- name: med_treatment
-- returns: TreatmentRow
SELECT o.drug, o.dose, o.route, o.kind, o.times, o.prn_when,
       (SELECT COUNT(*) FROM med_doses d WHERE d.order_id = o.id AND d.status = 'given') AS given
FROM med_orders o WHERE o.admission_id = ? ORDER BY o.id

-- ---- Discharge summary ----

-- name: summary_rows
-- returns: SummaryRow
SELECT s.id, s.version, s.status, s.kind, s.diagnosis_admission, s.diagnosis, s.icd_code, s.history, s.course,
       s.investigations, s.treatment, s.procedures, s.condition, s.home_medicines, s.advice, s.review_on,
       s.referred_to, s.death_cause, s.death_at, COALESCE(w.name, '') AS written_by_name, s.updated_at,
       COALESCE(g.name, '') AS signed_by_name, s.signed_at, COALESCE(s.written_by, 0) AS written_by_id,
       COALESCE(s.signed_by, 0) AS signed_by_id
FROM discharge_summaries s
LEFT JOIN staff w ON w.id = s.written_by
LEFT JOIN staff g ON g.id = s.signed_by
WHERE s.admission_id = ?
-- when: current
  AND s.status <> 'replaced'
-- when: version
  AND s.version = ?
-- end
ORDER BY s.version DESC

-- name: summary_versions
-- returns: SummaryVersionRow
SELECT s.version, s.status, COALESCE(g.name, '') AS signed_by, s.signed_at
FROM discharge_summaries s
LEFT JOIN staff g ON g.id = s.signed_by
WHERE s.admission_id = ?
ORDER BY s.version DESC

-- name: summary_state
SELECT status FROM discharge_summaries WHERE admission_id = ? AND status <> 'replaced' ORDER BY version DESC

-- name: summary_stay_lock
-- Held to the commit: two saves or signings of one stay run one after the other, so the second
-- sees the first's version instead of meeting the unique key.
SELECT id FROM admissions WHERE id = ? FOR UPDATE

-- name: summary_current
-- returns: SummaryCurrentRow
SELECT id, version, status FROM discharge_summaries
WHERE admission_id = ? AND status <> 'replaced' ORDER BY version DESC

-- name: summary_update_draft
UPDATE discharge_summaries SET kind = ?, diagnosis_admission = ?, diagnosis = ?, icd_code = ?, history = ?,
       course = ?, investigations = ?, treatment = ?, procedures = ?, condition = ?, home_medicines = ?, advice = ?,
       review_on = ?, referred_to = ?, death_cause = ?, death_at = ?, written_by = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?

-- name: summary_insert_draft
INSERT INTO discharge_summaries (kind, diagnosis_admission, diagnosis, icd_code, history, course, investigations,
                                 treatment, procedures, condition, home_medicines, advice, review_on, referred_to,
                                 death_cause, death_at, written_by, admission_id, version, status)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'draft')

-- name: summary_draft_of_stay
-- returns: SummaryDraftRow
SELECT s.id, s.version, a.visit_id FROM discharge_summaries s JOIN admissions a ON a.id = s.admission_id
WHERE s.admission_id = ? AND s.status = 'draft' ORDER BY s.version DESC

-- name: summary_replace_signed
UPDATE discharge_summaries SET status = 'replaced' WHERE admission_id = ? AND status = 'signed'

-- name: summary_mark_signed
UPDATE discharge_summaries SET status = 'signed', signed_by = ?, signed_at = CURRENT_TIMESTAMP WHERE id = ?

-- name: summary_review_update
UPDATE consultations SET review_on = ? WHERE visit_id = ?

-- name: summary_review_insert
INSERT INTO consultations (visit_id, doctor_id, diagnosis, icd_code, advice, review_on) VALUES (?, ?, ?, ?, ?, ?)

-- name: summary_stay_prefill
-- returns: SummaryStayRow
SELECT a.visit_id, a.reason, a.discharge_kind, a.discharge_note, COALESCE(c.diagnosis, '') AS diagnosis,
       COALESCE(c.icd_code, '') AS icd_code, COALESCE(c.complaint, '') AS complaint,
       COALESCE(c.examination, '') AS examination, COALESCE(c.advice, '') AS advice,
       COALESCE(c.review_on, '') AS review_on
FROM admissions a
LEFT JOIN consultations c ON c.id = (SELECT MAX(c2.id) FROM consultations c2 WHERE c2.visit_id = a.visit_id)
WHERE a.id = ?

-- name: summary_lab_lines
-- returns: SummaryLabRow
SELECT o.description, r.completed_at, COALESCE(v.analyte, '') AS analyte, v.value_num,
       COALESCE(v.value_text, '') AS value_text, COALESCE(v.unit, '') AS unit, COALESCE(v.flag, '') AS flag
FROM orders o
JOIN lab_results r ON r.order_id = o.id
LEFT JOIN lab_result_values v ON v.lab_result_id = r.id
WHERE o.visit_id = ? AND o.kind = 'lab' AND r.completed_at IS NOT NULL
ORDER BY r.completed_at, o.id, v.sort_order, v.id

-- name: summary_scan_lines
-- returns: SummaryScanRow
SELECT modality, reported_at, impression FROM radiology_studies WHERE visit_id = ? AND status = 'reported' ORDER BY id

-- name: summary_dispensed
-- returns: SummaryDispensedRow
SELECT ii.description, SUM(ii.qty) AS qty
FROM invoice_items ii
JOIN invoices i ON i.id = ii.invoice_id
WHERE i.admission_id = ? AND EXISTS (SELECT 1 FROM dispenses d WHERE d.invoice_item_id = ii.id)
GROUP BY ii.description
ORDER BY MIN(ii.id)

-- name: summary_procedures
SELECT description FROM orders WHERE visit_id = ? AND kind = 'procedure' AND status = 'completed' ORDER BY id

-- name: summary_doc_stay
-- returns: SummaryDocStayRow
SELECT a.number, p.name AS patient_name, p.code AS patient_code, p.age_years, COALESCE(p.sex, '') AS sex,
       COALESCE(p.address, '') AS address, COALESCE(p.language, '') AS language, a.admitted_at, a.discharged_at,
       COALESCE(c.name, '') AS consultant, COALESCE(d.id, 0) AS doctor_id, COALESCE(d.name, '') AS doctor_name,
       COALESCE(d.qualifications, '') AS qualifications, COALESCE(d.council_reg_no, '') AS council_reg_no
FROM admissions a
JOIN patients p ON p.id = a.patient_id
LEFT JOIN staff c ON c.id = a.consultant_id
LEFT JOIN staff d ON d.id = COALESCE(?, ?, a.consultant_id)
WHERE a.id = ?

-- ---- Observation chart ----

-- name: chart_stay
-- returns: ChartStayRow
SELECT visit_id, patient_id, COALESCE(from_visit_id, 0) AS from_visit_id, admitted_at, vitals_every_hours,
       discharged_at, CASE WHEN discharged_at IS NULL AND cancelled_at IS NULL THEN 1 ELSE 0 END AS open
FROM admissions WHERE id = ?

-- name: chart_vitals
-- returns: ChartVitalsRow
SELECT v.id, v.recorded_at, v.bp_systolic, v.bp_diastolic, v.pulse, v.temp_f, v.spo2, v.resp_rate, v.avpu,
       v.on_oxygen, v.pain, COALESCE(s.name, '') AS by_name, COALESCE(vi.kind, '') AS visit_kind
FROM vitals v
JOIN visits vi ON vi.id = v.visit_id
LEFT JOIN staff s ON s.id = v.recorded_by
WHERE 1 = 1
-- when: own
  AND v.visit_id = ?
-- end
-- when: before
  -- The patient's other visits: the one admitted from whenever it was, others within 48 hours.
  AND vi.patient_id = ? AND v.visit_id <> ? AND v.recorded_at <= ? AND (v.visit_id = ? OR v.recorded_at >= ?)
-- end
ORDER BY v.recorded_at, v.id

-- name: chart_io_day
-- returns: IOEntryRow
SELECT e.id, e.at, e.direction, e.route, e.ml, e.note, COALESCE(r.name, '') AS by_name, e.struck_why,
       COALESCE(s.name, '') AS struck_by_name
FROM intake_output e
LEFT JOIN staff r ON r.id = e.recorded_by
LEFT JOIN staff s ON s.id = e.struck_by
WHERE e.admission_id = ? AND e.at >= ? AND e.at < ?
ORDER BY e.at, e.id

-- name: chart_io_times
SELECT at FROM intake_output WHERE admission_id = ? ORDER BY at DESC, id DESC

-- name: chart_io_insert
INSERT INTO intake_output (admission_id, at, direction, route, ml, note, recorded_by) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: chart_io_strike
-- Only a standing entry is struck, so two strikes at once strike it once.
UPDATE intake_output SET struck_why = ?, struck_by = ?, struck_at = ?
WHERE id = ? AND admission_id = ? AND struck_why = ''

-- name: chart_io_count
SELECT COUNT(*) FROM intake_output WHERE id = ? AND admission_id = ?

-- name: chart_notes
-- returns: NoteRow
SELECT n.id, n.written_at, n.shift, n.text, COALESCE(n.corrects_id, 0) AS corrects_id,
       COALESCE(s.name, '') AS by_name
FROM nursing_notes n LEFT JOIN staff s ON s.id = n.written_by
WHERE n.admission_id = ?
ORDER BY n.written_at DESC, n.id DESC

-- name: chart_note_count
SELECT COUNT(*) FROM nursing_notes WHERE id = ? AND admission_id = ?

-- name: chart_note_insert
INSERT INTO nursing_notes (admission_id, shift, text, corrects_id, written_by, written_at) VALUES (?, ?, ?, ?, ?, ?)

-- name: chart_vitals_every
UPDATE admissions SET vitals_every_hours = ? WHERE id = ?

-- name: chart_latest_scores
-- returns: LatestVitalsRow
SELECT a.id AS admission_id, v.resp_rate, v.spo2, v.on_oxygen, v.bp_systolic, v.pulse, v.avpu, v.temp_f
FROM admissions a
JOIN vitals v ON v.id = (SELECT MAX(l.id) FROM vitals l WHERE l.visit_id = a.visit_id)
WHERE a.discharged_at IS NULL AND a.cancelled_at IS NULL

-- ---- Ward alerts ----

-- name: alert_bedded_stays
SELECT id FROM admissions WHERE discharged_at IS NULL AND cancelled_at IS NULL AND bed_id IS NOT NULL ORDER BY id

-- name: alert_by_key
-- returns: AlertKeyRow
SELECT id, priority, title, detail, CASE WHEN cleared_at IS NULL THEN 0 ELSE 1 END AS cleared
FROM ward_alerts WHERE source_key = ?

-- name: alert_insert
INSERT INTO ward_alerts (admission_id, kind, priority, source_key, title, detail, raised_at) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: alert_update
UPDATE ward_alerts SET priority = ?, title = ?, detail = ? WHERE id = ?

-- name: alert_swept_open
-- returns: AlertOpenRow
-- The kinds the sweep raises; the monitors' own are left to them.
SELECT id, admission_id, source_key FROM ward_alerts
WHERE cleared_at IS NULL AND kind IN ('news2', 'vitals_due', 'dose')

-- name: alert_clear
UPDATE ward_alerts SET cleared_at = ? WHERE id = ? AND cleared_at IS NULL

-- name: alert_to_escalate
-- returns: AlertEscalationRow
SELECT w.id, a.consultant_id AS consultant, COALESCE(wd.in_charge_id, 0) AS in_charge
FROM ward_alerts w
JOIN admissions a ON a.id = w.admission_id
LEFT JOIN beds b ON b.id = a.bed_id
LEFT JOIN wards wd ON wd.id = b.ward_id
WHERE w.priority = 'high' AND w.cleared_at IS NULL AND w.acknowledged_at IS NULL AND w.escalated_at IS NULL
  AND w.raised_at <= ?
ORDER BY w.id

-- name: alert_escalate
-- Once: two sweeps at once escalate an alert one time.
UPDATE ward_alerts SET escalated_at = ?, escalated_to = ? WHERE id = ? AND escalated_at IS NULL

-- name: alert_list
-- returns: AlertListRow
SELECT w.id, w.admission_id, COALESCE(b.label, '') AS bed, p.name AS patient, w.kind, w.priority, w.title, w.detail,
       w.raised_at, COALESCE(s.name, '') AS acknowledged_by, w.acknowledged_at, w.action_note, w.escalated_at,
       w.escalated_to, CASE WHEN w.cleared_at IS NULL THEN 0 ELSE 1 END AS cleared
FROM ward_alerts w
JOIN admissions a ON a.id = w.admission_id
JOIN patients p ON p.id = a.patient_id
LEFT JOIN beds b ON b.id = a.bed_id
LEFT JOIN staff s ON s.id = w.acknowledged_by
WHERE (w.cleared_at IS NULL AND w.acknowledged_at IS NULL) OR COALESCE(w.cleared_at, w.acknowledged_at) >= ?
ORDER BY w.raised_at DESC, w.id DESC

-- name: alert_staff_name
SELECT name FROM staff WHERE id = ?

-- name: alert_for_acknowledging
-- returns: AlertAckRow
-- Held to the commit, so two acknowledgements at once are written one after the other.
SELECT CASE WHEN acknowledged_at IS NULL THEN 0 ELSE 1 END AS acknowledged, action_note, escalated_to,
       CASE WHEN cleared_at IS NULL THEN 0 ELSE 1 END AS cleared
FROM ward_alerts WHERE id = ? FOR UPDATE

-- name: alert_acknowledge
UPDATE ward_alerts SET acknowledged_by = ?, acknowledged_at = ?, action_note = ? WHERE id = ?

-- name: alert_add_note
UPDATE ward_alerts SET action_note = ? WHERE id = ?

-- ---- Rounds ----

-- name: round_list
-- returns: RoundRow
SELECT r.id, r.kind, r.findings, r.plan, r.orders_text, COALESCE(s.name, '') AS doctor, r.written_at
FROM rounds r
LEFT JOIN staff s ON s.id = r.doctor_id
WHERE r.admission_id = ?
ORDER BY r.written_at DESC, r.id DESC

-- name: round_test_name
-- A rate-card item a round may order as a test: on the card, and a lab test, a scan or a procedure.
SELECT name FROM rate_items WHERE id = ? AND active = 1 AND category IN ('lab', 'radiology', 'procedure')

-- name: round_insert
INSERT INTO rounds (admission_id, kind, findings, plan, orders_text, doctor_id, written_at) VALUES (?, ?, ?, ?, ?, ?, ?)

-- ---- Consents ----

-- name: consent_rows
-- returns: ConsentRow
SELECT c.id, c.kind, c.details, COALESCE(c.doctor_id, 0) AS doctor_id, COALESCE(d.name, '') AS doctor, c.language,
       c.body, c.body_local, c.signer, c.signer_name, c.signer_relation, c.status, COALESCE(m.name, '') AS created_by,
       c.created_at, c.printed_at, c.signed_on, c.witness, COALESCE(r.name, '') AS recorded_by, c.original_name,
       c.void_reason, COALESCE(v.name, '') AS voided_by
FROM consents c
LEFT JOIN staff d ON d.id = c.doctor_id
LEFT JOIN staff m ON m.id = c.created_by
LEFT JOIN staff r ON r.id = c.recorded_by
LEFT JOIN staff v ON v.id = c.voided_by
WHERE c.admission_id = ?
-- when: one
  AND c.id = ?
-- end
ORDER BY c.id

-- name: consents_owed
SELECT COUNT(*) FROM consents WHERE admission_id = ? AND status = 'owed'

-- name: consent_kind_count
SELECT COUNT(*) FROM consents WHERE admission_id = ? AND kind = ?

-- name: consent_kind_standing
-- The stay's newest consent of the kind that is not void.
SELECT id FROM consents WHERE admission_id = ? AND kind = ? AND status <> 'void' ORDER BY id DESC LIMIT 1

-- name: consent_facts
-- returns: ConsentFactsRow
SELECT p.name AS patient_name, p.age_years, COALESCE(p.sex, '') AS sex, p.language,
       COALESCE(c.name, '') AS consultant, a.consultant_id, a.attendant_name, a.attendant_relation,
       CASE WHEN a.discharged_at IS NULL AND a.cancelled_at IS NULL THEN 1 ELSE 0 END AS open
FROM admissions a
JOIN patients p ON p.id = a.patient_id
LEFT JOIN staff c ON c.id = a.consultant_id
WHERE a.id = ?

-- name: consent_staff_name
SELECT name FROM staff WHERE id = ?

-- name: consent_doctor
-- returns: ConsentDoctorRow
SELECT id, name, qualifications, council_reg_no FROM staff WHERE id = ?

-- name: consent_insert
INSERT INTO consents (admission_id, kind, details, doctor_id, language, body, body_local, signer, signer_name,
                      signer_relation, created_by)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: consent_printed
UPDATE consents SET printed_at = CURRENT_TIMESTAMP WHERE id = ? AND admission_id = ? AND printed_at IS NULL

-- name: consent_sign
-- Only a consent still owed: of two signings at once, one signs it.
UPDATE consents
SET status = 'signed', signed_on = ?, witness = ?, signer = ?, signer_name = ?, signer_relation = ?, recorded_by = ?,
    recorded_at = CURRENT_TIMESTAMP, stored_path = ?, original_name = ?, size_bytes = ?, content_hash = ?
WHERE id = ? AND admission_id = ? AND status = 'owed'

-- name: consent_void
-- Only a consent still owed: a signed one is never made void.
UPDATE consents SET status = 'void', void_reason = ?, voided_by = ?, voided_at = CURRENT_TIMESTAMP
WHERE id = ? AND admission_id = ? AND status = 'owed'

-- name: consent_page
SELECT stored_path FROM consents WHERE id = ? AND admission_id = ?
