-- Radiology's statements: studies queued and released with their bills, the worklist and one
-- study, the take-in and taken steps, plain files, reports and templates.

-- ---- studies behind the payment gate ----

-- name: radiology_rate_item
-- returns: RadiologyRateItem
SELECT modality, reported_by FROM rate_items WHERE id = ?

-- name: radiology_queue
-- The orderer stands when a doctor or the owner ordered it; else the visit's doctor.
INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, rate_item_id, modality, description, reporting,
                               ordered_by)
SELECT v.id, v.patient_id, ?, ?, ?, ?, ?,
       COALESCE((SELECT s.id FROM staff s WHERE s.id = ? AND s.role IN ('doctor', 'owner')), v.doctor_id)
FROM visits v WHERE v.id = ?

-- name: radiology_release
UPDATE radiology_studies SET status = 'waiting', released_at = ?
WHERE status = 'pending_payment' AND invoice_item_id IN (SELECT id FROM invoice_items WHERE invoice_id = ?)

-- name: radiology_cancel_line
UPDATE radiology_studies SET status = 'cancelled'
WHERE invoice_item_id = ? AND status IN ('pending_payment', 'waiting')

-- name: radiology_line_status
SELECT status FROM radiology_studies WHERE invoice_item_id = ? ORDER BY id LIMIT 1

-- name: radiology_package_progress
-- returns: StudyProgress
SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN r.status IN ('reported', 'done') THEN 1 ELSE 0 END), 0) AS back
FROM radiology_studies r JOIN invoice_items l ON l.id = r.invoice_item_id
WHERE r.visit_id = ? AND l.package_id IS NOT NULL AND r.status <> 'cancelled'

-- name: radiology_reported
-- returns: ReportedStudyRow
SELECT r.id, r.patient_id, p.name AS patient_name, COALESCE(p.phone, '') AS phone,
       CASE WHEN p.whatsapp_consent_at IS NULL THEN 0 ELSE 1 END AS agreed, r.description
FROM radiology_studies r JOIN patients p ON p.id = r.patient_id
WHERE r.status = 'reported'
  AND NOT EXISTS (SELECT 1 FROM radiology_images i WHERE i.study_id = r.id AND i.mock = 1)
-- when: since
AND r.reported_at >= ?
-- when: id
AND r.id = ?
-- end
ORDER BY r.id

-- ---- the reader of studies ----

-- name: radiology_studies
-- returns: StudyRow
SELECT r.id, r.visit_id, r.patient_id, p.name AS patient_name, p.code AS patient_code, COALESCE(p.sex, '') AS sex,
       p.age_years, COALESCE(v.token, '') AS token, r.rate_item_id, r.modality, r.description,
       COALESCE(o.name, '') AS ordered_by, r.ordered_by AS ordered_by_id, r.reporting, r.status, r.pregnant,
       COALESCE(t.name, '') AS taken_by, r.taken_at, r.clinical, r.findings, r.impression, r.number,
       COALESCE(d.name, '') AS reported_by, r.reported_by AS reported_by_id, r.reported_at, r.released_at,
       COALESCE((SELECT f.number FROM form_f f WHERE f.study_id = r.id), '') AS form_f
FROM radiology_studies r
JOIN patients p ON p.id = r.patient_id
JOIN visits v ON v.id = r.visit_id
LEFT JOIN staff o ON o.id = r.ordered_by
LEFT JOIN staff t ON t.id = r.taken_by
LEFT JOIN staff d ON d.id = r.reported_by
WHERE 1 = 1
-- when: id
AND r.id = ?
-- when: worklist
AND (r.status IN ('waiting', 'in_room', 'to_report')
     OR (r.status IN ('done', 'reported') AND COALESCE(r.reported_at, r.taken_at) >= ?))
-- end
ORDER BY r.released_at, r.id

-- name: radiology_study_files
-- returns: StudyFileRow
SELECT f.original_name AS name, f.attached_at, COALESCE(s.name, '') AS by_name
FROM radiology_files f LEFT JOIN staff s ON s.id = f.attached_by
WHERE f.study_id = ? ORDER BY f.id

-- name: radiology_first_consultation
-- returns: ConsultationNote
SELECT COALESCE(complaint, '') AS complaint, diagnosis FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1

-- name: radiology_staff_flags
-- returns: RadiologyStaffFlags
SELECT reports_radiology, pcpndt_listed FROM staff WHERE id = ?

-- name: radiology_sonologists
-- returns: Sonologist
SELECT id, name FROM staff WHERE pcpndt_listed = 1 AND active = 1 ORDER BY name

-- name: radiology_previous_study
SELECT p.id FROM radiology_studies s
JOIN radiology_studies p ON p.patient_id = s.patient_id AND p.id < s.id AND p.status IN ('reported', 'done')
 AND (p.rate_item_id = s.rate_item_id OR (p.modality = s.modality AND p.description = s.description))
WHERE s.id = ?
ORDER BY p.id DESC LIMIT 1

-- ---- the steps of a study ----

-- name: radiology_set_pregnant
UPDATE radiology_studies SET pregnant = ? WHERE id = ?

-- name: radiology_take_in
UPDATE radiology_studies SET status = 'in_room', pregnant = ?, taken_by = ?, taken_at = ?
WHERE id = ? AND status = 'waiting'

-- name: radiology_taken
UPDATE radiology_studies SET status = CASE WHEN reporting = 'ordering' THEN 'done' ELSE 'to_report' END
WHERE id = ? AND status = 'in_room' AND modality = 'xray'

-- name: radiology_file_insert
INSERT INTO radiology_files (study_id, stored_path, original_name, size_bytes, content_hash, attached_by, attached_at)
VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: radiology_file_path_at
SELECT stored_path FROM radiology_files WHERE study_id = ? ORDER BY id LIMIT 1 OFFSET ?

-- ---- reports ----

-- name: radiology_save_draft
UPDATE radiology_studies SET clinical = ?, findings = ?, impression = ?
WHERE id = ? AND (status = 'to_report' OR (status = 'in_room' AND modality = 'usg'))

-- name: radiology_sign
UPDATE radiology_studies SET clinical = ?, findings = ?, impression = ?, status = 'reported', number = ?,
                             reported_by = ?, reported_at = ?
WHERE id = ? AND (status = 'to_report' OR (status = 'in_room' AND modality = 'usg'))

-- name: radiology_number_taken
SELECT COUNT(*) FROM radiology_studies WHERE number = ?

-- name: radiology_report_doctor
-- returns: RadiologyReporterRow
SELECT id, name, COALESCE(qualifications, '') AS qualifications, COALESCE(council_reg_no, '') AS council_reg_no
FROM staff WHERE id = ?

-- name: radiology_centre_registration
SELECT value FROM settings WHERE key = 'pcpndt.registration'

-- ---- templates ----

-- name: radiology_templates
-- returns: RadiologyTemplate
SELECT id, modality, name, findings, impression, starred FROM radiology_templates WHERE modality = ?
ORDER BY starred DESC, name

-- name: radiology_template_update
UPDATE radiology_templates SET name = ?, findings = ?, impression = ?, starred = ? WHERE id = ?

-- name: radiology_template_insert
INSERT INTO radiology_templates (modality, name, findings, impression, starred, created_by) VALUES (?, ?, ?, ?, ?, ?)

-- name: radiology_template_delete
DELETE FROM radiology_templates WHERE id = ?

-- ---- Form F and its register ----

-- name: form_f_of_study
-- returns: FormFRow
SELECT f.id, f.number, f.relative_name, f.address, f.mobile, f.referred_by, f.children, f.lmp, f.indication,
       f.sonologist_id, COALESCE(s.name, '') AS sonologist, f.created_at
FROM form_f f LEFT JOIN staff s ON s.id = f.sonologist_id
WHERE f.study_id = ?

-- name: form_f_notes_of
-- returns: FormFNoteRow
SELECT n.note, COALESCE(s.name, '') AS by_name, n.created_at
FROM form_f_notes n LEFT JOIN staff s ON s.id = n.created_by
WHERE n.form_id = ? ORDER BY n.id

-- name: form_f_draft_of_study
-- returns: FormFDraftRow
SELECT d.relative_name, d.address, d.mobile, d.referred_by, d.children, d.lmp, d.indication, d.sonologist_id,
       COALESCE(s.name, '') AS saved_by, d.saved_at
FROM form_f_drafts d LEFT JOIN staff s ON s.id = d.saved_by
WHERE d.study_id = ?

-- name: form_f_patient
-- What the form takes from the patient and the study beyond the study's own record.
-- returns: FormFPatient
SELECT COALESCE(p.address, '') AS address, COALESCE(p.phone, '') AS phone, COALESCE(f.name, '') AS referrer,
       p.age_years, r.taken_at
FROM radiology_studies r
JOIN patients p ON p.id = r.patient_id
LEFT JOIN referrers f ON f.id = p.referrer_id AND f.kind = 'doctor'
WHERE r.id = ?

-- name: form_f_exists
SELECT COUNT(*) FROM form_f WHERE study_id = ?

-- name: form_f_numbers_taken
SELECT COUNT(*) FROM form_f WHERE number LIKE ?

-- name: form_f_savepoint
SAVEPOINT form_f_number

-- name: form_f_release
RELEASE SAVEPOINT form_f_number

-- name: form_f_rollback
ROLLBACK TO SAVEPOINT form_f_number

-- name: form_f_insert
INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, children, lmp,
                    indication, sonologist_id, created_by, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: form_f_draft_delete
DELETE FROM form_f_drafts WHERE study_id = ?

-- name: form_f_draft_insert
INSERT INTO form_f_drafts (study_id, relative_name, address, mobile, referred_by, children, lmp, indication,
                           sonologist_id, saved_by, saved_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: form_f_note_insert
-- Nothing is written for a study without its numbered form.
INSERT INTO form_f_notes (form_id, note, created_by, created_at)
SELECT id, ?, ?, ? FROM form_f WHERE study_id = ?

-- name: form_f_of_month
-- Numbers longer than four digits come after the four-digit ones.
SELECT study_id FROM form_f WHERE created_at >= ? AND created_at < ? ORDER BY LENGTH(number), number

-- name: form_f_filed_month
-- returns: FormFFiledRow
SELECT f.filed_on, f.note, COALESCE(s.name, '') AS filed_by
FROM form_f_filed f LEFT JOIN staff s ON s.id = f.filed_by
WHERE f.month = ?

-- name: form_f_unfinished
SELECT COUNT(*) FROM form_f_drafts d JOIN radiology_studies r ON r.id = d.study_id
WHERE r.created_at >= ? AND r.created_at < ?

-- name: form_f_filed_delete
DELETE FROM form_f_filed WHERE month = ?

-- name: form_f_filed_insert
INSERT INTO form_f_filed (month, filed_on, note, filed_by, created_at) VALUES (?, ?, ?, ?, ?)

-- ---- DICOM images ----

-- name: radiology_image_insert
INSERT INTO radiology_images (study_id, stored_path, original_name, size_bytes, content_hash, sop_uid, series_uid,
                              study_uid, transfer_syntax, modality, series_desc, instance_no, file_patient,
                              file_patient_id, study_date, manufacturer, model, rows_px, cols_px, frames, bits,
                              frame_time_ms, mismatch_kept, mock, added_by, added_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: radiology_image_count_sop
SELECT COUNT(*) FROM radiology_images WHERE study_id = ? AND sop_uid = ?

-- name: radiology_image_previews
UPDATE radiology_images SET previews = ? WHERE id = ?

-- name: radiology_images_of
-- returns: StudyImageRow
SELECT i.id, i.original_name, i.size_bytes, i.modality, i.series_desc, i.series_uid, i.instance_no, i.file_patient,
       i.study_date, i.manufacturer, i.model, i.rows_px, i.cols_px, i.frames, i.bits, i.frame_time_ms, i.previews,
       i.mismatch_kept, i.mock, COALESCE(s.name, '') AS added_by, i.added_at, i.stored_path
FROM radiology_images i LEFT JOIN staff s ON s.id = i.added_by
WHERE i.study_id = ?
ORDER BY i.series_uid, i.instance_no, i.id

-- name: radiology_image_path
-- returns: ImagePathRow
SELECT stored_path, original_name, study_id FROM radiology_images WHERE id = ?

-- ---- imaging machines ----

-- name: imaging_devices_live
-- returns: ImagingDeviceRow
SELECT id, name, model, kind, ae_title, mock, last_seen_at, last_peer FROM imaging_devices
WHERE removed_at IS NULL
-- when: id
AND id = ?
-- when: ae
AND ae_title = ?
-- end
ORDER BY name, id

-- name: imaging_devices_live_count
SELECT COUNT(*) FROM imaging_devices WHERE removed_at IS NULL

-- name: imaging_device_title_taken
SELECT COUNT(*) FROM imaging_devices WHERE removed_at IS NULL AND ae_title = ? AND id <> ?

-- name: imaging_device_insert
INSERT INTO imaging_devices (name, model, kind, ae_title, mock, added_by, added_at) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: imaging_device_remove
UPDATE imaging_devices SET removed_at = ? WHERE id = ? AND removed_at IS NULL

-- name: imaging_device_make_real
-- LIKE ignores the case of ASCII letters on SQLite only; either way "Mock " is five characters.
UPDATE imaging_devices
SET mock = 0, ae_title = ?, name = CASE WHEN name LIKE 'Mock %' THEN substr(name, 6) ELSE name END
WHERE id = ? AND mock = 1 AND removed_at IS NULL

-- name: imaging_device_heard
UPDATE imaging_devices SET last_seen_at = ?, last_peer = ? WHERE removed_at IS NULL AND ae_title = ?

-- ---- intake and the inbox ----

-- name: imaging_open_study
-- The newest study of the modality still open for images.
SELECT r.id FROM radiology_studies r JOIN patients p ON p.id = r.patient_id
WHERE r.modality = ? AND r.status IN ('waiting', 'in_room', 'to_report')
-- when: code
AND UPPER(p.code) = UPPER(?)
-- end
ORDER BY r.id DESC LIMIT 1

-- name: imaging_inbox_insert
INSERT INTO imaging_inbox (device_id, stored_path, sop_uid, accession, file_patient, file_patient_id, modality,
                           series_desc, size_bytes, why, received_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: imaging_inbox_waiting
-- returns: InboxRow
SELECT i.id, COALESCE(d.name, '') AS device, i.accession, i.file_patient, i.file_patient_id, i.modality,
       i.series_desc, i.size_bytes, i.why, i.received_at, i.stored_path, COALESCE(d.mock, 0) AS mock
FROM imaging_inbox i LEFT JOIN imaging_devices d ON d.id = i.device_id
WHERE i.filed_at IS NULL
-- when: id
AND i.id = ?
-- end
ORDER BY i.received_at, i.id

-- name: imaging_inbox_filed
UPDATE imaging_inbox SET filed_study_id = ?, filed_by = ?, filed_at = ? WHERE id = ? AND filed_at IS NULL

-- ---- the modality worklist ----

-- fragment: imaging_worklist_waiting
-- The studies of a modality waiting for their machine, with what the worklist tells of each.
SELECT r.id, p.name AS patient_name, p.code AS patient_code, COALESCE(p.sex, '') AS sex, r.description,
       COALESCE(o.name, '') AS ordered_by
FROM radiology_studies r
JOIN patients p ON p.id = r.patient_id
LEFT JOIN staff o ON o.id = r.ordered_by
WHERE r.modality = ? AND r.status IN ('waiting', 'in_room')

-- name: imaging_worklist_entries
-- sqlite
-- returns: WorklistEntryRow
-- A key without wildcards (given in capitals) keeps the rows that can match it: a value of printable
-- ASCII equal to it in ASCII capitals, or any value with other characters, whose capitals only ICU
-- can tell. The match in the code stays the final word; SQLite's upper() is ASCII only, and its
-- GLOB reads a stray byte as a character outside the range.
{{imaging_worklist_waiting}}
-- when: name
AND (upper(p.name) = ? OR p.name GLOB '*[^ -~]*')
-- when: code
AND (upper(p.code) = ? OR p.code GLOB '*[^ -~]*')
-- end
ORDER BY r.id
-- name: imaging_worklist_entries
-- postgres
-- returns: WorklistEntryRow
-- Planned for its arguments: a kept generic plan guesses a few waiting rows where there are
-- thousands. Under the "C" collation upper() is ASCII only, whatever the database's locale.
/* plan each call */
{{imaging_worklist_waiting}}
-- when: name
AND (upper(p.name COLLATE "C") = ? OR octet_length(p.name) <> length(p.name))
-- when: code
AND (upper(p.code COLLATE "C") = ? OR octet_length(p.code) <> length(p.code))
-- end
ORDER BY r.id
