-- A ward return's admission_id now refers to its stay.
ALTER TABLE ward_returns ADD CONSTRAINT ward_returns_admission_id_fkey
  FOREIGN KEY (admission_id) REFERENCES admissions (id);
