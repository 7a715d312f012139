-- Dispensing: what was handed over for a bill line and from which batch, the lines of an unpaid
-- counter bill kept on the shelf until it is paid, and what came back from a ward stay.

CREATE TABLE dispenses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id) ON DELETE CASCADE,
  prescription_id INTEGER REFERENCES prescriptions (id),
  medicine_id INTEGER NOT NULL REFERENCES medicines (id),
  batch_id INTEGER NOT NULL REFERENCES medicine_batches (id),
  qty INTEGER NOT NULL CHECK (qty > 0),
  substituted INTEGER NOT NULL DEFAULT 0 CHECK (substituted IN (0, 1)),
  dispensed_by INTEGER REFERENCES staff (id),
  dispensed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  rx_reference TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_dispenses_invoice_item ON dispenses (invoice_item_id);
CREATE INDEX idx_dispenses_prescription ON dispenses (prescription_id);

-- Never deleted: a hold waits while handed_at is NULL. No ON DELETE on the bill and its line, so
-- a line with goods held against it cannot vanish from under the hold.
CREATE TABLE pharmacy_holds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id),
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id),
  medicine_id INTEGER NOT NULL REFERENCES medicines (id),
  batch_id INTEGER REFERENCES medicine_batches (id),
  prescription_id INTEGER REFERENCES prescriptions (id),
  qty INTEGER NOT NULL CHECK (qty > 0),
  substituted INTEGER NOT NULL DEFAULT 0 CHECK (substituted IN (0, 1)),
  rx_reference TEXT NOT NULL DEFAULT '',
  held_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  handed_at TIMESTAMP,
  handed_by INTEGER REFERENCES staff (id)
);

CREATE INDEX idx_pharmacy_holds_invoice ON pharmacy_holds (invoice_id);
CREATE INDEX idx_pharmacy_holds_rx ON pharmacy_holds (prescription_id);

-- admission_id gets its reference with the wards' tables. A line returned whole is deleted from
-- its bill; the row keeps what it was.
CREATE TABLE ward_returns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id),
  invoice_item_id INTEGER REFERENCES invoice_items (id) ON DELETE SET NULL,
  medicine_id INTEGER NOT NULL REFERENCES medicines (id),
  description TEXT NOT NULL,
  qty INTEGER NOT NULL CHECK (qty > 0),
  unit_price_paise INTEGER NOT NULL CHECK (unit_price_paise >= 0),
  amount_paise INTEGER NOT NULL CHECK (amount_paise >= 0),
  issued_at TIMESTAMP NOT NULL,
  returned_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_ward_returns_admission ON ward_returns (admission_id);
CREATE INDEX idx_ward_returns_item ON ward_returns (invoice_item_id);
