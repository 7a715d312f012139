-- The ABDM statements: the inbox kept once by request id, the page's counts and doctors, and a
-- doctor's Healthcare Professionals Registry ID, a patient's ABHA, and the profiles shared by Scan and Share.

-- name: abdm_message_keep
INSERT INTO abdm_messages (request_id, direction, hip, path, body, status) VALUES (?, 'in', ?, ?, ?, 'received')
ON CONFLICT DO NOTHING

-- name: abdm_doctors
-- returns: ABDMDoctor
SELECT id, name, hpr_id FROM staff WHERE active = 1 AND (role = 'doctor' OR practises = 1) ORDER BY name

-- name: abdm_waiting
SELECT COUNT(*) FROM abdm_messages WHERE status = 'waiting'

-- name: abdm_since
SELECT COUNT(*) FROM abdm_messages WHERE created_at >= ?

-- name: staff_hpr_set
UPDATE staff SET hpr_id = ? WHERE id = ? AND (role = 'doctor' OR practises = 1)

-- name: patient_abha_number_holder
SELECT code FROM patients WHERE abha_number = ? AND id <> ? LIMIT 1

-- name: patient_abha_address_holder
SELECT code FROM patients WHERE abha_address = ? AND id <> ? LIMIT 1

-- name: patient_abha_link
UPDATE patients SET abha_number = ?, abha_address = ?, abha_verified = ?, abha_linked_at = ? WHERE id = ?

-- A page at a time, after the last id read, so that a backlog of large bodies is never held at once.
-- name: abdm_shares_waiting
-- returns: WaitingShare
SELECT id, request_id, hip, body FROM abdm_messages WHERE direction = 'in' AND status = 'received' AND path = ?
  AND id > ?
ORDER BY id LIMIT 20

-- name: abdm_message_outcome
UPDATE abdm_messages SET status = ?, note = ? WHERE id = ?

-- The day's next number and the row in one statement; a request id filed before inserts nothing.
-- name: abdm_share_keep
INSERT INTO abdm_shares (request_id, day, token, abha_number, abha_address, name, gender, date_of_birth,
  year_of_birth, mobile, home, counter, received_at)
SELECT ?, ?, COALESCE(MAX(token), 0) + 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? FROM abdm_shares WHERE day = ?
ON CONFLICT DO NOTHING

-- name: abdm_share_token
SELECT token FROM abdm_shares WHERE request_id = ?

-- name: abdm_shares_today
-- returns: ShareRow
SELECT id, token, abha_number AS number, abha_address AS address, name, gender, date_of_birth AS dob,
  year_of_birth, mobile, home, counter, received_at AS received
FROM abdm_shares WHERE day = ? AND registered_at = '' ORDER BY token DESC

-- name: abdm_share_open
-- returns: ShareRow
SELECT id, token, abha_number AS number, abha_address AS address, name, gender, date_of_birth AS dob,
  year_of_birth, mobile, home, counter, received_at AS received
FROM abdm_shares WHERE id = ? AND day = ? AND registered_at = ''

-- name: abdm_share_registered
UPDATE abdm_shares SET patient_id = ?, registered_at = ? WHERE id = ?

-- name: patient_by_abha
-- returns: ShareMatchRow
SELECT id, code, name, phone FROM patients
WHERE (abha_number <> '' AND abha_number = ?) OR (abha_address <> '' AND abha_address = ?) ORDER BY id LIMIT 1

-- name: patients_by_phone
-- returns: ShareMatchRow
SELECT id, code, name, phone FROM patients WHERE phone = ? ORDER BY id

-- name: abdm_profile_switches
-- The signed-in profile's part: one row, NULL for each setting not stored; the settings that
-- ABHA at the desk and Scan and Share are on with (see ABDM::Relay).
SELECT (SELECT value FROM settings WHERE key = 'abdm.abha') AS abha,
       (SELECT value FROM settings WHERE key = 'abdm.scan_share') AS scan_share,
       (SELECT value FROM settings WHERE key = 'abdm.hfr_id') AS hfr_id,
       (SELECT value FROM settings WHERE key = 'abdm.relay_key') AS relay_key
