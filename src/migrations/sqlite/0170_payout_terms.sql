-- Consultants' payout terms: each saved version with the day it starts, never rewritten, and its
-- lines, each paying for one kind of work or one rate-card item.
CREATE TABLE payout_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  starts_on TEXT NOT NULL,
  salaried INTEGER NOT NULL DEFAULT 0 CHECK (salaried IN (0, 1)),
  discounts TEXT NOT NULL DEFAULT 'shared' CHECK (discounts IN ('shared', 'clinic')),
  period TEXT NOT NULL DEFAULT 'month' CHECK (period IN ('month', 'week', 'day')),
  tds_bp INTEGER NOT NULL DEFAULT 1000 CHECK (tds_bp BETWEEN 0 AND 3000),
  tds_threshold INTEGER NOT NULL DEFAULT 5000000 CHECK (tds_threshold >= 0),
  pan TEXT NOT NULL DEFAULT '',
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  after_session INTEGER NOT NULL DEFAULT 0 CHECK (after_session IN (0, 1))
);

CREATE INDEX idx_payout_rules_doctor ON payout_rules (doctor_id, starts_on);

-- A line names exactly one of a kind of work and a rate-card item.
CREATE TABLE payout_rule_lines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id INTEGER NOT NULL REFERENCES payout_rules (id),
  category TEXT NOT NULL DEFAULT ''
    CHECK (category IN ('', 'consultation', 'procedure', 'lab', 'medicine', 'radiology')),
  rate_item_id INTEGER REFERENCES rate_items (id),
  kind TEXT NOT NULL CHECK (kind IN ('share', 'fixed', 'none')),
  share_bp INTEGER NOT NULL DEFAULT 0 CHECK (share_bp BETWEEN 0 AND 10000),
  fixed_paise INTEGER NOT NULL DEFAULT 0 CHECK (fixed_paise >= 0),
  CHECK ((category = '') <> (rate_item_id IS NULL))
);

CREATE INDEX idx_payout_rule_lines_rule ON payout_rule_lines (rule_id);
