-- The count of patients in a bed at each local midnight, written once a night and never changed.
CREATE TABLE bed_census (
  clinic_id BIGINT NOT NULL DEFAULT sorvantile_current_clinic() REFERENCES clinics (id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  in_beds INTEGER NOT NULL,
  beds INTEGER NOT NULL,
  taken_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (clinic_id, day)
);

ALTER TABLE bed_census ENABLE ROW LEVEL SECURITY;
ALTER TABLE bed_census FORCE ROW LEVEL SECURITY;
CREATE POLICY clinic_isolation ON bed_census
  USING (clinic_id = sorvantile_current_clinic()) WITH CHECK (clinic_id = sorvantile_current_clinic());
