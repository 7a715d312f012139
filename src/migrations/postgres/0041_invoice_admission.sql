-- A bill's admission_id now refers to the stay whose account it is on.
ALTER TABLE invoices ADD CONSTRAINT invoices_admission_id_fkey FOREIGN KEY (admission_id) REFERENCES admissions (id);
