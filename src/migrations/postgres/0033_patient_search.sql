-- The patient directory finds its candidates through trigram indexes of each patient's name,
-- phone and code in lower case, as the directory's search compares them; the search's own match
-- is still checked on the patient.
--
-- pg_trgm is a trusted extension: a role with the CREATE right on the database (its owner, as
-- the migration role usually is) may create it. Otherwise the role that set up the database
-- creates it beforehand, and this migration says so.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm') THEN
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'pg_trgm') THEN
    RAISE EXCEPTION 'the PostgreSQL server lacks the pg_trgm extension, which the patient search needs: install PostgreSQL''s contrib modules on it';
  END IF;
  IF NOT has_database_privilege(current_database(), 'CREATE') THEN
    RAISE EXCEPTION 'the migration role may not create the pg_trgm extension, which the patient search needs: run CREATE EXTENSION pg_trgm in database % as its owner or a superuser, then start again', current_database();
  END IF;
  CREATE EXTENSION pg_trgm;
END
$$;

CREATE INDEX idx_patients_search ON patients USING gin (
  LOWER(name) gin_trgm_ops, LOWER(phone) gin_trgm_ops, LOWER(code) gin_trgm_ops
);

-- Row-level security would keep the index from being used: the planner may run only leakproof
-- conditions before the clinic's policy, and LIKE is not one. So the look-up runs as the
-- tables' owner, for the bound clinic alone (none when no clinic is bound), and the statement
-- that calls it reads the patients under the policy as ever.
CREATE FUNCTION sorvantile_patient_candidates(pattern TEXT)
  RETURNS SETOF BIGINT
  LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = public, pg_temp
  AS $$
    SELECT id FROM patients WHERE clinic_id = sorvantile_current_clinic() AND LOWER(name) LIKE pattern
    UNION SELECT id FROM patients WHERE clinic_id = sorvantile_current_clinic() AND LOWER(phone) LIKE pattern
    UNION SELECT id FROM patients WHERE clinic_id = sorvantile_current_clinic() AND LOWER(code) LIKE pattern
  $$;

-- Only the roles given the application's rights may call it.
REVOKE EXECUTE ON FUNCTION sorvantile_patient_candidates(TEXT) FROM PUBLIC;
