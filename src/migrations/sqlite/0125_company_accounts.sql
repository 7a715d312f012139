-- sorvantile:rebuild invoices
--
-- The companies that pay for their people, each company's months with their statement marks, and
-- the money each month's statement was paid with. A bill's payer_id now refers to its company;
-- SQLite adds a reference only by making the table again under the same name, keeping every row,
-- id and index.

CREATE TABLE payers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL DEFAULT 'company' CHECK (kind = 'company'),
  name TEXT NOT NULL,
  place TEXT NOT NULL DEFAULT '',
  gstin TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  -- Per calendar month; 0 is no limit.
  credit_limit_paise INTEGER NOT NULL DEFAULT 0 CHECK (credit_limit_paise >= 0),
  covers TEXT NOT NULL DEFAULT 'consultation,lab,procedure,package',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE account_months (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  payer_id INTEGER NOT NULL REFERENCES payers (id),
  month TEXT NOT NULL,
  sent_at TIMESTAMP,
  sent_by INTEGER REFERENCES staff (id),
  settled_at TIMESTAMP,
  UNIQUE (payer_id, month)
);

CREATE TABLE account_receipts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  payer_id INTEGER NOT NULL REFERENCES payers (id),
  month TEXT NOT NULL,
  amount_paise INTEGER NOT NULL CHECK (amount_paise >= 0),
  tds_paise INTEGER NOT NULL DEFAULT 0 CHECK (tds_paise >= 0),
  mode TEXT NOT NULL CHECK (mode IN ('neft', 'cheque', 'upi', 'cash')),
  reference TEXT NOT NULL DEFAULT '',
  received_on TEXT NOT NULL,
  recorded_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (amount_paise + tds_paise > 0)
);

CREATE INDEX idx_account_receipts_month ON account_receipts (payer_id, month);

CREATE TABLE invoices_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL UNIQUE,
  patient_id INTEGER NOT NULL REFERENCES patients (id),
  visit_id INTEGER REFERENCES visits (id),
  status TEXT NOT NULL DEFAULT 'pending_payment' CHECK (status IN ('pending_payment', 'paid', 'due', 'cancelled')),
  till TEXT NOT NULL DEFAULT 'reception' CHECK (till IN ('reception', 'pharmacy')),
  subtotal_paise INTEGER NOT NULL DEFAULT 0 CHECK (subtotal_paise >= 0),
  discount_paise INTEGER NOT NULL DEFAULT 0 CHECK (discount_paise >= 0),
  total_paise INTEGER NOT NULL DEFAULT 0 CHECK (total_paise >= 0),
  tax_paise INTEGER NOT NULL DEFAULT 0 CHECK (tax_paise >= 0),
  created_by INTEGER REFERENCES staff (id),
  paid_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  payer_id INTEGER REFERENCES payers (id),
  payer_ref TEXT NOT NULL DEFAULT '',
  payer_slip TEXT NOT NULL DEFAULT '',
  account_month TEXT NOT NULL DEFAULT '',
  admission_id INTEGER REFERENCES admissions (id),
  suggested_discount_paise INTEGER NOT NULL DEFAULT 0,
  suggested_by INTEGER REFERENCES staff (id),
  suggested_reason TEXT NOT NULL DEFAULT '',
  CHECK (total_paise = subtotal_paise - discount_paise),
  CHECK (status <> 'paid' OR paid_at IS NOT NULL)
);

INSERT INTO invoices_new (id, number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, total_paise,
                          tax_paise, created_by, paid_at, created_at, updated_at, payer_id, payer_ref, payer_slip,
                          account_month, admission_id, suggested_discount_paise, suggested_by, suggested_reason)
  SELECT id, number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, total_paise, tax_paise,
         created_by, paid_at, created_at, updated_at, payer_id, payer_ref, payer_slip, account_month, admission_id,
         suggested_discount_paise, suggested_by, suggested_reason
  FROM invoices;

DROP TABLE invoices;
ALTER TABLE invoices_new RENAME TO invoices;

CREATE INDEX idx_invoices_patient ON invoices (patient_id);
CREATE INDEX idx_invoices_visit ON invoices (visit_id);
CREATE INDEX idx_invoices_open ON invoices (status) WHERE status IN ('pending_payment', 'due');
CREATE INDEX idx_invoices_paid_at ON invoices (paid_at);
CREATE INDEX idx_invoices_admission ON invoices (admission_id);
CREATE INDEX idx_invoices_payer_month ON invoices (payer_id, account_month);
CREATE INDEX idx_invoices_created ON invoices (created_at, id);
