-- sorvantile:rebuild record_access
--
-- The patient register, the doctors, camps and listings that send patients, and the visits.
-- record_access.patient_id gets back its reference to patients, so that a patient's record
-- lines go with the patient: SQLite cannot add a reference in place, so that table is made again
-- under the same name, keeping every row and id.

CREATE TABLE referrers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK (kind IN ('doctor', 'camp', 'online')),
  name TEXT NOT NULL,
  place TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_referrers_kind ON referrers (kind, name);

-- phone holds the last ten digits the desk typed; aadhaar eight X characters and the last four
-- digits, or nothing: the full number is never stored.
CREATE TABLE patients (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  age_years INTEGER,
  date_of_birth TEXT,
  sex TEXT NOT NULL DEFAULT '' CHECK (sex IN ('', 'male', 'female', 'other')),
  blood_group TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  allergies TEXT NOT NULL DEFAULT '',
  conditions TEXT NOT NULL DEFAULT '',
  national_id TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  whatsapp_consent_at TIMESTAMP,
  language TEXT NOT NULL DEFAULT '',
  came_through TEXT NOT NULL DEFAULT ''
    CHECK (came_through IN ('', 'walk_in', 'doctor', 'patient', 'camp', 'online')),
  referrer_id INTEGER REFERENCES referrers (id),
  referral_note TEXT NOT NULL DEFAULT '',
  aadhaar TEXT NOT NULL DEFAULT '',
  abha_number TEXT NOT NULL DEFAULT '',
  abha_address TEXT NOT NULL DEFAULT '',
  abha_verified TEXT NOT NULL DEFAULT '',
  abha_linked_at TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_patients_phone ON patients (phone);
CREATE INDEX idx_patients_name ON patients (name);
CREATE INDEX idx_patients_abha_number ON patients (abha_number) WHERE abha_number <> '';
CREATE INDEX idx_patients_abha_address ON patients (abha_address) WHERE abha_address <> '';

-- One row per visit: outpatient, casualty or a stay in a bed. Tokens restart each day.
CREATE TABLE visits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  token TEXT,
  token_date TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'op' CHECK (kind IN ('op', 'casualty', 'ip')),
  doctor_id INTEGER REFERENCES staff (id),
  reason TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'registered'
    CHECK (status IN ('registered', 'waiting', 'with_doctor', 'in_service', 'closed', 'cancelled')),
  arrived_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  called_at TIMESTAMP,
  closed_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX idx_visits_token ON visits (token_date, token) WHERE token IS NOT NULL;
CREATE INDEX idx_visits_patient ON visits (patient_id);
CREATE INDEX idx_visits_doctor ON visits (doctor_id, token_date);
CREATE INDEX idx_visits_day ON visits (token_date, status);

CREATE TABLE record_access_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  patient_id INTEGER NOT NULL REFERENCES patients (id) ON DELETE CASCADE,
  action TEXT NOT NULL DEFAULT 'view',
  context TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO record_access_new (id, staff_id, patient_id, action, context, ip, at)
  SELECT id, staff_id, patient_id, action, context, ip, at FROM record_access;

DROP TABLE record_access;
ALTER TABLE record_access_new RENAME TO record_access;

CREATE INDEX idx_record_access_patient ON record_access (patient_id, at);
CREATE INDEX idx_record_access_at ON record_access (at);
