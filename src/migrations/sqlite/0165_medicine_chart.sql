-- The medicine chart of a stay: the doctors' orders (stopped or replaced, never edited) and each
-- dose marked against them, once.
CREATE TABLE med_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  medicine_id INTEGER REFERENCES medicines (id),
  drug TEXT NOT NULL,
  dose TEXT NOT NULL,
  route TEXT NOT NULL CHECK (route IN ('oral', 'iv', 'im', 'sc', 'sl', 'inhaled', 'topical', 'pr', 'nasal', 'eye',
                                       'ear', 'other')),
  kind TEXT NOT NULL CHECK (kind IN ('scheduled', 'prn', 'once')),
  times TEXT NOT NULL DEFAULT '',
  prn_when TEXT NOT NULL DEFAULT '',
  prn_max_per_day INTEGER NOT NULL DEFAULT 0,
  rate TEXT NOT NULL DEFAULT '',
  instructions TEXT NOT NULL DEFAULT '',
  starts_at TIMESTAMP NOT NULL,
  days INTEGER NOT NULL DEFAULT 0,
  ordered_by INTEGER REFERENCES staff (id),
  ordered_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  replaces_id INTEGER REFERENCES med_orders (id),
  stopped_at TIMESTAMP,
  stopped_by INTEGER REFERENCES staff (id),
  stop_reason TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_med_orders_stay ON med_orders (admission_id, id);

-- One mark to a slot; when-needed and once-only marks have no slot (NULL never collides).
CREATE TABLE med_doses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL REFERENCES med_orders (id),
  due_at TIMESTAMP,
  status TEXT NOT NULL CHECK (status IN ('given', 'held', 'refused')),
  at TIMESTAMP NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  given_by INTEGER REFERENCES staff (id),
  recorded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (order_id, due_at)
);

CREATE INDEX idx_med_doses_order ON med_doses (order_id, at);
