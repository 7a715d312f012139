-- The laboratory's statements: quality control, the sample bench, home collections and the
-- files filed against a test.

-- ---- quality control: controls and their targets ----

-- name: qc_controls
-- returns: QCControlRow
SELECT c.id, c.analyser_id, a.name AS analyser, c.name, c.level, c.lot, c.use_until, c.sample_name, c.active,
       (SELECT COUNT(*) FROM qc_runs r WHERE r.control_id = c.id) AS runs
FROM qc_controls c JOIN analysers a ON a.id = c.analyser_id
WHERE 1 = 1
-- when: id
AND c.id = ?
-- when: analyser
AND c.analyser_id = ?
-- when: active
AND c.active = 1
-- end
ORDER BY a.name, c.active DESC, c.level, c.name, c.id

-- name: qc_targets_of_control
-- returns: QCTarget
-- One code of the analyser per target: its codes are unique only as spelled.
SELECT t.code, COALESCE(ac.analyte, '') AS analyte, COALESCE(ac.unit, '') AS unit, t.mean, t.sd, t.source
FROM qc_targets t
LEFT JOIN analyser_codes ac ON ac.id = (SELECT MIN(x.id) FROM analyser_codes x
                                        WHERE x.analyser_id = ? AND UPPER(x.code) = UPPER(t.code))
WHERE t.control_id = ? ORDER BY t.id

-- name: qc_analyser_count
SELECT COUNT(*) FROM analysers WHERE id = ?

-- name: qc_sample_name_clashes
SELECT COUNT(*) FROM qc_controls WHERE analyser_id = ? AND active = 1 AND sample_name = ? AND id <> ?

-- name: qc_control_lot_for_update
-- returns: QCControlLot
SELECT lot, analyser_id FROM qc_controls WHERE id = ? FOR UPDATE

-- name: qc_control_run_count
SELECT COUNT(*) FROM qc_runs WHERE control_id = ?

-- name: qc_control_update
UPDATE qc_controls SET name = ?, level = ?, lot = ?, use_until = ?, sample_name = ?, active = ? WHERE id = ?

-- name: qc_control_insert
INSERT INTO qc_controls (analyser_id, name, level, lot, use_until, sample_name, active, added_by, added_at)
VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)

-- name: qc_targets_stored
-- returns: QCStoredTarget
SELECT id, code, mean, sd, source FROM qc_targets WHERE control_id = ?

-- name: qc_target_insert
INSERT INTO qc_targets (control_id, code, mean, sd, source, set_by, set_at) VALUES (?, ?, ?, ?, 'insert', ?, ?)

-- name: qc_target_set_insert
UPDATE qc_targets SET mean = ?, sd = ?, source = 'insert', set_by = ?, set_at = ? WHERE id = ?

-- name: qc_target_delete
DELETE FROM qc_targets WHERE id = ?

-- name: qc_target_change_insert
INSERT INTO qc_target_changes (control_id, code, old_mean, old_sd, mean, sd, source, runs, changed_by, changed_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: qc_own_values
SELECT v.value FROM qc_values v JOIN qc_runs r ON r.id = v.run_id
WHERE r.control_id = ? AND UPPER(v.code) = UPPER(?) AND v.verdict IN ('in', 'warning') ORDER BY v.id

-- ---- quality control: runs and their check ----

-- name: qc_control_by_sample_name
SELECT id FROM qc_controls WHERE analyser_id = ? AND active = 1 AND sample_name = ? ORDER BY id LIMIT 1

-- name: qc_run_insert
INSERT INTO qc_runs (analyser_id, control_id, sample_name, raw, mock, entered_by, received_at)
VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: qc_value_insert
INSERT INTO qc_values (run_id, code, value) VALUES (?, ?, ?)

-- name: qc_run_for_update
-- returns: QCRunLock
SELECT verdict, sample_name, analyser_id FROM qc_runs WHERE id = ? FOR UPDATE

-- name: qc_run_place
UPDATE qc_runs SET control_id = ? WHERE id = ? AND verdict = 'unplaced'

-- name: qc_sample_name_holders
SELECT COUNT(*) FROM qc_controls WHERE analyser_id = ? AND active = 1 AND sample_name = ?

-- name: qc_control_set_sample_name
UPDATE qc_controls SET sample_name = ? WHERE id = ?

-- name: qc_run_discard
DELETE FROM qc_runs WHERE id = ? AND verdict = 'unplaced'

-- name: qc_run_to_check
-- returns: QCRunToCheck
SELECT control_id, analyser_id, received_at FROM qc_runs WHERE id = ?

-- name: qc_values_of_run
-- returns: QCStoredValue
SELECT id, code, value FROM qc_values WHERE run_id = ? ORDER BY id

-- name: qc_value_no_target
UPDATE qc_values SET z = NULL, rules = '', verdict = 'no_target' WHERE id = ?

-- name: qc_value_judge
UPDATE qc_values SET z = ?, rules = ?, verdict = ? WHERE id = ?

-- name: qc_rejection_insert
INSERT INTO qc_rejections (value_id, control_id, analyser_id, code, rules, opened_at) VALUES (?, ?, ?, ?, ?, ?)

-- name: qc_run_set_verdict
UPDATE qc_runs SET verdict = ? WHERE id = ?

-- name: qc_history_values
SELECT v.value FROM qc_values v JOIN qc_runs r ON r.id = v.run_id
WHERE r.control_id = ? AND r.id < ? AND UPPER(v.code) = UPPER(?) AND v.verdict IN ('in', 'warning')
ORDER BY r.received_at DESC, r.id DESC LIMIT 9

-- name: qc_other_level_values
-- returns: QCOtherLevel
SELECT r.control_id, v.value, t.mean, t.sd FROM qc_values v JOIN qc_runs r ON r.id = v.run_id
JOIN qc_targets t ON t.control_id = r.control_id AND UPPER(t.code) = UPPER(?)
WHERE r.analyser_id = ? AND r.control_id <> ? AND r.id < ? AND r.received_at >= ?
  AND UPPER(v.code) = UPPER(?) AND v.verdict IN ('in', 'warning')
ORDER BY r.received_at DESC, r.id DESC

-- name: qc_run_by_id
-- returns: QCRunRow
SELECT r.id, r.analyser_id, a.name AS analyser, r.control_id, c.level, c.name, r.sample_name AS sample, r.verdict,
       r.received_at, r.entered_by, r.mock
FROM qc_runs r JOIN analysers a ON a.id = r.analyser_id LEFT JOIN qc_controls c ON c.id = r.control_id
WHERE r.id = ?

-- name: qc_values_shown
-- returns: QCValueRow
SELECT v.code, COALESCE(ac.analyte, '') AS analyte, COALESCE(ac.unit, '') AS unit, v.value, v.z, v.rules, v.verdict
FROM qc_values v
LEFT JOIN analyser_codes ac ON ac.id = (SELECT MIN(x.id) FROM analyser_codes x
                                        WHERE x.analyser_id = ? AND UPPER(x.code) = UPPER(v.code))
WHERE v.run_id = ? ORDER BY v.id

-- ---- quality control: the chart and the lab's own target ----

-- name: qc_analyte_of_code
-- returns: QCAnalyteRow
SELECT analyte, unit FROM analyser_codes
WHERE id = (SELECT MIN(id) FROM analyser_codes WHERE analyser_id = ? AND UPPER(code) = UPPER(?))

-- name: qc_chart_points
-- returns: QCPointRow
SELECT r.id AS run_id, r.received_at, r.entered_by, v.value, v.z, v.rules, v.verdict
FROM qc_values v JOIN qc_runs r ON r.id = v.run_id
WHERE r.control_id = ? AND UPPER(v.code) = UPPER(?) AND r.received_at >= ? AND r.received_at < ?
ORDER BY r.received_at, r.id, v.id

-- name: qc_target_changes_of
-- returns: QCChangeRow
SELECT c.changed_at, c.mean, c.sd, c.source, c.runs, COALESCE(s.name, '') AS by_name
FROM qc_target_changes c LEFT JOIN staff s ON s.id = c.changed_by
WHERE c.control_id = ? AND UPPER(c.code) = UPPER(?) ORDER BY c.changed_at DESC, c.id DESC

-- name: qc_target_for_update
-- returns: QCStoredTarget
SELECT id, code, mean, sd, source FROM qc_targets WHERE control_id = ? AND UPPER(code) = UPPER(?)
ORDER BY id DESC LIMIT 1 FOR UPDATE

-- name: qc_target_set_own
UPDATE qc_targets SET mean = ?, sd = ?, source = 'own', set_by = ?, set_at = ? WHERE id = ?

-- ---- quality control: the month's log ----

-- name: qc_month_pairs
-- returns: QCMonthPair
SELECT DISTINCT r.control_id, UPPER(v.code) AS code FROM qc_values v JOIN qc_runs r ON r.id = v.run_id
WHERE r.control_id IS NOT NULL AND r.received_at >= ? AND r.received_at < ? ORDER BY 1, 2

-- name: qc_month_rejections
-- returns: QCMonthRejectionRow
SELECT j.opened_at, a.name AS analyser, c.level, c.name, j.code, v.value, v.z, j.rules, j.actions, j.note,
       COALESCE(s.name, '') AS closed_by, j.closed_at, cv.value AS rerun
FROM qc_rejections j JOIN analysers a ON a.id = j.analyser_id JOIN qc_controls c ON c.id = j.control_id
JOIN qc_values v ON v.id = j.value_id LEFT JOIN qc_values cv ON cv.id = j.closing_value_id
LEFT JOIN staff s ON s.id = j.closed_by
WHERE j.opened_at >= ? AND j.opened_at < ? ORDER BY j.opened_at, j.id

-- name: qc_month_target_changes
-- returns: QCMonthChangeRow
SELECT t.changed_at, a.name AS analyser, c.level, c.name, t.code, t.mean, t.sd, t.runs, COALESCE(s.name, '') AS by_name
FROM qc_target_changes t JOIN qc_controls c ON c.id = t.control_id JOIN analysers a ON a.id = c.analyser_id
LEFT JOIN staff s ON s.id = t.changed_by
WHERE t.changed_at >= ? AND t.changed_at < ? ORDER BY t.changed_at, t.id

-- name: qc_month_overrides
-- returns: QCMonthReleaseRow
SELECT o.at, a.name AS analyser, ar.sample_number AS sample, o.code, o.reason, COALESCE(s.name, '') AS by_name
FROM qc_overrides o JOIN analyser_runs ar ON ar.id = o.run_id JOIN analysers a ON a.id = ar.analyser_id
LEFT JOIN staff s ON s.id = o.by_staff
WHERE o.at >= ? AND o.at < ? ORDER BY o.at, o.id

-- ---- quality control: rejections, holds and the day's screen ----

-- name: qc_latest_rerun
-- returns: QCRerunRow
SELECT v.id AS value_id, v.value, v.verdict, r.received_at FROM qc_values v JOIN qc_runs r ON r.id = v.run_id
WHERE r.control_id = ? AND UPPER(v.code) = UPPER(?) AND v.id > ?
ORDER BY r.received_at DESC, v.id DESC LIMIT 1

-- name: qc_rejection_by_id
-- returns: QCRejected
SELECT control_id, code, value_id, closed_at FROM qc_rejections WHERE id = ?

-- name: qc_open_rejections
-- returns: QCOpenRejectionRow
-- The waiting count: distinct patient runs of the analyser from the opening on, still to be
-- verified, with a value of the code neither verified nor released by an override.
SELECT j.id, j.analyser_id, a.name AS analyser, j.control_id, c.level, c.name, j.code,
       COALESCE(ac.analyte, '') AS analyte, COALESCE(ac.unit, '') AS unit, v.value, v.z, j.rules, j.opened_at,
       j.value_id,
       (SELECT COUNT(DISTINCT p.id) FROM analyser_runs p JOIN analyser_values pv ON pv.run_id = p.id
        WHERE p.analyser_id = j.analyser_id AND p.status = 'to_verify' AND p.received_at >= j.opened_at
          AND UPPER(pv.code) = UPPER(j.code) AND pv.released = 0
          AND NOT EXISTS (SELECT 1 FROM qc_overrides o WHERE o.run_id = p.id AND UPPER(o.code) = UPPER(j.code)))
       AS waiting
FROM qc_rejections j JOIN analysers a ON a.id = j.analyser_id JOIN qc_controls c ON c.id = j.control_id
JOIN qc_values v ON v.id = j.value_id
LEFT JOIN analyser_codes ac ON ac.id = (SELECT MIN(x.id) FROM analyser_codes x
                                        WHERE x.analyser_id = j.analyser_id AND UPPER(x.code) = UPPER(j.code))
WHERE j.closed_at IS NULL ORDER BY j.opened_at, j.id

-- name: qc_rejection_close
UPDATE qc_rejections SET actions = ?, note = ?, closed_by = ?, closed_at = ?, closing_value_id = ?
WHERE id = ? AND closed_at IS NULL

-- name: qc_holds_of_analyser
-- returns: QCHoldRow
SELECT j.code, j.rules, j.opened_at, c.level, c.name FROM qc_rejections j JOIN qc_controls c ON c.id = j.control_id
WHERE j.analyser_id = ? AND j.closed_at IS NULL AND j.opened_at <= ? ORDER BY j.opened_at, j.id

-- name: qc_overrides_of_run
-- returns: QCOverrideRow
SELECT o.code, o.reason, COALESCE(s.name, '') AS name FROM qc_overrides o LEFT JOIN staff s ON s.id = o.by_staff
WHERE o.run_id = ?

-- name: qc_active_control_count
SELECT COUNT(*) FROM qc_controls WHERE analyser_id = ? AND active = 1

-- name: qc_placed_run_count
SELECT COUNT(*) FROM qc_runs WHERE analyser_id = ? AND control_id IS NOT NULL AND received_at >= ? AND received_at < ?

-- name: qc_last_run_since
SELECT id FROM qc_runs WHERE control_id = ? AND received_at >= ? ORDER BY received_at DESC, id DESC LIMIT 1

-- name: qc_unplaced_runs
SELECT id FROM qc_runs WHERE verdict = 'unplaced' ORDER BY received_at, id

-- ---- the sample bench ----

-- name: lab_samples_shown
-- sqlite
-- returns: SampleRow
SELECT s.id, s.number, s.visit_id, s.patient_id, p.name AS patient_name, p.code AS patient_code, p.age_years, p.sex,
       s.tube, s.status, CASE WHEN s.home_collection_id IS NULL THEN 0 ELSE 1 END AS home,
       CASE WHEN EXISTS (SELECT 1 FROM orders o WHERE o.sample_id = s.id AND o.status = 'pending_payment')
            THEN 0 ELSE 1 END AS paid,
       CAST(s.collected_at AS TEXT) AS collected_at, COALESCE(c.name, '') AS collected_by,
       CAST(s.received_at AS TEXT) AS received_at, s.reject_reason
FROM lab_samples s JOIN patients p ON p.id = s.patient_id LEFT JOIN staff c ON c.id = s.collected_by
WHERE 1 = 1
-- when: ids
AND s.id IN (SELECT value FROM json_each(?))
-- when: in_lab
AND (s.status = 'collected' OR (s.status = 'received' AND EXISTS (SELECT 1 FROM orders o
     WHERE o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress'))))
-- when: number
AND s.number = ?
-- end
ORDER BY s.collected_at, s.id

-- name: lab_samples_shown
-- postgres
-- returns: SampleRow
SELECT s.id, s.number, s.visit_id, s.patient_id, p.name AS patient_name, p.code AS patient_code, p.age_years, p.sex,
       s.tube, s.status, CASE WHEN s.home_collection_id IS NULL THEN 0 ELSE 1 END AS home,
       CASE WHEN EXISTS (SELECT 1 FROM orders o WHERE o.sample_id = s.id AND o.status = 'pending_payment')
            THEN 0 ELSE 1 END AS paid,
       CAST(s.collected_at AS TEXT) AS collected_at, COALESCE(c.name, '') AS collected_by,
       CAST(s.received_at AS TEXT) AS received_at, s.reject_reason
FROM lab_samples s JOIN patients p ON p.id = s.patient_id LEFT JOIN staff c ON c.id = s.collected_by
WHERE 1 = 1
-- when: ids
AND s.id IN (SELECT value::bigint FROM json_array_elements_text(?::json))
-- when: in_lab
AND (s.status = 'collected' OR (s.status = 'received' AND EXISTS (SELECT 1 FROM orders o
     WHERE o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress'))))
-- when: number
AND s.number = ?
-- end
ORDER BY s.collected_at, s.id

-- name: lab_sample_tests
-- sqlite
-- returns: SampleTestRow
SELECT sample_id, id AS order_id, description AS name, status FROM orders
WHERE sample_id IN (SELECT value FROM json_each(?)) ORDER BY id

-- name: lab_sample_tests
-- postgres
-- returns: SampleTestRow
SELECT sample_id, id AS order_id, description AS name, status FROM orders
WHERE sample_id IN (SELECT value::bigint FROM json_array_elements_text(?::json)) ORDER BY id

-- name: lab_sample_set_aside_before
-- returns: SampleAgain
SELECT number, status, reject_reason FROM lab_samples
WHERE visit_id = ? AND tube = ? AND status IN ('rejected', 'missing') ORDER BY id DESC LIMIT 1

-- name: lab_visit_collected_at_home
SELECT 1 FROM home_collections WHERE visit_id = ? AND status = 'collected' LIMIT 1

-- name: lab_tests_to_collect
-- returns: CollectRow
-- A booked home visit draws these at the house.
SELECT o.visit_id, p.id AS patient_id, p.name, p.code, p.sex, p.age_years, COALESCE(v.token, '') AS token,
       CAST(o.released_at AS TEXT) AS released_at, o.id AS order_id, o.description, COALESCE(r.tube, '') AS tube
FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id
LEFT JOIN rate_items r ON r.id = o.rate_item_id
WHERE o.kind = 'lab' AND o.status IN ('in_queue', 'in_progress') AND o.sample_id IS NULL
  AND NOT EXISTS (SELECT 1 FROM home_collections h WHERE h.visit_id = o.visit_id AND h.status = 'booked')
ORDER BY o.released_at, o.visit_id, o.id

-- name: home_collection_mark_collected
UPDATE home_collections SET status = 'collected', collected_at = ?, collector_id = ? WHERE id = ? AND status = 'booked'

-- name: lab_tests_to_draw
-- returns: SampleToDraw
-- At the house the tests are drawn before the bill is paid; receiving them checks payment.
SELECT o.id AS order_id, COALESCE(r.tube, '') AS tube, v.patient_id FROM orders o
JOIN visits v ON v.id = o.visit_id LEFT JOIN rate_items r ON r.id = o.rate_item_id
WHERE o.visit_id = ? AND o.kind = 'lab' AND o.sample_id IS NULL
-- when: at_home
AND o.status IN ('pending_payment', 'in_queue', 'in_progress')
-- when: at_counter
AND o.status IN ('in_queue', 'in_progress')
-- end
ORDER BY o.id

-- name: lab_order_link_sample
UPDATE orders SET sample_id = ? WHERE id = ?

-- name: sample_number_savepoint
SAVEPOINT sample_number

-- name: sample_number_release
RELEASE SAVEPOINT sample_number

-- name: sample_number_rollback
ROLLBACK TO SAVEPOINT sample_number

-- name: sample_numbers_taken
SELECT COUNT(*) FROM lab_samples WHERE number LIKE ?

-- name: sample_insert
INSERT INTO lab_samples (number, visit_id, patient_id, tube, status, home_collection_id, collected_by, collected_at,
                         received_by, received_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: sample_receive
UPDATE lab_samples SET status = 'received', received_by = ?, received_at = ? WHERE id = ? AND status = 'collected'

-- name: sample_set_aside
UPDATE lab_samples SET status = ?, reject_reason = ?, rejected_by = ?, rejected_at = ?
WHERE id = ? AND status IN ('collected'
-- when: received
, 'received'
-- end
) AND NOT EXISTS (SELECT 1 FROM orders o WHERE o.sample_id = lab_samples.id AND o.status = 'completed')

-- name: sample_free_tests
UPDATE orders SET sample_id = NULL WHERE sample_id = ?

-- ---- home collections ----

-- name: home_collections_shown
-- returns: HomeCollectionRow
SELECT h.id, h.patient_id, p.name AS patient_name, p.age_years, p.sex, COALESCE(p.phone, '') AS phone, h.day, h.slot,
       h.address, COALESCE(h.collector_id, 0) AS collector_id, COALESCE(c.name, '') AS collector, h.note, h.status,
       COALESCE(h.invoice_id, 0) AS invoice_id, COALESCE(i.status, '') AS bill_status,
       COALESCE(i.total_paise, 0) AS total_paise,
       COALESCE((SELECT y.mode FROM payments y WHERE y.invoice_id = h.invoice_id ORDER BY y.id LIMIT 1), '')
       AS paid_mode,
       h.visit_id
FROM home_collections h JOIN patients p ON p.id = h.patient_id
LEFT JOIN staff c ON c.id = h.collector_id LEFT JOIN invoices i ON i.id = h.invoice_id
WHERE 1 = 1
-- when: id
AND h.id = ?
-- when: day
AND h.day = ? AND h.status <> 'cancelled'
-- end
ORDER BY h.day, h.slot, h.id

-- name: home_collection_tubes
-- returns: HomeTubeRow
SELECT tube, number, status FROM lab_samples WHERE home_collection_id = ? ORDER BY id

-- name: home_collection_tests
-- returns: HomeTestRow
SELECT o.description AS name, o.status, CASE WHEN o.sample_id IS NULL THEN 0 ELSE 1 END AS in_tube,
       COALESCE(r.tube, '') AS tube
FROM orders o LEFT JOIN rate_items r ON r.id = o.rate_item_id
WHERE o.visit_id = ? AND o.kind = 'lab' AND o.status <> 'cancelled' ORDER BY o.id

-- name: home_collector_exists
SELECT 1 FROM staff WHERE id = ?

-- name: home_lab_items_among
-- sqlite
SELECT COUNT(*) FROM rate_items
WHERE id IN (SELECT value FROM json_each(?)) AND routes_to = 'lab' AND active = 1

-- name: home_lab_items_among
-- postgres
SELECT COUNT(*) FROM rate_items
WHERE id IN (SELECT value::bigint FROM json_array_elements_text(?::json)) AND routes_to = 'lab' AND active = 1

-- name: home_patient_exists
SELECT 1 FROM patients WHERE id = ?

-- name: home_visit_insert
INSERT INTO visits (patient_id, token_date, kind, reason, status) VALUES (?, ?, 'op', 'Home collection', 'registered')

-- name: home_collection_insert
INSERT INTO home_collections (patient_id, visit_id, invoice_id, day, slot, address, collector_id, note, status,
                              created_by, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'booked', ?, ?)

-- name: home_patient_keep_address
UPDATE patients SET address = ? WHERE id = ? AND (address IS NULL OR address = '')

-- name: home_collection_visit
SELECT visit_id FROM home_collections WHERE id = ?

-- name: home_collection_bill
-- returns: HomeBill
SELECT h.visit_id, COALESCE(i.status, '') AS bill_status FROM home_collections h
LEFT JOIN invoices i ON i.id = h.invoice_id WHERE h.id = ?

-- name: home_invoice_status_for_update
SELECT status FROM invoices WHERE id = ? FOR UPDATE

-- name: home_orders_cancel
-- The orders table wants a release time on every order past "pending_payment".
UPDATE orders SET status = 'cancelled', released_at = ? WHERE visit_id = ? AND status = 'pending_payment'

-- name: home_invoice_cancel
UPDATE invoices SET status = 'cancelled', updated_at = ? WHERE id = ? AND status = 'pending_payment'

-- name: home_visit_cancel
UPDATE visits SET status = 'cancelled', updated_at = ? WHERE id = ?

-- name: home_collection_cancel
UPDATE home_collections SET status = 'cancelled' WHERE id = ? AND status = 'booked'

-- ---- the files filed against a test ----

-- name: lab_result_of_order
SELECT id FROM lab_results WHERE order_id = ?

-- name: lab_result_start
-- The unique order_id keeps concurrent first filings to one record.
INSERT INTO lab_results (order_id, number, remarks) VALUES (?, ?, '') ON CONFLICT (order_id) DO NOTHING

-- name: lab_report_same_file
SELECT id FROM lab_report_files WHERE order_id = ? AND content_hash = ? ORDER BY id LIMIT 1

-- name: lab_report_same_name
SELECT id FROM lab_report_files WHERE order_id = ? AND LOWER(original_name) = LOWER(?) ORDER BY id LIMIT 1

-- name: lab_order_exists
SELECT id FROM orders WHERE id = ?

-- name: lab_order_lock
SELECT id FROM orders WHERE id = ? FOR UPDATE

-- name: lab_report_insert
INSERT INTO lab_report_files (order_id, stored_path, original_name, size_bytes, content_hash, duplicate_of,
                              duplicate_why, attached_by, attached_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: lab_report_place
SELECT COUNT(*) FROM lab_report_files WHERE order_id = ? AND id <= ?

-- name: lab_reports_of_order
-- returns: LabReportRow
SELECT f.original_name AS name, f.size_bytes, f.attached_at, COALESCE(s.name, '') AS by_name, f.duplicate_why AS why
FROM lab_report_files f LEFT JOIN staff s ON s.id = f.attached_by
WHERE f.order_id = ? ORDER BY f.id

-- name: lab_report_path_at
SELECT stored_path FROM lab_report_files WHERE order_id = ? ORDER BY id LIMIT 1 OFFSET ?

-- name: lab_report_path_newest
SELECT stored_path FROM lab_report_files WHERE order_id = ? ORDER BY id DESC LIMIT 1

-- name: lab_order_patient
SELECT v.patient_id FROM orders o JOIN visits v ON v.id = o.visit_id WHERE o.id = ?
