-- Requests to put a day's attendance right (a missed clock-out, a missed clock-in, a duty away),
-- each decided once by someone other than the asker. Only an approved request changes the
-- attendance; requests are never removed.
CREATE TABLE attendance_fixes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  day TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('missed_out', 'missed_in', 'on_duty')),
  from_at TIMESTAMP,
  to_at TIMESTAMP,
  why TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'asked' CHECK (status IN ('asked', 'approved', 'refused')),
  asked_by INTEGER REFERENCES staff (id),
  asked_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  decided_by INTEGER REFERENCES staff (id),
  decided_at TIMESTAMP,
  decided_why TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_attendance_fixes_status ON attendance_fixes (status, asked_at);
