-- Staff, their sessions and the sign-in audit trail.
--
-- Truth values are the integers 0 and 1 with a CHECK. Times are UTC text in the stored form
-- "YYYY-MM-DD HH:MM:SS", compared as text with the database's own CURRENT_TIMESTAMP.

CREATE TABLE staff (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  role TEXT NOT NULL
    CHECK (role IN ('receptionist', 'doctor', 'nurse', 'lab', 'pharmacist', 'owner')),
  pin_hash TEXT NOT NULL,
  speciality TEXT NOT NULL DEFAULT '',
  qualifications TEXT NOT NULL DEFAULT '',
  council_reg_no TEXT NOT NULL DEFAULT '',
  discount_cap_percent INTEGER NOT NULL DEFAULT 0
    CHECK (discount_cap_percent BETWEEN 0 AND 100),
  can_approve_discount INTEGER NOT NULL DEFAULT 0 CHECK (can_approve_discount IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  must_change_pin INTEGER NOT NULL DEFAULT 0 CHECK (must_change_pin IN (0, 1)),
  practises INTEGER NOT NULL DEFAULT 0 CHECK (practises IN (0, 1)),
  -- Stored in normalised form (trimmed, lower-cased); empty means none.
  email TEXT NOT NULL DEFAULT '',
  -- Empty means no password has been chosen.
  password_hash TEXT NOT NULL DEFAULT '',
  appointment_minutes INTEGER NOT NULL DEFAULT 15 CHECK (appointment_minutes BETWEEN 5 AND 120),
  reports_radiology INTEGER NOT NULL DEFAULT 0 CHECK (reports_radiology IN (0, 1)),
  pcpndt_listed INTEGER NOT NULL DEFAULT 0 CHECK (pcpndt_listed IN (0, 1)),
  signs_lab_reports INTEGER NOT NULL DEFAULT 0 CHECK (signs_lab_reports IN (0, 1)),
  -- The doctor's in-patient visit fee; 0 means the visit item's own price.
  ip_visit_paise INTEGER NOT NULL DEFAULT 0,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX idx_staff_email ON staff (email) WHERE email <> '';
CREATE INDEX idx_staff_role ON staff (role) WHERE active = 1;

-- token is the SHA-256 (lower-case hex) of the cookie's value: the cookie carries the token and
-- the table never does, so a copy of the database opens no session.
CREATE TABLE sessions (
  token TEXT PRIMARY KEY,
  staff_id INTEGER NOT NULL REFERENCES staff (id) ON DELETE CASCADE,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  expires_at TIMESTAMP NOT NULL,
  user_agent TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  -- 1 for a print pass: short-lived and read-only.
  print INTEGER NOT NULL DEFAULT 0 CHECK (print IN (0, 1))
);

CREATE INDEX idx_sessions_staff ON sessions (staff_id);
CREATE INDEX idx_sessions_expiry ON sessions (expires_at);

-- Every sign-in, approval and own-PIN check. The lock-out is derived from these rows alone.
CREATE TABLE auth_attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER REFERENCES staff (id) ON DELETE CASCADE,
  succeeded INTEGER NOT NULL CHECK (succeeded IN (0, 1)),
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_auth_attempts_staff ON auth_attempts (staff_id, created_at);
