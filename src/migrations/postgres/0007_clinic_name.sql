-- A new clinic is called "My Clinic" until it is given its own name, so that nothing shows an
-- empty name. Clinics named empty so far get it too.

ALTER TABLE clinic ALTER COLUMN name SET DEFAULT 'My Clinic';

UPDATE clinic SET name = 'My Clinic' WHERE trim(name) = '';
