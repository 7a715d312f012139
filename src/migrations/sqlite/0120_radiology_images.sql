-- The DICOM objects of a study, each kept byte for byte as it came, with its summary and the
-- count of previews drawn from it.
CREATE TABLE radiology_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  study_id INTEGER NOT NULL REFERENCES radiology_studies (id) ON DELETE CASCADE,
  stored_path TEXT NOT NULL,
  original_name TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  sop_uid TEXT NOT NULL,
  series_uid TEXT NOT NULL DEFAULT '',
  study_uid TEXT NOT NULL DEFAULT '',
  transfer_syntax TEXT NOT NULL DEFAULT '',
  modality TEXT NOT NULL DEFAULT '',
  series_desc TEXT NOT NULL DEFAULT '',
  instance_no INTEGER NOT NULL DEFAULT 0,
  file_patient TEXT NOT NULL DEFAULT '',
  file_patient_id TEXT NOT NULL DEFAULT '',
  study_date TEXT NOT NULL DEFAULT '',
  manufacturer TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  rows_px INTEGER NOT NULL DEFAULT 0,
  cols_px INTEGER NOT NULL DEFAULT 0,
  frames INTEGER NOT NULL DEFAULT 1,
  bits INTEGER NOT NULL DEFAULT 0,
  frame_time_ms REAL NOT NULL DEFAULT 0,
  previews INTEGER NOT NULL DEFAULT 0,
  mismatch_kept INTEGER NOT NULL DEFAULT 0 CHECK (mismatch_kept IN (0, 1)),
  mock INTEGER NOT NULL DEFAULT 0 CHECK (mock IN (0, 1)),
  added_by INTEGER REFERENCES staff (id),
  added_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (study_id, sop_uid)
);

CREATE INDEX idx_radiology_images_study ON radiology_images (study_id, series_uid, instance_no);
