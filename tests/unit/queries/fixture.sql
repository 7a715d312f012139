-- Named statements for the tests of named statements: good ones, and ones that must fail.

-- name: fixture_staff
-- returns: FixtureStaff
SELECT role, name, id FROM staff ORDER BY id

-- name: fixture_kinds
-- returns: FixtureKinds
SELECT 'Asha' AS full_name, NULL AS phone, 1250 AS fee_paise, 1 AS active, 7 AS id, '' AS note,
       NULL AS seen_at, 'Dr Rao' AS doctor

-- name: fixture_staff_named
SELECT name FROM staff WHERE name = ?

-- name: fixture_year
-- sqlite
SELECT strftime('%Y', 'now') AS year
-- name: fixture_year
-- postgres
SELECT to_char(CURRENT_TIMESTAMP, 'YYYY') AS year

-- name: fixture_misspelt
SELECT nmae FROM staff

-- name: fixture_postgres_only
SELECT to_char(CURRENT_TIMESTAMP, 'YYYY') AS year

-- name: fixture_extra_column
-- returns: FixtureStaff
SELECT id, name, role, pin_hash FROM staff

-- name: fixture_missing_member
-- returns: FixtureStaff
SELECT id, name FROM staff

-- name: fixture_staff_filtered
-- returns: FixtureStaff
SELECT id, name, role FROM staff WHERE 1 = 1
-- when: role
  AND role = ?
-- when: named
  AND name = ?
-- end
ORDER BY id

-- fragment: fixture_named_as
-- A rule two statements share.
name = ?

-- name: fixture_shared_rule
SELECT COUNT(*) FROM staff WHERE {{fixture_named_as}} OR {{fixture_named_as}}
