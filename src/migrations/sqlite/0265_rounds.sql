-- The doctors' rounds and second opinions of a stay: written once, never changed. What was ordered
-- from a round is made where it belongs and named here, a line each.
CREATE TABLE rounds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  kind TEXT NOT NULL DEFAULT 'round' CHECK (kind IN ('round', 'opinion')),
  findings TEXT NOT NULL DEFAULT '',
  plan TEXT NOT NULL DEFAULT '',
  orders_text TEXT NOT NULL DEFAULT '',
  doctor_id INTEGER NOT NULL REFERENCES staff (id),
  written_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_rounds_stay ON rounds (admission_id, written_at);
