"""The doctors' report, a doctor's own month and the referral report over HTTP on both editions, the server's
clock at noon on Tuesday 10 March 2026 in Kolkata: timetables, leave, visits, bookings and bills written as the
desk's tables hold them, the figures read back as JSON; who may read which; hostile periods answered without
harm; and, hosted, one clinic's doctors and patients never in another's report."""
import datetime
import json

import pytest

from helpers import KOLKATA, clinic_of, clock_at, faked, owner_of, pdf

WEEK = "period=custom&from=2026-03-02&to=2026-03-03"
OWNERS = ["/api/analytics/doctors", "/api/reports/referrals"]


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    clock_at(clock_file, datetime.datetime(2026, 3, 10, 12, 0, 20, tzinfo=KOLKATA))
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    # A hosted clinic's owner is registered as practising; here only the doctors a test adds see patients.
    c.run(f"UPDATE staff SET practises = 0 WHERE id = {c.asha} RETURNING id")
    return c


def read(clinic, path, token=None):
    r, body = pdf(clinic, path, token)
    return r.status, body, json.loads(body) if body else None


def doctor(clinic, name, speciality="", limit=0):
    return clinic.insert("staff", name=name, role="doctor", pin_hash="x", speciality=speciality, session_limit=limit)


def busy_doctor(clinic, staff):
    """Two sessions each Monday and Tuesday; 38 patients over 2 and 3 March, each called 40 minutes after
    arriving, and a bill of ₹10 for each, 70 % of it the doctor's."""
    for weekday in (1, 2):
        clinic.insert("doctor_sessions", doctor_id=staff, weekday=weekday, starts="09:00", ends="13:00")
        clinic.insert("doctor_sessions", doctor_id=staff, weekday=weekday, starts="17:00", ends="20:00")
    rule = clinic.insert("payout_rules", doctor_id=staff, starts_on="2026-01-01")
    clinic.insert("payout_rule_lines", rule_id=rule, category="consultation", kind="share", share_bp=7000)
    for i in range(38):
        day = "2026-03-02" if i < 20 else "2026-03-03"
        p = clinic.patient(f"Patient {i}")
        v = clinic.insert("visits", patient_id=p, token_date=day, kind="op", doctor_id=staff, status="closed",
                          arrived_at=f"{day} 04:00:00", called_at=f"{day} 04:40:00")
        bill = clinic.insert("invoices", number=f"INV-{staff}-{i}", patient_id=p, visit_id=v, status="paid",
                             subtotal_paise=1000, total_paise=1000, paid_at=f"{day} 05:00:00")
        clinic.insert("invoice_items", invoice_id=bill, description="Consultation", category="consultation",
                      unit_price_paise=1000, amount_paise=1000)


def test_the_owner_reads_each_doctor_against_the_period_before(clinic):
    full = doctor(clinic, "Dr Full", "ENT", 10)
    busy_doctor(clinic, full)
    away = doctor(clinic, "Dr Away")
    clinic.insert("doctor_sessions", doctor_id=away, weekday=1, starts="09:00", ends="13:00")
    # Recorded 23 hours before Monday began: short notice.
    clinic.insert("doctor_leave", doctor_id=away, from_day="2026-03-02", to_day="2026-03-02", part="morning",
                  created_at="2026-02-28 19:30:00")

    status, raw, r = read(clinic, "/api/analytics/doctors?" + WEEK)
    assert status == 200, raw
    assert (r["period"], r["previous"]) == ("2 Mar to 3 Mar 2026", "Previous 2 Mar to 3 Mar 2026")
    assert (r["sessionsPlanned"], r["sessionsHeld"], r["lostToLeave"], r["shortNotice"]) == (5, 4, 1, 1)
    assert (r["capacity"], r["capacityChange"], r["waitMinutes"], r["waitChange"]) == (95, 0, 40, 0)
    names = [d["name"] for d in r["doctors"]]
    assert names == ["Dr Away", "Dr Full"]
    f = r["doctors"][1]
    assert f["doctorId"] == full and f["speciality"] == "ENT"
    assert (f["sessionsHeld"], f["patients"], f["new"], f["capacity"], f["waitMinutes"]) == (4, 38, 38, 95, 40)
    assert (f["collectedPaise"], f["paidOutPaise"], f["keepsPaise"], f["salaried"], f["noTerms"]) == \
        (38000, 26600, 11400, False, False)
    assert f["days"] == [{"day": "2026-03-02", "held": 2, "planned": 2, "patients": 20, "waitMinutes": 40},
                         {"day": "2026-03-03", "held": 2, "planned": 2, "patients": 18, "waitMinutes": 40}]
    assert r["doctors"][0]["noTerms"] is True
    assert [(s["name"], s["capacity"]) for s in r["specialities"]] == [("ENT", 95), ("General", -1)]
    assert "doctorId" not in r["specialities"][0] and "days" not in r["specialities"][0]
    assert r["insights"] == ["Dr Full is full every session and patients wait 40 minutes. A second session, or "
                             "longer appointments, would be worth asking about."]
    # No money nor any line left out of the list the owner is sent.
    for key in ("limit", "waits", "booked", "noShows"):
        assert key not in f

    status, _, month = read(clinic, "/api/analytics/doctors")
    assert status == 200 and month["period"] == "Last 30 days"


def test_a_doctor_reads_their_own_month_without_money(clinic):
    staff, token = clinic.person("Dr Own", {"clinic.analytics": "mine"})
    clinic.run(f"UPDATE staff SET practises = 1 WHERE id = {staff} RETURNING id")  # a person made here is staff
    busy_doctor(clinic, staff)
    doctor(clinic, "Dr Other")
    # The period asked for is not the one answered.
    status, raw, r = read(clinic, "/api/analytics/me?period=custom&from=2020-01-01&to=2020-01-02", token)
    assert status == 200, raw
    assert r["period"] == "Last 30 days"
    assert [d["name"] for d in r["doctors"]] == ["Dr Own"]
    own = r["doctors"][0]
    assert own["patients"] == 38
    assert (own["collectedPaise"], own["paidOutPaise"], own["keepsPaise"]) == (0, 0, 0)
    assert r["specialities"] is None and r["insights"] is None
    assert b'"specialities":null' in raw and b'"insights":null' in raw

    # Someone who neither is a doctor nor practises has nobody's figures.
    _, desk = clinic.person("Rani", {"clinic.analytics": "mine"}, role="receptionist")
    status, _, r = read(clinic, "/api/analytics/me", desk)
    assert status == 200
    assert (r["doctors"], r["capacity"], r["sessionsHeld"], r["specialities"]) == ([], -1, 0, None)

    for path in OWNERS:
        assert read(clinic, path, token)[0] == 403, path


def test_the_referral_report(clinic):
    ref = clinic.insert("referrers", kind="doctor", name="Dr Mehta", place="Pune")
    met = clinic.patient("Meena", came_through="doctor", referrer_id=ref)
    walk = clinic.patient("Ravi", came_through="walk_in")
    for p, day in ((met, "2026-03-02"), (met, "2026-03-20"), (walk, "2026-03-03")):
        clinic.insert("visits", patient_id=p, token_date=day, kind="op")
    status, raw, r = read(clinic, "/api/reports/referrals?" + WEEK)
    assert status == 200, raw
    assert set(r) == {"period", "new", "sources", "internal"}
    assert r["period"]["label"] == "2 Mar to 3 Mar 2026"
    assert r["new"] == 2
    assert r["sources"] == [
        {"kind": "doctor", "label": "Dr Mehta", "place": "Pune", "new": 1, "visits": 2, "cameBack": 1},
        {"kind": "walk_in", "label": "Walked in / own choice", "new": 1, "visits": 1, "cameBack": 0}]
    assert r["internal"] == []


def test_who_may_read_and_hostile_periods(clinic):
    doctor(clinic, "Dr Rao")
    _, nurse = clinic.person("Nurse", {"care.patients": "all"}, role="nurse")
    for path in OWNERS + ["/api/analytics/me"]:
        r, _ = clinic.server.request("GET", path)
        assert r.status == 401, path
        assert read(clinic, path, nurse)[0] == 403, path
    for query in ["period=custom&from=2026-03-09&to=2026-03-01", "period=custom&from=2026-02-31&to=9" + "9" * 2000,
                  "period=custom&from=1900-01-01&to=2199-12-31", "period=%27%3B--&from=x", "period=year"]:
        for path in OWNERS:
            status, raw, _ = read(clinic, f"{path}?{query}")
            assert status == 200, (path, query[:60], raw[:200])
    assert read(clinic, "/api/analytics/doctors")[0] == 200


def test_another_clinics_doctors_and_patients_never_reach_the_report(clinic):
    if not clinic.hosted:
        pytest.skip("a clinic's own file holds no other clinic")
    other = clinic.hosted.clinic("Clinic B")
    theirs = int(clinic.hosted.sql(f"INSERT INTO staff (clinic_id, name, role, pin_hash, session_limit) VALUES "
                                   f"({other}, 'Dr Elsewhere', 'doctor', 'x', 10) RETURNING id"))
    patient = int(clinic.hosted.sql(f"INSERT INTO patients (clinic_id, code, name, came_through) VALUES "
                                    f"({other}, 'P-B', 'Bela', 'camp') RETURNING id"))
    clinic.hosted.sql(f"INSERT INTO visits (clinic_id, patient_id, token_date, kind, doctor_id, arrived_at, called_at) "
                      f"VALUES ({other}, {patient}, '2026-03-02', 'op', {theirs}, '2026-03-02 04:00:00', "
                      f"'2026-03-02 05:00:00')")
    mine = doctor(clinic, "Dr Here")
    status, _, r = read(clinic, "/api/analytics/doctors?" + WEEK)
    assert status == 200
    assert [d["doctorId"] for d in r["doctors"]] == [mine]
    assert (r["doctors"][0]["patients"], r["waitMinutes"]) == (0, 0)
    status, _, refs = read(clinic, "/api/reports/referrals?" + WEEK)
    assert status == 200 and refs["new"] == 0 and refs["sources"] == []
