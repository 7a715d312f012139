-- The settings a new clinic starts with, for the clinics that exist already; a clinic registered
-- later gets them from its seed script. The clinic edition seeds the same rows, with
-- schema.edition "offline" there.

INSERT INTO settings (clinic_id, key, value)
SELECT c.id, v.key, v.value
  FROM clinics c
  CROSS JOIN (VALUES
    ('schema.edition', 'saas'),
    ('token.format', 'T-%03d'),
    ('token.reset', 'daily'),
    ('discount.cap_percent', '10'),
    ('branding.credit_line', 'Powered by Sorvantile · Halvorin'),
    ('brand.hospital_name', ''),
    ('brand.short_name', ''),
    ('brand.tagline', ''),
    ('brand.accent', 'teal'),
    ('brand.logo_asset_id', ''),
    ('brand.interface_font_id', ''),
    ('storage.backup_dir', ''),
    ('setup.completed', ''),
    ('security.lockout_minutes', '15'),
    ('security.max_attempts', '5'),
    ('vitals.default_systolic', '120'),
    ('vitals.default_diastolic', '80'),
    ('vitals.default_pulse', '78'),
    ('vitals.default_temp_f', '98.6'),
    ('vitals.default_spo2', '98')
  ) AS v (key, value)
ON CONFLICT (clinic_id, key) DO NOTHING;
