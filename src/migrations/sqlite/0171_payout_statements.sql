-- Paid payout statements, one per doctor and period, only ever inserted: what was earned, the TDS,
-- the PAN and discounts it was worked out with, and the lines as paid, for reprinting.
CREATE TABLE payout_statements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  period_from TEXT NOT NULL,
  period_to TEXT NOT NULL,
  earned_paise INTEGER NOT NULL,
  tds_paise INTEGER NOT NULL DEFAULT 0,
  paid_paise INTEGER NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'bank', 'cheque')),
  reference TEXT NOT NULL DEFAULT '',
  paid_on TEXT NOT NULL,
  lines TEXT NOT NULL DEFAULT '[]',
  paid_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  closed_at TEXT NOT NULL DEFAULT '',
  pan TEXT NOT NULL DEFAULT '',
  tds_note TEXT NOT NULL DEFAULT '',
  discounts_paise INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX idx_payout_statements_period ON payout_statements (doctor_id, period_from);
