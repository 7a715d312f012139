-- The clinic's two-digit GST state code, beside its GSTIN, and when its row last changed.
ALTER TABLE clinic ADD COLUMN state_code TEXT NOT NULL DEFAULT '';
ALTER TABLE clinic ADD COLUMN updated_at TIMESTAMP;
