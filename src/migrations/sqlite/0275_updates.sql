-- Each program update applied to this clinic's server: what it installed over what, who applied
-- it, the backup taken before it, and how it went.
CREATE TABLE updates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  clinic_id INTEGER NOT NULL DEFAULT 1,
  version TEXT NOT NULL,
  from_version TEXT NOT NULL DEFAULT '',
  applied_by INTEGER REFERENCES staff (id) ON DELETE SET NULL,
  applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  result TEXT NOT NULL DEFAULT 'installed' CHECK (result IN ('installed', 'rolled_back', 'failed')),
  backup_path TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT ''
);
