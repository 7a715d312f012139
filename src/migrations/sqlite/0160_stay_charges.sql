-- Each bed-day, nursing day or day care of a stay, posted once: the unique key is what keeps two
-- posters (the ward pass, a discharge) from charging one day twice.
CREATE TABLE stay_charges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
  day TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('bed', 'nursing', 'day_care')),
  bed_id INTEGER REFERENCES beds (id),
  invoice_item_id INTEGER REFERENCES invoice_items (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (admission_id, day, kind)
);
