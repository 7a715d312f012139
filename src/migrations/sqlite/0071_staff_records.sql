-- What HR keeps of each person beyond the staff row: the employment record (at most one per
-- person; the shift is none for a person who rotates), and the credentials and documents with
-- their optional pages in the uploads folder. Credentials are put aside, never deleted.
CREATE TABLE staff_employment (
  staff_id INTEGER PRIMARY KEY REFERENCES staff (id),
  employee_code TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'permanent'
    CHECK (kind IN ('permanent', 'contract', 'trainee', 'fixed_term', 'consultant')),
  department TEXT NOT NULL DEFAULT '',
  designation TEXT NOT NULL DEFAULT '',
  reports_to INTEGER REFERENCES staff (id),
  joined_on TEXT NOT NULL DEFAULT '',
  date_of_birth TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  blood_group TEXT NOT NULL DEFAULT '',
  emergency_name TEXT NOT NULL DEFAULT '',
  emergency_relation TEXT NOT NULL DEFAULT '',
  emergency_phone TEXT NOT NULL DEFAULT '',
  bank_account TEXT NOT NULL DEFAULT '',
  bank_ifsc TEXT NOT NULL DEFAULT '',
  pan TEXT NOT NULL DEFAULT '',
  left_on TEXT NOT NULL DEFAULT '',
  leaving_reason TEXT NOT NULL DEFAULT '',
  updated_by INTEGER REFERENCES staff (id),
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  shift_id INTEGER REFERENCES shifts (id),
  weekly_off INTEGER NOT NULL DEFAULT 0 CHECK (weekly_off BETWEEN -1 AND 6),
  device_user TEXT NOT NULL DEFAULT ''
);

CREATE UNIQUE INDEX idx_staff_employment_code ON staff_employment (employee_code) WHERE employee_code <> '';

CREATE TABLE staff_credentials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  is_document INTEGER NOT NULL DEFAULT 0 CHECK (is_document IN (0, 1)),
  name TEXT NOT NULL,
  number TEXT NOT NULL DEFAULT '',
  valid_until TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  stored_path TEXT NOT NULL DEFAULT '',
  original_name TEXT NOT NULL DEFAULT '',
  added_by INTEGER REFERENCES staff (id),
  added_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  retired_why TEXT NOT NULL DEFAULT '',
  retired_at TIMESTAMP
);

CREATE INDEX idx_staff_credentials_staff ON staff_credentials (staff_id);
