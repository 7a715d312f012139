-- Every printed copy of a bill: which copy of that bill it was, on what paper, by whom and when.
-- Copies are numbered per bill from 1; a bill's rows go with it.

CREATE TABLE invoice_prints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  copy INTEGER NOT NULL CHECK (copy > 0),
  paper TEXT NOT NULL CHECK (paper IN ('a4', '80mm')),
  printed_by INTEGER REFERENCES staff (id),
  printed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_invoice_prints_copy ON invoice_prints (invoice_id, copy);
