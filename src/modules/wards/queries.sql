-- The wards' statements: the building and its settings, the checks stays share, bed states, the
-- stay's log and what a bill knows of stays.

-- name: ward_list
-- returns: WardRow
SELECT w.id, w.name, w.kind, w.beds_for, COALESCE(w.bed_item_id, 0) AS bed_item_id,
       COALESCE(w.nursing_item_id, 0) AS nursing_item_id, COALESCE(bi.rate_paise, 0) AS bed_rate_paise,
       COALESCE(ni.rate_paise, 0) AS nursing_rate_paise, w.intensive_care, w.deposit_paise,
       COALESCE(w.in_charge_id, 0) AS in_charge_id, COALESCE(s.name, '') AS in_charge
FROM wards w
LEFT JOIN rate_items bi ON bi.id = w.bed_item_id
LEFT JOIN rate_items ni ON ni.id = w.nursing_item_id
LEFT JOIN staff s ON s.id = w.in_charge_id
WHERE w.closed_at IS NULL
ORDER BY w.position, w.id

-- name: ward_beds
-- returns: BedRow
SELECT b.id, b.ward_id, b.label, b.out_reason, b.out_until
FROM beds b JOIN wards w ON w.id = b.ward_id
WHERE w.closed_at IS NULL
ORDER BY b.position, b.id

-- name: ward_charge_items
-- returns: ChargeItem
SELECT id, code, name, rate_paise FROM rate_items WHERE category = ? AND active = 1 ORDER BY code

-- name: ward_bed_item_count
SELECT COUNT(*) FROM rate_items WHERE id = ? AND active = 1 AND category = 'bed'

-- name: ward_active_item_count
SELECT COUNT(*) FROM rate_items WHERE id = ? AND active = 1

-- name: ward_staff_count
SELECT COUNT(*) FROM staff WHERE id = ?

-- name: ward_other_bed_count
SELECT COUNT(*) FROM beds b JOIN wards w ON w.id = b.ward_id WHERE w.closed_at IS NULL AND w.id <> ?

-- name: ward_other_labels
SELECT b.label FROM beds b JOIN wards w ON w.id = b.ward_id WHERE w.closed_at IS NULL AND w.id <> ?

-- name: ward_update
UPDATE wards SET name = ?, kind = ?, beds_for = ?, bed_item_id = ?, nursing_item_id = ?, intensive_care = ?,
                 deposit_paise = ?, in_charge_id = ?
WHERE id = ? AND closed_at IS NULL

-- name: ward_next_position
SELECT COALESCE(MAX(position), 0) + 1 FROM wards

-- name: ward_insert
INSERT INTO wards (name, kind, beds_for, position, bed_item_id, nursing_item_id, intensive_care, deposit_paise,
                   in_charge_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: ward_stored_beds
-- returns: StoredBed
-- A bed that has had a patient: named by a stay, a stay's bed history, or any bed request that held it.
SELECT b.id, b.label,
       CASE WHEN EXISTS (SELECT 1 FROM stay_beds sb WHERE sb.bed_id = b.id)
              OR EXISTS (SELECT 1 FROM admissions a WHERE a.bed_id = b.id)
              OR EXISTS (SELECT 1 FROM bed_requests r WHERE r.held_bed_id = b.id) THEN 1 ELSE 0 END AS used
FROM beds b WHERE b.ward_id = ? ORDER BY b.position, b.id

-- name: ward_bed_delete
DELETE FROM beds WHERE id = ?

-- name: ward_bed_update
UPDATE beds SET label = ?, position = ?, out_reason = ?, out_until = ? WHERE id = ? AND ward_id = ?

-- name: ward_bed_insert
INSERT INTO beds (ward_id, label, position, out_reason, out_until) VALUES (?, ?, ?, ?, ?)

-- name: ward_set_position
UPDATE wards SET position = ? WHERE id = ?

-- name: ward_lock
SELECT id FROM wards WHERE id = ? AND closed_at IS NULL FOR UPDATE

-- name: ward_occupied_count
SELECT COUNT(*) FROM admissions a JOIN beds b ON b.id = a.bed_id
WHERE b.ward_id = ? AND a.discharged_at IS NULL AND a.cancelled_at IS NULL

-- name: ward_close
UPDATE wards SET closed_at = ? WHERE id = ? AND closed_at IS NULL

-- name: ward_open_count
-- Also the signed-in profile's part, whose statements have no FROM of their own.
SELECT (SELECT COUNT(*) FROM wards WHERE closed_at IS NULL) AS open_wards

-- name: stay_clinician_count
SELECT COUNT(*) FROM staff WHERE id = ? AND active = 1 AND (role = 'doctor' OR practises = 1)

-- name: stay_patient_count
SELECT COUNT(*) FROM patients WHERE id = ?

-- name: stay_visit_of_patient_count
SELECT COUNT(*) FROM visits WHERE id = ? AND patient_id = ?

-- name: stay_open_ward_count
SELECT COUNT(*) FROM wards WHERE id = ? AND closed_at IS NULL

-- name: stay_open_of_patient
-- returns: StayRow
SELECT id AS admission_id, visit_id FROM admissions
WHERE patient_id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: stay_of_visit
SELECT id FROM admissions WHERE visit_id = ?

-- name: stay_open_of_visit
SELECT id FROM admissions WHERE visit_id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: stay_head
-- returns: StayHeadRow
SELECT patient_id, visit_id, number,
       CASE WHEN discharged_at IS NULL AND cancelled_at IS NULL THEN 1 ELSE 0 END AS open
FROM admissions WHERE id = ?

-- name: stay_open_list
-- returns: OpenStayRow
SELECT a.id AS admission_id, a.number, a.patient_id, p.name AS patient_name, b.label || ', ' || w.name AS bed,
       p.allergies
FROM admissions a
JOIN patients p ON p.id = a.patient_id
JOIN beds b ON b.id = a.bed_id
JOIN wards w ON w.id = b.ward_id
WHERE a.discharged_at IS NULL AND a.cancelled_at IS NULL
ORDER BY w.position, w.id, b.position, b.id

-- name: stay_bed_of_visit
SELECT a.number || ' · ' || b.label FROM admissions a JOIN beds b ON b.id = a.bed_id
WHERE a.visit_id = ? AND a.discharged_at IS NULL AND a.cancelled_at IS NULL

-- name: stay_bed_facts
-- returns: BedFacts
SELECT b.out_reason, b.out_until,
       CASE WHEN b.cleaning_since IS NULL THEN 0 ELSE 1 END AS cleaning,
       CASE WHEN w.closed_at IS NULL THEN 0 ELSE 1 END AS ward_closed,
       CASE WHEN EXISTS (SELECT 1 FROM admissions a WHERE a.bed_id = b.id AND a.discharged_at IS NULL
                         AND a.cancelled_at IS NULL) THEN 1 ELSE 0 END AS occupied
FROM beds b JOIN wards w ON w.id = b.ward_id WHERE b.id = ?

-- name: stay_bed_holder
SELECT id FROM bed_requests WHERE held_bed_id = ? AND status = 'waiting' ORDER BY id LIMIT 1

-- name: stay_event_insert
INSERT INTO stay_events (admission_id, by_staff, kind, text) VALUES (?, ?, ?, ?)

-- name: stay_event_insert_at
INSERT INTO stay_events (admission_id, at, by_staff, kind, text) VALUES (?, ?, ?, ?, ?)

-- name: request_waiting_of_patient
SELECT id FROM bed_requests WHERE patient_id = ? AND status = 'waiting'

-- name: request_insert
INSERT INTO bed_requests (patient_id, from_kind, from_visit_id, doctor_id, ward_id, reason, planned_for, held_bed_id,
                          requested_by)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: request_update
-- Asking again: the kind, time and held bed are the new ones; the rest keeps what the new ask leaves out.
UPDATE bed_requests SET from_kind = ?, planned_for = ?, held_bed_id = ?, from_visit_id = COALESCE(?, from_visit_id),
                        doctor_id = COALESCE(?, doctor_id), ward_id = COALESCE(?, ward_id),
                        reason = CASE WHEN ? = '' THEN reason ELSE ? END
WHERE patient_id = ? AND status = 'waiting'

-- name: request_cancel
UPDATE bed_requests SET status = 'cancelled', closed_at = ? WHERE id = ? AND status = 'waiting'

-- name: request_view
-- returns: BedRequestRow
SELECT r.id, r.patient_id, p.name AS patient_name, p.code AS patient_code, p.age_years, p.sex, r.from_kind,
       COALESCE(r.from_visit_id, 0) AS from_visit_id, COALESCE(v.token, '') AS from_label,
       COALESCE(r.doctor_id, 0) AS doctor_id, COALESCE(d.name, '') AS doctor, COALESCE(r.ward_id, 0) AS ward_id,
       COALESCE(w.name, '') AS ward, r.reason, r.planned_for, COALESCE(r.held_bed_id, 0) AS held_bed_id,
       COALESCE(b.label, '') AS held_bed, COALESCE(c.is_mlc, 0) AS is_mlc, r.created_at
FROM bed_requests r
JOIN patients p ON p.id = r.patient_id
LEFT JOIN visits v ON v.id = r.from_visit_id
LEFT JOIN staff d ON d.id = r.doctor_id
LEFT JOIN wards w ON w.id = r.ward_id
LEFT JOIN beds b ON b.id = r.held_bed_id
LEFT JOIN casualty_cases c ON c.visit_id = r.from_visit_id
-- One request by its id, or with id 0 every waiting one.
WHERE r.id = ? OR (? = 0 AND r.status = 'waiting')
ORDER BY r.created_at, r.id

-- name: admit_ward_of_bed
-- returns: AdmitWardRow
-- Holds the bed's open ward until the admission ends, so that closing the ward waits for it.
SELECT w.id, w.name, w.beds_for, w.deposit_paise, b.label
FROM beds b JOIN wards w ON w.id = b.ward_id WHERE b.id = ? AND w.closed_at IS NULL FOR UPDATE

-- name: admit_patient_sex
SELECT sex FROM patients WHERE id = ?

-- name: admit_bed_ward
-- returns: BedWardRow
SELECT w.name, w.beds_for FROM beds b JOIN wards w ON w.id = b.ward_id WHERE b.id = ?

-- name: admit_casualty_case
-- returns: MlcRow
SELECT is_mlc, mlc_number, police_station, mlc_intimated_at FROM casualty_cases WHERE visit_id = ?

-- name: admit_count_year
SELECT COUNT(*) FROM admissions WHERE number LIKE ?

-- name: admit_visit_insert
INSERT INTO visits (patient_id, token_date, kind, doctor_id, reason, status) VALUES (?, ?, 'ip', ?, ?, 'in_service')

-- name: admit_insert
INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, from_visit_id, request_id,
                        reason, payer_id, payer_ref, attendant_name, attendant_relation, attendant_phone, is_mlc,
                        mlc_number, police_station, mlc_intimated_at, admitted_by, estimate_paise, estimate_note,
                        deposit_asked_paise)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: admit_first_bed
INSERT INTO stay_beds (admission_id, bed_id, from_at) SELECT id, bed_id, admitted_at FROM admissions WHERE id = ?

-- name: admit_close_request
UPDATE bed_requests SET status = 'admitted', closed_at = ? WHERE id = ?

-- name: admit_carry_bills
UPDATE invoices SET admission_id = ? WHERE visit_id = ? AND status <> 'cancelled' AND admission_id IS NULL

-- name: admit_doctor_name
SELECT name FROM staff WHERE id = ?

-- name: stay_view
-- returns: StayViewRow
SELECT a.id, a.visit_id, a.number, a.patient_id, p.name AS patient_name, p.code AS patient_code, p.age_years, p.sex,
       p.phone, p.address, p.allergies, a.bed_id, b.label AS bed, w.name AS ward, a.consultant_id,
       c.name AS consultant, a.from_kind, COALESCE(fv.token, '') AS from_label, a.reason,
       COALESCE(a.payer_id, 0) AS payer_id, a.payer_ref, a.attendant_name, a.attendant_relation, a.attendant_phone,
       a.is_mlc, a.mlc_number, a.police_station, a.admitted_at, ad.name AS admitted_by, a.fit_at,
       COALESCE(f.name, '') AS fit_by, a.police_told_at, a.discharged_at, a.discharge_kind, a.discharge_note,
       a.cancelled_at, a.cancel_reason, a.settled_at, a.dues_paise, a.dues_reason, a.dues_by, a.estimate_paise,
       a.estimate_note
FROM admissions a
JOIN patients p ON p.id = a.patient_id
JOIN beds b ON b.id = a.bed_id
JOIN wards w ON w.id = b.ward_id
JOIN staff c ON c.id = a.consultant_id
JOIN staff ad ON ad.id = a.admitted_by
LEFT JOIN visits fv ON fv.id = a.from_visit_id
LEFT JOIN staff f ON f.id = a.fit_by
WHERE a.id = ?

-- name: stay_patient
SELECT patient_id FROM admissions WHERE id = ?

-- name: stay_package
-- returns: StayPackage
-- The first line, on a bill of the stay still standing, that carries a stay package.
SELECT k.id, k.name, ii.amount_paise AS price_paise, k.included_days
FROM invoice_items ii
JOIN invoices i ON i.id = ii.invoice_id
JOIN packages k ON k.id = ii.package_id
WHERE i.admission_id = ? AND i.status <> 'cancelled' AND k.kind = 'stay'
ORDER BY ii.id LIMIT 1

-- name: stay_orders
-- returns: StayOrder
SELECT o.id, o.description, COALESCE(ri.routes_to, '') AS queue, o.status, o.ordered_at,
       COALESCE(s.name, '') AS ordered_by
FROM orders o
LEFT JOIN rate_items ri ON ri.id = o.rate_item_id
LEFT JOIN staff s ON s.id = o.ordered_by
WHERE o.visit_id = ?
ORDER BY o.ordered_at, o.id

-- name: stay_events
-- returns: StayEventRow
SELECT e.at, COALESCE(s.name, '') AS by_name, e.kind, e.text
FROM stay_events e LEFT JOIN staff s ON s.id = e.by_staff
WHERE e.admission_id = ?
ORDER BY e.at, e.id

-- name: stay_ward_rates
-- returns: WardRates
SELECT COALESCE(bi.rate_paise, 0) AS bed_rate_paise, COALESCE(ni.rate_paise, 0) AS nursing_rate_paise
FROM beds b JOIN wards w ON w.id = b.ward_id
LEFT JOIN rate_items bi ON bi.id = w.bed_item_id
LEFT JOIN rate_items ni ON ni.id = w.nursing_item_id
WHERE b.id = ?

-- The actions on a stay. Each change of an open stay is made on the condition that it is still
-- open (and, for a move or a discharge, still in the bed it was read in), so that an action that
-- lost to another one changes nothing. A time given as NULL is the database's own now.

-- name: stay_bed_since
-- When the patient came to the bed they lie in.
SELECT from_at FROM stay_beds WHERE admission_id = ? AND to_at IS NULL ORDER BY from_at DESC, id DESC LIMIT 1

-- name: stay_leave_bed
UPDATE stay_beds SET to_at = COALESCE(?, CURRENT_TIMESTAMP) WHERE admission_id = ? AND to_at IS NULL

-- name: stay_move
UPDATE admissions SET bed_id = ?
WHERE id = ? AND bed_id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: stay_next_bed
INSERT INTO stay_beds (admission_id, bed_id, from_at) VALUES (?, ?, COALESCE(?, CURRENT_TIMESTAMP))

-- name: bed_left
-- The bed begins waiting to be cleaned.
UPDATE beds SET cleaning_since = COALESCE(?, CURRENT_TIMESTAMP), cleaning_started_at = NULL, cleaning_by = NULL
WHERE id = ?

-- name: bed_label
SELECT label FROM beds WHERE id = ?

-- name: stay_consultant
UPDATE admissions SET consultant_id = ? WHERE id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: stay_visit_doctor
UPDATE visits SET doctor_id = ? WHERE id = ?

-- name: stay_lock_open
SELECT id FROM admissions WHERE id = ? AND discharged_at IS NULL AND cancelled_at IS NULL FOR UPDATE

-- name: stay_fit
UPDATE admissions SET fit_at = CURRENT_TIMESTAMP, fit_by = ? WHERE id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: stay_police
UPDATE admissions SET police_told_at = CURRENT_TIMESTAMP WHERE id = ? AND is_mlc = 1

-- name: stay_discharge
UPDATE admissions SET discharged_at = COALESCE(?, CURRENT_TIMESTAMP), discharge_kind = ?, discharge_note = ?, discharged_by = ?
WHERE id = ? AND bed_id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: stay_visit_close
UPDATE visits SET status = 'closed', closed_at = COALESCE(?, CURRENT_TIMESTAMP), updated_at = CURRENT_TIMESTAMP
WHERE id = ?

-- name: stay_cancel
UPDATE admissions SET cancelled_at = CURRENT_TIMESTAMP, cancel_reason = ?
WHERE id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: stay_visit_cancel
UPDATE visits SET status = 'cancelled', updated_at = CURRENT_TIMESTAMP WHERE id = ?

-- name: stay_bills_cancel
UPDATE invoices SET status = 'cancelled', updated_at = CURRENT_TIMESTAMP WHERE admission_id = ? AND status IN ('pending_payment', 'due')

-- name: stay_work_count
SELECT COUNT(*) FROM orders WHERE visit_id = ? AND status <> 'cancelled'

-- name: stay_payment_count
SELECT COUNT(*) FROM payments y JOIN invoices i ON i.id = y.invoice_id WHERE i.admission_id = ?

-- Housekeeping.

-- name: bed_start_cleaning
UPDATE beds SET cleaning_started_at = ?, cleaning_by = ?
WHERE id = ? AND cleaning_since IS NOT NULL AND cleaning_started_at IS NULL

-- name: bed_cleaning
-- returns: BedCleaningRow
-- As stored, to the fraction of a second, for the update that clears it.
SELECT CAST(cleaning_since AS TEXT) AS cleaning_since, CAST(cleaning_started_at AS TEXT) AS cleaning_started_at,
       cleaning_by
FROM beds WHERE id = ? AND cleaning_since IS NOT NULL

-- name: bed_cleaned
-- Only while the bed still waits since the time read: a second mark meanwhile changes nothing.
UPDATE beds SET cleaning_since = NULL, cleaning_started_at = NULL, cleaning_by = NULL
WHERE id = ? AND cleaning_since = ?

-- name: bed_cleaning_insert
INSERT INTO bed_cleanings (bed_id, left_at, started_at, ready_at, started_by, ready_by) VALUES (?, ?, ?, ?, ?, ?)

-- name: housekeeping_occupied
SELECT bed_id FROM admissions WHERE discharged_at IS NULL AND cancelled_at IS NULL

-- name: housekeeping_cycle
-- returns: CycleRow
SELECT b.id, b.cleaning_since, b.cleaning_started_at AS started_at, COALESCE(s.name, '') AS by_name
FROM beds b LEFT JOIN staff s ON s.id = b.cleaning_by
WHERE b.cleaning_since IS NOT NULL

-- name: housekeeping_made
-- returns: MadeRow
-- Each bed made ready since the time given, named by who started it, else who marked it clean.
SELECT COALESCE(b.label, '') AS label, c.left_at, c.ready_at, COALESCE(ss.name, rs.name, '') AS by_name
FROM bed_cleanings c
LEFT JOIN beds b ON b.id = c.bed_id
LEFT JOIN staff ss ON ss.id = c.started_by
LEFT JOIN staff rs ON rs.id = c.ready_by
WHERE c.ready_at >= ?
ORDER BY c.ready_at, c.id

-- name: census_last_day
SELECT day FROM bed_census ORDER BY day DESC LIMIT 1

-- name: census_first_admission
-- Cancelled stays too: the census begins with the first stay ever opened.
SELECT admitted_at FROM admissions ORDER BY admitted_at LIMIT 1

-- name: census_in_beds
-- In a bed at the instant given: admitted strictly before it, not yet gone (a discharge at the
-- instant itself still counts), never cancelled.
SELECT COUNT(*) FROM admissions
WHERE admitted_at < ? AND (discharged_at IS NULL OR discharged_at >= ?) AND cancelled_at IS NULL

-- name: census_open_beds
-- Beds out of use or being cleaned are the house's beds still.
SELECT COUNT(*) FROM beds b JOIN wards w ON w.id = b.ward_id WHERE w.closed_at IS NULL

-- name: census_insert
INSERT INTO bed_census (day, in_beds, beds) VALUES (?, ?, ?) ON CONFLICT DO NOTHING

-- name: census_of_day
-- returns: Census
SELECT day, in_beds, beds FROM bed_census WHERE day = ?

-- name: today_came_in
SELECT p.name FROM admissions a JOIN patients p ON p.id = a.patient_id
WHERE a.admitted_at >= ? AND a.cancelled_at IS NULL
ORDER BY a.admitted_at, a.id

-- name: today_going_home
SELECT p.name FROM admissions a JOIN patients p ON p.id = a.patient_id
WHERE a.fit_at IS NOT NULL AND a.discharged_at IS NULL AND a.cancelled_at IS NULL
ORDER BY a.fit_at, a.id

-- name: today_left
SELECT p.name FROM admissions a JOIN patients p ON p.id = a.patient_id
WHERE a.discharged_at >= ?
ORDER BY a.discharged_at, a.id

-- name: board_occupied
-- returns: OccupiedRow
SELECT a.bed_id, a.id, a.number, a.patient_id, COALESCE(p.name, '') AS patient, a.consultant_id,
       COALESCE(s.name, '') AS consultant, a.is_mlc, a.fit_at, a.admitted_at
FROM admissions a
LEFT JOIN patients p ON p.id = a.patient_id
LEFT JOIN staff s ON s.id = a.consultant_id
WHERE a.discharged_at IS NULL AND a.cancelled_at IS NULL

-- name: register_rows
-- returns: RegisterReadRow
SELECT a.id, a.number, a.admitted_at, COALESCE(p.code, '') AS patient_code, COALESCE(p.name, '') AS patient,
       p.age_years, COALESCE(p.sex, '') AS sex, COALESCE(p.address, '') AS address, COALESCE(s.name, '') AS under,
       a.from_kind, COALESCE(v.token, '') AS token, a.is_mlc, a.mlc_number, a.discharged_at, a.discharge_kind,
       a.cancelled_at, COALESCE(b.label, '') AS bed
FROM admissions a
LEFT JOIN patients p ON p.id = a.patient_id
LEFT JOIN staff s ON s.id = a.consultant_id
LEFT JOIN beds b ON b.id = a.bed_id
LEFT JOIN visits v ON v.id = a.from_visit_id
WHERE a.admitted_at >= ? AND a.admitted_at < ?
ORDER BY a.number

-- name: register_census
-- returns: CensusSums
-- The nights of the month: days from its first up to, not including, the next month's first.
SELECT COALESCE(SUM(in_beds), 0) AS in_beds, COALESCE(SUM(beds), 0) AS beds FROM bed_census WHERE day >= ? AND day < ?

-- name: register_ended
-- returns: EndedRow
-- The stays that ended in the month, whatever month they began in.
SELECT admitted_at, discharged_at, discharge_kind FROM admissions
WHERE discharged_at >= ? AND discharged_at < ? AND cancelled_at IS NULL

-- Bed-days, nursing days and day care.

-- name: charge_stay
-- returns: ChargeStay
SELECT CAST(admitted_at AS TEXT) AS admitted_at, patient_id, visit_id, COALESCE(admitted_by, 0) AS admitted_by
FROM admissions WHERE id = ?

-- name: charge_open_stays
SELECT id FROM admissions WHERE discharged_at IS NULL AND cancelled_at IS NULL ORDER BY id

-- name: charge_posted_days
SELECT DISTINCT day FROM stay_charges WHERE admission_id = ? AND invoice_item_id IS NOT NULL

-- name: charge_bed_at
SELECT bed_id FROM stay_beds
WHERE admission_id = ? AND from_at <= ? AND (to_at IS NULL OR to_at > ?)
ORDER BY from_at DESC, id DESC LIMIT 1

-- name: charge_first_bed
SELECT bed_id FROM stay_beds WHERE admission_id = ? ORDER BY from_at, id LIMIT 1

-- name: charge_bed_items
-- returns: BedCharges
SELECT COALESCE(w.bed_item_id, 0) AS bed_item_id, COALESCE(w.nursing_item_id, 0) AS nursing_item_id, w.kind,
       w.intensive_care, COALESCE(r.rate_paise, 0) AS bed_rate_paise
FROM beds b JOIN wards w ON w.id = b.ward_id LEFT JOIN rate_items r ON r.id = w.bed_item_id
WHERE b.id = ?

-- name: charge_insert
-- sqlite
-- A row already there is the day posted by another poster.
INSERT INTO stay_charges (admission_id, day, kind, bed_id) VALUES (?, ?, ?, ?)
ON CONFLICT (admission_id, day, kind) DO NOTHING

-- name: charge_insert
-- postgres
INSERT INTO stay_charges (admission_id, day, kind, bed_id) VALUES (?, ?, ?, ?)
ON CONFLICT (clinic_id, admission_id, day, kind) DO NOTHING

-- name: charge_line
UPDATE stay_charges SET invoice_item_id = ? WHERE admission_id = ? AND day = ? AND kind = ?

-- name: charge_doctor
-- returns: VisitDoctor
SELECT name, ip_visit_paise FROM staff WHERE id = ?

-- name: charge_item_check
-- returns: ChargeItemCheck
SELECT category, active FROM rate_items WHERE id = ?

-- name: charge_set_estimate
UPDATE admissions SET estimate_paise = ?, estimate_note = ?
WHERE id = ? AND discharged_at IS NULL AND cancelled_at IS NULL

-- name: package_stay_price
SELECT price_paise FROM packages WHERE id = ? AND kind = 'stay' AND active = 1

-- name: package_stay_name
SELECT name FROM packages WHERE id = ?
