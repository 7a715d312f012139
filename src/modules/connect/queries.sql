-- The device agents' statements: pairing codes, paired computers and their keys, and the devices
-- that can sit behind an agent. The hosted edition's registry rows are the registry's
-- (store/registry.hpp), written inside the same transactions.

-- ---- codes and pairing ----

-- name: connect_code_insert
INSERT INTO connect_codes (code_hash, expires_at, made_by) VALUES (?, ?, ?)

-- name: connect_code_live
SELECT id FROM connect_codes WHERE code_hash = ? AND used_at IS NULL AND expires_at > ?

-- name: connect_code_use
-- Conditional: of two pairings with one code, only the first changes the row.
UPDATE connect_codes SET used_at = ? WHERE id = ? AND used_at IS NULL

-- name: connect_agent_insert
INSERT INTO connect_agents (name, key_hash, platform, version, last_seen_at) VALUES (?, ?, ?, ?, ?)

-- name: connect_agent_of_key
SELECT id FROM connect_agents WHERE key_hash = ? AND removed_at IS NULL

-- ---- the page ----

-- name: connect_agents_live
-- returns: ConnectAgentRow
SELECT id, name, platform, version, local_addr, queued, status, last_seen_at FROM connect_agents
WHERE removed_at IS NULL ORDER BY name, id

-- name: connect_agent_live_key
SELECT key_hash FROM connect_agents WHERE id = ? AND removed_at IS NULL

-- name: connect_analysers
-- returns: ConnectDeviceRow
SELECT id, name, protocol AS detail, COALESCE(agent_id, 0) AS agent_id FROM analysers
WHERE active = 1 AND mock = 0 ORDER BY name, id

-- name: connect_imaging_devices
-- returns: ConnectDeviceRow
SELECT id, name, ae_title AS detail, COALESCE(agent_id, 0) AS agent_id FROM imaging_devices
WHERE removed_at IS NULL AND mock = 0 ORDER BY name, id

-- ---- assigning and removing ----

-- name: connect_assign_analyser
UPDATE analysers SET agent_id = ? WHERE id = ?

-- name: connect_assign_imaging
UPDATE imaging_devices SET agent_id = ? WHERE id = ?

-- name: connect_agent_remove
UPDATE connect_agents SET removed_at = ? WHERE id = ? AND removed_at IS NULL

-- name: connect_release_analysers
UPDATE analysers SET agent_id = NULL WHERE agent_id = ?

-- name: connect_release_imaging
UPDATE imaging_devices SET agent_id = NULL WHERE agent_id = ?

-- ---- what an agent serves ----

-- name: connect_agent_ae_titles
SELECT ae_title FROM imaging_devices WHERE agent_id = ? AND removed_at IS NULL AND mock = 0 ORDER BY ae_title

-- name: connect_worklist_samples
-- The received samples with an open order for a test set up on the analyser.
SELECT DISTINCT s.number FROM lab_samples s
JOIN orders o ON o.sample_id = s.id AND o.status IN ('in_queue', 'in_progress')
JOIN analyser_codes c ON c.rate_item_id = o.rate_item_id AND c.analyser_id = ?
WHERE s.status = 'received'

-- name: connect_agent_beat
UPDATE connect_agents SET version = ?, platform = ?, local_addr = ?, queued = ?, status = ?, last_seen_at = ?
WHERE id = ?

-- ---- whether a device is behind an agent: (device, agent) ----

-- name: connect_behind_analyser
SELECT COUNT(*) FROM analysers WHERE id = ? AND agent_id = ?

-- name: connect_behind_imaging
SELECT COUNT(*) FROM imaging_devices WHERE ae_title = ? AND removed_at IS NULL AND agent_id = ?
