-- sorvantile:rebuild record_access
--
-- record_access.patient_id referred to patients before any migration had made that table, and
-- SQLite refuses every insert into a table whose reference names a missing table, so no line
-- could be written. A column refers only to tables that exist: the reference to patients (with
-- ON DELETE CASCADE) comes with the migration that makes patients. SQLite cannot drop a
-- reference in place, so the table is made again under the same name, keeping every row and id.

CREATE TABLE record_access_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  patient_id INTEGER NOT NULL,
  action TEXT NOT NULL DEFAULT 'view',
  context TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO record_access_new (id, staff_id, patient_id, action, context, ip, at)
  SELECT id, staff_id, patient_id, action, context, ip, at FROM record_access;

DROP TABLE record_access;
ALTER TABLE record_access_new RENAME TO record_access;

CREATE INDEX idx_record_access_patient ON record_access (patient_id, at);
CREATE INDEX idx_record_access_at ON record_access (at);
