-- The analyser register in full: how each machine reaches the server (a port, a serial line or
-- an address called), its set-up and histogram folder; the mock flag of its runs; what each
-- analyser last sent and was sent; the size distributions of its runs.
ALTER TABLE analysers ADD COLUMN serial_port TEXT NOT NULL DEFAULT '';
ALTER TABLE analysers ADD COLUMN baud INTEGER NOT NULL DEFAULT 9600;
ALTER TABLE analysers ADD COLUMN data_bits INTEGER NOT NULL DEFAULT 8 CHECK (data_bits IN (7, 8));
ALTER TABLE analysers ADD COLUMN parity TEXT NOT NULL DEFAULT 'none' CHECK (parity IN ('none', 'even', 'odd'));
ALTER TABLE analysers ADD COLUMN stop_bits INTEGER NOT NULL DEFAULT 1 CHECK (stop_bits IN (1, 2));
ALTER TABLE analysers ADD COLUMN model TEXT NOT NULL DEFAULT '';
ALTER TABLE analysers ADD COLUMN call_address TEXT NOT NULL DEFAULT '';
ALTER TABLE analysers ADD COLUMN worklist INTEGER NOT NULL DEFAULT 0 CHECK (worklist IN (0, 1));
ALTER TABLE analysers ADD COLUMN mock INTEGER NOT NULL DEFAULT 0 CHECK (mock IN (0, 1));
ALTER TABLE analysers ADD COLUMN histograms_off INTEGER NOT NULL DEFAULT 0 CHECK (histograms_off IN (0, 1));
ALTER TABLE analysers ADD COLUMN histogram_folder TEXT NOT NULL DEFAULT '';

ALTER TABLE analyser_runs ADD COLUMN mock INTEGER NOT NULL DEFAULT 0 CHECK (mock IN (0, 1));

CREATE TABLE analyser_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  analyser_id INTEGER NOT NULL REFERENCES analysers (id) ON DELETE CASCADE,
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
  peer TEXT NOT NULL DEFAULT '',
  raw TEXT NOT NULL
);

CREATE INDEX idx_analyser_messages ON analyser_messages (analyser_id, id);

CREATE TABLE analyser_histograms (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES analyser_runs (id) ON DELETE CASCADE,
  order_id INTEGER REFERENCES orders (id),
  which TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  image BLOB,
  channels TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_analyser_histograms_run ON analyser_histograms (run_id);
CREATE INDEX idx_analyser_histograms_order ON analyser_histograms (order_id);
