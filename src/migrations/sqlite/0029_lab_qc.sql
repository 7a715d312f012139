-- The analysers whose results the lab files, and quality control on them: each control material's
-- lot and level with its targets and their change log, the control runs with their judged values,
-- and the rejections a value out of control opens.
CREATE TABLE analysers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  discipline TEXT NOT NULL DEFAULT '',
  protocol TEXT NOT NULL DEFAULT 'astm' CHECK (protocol IN ('astm', 'hl7')),
  port INTEGER NOT NULL DEFAULT 0 CHECK (port BETWEEN 0 AND 65535),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE analyser_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  rate_item_id INTEGER NOT NULL REFERENCES rate_items (id),
  analyte TEXT NOT NULL,
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  panic_low REAL,
  panic_high REAL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  UNIQUE (analyser_id, code)
);

CREATE TABLE analyser_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id),
  sample_number TEXT NOT NULL DEFAULT '',
  sample_id INTEGER REFERENCES lab_samples (id),
  status TEXT NOT NULL DEFAULT 'unmatched' CHECK (status IN ('unmatched', 'to_verify', 'verified', 'rerun')),
  raw TEXT NOT NULL DEFAULT '',
  remarks TEXT NOT NULL DEFAULT '',
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  verified_by INTEGER REFERENCES staff (id),
  verified_at TIMESTAMP
);

CREATE INDEX idx_analyser_runs_status ON analyser_runs (status, received_at);

CREATE TABLE analyser_values (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES analyser_runs (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  value_num REAL,
  value_text TEXT NOT NULL DEFAULT '',
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  original TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  released INTEGER NOT NULL DEFAULT 0 CHECK (released IN (0, 1))
);

CREATE INDEX idx_analyser_values_run ON analyser_values (run_id);

CREATE TABLE qc_controls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id),
  name TEXT NOT NULL,
  level TEXT NOT NULL DEFAULT '',
  lot TEXT NOT NULL DEFAULT '',
  use_until TEXT NOT NULL DEFAULT '',
  sample_name TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  added_by INTEGER REFERENCES staff (id),
  added_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_qc_controls_analyser ON qc_controls (analyser_id, active);

CREATE TABLE qc_targets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  control_id INTEGER NOT NULL REFERENCES qc_controls (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  mean REAL NOT NULL,
  sd REAL NOT NULL CHECK (sd > 0),
  source TEXT NOT NULL DEFAULT 'insert' CHECK (source IN ('insert', 'own')),
  set_by INTEGER REFERENCES staff (id),
  set_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (control_id, code)
);

CREATE TABLE qc_target_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  control_id INTEGER NOT NULL REFERENCES qc_controls (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  old_mean REAL,
  old_sd REAL,
  mean REAL NOT NULL,
  sd REAL NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('insert', 'own')),
  runs INTEGER NOT NULL DEFAULT 0,
  changed_by INTEGER REFERENCES staff (id),
  changed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_qc_target_changes ON qc_target_changes (control_id, code, changed_at);

CREATE TABLE qc_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id),
  control_id INTEGER REFERENCES qc_controls (id),
  sample_name TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL DEFAULT 'unplaced' CHECK (verdict IN ('unplaced', 'in', 'warning', 'rejected')),
  raw TEXT NOT NULL DEFAULT '',
  mock INTEGER NOT NULL DEFAULT 0 CHECK (mock IN (0, 1)),
  entered_by INTEGER REFERENCES staff (id),
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_qc_runs_control ON qc_runs (control_id, received_at);
CREATE INDEX idx_qc_runs_analyser ON qc_runs (analyser_id, received_at);

CREATE TABLE qc_values (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES qc_runs (id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  value REAL NOT NULL,
  z REAL,
  rules TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL DEFAULT 'in' CHECK (verdict IN ('in', 'warning', 'rejected', 'no_target'))
);

CREATE INDEX idx_qc_values_run ON qc_values (run_id);

CREATE TABLE qc_rejections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  value_id INTEGER NOT NULL REFERENCES qc_values (id),
  control_id INTEGER NOT NULL REFERENCES qc_controls (id),
  analyser_id INTEGER NOT NULL REFERENCES analysers (id),
  code TEXT NOT NULL,
  rules TEXT NOT NULL,
  opened_at TIMESTAMP NOT NULL,
  actions TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  closed_by INTEGER REFERENCES staff (id),
  closed_at TIMESTAMP,
  closing_value_id INTEGER REFERENCES qc_values (id)
);

CREATE INDEX idx_qc_rejections_open ON qc_rejections (analyser_id, code, closed_at);
