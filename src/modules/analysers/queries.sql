-- The analysers' statements: the register with its codes, the messages kept, and the runs filed
-- with their values and histograms and matched to samples.

-- ---- the register ----

-- name: analysers_list
-- returns: AnalyserRow
SELECT id, name, discipline, protocol, port, serial_port, baud, data_bits, parity, stop_bits, active, model,
       call_address, worklist, mock, COALESCE(agent_id, 0) AS agent_id, histograms_off, histogram_folder
FROM analysers ORDER BY active DESC, name, id

-- name: analyser_codes_of
-- returns: AnalyserCodeRow
SELECT c.code, c.rate_item_id, COALESCE(r.name, '') AS item, c.analyte, c.unit, c.ref_low, c.ref_high,
       c.panic_low, c.panic_high
FROM analyser_codes c LEFT JOIN rate_items r ON r.id = c.rate_item_id
WHERE c.analyser_id = ? ORDER BY c.sort_order, c.id

-- name: analyser_update
UPDATE analysers SET name = ?, discipline = ?, protocol = ?, port = ?, serial_port = ?, baud = ?, data_bits = ?,
       parity = ?, stop_bits = ?, active = ?, model = ?, call_address = ?, worklist = ?, mock = ?,
       histograms_off = ?, histogram_folder = ?
WHERE id = ?

-- name: analyser_insert
INSERT INTO analysers (name, discipline, protocol, port, serial_port, baud, data_bits, parity, stop_bits, active,
                       model, call_address, worklist, mock, histograms_off, histogram_folder)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: analyser_agent
-- The device agent the analyser is behind, 0 for none; only assigning it changes that, never a save.
SELECT COALESCE(agent_id, 0) FROM analysers WHERE id = ?

-- name: analyser_codes_delete
DELETE FROM analyser_codes WHERE analyser_id = ?

-- name: analyser_rate_item
-- returns: AnalyserRateItemRow
SELECT routes_to, name FROM rate_items WHERE id = ?

-- name: analyser_code_insert
INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, unit, ref_low, ref_high, panic_low,
                            panic_high, sort_order)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- ---- intake ----

-- name: analyser_intake
-- returns: AnalyserIntakeRow
SELECT protocol, worklist, mock, histogram_folder, CASE WHEN agent_id IS NULL THEN 0 ELSE 1 END AS behind_agent
FROM analysers WHERE id = ?

-- name: analyser_message_insert
INSERT INTO analyser_messages (analyser_id, direction, peer, raw) VALUES (?, ?, ?, ?)

-- name: analyser_messages_trim
-- The newest 100 of the analyser stay.
DELETE FROM analyser_messages
WHERE analyser_id = ? AND id <= (SELECT m.id FROM analyser_messages m WHERE m.analyser_id = ?
                                 ORDER BY m.id DESC LIMIT 1 OFFSET 100)

-- name: analyser_received_sample
-- returns: AnalyserSampleRow
SELECT s.id, p.code AS patient_code, p.name AS patient_name, p.sex, COALESCE(p.age_years, 0) AS age_years
FROM lab_samples s JOIN visits v ON v.id = s.visit_id JOIN patients p ON p.id = v.patient_id
WHERE s.number = ? AND s.status = 'received'

-- name: analyser_codes_ordered
-- The analyser's codes of the sample's open orders.
SELECT c.code FROM analyser_codes c
WHERE c.analyser_id = ?
  AND c.rate_item_id IN (SELECT o.rate_item_id FROM orders o
                         WHERE o.sample_id = ? AND o.status IN ('in_queue', 'in_progress'))
ORDER BY c.sort_order, c.id

-- name: analyser_run_insert
INSERT INTO analyser_runs (analyser_id, sample_number, raw, mock) VALUES (?, ?, ?, ?)

-- name: analyser_value_insert
INSERT INTO analyser_values (run_id, code, value_num, value_text, unit, ref_low, ref_high, sort_order)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: analyser_histogram_insert
INSERT INTO analyser_histograms (run_id, which, mime, image, channels, sort_order) VALUES (?, ?, ?, ?, ?, ?)

-- name: analyser_run_sample
-- The received sample of that number with an open order whose test is one of the run's codes
-- on its analyser.
SELECT s.id FROM lab_samples s
WHERE s.number = ? AND s.status = 'received'
  AND EXISTS (SELECT 1 FROM analyser_runs r
              JOIN analyser_values v ON v.run_id = r.id
              JOIN analyser_codes c ON c.analyser_id = r.analyser_id AND UPPER(c.code) = UPPER(v.code)
              JOIN orders o ON o.rate_item_id = c.rate_item_id
              WHERE r.id = ? AND o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress'))

-- name: analyser_run_matched
-- Only a run still unmatched: one sent back meanwhile stays off the lists.
UPDATE analyser_runs SET status = 'to_verify', sample_id = ?, sample_number = ? WHERE id = ? AND status = 'unmatched'

-- name: analyser_run_unmatched
UPDATE analyser_runs SET status = 'unmatched', sample_id = NULL WHERE id = ? AND status = 'unmatched'

-- name: analyser_histograms_of_run
-- returns: AnalyserHistogramRow
SELECT which, mime, image, channels FROM analyser_histograms WHERE run_id = ? ORDER BY sort_order, id

-- name: analyser_histograms_of_order
-- returns: AnalyserHistogramRow
SELECT h.which, h.mime, h.image, h.channels
FROM analyser_histograms h JOIN analyser_runs r ON r.id = h.run_id JOIN analysers a ON a.id = r.analyser_id
WHERE h.order_id = ? AND a.histograms_off = 0
ORDER BY r.id DESC, h.sort_order, h.id

-- ---- verification ----

-- name: analyser_runs_waiting
SELECT id FROM analyser_runs WHERE status IN ('to_verify', 'unmatched') ORDER BY received_at, id

-- name: analyser_run
-- returns: AnalyserRunRow
SELECT r.id, r.analyser_id, a.name AS analyser, r.sample_number AS sample, COALESCE(r.sample_id, 0) AS sample_id,
       COALESCE(p.name, '') AS patient, COALESCE(p.sex, '') AS sex, p.age_years, r.status,
       r.received_at, r.remarks, r.mock
FROM analyser_runs r JOIN analysers a ON a.id = r.analyser_id
LEFT JOIN lab_samples s ON s.id = r.sample_id LEFT JOIN visits v ON v.id = s.visit_id
LEFT JOIN patients p ON p.id = v.patient_id
WHERE r.id = ?

-- name: analyser_run_values
-- returns: AnalyserRunValueRow
-- The run's unreleased values, each with its set-up code and the first open order of the run's
-- sample for that code's test (none for an unmatched run).
SELECT v.id, v.code, v.value_num, v.value_text, v.unit, v.ref_low, v.ref_high, v.original,
       COALESCE(c.analyte, '') AS analyte, COALESCE(c.unit, '') AS code_unit, c.ref_low AS code_low,
       c.ref_high AS code_high, c.panic_low, c.panic_high,
       COALESCE((SELECT o.id FROM orders o
                 WHERE o.sample_id = r.sample_id AND o.rate_item_id = c.rate_item_id
                   AND o.status IN ('in_queue', 'in_progress')
                 ORDER BY o.id LIMIT 1), 0) AS order_id,
       COALESCE(i.name, '') AS test
FROM analyser_values v JOIN analyser_runs r ON r.id = v.run_id
LEFT JOIN analyser_codes c ON c.analyser_id = r.analyser_id AND UPPER(c.code) = UPPER(v.code)
LEFT JOIN rate_items i ON i.id = c.rate_item_id
WHERE v.run_id = ? AND v.released = 0
ORDER BY v.sort_order, v.id

-- name: analyser_run_status
SELECT status FROM analyser_runs WHERE id = ?

-- name: analyser_value_for_edit
-- returns: AnalyserValueEditRow
SELECT r.status, v.value_text, v.original FROM analyser_values v JOIN analyser_runs r ON r.id = v.run_id
WHERE v.id = ? AND v.run_id = ?

-- name: analyser_run_lock_for_edit
-- Takes the run's row for a correction: it waits for a verification starting at the same moment
-- and then sees its mark.
UPDATE analyser_runs SET status = status WHERE id = ? AND status = 'to_verify' AND verified_by IS NULL

-- name: analyser_run_claim
-- A verification marks the run as it starts: from then on no correction lands on it.
UPDATE analyser_runs SET verified_by = ? WHERE id = ? AND status = 'to_verify'

-- name: analyser_run_unclaim
UPDATE analyser_runs SET verified_by = NULL WHERE id = ? AND status = 'to_verify'

-- name: analyser_value_edit
-- Only while the run waits to be verified and the value is not a patient's result yet.
UPDATE analyser_values SET value_text = ?, value_num = ?, original = ?
WHERE id = ? AND run_id = ? AND released = 0
  AND EXISTS (SELECT 1 FROM analyser_runs r WHERE r.id = analyser_values.run_id AND r.status = 'to_verify')

-- name: analyser_run_rerun
UPDATE analyser_runs SET status = 'rerun' WHERE id = ? AND status IN ('to_verify', 'unmatched')

-- name: analyser_value_released
UPDATE analyser_values SET released = 1 WHERE id = ? AND released = 0

-- name: analyser_histograms_tie
UPDATE analyser_histograms SET order_id = ? WHERE run_id = ? AND order_id IS NULL

-- name: analyser_run_remarks
-- A run kept for its held tests takes corrections again.
UPDATE analyser_runs SET remarks = ?, verified_by = NULL WHERE id = ? AND status = 'to_verify'

-- name: analyser_run_verified
UPDATE analyser_runs SET status = 'verified', remarks = ?, verified_by = ?, verified_at = ?
WHERE id = ? AND status = 'to_verify'

-- name: analyser_qc_override_insert
-- A second release of the test on the run, even one at the same moment, writes nothing.
INSERT INTO qc_overrides (run_id, code, reason, by_staff, at) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING

-- ---- the set-up page, traffic and mock devices ----

-- name: analyser_ports_taken
SELECT port FROM analysers WHERE port > 0

-- name: analyser_messages_newest
-- returns: AnalyserMessageRow
-- Each shown to its first 65,536 characters: a message may be 32 MiB, and twenty of them would be
-- a page no one reads.
SELECT id, at, direction, peer, SUBSTR(raw, 1, 65536) AS raw, LENGTH(raw) AS length
FROM analyser_messages WHERE analyser_id = ? ORDER BY id DESC LIMIT 20

-- name: analyser_runs_count
SELECT COUNT(*) FROM analyser_runs WHERE analyser_id = ?

-- name: analyser_run_newest
SELECT id FROM analyser_runs WHERE analyser_id = ? ORDER BY id DESC LIMIT 1

-- name: analyser_codes_seen
-- returns: AnalyserSeenRow
-- The codes of the analyser's runs that none of its set-up codes is, in any case; each spelling
-- once, by its first value, with the greatest unit and limits sent for it.
SELECT v.code, MAX(v.unit) AS unit, MAX(v.ref_low) AS ref_low, MAX(v.ref_high) AS ref_high
FROM analyser_values v JOIN analyser_runs r ON r.id = v.run_id
WHERE r.analyser_id = ?
  AND UPPER(v.code) NOT IN (SELECT UPPER(c.code) FROM analyser_codes c WHERE c.analyser_id = ?)
GROUP BY v.code ORDER BY MIN(v.id)

-- name: analyser_lab_tests
-- returns: AnalyserLabTestRow
SELECT id, name FROM rate_items WHERE active = 1 AND routes_to = 'lab' ORDER BY id

-- name: analyser_mock_head
-- returns: AnalyserMockRow
SELECT name, protocol, mock FROM analysers WHERE id = ?

-- name: analyser_bench_sample
-- The newest received sample with an open order for a test set up on the analyser.
SELECT s.number FROM lab_samples s
WHERE s.status = 'received'
  AND EXISTS (SELECT 1 FROM orders o JOIN analyser_codes c ON c.rate_item_id = o.rate_item_id
              WHERE o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress') AND c.analyser_id = ?)
ORDER BY s.id DESC LIMIT 1

-- name: analyser_qc_run_newest
SELECT id FROM qc_runs WHERE analyser_id = ? ORDER BY id DESC LIMIT 1

-- name: analyser_make_real
-- LIKE ignores ASCII case in SQLite and not in PostgreSQL; either way only a leading "Mock " goes.
UPDATE analysers SET mock = 0, name = CASE WHEN name LIKE 'Mock %' THEN SUBSTR(name, 6) ELSE name END
WHERE id = ? AND mock = 1
