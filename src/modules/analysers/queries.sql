-- The analysers' statements: the register with its codes, the messages kept, and the runs filed
-- with their values and histograms and matched to samples.

-- ---- the register ----

-- name: analysers_list
-- returns: AnalyserRow
SELECT id, name, discipline, protocol, port, serial_port, baud, data_bits, parity, stop_bits, active, model,
       call_address, worklist, mock, histograms_off, histogram_folder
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
SELECT protocol, worklist, mock, histogram_folder FROM analysers WHERE id = ?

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
UPDATE analyser_runs SET status = 'to_verify', sample_id = ?, sample_number = ? WHERE id = ?

-- name: analyser_run_unmatched
UPDATE analyser_runs SET status = 'unmatched', sample_id = NULL WHERE id = ?

-- name: analyser_histograms_of_run
-- returns: AnalyserHistogramRow
SELECT which, mime, image, channels FROM analyser_histograms WHERE run_id = ? ORDER BY sort_order, id

-- name: analyser_histograms_of_order
-- returns: AnalyserHistogramRow
SELECT h.which, h.mime, h.image, h.channels
FROM analyser_histograms h JOIN analyser_runs r ON r.id = h.run_id JOIN analysers a ON a.id = r.analyser_id
WHERE h.order_id = ? AND a.histograms_off = 0
ORDER BY r.id DESC, h.sort_order, h.id
