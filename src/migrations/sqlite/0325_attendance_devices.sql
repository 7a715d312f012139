-- Biometric attendance devices that push punches over HTTP, and every punch as the device sent it.
-- A removed device keeps its row; its serial is unique among the live devices only, so that a
-- device taken off and put back can be added again. A punch is stored once per device, number and
-- time, and filed as attendance once its number is known.
CREATE TABLE attendance_devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  serial TEXT NOT NULL,
  name TEXT NOT NULL,
  added_by INTEGER REFERENCES staff (id),
  added_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen_at TIMESTAMP,
  last_ip TEXT NOT NULL DEFAULT '',
  clock_ahead INTEGER NOT NULL DEFAULT 0,
  removed_at TIMESTAMP,
  agent_id INTEGER REFERENCES connect_agents (id)
);

CREATE UNIQUE INDEX idx_attendance_devices_serial ON attendance_devices (serial) WHERE removed_at IS NULL;

CREATE TABLE device_punches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id INTEGER NOT NULL REFERENCES attendance_devices (id),
  user_no TEXT NOT NULL,
  at TEXT NOT NULL,
  verify INTEGER NOT NULL DEFAULT 0,
  received_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  staff_id INTEGER REFERENCES staff (id),
  attendance_id INTEGER REFERENCES attendance (id),
  filed INTEGER NOT NULL DEFAULT 0 CHECK (filed IN (0, 1)),
  note TEXT NOT NULL DEFAULT ''
);

CREATE UNIQUE INDEX idx_device_punches_once ON device_punches (device_id, user_no, at);
CREATE INDEX idx_device_punches_unfiled ON device_punches (filed, user_no);

ALTER TABLE attendance ADD COLUMN device_id INTEGER REFERENCES attendance_devices (id);
