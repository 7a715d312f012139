-- The doses a child was given, one row each; what is due is worked out from the date of birth and
-- the schedule built into the program. A dose is had once; a wrong entry stays.
CREATE TABLE immunisations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  vaccine TEXT NOT NULL,
  given_on TEXT NOT NULL,
  given_by INTEGER REFERENCES staff (id),
  elsewhere INTEGER NOT NULL DEFAULT 0 CHECK (elsewhere IN (0, 1)),
  place TEXT NOT NULL DEFAULT '',
  batch TEXT NOT NULL DEFAULT '',
  recorded_by INTEGER REFERENCES staff (id),
  recorded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX idx_immunisations_dose ON immunisations (patient_id, vaccine);
