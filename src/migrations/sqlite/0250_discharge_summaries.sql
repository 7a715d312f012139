-- The discharge summary of a stay, one row per version: a signed version is never changed, a
-- correction is the next version, and signing it marks the one before replaced.
CREATE TABLE discharge_summaries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  version INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'signed', 'replaced')),
  kind TEXT NOT NULL DEFAULT 'discharge' CHECK (kind IN ('discharge', 'against_advice', 'referred', 'death')),
  diagnosis_admission TEXT NOT NULL DEFAULT '',
  diagnosis TEXT NOT NULL DEFAULT '',
  icd_code TEXT NOT NULL DEFAULT '',
  history TEXT NOT NULL DEFAULT '',
  course TEXT NOT NULL DEFAULT '',
  investigations TEXT NOT NULL DEFAULT '',
  treatment TEXT NOT NULL DEFAULT '',
  procedures TEXT NOT NULL DEFAULT '',
  condition TEXT NOT NULL DEFAULT '',
  home_medicines TEXT NOT NULL DEFAULT '[]',
  advice TEXT NOT NULL DEFAULT '',
  review_on TEXT NOT NULL DEFAULT '',
  referred_to TEXT NOT NULL DEFAULT '',
  death_cause TEXT NOT NULL DEFAULT '',
  death_at TEXT NOT NULL DEFAULT '',
  written_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  signed_by INTEGER REFERENCES staff (id),
  signed_at TIMESTAMP,
  UNIQUE (admission_id, version)
);

CREATE INDEX idx_discharge_summaries_stay ON discharge_summaries (admission_id, version);
