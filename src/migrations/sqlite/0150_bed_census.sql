-- The count of patients in a bed at each local midnight, written once a night and never changed.
CREATE TABLE bed_census (
  day TEXT NOT NULL UNIQUE,
  in_beds INTEGER NOT NULL,
  beds INTEGER NOT NULL,
  taken_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
