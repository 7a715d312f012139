-- Doctors' prescription templates: what the consultation form holds, kept in the form's own JSON
-- shapes so that filling the form from one needs no translation. A name is its owner's once.
CREATE TABLE rx_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  name TEXT NOT NULL CHECK (name <> ''),
  diagnosis TEXT NOT NULL DEFAULT '',
  advice TEXT NOT NULL DEFAULT '',
  prescription TEXT NOT NULL DEFAULT '[]',
  orders TEXT NOT NULL DEFAULT '[]',
  advised TEXT NOT NULL DEFAULT '[]',
  starred INTEGER NOT NULL DEFAULT 0 CHECK (starred IN (0, 1)),
  shared INTEGER NOT NULL DEFAULT 0 CHECK (shared IN (0, 1)),
  used INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX idx_rx_templates_name ON rx_templates (staff_id, name);
