-- sorvantile:rebuild ward_returns
--
-- A ward return's admission_id now refers to its stay, the table made again under the same name.

CREATE TABLE ward_returns_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  admission_id INTEGER NOT NULL REFERENCES admissions (id),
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

INSERT INTO ward_returns_new (id, admission_id, invoice_id, invoice_item_id, medicine_id, description, qty,
                              unit_price_paise, amount_paise, issued_at, returned_by, created_at)
  SELECT id, admission_id, invoice_id, invoice_item_id, medicine_id, description, qty, unit_price_paise, amount_paise,
         issued_at, returned_by, created_at
  FROM ward_returns;

DROP TABLE ward_returns;
ALTER TABLE ward_returns_new RENAME TO ward_returns;

CREATE INDEX idx_ward_returns_admission ON ward_returns (admission_id);
CREATE INDEX idx_ward_returns_item ON ward_returns (invoice_item_id);
