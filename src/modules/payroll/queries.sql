-- The payroll statements: the staff settings (shifts, kinds of leave, holidays) and the staff
-- records (employment and credentials).

-- name: shifts_active
-- returns: Shift
SELECT id, kind, name, starts, ends, grace_minutes, is_night FROM shifts WHERE active = 1 ORDER BY position, id

-- name: ward_shift_starts
-- returns: WardStart
SELECT kind, starts FROM shifts WHERE active = 1 AND kind IN ('morning', 'evening', 'night')

-- A save deactivates every shift first; those it keeps it makes active again.
-- name: shifts_deactivate
UPDATE shifts SET active = 0 WHERE active = 1

-- name: shift_update
UPDATE shifts SET kind = ?, name = ?, starts = ?, ends = ?, grace_minutes = ?, is_night = ?, position = ?, active = 1
WHERE id = ?

-- name: ward_shift_savepoint
SAVEPOINT ward_shift

-- name: ward_shift_release
RELEASE SAVEPOINT ward_shift

-- name: ward_shift_rollback
ROLLBACK TO SAVEPOINT ward_shift

-- The replaced ward shift goes when no employment record names it; other rows that point at it
-- (attendance) make the database refuse, and it stays.
-- name: ward_shift_delete
DELETE FROM shifts WHERE kind = ?
  AND NOT EXISTS (SELECT 1 FROM staff_employment e WHERE e.shift_id = shifts.id)

-- name: ward_shift_retire
UPDATE shifts SET kind = 'other', active = 0 WHERE kind = ?

-- name: shift_insert
INSERT INTO shifts (kind, name, starts, ends, grace_minutes, is_night, position) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: shift_active_count
SELECT COUNT(*) FROM shifts WHERE id = ? AND active = 1

-- name: leave_kinds_active
-- returns: LeaveKind
SELECT id, name, days_a_year, carry_over, paid, encashed, special FROM leave_kinds WHERE active = 1
ORDER BY position, id

-- name: leave_kinds_count
SELECT COUNT(*) FROM leave_kinds

-- name: leave_kinds_deactivate
UPDATE leave_kinds SET active = 0 WHERE active = 1

-- The kind's special meaning is fixed when it is made.
-- name: leave_kind_update
UPDATE leave_kinds SET name = ?, days_a_year = ?, carry_over = ?, paid = ?, encashed = ?, position = ?, active = 1
WHERE id = ?

-- name: leave_kind_insert
INSERT INTO leave_kinds (name, days_a_year, carry_over, paid, encashed, special, position) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: holidays_all
-- returns: Holiday
SELECT id, day, name, clinic_open FROM holidays ORDER BY day

-- name: holiday_put
-- sqlite
INSERT INTO holidays (day, name, clinic_open) VALUES (?, ?, ?)
ON CONFLICT (day) DO UPDATE SET name = excluded.name, clinic_open = excluded.clinic_open
-- name: holiday_put
-- postgres
INSERT INTO holidays (day, name, clinic_open) VALUES (?, ?, ?)
ON CONFLICT (clinic_id, day) DO UPDATE SET name = excluded.name, clinic_open = excluded.clinic_open

-- name: holiday_delete
DELETE FROM holidays WHERE id = ?

-- name: record_staff_name
SELECT name FROM staff WHERE id = ?

-- name: employment_of
-- returns: Employment
SELECT e.staff_id, s.name, e.employee_code, e.kind, e.department, e.designation, e.reports_to,
  COALESCE(r.name, '') AS reports_to_name, e.shift_id, COALESCE(h.name, '') AS shift_name, e.weekly_off,
  e.device_user, e.joined_on, e.date_of_birth, e.address, e.blood_group, e.emergency_name, e.emergency_relation,
  e.emergency_phone, e.bank_account, e.bank_ifsc, e.pan, e.left_on, e.leaving_reason,
  COALESCE(u.name, '') AS updated_by, CAST(e.updated_at AS TEXT) AS updated_at
FROM staff_employment e JOIN staff s ON s.id = e.staff_id
LEFT JOIN staff r ON r.id = e.reports_to LEFT JOIN staff u ON u.id = e.updated_by
LEFT JOIN shifts h ON h.id = e.shift_id
WHERE e.staff_id = ?

-- name: employee_code_holders
SELECT COUNT(*) FROM staff_employment WHERE employee_code = ? AND staff_id <> ?

-- name: employment_update
UPDATE staff_employment SET employee_code = ?, kind = ?, department = ?, designation = ?, reports_to = ?,
  joined_on = ?, date_of_birth = ?, address = ?, blood_group = ?, emergency_name = ?, emergency_relation = ?,
  emergency_phone = ?, bank_account = ?, bank_ifsc = ?, pan = ?, left_on = ?, leaving_reason = ?, shift_id = ?,
  weekly_off = ?, device_user = ?, updated_by = ?, updated_at = ?
WHERE staff_id = ?

-- name: employment_insert
INSERT INTO staff_employment (employee_code, kind, department, designation, reports_to, joined_on, date_of_birth,
  address, blood_group, emergency_name, emergency_relation, emergency_phone, bank_account, bank_ifsc, pan, left_on,
  leaving_reason, shift_id, weekly_off, device_user, updated_by, updated_at, staff_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- Days compare as texts: "YYYY-MM-DD" orders them in time.
-- name: leavers_close
UPDATE staff SET active = 0 WHERE active = 1
  AND id IN (SELECT staff_id FROM staff_employment WHERE left_on <> '' AND left_on < ?)

-- name: staff_credentials_list
-- returns: CredentialRow
SELECT c.id, c.is_document, c.name, c.number, c.valid_until, c.note, c.original_name AS page_name,
  COALESCE(s.name, '') AS added_by, CAST(c.added_at AS TEXT) AS added_at, c.retired_why
FROM staff_credentials c LEFT JOIN staff s ON s.id = c.added_by
WHERE 1 = 1
-- when: of_staff
  AND c.staff_id = ?
-- when: one
  AND c.id = ?
-- end
ORDER BY c.is_document, c.id

-- name: credential_insert
INSERT INTO staff_credentials (staff_id, is_document, name, number, valid_until, note, stored_path, original_name,
  added_by, added_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: credential_retire
UPDATE staff_credentials SET retired_why = ?, retired_at = ? WHERE id = ? AND staff_id = ? AND retired_why = ''

-- name: credential_exists
SELECT COUNT(*) FROM staff_credentials WHERE id = ? AND staff_id = ?

-- name: credential_page
SELECT stored_path FROM staff_credentials WHERE id = ? AND staff_id = ?

-- name: credentials_lapsing
-- returns: LapsingRow
SELECT s.id AS staff_id, s.name AS staff, c.name, c.valid_until
FROM staff_credentials c JOIN staff s ON s.id = c.staff_id
WHERE s.active = 1 AND c.is_document = 0 AND c.retired_why = '' AND c.valid_until <> '' AND c.valid_until <= ?
ORDER BY c.valid_until, c.id

-- Attendance: punches, points, phones and photos.

-- A punch holds the person's row so that two punches at once cannot both open a clock-in.
-- name: attendance_staff_lock
SELECT id FROM staff WHERE id = ? FOR UPDATE

-- name: attendance_open_of
-- returns: OpenClockIn
SELECT id, CAST(clock_in AS TEXT) AS clock_in FROM attendance WHERE staff_id = ? AND clock_out IS NULL
ORDER BY clock_in DESC, id DESC LIMIT 1

-- name: attendance_close
UPDATE attendance SET clock_out = ? WHERE id = ?

-- name: attendance_insert
INSERT INTO attendance (staff_id, day, shift_id, clock_in, via, point_id, phone_id, photo, flag)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: attendance_employment_shift
SELECT COALESCE(shift_id, 0) FROM staff_employment WHERE staff_id = ?

-- name: attendance_shift_by_id
-- returns: Shift
SELECT id, kind, name, starts, ends, grace_minutes, is_night FROM shifts WHERE id = ?

-- The newest clock-in by someone else on the same phone or point within the minute.
-- name: attendance_just_before
SELECT s.name FROM attendance a JOIN staff s ON s.id = a.staff_id
WHERE a.staff_id <> ? AND a.clock_in >= ?
-- when: on_phone
  AND a.phone_id = ?
-- when: on_point
  AND a.point_id = ?
-- end
ORDER BY a.clock_in DESC, a.id DESC LIMIT 1

-- name: attendance_point_of_key
-- returns: LivePoint
SELECT id, name, has_camera FROM attendance_points WHERE key_hash = ? AND removed_at IS NULL

-- name: attendance_point_stamp
UPDATE attendance_points SET last_seen_at = ?, last_ip = ? WHERE id = ?

-- name: attendance_point_seen
UPDATE attendance_points SET last_seen_at = ? WHERE id = ?

-- name: attendance_points_live
SELECT COUNT(*) FROM attendance_points WHERE removed_at IS NULL

-- name: attendance_point_near
SELECT COUNT(*) FROM attendance_points WHERE removed_at IS NULL AND last_ip = ? AND last_seen_at >= ?

-- name: attendance_point_insert
INSERT INTO attendance_points (name, key_hash, has_camera, made_by, last_seen_at, last_ip) VALUES (?, ?, ?, ?, ?, ?)

-- name: attendance_point_remove
UPDATE attendance_points SET removed_at = ?, removed_by = ? WHERE id = ? AND removed_at IS NULL

-- name: attendance_points_list
-- returns: AttendancePoint
SELECT p.id, p.name, p.has_camera, COALESCE(s.name, '') AS made_by, CAST(p.made_at AS TEXT) AS made_at,
  COALESCE(CAST(p.last_seen_at AS TEXT), '') AS last_seen
FROM attendance_points p LEFT JOIN staff s ON s.id = p.made_by WHERE p.removed_at IS NULL ORDER BY p.id

-- name: staff_phone_approved_of_key
-- returns: PhoneOf
SELECT id, staff_id, status FROM staff_phones WHERE key_hash = ? AND status = 'approved'

-- name: staff_phone_status_of_key
SELECT status FROM staff_phones WHERE key_hash = ?

-- name: staff_phone_open_count
SELECT COUNT(*) FROM staff_phones WHERE staff_id = ? AND status IN ('asked', 'approved')

-- name: staff_phone_insert
INSERT INTO staff_phones (staff_id, device, key_hash) VALUES (?, ?, ?)

-- name: staff_phone_of
-- returns: PhoneOf
SELECT id, staff_id, status FROM staff_phones WHERE id = ? FOR UPDATE

-- name: staff_phone_decide
UPDATE staff_phones SET status = ?, decided_by = ?, decided_at = ? WHERE id = ? AND status = ?

-- name: staff_phones_remove_all
UPDATE staff_phones SET status = 'removed' WHERE status IN ('asked', 'approved')

-- name: staff_phones_list
-- returns: StaffPhone
SELECT p.id, p.staff_id, s.name, p.device, p.status, CAST(p.asked_at AS TEXT) AS asked_at,
  COALESCE(d.name, '') AS decided_by
FROM staff_phones p JOIN staff s ON s.id = p.staff_id LEFT JOIN staff d ON d.id = p.decided_by
WHERE p.status IN ('asked', 'approved') ORDER BY CASE p.status WHEN 'approved' THEN 0 ELSE 1 END, s.name, p.id

-- name: attendance_photo_of
SELECT photo FROM attendance WHERE id = ?

-- name: attendance_photos_old
-- returns: PhotoRow
SELECT id, photo FROM attendance WHERE photo <> '' AND clock_in < ?

-- name: attendance_photo_clear
UPDATE attendance SET photo = '' WHERE id = ?

-- name: attendance_weekly_offs
-- returns: WeeklyOffRow
SELECT staff_id, weekly_off FROM staff_employment WHERE weekly_off <> 0

-- Staff leave. Days compare as texts: "YYYY-MM-DD" orders them in time.
-- name: leave_list
-- returns: LeaveRow
SELECT r.id, r.staff_id, s.name, r.kind_id, k.name AS kind, r.from_day, r.to_day, r.days, r.why, r.status,
  CAST(r.asked_at AS TEXT) AS asked_at, COALESCE(d.name, '') AS decided_by, r.decided_why
FROM leave_requests r JOIN staff s ON s.id = r.staff_id JOIN leave_kinds k ON k.id = r.kind_id
LEFT JOIN staff d ON d.id = r.decided_by
WHERE 1 = 1
-- when: one
  AND r.id = ?
-- when: of_staff
  AND r.staff_id = ?
-- when: asked
  AND r.status = 'asked'
-- end
ORDER BY r.from_day DESC, r.id DESC LIMIT 200

-- name: leave_taken
SELECT CAST(COALESCE(SUM(days), 0) AS BIGINT) FROM leave_requests
WHERE staff_id = ? AND kind_id = ? AND status = 'approved' AND from_day >= ? AND from_day < ?

-- name: leave_adjusted
SELECT CAST(COALESCE(SUM(days), 0) AS BIGINT) FROM leave_adjustments WHERE staff_id = ? AND kind_id = ? AND year = ?

-- Open holidays worked: each earns a compensatory day off.
-- name: leave_open_holidays_worked
SELECT COUNT(DISTINCT a.day) FROM attendance a JOIN holidays h ON h.day = a.day
WHERE h.clinic_open = 1 AND a.staff_id = ? AND a.day >= ? AND a.day < ?

-- name: leave_records_in_year
SELECT (SELECT COUNT(*) FROM leave_requests WHERE staff_id = ? AND from_day >= ? AND from_day < ?)
  + (SELECT COUNT(*) FROM leave_adjustments WHERE staff_id = ? AND year = ?)

-- name: leave_days_worked
SELECT COUNT(*) FROM attendance WHERE staff_id = ? AND day >= ? AND day < ?

-- name: leave_savepoint
SAVEPOINT leave_sum

-- name: leave_savepoint_release
RELEASE SAVEPOINT leave_sum

-- name: leave_savepoint_rollback
ROLLBACK TO SAVEPOINT leave_sum

-- name: leave_closed_days
SELECT day FROM holidays WHERE clinic_open = 0 AND day >= ? AND day <= ?

-- name: leave_kind_name
SELECT name FROM leave_kinds WHERE id = ?

-- Asks of one person queue here, so that two at once cannot both pass the overlap and balance.
-- name: leave_staff_lock
SELECT id FROM staff WHERE id = ? FOR UPDATE

-- name: leave_overlaps
SELECT COUNT(*) FROM leave_requests
WHERE staff_id = ? AND status IN ('asked', 'approved') AND to_day >= ? AND from_day <= ?

-- name: leave_request_insert
INSERT INTO leave_requests (staff_id, kind_id, from_day, to_day, days, why, asked_by, asked_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: leave_doctor_sessions
SELECT COUNT(*) FROM doctor_sessions WHERE doctor_id = ?

-- name: leave_doctor_insert
INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, reason, marked_by, created_at)
VALUES (?, ?, ?, 'day', ?, ?, ?)

-- name: leave_decide
UPDATE leave_requests SET status = ?, decided_by = ?, decided_at = ?, decided_why = ?, doctor_leave_id = ?
WHERE id = ? AND status = 'asked'

-- name: leave_own_lock
-- returns: LeaveOwn
SELECT status, from_day, doctor_leave_id FROM leave_requests WHERE id = ? AND staff_id = ? FOR UPDATE

-- name: leave_cancel
UPDATE leave_requests SET status = 'cancelled' WHERE id = ?

-- name: leave_doctor_remove
UPDATE doctor_leave SET removed_at = ?, removed_by = ? WHERE id = ? AND removed_at IS NULL

-- name: leave_adjust_insert
INSERT INTO leave_adjustments (staff_id, kind_id, year, days, why, by_staff, at) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: leave_shift_of
-- returns: LeaveShift
SELECT e.shift_id, h.name AS shift_name FROM staff_employment e JOIN shifts h ON h.id = e.shift_id
WHERE e.staff_id = ?

-- name: leave_shift_away
-- returns: LeaveAway
SELECT s.name, r.from_day, r.to_day FROM leave_requests r
JOIN staff_employment e ON e.staff_id = r.staff_id JOIN staff s ON s.id = r.staff_id
WHERE e.shift_id = ? AND r.staff_id <> ? AND r.status = 'approved' AND r.to_day >= ? AND r.from_day <= ?
ORDER BY r.from_day, r.id

-- name: leave_on_day
-- returns: LeaveOnDay
SELECT r.staff_id, k.name AS kind FROM leave_requests r JOIN leave_kinds k ON k.id = r.kind_id
WHERE r.status = 'approved' AND r.from_day <= ? AND r.to_day >= ?

-- Pay: salary structures, advances, the monthly runs with their lines and one-offs, the pay log.
-- Months "YYYY-MM" and days "YYYY-MM-DD" compare as texts.

-- name: pay_staff_name
SELECT name FROM staff WHERE id = ?

-- name: pay_structures
-- returns: StructureRow
SELECT t.staff_id, t.id, t.from_month, t.basic_paise, t.da_paise, t.hra_paise, t.conveyance_paise, t.special_paise,
  t.other_paise, t.night_paise, t.overtime_paise, COALESCE(s.name, '') AS set_by
FROM salary_structures t LEFT JOIN staff s ON s.id = t.set_by
WHERE 1 = 1
-- when: of_staff
  AND t.staff_id = ?
-- end
ORDER BY t.staff_id, t.from_month DESC

-- name: pay_structure_put
-- sqlite
INSERT INTO salary_structures (staff_id, from_month, basic_paise, da_paise, hra_paise, conveyance_paise,
  special_paise, other_paise, night_paise, overtime_paise, set_by, set_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (staff_id, from_month) DO UPDATE SET basic_paise = excluded.basic_paise, da_paise = excluded.da_paise,
  hra_paise = excluded.hra_paise, conveyance_paise = excluded.conveyance_paise,
  special_paise = excluded.special_paise, other_paise = excluded.other_paise, night_paise = excluded.night_paise,
  overtime_paise = excluded.overtime_paise, set_by = excluded.set_by, set_at = excluded.set_at
-- name: pay_structure_put
-- postgres
INSERT INTO salary_structures (staff_id, from_month, basic_paise, da_paise, hra_paise, conveyance_paise,
  special_paise, other_paise, night_paise, overtime_paise, set_by, set_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (clinic_id, staff_id, from_month) DO UPDATE SET basic_paise = excluded.basic_paise,
  da_paise = excluded.da_paise, hra_paise = excluded.hra_paise, conveyance_paise = excluded.conveyance_paise,
  special_paise = excluded.special_paise, other_paise = excluded.other_paise, night_paise = excluded.night_paise,
  overtime_paise = excluded.overtime_paise, set_by = excluded.set_by, set_at = excluded.set_at

-- name: pay_advance_insert
INSERT INTO salary_advances (staff_id, given_on, amount_paise, monthly_paise, mode, note, given_by, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: pay_advances
-- returns: AdvanceRow
SELECT staff_id, id, given_on, amount_paise, monthly_paise, mode, note FROM salary_advances
WHERE 1 = 1
-- when: of_staff
  AND staff_id = ?
-- end
ORDER BY staff_id, given_on, id

-- What the person's locked months have recovered, those before a month when one is given.
-- name: pay_recovered
-- returns: RecoveredRow
SELECT l.staff_id, CAST(SUM(l.advance_paise) AS BIGINT) AS recovered
FROM salary_lines l JOIN salary_runs r ON r.id = l.run_id
WHERE r.status = 'locked'
-- when: of_staff
  AND l.staff_id = ?
-- when: before
  AND r.month < ?
-- end
GROUP BY l.staff_id

-- name: pay_employment
-- returns: PayEmployment
SELECT employee_code, designation, bank_account, bank_ifsc FROM staff_employment WHERE staff_id = ?

-- name: pay_payslips
-- returns: Payslip
SELECT r.month, l.net_paise, l.paid_on AS paid FROM salary_lines l JOIN salary_runs r ON r.id = l.run_id
WHERE r.status = 'locked' AND l.staff_id = ? ORDER BY r.month DESC

-- name: pay_run_of
-- returns: PayRun
SELECT r.id, r.status, COALESCE(s.name, '') AS locked_by, COALESCE(CAST(r.locked_at AS TEXT), '') AS locked_at
FROM salary_runs r LEFT JOIN staff s ON s.id = r.locked_by WHERE r.month = ?

-- Two first work-outs of a month meet here: one inserts, the other finds the row.
-- name: pay_run_insert
INSERT INTO salary_runs (month, worked_at) VALUES (?, ?) ON CONFLICT DO NOTHING

-- A work-out, a one-off and a lock of one month queue on its run, so that none writes a month
-- another has just locked.
-- name: pay_run_take
-- returns: PayRun
SELECT id, status, '' AS locked_by, '' AS locked_at FROM salary_runs WHERE month = ? FOR UPDATE

-- name: pay_run_worked
UPDATE salary_runs SET worked_at = ? WHERE id = ?

-- name: pay_run_lock
UPDATE salary_runs SET status = 'locked', locked_by = ?, locked_at = ? WHERE id = ? AND status = 'draft'

-- name: pay_people
-- returns: PayPerson
SELECT s.id, COALESCE(e.shift_id, 0) AS shift_id, COALESCE(e.weekly_off, 0) AS weekly_off
FROM staff s LEFT JOIN staff_employment e ON e.staff_id = s.id
WHERE s.active = 1 OR EXISTS (SELECT 1 FROM attendance a WHERE a.staff_id = s.id AND a.day >= ?)
ORDER BY s.id

-- name: pay_closed_days
SELECT day FROM holidays WHERE clinic_open = 0 AND day >= ? AND day < ?

-- name: pay_shifts
-- returns: Shift
SELECT id, kind, name, starts, ends, grace_minutes, is_night FROM shifts

-- name: pay_leave
-- returns: PayLeave
SELECT r.staff_id, r.from_day, r.to_day, CASE WHEN k.special = 'lop' THEN 1 ELSE 0 END AS lop
FROM leave_requests r JOIN leave_kinds k ON k.id = r.kind_id
WHERE r.status = 'approved' AND r.to_day >= ? AND r.from_day < ?

-- name: pay_attendance
-- returns: PayAttendance
SELECT staff_id, day, CAST(clock_in AS TEXT) AS clock_in, COALESCE(CAST(clock_out AS TEXT), '') AS clock_out
FROM attendance WHERE day >= ? AND day < ?

-- name: pay_extra_sums
-- returns: PayExtraSum
SELECT staff_id, kind, CAST(SUM(amount) AS BIGINT) AS amount FROM salary_extras WHERE run_id = ?
GROUP BY staff_id, kind

-- name: pay_lines_delete
DELETE FROM salary_lines WHERE run_id = ?

-- name: pay_line_insert
INSERT INTO salary_lines (run_id, staff_id, days_in_month, lop_days, lop_from_leave, absent_days, gross_paise,
  earned_paise, nights, night_paise, overtime_minutes, overtime_paise, advance_paise, additions_paise,
  deductions_paise, net_paise, parts)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)

-- name: pay_line_count
SELECT COUNT(*) FROM salary_lines WHERE run_id = ? AND staff_id = ?

-- name: pay_extra_insert
INSERT INTO salary_extras (run_id, staff_id, kind, amount, why, by_staff, at) VALUES (?, ?, ?, ?, ?, ?, ?)

-- name: pay_lines
-- returns: PayLineRow
SELECT l.staff_id, s.name, l.days_in_month, l.lop_days, l.lop_from_leave, l.absent_days, l.gross_paise,
  l.earned_paise, l.nights, l.night_paise, l.overtime_minutes, l.overtime_paise, l.advance_paise, l.additions_paise,
  l.deductions_paise, l.net_paise, l.parts, l.paid_mode, l.paid_on
FROM salary_lines l JOIN staff s ON s.id = l.staff_id WHERE l.run_id = ? ORDER BY s.name, l.staff_id

-- name: pay_extras
-- returns: Extra
SELECT x.id, x.staff_id, s.name, x.kind, x.amount, x.why, COALESCE(b.name, '') AS "by"
FROM salary_extras x JOIN staff s ON s.id = x.staff_id LEFT JOIN staff b ON b.id = x.by_staff
WHERE x.run_id = ? ORDER BY x.id

-- name: pay_mark_paid
UPDATE salary_lines SET paid_mode = ?, paid_on = ?, paid_by = ? WHERE run_id = ? AND staff_id = ?

-- name: pay_log_insert
INSERT INTO pay_log (by_staff, staff_id, action, detail, at) VALUES (?, ?, ?, ?, ?)

-- The day board, put-right requests, each person's own month and the muster roll. Days compare
-- as texts: "YYYY-MM-DD" orders them in time.
-- name: board_people
-- returns: StaffLine
SELECT id, name, role FROM staff WHERE active = 1

-- A punch's point and device by name, '' when the row names none or it is gone.
-- name: board_punches
-- returns: BoardPunch
SELECT a.id, a.staff_id, CAST(a.clock_in AS TEXT) AS clock_in, COALESCE(CAST(a.clock_out AS TEXT), '') AS clock_out,
  COALESCE(a.shift_id, 0) AS shift_id, a.via, a.source, COALESCE(p.name, '') AS point_name, COALESCE(d.name, '') AS device_name,
  a.flag, CASE WHEN a.photo <> '' THEN 1 ELSE 0 END AS has_photo
FROM attendance a LEFT JOIN attendance_points p ON p.id = a.point_id
  LEFT JOIN attendance_devices d ON d.id = a.device_id
WHERE a.day = ? ORDER BY a.clock_in, a.id

-- name: board_assigned_shifts
-- returns: AssignedShift
SELECT staff_id, shift_id FROM staff_employment WHERE shift_id IS NOT NULL

-- name: board_open_long
-- returns: OpenRow
SELECT a.staff_id, s.name, a.day, CAST(a.clock_in AS TEXT) AS clock_in
FROM attendance a JOIN staff s ON s.id = a.staff_id
WHERE a.clock_out IS NULL AND a.clock_in < ? ORDER BY a.clock_in, a.id

-- name: fix_list
-- returns: FixRow
SELECT f.id, f.staff_id, s.name, f.day, f.kind, COALESCE(CAST(f.from_at AS TEXT), '') AS from_at,
  COALESCE(CAST(f.to_at AS TEXT), '') AS to_at, f.why, f.status, COALESCE(d.name, '') AS decided_by, f.decided_why
FROM attendance_fixes f JOIN staff s ON s.id = f.staff_id LEFT JOIN staff d ON d.id = f.decided_by
WHERE 1 = 1
-- when: status
  AND f.status = ?
-- when: staff
  AND f.staff_id = ?
-- end
ORDER BY f.asked_at DESC, f.id DESC LIMIT 200

-- name: fix_insert
INSERT INTO attendance_fixes (staff_id, day, kind, from_at, to_at, why, asked_by, asked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)

-- name: fix_of
-- returns: FixRow
SELECT f.id, f.staff_id, '' AS name, f.day, f.kind, COALESCE(CAST(f.from_at AS TEXT), '') AS from_at,
  COALESCE(CAST(f.to_at AS TEXT), '') AS to_at, f.why, f.status, '' AS decided_by, f.decided_why
FROM attendance_fixes f WHERE f.id = ?

-- name: fix_decide
UPDATE attendance_fixes SET status = ?, decided_by = ?, decided_at = ?, decided_why = ? WHERE id = ? AND status = 'asked'

-- The clock-in a missed clock-out closes: the person's latest still open on that day.
-- name: fix_open_on_day
-- returns: OpenClockIn
SELECT id, CAST(clock_in AS TEXT) AS clock_in FROM attendance WHERE staff_id = ? AND day = ? AND clock_out IS NULL
ORDER BY clock_in DESC, id DESC LIMIT 1

-- name: fix_attendance_insert
INSERT INTO attendance (staff_id, day, clock_in, clock_out, source, fix_id, via) VALUES (?, ?, ?, ?, ?, ?, 'screen')

-- name: my_attendance
-- returns: MyRow
SELECT day, CAST(clock_in AS TEXT) AS clock_in, COALESCE(CAST(clock_out AS TEXT), '') AS clock_out, source
FROM attendance WHERE staff_id = ? AND day >= ? AND day < ? ORDER BY clock_in DESC, id DESC

-- name: muster_present
-- returns: PresentRow
SELECT DISTINCT staff_id, day FROM attendance WHERE day >= ? AND day < ?

-- Those on the staff, and those who left but have attendance in or after the month.
-- name: muster_people
-- returns: StaffLine
SELECT id, name, role FROM staff
WHERE active = 1 OR EXISTS (SELECT 1 FROM attendance a WHERE a.staff_id = staff.id AND a.day >= ?)

-- Attendance devices and their punches. Punch times are the device's own "YYYY-MM-DD HH:MM:SS".

-- name: attendance_device_set
UPDATE attendance SET device_id = ? WHERE id = ?

-- name: devices_live
-- returns: DeviceRow
SELECT d.id, d.serial, d.name, COALESCE(s.name, '') AS added_by, CAST(d.added_at AS TEXT) AS added_at,
  COALESCE(CAST(d.last_seen_at AS TEXT), '') AS last_seen,
  COALESCE((SELECT MAX(p.at) FROM device_punches p WHERE p.device_id = d.id), '') AS last_punch, d.clock_ahead
FROM attendance_devices d LEFT JOIN staff s ON s.id = d.added_by WHERE d.removed_at IS NULL ORDER BY d.id

-- name: device_live_of_serial
SELECT id FROM attendance_devices WHERE serial = ? AND removed_at IS NULL

-- name: device_live_serial
SELECT serial FROM attendance_devices WHERE id = ? AND removed_at IS NULL

-- name: device_insert
INSERT INTO attendance_devices (serial, name, added_by, added_at) VALUES (?, ?, ?, ?)

-- Conditional: of two removals at once only the first changes the row.
-- name: device_remove
UPDATE attendance_devices SET removed_at = ? WHERE id = ? AND removed_at IS NULL

-- name: device_heard
UPDATE attendance_devices SET last_seen_at = ?, last_ip = ? WHERE id = ?

-- name: device_clock_ahead
UPDATE attendance_devices SET clock_ahead = ? WHERE id = ?

-- A punch sent again is stored once.
-- name: device_punch_insert
INSERT INTO device_punches (device_id, user_no, at, verify) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING

-- name: device_numbers
-- returns: DeviceNumberRow
SELECT e.staff_id, s.name, e.employee_code, e.device_user FROM staff_employment e JOIN staff s ON s.id = e.staff_id
WHERE e.device_user <> '' OR e.employee_code <> '' ORDER BY e.staff_id

-- name: device_unmatched
-- returns: UnmatchedUser
SELECT user_no, COUNT(*) AS punches, MAX(at) AS last FROM device_punches WHERE filed = 0 GROUP BY user_no

-- A number's unfiled punches in time order, a page at a time after the last one seen (at, id).
-- name: device_punches_waiting
-- returns: UnfiledPunch
SELECT id, device_id, at FROM device_punches
WHERE filed = 0 AND user_no = ? AND (at > ? OR (at = ? AND id > ?))
ORDER BY at, id LIMIT 500

-- The claim: a punch another filing took first changes nothing here.
-- name: device_punch_claim
UPDATE device_punches SET filed = 1, staff_id = ? WHERE id = ? AND filed = 0

-- name: device_attendance_later
SELECT COUNT(*) FROM attendance WHERE staff_id = ? AND (clock_in > ? OR clock_out > ?)

-- name: device_punch_filed
UPDATE device_punches SET attendance_id = ? WHERE id = ?

-- name: device_punch_note
UPDATE device_punches SET note = ? WHERE id = ?

-- name: device_user_of
SELECT device_user FROM staff_employment WHERE staff_id = ?

-- name: device_user_set
UPDATE staff_employment SET device_user = ? WHERE staff_id = ?

-- name: device_user_insert
INSERT INTO staff_employment (staff_id, device_user) VALUES (?, ?)

-- The devices that can sit behind a device agent.

-- name: devices_for_agents
-- returns: AgentAttendanceDevice
SELECT id, name, serial, COALESCE(agent_id, 0) AS agent_id FROM attendance_devices WHERE removed_at IS NULL
ORDER BY name, id

-- name: device_assign_agent
UPDATE attendance_devices SET agent_id = ? WHERE id = ? AND removed_at IS NULL

-- name: devices_release_agent
UPDATE attendance_devices SET agent_id = NULL WHERE agent_id = ?

-- name: device_serials_of_agent
SELECT serial FROM attendance_devices WHERE agent_id = ? AND removed_at IS NULL ORDER BY serial

-- name: device_behind_agent
SELECT COUNT(*) FROM attendance_devices WHERE serial = ? AND removed_at IS NULL AND agent_id = ?
