-- The documents' statements: the clinic's branding files and letterheads, the prescription
-- document, the prescription templates and the numbers of documents.

-- ---- settings, files and letterheads ----

-- name: branding_setting_values
-- returns: BrandingSetting
SELECT key, value FROM settings

-- name: branding_clinic_rename
UPDATE clinic SET name = ? WHERE id = 1

-- name: branding_assets
-- returns: BrandingAssetRow
SELECT id, kind, name, mime, size_bytes, staff_id FROM brand_assets ORDER BY kind, id

-- name: branding_staff_exists
SELECT EXISTS (SELECT 1 FROM staff WHERE id = ?)

-- name: branding_asset_insert
INSERT INTO brand_assets (kind, name, path, mime, size_bytes, staff_id) VALUES (?, ?, ?, ?, ?, ?)

-- name: branding_asset_file
-- returns: BrandingAssetFile
SELECT path, mime, kind FROM brand_assets WHERE id = ?

-- name: branding_asset_path
SELECT path FROM brand_assets WHERE id = ?

-- name: branding_asset_delete
DELETE FROM brand_assets WHERE id = ?

-- name: branding_setting_forget_asset
UPDATE settings SET value = '' WHERE key = ? AND value = ?

-- name: letterheads_forget_asset
UPDATE letterheads SET
  logo_asset_id = CASE WHEN logo_asset_id = ? THEN NULL ELSE logo_asset_id END,
  heading_font_id = CASE WHEN heading_font_id = ? THEN NULL ELSE heading_font_id END,
  body_font_id = CASE WHEN body_font_id = ? THEN NULL ELSE body_font_id END
WHERE logo_asset_id = ? OR heading_font_id = ? OR body_font_id = ?

-- name: letterheads_default_logo
UPDATE letterheads SET logo_asset_id = ?, updated_at = CURRENT_TIMESTAMP WHERE is_default = 1

-- name: branding_signature_of
SELECT id FROM brand_assets WHERE kind = 'signature' AND staff_id = ? ORDER BY id DESC LIMIT 1

-- name: letterheads_active
-- returns: LetterheadRow
SELECT id, name, is_default, clinic_name, subtitle, registration_no, footer_text, paper, margin_top_mm, preprinted,
       show_doctor_block, show_signature, show_credit_line, logo_asset_id, heading_font_id, body_font_id
FROM letterheads WHERE active = 1 ORDER BY is_default DESC, name

-- name: branding_asset_exists
SELECT EXISTS (SELECT 1 FROM brand_assets WHERE id = ?)

-- name: letterheads_clear_default
UPDATE letterheads SET is_default = 0

-- name: letterhead_insert
INSERT INTO letterheads (name, is_default, clinic_name, subtitle, registration_no, footer_text, paper, margin_top_mm,
                         preprinted, show_doctor_block, show_signature, show_credit_line, logo_asset_id,
                         heading_font_id, body_font_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: letterhead_update
UPDATE letterheads SET name = ?, is_default = ?, clinic_name = ?, subtitle = ?, registration_no = ?, footer_text = ?,
                       paper = ?, margin_top_mm = ?, preprinted = ?, show_doctor_block = ?, show_signature = ?,
                       show_credit_line = ?, logo_asset_id = ?, heading_font_id = ?, body_font_id = ?,
                       updated_at = CURRENT_TIMESTAMP
WHERE id = ?

-- name: letterhead_use_hand_back
UPDATE settings SET value = '', updated_at = CURRENT_TIMESTAMP WHERE key = ? AND value = ?

-- ---- the prescription document ----

-- name: print_visit_vitals
-- returns: PrintVitals
SELECT bp_systolic, bp_diastolic, pulse, temp_f FROM vitals WHERE visit_id = ? ORDER BY id DESC LIMIT 1

-- name: print_prescription_visit
-- returns: PrintVisit
-- A visit's consultation is its row with the lowest id, as for every other reader.
SELECT p.id AS patient_id, p.name AS patient_name, p.code AS patient_code, p.age_years, p.sex, p.language, v.token,
       c.diagnosis, c.icd_code, c.advice, c.review_on, s.id AS doctor_id, s.name AS doctor,
       s.qualifications, s.council_reg_no, COALESCE(s.role, '') AS doctor_role,
       COALESCE(s.active, 0) AS doctor_active, COALESCE(s.practises, 0) AS doctor_practises
FROM visits v JOIN patients p ON p.id = v.patient_id
LEFT JOIN consultations c ON c.id = (SELECT MIN(id) FROM consultations WHERE visit_id = v.id)
LEFT JOIN staff s ON s.id = COALESCE(c.doctor_id, v.doctor_id)
WHERE v.id = ?

-- name: print_prescription_lines
-- returns: PrintPrescriptionLine
SELECT drug, dose, frequency, COALESCE(days, 0) AS days, instructions FROM prescriptions
WHERE visit_id = ? ORDER BY sort_order, id

-- name: print_lab_orders
SELECT description FROM orders WHERE visit_id = ? AND kind = 'lab' ORDER BY id

-- name: print_advised_outside
SELECT text FROM advised_outside WHERE visit_id = ? ORDER BY id

-- ---- prescription templates ----

-- name: document_templates_seen
-- returns: DocumentTemplateRow
SELECT t.id, t.name, t.diagnosis, t.advice, t.prescription, t.orders, t.advised, t.starred, t.shared, t.used,
       t.staff_id = ? AS mine, COALESCE(s.name, '') AS owner
FROM rx_templates t LEFT JOIN staff s ON s.id = t.staff_id
WHERE t.staff_id = ? OR t.shared = 1
ORDER BY CASE WHEN t.staff_id = ? THEN 0 ELSE 1 END, t.starred DESC, t.used DESC, t.name

-- name: document_rate_item_active
SELECT COUNT(*) FROM rate_items WHERE id = ? AND active = 1

-- name: document_template_insert
INSERT INTO rx_templates (staff_id, name, diagnosis, advice, prescription, orders, advised, starred, shared)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: document_template_update
UPDATE rx_templates SET name = ?, diagnosis = ?, advice = ?, prescription = ?, orders = ?, advised = ?, starred = ?,
                        shared = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ? AND staff_id = ?

-- name: document_template_owner
SELECT staff_id FROM rx_templates WHERE id = ?

-- name: document_template_delete
DELETE FROM rx_templates WHERE id = ? AND staff_id = ?

-- name: document_template_star
UPDATE rx_templates SET starred = ? WHERE id = ? AND staff_id = ?

-- name: document_template_used
UPDATE rx_templates SET used = used + 1 WHERE id = ? AND (staff_id = ? OR shared = 1)

-- ---- document numbers ----

-- name: lab_result_number_taken
SELECT COUNT(*) FROM lab_results WHERE number = ?
