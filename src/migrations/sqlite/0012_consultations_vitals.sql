-- The doctor's record of a visit, its prescription and the tests advised elsewhere, and the
-- nurse's vitals. A visit's consultation is its row with the lowest id; readers never take another.

CREATE TABLE consultations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  complaint TEXT NOT NULL DEFAULT '',
  examination TEXT NOT NULL DEFAULT '',
  diagnosis TEXT NOT NULL DEFAULT '',
  icd_code TEXT NOT NULL DEFAULT '',
  advice TEXT NOT NULL DEFAULT '',
  review_on TEXT NOT NULL DEFAULT '',
  refer_to INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_consultations_visit ON consultations (visit_id);
CREATE INDEX idx_consultations_review ON consultations (review_on) WHERE review_on <> '';

-- Replaced as a whole on every save; the pharmacy's dispensing rows refer to a line when they land.
CREATE TABLE prescriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  drug TEXT NOT NULL,
  medicine_id INTEGER,
  dose TEXT NOT NULL DEFAULT '',
  frequency TEXT NOT NULL DEFAULT '',
  days INTEGER,
  instructions TEXT NOT NULL DEFAULT '',
  prescribed_by INTEGER REFERENCES staff (id),
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_prescriptions_visit ON prescriptions (visit_id);

-- Printed on the prescription only: never billed, queued or held.
CREATE TABLE advised_outside (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  rate_item_id INTEGER REFERENCES rate_items (id),
  text TEXT NOT NULL,
  advised_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_advised_visit ON advised_outside (visit_id);

-- Any number of sets per visit, the latest counting; every measurement is optional.
CREATE TABLE vitals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  bp_systolic INTEGER,
  bp_diastolic INTEGER,
  pulse INTEGER,
  temp_f REAL,
  spo2 INTEGER,
  weight_kg REAL,
  height_cm REAL,
  head_circumference_cm REAL,
  resp_rate INTEGER,
  avpu TEXT CHECK (avpu IS NULL OR avpu IN ('A', 'C', 'V', 'P', 'U')),
  on_oxygen INTEGER CHECK (on_oxygen IS NULL OR on_oxygen IN (0, 1)),
  pain INTEGER CHECK (pain IS NULL OR pain BETWEEN 0 AND 10),
  recorded_by INTEGER REFERENCES staff (id),
  recorded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_vitals_visit ON vitals (visit_id);
