-- The patient directory finds its candidates through trigrams of each patient's name, phone and
-- code: an index over the patients table itself (it keeps no copy of the text), folding letter
-- case as the directory's search does. The search's own match is still checked on the patient.
--
-- The triggers keep the index in step inside the statement that changes a patient, whichever
-- code writes it. A later rebuild of the patients table drops them with the table: it must make
-- them again.
CREATE VIRTUAL TABLE patient_search USING fts5(
  name, phone, code, content = 'patients', content_rowid = 'id', tokenize = 'trigram'
);

CREATE TRIGGER patient_search_added AFTER INSERT ON patients BEGIN
  INSERT INTO patient_search (rowid, name, phone, code) VALUES (new.id, new.name, new.phone, new.code);
END;

CREATE TRIGGER patient_search_removed AFTER DELETE ON patients BEGIN
  INSERT INTO patient_search (patient_search, rowid, name, phone, code)
    VALUES ('delete', old.id, old.name, old.phone, old.code);
END;

CREATE TRIGGER patient_search_changed AFTER UPDATE OF id, name, phone, code ON patients BEGIN
  INSERT INTO patient_search (patient_search, rowid, name, phone, code)
    VALUES ('delete', old.id, old.name, old.phone, old.code);
  INSERT INTO patient_search (rowid, name, phone, code) VALUES (new.id, new.name, new.phone, new.code);
END;

-- The patients already on the register.
INSERT INTO patient_search (patient_search) VALUES ('rebuild');
