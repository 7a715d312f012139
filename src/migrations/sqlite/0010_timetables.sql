-- Doctors' weekly timetables and how each doctor takes bookings. A doctor without rows here
-- follows the clinic hours every day.

-- One session on one weekday (0 is Sunday); weeks lists the weeks of the month it runs in
-- ("1,3"), '' for every week.
CREATE TABLE doctor_sessions (
  id INTEGER PRIMARY KEY,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  weekday INTEGER NOT NULL CHECK (weekday BETWEEN 0 AND 6),
  starts TEXT NOT NULL,
  ends TEXT NOT NULL CHECK (ends > starts),
  weeks TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_doctor_sessions_doctor ON doctor_sessions (doctor_id, weekday);

ALTER TABLE staff ADD COLUMN booking TEXT NOT NULL DEFAULT 'slots' CHECK (booking IN ('slots', 'tokens'));
-- Patients one session takes, booked and walk-in together; 0 is no limit.
ALTER TABLE staff ADD COLUMN session_limit INTEGER NOT NULL DEFAULT 0 CHECK (session_limit BETWEEN 0 AND 500);
-- Printed on the token slip.
ALTER TABLE staff ADD COLUMN room TEXT NOT NULL DEFAULT '';
-- The doctor's own fees; no consultation item keeps the clinic-wide fee, no review item charges no review.
ALTER TABLE staff ADD COLUMN consultation_item_id INTEGER REFERENCES rate_items (id);
ALTER TABLE staff ADD COLUMN review_item_id INTEGER REFERENCES rate_items (id);
ALTER TABLE staff ADD COLUMN review_days INTEGER NOT NULL DEFAULT 0 CHECK (review_days BETWEEN 0 AND 90);
