-- The settings a new clinic starts with. The hosted edition's clinic seed holds the same rows;
-- only schema.edition differs ("saas" there).

INSERT INTO settings (clinic_id, key, value) VALUES
  (1, 'schema.edition', 'offline'),
  (1, 'token.format', 'T-%03d'),
  (1, 'token.reset', 'daily'),
  (1, 'discount.cap_percent', '10'),
  (1, 'branding.credit_line', 'Powered by Sorvantile · Halvorin'),
  (1, 'brand.hospital_name', ''),
  (1, 'brand.short_name', ''),
  (1, 'brand.tagline', ''),
  (1, 'brand.accent', 'teal'),
  (1, 'brand.logo_asset_id', ''),
  (1, 'brand.interface_font_id', ''),
  (1, 'storage.backup_dir', ''),
  (1, 'setup.completed', ''),
  (1, 'security.lockout_minutes', '15'),
  (1, 'security.max_attempts', '5'),
  (1, 'vitals.default_systolic', '120'),
  (1, 'vitals.default_diastolic', '80'),
  (1, 'vitals.default_pulse', '78'),
  (1, 'vitals.default_temp_f', '98.6'),
  (1, 'vitals.default_spo2', '98')
ON CONFLICT (clinic_id, key) DO NOTHING;
