-- Saved prescriptions: each save of a visit's prescription adds one copy, a PDF kept in the
-- uploads folder. Only where the file is, its size and its SHA-256 are stored; a copy's number is
-- its place among the visit's rows in id order. Rows are only added.

CREATE TABLE prescription_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  stored_path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  saved_by INTEGER REFERENCES staff (id),
  saved_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_prescription_files_visit ON prescription_files (visit_id);
