-- What needs a nurse on the ward now, one row per cause ever raised (the source key names the
-- cause), acknowledged, escalated and cleared in place; never deleted.
CREATE TABLE ward_alerts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  kind TEXT NOT NULL CHECK (kind IN ('news2', 'vitals_due', 'dose', 'monitor_alarm', 'monitor_silent')),
  priority TEXT NOT NULL CHECK (priority IN ('high', 'medium', 'due')),
  source_key TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  raised_at TIMESTAMP NOT NULL,
  acknowledged_by INTEGER REFERENCES staff (id),
  acknowledged_at TIMESTAMP,
  action_note TEXT NOT NULL DEFAULT '',
  escalated_at TIMESTAMP,
  escalated_to TEXT NOT NULL DEFAULT '',
  cleared_at TIMESTAMP
);

CREATE INDEX idx_ward_alerts_cleared ON ward_alerts (cleared_at, raised_at);
CREATE INDEX idx_ward_alerts_stay ON ward_alerts (admission_id, raised_at);
