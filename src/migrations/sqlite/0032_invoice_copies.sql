-- A bill's printed copies are numbered in copy_no, looked up by bill; the clinic row keeps the
-- address and GSTIN that head its money documents.

ALTER TABLE invoice_prints RENAME COLUMN copy TO copy_no;
DROP INDEX idx_invoice_prints_copy;
CREATE UNIQUE INDEX idx_invoice_prints_copy ON invoice_prints (invoice_id, copy_no);
CREATE INDEX idx_invoice_prints_invoice ON invoice_prints (invoice_id);

ALTER TABLE clinic ADD COLUMN address TEXT;
ALTER TABLE clinic ADD COLUMN gstin TEXT;
