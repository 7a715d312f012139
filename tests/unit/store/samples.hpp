/*
 * Holds the statements that fill a database with one linked set of sample rows, and the function
 * that makes a statement ready to run. A caller walks the list from top to bottom, passes each
 * statement through tagged with the same tag, and runs the result. Later statements never use
 * fixed staff, patient or bill ids: they find earlier rows with INSERT ... SELECT, by a fixed name
 * such as 'Sample' or by a tagged key such as 'IN-{tag}'. The tag must therefore stay the same for
 * a whole walk, or these lookups miss.
 */
#pragma once
// One sample row for each table a migration makes (on PostgreSQL each clinic table, written on a
// connection bound to the clinic), in the SQL both databases read. {tag} makes keys that are
// unique across clinics differ. In the order of their references, so that each row finds what it
// refers to. A table added by a later migration needs its line here: the sample walks of both
// databases fail until it has one, and fail as well when a row cannot be written (a reference to
// a table that does not exist yet refuses every insert on SQLite).

#include <string>
#include <utility>
#include <vector>

namespace sv::store::testing {

// Each pair is a table name and its statement. It is a vector and not a map because the order
// matters. An INSERT ... SELECT that matches nothing succeeds and writes no row, so a renamed key
// such as 'Sample line' must be changed in every later statement that looks it up. It must also
// match just one row, as each match adds a row. The tag lands inside months and versions too: with
// the tag 07, '2024-{tag}' becomes '2024-07' and '9.{tag}' becomes '9.07', so a short two-digit
// tag fits best.
inline const std::vector<std::pair<std::string, std::string>> kSamples = {
    // A new clinic database already holds its one clinic row.
    {"clinic", "INSERT INTO clinic (id) VALUES (1) ON CONFLICT DO NOTHING"},
    {"settings", "INSERT INTO settings (key, value) VALUES ('sample.key', '{tag}')"},
    {"staff", "INSERT INTO staff (name, role, pin_hash, email) VALUES ('Sample', 'nurse', '', 'sample-{tag}@example.in')"},
    {"sessions",
     "INSERT INTO sessions (token, staff_id, expires_at) "
     "SELECT 'token-{tag}', id, '2099-01-01 00:00:00' FROM staff WHERE name = 'Sample'"},
    {"auth_attempts", "INSERT INTO auth_attempts (staff_id, succeeded) SELECT id, 1 FROM staff WHERE name = 'Sample'"},
    {"roles", "INSERT INTO roles (key, base, name) VALUES ('sample', 'nurse', 'Sample role')"},
    {"role_permissions", "INSERT INTO role_permissions (role_id, permission) SELECT id, 'patients.read' FROM roles WHERE key = 'sample'"},
    {"staff_roles",
     "INSERT INTO staff_roles (staff_id, role_id) SELECT s.id, r.id FROM staff s, roles r "
     "WHERE s.name = 'Sample' AND r.key = 'sample'"},
    {"role_changes", "INSERT INTO role_changes (summary) VALUES ('sample {tag}')"},
    {"referrers", "INSERT INTO referrers (kind, name, place) VALUES ('doctor', 'Dr Sample', 'Town {tag}')"},
    {"patients",
     "INSERT INTO patients (code, name, phone, referrer_id, came_through) "
     "SELECT 'P-{tag}', 'Sample patient', '9800000000', id, 'doctor' FROM referrers WHERE name = 'Dr Sample'"},
    {"visits",
     "INSERT INTO visits (patient_id, token_date, doctor_id) SELECT p.id, '2024-03-05', s.id FROM patients p, staff s "
     "WHERE p.name = 'Sample patient' AND s.name = 'Sample'"},
    {"record_access",
     "INSERT INTO record_access (staff_id, patient_id) SELECT s.id, p.id FROM staff s, patients p "
     "WHERE s.name = 'Sample' AND p.name = 'Sample patient'"},
    {"report_access",
     "INSERT INTO report_access (staff_id, report, period, action) "
     "SELECT id, 'daily', '2024-03', 'view' FROM staff WHERE name = 'Sample'"},
    {"rate_items", "INSERT INTO rate_items (code, name, category) VALUES ('SAMPLE-{tag}', 'Sample item', 'procedure')"},
    {"rate_item_history",
     "INSERT INTO rate_item_history (rate_item_id, rate_paise, changed_by) "
     "SELECT r.id, 100, s.id FROM rate_items r, staff s WHERE r.code = 'SAMPLE-{tag}' AND s.name = 'Sample'"},
    {"packages", "INSERT INTO packages (code, name, kind, price_paise) VALUES ('HC-{tag}', 'Sample', 'health_check', 100)"},
    {"package_items",
     "INSERT INTO package_items (package_id, rate_item_id) SELECT p.id, r.id FROM packages p, rate_items r "
     "WHERE p.code = 'HC-{tag}' AND r.code = 'SAMPLE-{tag}'"},
    {"package_price_history",
     "INSERT INTO package_price_history (package_id, price_paise) SELECT id, 100 FROM packages WHERE code = 'HC-{tag}'"},
    {"doctor_sessions",
     "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends, weeks) "
     "SELECT id, 1, '09:00', '13:00', '1,3' FROM staff WHERE name = 'Sample'"},
    {"wards", "INSERT INTO wards (name) VALUES ('Sample ward {tag}')"},
    {"beds", "INSERT INTO beds (ward_id, label) SELECT id, 'S-{tag}' FROM wards WHERE name = 'Sample ward {tag}'"},
    {"bed_requests",
     "INSERT INTO bed_requests (patient_id, from_kind, held_bed_id, status) SELECT p.id, 'planned', b.id, 'cancelled' "
     "FROM patients p, beds b WHERE p.name = 'Sample patient' AND b.label = 'S-{tag}'"},
    {"admissions",
     "INSERT INTO admissions (visit_id, number, patient_id, bed_id, consultant_id, from_kind, attendant_name, "
     "attendant_phone, admitted_by) SELECT v.id, 'IP-{tag}', p.id, b.id, s.id, 'direct', 'Sample attendant', "
     "'9800000001', s.id FROM patients p, visits v, beds b, staff s WHERE p.name = 'Sample patient' "
     "AND v.patient_id = p.id AND b.label = 'S-{tag}' AND s.name = 'Sample'"},
    {"stay_beds",
     "INSERT INTO stay_beds (admission_id, bed_id, from_at) SELECT id, bed_id, '2024-03-05 10:00:00' FROM admissions "
     "WHERE number = 'IP-{tag}'"},
    {"stay_events",
     "INSERT INTO stay_events (admission_id, kind, text) SELECT id, 'admitted', 'Admitted to S-{tag}' FROM admissions "
     "WHERE number = 'IP-{tag}'"},
    {"bed_cleanings",
     "INSERT INTO bed_cleanings (bed_id, left_at, ready_at) SELECT id, '2024-03-05 10:00:00', '2024-03-05 11:00:00' "
     "FROM beds WHERE label = 'S-{tag}'"},
    {"bed_census", "INSERT INTO bed_census (day, in_beds, beds) VALUES ('2024-03-05', 1, 1)"},
    // A bill on the stay's account.
    {"invoices",
     "INSERT INTO invoices (number, patient_id, visit_id, subtotal_paise, total_paise, created_by, admission_id) "
     "SELECT 'IN-{tag}', p.id, v.id, 100, 100, s.id, a.id FROM patients p, visits v, staff s, admissions a "
     "WHERE p.name = 'Sample patient' AND v.patient_id = p.id AND s.name = 'Sample' AND a.number = 'IP-{tag}'"},
    {"invoice_items",
     "INSERT INTO invoice_items (invoice_id, rate_item_id, package_id, description, category, unit_price_paise, "
     "amount_paise) SELECT i.id, r.id, k.id, 'Sample line', 'package', 100, 100 FROM invoices i, rate_items r, packages k "
     "WHERE i.number = 'IN-{tag}' AND r.code = 'SAMPLE-{tag}' AND k.code = 'HC-{tag}'"},
    {"invoice_item_parts",
     "INSERT INTO invoice_item_parts (invoice_item_id, rate_item_id, description, category, share_ppm) "
     "SELECT l.id, l.rate_item_id, 'Sample part', 'procedure', 1000000 FROM invoice_items l "
     "WHERE l.description = 'Sample line'"},
    {"line_rate_changes",
     "INSERT INTO line_rate_changes (invoice_item_id, from_paise, to_paise, changed_by) "
     "SELECT l.id, 100, 90, s.id FROM invoice_items l, staff s WHERE l.description = 'Sample line' AND s.name = 'Sample'"},
    {"orders",
     "INSERT INTO orders (visit_id, invoice_item_id, rate_item_id, kind, description, ordered_by) "
     "SELECT v.id, l.id, l.rate_item_id, 'lab', 'Sample order', s.id FROM visits v, invoice_items l, staff s "
     "WHERE v.token_date = '2024-03-05' AND l.description = 'Sample line' AND s.name = 'Sample'"},
    {"gate_exemptions",
     "INSERT INTO gate_exemptions (visit_id, order_id, reason, authorised_by) "
     "SELECT o.visit_id, o.id, 'inpatient', o.ordered_by FROM orders o WHERE o.description = 'Sample order'"},
    {"payments",
     "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) "
     "SELECT i.id, 'cash', 100, s.id FROM invoices i, staff s WHERE i.number = 'IN-{tag}' AND s.name = 'Sample'"},
    {"invoice_prints",
     "INSERT INTO invoice_prints (invoice_id, copy_no, paper, printed_by) "
     "SELECT i.id, 1, '80mm', s.id FROM invoices i, staff s WHERE i.number = 'IN-{tag}' AND s.name = 'Sample'"},
    {"discounts",
     "INSERT INTO discounts (invoice_id, invoice_item_id, kind, value, amount_paise, reason, approved_by) "
     "SELECT l.invoice_id, l.id, 'flat', 10, 10, 'Sample', s.id FROM invoice_items l, staff s "
     "WHERE l.description = 'Sample line' AND s.name = 'Sample'"},
    {"messages",
     "INSERT INTO messages (patient_id, kind, ref_id, phone, body, due_at, opened_by) "
     "SELECT p.id, 'follow_up', 1, p.phone, 'Hello', '2024-03-05 04:30:00', s.id FROM patients p, staff s "
     "WHERE p.name = 'Sample patient' AND s.name = 'Sample'"},
    {"appointments",
     "INSERT INTO appointments (patient_id, doctor_id, day, slot, visit_id, booked_by, token_no, package_id) "
     "SELECT v.patient_id, s.id, '2024-03-05', '09:00', v.id, s.id, 1, k.id FROM visits v, staff s, packages k "
     "WHERE v.token_date = '2024-03-05' AND s.name = 'Sample' AND k.code = 'HC-{tag}'"},
    {"doctor_leave",
     "INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, marked_by) "
     "SELECT id, '2024-03-05', '2024-03-06', 'morning', id FROM staff WHERE name = 'Sample'"},
    {"doctor_delays",
     "INSERT INTO doctor_delays (doctor_id, day, minutes, marked_by) "
     "SELECT id, '2024-03-05', 20, id FROM staff WHERE name = 'Sample'"},
    {"appointment_notices",
     "INSERT INTO appointment_notices (appointment_id, reason, text, created_by) "
     "SELECT a.id, 'late', 'Running late', a.booked_by FROM appointments a WHERE a.day = '2024-03-05'"},
    {"lab_results",
     "INSERT INTO lab_results (order_id, number, entered_by, completed_at, verified_at) "
     "SELECT o.id, 'LB-{tag}', o.ordered_by, '2024-03-05 10:00:00', '2024-03-05 10:00:00' FROM orders o "
     "WHERE o.description = 'Sample order'"},
    {"lab_result_values",
     "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, unit, ref_low, ref_high, flag) "
     "SELECT id, 'Glucose', 92, 'mg/dL', 70, 110, 'normal' FROM lab_results WHERE number = 'LB-{tag}'"},
    {"lab_report_files",
     "INSERT INTO lab_report_files (order_id, stored_path, original_name, size_bytes, content_hash, attached_by) "
     "SELECT o.id, 'order-{tag}.pdf', 'scan.pdf', 10, 'ab', o.ordered_by FROM orders o "
     "WHERE o.description = 'Sample order'"},
    {"critical_calls",
     "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by) "
     "SELECT o.id, 'Glucose', '92 mg/dL', 'Dr Sample', o.ordered_by FROM orders o WHERE o.description = 'Sample order'"},
    {"consultations",
     "INSERT INTO consultations (visit_id, doctor_id, diagnosis, review_on) SELECT v.id, s.id, 'Sample', '2024-03-12' "
     "FROM visits v, staff s WHERE v.token_date = '2024-03-05' AND s.name = 'Sample'"},
    {"prescriptions",
     "INSERT INTO prescriptions (visit_id, drug, days, prescribed_by) SELECT v.id, 'Sample drug', 5, s.id "
     "FROM visits v, staff s WHERE v.token_date = '2024-03-05' AND s.name = 'Sample'"},
    {"advised_outside",
     "INSERT INTO advised_outside (visit_id, rate_item_id, text, advised_by) SELECT v.id, r.id, 'Sample advice', s.id "
     "FROM visits v, rate_items r, staff s WHERE v.token_date = '2024-03-05' AND r.code = 'SAMPLE-{tag}' "
     "AND s.name = 'Sample'"},
    {"vitals",
     "INSERT INTO vitals (visit_id, bp_systolic, temp_f, avpu, on_oxygen, pain, recorded_by) "
     "SELECT v.id, 120, 98.6, 'A', 0, 3, s.id FROM visits v, staff s WHERE v.token_date = '2024-03-05' "
     "AND s.name = 'Sample'"},
    {"refunds",
     "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by) "
     "SELECT 'CN-{tag}', i.id, 'reception', 'cash', 10, 'mistake', s.id, s.id FROM invoices i, staff s "
     "WHERE i.number = 'IN-{tag}' AND s.name = 'Sample'"},
    {"refund_items",
     "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) "
     "SELECT r.id, l.id, 10 FROM refunds r, invoice_items l WHERE r.number = 'CN-{tag}' AND l.description = 'Sample line'"},
    {"rx_templates", "INSERT INTO rx_templates (staff_id, name, advice) SELECT id, 'Sample', 'Rest' FROM staff WHERE name = 'Sample'"},
    {"certificates",
     "INSERT INTO certificates (number, visit_id, patient_id, doctor_id, kind, body) "
     "SELECT 'MC-{tag}', v.id, v.patient_id, s.id, 'fitness_activity', 'Fit' FROM visits v, staff s "
     "WHERE v.token_date = '2024-03-05' AND s.name = 'Sample'"},
    {"casualty_cases",
     "INSERT INTO casualty_cases (visit_id, case_type, attending_doctor, is_mlc) SELECT v.id, 'poisoning', s.id, 1 "
     "FROM visits v, staff s WHERE v.token_date = '2024-03-05' AND s.name = 'Sample'"},
    {"home_collections",
     "INSERT INTO home_collections (patient_id, visit_id, day, slot, address, created_by) "
     "SELECT v.patient_id, v.id, '2024-03-05', '09:30', 'Home {tag}', s.id FROM visits v, staff s "
     "WHERE v.token_date = '2024-03-05' AND s.name = 'Sample'"},
    {"lab_samples",
     "INSERT INTO lab_samples (number, visit_id, patient_id, tube, status, home_collection_id, collected_by) "
     "SELECT 'S-240305-{tag}', h.visit_id, h.patient_id, 'edta', 'collected', h.id, h.created_by "
     "FROM home_collections h WHERE h.address = 'Home {tag}'"},
    {"analysers", "INSERT INTO analysers (name, discipline) VALUES ('Sample analyser {tag}', 'chemistry')"},
    {"analyser_codes",
     "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, unit) "
     "SELECT a.id, 'GLU', r.id, 'Glucose', 'mg/dL' FROM analysers a, rate_items r "
     "WHERE a.name = 'Sample analyser {tag}' AND r.code = 'SAMPLE-{tag}'"},
    {"analyser_runs",
     "INSERT INTO analyser_runs (analyser_id, sample_number, sample_id, status) "
     "SELECT a.id, l.number, l.id, 'to_verify' FROM analysers a, lab_samples l "
     "WHERE a.name = 'Sample analyser {tag}' AND l.number = 'S-240305-{tag}'"},
    {"analyser_values",
     "INSERT INTO analyser_values (run_id, code, value_num, released) "
     "SELECT r.id, 'GLU', 98, 1 FROM analyser_runs r WHERE r.sample_number = 'S-240305-{tag}'"},
    {"analyser_messages",
     "INSERT INTO analyser_messages (analyser_id, direction, peer, raw) "
     "SELECT a.id, 'in', '192.168.1.41:5100', 'H|\\^&' FROM analysers a WHERE a.name = 'Sample analyser {tag}'"},
    {"analyser_histograms",
     "INSERT INTO analyser_histograms (run_id, which, channels) "
     "SELECT r.id, 'WBC', '0,4,9' FROM analyser_runs r WHERE r.sample_number = 'S-240305-{tag}'"},
    {"qc_controls",
     "INSERT INTO qc_controls (analyser_id, name, level, lot, sample_name, added_by) "
     "SELECT a.id, 'Sample control', '2', 'L-{tag}', 'QC-{tag}', s.id FROM analysers a, staff s "
     "WHERE a.name = 'Sample analyser {tag}' AND s.name = 'Sample'"},
    {"qc_targets",
     "INSERT INTO qc_targets (control_id, code, mean, sd, set_by) "
     "SELECT c.id, 'GLU', 100, 2, c.added_by FROM qc_controls c WHERE c.lot = 'L-{tag}'"},
    {"qc_target_changes",
     "INSERT INTO qc_target_changes (control_id, code, mean, sd, source, changed_by) "
     "SELECT c.id, 'GLU', 100, 2, 'insert', c.added_by FROM qc_controls c WHERE c.lot = 'L-{tag}'"},
    {"qc_runs",
     "INSERT INTO qc_runs (analyser_id, control_id, sample_name, verdict) "
     "SELECT c.analyser_id, c.id, c.sample_name, 'rejected' FROM qc_controls c WHERE c.lot = 'L-{tag}'"},
    {"qc_values",
     "INSERT INTO qc_values (run_id, code, value, z, rules, verdict) "
     "SELECT r.id, 'GLU', 107, 3.5, '1-3s', 'rejected' FROM qc_runs r WHERE r.sample_name = 'QC-{tag}'"},
    {"qc_rejections",
     "INSERT INTO qc_rejections (value_id, control_id, analyser_id, code, rules, opened_at) "
     "SELECT v.id, r.control_id, r.analyser_id, v.code, v.rules, r.received_at FROM qc_values v "
     "JOIN qc_runs r ON r.id = v.run_id WHERE r.sample_name = 'QC-{tag}'"},
    {"qc_overrides",
     "INSERT INTO qc_overrides (run_id, code, reason, by_staff) "
     "SELECT r.id, 'GLU', 'Clinically urgent', s.id FROM analyser_runs r, staff s "
     "WHERE r.sample_number = 'S-240305-{tag}' AND s.name = 'Sample'"},
    {"immunisations",
     "INSERT INTO immunisations (patient_id, vaccine, given_on, given_by, recorded_by) "
     "SELECT p.id, 'BCG', '2024-03-05', s.id, s.id FROM patients p, staff s "
     "WHERE p.name = 'Sample patient' AND s.name = 'Sample'"},
    {"prescription_files",
     "INSERT INTO prescription_files (visit_id, stored_path, size_bytes, content_hash, saved_by) "
     "SELECT v.id, 'rx-visit-{tag}.pdf', 10, 'ab', s.id FROM visits v, staff s "
     "WHERE v.token_date = '2024-03-05' AND s.name = 'Sample'"},
    {"medicines", "INSERT INTO medicines (name, mrp_paise, barcode) VALUES ('Sample tablet', 200, '890{tag}')"},
    {"suppliers", "INSERT INTO suppliers (name, gstin) VALUES ('Sample Pharma', '29ABCDE1234F1Z5')"},
    {"medicine_batches",
     "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
     "SELECT id, 'B-{tag}', '2026-08', 10, 100, 200 FROM medicines WHERE name = 'Sample tablet'"},
    {"purchases",
     "INSERT INTO purchases (supplier_id, invoice_no, invoice_date, subtotal_paise, total_paise, received_by) "
     "SELECT p.id, 'SI-{tag}', '2024-03-05', 1000, 1000, s.id FROM suppliers p, staff s "
     "WHERE p.name = 'Sample Pharma' AND s.name = 'Sample'"},
    {"purchase_items",
     "INSERT INTO purchase_items (purchase_id, medicine_id, batch_id, qty, cost_paise, mrp_paise) "
     "SELECT p.id, b.medicine_id, b.id, 10, 100, 200 FROM purchases p, medicine_batches b "
     "WHERE p.invoice_no = 'SI-{tag}' AND b.batch_no = 'B-{tag}'"},
    {"stock_movements",
     "INSERT INTO stock_movements (medicine_id, batch_id, delta, reason, ref_type, ref_id, created_by) "
     "SELECT b.medicine_id, b.id, 10, 'purchase', 'purchase', p.id, s.id FROM medicine_batches b, purchases p, staff s "
     "WHERE b.batch_no = 'B-{tag}' AND p.invoice_no = 'SI-{tag}' AND s.name = 'Sample'"},
    {"brand_assets",
     "INSERT INTO brand_assets (kind, name, path, mime, size_bytes, staff_id) "
     "SELECT 'signature', 'sign.png', '/data/branding/signature-{tag}.png', 'image/png', 10, id FROM staff "
     "WHERE name = 'Sample'"},
    {"letterheads",
     "INSERT INTO letterheads (name, clinic_name, logo_asset_id) "
     "SELECT 'Sample {tag}', 'Sample clinic', id FROM brand_assets WHERE path = '/data/branding/signature-{tag}.png'"},
    {"dispenses",
     "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty, dispensed_by, rx_reference) "
     "SELECT l.id, r.id, b.medicine_id, b.id, 2, s.id, 'Dr Out, 2024-03-04' FROM invoice_items l, prescriptions r, "
     "medicine_batches b, staff s WHERE l.description = 'Sample line' AND r.drug = 'Sample drug' "
     "AND b.batch_no = 'B-{tag}' AND s.name = 'Sample'"},
    {"pharmacy_holds",
     "INSERT INTO pharmacy_holds (invoice_id, invoice_item_id, medicine_id, batch_id, prescription_id, qty, held_by) "
     "SELECT l.invoice_id, l.id, b.medicine_id, b.id, r.id, 2, s.id FROM invoice_items l, prescriptions r, "
     "medicine_batches b, staff s WHERE l.description = 'Sample line' AND r.drug = 'Sample drug' "
     "AND b.batch_no = 'B-{tag}' AND s.name = 'Sample'"},
    {"ward_returns",
     "INSERT INTO ward_returns (admission_id, invoice_id, invoice_item_id, medicine_id, description, qty, "
     "unit_price_paise, amount_paise, issued_at, returned_by) SELECT a.id, l.invoice_id, l.id, b.medicine_id, "
     "'Sample tablet', 1, 200, 200, '2024-03-05 10:00:00', s.id FROM invoice_items l, medicine_batches b, staff s, "
     "admissions a WHERE l.description = 'Sample line' AND b.batch_no = 'B-{tag}' AND s.name = 'Sample' "
     "AND a.number = 'IP-{tag}'"},
    {"shifts", "INSERT INTO shifts (kind, name, starts, ends) VALUES ('morning', 'Sample shift', '08:00', '14:00')"},
    {"leave_kinds", "INSERT INTO leave_kinds (name, days_a_year) VALUES ('Sample leave', 12)"},
    {"holidays", "INSERT INTO holidays (day, name) VALUES ('2024-10-12', 'Sample holiday')"},
    {"agreements", "INSERT INTO agreements (kind, version, accepted_by) VALUES ('terms', '{tag}', 'Sample')"},
    {"backups", "INSERT INTO backups (path, size_bytes, reason) VALUES ('/backups/sorvantile-{tag}.svbk', 1, 'manual')"},
    {"updates", "INSERT INTO updates (version, from_version, backup_path) VALUES ('9.{tag}', '2.0.0', '/backups/{tag}.svbk')"},
    {"staff_employment",
     "INSERT INTO staff_employment (staff_id, employee_code, shift_id) SELECT s.id, 'E-{tag}', h.id "
     "FROM staff s, shifts h WHERE s.name = 'Sample' AND h.name = 'Sample shift'"},
    {"staff_credentials",
     "INSERT INTO staff_credentials (staff_id, name, valid_until) SELECT id, 'Sample BLS', '2025-01-31' "
     "FROM staff WHERE name = 'Sample'"},
    {"leave_requests",
     "INSERT INTO leave_requests (staff_id, kind_id, from_day, to_day, days) SELECT s.id, k.id, '2024-10-14', "
     "'2024-10-15', 2 FROM staff s, leave_kinds k WHERE s.name = 'Sample' AND k.name = 'Sample leave'"},
    {"leave_adjustments",
     "INSERT INTO leave_adjustments (staff_id, kind_id, year, days, why) SELECT s.id, k.id, 2024, 3, 'Opening' "
     "FROM staff s, leave_kinds k WHERE s.name = 'Sample' AND k.name = 'Sample leave'"},
    {"radiology_studies",
     "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, rate_item_id, modality, description, "
     "ordered_by, number) SELECT v.id, v.patient_id, l.id, l.rate_item_id, 'usg', 'Sample scan', v.doctor_id, "
     "'RD-{tag}' FROM visits v, invoice_items l WHERE v.token_date = '2024-03-05' AND l.description = 'Sample line'"},
    {"radiology_files",
     "INSERT INTO radiology_files (study_id, stored_path, original_name, attached_by) "
     "SELECT id, 'study-{tag}.pdf', 'scan.pdf', ordered_by FROM radiology_studies WHERE number = 'RD-{tag}'"},
    {"radiology_templates",
     "INSERT INTO radiology_templates (modality, name, impression, created_by) "
     "SELECT 'usg', 'Sample {tag}', 'Normal study', id FROM staff WHERE name = 'Sample'"},
    {"form_f",
     "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, children, lmp, "
     "indication, sonologist_id, created_by) SELECT 'F-{tag}', id, patient_id, 'Ravi', 'Town', '9800000000', "
     "'Dr Sample', 'None', '2024-01-10', 'Dating', ordered_by, ordered_by FROM radiology_studies "
     "WHERE number = 'RD-{tag}'"},
    {"abdm_messages", "INSERT INTO abdm_messages (request_id, direction, path) VALUES ('req-{tag}', 'in', '/x')"},
    {"form_f_notes",
     "INSERT INTO form_f_notes (form_id, note, created_by) SELECT id, 'Mobile corrected', created_by FROM form_f "
     "WHERE number = 'F-{tag}'"},
    {"form_f_drafts",
     "INSERT INTO form_f_drafts (study_id, relative_name, saved_by) SELECT id, 'Ravi', ordered_by "
     "FROM radiology_studies WHERE number = 'RD-{tag}'"},
    {"form_f_filed", "INSERT INTO form_f_filed (month, filed_on, note) VALUES ('2024-{tag}', '2024-02-03', 'By hand')"},
    {"radiology_images",
     "INSERT INTO radiology_images (study_id, stored_path, sop_uid) SELECT id, 'dicom/x.dcm', '1.2.{tag}' "
     "FROM radiology_studies WHERE number = 'RD-{tag}'"},
    {"imaging_devices", "INSERT INTO imaging_devices (name, ae_title) VALUES ('X-ray {tag}', 'XR{tag}')"},
    {"imaging_inbox",
     "INSERT INTO imaging_inbox (device_id, stored_path, sop_uid) SELECT id, 'dicom/inbox/x.dcm', '1.3.{tag}' "
     "FROM imaging_devices WHERE ae_title = 'XR{tag}'"},
    {"payers", "INSERT INTO payers (name) VALUES ('Sample company {tag}')"},
    {"account_months",
     "INSERT INTO account_months (payer_id, month) SELECT id, '2024-01' FROM payers WHERE name = 'Sample company {tag}'"},
    {"account_receipts",
     "INSERT INTO account_receipts (payer_id, month, amount_paise, mode, received_on, recorded_by) "
     "SELECT p.id, '2024-01', 100, 'neft', '2024-02-03', s.id FROM payers p, staff s "
     "WHERE p.name = 'Sample company {tag}' AND s.name = 'Sample'"},
    {"abdm_shares",
     "INSERT INTO abdm_shares (request_id, day, token, abha_address, name, received_at, patient_id) "
     "SELECT 'share-{tag}', '2024-03-05', 1, 'sample@sbx', 'Sample patient', '2024-03-05T04:30:00Z', id "
     "FROM patients WHERE name = 'Sample patient'"},
    {"deposits",
     "INSERT INTO deposits (number, patient_id, admission_id, amount_paise, mode, taken_by) "
     "SELECT 'DR-{tag}', a.patient_id, a.id, 100, 'cash', s.id FROM admissions a, staff s "
     "WHERE a.number = 'IP-{tag}' AND s.name = 'Sample'"},
    {"payout_rules",
     "INSERT INTO payout_rules (doctor_id, starts_on, pan, created_by) SELECT id, '2024-01-01', 'PAN{tag}', id "
     "FROM staff WHERE name = 'Sample'"},
    {"payout_rule_lines",
     "INSERT INTO payout_rule_lines (rule_id, category, kind, share_bp) SELECT id, 'consultation', 'share', 7000 "
     "FROM payout_rules WHERE pan = 'PAN{tag}'"},
    {"payout_statements",
     "INSERT INTO payout_statements (doctor_id, period_from, period_to, earned_paise, paid_paise, mode, paid_on) "
     "SELECT id, '2024-{tag}', '2024-01-31', 100, 100, 'cash', '2024-02-01' FROM staff WHERE name = 'Sample'"},
    {"stay_charges",
     "INSERT INTO stay_charges (admission_id, day, kind, bed_id, invoice_item_id) SELECT a.id, '2024-03-05', 'bed', "
     "a.bed_id, l.id FROM admissions a, invoice_items l WHERE a.number = 'IP-{tag}' AND l.description = 'Sample line'"},
    {"med_orders",
     "INSERT INTO med_orders (admission_id, drug, dose, route, kind, starts_at) SELECT id, 'Drug {tag}', '1 tab', "
     "'oral', 'once', '2024-03-05 10:00:00' FROM admissions WHERE number = 'IP-{tag}'"},
    {"med_doses",
     "INSERT INTO med_doses (order_id, status, at) SELECT id, 'given', '2024-03-05 10:30:00' FROM med_orders "
     "WHERE drug = 'Drug {tag}'"},
    {"discharge_summaries",
     "INSERT INTO discharge_summaries (admission_id, diagnosis) SELECT id, 'Dx {tag}' FROM admissions "
     "WHERE number = 'IP-{tag}'"},
    {"intake_output",
     "INSERT INTO intake_output (admission_id, at, direction, route, ml) SELECT id, '2024-03-05 11:00:00', 'in', "
     "'oral', 200 FROM admissions WHERE number = 'IP-{tag}'"},
    {"nursing_notes",
     "INSERT INTO nursing_notes (admission_id, shift, text) SELECT id, 'morning', 'Note {tag}' FROM admissions "
     "WHERE number = 'IP-{tag}'"},
    {"ward_alerts",
     "INSERT INTO ward_alerts (admission_id, kind, priority, source_key, title, raised_at) SELECT id, 'news2', "
     "'high', 'news2:{tag}', 'NEWS2 7', '2024-03-05 11:00:00' FROM admissions WHERE number = 'IP-{tag}'"},
    {"connect_agents", "INSERT INTO connect_agents (name, key_hash, last_seen_at) VALUES ('Lab PC {tag}', 'key-{tag}', '2024-03-05 11:00:00')"},
    {"connect_codes",
     "INSERT INTO connect_codes (code_hash, expires_at, made_by) SELECT 'code-{tag}', '2024-03-05 11:15:00', id FROM staff "
     "WHERE name = 'Sample'"},
    {"rounds",
     "INSERT INTO rounds (admission_id, findings, doctor_id) SELECT a.id, 'Round {tag}', s.id FROM admissions a, staff s "
     "WHERE a.number = 'IP-{tag}' AND s.name = 'Sample'"},
    {"consents",
     "INSERT INTO consents (admission_id, kind, body) SELECT id, 'general', 'Words {tag}' FROM admissions "
     "WHERE number = 'IP-{tag}'"},
    {"attendance_points",
     "INSERT INTO attendance_points (name, key_hash, made_by) SELECT 'Front desk {tag}', 'point-{tag}', id FROM staff "
     "WHERE name = 'Sample'"},
    {"staff_phones",
     "INSERT INTO staff_phones (staff_id, device, key_hash) SELECT id, 'Phone {tag}', 'phone-{tag}' FROM staff "
     "WHERE name = 'Sample'"},
    {"attendance",
     "INSERT INTO attendance (staff_id, day, clock_in, via, point_id) SELECT p.made_by, '2024-03-05', "
     "'2024-03-05 09:00:00', 'point', p.id FROM attendance_points p WHERE p.key_hash = 'point-{tag}'"},
    {"salary_structures",
     "INSERT INTO salary_structures (staff_id, from_month, basic_paise) SELECT id, '2024-03', 2000000 FROM staff "
     "WHERE name = 'Sample'"},
    {"salary_advances",
     "INSERT INTO salary_advances (staff_id, given_on, amount_paise, monthly_paise, mode) SELECT id, '2024-03-05', "
     "500000, 200000, 'cash' FROM staff WHERE name = 'Sample'"},
    {"salary_runs", "INSERT INTO salary_runs (month) VALUES ('2024-03')"},
    {"salary_lines",
     "INSERT INTO salary_lines (run_id, staff_id, days_in_month, gross_paise, earned_paise, net_paise) "
     "SELECT r.id, s.id, 31, 2000000, 2000000, 2000000 FROM salary_runs r, staff s "
     "WHERE r.month = '2024-03' AND s.name = 'Sample'"},
    {"salary_extras",
     "INSERT INTO salary_extras (run_id, staff_id, kind, amount, why) SELECT r.id, s.id, 'addition', 50000, 'Bonus' "
     "FROM salary_runs r, staff s WHERE r.month = '2024-03' AND s.name = 'Sample'"},
    {"pay_log", "INSERT INTO pay_log (by_staff, action, detail) SELECT id, 'read', 'salary sheet 2024-03' FROM staff "
     "WHERE name = 'Sample'"},
    {"attendance_fixes",
     "INSERT INTO attendance_fixes (staff_id, day, kind, to_at, why, asked_by) SELECT id, '2024-03-05', 'missed_out', "
     "'2024-03-05 12:30:00', 'Forgot {tag}', id FROM staff WHERE name = 'Sample'"},
    {"attendance_devices",
     "INSERT INTO attendance_devices (serial, name, added_by) SELECT 'SN{tag}', 'Front gate', id FROM staff "
     "WHERE name = 'Sample'"},
    {"device_punches",
     "INSERT INTO device_punches (device_id, user_no, at, verify) SELECT id, '12', '2024-03-05 09:01:00', 1 "
     "FROM attendance_devices WHERE serial = 'SN{tag}'"},
};

// Returns the statement with each {tag} replaced. The SQL is taken by value, so the shared list
// stays unchanged and can be used again for another clinic with another tag. The tag is pasted in
// as plain text, not bound as a parameter, so it must not hold a single quote, which would end the
// SQL literal around it.
inline std::string tagged(std::string sql, const std::string& tag) {
  // The 5 is the length of "{tag}" and must change with it. With the tag 07, 'HC-{tag}' and
  // 'SAMPLE-{tag}' in one statement take two rounds and give 'HC-07' and 'SAMPLE-07'. Each search
  // starts again from the beginning, so the tag must not contain "{tag}" itself, or the loop would
  // never end. A statement without the mark is returned as it came.
  for (auto p = sql.find("{tag}"); p != std::string::npos; p = sql.find("{tag}")) sql.replace(p, 5, tag);
  return sql;
}

}  // namespace sv::store::testing
