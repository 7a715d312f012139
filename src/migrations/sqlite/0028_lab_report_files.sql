-- The files filed against a lab test: scans, reports, corrected copies. A file is never replaced;
-- one that repeats an earlier file of the test (the same bytes, or the same name) is kept and
-- points to the one it repeats. A file's number is its place among the test's rows in id order.
CREATE TABLE lab_report_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL REFERENCES orders (id) ON DELETE CASCADE,
  stored_path TEXT NOT NULL,
  original_name TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  duplicate_of INTEGER REFERENCES lab_report_files (id),
  duplicate_why TEXT NOT NULL DEFAULT '' CHECK (duplicate_why IN ('', 'name', 'file')),
  attached_by INTEGER REFERENCES staff (id),
  attached_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_lab_report_files_order ON lab_report_files (order_id, id);
