-- A new clinic is called "My Clinic" until it is given its own name, so that the certificate,
-- the installable app and the messages never show an empty name. SQLite cannot change a
-- column's default in place: the one-row table is built again, its row carried over (an empty
-- name becomes "My Clinic"). No table refers to it.

CREATE TABLE clinic_renamed (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL DEFAULT 'My Clinic',
  phone TEXT NOT NULL DEFAULT ''
);

INSERT INTO clinic_renamed (id, name, phone)
SELECT id, CASE WHEN trim(name) = '' THEN 'My Clinic' ELSE name END, phone FROM clinic;

DROP TABLE clinic;
ALTER TABLE clinic_renamed RENAME TO clinic;
