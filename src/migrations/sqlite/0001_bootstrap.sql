-- The clinic's own row (one database holds one clinic, always id 1) and the key-value store of
-- its settings. settings carries clinic_id, always 1 here, so that the shared upsert's conflict
-- target (clinic_id, key) names a real constraint in both editions.

CREATE TABLE clinic (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT ''
);

INSERT INTO clinic (id) VALUES (1);

CREATE TABLE settings (
  clinic_id INTEGER NOT NULL DEFAULT 1,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (clinic_id, key)
);
