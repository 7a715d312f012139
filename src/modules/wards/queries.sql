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

-- name: ward_occupied_count
SELECT COUNT(*) FROM admissions a JOIN beds b ON b.id = a.bed_id
WHERE b.ward_id = ? AND a.discharged_at IS NULL AND a.cancelled_at IS NULL

-- name: ward_close
UPDATE wards SET closed_at = ? WHERE id = ? AND closed_at IS NULL

-- name: ward_open_count
SELECT COUNT(*) FROM wards WHERE closed_at IS NULL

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

-- name: stay_owed
-- What the stay's bills waiting for payment or due still owe: each bill's total less what was paid on it.
SELECT COALESCE(SUM(i.total_paise - COALESCE((SELECT SUM(y.amount_paise) FROM payments y WHERE y.invoice_id = i.id),
                                             0)), 0)
FROM invoices i WHERE i.admission_id = ? AND i.status IN ('pending_payment', 'due')
