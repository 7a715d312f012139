-- Pay: each person's salary from a month, advances recovered a fixed amount a month, one salary
-- run per month with a line per person and the one-offs added by the checker, and the log of who
-- read or changed pay. What an advance has recovered is not stored: it is the sum of the person's
-- lines in locked months.
CREATE TABLE salary_structures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  from_month TEXT NOT NULL,
  basic_paise INTEGER NOT NULL DEFAULT 0 CHECK (basic_paise >= 0),
  da_paise INTEGER NOT NULL DEFAULT 0 CHECK (da_paise >= 0),
  hra_paise INTEGER NOT NULL DEFAULT 0 CHECK (hra_paise >= 0),
  conveyance_paise INTEGER NOT NULL DEFAULT 0 CHECK (conveyance_paise >= 0),
  special_paise INTEGER NOT NULL DEFAULT 0 CHECK (special_paise >= 0),
  other_paise INTEGER NOT NULL DEFAULT 0 CHECK (other_paise >= 0),
  night_paise INTEGER NOT NULL DEFAULT 0 CHECK (night_paise >= 0),
  overtime_paise INTEGER NOT NULL DEFAULT 0 CHECK (overtime_paise >= 0),
  set_by INTEGER REFERENCES staff (id),
  set_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (staff_id, from_month)
);

CREATE TABLE salary_advances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  given_on TEXT NOT NULL,
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  monthly_paise INTEGER NOT NULL CHECK (monthly_paise > 0),
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'bank')),
  note TEXT NOT NULL DEFAULT '',
  given_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_salary_advances_staff ON salary_advances (staff_id, given_on);

CREATE TABLE salary_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  month TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'locked')),
  worked_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  locked_by INTEGER REFERENCES staff (id),
  locked_at TIMESTAMP
);

CREATE TABLE salary_lines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES salary_runs (id),
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  days_in_month INTEGER NOT NULL,
  lop_days INTEGER NOT NULL DEFAULT 0,
  lop_from_leave INTEGER NOT NULL DEFAULT 0,
  absent_days INTEGER NOT NULL DEFAULT 0,
  gross_paise INTEGER NOT NULL,
  earned_paise INTEGER NOT NULL,
  nights INTEGER NOT NULL DEFAULT 0,
  night_paise INTEGER NOT NULL DEFAULT 0,
  overtime_minutes INTEGER NOT NULL DEFAULT 0,
  overtime_paise INTEGER NOT NULL DEFAULT 0,
  advance_paise INTEGER NOT NULL DEFAULT 0,
  additions_paise INTEGER NOT NULL DEFAULT 0,
  deductions_paise INTEGER NOT NULL DEFAULT 0,
  net_paise INTEGER NOT NULL,
  parts TEXT NOT NULL DEFAULT '{}',
  paid_mode TEXT NOT NULL DEFAULT '' CHECK (paid_mode IN ('', 'cash', 'upi', 'bank')),
  paid_on TEXT NOT NULL DEFAULT '',
  paid_by INTEGER REFERENCES staff (id),
  UNIQUE (run_id, staff_id)
);
CREATE INDEX idx_salary_lines_staff ON salary_lines (staff_id);

CREATE TABLE salary_extras (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES salary_runs (id),
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  kind TEXT NOT NULL CHECK (kind IN ('addition', 'deduction', 'lop_days')),
  amount INTEGER NOT NULL,
  why TEXT NOT NULL,
  by_staff INTEGER REFERENCES staff (id),
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_salary_extras_run ON salary_extras (run_id, staff_id);

CREATE TABLE pay_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  by_staff INTEGER REFERENCES staff (id),
  staff_id INTEGER,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_pay_log_at ON pay_log (at);
