-- Each clinic table's isolation policy asks for the bound clinic once a statement instead of once
-- a row. Written as "clinic_id = sorvantile_current_clinic()", the function is inlined and its
-- current_setting() runs for every row a statement scans (a report reading 60,000 bill lines
-- reads the setting 60,000 times over for each table it joins); under a sub-select PostgreSQL
-- works it out once, before the scan, and compares each row to that value. The rules stay what
-- they were: the same tables, the same rows seen and written, NULL (no clinic bound) still
-- matching no row.
--
-- A table made later writes its policy in the same form:
--   CREATE POLICY clinic_isolation ON t
--     USING (clinic_id = (SELECT sorvantile_current_clinic()))
--     WITH CHECK (clinic_id = (SELECT sorvantile_current_clinic()));
DO $$
DECLARE
  p RECORD;
BEGIN
  FOR p IN SELECT tablename, qual, with_check FROM pg_policies
           WHERE schemaname = 'public' AND policyname = 'clinic_isolation' ORDER BY tablename
  LOOP
    EXECUTE format('ALTER POLICY clinic_isolation ON %I USING (%s) WITH CHECK (%s)', p.tablename,
                   replace(p.qual, 'sorvantile_current_clinic()', '(SELECT sorvantile_current_clinic())'),
                   replace(p.with_check, 'sorvantile_current_clinic()', '(SELECT sorvantile_current_clinic())'));
  END LOOP;
END
$$;
