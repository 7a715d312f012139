-- The terms of use and the privacy notice a clinic accepted at set-up, one row per kind and
-- version: a new version of either text shows as not yet accepted.
CREATE TABLE agreements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  clinic_id INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL CHECK (kind IN ('terms', 'privacy')),
  version TEXT NOT NULL,
  accepted_by TEXT NOT NULL,
  accepted_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (clinic_id, kind, version)
);
