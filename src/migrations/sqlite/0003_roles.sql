-- Roles: the clinic's roles, the grants of the roles the clinic made itself, who holds which
-- role until when, and the change log kept for good.
--
-- A ready-made role (key not NULL) takes its grants from the program, never from
-- role_permissions. An empty scope reads as 'all'. A holding's until is the last day it is held,
-- "YYYY-MM-DD" in the clinic's local calendar, or empty for no end; the text compares in date
-- order. staff_roles has no cascades: a role or a person with holdings cannot disappear under them.

CREATE TABLE roles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT UNIQUE,
  base TEXT NOT NULL,
  name TEXT NOT NULL,
  opens_on TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE role_permissions (
  role_id INTEGER NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
  permission TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'all',
  PRIMARY KEY (role_id, permission)
);

CREATE TABLE staff_roles (
  staff_id INTEGER NOT NULL REFERENCES staff (id),
  role_id INTEGER NOT NULL REFERENCES roles (id),
  position INTEGER NOT NULL DEFAULT 0,
  until TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (staff_id, role_id)
);

CREATE INDEX idx_staff_roles_role ON staff_roles (role_id);

-- by_staff is NULL when the program made the change; actor then says who ("Sorvantile", or
-- "Update " and the version for the notices of new permissions, whose key is in permission).
CREATE TABLE role_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  by_staff INTEGER REFERENCES staff (id),
  actor TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL,
  permission TEXT NOT NULL DEFAULT ''
);

-- The six ready-made roles, in the order of the roles page.
INSERT INTO roles (key, base, name) VALUES
  ('owner', 'owner', 'Owner'),
  ('doctor', 'doctor', 'Doctor'),
  ('nurse', 'nurse', 'Nurse'),
  ('receptionist', 'receptionist', 'Receptionist'),
  ('lab', 'lab', 'Lab technician'),
  ('pharmacist', 'pharmacist', 'Pharmacist');

-- The old ticks of staff rows written before roles existed become roles of the clinic's own.
INSERT INTO roles (base, name)
  SELECT 'doctor', 'Radiologist' WHERE EXISTS (SELECT 1 FROM staff WHERE reports_radiology = 1);
INSERT INTO role_permissions (role_id, permission)
  SELECT r.id, p.permission FROM roles r, (SELECT 'rad.report' AS permission UNION ALL SELECT 'patients.read') p
  WHERE r.key IS NULL AND r.name = 'Radiologist';

INSERT INTO roles (base, name)
  SELECT 'doctor', 'Pathologist' WHERE EXISTS (SELECT 1 FROM staff WHERE signs_lab_reports = 1);
INSERT INTO role_permissions (role_id, permission)
  SELECT r.id, p.permission FROM roles r, (SELECT 'lab.sign' AS permission UNION ALL SELECT 'patients.read') p
  WHERE r.key IS NULL AND r.name = 'Pathologist';

-- The desk's ready-made roles give discounts themselves, and the owner holds every key.
INSERT INTO roles (base, name)
  SELECT 'receptionist', 'Discounts' WHERE EXISTS (
    SELECT 1 FROM staff WHERE can_approve_discount = 1 AND role IN ('doctor', 'nurse', 'lab'));
INSERT INTO role_permissions (role_id, permission)
  SELECT r.id, p.permission FROM roles r, (SELECT 'money.discount' AS permission UNION ALL SELECT 'money.approve') p
  WHERE r.key IS NULL AND r.name = 'Discounts';

-- A desk person without the approval tick keeps a cap of nothing, though the desk role gives
-- discounts.
UPDATE staff SET discount_cap_percent = 0
  WHERE role IN ('receptionist', 'pharmacist') AND can_approve_discount = 0;

-- Every staff member holds what their columns said: the ready-made role of their role at 0, a
-- practising owner's Doctor role before it, and the tick roles after.
INSERT INTO staff_roles (staff_id, role_id, position)
  SELECT s.id, r.id, 0 FROM staff s JOIN roles r ON r.key = s.role;
INSERT INTO staff_roles (staff_id, role_id, position)
  SELECT s.id, r.id, -1 FROM staff s JOIN roles r ON r.key = 'doctor'
  WHERE s.role = 'owner' AND s.practises = 1;
INSERT INTO staff_roles (staff_id, role_id, position)
  SELECT s.id, r.id, 2 FROM staff s JOIN roles r ON r.key IS NULL AND r.name = 'Radiologist'
  WHERE s.reports_radiology = 1;
INSERT INTO staff_roles (staff_id, role_id, position)
  SELECT s.id, r.id, 3 FROM staff s JOIN roles r ON r.key IS NULL AND r.name = 'Pathologist'
  WHERE s.signs_lab_reports = 1;
INSERT INTO staff_roles (staff_id, role_id, position)
  SELECT s.id, r.id, 4 FROM staff s JOIN roles r ON r.key IS NULL AND r.name = 'Discounts'
  WHERE s.can_approve_discount = 1 AND s.role IN ('doctor', 'nurse', 'lab');
