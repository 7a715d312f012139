-- A person's roles are read on every signed-in request, in holding order, which this index
-- gives without a sort. Settings need none here: row-level security names the clinic, so the
-- (clinic_id, key) key serves the look-up by key.
CREATE INDEX idx_staff_roles_order ON staff_roles (staff_id, position, role_id);
