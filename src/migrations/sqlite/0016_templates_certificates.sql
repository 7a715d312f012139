-- Doctors' prescription templates: what the consultation form holds, kept in the form's own JSON
-- shapes so that filling the form from one needs no translation. A name is its owner's once.
CREATE TABLE rx_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  name TEXT NOT NULL CHECK (name <> ''),
  diagnosis TEXT NOT NULL DEFAULT '',
  advice TEXT NOT NULL DEFAULT '',
  prescription TEXT NOT NULL DEFAULT '[]',
  orders TEXT NOT NULL DEFAULT '[]',
  advised TEXT NOT NULL DEFAULT '[]',
  starred INTEGER NOT NULL DEFAULT 0 CHECK (starred IN (0, 1)),
  shared INTEGER NOT NULL DEFAULT 0 CHECK (shared IN (0, 1)),
  used INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX idx_rx_templates_name ON rx_templates (staff_id, name);

-- Certificates issued from a visit, numbered in one series a year. The words are written once, at
-- issue, and stored as issued: a certificate is never edited, only cancelled (once, with who and
-- why) and issued again.
CREATE TABLE certificates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL,
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  kind TEXT NOT NULL CHECK (kind IN ('medical_leave', 'fitness_resume', 'fitness_activity', 'referral_reply')),
  diagnosis TEXT NOT NULL DEFAULT '',
  rest_from TEXT NOT NULL DEFAULT '',
  rest_until TEXT NOT NULL DEFAULT '',
  activity TEXT NOT NULL DEFAULT '',
  remarks TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  issued_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  cancelled_at TIMESTAMP,
  cancelled_by INTEGER REFERENCES staff (id),
  cancel_reason TEXT NOT NULL DEFAULT ''
);

CREATE UNIQUE INDEX idx_certificates_number ON certificates (number);
CREATE INDEX idx_certificates_visit ON certificates (visit_id);
CREATE INDEX idx_certificates_patient ON certificates (patient_id);
