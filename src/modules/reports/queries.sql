-- The reports' statements: the owner's analytics.

-- name: report_new_patients_by_source
-- returns: NewPatientRow
-- Each patient whose first visit falls in the period, with how they came, their next visit's day
-- ("" when none) and how many visits they have had in all.
SELECT p.came_through, COALESCE(r.name, '') AS referrer, COALESCE(r.place, '') AS place, f.first_day,
       COALESCE((SELECT MIN(n.token_date) FROM visits n
                 WHERE n.patient_id = p.id AND n.status <> 'cancelled' AND n.token_date > f.first_day), '') AS next_day,
       (SELECT COUNT(*) FROM visits c WHERE c.patient_id = p.id AND c.status <> 'cancelled') AS visits
FROM (SELECT patient_id, MIN(token_date) AS first_day FROM visits WHERE status <> 'cancelled' GROUP BY patient_id) f
JOIN patients p ON p.id = f.patient_id LEFT JOIN referrers r ON r.id = p.referrer_id
WHERE f.first_day >= ? AND f.first_day < ? ORDER BY p.id

-- name: report_internal_referrals
-- returns: InternalReferral
SELECT d.name AS "from",
       t.name || CASE WHEN t.speciality = '' THEN '' ELSE ' · ' || t.speciality END AS "to",
       COUNT(*) AS count
FROM consultations c JOIN staff d ON d.id = c.doctor_id JOIN staff t ON t.id = c.refer_to
WHERE c.created_at >= ? AND c.created_at < ? GROUP BY d.name, t.name, t.speciality
ORDER BY COUNT(*) DESC, d.name, t.name
