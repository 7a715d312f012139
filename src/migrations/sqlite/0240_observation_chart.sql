-- The observation chart of a stay: fluids in and out (struck through with a reason, never
-- deleted) and the nurses' notes (corrected by a later note, never changed).
CREATE TABLE intake_output (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  at TIMESTAMP NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
  route TEXT NOT NULL CHECK (route IN ('iv', 'oral', 'tube', 'blood', 'urine', 'drain', 'vomit', 'stool', 'aspirate',
                                       'other')),
  ml INTEGER NOT NULL CHECK (ml > 0 AND ml <= 10000),
  note TEXT NOT NULL DEFAULT '',
  recorded_by INTEGER REFERENCES staff (id),
  recorded_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  struck_why TEXT NOT NULL DEFAULT '',
  struck_by INTEGER REFERENCES staff (id),
  struck_at TIMESTAMP
);

CREATE INDEX idx_intake_output_stay ON intake_output (admission_id, at);

CREATE TABLE nursing_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  shift TEXT NOT NULL CHECK (shift IN ('morning', 'evening', 'night')),
  text TEXT NOT NULL,
  corrects_id INTEGER REFERENCES nursing_notes (id),
  written_by INTEGER REFERENCES staff (id),
  written_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_nursing_notes_stay ON nursing_notes (admission_id, written_at);
