-- The ABDM statements: the inbox kept once by request id, the page's counts and doctors, and a
-- doctor's Healthcare Professionals Registry ID, and a patient's ABHA.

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
