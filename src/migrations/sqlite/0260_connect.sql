-- The device agents: one row per paired computer, the one-time codes they pair with (both kept only
-- as hashes), and the agent each analyser or imaging machine is behind, NULL when the server
-- reaches it itself.
CREATE TABLE connect_agents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  platform TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  local_addr TEXT NOT NULL DEFAULT '',
  queued INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT '{}',
  last_seen_at TIMESTAMP,
  added_by INTEGER REFERENCES staff (id),
  added_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  removed_at TIMESTAMP
);

CREATE TABLE connect_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code_hash TEXT NOT NULL UNIQUE,
  expires_at TIMESTAMP NOT NULL,
  used_at TIMESTAMP,
  made_by INTEGER REFERENCES staff (id)
);

ALTER TABLE analysers ADD COLUMN agent_id INTEGER REFERENCES connect_agents (id);
ALTER TABLE imaging_devices ADD COLUMN agent_id INTEGER REFERENCES connect_agents (id);
