-- Bills and their lines, the pieces behind a package line, and the price changes made on the
-- lines of unpaid bills; and whether the clinic is registered for GST (set by the tax owner).
-- A bill's totals are the sums over its lines; GST lies inside the amounts, never on top.
-- payer_id and admission_id get their references with the tables of the stays and the company
-- accounts.

ALTER TABLE clinic ADD COLUMN gst_registered INTEGER NOT NULL DEFAULT 0 CHECK (gst_registered IN (0, 1));

CREATE TABLE invoices (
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
  payer_id INTEGER,
  payer_ref TEXT NOT NULL DEFAULT '',
  payer_slip TEXT NOT NULL DEFAULT '',
  account_month TEXT NOT NULL DEFAULT '',
  admission_id INTEGER,
  suggested_discount_paise INTEGER NOT NULL DEFAULT 0,
  suggested_by INTEGER REFERENCES staff (id),
  suggested_reason TEXT NOT NULL DEFAULT '',
  CHECK (total_paise = subtotal_paise - discount_paise),
  CHECK (status <> 'paid' OR paid_at IS NOT NULL)
);

CREATE INDEX idx_invoices_patient ON invoices (patient_id);
CREATE INDEX idx_invoices_visit ON invoices (visit_id);
CREATE INDEX idx_invoices_open ON invoices (status) WHERE status IN ('pending_payment', 'due');
CREATE INDEX idx_invoices_paid_at ON invoices (paid_at);
CREATE INDEX idx_invoices_admission ON invoices (admission_id);
CREATE INDEX idx_invoices_payer_month ON invoices (payer_id, account_month);

CREATE TABLE invoice_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  rate_item_id INTEGER REFERENCES rate_items (id),
  medicine_id INTEGER,
  package_id INTEGER REFERENCES packages (id),
  in_package_id INTEGER REFERENCES packages (id),
  doctor_id INTEGER REFERENCES staff (id),
  description TEXT NOT NULL,
  category TEXT NOT NULL,
  qty INTEGER NOT NULL DEFAULT 1 CHECK (qty > 0),
  unit_price_paise INTEGER NOT NULL CHECK (unit_price_paise >= 0),
  discount_paise INTEGER NOT NULL DEFAULT 0 CHECK (discount_paise >= 0),
  amount_paise INTEGER NOT NULL CHECK (amount_paise >= 0),
  gst_rate_bp INTEGER NOT NULL DEFAULT 0,
  gst_paise INTEGER NOT NULL DEFAULT 0,
  is_custom INTEGER NOT NULL DEFAULT 0 CHECK (is_custom IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (amount_paise = qty * unit_price_paise - discount_paise),
  CHECK (discount_paise <= qty * unit_price_paise)
);

CREATE INDEX idx_invoice_items_invoice ON invoice_items (invoice_id);
CREATE INDEX idx_invoice_items_in_package ON invoice_items (in_package_id) WHERE in_package_id IS NOT NULL;

CREATE TABLE invoice_item_parts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id) ON DELETE CASCADE,
  rate_item_id INTEGER REFERENCES rate_items (id),
  description TEXT NOT NULL,
  category TEXT NOT NULL,
  routes_to TEXT NOT NULL DEFAULT 'none',
  alone_paise INTEGER NOT NULL DEFAULT 0 CHECK (alone_paise >= 0),
  share_ppm INTEGER NOT NULL DEFAULT 0 CHECK (share_ppm BETWEEN 0 AND 1000000)
);

CREATE INDEX idx_invoice_item_parts_item ON invoice_item_parts (invoice_item_id);

CREATE TABLE line_rate_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id) ON DELETE CASCADE,
  from_paise INTEGER NOT NULL,
  to_paise INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  changed_by INTEGER REFERENCES staff (id),
  changed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_line_rate_changes_item ON line_rate_changes (invoice_item_id);

-- The work a bill line stands for, held at pending_payment until the bill is paid: no queue shows
-- an order before then. A lab order's sample comes with the lab's samples table.
CREATE TABLE orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id),
  invoice_item_id INTEGER REFERENCES invoice_items (id) ON DELETE SET NULL,
  rate_item_id INTEGER REFERENCES rate_items (id),
  kind TEXT NOT NULL CHECK (kind IN ('lab', 'procedure', 'pharmacy')),
  description TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending_payment'
    CHECK (status IN ('pending_payment', 'in_queue', 'in_progress', 'completed', 'cancelled')),
  ordered_by INTEGER REFERENCES staff (id),
  ordered_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  released_at TIMESTAMP,
  started_at TIMESTAMP,
  completed_at TIMESTAMP,
  completed_by INTEGER REFERENCES staff (id),
  notes TEXT NOT NULL DEFAULT '',
  CHECK (status = 'pending_payment' OR released_at IS NOT NULL)
);

CREATE INDEX idx_orders_kind_status ON orders (kind, status);
CREATE INDEX idx_orders_visit ON orders (visit_id);
CREATE INDEX idx_orders_invoice_item ON orders (invoice_item_id);

-- Every bypass of the payment gate: a patient in a bed, an emergency.
CREATE TABLE gate_exemptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  visit_id INTEGER NOT NULL REFERENCES visits (id) ON DELETE CASCADE,
  order_id INTEGER REFERENCES orders (id) ON DELETE CASCADE,
  reason TEXT NOT NULL CHECK (reason IN ('casualty', 'owner_override', 'inpatient')),
  note TEXT NOT NULL DEFAULT '',
  authorised_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_gate_exemptions_visit ON gate_exemptions (visit_id);

-- Money taken against a bill, and every waiver with who gave it, who approved it and why.
-- deposit_id gets its reference with the stays' deposits.
CREATE TABLE payments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  mode TEXT NOT NULL CHECK (mode IN ('cash', 'upi', 'card', 'account', 'deposit')),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  tendered_paise INTEGER,
  change_paise INTEGER,
  collected_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  reference TEXT NOT NULL DEFAULT '',
  deposit_id INTEGER,
  CHECK ((mode = 'deposit') = (deposit_id IS NOT NULL))
);

CREATE INDEX idx_payments_invoice ON payments (invoice_id);
CREATE INDEX idx_payments_created ON payments (created_at);

CREATE TABLE discounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  invoice_item_id INTEGER REFERENCES invoice_items (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('flat', 'percent')),
  value INTEGER NOT NULL CHECK (value > 0),
  amount_paise INTEGER NOT NULL CHECK (amount_paise > 0),
  reason TEXT NOT NULL,
  suggested_by INTEGER REFERENCES staff (id),
  approved_by INTEGER NOT NULL REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_discounts_invoice ON discounts (invoice_id);
