-- The identity statements: roles, who holds them, their change log, and the staff directory.

-- name: role_change_log_insert
INSERT INTO role_changes (by_staff, actor, summary, permission) VALUES (?, ?, ?, ?)

-- A holding with its role id, and a person never given roles with role id 0 and the staff
-- column naming the role's key.
-- name: role_holders
-- returns: RoleHolder
SELECT sr.role_id, '' AS key, s.name AS name FROM staff s JOIN staff_roles sr ON sr.staff_id = s.id
WHERE s.active = 1
UNION ALL
SELECT 0, s.role, s.name FROM staff s
WHERE s.active = 1 AND NOT EXISTS (SELECT 1 FROM staff_roles sr WHERE sr.staff_id = s.id)
ORDER BY name

-- name: staff_active_by_name
-- returns: RoleRef
SELECT id, name FROM staff WHERE active = 1 ORDER BY name

-- name: role_name_clashes
SELECT COUNT(*) FROM roles WHERE LOWER(name) = LOWER(?) AND id <> ?

-- name: role_clear_grants
DELETE FROM role_permissions WHERE role_id = ?

-- name: role_insert_grant
INSERT INTO role_permissions (role_id, permission, scope) VALUES (?, ?, ?)

-- name: role_insert
INSERT INTO roles (base, name, opens_on) VALUES (?, ?, ?)

-- name: role_key
SELECT key FROM roles WHERE id = ?

-- name: role_update
UPDATE roles SET name = ?, opens_on = ? WHERE id = ?

-- name: role_key_and_name
-- returns: RoleKeyName
SELECT key, name FROM roles WHERE id = ?

-- name: role_holdings_count
SELECT COUNT(*) FROM staff_roles WHERE role_id = ?

-- name: role_delete
DELETE FROM roles WHERE id = ?

-- name: role_changes_log
-- returns: RoleChangeRow
SELECT c.at, c.actor, c.summary, c.permission, s.name AS person FROM role_changes c
LEFT JOIN staff s ON s.id = c.by_staff ORDER BY c.at DESC, c.id DESC
-- when: limited
LIMIT ?
-- end

-- name: staff_name
SELECT name FROM staff WHERE id = ?

-- name: role_name
SELECT name FROM roles WHERE id = ?

-- name: role_clinic_by_name
SELECT id FROM roles WHERE key IS NULL AND name = ? ORDER BY id

-- name: role_ready_made
SELECT id FROM roles WHERE key = ?

-- name: staff_active_others
SELECT id FROM staff WHERE active = 1 AND id <> ?

-- name: staff_role_holdings
SELECT COUNT(*) FROM staff_roles WHERE staff_id = ?

-- name: staff_sync_role_columns
UPDATE staff SET role = ?, practises = ?, reports_radiology = ?, signs_lab_reports = ?, can_approve_discount = ?
WHERE id = ?

-- name: role_holder_ids
SELECT staff_id FROM staff_roles WHERE role_id = ? ORDER BY staff_id

-- name: staff_roles_clear
DELETE FROM staff_roles WHERE staff_id = ?

-- name: staff_roles_insert
INSERT INTO staff_roles (staff_id, role_id, position, until) VALUES (?, ?, ?, ?)

-- name: staff_no_discount
UPDATE staff SET can_approve_discount = 0, discount_cap_percent = 0 WHERE id = ?

-- name: role_holdings_ended
-- returns: RoleEnded
SELECT sr.staff_id, sr.role_id, s.name AS person, r.name AS role, sr.until FROM staff_roles sr
JOIN staff s ON s.id = sr.staff_id JOIN roles r ON r.id = sr.role_id
WHERE sr.until <> '' AND sr.until < ? ORDER BY sr.staff_id, sr.position, sr.role_id

-- name: role_holdings_besides
SELECT COUNT(*) FROM staff_roles WHERE staff_id = ? AND role_id <> ?

-- name: role_holding_delete
DELETE FROM staff_roles WHERE staff_id = ? AND role_id = ?

-- name: staff_stored
-- returns: StaffColumns
SELECT name, role, speciality, qualifications, council_reg_no, email, discount_cap_percent, can_approve_discount,
       active, practises, appointment_minutes, reports_radiology, pcpndt_listed, signs_lab_reports
FROM staff WHERE id = ?

-- name: staff_pcpndt
UPDATE staff SET pcpndt_listed = CASE WHEN ? = 1 AND reports_radiology = 1 THEN 1 ELSE 0 END WHERE id = ?

-- name: staff_ip_visit_fee
UPDATE staff SET ip_visit_paise = ? WHERE id = ?

-- name: staff_list
-- returns: StaffListRow
SELECT s.id, s.name, s.role, s.speciality, s.qualifications, s.council_reg_no, s.discount_cap_percent,
       s.can_approve_discount, s.active, s.practises,
       (SELECT COUNT(*) FROM sessions se WHERE se.staff_id = s.id AND se.expires_at > ?) AS sessions,
       s.email, s.password_hash, s.appointment_minutes, s.reports_radiology, s.pcpndt_listed, s.signs_lab_reports,
       s.ip_visit_paise
FROM staff s ORDER BY s.role, s.name

-- name: staff_update
UPDATE staff SET name = ?, role = ?, speciality = ?, qualifications = ?, council_reg_no = ?, discount_cap_percent = ?,
                 can_approve_discount = ?, active = ?, practises = ?,
                 appointment_minutes = CASE WHEN ? > 0 THEN ? ELSE appointment_minutes END,
                 reports_radiology = ?, pcpndt_listed = ?, signs_lab_reports = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?

-- name: staff_insert
INSERT INTO staff (name, role, pin_hash, speciality, qualifications, council_reg_no, discount_cap_percent,
                   can_approve_discount, practises, must_change_pin)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)

-- name: staff_delete
DELETE FROM staff WHERE id = ?

-- name: staff_sessions_clear
DELETE FROM sessions WHERE staff_id = ?

-- name: staff_must_change_pin
UPDATE staff SET must_change_pin = 1 WHERE id = ?

-- name: staff_email
SELECT email FROM staff WHERE id = ?
