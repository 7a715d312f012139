-- Form F beyond its numbered rows: the dated corrections of a form, the part-filled form of a scan
-- (one per study, replaced whole on each save), and the months whose register was sent to the
-- district authority.
CREATE TABLE form_f_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  form_id INTEGER NOT NULL REFERENCES form_f (id),
  note TEXT NOT NULL,
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_form_f_notes_form ON form_f_notes (form_id);

CREATE TABLE form_f_drafts (
  study_id INTEGER PRIMARY KEY REFERENCES radiology_studies (id),
  relative_name TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  mobile TEXT NOT NULL DEFAULT '',
  referred_by TEXT NOT NULL DEFAULT '',
  children TEXT NOT NULL DEFAULT '',
  lmp TEXT NOT NULL DEFAULT '',
  indication TEXT NOT NULL DEFAULT '',
  sonologist_id INTEGER REFERENCES staff (id),
  saved_by INTEGER REFERENCES staff (id),
  saved_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE form_f_filed (
  month TEXT PRIMARY KEY,
  filed_on TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  filed_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
