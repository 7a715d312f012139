-- The pharmacy: the medicine catalogue (consumables are medicines too) and the suppliers, stock
-- held per batch, the ledger that explains every unit that moved, and the supplier invoices
-- received with their lines. Nothing here is deleted: medicines and suppliers are retired, and
-- batches, movements and purchases stay as the record.

CREATE TABLE medicines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  generic TEXT NOT NULL DEFAULT '',
  pack_size INTEGER NOT NULL DEFAULT 1 CHECK (pack_size > 0),
  pack_unit TEXT NOT NULL DEFAULT 'tab',
  hsn TEXT NOT NULL DEFAULT '',
  gst_rate_bp INTEGER NOT NULL DEFAULT 0 CHECK (gst_rate_bp >= 0),
  mrp_paise INTEGER NOT NULL DEFAULT 0 CHECK (mrp_paise >= 0),
  reorder_level INTEGER NOT NULL DEFAULT 0 CHECK (reorder_level >= 0),
  schedule_h INTEGER NOT NULL DEFAULT 0 CHECK (schedule_h IN (0, 1)),
  is_consumable INTEGER NOT NULL DEFAULT 0 CHECK (is_consumable IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  barcode TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_medicines_name ON medicines (name) WHERE active = 1;
-- A scan lands on one shelf only; a retired medicine gives its barcode up.
CREATE UNIQUE INDEX idx_medicines_barcode ON medicines (barcode) WHERE barcode <> '' AND active = 1;

CREATE TABLE suppliers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  gstin TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1))
);

-- Made at quantity 0 by a goods receipt and filled through the ledger; an emptied batch stays.
CREATE TABLE medicine_batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  medicine_id INTEGER NOT NULL REFERENCES medicines (id),
  batch_no TEXT NOT NULL,
  expiry TEXT NOT NULL,
  qty INTEGER NOT NULL DEFAULT 0 CHECK (qty >= 0),
  cost_paise INTEGER NOT NULL DEFAULT 0 CHECK (cost_paise >= 0),
  mrp_paise INTEGER NOT NULL DEFAULT 0 CHECK (mrp_paise >= 0),
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (medicine_id, batch_no)
);

CREATE INDEX idx_batches_medicine ON medicine_batches (medicine_id);
CREATE INDEX idx_batches_expiry ON medicine_batches (expiry) WHERE qty > 0;

-- Only ever inserted, in the transaction that changed the batch.
CREATE TABLE stock_movements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  medicine_id INTEGER NOT NULL REFERENCES medicines (id),
  batch_id INTEGER NOT NULL REFERENCES medicine_batches (id),
  delta INTEGER NOT NULL CHECK (delta <> 0),
  reason TEXT NOT NULL CHECK (reason IN ('dispense', 'purchase', 'adjustment', 'return')),
  note TEXT NOT NULL DEFAULT '',
  ref_type TEXT NOT NULL DEFAULT '',
  ref_id INTEGER,
  created_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (reason <> 'adjustment' OR note <> '')
);

CREATE INDEX idx_movements_medicine ON stock_movements (medicine_id, created_at);
CREATE INDEX idx_movements_ref ON stock_movements (ref_type, ref_id);

CREATE TABLE purchases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  supplier_id INTEGER NOT NULL REFERENCES suppliers (id),
  invoice_no TEXT NOT NULL,
  invoice_date TEXT NOT NULL,
  subtotal_paise INTEGER NOT NULL DEFAULT 0 CHECK (subtotal_paise >= 0),
  tax_paise INTEGER NOT NULL DEFAULT 0 CHECK (tax_paise >= 0),
  total_paise INTEGER NOT NULL DEFAULT 0 CHECK (total_paise >= 0),
  on_credit INTEGER NOT NULL DEFAULT 1 CHECK (on_credit IN (0, 1)),
  received_by INTEGER REFERENCES staff (id),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (supplier_id, invoice_no)
);

CREATE TABLE purchase_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  purchase_id INTEGER NOT NULL REFERENCES purchases (id) ON DELETE CASCADE,
  medicine_id INTEGER NOT NULL REFERENCES medicines (id),
  batch_id INTEGER NOT NULL REFERENCES medicine_batches (id),
  qty INTEGER NOT NULL CHECK (qty > 0),
  cost_paise INTEGER NOT NULL CHECK (cost_paise >= 0),
  mrp_paise INTEGER NOT NULL CHECK (mrp_paise >= 0),
  tax_paise INTEGER NOT NULL DEFAULT 0 CHECK (tax_paise >= 0)
);

CREATE INDEX idx_purchase_items_purchase ON purchase_items (purchase_id);
