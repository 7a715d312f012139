-- Each backup archive written and verified: the system page says how old the newest one is, and
-- the daily backup waits 24 hours after it.
CREATE TABLE backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  clinic_id INTEGER NOT NULL DEFAULT 1,
  path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT 'manual' CHECK (reason IN ('manual', 'scheduled', 'pre_update')),
  taken_by INTEGER REFERENCES staff (id) ON DELETE SET NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
