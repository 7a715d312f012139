-- The appointment book: a booking holds a time with a doctor before the patient comes. Nothing
-- is deleted; a booking the patient missed becomes no_show and stays in their history.

-- slot is the booked "HH:MM", for a token booking the start of its session; token_no numbers a
-- token doctor's bookings within the session (0 for a time slot).
CREATE TABLE appointments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  day TEXT NOT NULL,
  slot TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  specialist INTEGER NOT NULL DEFAULT 0 CHECK (specialist IN (0, 1)),
  status TEXT NOT NULL DEFAULT 'booked' CHECK (status IN ('booked', 'arrived', 'no_show', 'cancelled')),
  visit_id INTEGER REFERENCES visits (id),
  booked_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  token_no INTEGER NOT NULL DEFAULT 0,
  package_id INTEGER REFERENCES packages (id)
);

-- One live booking per place: a cancelled or missed place is free again.
CREATE UNIQUE INDEX idx_appointments_place ON appointments (doctor_id, day, slot, token_no)
  WHERE status IN ('booked', 'arrived');
CREATE INDEX idx_appointments_day ON appointments (day, doctor_id);
CREATE INDEX idx_appointments_patient ON appointments (patient_id);
