-- The clinic's imaging machines, registered under the AE titles set on them, and the inbox of
-- objects they stored that could not be filed to a study by themselves.
CREATE TABLE imaging_devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'xray' CHECK (kind IN ('xray', 'ultrasound', 'echo', 'other')),
  ae_title TEXT NOT NULL,
  mock INTEGER NOT NULL DEFAULT 0 CHECK (mock IN (0, 1)),
  added_by INTEGER REFERENCES staff (id),
  added_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at TIMESTAMP,
  last_peer TEXT NOT NULL DEFAULT '',
  removed_at TIMESTAMP
);

-- Two live machines never share a title; a removed machine's title may be given again.
CREATE UNIQUE INDEX idx_imaging_devices_ae ON imaging_devices (ae_title) WHERE removed_at IS NULL;

CREATE TABLE imaging_inbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id INTEGER REFERENCES imaging_devices (id),
  stored_path TEXT NOT NULL,
  sop_uid TEXT NOT NULL,
  accession TEXT NOT NULL DEFAULT '',
  file_patient TEXT NOT NULL DEFAULT '',
  file_patient_id TEXT NOT NULL DEFAULT '',
  modality TEXT NOT NULL DEFAULT '',
  series_desc TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  why TEXT NOT NULL DEFAULT '',
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  filed_study_id INTEGER REFERENCES radiology_studies (id),
  filed_by INTEGER REFERENCES staff (id),
  filed_at TIMESTAMP
);

CREATE INDEX idx_imaging_inbox_open ON imaging_inbox (filed_at, received_at);
