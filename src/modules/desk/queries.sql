-- The desk's statements: the register, tokens and the queue, the till's shift, appointments and
-- timetables, messages and their outbox, reminders and vaccination cards.

-- name: patient_register_row
-- returns: RegisterPatientRow
SELECT p.id, p.code, p.name, p.phone, p.age_years, COALESCE(p.date_of_birth, '') AS date_of_birth, p.sex,
       p.blood_group, p.address, p.allergies, p.conditions, p.language,
       CASE WHEN p.whatsapp_consent_at IS NULL THEN 0 ELSE 1 END AS whatsapp_consent, p.created_at, p.came_through,
       COALESCE(r.name, '') AS referrer, SUBSTR(p.aadhaar, 9, 4) AS aadhaar_last4, p.abha_number, p.abha_address,
       p.abha_verified
FROM patients p LEFT JOIN referrers r ON r.id = p.referrer_id
WHERE 1 = 1
-- when: by_id
  AND p.id = ?
-- when: by_phone
  AND p.phone = ?
-- end
-- The latest registered of those who share a phone.
ORDER BY p.id DESC LIMIT 1

-- name: patient_next_number
SELECT COALESCE(MAX(id), 0) + 1 FROM patients

-- name: patient_insert
INSERT INTO patients (code, name, phone, age_years, sex, blood_group, address, allergies, conditions, aadhaar)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: patient_birth_update
UPDATE patients SET date_of_birth = ?, age_years = ?, updated_at = ? WHERE id = ?

-- name: patient_language_update
UPDATE patients SET language = ?, updated_at = ? WHERE id = ?

-- name: patient_aadhaar_update
UPDATE patients SET aadhaar = ?, updated_at = ? WHERE id = ?

-- name: patient_consent_given
-- Agreeing again keeps the time of the first agreement.
UPDATE patients SET whatsapp_consent_at = COALESCE(whatsapp_consent_at, ?), updated_at = ? WHERE id = ?

-- name: patient_consent_withdrawn
UPDATE patients SET whatsapp_consent_at = NULL, updated_at = ? WHERE id = ?

-- name: patient_referral_update
UPDATE patients SET came_through = ?, referrer_id = ?, referral_note = ?, updated_at = ? WHERE id = ?

-- name: visit_insert_registered
INSERT INTO visits (patient_id, token_date, kind, doctor_id, reason, status, arrived_at, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: casualty_exemption_insert
INSERT INTO gate_exemptions (visit_id, reason, note, authorised_by, created_at)
VALUES (?, 'casualty', 'Emergency: treated before billing', ?, ?)

-- name: quote_earlier_visits
SELECT COUNT(*) FROM visits WHERE patient_id = ? AND status <> 'cancelled'

-- name: quote_fee
-- returns: Charge
-- The note is the quote's own, added after.
SELECT id AS rate_item_id, code, name AS label, rate_paise AS amount_paise, '' AS note
FROM rate_items WHERE active = 1
-- when: by_code
  AND code = ?
-- when: by_id
  AND id = ?
-- end

-- name: quote_doctor_fees
-- returns: QuoteDoctorFees
SELECT consultation_item_id, review_item_id, review_days FROM staff WHERE id = ?

-- name: quote_last_review_day
SELECT MAX(token_date) FROM visits
WHERE patient_id = ? AND doctor_id = ? AND kind = 'op' AND token IS NOT NULL AND status <> 'cancelled'
  AND token_date >= ?

-- name: till_pending_payments
-- returns: PendingPayment
-- The items are filled from the bill's lines after.
SELECT i.id AS invoice_id, i.number, p.name AS patient_name, COALESCE(v.token, '') AS token, '' AS items,
       i.total_paise - (SELECT COALESCE(SUM(amount_paise), 0) FROM payments y WHERE y.invoice_id = i.id)
         AS total_paise,
       i.till
FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id
WHERE i.till = ? AND i.status IN ('pending_payment', 'due') AND i.admission_id IS NULL
ORDER BY i.created_at, i.id

-- name: till_bill_line_descriptions
SELECT description FROM invoice_items WHERE invoice_id = ? ORDER BY id

-- name: token_visit_for_issue
-- returns: VisitTokenRow
SELECT kind, token_date, token FROM visits WHERE id = ? FOR UPDATE

-- name: token_unpaid_bills
SELECT COUNT(*) FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due')

-- name: token_issued_on_day
SELECT token FROM visits WHERE token_date = ? AND token LIKE ?

-- name: token_issue
UPDATE visits SET token = ?, status = 'waiting', updated_at = ? WHERE id = ?

-- name: queue_today
-- returns: QueueVisitRow
SELECT v.id AS visit_id, COALESCE(v.token, '') AS token, p.name AS patient_name, p.age_years, p.sex,
       COALESCE(d.name, '') AS doctor, v.kind, v.status,
       (SELECT COALESCE(SUM(i.total_paise - (SELECT COALESCE(SUM(y.amount_paise), 0) FROM payments y
                                             WHERE y.invoice_id = i.id)), 0)
        FROM invoices i WHERE i.visit_id = v.id AND i.status IN ('pending_payment', 'due')) AS due_paise,
       CASE WHEN EXISTS (SELECT 1 FROM vitals t WHERE t.visit_id = v.id) THEN 1 ELSE 0 END AS has_vitals,
       CASE WHEN EXISTS (SELECT 1 FROM orders o WHERE o.visit_id = v.id AND o.kind = 'procedure'
                         AND o.status = 'in_progress') THEN 'in_procedure'
            WHEN EXISTS (SELECT 1 FROM orders o WHERE o.visit_id = v.id AND o.kind = 'lab'
                         AND o.status IN ('in_queue', 'in_progress')) THEN 'in_lab'
            ELSE '' END AS where_now,
       v.reason, v.arrived_at
FROM visits v JOIN patients p ON p.id = v.patient_id LEFT JOIN staff d ON d.id = v.doctor_id
WHERE v.token_date = ? AND v.status <> 'cancelled'
-- when: open_only
  AND v.status <> 'closed'
-- when: doctor
  AND v.doctor_id = ?
-- end
ORDER BY CASE WHEN v.kind = 'casualty' THEN 0 ELSE 1 END, v.arrived_at, v.id

-- name: referrer_name_of_kind
SELECT name FROM referrers WHERE id = ? AND kind = ?

-- name: referrer_matching
-- returns: ReferrerMatch
SELECT id, name FROM referrers
WHERE kind = ? AND LOWER(name) = LOWER(?) AND LOWER(place) = LOWER(?) ORDER BY id LIMIT 1

-- name: referrer_insert
INSERT INTO referrers (kind, name, place, created_at) VALUES (?, ?, ?, ?)

-- name: referrers_search
-- returns: Referrer
SELECT id, kind, name, place FROM referrers
WHERE kind = ? AND (LOWER(name) LIKE LOWER(?) OR LOWER(place) LIKE LOWER(?)) ORDER BY name, id LIMIT 20

-- name: shift_collected
-- returns: ShiftTotal
-- An account is paid later and a deposit was taken on the day it was made: neither is money at
-- this counter today.
SELECT COALESCE(SUM(p.amount_paise), 0) AS total_paise, COUNT(*) AS count,
       COALESCE(SUM(CASE WHEN p.mode = 'cash' THEN p.amount_paise ELSE 0 END), 0) AS cash_paise
FROM payments p JOIN invoices i ON i.id = p.invoice_id
WHERE i.till = ? AND p.created_at >= ? AND p.created_at < ? AND p.mode NOT IN ('account', 'deposit')
-- when: by_staff
  AND p.collected_by = ?
-- end

-- name: shift_visits
-- returns: ShiftVisits
SELECT COUNT(*) AS registered, COALESCE(SUM(CASE WHEN token IS NULL OR token = '' THEN 0 ELSE 1 END), 0) AS tokens
FROM visits WHERE token_date = ?

-- name: shift_outstanding
SELECT COALESCE(SUM(i.total_paise - (SELECT COALESCE(SUM(y.amount_paise), 0) FROM payments y
                                     WHERE y.invoice_id = i.id)), 0)
FROM invoices i WHERE i.till = ? AND i.status IN ('pending_payment', 'due') AND i.admission_id IS NULL

-- name: shift_by_mode
-- returns: ShiftModeTotal
SELECT p.mode, SUM(p.amount_paise) AS total_paise FROM payments p JOIN invoices i ON i.id = p.invoice_id
WHERE i.till = ? AND p.created_at >= ? AND p.created_at < ? AND p.mode <> 'deposit'
GROUP BY p.mode

-- name: shift_refunds
-- returns: ShiftTotal
SELECT COALESCE(SUM(amount_paise), 0) AS total_paise, COUNT(*) AS count,
       COALESCE(SUM(CASE WHEN mode = 'cash' THEN amount_paise ELSE 0 END), 0) AS cash_paise
FROM refunds WHERE till = ? AND created_at >= ? AND created_at < ?

-- name: shift_credit_notes
-- returns: ShiftCreditNote
SELECT r.id, r.number, r.invoice_id, i.number AS against, p.name AS patient_name, r.amount_paise, r.mode, r.reason
FROM refunds r JOIN invoices i ON i.id = r.invoice_id JOIN patients p ON p.id = i.patient_id
WHERE r.till = ? AND r.created_at >= ? AND r.created_at < ?
ORDER BY r.created_at, r.id

-- name: shift_receipts
-- returns: ShiftReceipt
SELECT i.id AS invoice_id, i.number, p.name AS patient_name, COALESCE(v.token, '') AS token, '' AS items,
       i.total_paise, i.till, y.amount_paise, y.mode
FROM invoices i JOIN payments y ON y.invoice_id = i.id JOIN patients p ON p.id = i.patient_id
LEFT JOIN visits v ON v.id = i.visit_id
WHERE i.till = ? AND y.created_at >= ? AND y.created_at < ?
ORDER BY i.id DESC, y.id DESC LIMIT 25

-- name: appointment_rows
-- returns: Appointment
-- The expected time is the day book's own, worked out after.
SELECT a.id, a.patient_id, p.name AS patient_name, p.code AS patient_code, p.phone, a.doctor_id, a.day, a.slot,
       a.reason, a.specialist, a.status, a.visit_id, COALESCE(v.token, '') AS token,
       NULLIF(a.token_no, 0) AS token_no, '' AS expected,
       CASE WHEN p.whatsapp_consent_at IS NULL THEN 0 ELSE 1 END AS whatsapp,
       CASE WHEN EXISTS (SELECT 1 FROM appointment_notices n WHERE n.appointment_id = a.id
                         AND n.reason IN ('leave', 'timetable')) THEN 1 ELSE 0 END AS told,
       a.package_id, COALESCE(k.name, '') AS package_name
FROM appointments a JOIN patients p ON p.id = a.patient_id LEFT JOIN visits v ON v.id = a.visit_id
LEFT JOIN packages k ON k.id = a.package_id
WHERE 1 = 1
-- when: by_id
  AND a.id = ?
-- when: doctor
  AND a.doctor_id = ?
-- when: on_day
  AND a.day = ?
-- when: from_day
  AND a.day >= ?
-- when: live
  AND a.status IN ('booked', 'arrived')
-- when: booked
  AND a.status = 'booked'
-- when: not_cancelled
  AND a.status <> 'cancelled'
-- end
ORDER BY a.day, a.slot, a.token_no, a.id

-- name: appointment_doctors
-- returns: AppointmentDoctorRow
SELECT id, name, speciality, appointment_minutes, booking, session_limit, room,
       CASE WHEN consultation_item_id IS NULL THEN 0 ELSE 1 END AS own_fee
FROM staff WHERE active = 1 AND (role = 'doctor' OR practises = 1) ORDER BY name, id

-- name: appointment_walk_ins
-- returns: WalkInVisitRow
-- Doctor 0 is every doctor.
SELECT v.doctor_id, v.arrived_at FROM visits v
WHERE v.token_date = ? AND v.kind = 'op' AND v.status <> 'cancelled' AND v.doctor_id IS NOT NULL
  AND (? = 0 OR v.doctor_id = ?) AND NOT EXISTS (SELECT 1 FROM appointments a WHERE a.visit_id = v.id)

-- name: appointment_booking_of_doctor
-- returns: DoctorBookingRow
SELECT appointment_minutes AS minutes, booking AS mode, session_limit FROM staff
WHERE id = ? AND active = 1 AND (role = 'doctor' OR practises = 1)

-- name: appointment_package_state
-- returns: BookablePackage
SELECT active, kind FROM packages WHERE id = ?

-- name: appointment_next_token
SELECT COALESCE(MAX(token_no), 0) + 1 FROM appointments WHERE doctor_id = ? AND day = ? AND slot = ?

-- name: appointment_insert
INSERT INTO appointments (patient_id, doctor_id, day, slot, reason, specialist, booked_by, token_no, package_id,
                          created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: appointment_status_move
UPDATE appointments SET status = ?, updated_at = ? WHERE id = ? AND status = ?

-- name: appointment_arrive
-- Only a booking still waiting arrives: of two desks at once, the second finds it gone.
UPDATE appointments SET status = 'arrived', visit_id = ?, updated_at = ? WHERE id = ? AND status = 'booked'

-- name: appointment_close_past_days
UPDATE appointments SET status = 'no_show', updated_at = ? WHERE status = 'booked' AND day < ?

-- name: appointment_doctor_away
-- returns: DoctorAwayRow
SELECT s.name,
       CASE WHEN EXISTS (SELECT 1 FROM doctor_leave l WHERE l.doctor_id = s.id AND l.removed_at IS NULL
                         AND l.from_day <= ? AND l.to_day >= ?) THEN 1 ELSE 0 END AS on_leave
FROM staff s WHERE s.id = ?

-- name: visit_waiting_for_doctor
-- returns: WaitingPatient
SELECT v.id AS visit_id, p.name AS patient_name, p.phone, v.token, v.reason,
       (SELECT MIN(i.id) FROM invoices i WHERE i.visit_id = v.id AND i.status = 'paid') AS invoice_id
FROM visits v JOIN patients p ON p.id = v.patient_id
WHERE v.token_date = ? AND v.kind = 'op' AND v.doctor_id = ? AND v.token IS NOT NULL
  AND v.status IN ('registered', 'waiting')
ORDER BY v.token

-- name: visit_doctor_of
SELECT doctor_id FROM visits WHERE id = ?

-- name: visit_move_doctor
UPDATE visits SET doctor_id = ?, updated_at = ? WHERE id = ? AND status IN ('registered', 'waiting')

-- name: appointment_follow_ups
-- returns: FollowUp
-- A visit to the doctor before the review date is the patient coming early, not the review. The
-- status and the days overdue are worked out after.
SELECT c.id AS consultation_id, p.id AS patient_id, p.name AS patient_name, p.code AS patient_code, p.phone,
       p.whatsapp_consent_at IS NOT NULL AS whatsapp_consent, c.doctor_id, COALESCE(s.name, '') AS doctor_name,
       c.diagnosis, v.token_date AS seen_on, c.review_on AS due_on, '' AS status, NULL AS days_overdue,
       COALESCE((SELECT MIN(r.token_date) FROM visits r WHERE r.patient_id = v.patient_id
                 AND r.doctor_id = c.doctor_id AND r.token_date >= c.review_on AND r.id > v.id
                 AND r.status <> 'cancelled'), '') AS came_back_on,
       COALESCE((SELECT MIN(a.day || ' ' || a.slot) FROM appointments a WHERE a.patient_id = v.patient_id
                 AND a.doctor_id = c.doctor_id AND a.status = 'booked' AND a.day >= ?), '') AS booked_for
FROM consultations c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff s ON s.id = c.doctor_id
WHERE c.review_on <> '' AND c.review_on >= ? AND c.review_on <= ? AND (? = 0 OR c.doctor_id = ?)
ORDER BY c.review_on, p.name, c.id

-- name: leave_parts_on_day
-- returns: DoctorLeavePart
SELECT doctor_id, part FROM doctor_leave
WHERE removed_at IS NULL AND from_day <= ? AND to_day >= ? ORDER BY doctor_id, id

-- name: leave_delays_on_day
-- returns: DoctorDelayRow
SELECT doctor_id, minutes FROM doctor_delays WHERE day = ?

-- name: leave_of_doctor
-- returns: DoctorLeaveRow
SELECT l.id, l.doctor_id, l.from_day, l.to_day, l.part, l.reason, COALESCE(s.name, '') AS marked_by, l.created_at
FROM doctor_leave l LEFT JOIN staff s ON s.id = l.marked_by
WHERE l.doctor_id = ? AND l.removed_at IS NULL AND l.to_day >= ? ORDER BY l.from_day, l.id

-- name: leave_insert
INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, reason, marked_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: leave_remove
UPDATE doctor_leave SET removed_at = ?, removed_by = ? WHERE id = ? AND removed_at IS NULL

-- name: leave_delay_clear
DELETE FROM doctor_delays WHERE doctor_id = ? AND day = ?

-- name: leave_delay_record
-- sqlite
-- Saying a delay again replaces it in the same statement, so two desks saying it at once both
-- succeed and the later stands.
INSERT INTO doctor_delays (doctor_id, day, minutes, marked_by, created_at) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (doctor_id, day) DO UPDATE SET minutes = excluded.minutes, marked_by = excluded.marked_by,
  created_at = excluded.created_at
-- name: leave_delay_record
-- postgres
-- Each clinic's delays are unique on the doctor and the day; the index leads with the clinic.
INSERT INTO doctor_delays (doctor_id, day, minutes, marked_by, created_at) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (clinic_id, doctor_id, day) DO UPDATE SET minutes = excluded.minutes, marked_by = excluded.marked_by,
  created_at = excluded.created_at

-- name: timetable_sessions
-- returns: TimetableSessionRow
SELECT doctor_id, weekday, starts, ends, weeks FROM doctor_sessions ORDER BY doctor_id, weekday, starts

-- name: timetable_doctor
-- returns: TimetableDoctorRow
SELECT id AS doctor_id, name AS doctor_name, speciality, booking, appointment_minutes AS slot_minutes, session_limit,
       room, consultation_item_id, review_item_id, review_days
FROM staff WHERE id = ? AND (role = 'doctor' OR practises = 1)

-- name: timetable_fee_item
-- returns: TimetableFeeItem
SELECT active, category FROM rate_items WHERE id = ?

-- name: timetable_clear
DELETE FROM doctor_sessions WHERE doctor_id = ?

-- name: timetable_session_insert
INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends, weeks) VALUES (?, ?, ?, ?, ?)

-- name: timetable_staff_update
UPDATE staff SET booking = ?, appointment_minutes = ?, session_limit = ?, room = ?, consultation_item_id = ?,
                 review_item_id = ?, review_days = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?

-- name: message_clinic_contact
-- returns: MessageClinicContact
-- The letterhead's name when the clinic has one.
SELECT COALESCE(NULLIF(TRIM((SELECT value FROM settings WHERE key = 'brand.hospital_name')), ''), c.name) AS name,
       c.phone
FROM clinic c WHERE c.id = 1

-- name: message_queue
-- sqlite
-- The conflict target names the partial unique index, so a second message about the same thing
-- inserts nothing; stay totals fall outside it and always insert.
INSERT INTO messages (patient_id, kind, ref_id, phone, body, params, status, due_at, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (kind, ref_id) WHERE kind <> 'stay_total' DO NOTHING
-- name: message_queue
-- postgres
-- The index leads with the clinic.
INSERT INTO messages (patient_id, kind, ref_id, phone, body, params, status, due_at, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (clinic_id, kind, ref_id) WHERE kind <> 'stay_total' DO NOTHING

-- name: message_patient_consents
SELECT CASE WHEN whatsapp_consent_at IS NULL THEN 0 ELSE 1 END FROM patients WHERE id = ?

-- name: message_latest_stay_total
-- returns: StayTotalMessage
SELECT id, phone, body FROM messages WHERE kind = 'stay_total' AND ref_id = ? ORDER BY id DESC LIMIT 1

-- name: outbox_messages
-- returns: OutboxRow
SELECT m.id, m.patient_id, p.name AS patient_name, m.kind, m.phone, m.body, m.status, m.due_at, m.attempts,
       m.last_error, COALESCE(s.name, '') AS opened_by, m.done_at
FROM messages m JOIN patients p ON p.id = m.patient_id LEFT JOIN staff s ON s.id = m.opened_by
WHERE m.status IN ('queued', 'no_consent') OR m.created_at >= ?
ORDER BY CASE WHEN m.status = 'queued' THEN 0 ELSE 1 END, m.due_at, m.id

-- name: outbox_to_send
SELECT COUNT(*) FROM messages WHERE status = 'queued' AND due_at <= ?

-- name: message_appointment_notice_to
-- returns: AppointmentNoticeRecipient
SELECT p.id AS patient_id, p.name, p.phone, CASE WHEN p.whatsapp_consent_at IS NULL THEN 0 ELSE 1 END AS agreed,
       COALESCE(s.name, '') AS doctor, a.day, a.slot
FROM appointments a JOIN patients p ON p.id = a.patient_id LEFT JOIN staff s ON s.id = a.doctor_id
WHERE a.id = ?

-- name: message_notice_insert
INSERT INTO appointment_notices (appointment_id, reason, text, created_by, created_at) VALUES (?, ?, ?, ?, ?)

-- name: message_notice_take_back
DELETE FROM appointment_notices WHERE id = ?

-- name: message_due
-- returns: OutboxDueRow
SELECT id, kind, phone, params, attempts, created_at FROM messages
WHERE status = 'queued' AND due_at <= ? ORDER BY due_at, id LIMIT ?

-- name: message_sent
UPDATE messages SET status = 'sent', provider_id = ?, attempts = attempts + 1, last_error = '', done_at = ?
WHERE id = ?

-- name: message_failed
UPDATE messages SET status = 'failed', attempts = attempts + 1, last_error = ?, done_at = ? WHERE id = ?

-- name: message_retry_later
UPDATE messages SET attempts = attempts + 1, last_error = ?, due_at = ? WHERE id = ?

-- name: message_opened
-- Only while still queued: of two receptionists opening the same message, one is told it is gone.
UPDATE messages SET status = 'opened', opened_by = ?, done_at = ? WHERE id = ? AND status = 'queued'

-- name: vaccine_birth_date
SELECT date_of_birth FROM patients WHERE id = ?

-- name: vaccine_doses_given
-- returns: VaccineDoseRow
SELECT i.vaccine, i.given_on, COALESCE(s.name, '') AS given_by, i.elsewhere, i.place, i.batch
FROM immunisations i LEFT JOIN staff s ON s.id = i.given_by WHERE i.patient_id = ?

-- name: vaccine_dose_insert
INSERT INTO immunisations (patient_id, vaccine, given_on, given_by, elsewhere, place, batch, recorded_by)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: reminder_bookings_of_day
-- returns: BookingReminderRow
-- A booking is reminded once, as a health check or as an appointment, whichever it was first:
-- instructions added or the health-check switch turned later do not remind the patient again.
-- Leave not taken back over the booking's day covers it, for the whole day or the half its slot
-- falls in. A booking that already has its message is left out, saving an insert that would only
-- meet the unique index (the index stays the guard; kind <> 'stay_total' lets SQLite use it, being
-- partial).
SELECT a.id AS ref, p.id AS patient_id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL AS agreed,
       COALESCE(s.name, '') AS doctor, a.day, a.slot, COALESCE(k.name, '') AS package_name,
       COALESCE(k.instructions, '') AS instructions
FROM appointments a JOIN patients p ON p.id = a.patient_id LEFT JOIN staff s ON s.id = a.doctor_id
LEFT JOIN packages k ON k.id = a.package_id
WHERE a.day = ? AND a.status = 'booked'
  AND NOT EXISTS (SELECT 1 FROM doctor_leave l WHERE l.doctor_id = a.doctor_id AND l.removed_at IS NULL
                  AND l.from_day <= a.day AND l.to_day >= a.day
                  AND (l.part = 'day' OR (l.part = 'morning' AND a.slot < '14:00')
                       OR (l.part = 'evening' AND a.slot >= '14:00')))
  AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.kind <> 'stay_total' AND m.kind IN ('appointment', 'health_check')
                  AND m.ref_id = a.id)
ORDER BY a.id

-- name: reminder_follow_ups
-- returns: FollowUpReminderRow
SELECT c.id AS ref, p.id AS patient_id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL AS agreed,
       COALESCE(s.name, '') AS doctor, c.review_on
FROM consultations c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN staff s ON s.id = c.doctor_id
WHERE c.review_on <> ''
-- when: by_id
  AND c.id = ?
-- when: due_on
-- Due that day, unless the patient came back to that doctor on a later day (any later visit
-- counts, even one before the review date) or is booked with them from that day, or the review
-- already has its message.
  AND c.review_on = ?
  AND NOT EXISTS (SELECT 1 FROM visits r WHERE r.patient_id = v.patient_id AND r.doctor_id = c.doctor_id
                  AND r.token_date > v.token_date AND r.status <> 'cancelled')
  AND NOT EXISTS (SELECT 1 FROM appointments b WHERE b.patient_id = v.patient_id AND b.doctor_id = c.doctor_id
                  AND b.status = 'booked' AND b.day >= ?)
  AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.kind <> 'stay_total' AND m.kind IN ('follow_up')
                  AND m.ref_id = c.id)
-- end
ORDER BY c.id

-- name: reminder_lab_reports
-- returns: LabReportReminderRow
-- A result from a mock device is never told to a patient.
SELECT o.id AS ref, p.id AS patient_id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL AS agreed,
       o.description AS test
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
WHERE o.kind = 'lab' AND o.status = 'completed'
  AND NOT EXISTS (SELECT 1 FROM lab_results x WHERE x.order_id = o.id AND x.mock = 1)
-- when: by_id
  AND o.id = ?
-- when: since
  AND o.completed_at >= ?
  AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.kind <> 'stay_total' AND m.kind IN ('report') AND m.ref_id = o.id)
-- end
ORDER BY o.id

-- name: reminder_withdraw_booking_gone
-- The tidy pass, in its order; the first four withdraw only what has not gone yet.
UPDATE messages SET status = 'withdrawn', done_at = ? WHERE status IN ('queued', 'no_consent')
  AND kind IN ('appointment', 'health_check')
  AND NOT EXISTS (SELECT 1 FROM appointments a WHERE a.id = messages.ref_id AND a.status = 'booked')

-- name: reminder_withdraw_follow_up_done
-- The patient came back to the doctor on a later day, or is booked with them from the day given.
UPDATE messages SET status = 'withdrawn', done_at = ? WHERE status IN ('queued', 'no_consent')
  AND kind = 'follow_up'
  AND EXISTS (SELECT 1 FROM consultations c JOIN visits v ON v.id = c.visit_id WHERE c.id = messages.ref_id
              AND (EXISTS (SELECT 1 FROM visits r WHERE r.patient_id = v.patient_id AND r.doctor_id = c.doctor_id
                           AND r.token_date > v.token_date AND r.status <> 'cancelled')
                   OR EXISTS (SELECT 1 FROM appointments b WHERE b.patient_id = v.patient_id
                              AND b.doctor_id = c.doctor_id AND b.status = 'booked' AND b.day >= ?)))

-- name: reminder_withdraw_booking_on_leave
UPDATE messages SET status = 'withdrawn', done_at = ? WHERE status IN ('queued', 'no_consent')
  AND kind IN ('appointment', 'health_check')
  AND EXISTS (SELECT 1 FROM appointments a WHERE a.id = messages.ref_id
              AND EXISTS (SELECT 1 FROM doctor_leave l WHERE l.doctor_id = a.doctor_id AND l.removed_at IS NULL
                          AND l.from_day <= a.day AND l.to_day >= a.day
                          AND (l.part = 'day' OR (l.part = 'morning' AND a.slot < '14:00')
                               OR (l.part = 'evening' AND a.slot >= '14:00'))))

-- name: reminder_withdraw_notice_gone
-- A late or moved booking's notice no longer holds once the booking is off; a notice of leave or
-- of a changed timetable still tells the patient why.
UPDATE messages SET status = 'withdrawn', done_at = ? WHERE status IN ('queued', 'no_consent')
  AND kind = 'notice'
  AND EXISTS (SELECT 1 FROM appointment_notices n JOIN appointments a ON a.id = n.appointment_id
              WHERE n.id = messages.ref_id AND n.reason IN ('late', 'moved') AND a.status <> 'booked')

-- name: reminder_requeue_agreed
UPDATE messages SET status = 'queued' WHERE status = 'no_consent'
  AND EXISTS (SELECT 1 FROM patients p WHERE p.id = messages.patient_id AND p.whatsapp_consent_at IS NOT NULL)

-- name: reminder_children
-- returns: ReminderChildRow
SELECT id, name, phone, whatsapp_consent_at IS NOT NULL AS agreed, date_of_birth AS born FROM patients
WHERE date_of_birth IS NOT NULL AND date_of_birth >= ? ORDER BY id

-- name: reminder_withdraw_vaccine
UPDATE messages SET status = 'withdrawn', done_at = ?
WHERE kind = 'vaccine' AND ref_id = ? AND status IN ('queued', 'no_consent')

-- name: message_report_of
-- returns: ReportMessageRow
SELECT id, status, phone, body FROM messages WHERE kind = 'report' AND ref_id = ?

-- name: message_report_requeue
-- Sent again as it was first worded: a changed wording does not rewrite what was said.
UPDATE messages SET status = 'queued', due_at = ?, attempts = 0, last_error = '', opened_by = NULL, done_at = NULL
WHERE id = ?
