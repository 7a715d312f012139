-- Each bed made ready after a patient left it, kept for its turnaround.
CREATE TABLE bed_cleanings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  bed_id INTEGER NOT NULL REFERENCES beds (id),
  left_at TIMESTAMP NOT NULL,
  started_at TIMESTAMP,
  ready_at TIMESTAMP NOT NULL,
  started_by INTEGER REFERENCES staff (id),
  ready_by INTEGER REFERENCES staff (id)
);

CREATE INDEX idx_bed_cleanings_ready ON bed_cleanings (ready_at);
