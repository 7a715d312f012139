-- A pathologist's release of one held test of a patient run while its control stays rejected:
-- one release per test of a run.

CREATE TABLE qc_overrides (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES analyser_runs (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  reason TEXT NOT NULL,
  by_staff INTEGER NOT NULL REFERENCES staff (id),
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (run_id, code)
);
