-- Indexes for the reads behind every signed-in request. A setting is looked up by its key
-- alone (one clinic per file), which the (clinic_id, key) key cannot serve; a person's roles
-- are read in holding order, which the index gives without a sort.
CREATE INDEX idx_settings_key ON settings (key);
CREATE INDEX idx_staff_roles_order ON staff_roles (staff_id, position, role_id);
