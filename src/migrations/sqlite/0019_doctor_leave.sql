-- A doctor's leave and delays, and every notice a booked patient was given about their booking.
-- Leave is never deleted: leave taken back is marked removed, with who and when.

CREATE TABLE doctor_leave (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  from_day TEXT NOT NULL,
  to_day TEXT NOT NULL,
  part TEXT NOT NULL DEFAULT 'day' CHECK (part IN ('day', 'morning', 'evening')),
  reason TEXT NOT NULL DEFAULT '',
  marked_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  removed_by INTEGER REFERENCES staff (id),
  removed_at TIMESTAMP,
  CHECK (to_day >= from_day)
);
CREATE INDEX idx_doctor_leave_doctor ON doctor_leave (doctor_id, to_day);

-- One delay a day per doctor; saying it again replaces it.
CREATE TABLE doctor_delays (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  day TEXT NOT NULL,
  minutes INTEGER NOT NULL CHECK (minutes BETWEEN 5 AND 300),
  marked_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_doctor_delays_day ON doctor_delays (doctor_id, day);

CREATE TABLE appointment_notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  appointment_id INTEGER NOT NULL REFERENCES appointments (id),
  reason TEXT NOT NULL CHECK (reason IN ('leave', 'timetable', 'late', 'moved')),
  text TEXT NOT NULL,
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_appointment_notices_appointment ON appointment_notices (appointment_id);
