-- The clinic's staff settings: its working shifts (the ward's morning, evening and night among
-- them, at most one row of each, active or not), its kinds of leave and its holidays. Shifts and
-- kinds of leave are made inactive rather than deleted, as other rows point at them.
CREATE TABLE shifts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL DEFAULT 'other' CHECK (kind IN ('morning', 'evening', 'night', 'other')),
  name TEXT NOT NULL,
  starts TEXT NOT NULL,
  ends TEXT NOT NULL,
  grace_minutes INTEGER NOT NULL DEFAULT 10 CHECK (grace_minutes BETWEEN 0 AND 120),
  is_night INTEGER NOT NULL DEFAULT 0 CHECK (is_night IN (0, 1)),
  position INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1))
);

CREATE UNIQUE INDEX idx_shifts_ward ON shifts (kind) WHERE kind <> 'other';

CREATE TABLE leave_kinds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  days_a_year INTEGER NOT NULL DEFAULT 0 CHECK (days_a_year BETWEEN 0 AND 400),
  carry_over INTEGER NOT NULL DEFAULT 0 CHECK (carry_over BETWEEN 0 AND 400),
  paid INTEGER NOT NULL DEFAULT 1 CHECK (paid IN (0, 1)),
  encashed INTEGER NOT NULL DEFAULT 0 CHECK (encashed IN (0, 1)),
  position INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  special TEXT NOT NULL DEFAULT '' CHECK (special IN ('', 'lop', 'comp_off'))
);

CREATE TABLE holidays (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  day TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  clinic_open INTEGER NOT NULL DEFAULT 1 CHECK (clinic_open IN (0, 1))
);
