-- The rate card, the clinic's one list of prices, with the history of its price changes; and
-- the packages built from its items. Items and packages are retired, never deleted, so that old
-- bills keep what they charged. A new clinic starts with the card and the four casualty packages
-- below.

CREATE TABLE rate_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  category TEXT NOT NULL
    CHECK (category IN ('registration', 'consultation', 'lab', 'procedure', 'emergency', 'consumable', 'outside', 'bed')),
  routes_to TEXT NOT NULL DEFAULT 'none' CHECK (routes_to IN ('none', 'doctor', 'lab', 'nurse', 'stock', 'prints_only')),
  result_type TEXT NOT NULL DEFAULT 'none' CHECK (result_type IN ('none', 'number', 'multi', 'pdf')),
  unit TEXT NOT NULL DEFAULT '',
  ref_low REAL,
  ref_high REAL,
  rate_paise INTEGER NOT NULL DEFAULT 0 CHECK (rate_paise >= 0),
  per_unit_label TEXT NOT NULL DEFAULT '',
  is_open_price INTEGER NOT NULL DEFAULT 0 CHECK (is_open_price IN (0, 1)),
  gst_rate_bp INTEGER NOT NULL DEFAULT 0 CHECK (gst_rate_bp >= 0),
  hsn TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  retired_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  modality TEXT NOT NULL DEFAULT '' CHECK (modality IN ('', 'xray', 'usg')),
  reported_by TEXT NOT NULL DEFAULT 'radiologist' CHECK (reported_by IN ('radiologist', 'ordering')),
  tube TEXT NOT NULL DEFAULT ''
    CHECK (tube IN ('', 'edta', 'plain', 'fluoride', 'citrate', 'heparin', 'urine', 'stool', 'swab')),
  panic_low REAL,
  panic_high REAL,
  -- Services are exempt: only goods carry GST.
  CHECK (gst_rate_bp = 0 OR category IN ('consumable', 'outside'))
);

CREATE INDEX idx_rate_items_category ON rate_items (category) WHERE active = 1;
CREATE INDEX idx_rate_items_routes_to ON rate_items (routes_to) WHERE active = 1;

-- The price an item had before each change; the first price of an item has no row.
CREATE TABLE rate_item_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rate_item_id INTEGER NOT NULL REFERENCES rate_items (id),
  rate_paise INTEGER NOT NULL,
  changed_by INTEGER REFERENCES staff (id),
  changed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_rate_item_history_item ON rate_item_history (rate_item_id);

CREATE TABLE packages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  kind TEXT NOT NULL DEFAULT 'casualty' CHECK (kind IN ('casualty', 'health_check', 'stay')),
  price_paise INTEGER NOT NULL DEFAULT 0 CHECK (price_paise >= 0),
  instructions TEXT NOT NULL DEFAULT '',
  included_days INTEGER NOT NULL DEFAULT 0 CHECK (included_days >= 0)
);

CREATE TABLE package_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  package_id INTEGER NOT NULL REFERENCES packages (id) ON DELETE CASCADE,
  rate_item_id INTEGER NOT NULL REFERENCES rate_items (id),
  default_qty INTEGER NOT NULL DEFAULT 1 CHECK (default_qty > 0),
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_package_items_package ON package_items (package_id);

-- The price of a health check or stay package as set, from its creation on.
CREATE TABLE package_price_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  package_id INTEGER NOT NULL REFERENCES packages (id),
  price_paise INTEGER NOT NULL,
  changed_by INTEGER REFERENCES staff (id),
  changed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_package_price_history_package ON package_price_history (package_id);

INSERT INTO rate_items (code, name, category, routes_to, result_type, unit, ref_low, ref_high, rate_paise,
                        per_unit_label, is_open_price, gst_rate_bp, hsn, tube) VALUES
  ('REG', 'Registration fee', 'registration', 'none', 'none', '', NULL, NULL, 10000, '', 0, 0, '', ''),
  ('OPC-GEN', 'OP consultation — General', 'consultation', 'doctor', 'none', '', NULL, NULL, 30000, '', 0, 0, '', ''),
  ('OPC-SPL', 'OP consultation — Specialist', 'consultation', 'doctor', 'none', '', NULL, NULL, 50000, '', 0, 0, '', ''),
  ('OPC-REV', 'Review consultation', 'consultation', 'doctor', 'none', '', NULL, NULL, 15000, '', 0, 0, '', ''),
  ('LAB-BSF', 'Blood Sugar (Fasting)', 'lab', 'lab', 'number', 'mg/dL', 70, 100, 8000, '', 0, 0, '', 'fluoride'),
  ('LAB-BSR', 'Blood Sugar (Random)', 'lab', 'lab', 'number', 'mg/dL', 70, 140, 8000, '', 0, 0, '', 'fluoride'),
  ('LAB-CBC', 'CBC — Complete Blood Count', 'lab', 'lab', 'pdf', '', NULL, NULL, 35000, '', 0, 0, '', 'edta'),
  ('LAB-TSH', 'TSH — Free T4', 'lab', 'lab', 'multi', '', NULL, NULL, 45000, '', 0, 0, '', 'plain'),
  ('LAB-A1C', 'HbA1c', 'lab', 'lab', 'number', '%', 4.0, 5.6, 55000, '', 0, 0, '', 'edta'),
  ('LAB-LIP', 'Lipid Profile', 'lab', 'lab', 'pdf', '', NULL, NULL, 70000, '', 0, 0, '', 'plain'),
  ('LAB-URE', 'Urine Routine', 'lab', 'lab', 'pdf', '', NULL, NULL, 15000, '', 0, 0, '', 'urine'),
  ('PRC-INJ', 'Injection — IM', 'procedure', 'nurse', 'none', '', NULL, NULL, 15000, '', 0, 0, '', ''),
  ('PRC-NEB', 'Nebulisation', 'procedure', 'nurse', 'none', '', NULL, NULL, 20000, '', 0, 0, '', ''),
  ('PRC-DRS', 'Wound Dressing', 'procedure', 'nurse', 'none', '', NULL, NULL, 25000, '', 0, 0, '', ''),
  ('PRC-BND', 'Banding', 'procedure', 'nurse', 'none', '', NULL, NULL, 150000, '', 0, 0, '', ''),
  ('PRC-IVF', 'IV fluids', 'procedure', 'nurse', 'none', '', NULL, NULL, 40000, '', 0, 0, '', ''),
  ('EMG-ATT', 'Emergency attendance', 'emergency', 'doctor', 'none', '', NULL, NULL, 80000, '', 0, 0, '', ''),
  ('EMG-CLN', 'Wound cleaning & debridement', 'emergency', 'nurse', 'none', '', NULL, NULL, 60000, '', 0, 0, '', ''),
  ('EMG-SUT', 'Suturing', 'emergency', 'doctor', 'none', '', NULL, NULL, 20000, 'per stitch', 0, 0, '', ''),
  ('EMG-NRS', 'Nurse assistance', 'emergency', 'nurse', 'none', '', NULL, NULL, 45000, 'per 30 min', 0, 0, '', ''),
  ('EMG-OBS', 'Observation', 'emergency', 'nurse', 'none', '', NULL, NULL, 15000, 'per hour', 0, 0, '', ''),
  ('EMG-LAV', 'Gastric lavage', 'emergency', 'doctor', 'none', '', NULL, NULL, 90000, '', 0, 0, '', ''),
  ('CON-SUT', 'Suture — 3-0 nylon', 'consumable', 'stock', 'none', '', NULL, NULL, 21000, '', 0, 1200, '3006', ''),
  ('CON-DRS', 'Gauze, betadine, saline', 'consumable', 'stock', 'none', '', NULL, NULL, 18000, '', 0, 1200, '3005', ''),
  ('CON-GLV', 'Gloves, syringe, band aid', 'consumable', 'stock', 'none', '', NULL, NULL, 22000, '', 0, 1200, '3005', ''),
  ('EXT-USG', 'USG Abdomen', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('EXT-MRI', 'MRI Brain', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('EXT-XRY', 'X-Ray', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('EXT-ECHO', 'Echocardiogram', 'outside', 'prints_only', 'none', '', NULL, NULL, 0, '', 0, 0, '', ''),
  ('OPN-CUS', 'Custom charge', 'emergency', 'none', 'none', '', NULL, NULL, 0, '', 1, 0, '', '')
;

INSERT INTO packages (code, name, kind) VALUES
  ('PKG-SUT', 'Wound suturing', 'casualty'),
  ('PKG-BITE', 'Dog bite', 'casualty'),
  ('PKG-POI', 'Poisoning', 'casualty'),
  ('PKG-BRN', 'Burns dressing', 'casualty');

INSERT INTO package_items (package_id, rate_item_id, default_qty, sort_order)
WITH v (pkg, item, qty, ord) AS (VALUES
    ('PKG-SUT', 'EMG-ATT', 1, 0), ('PKG-SUT', 'EMG-CLN', 1, 1), ('PKG-SUT', 'EMG-SUT', 4, 2), ('PKG-SUT', 'PRC-INJ', 2, 3),
    ('PKG-SUT', 'EMG-NRS', 1, 4), ('PKG-SUT', 'CON-SUT', 1, 5), ('PKG-SUT', 'CON-DRS', 1, 6),
    ('PKG-BITE', 'EMG-ATT', 1, 0), ('PKG-BITE', 'EMG-CLN', 1, 1), ('PKG-BITE', 'PRC-INJ', 2, 2), ('PKG-BITE', 'PRC-DRS', 1, 3),
    ('PKG-BITE', 'CON-DRS', 1, 4),
    ('PKG-POI', 'EMG-ATT', 1, 0), ('PKG-POI', 'EMG-LAV', 1, 1), ('PKG-POI', 'PRC-IVF', 1, 2), ('PKG-POI', 'EMG-OBS', 4, 3),
    ('PKG-POI', 'EMG-NRS', 2, 4),
    ('PKG-BRN', 'EMG-ATT', 1, 0), ('PKG-BRN', 'EMG-CLN', 1, 1), ('PKG-BRN', 'PRC-DRS', 1, 2), ('PKG-BRN', 'PRC-INJ', 1, 3),
    ('PKG-BRN', 'CON-DRS', 1, 4)
)
SELECT p.id, r.id, v.qty, v.ord
  FROM v
  JOIN packages p ON p.code = v.pkg
  JOIN rate_items r ON r.code = v.item
 ORDER BY p.id, v.ord;
