-- The set-up's statements: the first-run set-up and its agreements, and the daily check-in's
-- settings.

-- name: setup_settings
-- returns: SetupSetting
SELECT key, value FROM settings

-- name: setup_clinic_name
SELECT name FROM clinic WHERE id = 1

-- name: setup_real_owners
SELECT COUNT(*) FROM staff WHERE role = 'owner' AND name <> ?

-- name: setup_agreements
-- returns: SetupAgreement
SELECT kind, version, accepted_by, accepted_at FROM agreements ORDER BY accepted_at DESC, id DESC

-- Read again inside the install's transaction, so that of two installs at once one wins.
-- name: setup_completed
SELECT value FROM settings WHERE key = 'setup.completed' FOR UPDATE

-- name: setup_clinic_save
UPDATE clinic SET name = ?, address = ?, phone = ? WHERE id = 1

-- name: setup_owner_insert
INSERT INTO staff (name, role, pin_hash, discount_cap_percent, can_approve_discount, must_change_pin)
VALUES (?, 'owner', ?, 100, 1, 0)

-- name: setup_letterhead_name
UPDATE letterheads SET clinic_name = ?, subtitle = ?, footer_text = ?,
  logo_asset_id = COALESCE(?, logo_asset_id), updated_at = CURRENT_TIMESTAMP
WHERE is_default = 1

-- name: setup_placeholder_delete
DELETE FROM staff WHERE role = 'owner' AND name = ? AND id <> ?

-- name: setup_agreement_insert
INSERT INTO agreements (kind, version, accepted_by) VALUES (?, ?, ?)
ON CONFLICT (clinic_id, kind, version) DO NOTHING

-- The newest backup: the system page's age of the last backup, and the daily backup's turn.
-- name: backup_last
-- returns: BackupRow
SELECT path, size_bytes, created_at FROM backups ORDER BY id DESC LIMIT 1

-- name: backup_insert
INSERT INTO backups (path, size_bytes, reason, taken_by) VALUES (?, ?, ?, ?)

-- Program updates: the history the system page lists, the update a roll-back undoes, and the
-- start's note of an update that did not install.
-- name: update_history
-- returns: HistoryRow
SELECT u.version, u.from_version, COALESCE(s.name, '') AS applied_by, u.applied_at, u.result, u.backup_path, u.note
FROM updates u LEFT JOIN staff s ON s.id = u.applied_by
ORDER BY u.id DESC LIMIT 50

-- name: update_insert
INSERT INTO updates (version, from_version, applied_by, backup_path, note) VALUES (?, ?, ?, ?, ?)

-- name: update_last_installed
-- returns: InstalledUpdate
SELECT id, version, from_version, backup_path FROM updates WHERE result = 'installed' ORDER BY id DESC LIMIT 1

-- name: update_rolled_back
UPDATE updates SET result = 'rolled_back' WHERE id = ?

-- name: update_failed
UPDATE updates SET result = 'failed', note = ? WHERE id = (SELECT MAX(id) FROM updates WHERE version = ?)

-- name: checkin_kept_notice
-- The signed-in profile's part: one row, the notice or NULL.
SELECT (SELECT value FROM settings WHERE key = 'update.latest') AS latest
