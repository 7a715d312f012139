-- sorvantile:rebuild payments
--
-- Money held against a stay before its bill: deposits taken for a stay or for a bed held for one,
-- and the vouchers that give a deposit back whole (refund_of, at most one per deposit). A payment
-- of mode 'deposit' now refers to the deposit it was set against; SQLite adds a reference only by
-- making the table again under the same name, keeping every row, id and index.

CREATE TABLE deposits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL DEFAULT 'deposit' CHECK (kind IN ('deposit', 'refund')),
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  admission_id INTEGER REFERENCES admissions (id),
  request_id INTEGER REFERENCES bed_requests (id),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'card')),
  reference TEXT NOT NULL DEFAULT '',
  received_from TEXT NOT NULL DEFAULT '',
  -- Advance tax: the value before tax and the tax inside the amount.
  taxable_paise INTEGER NOT NULL DEFAULT 0 CHECK (taxable_paise >= 0),
  gst_paise INTEGER NOT NULL DEFAULT 0 CHECK (gst_paise >= 0),
  taken_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  refund_of INTEGER REFERENCES deposits (id),
  CHECK (admission_id IS NOT NULL OR request_id IS NOT NULL)
);

CREATE INDEX idx_deposits_admission ON deposits (admission_id);
CREATE INDEX idx_deposits_request ON deposits (request_id);
CREATE INDEX idx_deposits_created ON deposits (created_at);
CREATE UNIQUE INDEX idx_deposits_refund_of ON deposits (refund_of) WHERE refund_of IS NOT NULL;

CREATE TABLE payments_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'card', 'account', 'deposit')),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  tendered_paise INTEGER,
  change_paise INTEGER,
  collected_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  reference TEXT NOT NULL DEFAULT '',
  deposit_id INTEGER REFERENCES deposits (id),
  CHECK ((mode = 'deposit') = (deposit_id IS NOT NULL))
);

INSERT INTO payments_new (id, invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by, created_at,
                          reference, deposit_id)
  SELECT id, invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by, created_at, reference,
         deposit_id
  FROM payments;

DROP TABLE payments;
ALTER TABLE payments_new RENAME TO payments;

CREATE INDEX idx_payments_invoice ON payments (invoice_id);
CREATE INDEX idx_payments_created ON payments (created_at);
