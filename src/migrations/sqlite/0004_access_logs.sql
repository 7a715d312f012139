-- Who saw, printed or took away what, and when. Both logs are append-only: the program never
-- changes or deletes a line; a patient's record lines go with the patient.

-- patients comes with the patient register; SQLite resolves the reference when a row is written.
CREATE TABLE record_access (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id) ON DELETE CASCADE,
  action TEXT NOT NULL DEFAULT 'view',
  context TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_record_access_patient ON record_access (patient_id, at);
CREATE INDEX idx_record_access_at ON record_access (at);

-- A report shows every patient of a period at once, so it names no patient.
CREATE TABLE report_access (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  report TEXT NOT NULL,
  period TEXT NOT NULL,
  doctor_id INTEGER REFERENCES staff (id),
  action TEXT NOT NULL CHECK (action IN ('view', 'print', 'export')),
  ip TEXT NOT NULL DEFAULT '',
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_report_access_at ON report_access (at);
