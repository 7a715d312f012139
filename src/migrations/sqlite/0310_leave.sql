-- Staff leave: requests with their decision, and balances given by hand (opening balances,
-- corrections), always with a reason. Adjustments are only added, never changed.
CREATE TABLE leave_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  kind_id INTEGER NOT NULL REFERENCES leave_kinds (id),
  from_day TEXT NOT NULL,
  to_day TEXT NOT NULL,
  days INTEGER NOT NULL,
  why TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'asked' CHECK (status IN ('asked', 'approved', 'refused', 'cancelled')),
  asked_by INTEGER REFERENCES staff (id),
  asked_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  decided_by INTEGER REFERENCES staff (id),
  decided_at TIMESTAMP,
  decided_why TEXT NOT NULL DEFAULT '',
  doctor_leave_id INTEGER REFERENCES doctor_leave (id),
  CHECK (to_day >= from_day)
);
CREATE INDEX idx_leave_requests_staff ON leave_requests (staff_id, from_day);
CREATE INDEX idx_leave_requests_status ON leave_requests (status, from_day);

CREATE TABLE leave_adjustments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  kind_id INTEGER NOT NULL REFERENCES leave_kinds (id),
  year INTEGER NOT NULL,
  days INTEGER NOT NULL,
  why TEXT NOT NULL,
  by_staff INTEGER REFERENCES staff (id),
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_leave_adjustments_staff ON leave_adjustments (staff_id, kind_id, year);
