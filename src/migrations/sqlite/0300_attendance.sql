-- Clocking in and out: one attendance row per clock-in, closed by its clock-out; the attendance
-- points (browsers of the clinic that hold a point key) and the staff's own phones approved for
-- clocking in. Only the keys' hashes are kept.
CREATE TABLE attendance_points (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  has_camera INTEGER NOT NULL DEFAULT 0 CHECK (has_camera IN (0, 1)),
  made_by INTEGER REFERENCES staff (id),
  made_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at TIMESTAMP,
  last_ip TEXT NOT NULL DEFAULT '',
  removed_at TIMESTAMP,
  removed_by INTEGER REFERENCES staff (id)
);

CREATE TABLE staff_phones (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  device TEXT NOT NULL DEFAULT '',
  key_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'asked' CHECK (status IN ('asked', 'approved', 'refused', 'removed')),
  asked_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  decided_by INTEGER REFERENCES staff (id),
  decided_at TIMESTAMP
);

CREATE INDEX idx_staff_phones_staff ON staff_phones (staff_id, status);

CREATE TABLE attendance (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  day TEXT NOT NULL,
  shift_id INTEGER REFERENCES shifts (id),
  clock_in TIMESTAMP NOT NULL,
  clock_out TIMESTAMP,
  source TEXT NOT NULL DEFAULT 'pin' CHECK (source IN ('pin', 'fix', 'duty')),
  fix_id INTEGER,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  via TEXT NOT NULL DEFAULT 'screen',
  point_id INTEGER REFERENCES attendance_points (id),
  phone_id INTEGER REFERENCES staff_phones (id),
  photo TEXT NOT NULL DEFAULT '',
  flag TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_attendance_day ON attendance (day, staff_id);
CREATE INDEX idx_attendance_open ON attendance (staff_id) WHERE clock_out IS NULL;
