-- The building (wards and their beds), bed requests, the stays, the beds each stay lay in and the
-- stay's event log. The company that pays a stay (payer_id) gets its reference with the company
-- accounts.

CREATE TABLE wards (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'general'
    CHECK (kind IN ('general', 'private', 'high_dependency', 'labour', 'icu', 'ccu', 'nicu')),
  beds_for TEXT NOT NULL DEFAULT 'any' CHECK (beds_for IN ('any', 'men', 'women')),
  position INTEGER NOT NULL DEFAULT 0,
  bed_item_id INTEGER REFERENCES rate_items (id),
  nursing_item_id INTEGER REFERENCES rate_items (id),
  closed_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  intensive_care INTEGER NOT NULL DEFAULT 0 CHECK (intensive_care IN (0, 1)),
  deposit_paise INTEGER NOT NULL DEFAULT 0 CHECK (deposit_paise >= 0),
  in_charge_id INTEGER REFERENCES staff (id)
);

-- Two open wards never share a name; a closed ward's name is free again.
CREATE UNIQUE INDEX idx_wards_open_name ON wards (name) WHERE closed_at IS NULL;

CREATE TABLE beds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ward_id INTEGER NOT NULL REFERENCES wards (id),
  label TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  out_reason TEXT NOT NULL DEFAULT '',
  out_until TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  cleaning_since TIMESTAMP,
  cleaning_started_at TIMESTAMP,
  cleaning_by INTEGER REFERENCES staff (id)
);

CREATE INDEX idx_beds_ward ON beds (ward_id, position);

CREATE TABLE bed_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  from_kind TEXT NOT NULL CHECK (from_kind IN ('op', 'casualty', 'planned')),
  from_visit_id INTEGER REFERENCES visits (id),
  doctor_id INTEGER REFERENCES staff (id),
  ward_id INTEGER REFERENCES wards (id),
  reason TEXT NOT NULL DEFAULT '',
  planned_for TEXT NOT NULL DEFAULT '',
  held_bed_id INTEGER REFERENCES beds (id),
  status TEXT NOT NULL DEFAULT 'waiting' CHECK (status IN ('waiting', 'admitted', 'cancelled')),
  requested_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  closed_at TIMESTAMP
);

CREATE INDEX idx_bed_requests_waiting ON bed_requests (status, created_at);
-- One waiting request per patient, and one per held bed.
CREATE UNIQUE INDEX idx_bed_requests_patient_waiting ON bed_requests (patient_id) WHERE status = 'waiting';
CREATE UNIQUE INDEX idx_bed_requests_bed_waiting ON bed_requests (held_bed_id) WHERE status = 'waiting';

CREATE TABLE admissions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL UNIQUE REFERENCES visits (id),
  number TEXT NOT NULL UNIQUE,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  bed_id INTEGER NOT NULL REFERENCES beds (id),
  consultant_id INTEGER NOT NULL REFERENCES staff (id),
  from_kind TEXT NOT NULL CHECK (from_kind IN ('op', 'casualty', 'planned', 'direct')),
  from_visit_id INTEGER REFERENCES visits (id),
  request_id INTEGER REFERENCES bed_requests (id),
  reason TEXT NOT NULL DEFAULT '',
  payer_id INTEGER,
  payer_ref TEXT NOT NULL DEFAULT '',
  attendant_name TEXT NOT NULL,
  attendant_relation TEXT NOT NULL DEFAULT '',
  attendant_phone TEXT NOT NULL,
  is_mlc INTEGER NOT NULL DEFAULT 0 CHECK (is_mlc IN (0, 1)),
  mlc_number TEXT NOT NULL DEFAULT '',
  police_station TEXT NOT NULL DEFAULT '',
  mlc_intimated_at TIMESTAMP,
  admitted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  admitted_by INTEGER NOT NULL REFERENCES staff (id),
  fit_at TIMESTAMP,
  fit_by INTEGER REFERENCES staff (id),
  discharged_at TIMESTAMP,
  discharged_by INTEGER REFERENCES staff (id),
  discharge_kind TEXT NOT NULL DEFAULT ''
    CHECK (discharge_kind IN ('', 'home', 'against_advice', 'referred', 'absconded', 'died')),
  discharge_note TEXT NOT NULL DEFAULT '',
  cancelled_at TIMESTAMP,
  cancel_reason TEXT NOT NULL DEFAULT '',
  police_told_at TIMESTAMP,
  estimate_paise INTEGER NOT NULL DEFAULT 0,
  estimate_note TEXT NOT NULL DEFAULT '',
  deposit_asked_paise INTEGER NOT NULL DEFAULT 0,
  settled_at TIMESTAMP,
  dues_paise INTEGER NOT NULL DEFAULT 0,
  dues_reason TEXT NOT NULL DEFAULT '',
  dues_by TEXT NOT NULL DEFAULT '',
  vitals_every_hours INTEGER NOT NULL DEFAULT 0
);

-- One patient to a bed, and one open stay to a patient.
CREATE UNIQUE INDEX idx_admissions_bed_open ON admissions (bed_id)
  WHERE discharged_at IS NULL AND cancelled_at IS NULL;
CREATE UNIQUE INDEX idx_admissions_patient_open ON admissions (patient_id)
  WHERE discharged_at IS NULL AND cancelled_at IS NULL;
CREATE INDEX idx_admissions_admitted ON admissions (admitted_at);

CREATE TABLE stay_beds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  bed_id INTEGER NOT NULL REFERENCES beds (id),
  from_at TIMESTAMP NOT NULL,
  to_at TIMESTAMP
);

CREATE INDEX idx_stay_beds ON stay_beds (admission_id, from_at);

-- Append only.
CREATE TABLE stay_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  by_staff INTEGER REFERENCES staff (id),
  kind TEXT NOT NULL,
  text TEXT NOT NULL
);

CREATE INDEX idx_stay_events ON stay_events (admission_id, at);
