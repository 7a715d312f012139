-- A lab order's result: its number, who entered and released it, and the pathologist's
-- signature. One per order; a report file attached before any value was entered makes it early.
CREATE TABLE lab_results (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL UNIQUE REFERENCES orders (id) ON DELETE CASCADE,
  number TEXT NOT NULL DEFAULT '',
  remarks TEXT NOT NULL DEFAULT '',
  entered_by INTEGER REFERENCES staff (id),
  completed_at TIMESTAMP,
  verified_at TIMESTAMP,
  signed_by INTEGER REFERENCES staff (id),
  signed_at TIMESTAMP,
  -- A mock analyser's result is never taken for a patient's.
  mock INTEGER NOT NULL DEFAULT 0 CHECK (mock IN (0, 1))
);

-- The number is made to the millisecond and not unique by itself.
CREATE INDEX idx_lab_results_number ON lab_results (number);

-- One row per analyte, so that a number can be followed over time.
CREATE TABLE lab_result_values (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lab_result_id INTEGER NOT NULL REFERENCES lab_results (id) ON DELETE CASCADE,
  analyte TEXT NOT NULL,
  value_num REAL,
  value_text TEXT NOT NULL DEFAULT '',
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  flag TEXT NOT NULL DEFAULT 'normal' CHECK (flag IN ('normal', 'low', 'high')),
  sort_order INTEGER NOT NULL DEFAULT 0,
  -- What the analyser sent, kept when a person changed it.
  original TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_lab_values_result ON lab_result_values (lab_result_id);

-- Who told whom of a value past its panic limit, before it was released.
CREATE TABLE critical_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL REFERENCES orders (id),
  analyte TEXT NOT NULL,
  value TEXT NOT NULL,
  told_whom TEXT NOT NULL,
  told_by INTEGER NOT NULL REFERENCES staff (id),
  told_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_critical_calls_order ON critical_calls (order_id);
