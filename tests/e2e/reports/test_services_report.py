"""The services report and its turnaround targets over HTTP on both editions, the server's clock at noon on
Wednesday 4 March 2026 in Kolkata: lab orders, studies, samples, panic calls, analyser runs, health-check
packages, payments, company accounts and visits written as their subsystems' tables hold them, the report read
back as JSON; the targets set, refused and kept; who may do which; and, hosted, one clinic's records never in
another's report."""
import datetime
import json

import pytest

from helpers import KOLKATA, clinic_of, clock_at, faked, owner_of, pdf, post

# Monday 2 and Tuesday 3 March: from 2026-03-01 18:30 up to 2026-03-03 18:30 UTC.
WEEK = "period=custom&from=2026-03-02&to=2026-03-03"
REPORT = "/api/analytics/services"
TARGETS = "/api/settings/turnaround"
DEFAULTS = [{"key": "lab", "service": "Lab · routine", "minutes": 240},
            {"key": "lab_home", "service": "Lab · home collection", "minutes": 480},
            {"key": "xray", "service": "X-ray", "minutes": 60},
            {"key": "usg", "service": "Ultrasound", "minutes": 60}]
RANGE = "a turnaround target is between 5 minutes and 7 days"
UNREADABLE = "Those targets could not be read."


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    clock_at(clock_file, datetime.datetime(2026, 3, 4, 12, 0, 20, tzinfo=KOLKATA))
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    return c


def read(clinic, query="", token=None):
    r, body = pdf(clinic, REPORT + ("?" + query if query else ""), token)
    return r.status, body, json.loads(body) if body else None


def set_targets(clinic, body, token=None):
    return post(clinic.server, TARGETS, body, token or clinic.owner)


def targets_now(clinic):
    status, raw, r = read(clinic)
    assert status == 200, raw
    return [t["minutes"] for t in r["targets"]]


def stored_targets(clinic):
    return clinic.run("SELECT COUNT(*) FROM settings WHERE key LIKE 'turnaround.%'" +
                      (f" AND clinic_id = {clinic.clinic_id}" if clinic.clinic_id else ""))


def setting(clinic, key, value):
    columns = ("clinic_id, " if clinic.clinic_id else "") + "key, value"
    values = (f"{clinic.clinic_id}, " if clinic.clinic_id else "") + f"'{key}', '{value}'"
    clinic.run(f"INSERT INTO settings ({columns}) VALUES ({values})")


def work(clinic, name="Work"):
    """A patient and a visit long before any period read here, for orders and bills to hang on."""
    p = clinic.patient(name)
    return p, clinic.insert("visits", patient_id=p, token_date="2026-01-10", kind="op")


_bills = iter(range(1, 10_000))


def bill(clinic, patient, paid_at="2026-03-02 05:00:00", status="paid", total_paise=1000, **columns):
    return clinic.insert("invoices", number=f"IN-S{next(_bills)}", patient_id=patient, status=status,
                         subtotal_paise=total_paise, total_paise=total_paise, paid_at=paid_at, **columns)


def test_targets_default_keep_and_refuse(clinic):
    status, raw, r = read(clinic, "period=today")
    assert status == 200, raw
    assert r["targets"] == DEFAULTS
    assert b'"turnaround":null' in raw

    # Settings that are no positive whole number keep their defaults; a signed one is read.
    for key, value in (("lab", "0"), ("lab_home", "-5"), ("xray", "x"), ("usg", "+45")):
        setting(clinic, f"turnaround.{key}", value)
    assert targets_now(clinic) == [240, 480, 60, 45]
    clinic.run("DELETE FROM settings WHERE key LIKE 'turnaround.%'")

    for body, want in [
        ({"targets": {"xray": 4}}, RANGE),
        ({"targets": {"xray": 10081}}, RANGE),
        ({"targets": {"ct": 30}}, '"ct" is not a service with a turnaround'),
        # Checked in the byte order of the keys: the first wrong one is told, whatever the body's order.
        ({"targets": {"xray": 4, "ct": 30}}, '"ct" is not a service with a turnaround'),
        ({"targets": {"zz": 30, "lab": 4}}, RANGE),
        ({"targets": {"xray": None}}, RANGE),
        # The valid entries sent with a wrong one are not saved either.
        ({"targets": {"lab": 100, "usg": 45, "xray": 4}}, RANGE),
        ({"targets": {'"\n': 30}}, '"\\"\\n" is not a service with a turnaround'),
    ]:
        r, answer = set_targets(clinic, body)
        assert (r.status, answer) == (400, {"error": want}), body
    assert stored_targets(clinic) == "0"
    assert targets_now(clinic) == [240, 480, 60, 60]

    for raw_body in (b"not json", b'{"targets": {"xray": "fast"}}', b'{"targets": [5]}',
                     b'{"targets": {"xray": 5.5}}', b'{"targets": {"xray": 1e30}}', b'{"targets": "all"}'):
        r, answer = clinic.server.request("POST", TARGETS, raw_body, {"Cookie": "sorvantile_session=" + clinic.owner,
                                                                      "Content-Type": "application/json"})
        assert (r.status, json.loads(answer)) == (400, {"error": UNREADABLE}), raw_body
    for empty in ({}, {"targets": {}}):
        r, answer = set_targets(clinic, empty)
        assert (r.status, answer) == (200, {"ok": True}), empty
    assert stored_targets(clinic) == "0"

    r, answer = set_targets(clinic, {"targets": {"xray": 5, "usg": 10080}})
    assert (r.status, answer) == (200, {"ok": True})
    assert targets_now(clinic) == [240, 480, 5, 10080]
    # Saved again, the value is replaced; the targets left out keep theirs.
    r, _ = set_targets(clinic, {"targets": {"lab": 90, "xray": 15}})
    assert r.status == 200
    assert targets_now(clinic) == [90, 480, 15, 10080]
    assert stored_targets(clinic) == "3"


def test_who_may_read_the_report_and_set_the_targets(clinic):
    _, doctor = clinic.person("Dr Own", {"clinic.analytics": "mine"})
    _, analyst = clinic.person("Analyst", {"clinic.analytics": "all"}, role="receptionist")
    assert clinic.server.request("GET", REPORT)[0].status == 401
    assert clinic.server.request("POST", TARGETS, b"{}")[0].status == 401
    assert read(clinic, "", doctor)[0] == 403
    assert read(clinic, "", analyst)[0] == 200
    assert set_targets(clinic, {"targets": {"xray": 30}}, analyst)[0].status == 403
    assert stored_targets(clinic) == "0"
    # Hostile periods read as some period and answer, never fail the server.
    for query in ["period=custom&from=2026-03-09&to=2026-03-01", "period=custom&from=2026-02-31&to=9" + "9" * 2000,
                  "period=custom&from=1900-01-01&to=2199-12-31", "period=%27%3B--&from=x", "period=year"]:
        status, raw, _ = read(clinic, query)
        assert status == 200, (query[:60], raw[:200])


def test_nothing_done_and_a_panic_call_with_no_run_before_it(clinic):
    p, v = work(clinic)
    analyser = clinic.insert("analysers", name="Mindray BC-30")
    sample = clinic.insert("lab_samples", number="S-1", visit_id=v, patient_id=p, collected_at="2026-01-10 04:00:00")
    order = clinic.insert("orders", visit_id=v, kind="lab", description="CBC", status="in_progress",
                          released_at="2026-03-04 03:00:00", sample_id=sample)
    clinic.insert("analyser_runs", analyser_id=analyser, sample_id=sample, received_at="2026-03-04 04:30:00")
    clinic.insert("critical_calls", order_id=order, analyte="K", value="7.1", told_whom="Dr Rao", told_by=clinic.asha,
                  told_at="2026-03-04 04:00:00")
    status, raw, r = read(clinic, "period=today")
    assert status == 200, raw
    assert r["period"] == "Today"
    assert (r["turnaround"], r["criticalCalls"], r["criticalWithin"]) == (None, 1, -1)
    assert (r["samples"], r["rejectedPercent"], r["new"], r["cameBack"]) == (0, 0, 0, 0)
    assert (r["packages"], r["unfinished"], r["owed"], r["modes"], r["sources"]) == ([], [], [], {}, {})
    assert r["targets"] == DEFAULTS
    assert list(r) == ["period", "turnaround", "rejectedPercent", "samples", "criticalCalls", "criticalWithin",
                       "packages", "unfinished", "targets", "modes", "owed", "new", "sources", "cameBack", "cohort"]


def seed_turnaround(clinic):
    p, v = work(clinic)
    # Ten routine orders of 10 to 100 minutes; the visit of the second has a home collection, cancelled.
    for i in range(1, 11):
        visit = v
        if i == 2:
            visit = clinic.insert("visits", patient_id=p, token_date="2026-01-10", kind="op")
            clinic.insert("home_collections", patient_id=p, visit_id=visit, day="2026-03-02", slot="07:00",
                          address="MG Road", status="cancelled")
        done = datetime.datetime(2026, 3, 2, 4, 0) + datetime.timedelta(minutes=10 * i)
        clinic.insert("orders", visit_id=visit, kind="lab", description="CBC", status="completed",
                      released_at="2026-03-02 04:00:00", completed_at=done.strftime("%Y-%m-%d %H:%M:%S"))
    home = clinic.insert("visits", patient_id=p, token_date="2026-01-10", kind="op")
    clinic.insert("home_collections", patient_id=p, visit_id=home, day="2026-03-02", slot="07:00", address="MG Road")
    clinic.insert("orders", visit_id=home, kind="lab", description="CBC", status="completed",
                  released_at="2026-03-02 03:00:00", completed_at="2026-03-02 08:30:00")
    for released, completed, status in (("2026-03-01 17:00:00", "2026-03-01 18:00:00", "completed"),  # before
                                        ("2026-03-02 05:00:00", "2026-03-02 04:00:00", "completed"),  # backwards
                                        ("2026-03-02 04:00:00", None, "in_progress")):
        clinic.insert("orders", visit_id=v, kind="lab", description="CBC", status=status, released_at=released,
                      completed_at=completed)
    if not clinic.hosted:  # only the clinic's own file can hold a time that does not read
        clinic.insert("orders", visit_id=v, kind="lab", description="CBC", status="completed", released_at="later",
                      completed_at="2026-03-02 06:00:00")
    for modality, status, taken, reported in (("usg", "reported", "2026-03-02 04:20:00", "2026-03-02 05:00:00"),
                                              ("xray", "done", "2026-03-02 04:30:00", None),
                                              ("xray", "reported", "2026-03-02 04:30:00", "2026-03-04 05:00:00"),
                                              ("xray", "to_report", "2026-03-02 04:30:00", None)):
        clinic.insert("radiology_studies", visit_id=v, patient_id=p, modality=modality, description=modality,
                      status=status, released_at="2026-03-02 04:00:00", taken_at=taken, reported_at=reported)


def seed_lab_floor(clinic):
    """40 samples collected in the period, 3 of them rejected, and three panic calls."""
    p, v = work(clinic, "Samples")
    values = ", ".join(
        f"({str(clinic.clinic_id) + ', ' if clinic.clinic_id else ''}'S-{i}', {v}, {p}, "
        f"'{'rejected' if i < 3 else 'received'}', '2026-03-02 04:00:00')" for i in range(40))
    cols = ("clinic_id, " if clinic.clinic_id else "") + "number, visit_id, patient_id, status, collected_at"
    clinic.run(f"INSERT INTO lab_samples ({cols}) VALUES {values}")
    clinic.insert("lab_samples", number="S-late", visit_id=v, patient_id=p, status="rejected",
                  collected_at="2026-03-04 04:00:00")
    first, second = (int(clinic.run(f"SELECT id FROM lab_samples WHERE number = 'S-{n}'"
                                    + (f" AND clinic_id = {clinic.clinic_id}" if clinic.clinic_id else "")))
                     for n in (0, 1))
    analyser = clinic.insert("analysers", name="Mindray BC-30")
    for sample, received in ((first, "2026-03-02 05:00:00"), (first, "2026-03-02 05:10:00"),
                             (first, "2026-03-02 06:00:00"), (second, "2026-03-02 05:00:00")):
        clinic.insert("analyser_runs", analyser_id=analyser, sample_id=sample, received_at=received)
    for sample, told in ((first, "2026-03-02 05:22:30"), (second, "2026-03-02 05:03:59"), (None, "2026-03-02 06:00:00")):
        order = clinic.insert("orders", visit_id=v, kind="lab", description="Potassium", status="in_progress",
                              released_at="2026-03-02 04:00:00", sample_id=sample)
        clinic.insert("critical_calls", order_id=order, analyte="K", value="7.1", told_whom="Dr Rao",
                      told_by=clinic.asha, told_at=told)


def package_line(clinic, package, name, patient, paid_at, status="paid"):
    invoice = bill(clinic, patient, paid_at, status)
    return clinic.insert("invoice_items", invoice_id=invoice, description=name, category="package",
                         unit_price_paise=250000, amount_paise=250000, package_id=package)


def piece(clinic, line, visit, description, status, done_at=None, kind="lab"):
    clinic.insert("orders", visit_id=visit, invoice_item_id=line, kind=kind, description=description, status=status,
                  released_at=None if status == "pending_payment" else "2026-03-02 04:00:00", completed_at=done_at)


def study(clinic, line, visit, patient, status, taken=None, reported=None):
    clinic.insert("radiology_studies", visit_id=visit, patient_id=patient, invoice_item_id=line, modality="xray",
                  description="Chest X-ray", status=status, released_at="2026-03-02 04:00:00", taken_at=taken,
                  reported_at=reported)


def seed_packages(clinic):
    executive = clinic.insert("packages", code="HC-1", name="Executive Health Check", kind="health_check")
    basic = clinic.insert("packages", code="HC-2", name="Basic Check", kind="health_check")
    stay = clinic.insert("packages", code="ST-1", name="Maternity stay", kind="stay")
    meena, v = work(clinic, "Meena")
    clinic.run(f"UPDATE patients SET phone = '9845012345' WHERE id = {meena}")
    ravi, w = work(clinic, "Ravi")
    name = "Executive Health Check"
    # Paid at 01:30 on 3 March in Kolkata; lowest id, but listed last.
    l1 = package_line(clinic, executive, name, meena, "2026-03-02 20:00:00")
    piece(clinic, l1, v, "CBC", "in_queue")
    piece(clinic, l1, v, "Lipid profile", "completed", "2026-03-03 04:00:00")
    # Finished: the last piece done two hours after payment; the X-ray timed by its taking.
    l4 = package_line(clinic, executive, name, ravi, "2026-03-02 04:00:00")
    piece(clinic, l4, w, "CBC", "completed", "2026-03-02 05:00:00")
    piece(clinic, l4, w, "Lipid profile", "completed", "2026-03-02 06:00:00")
    study(clinic, l4, w, ravi, "done", taken="2026-03-02 05:30:00")
    l2 = package_line(clinic, executive, name, meena, "2026-03-02 05:00:00")
    piece(clinic, l2, v, "CBC", "in_queue")
    piece(clinic, l2, v, "Lipid profile", "completed", "2026-03-02 09:00:00")
    piece(clinic, l2, v, "Thyroid", "cancelled")
    l3 = package_line(clinic, executive, name, ravi, "2026-03-02 06:00:00")
    study(clinic, l3, w, ravi, "waiting")
    piece(clinic, l3, w, "CBC", "completed", "2026-03-02 07:00:00")
    piece(clinic, l3, w, "Lipid profile", "pending_payment")
    # Not sold in the period: a bill not paid, a stay package, a bill paid the day after.
    piece(clinic, package_line(clinic, executive, name, ravi, None, status="due"), w, "CBC", "in_queue")
    package_line(clinic, stay, "Maternity stay", ravi, "2026-03-02 05:00:00")
    package_line(clinic, executive, name, ravi, "2026-03-03 19:00:00")
    # A tie: the description first in byte order is named, not the first met.
    b1 = package_line(clinic, basic, "Basic Check", ravi, "2026-03-02 07:00:00")
    piece(clinic, b1, w, "Urine routine", "in_queue")
    b2 = package_line(clinic, basic, "Basic Check", ravi, "2026-03-03 08:00:00")
    piece(clinic, b2, w, "ECG", "in_queue", kind="procedure")
    return meena, ravi


def seed_money(clinic):
    p, _ = work(clinic, "Payer")
    paid = bill(clinic, p)
    for mode, amount, at in (("cash", 300, "2026-03-02 05:00:00"), ("upi", 700, "2026-03-03 05:00:00"),
                             ("card", 5000, "2026-03-04 05:00:00")):
        clinic.insert("payments", invoice_id=paid, mode=mode, amount_paise=amount, collected_by=clinic.asha,
                      created_at=at)
    infosys = clinic.insert("payers", name="Infosys")
    acme = clinic.insert("payers", name="Acme Works")
    # February began 31 days before now: ₹1,000 billed, ₹300 paid and ₹100 deducted at source.
    bill(clinic, p, payer_id=infosys, account_month="2026-02", total_paise=100000)
    clinic.insert("account_receipts", payer_id=infosys, month="2026-02", amount_paise=30000, tds_paise=10000,
                  mode="neft", received_on="2026-03-01", recorded_by=clinic.asha)
    # January paid in full.
    bill(clinic, p, payer_id=infosys, account_month="2026-01", total_paise=50000)
    clinic.insert("account_receipts", payer_id=infosys, month="2026-01", amount_paise=50000, mode="neft",
                  received_on="2026-02-10", recorded_by=clinic.asha)
    for total in (10000, 10000):
        bill(clinic, p, payer_id=acme, account_month="2025-11", total_paise=total)
    bill(clinic, p, payer_id=acme, account_month="2026-13", total_paise=7000)
    bill(clinic, p, None, status="due", payer_id=acme, account_month="2026-02", total_paise=9000)


def seed_patients(clinic):
    mehta = clinic.insert("referrers", kind="doctor", name="Dr Mehta")
    shah = clinic.insert("referrers", kind="doctor", name="Dr Shah")
    for name, how, referrer, days in (("Asha", "doctor", mehta, ["2026-03-02"]),
                                      ("Bina", "doctor", shah, ["2026-03-03", "2026-03-20"]),
                                      ("Chitra", "walk_in", None, ["2026-03-02"]),
                                      # The cohort, 90 days earlier: one of two came back.
                                      ("Devi", "camp", None, ["2025-12-02", "2026-01-15"]),
                                      ("Esha", "camp", None, ["2025-12-03"])):
        p = clinic.patient(name, came_through=how, referrer_id=referrer)
        for day in days:
            clinic.insert("visits", patient_id=p, token_date=day, kind="op")


def test_turnaround_samples_and_panic_calls(clinic):
    seed_turnaround(clinic)
    seed_lab_floor(clinic)
    r, _ = set_targets(clinic, {"targets": {"xray": 45}})
    assert r.status == 200

    status, raw, r = read(clinic, WEEK)
    assert status == 200, raw
    assert r["period"] == "2 Mar to 3 Mar 2026"
    assert r["turnaround"] == [
        {"key": "lab", "service": "Lab · routine", "done": 10, "medianMinutes": 55, "ninetyMinutes": 90,
         "targetMinutes": 240},
        {"key": "lab_home", "service": "Lab · home collection", "done": 1, "medianMinutes": 330,
         "ninetyMinutes": 330, "targetMinutes": 480},
        {"key": "xray", "service": "X-ray", "done": 1, "medianMinutes": 30, "ninetyMinutes": 30, "targetMinutes": 45},
        {"key": "usg", "service": "Ultrasound", "done": 1, "medianMinutes": 60, "ninetyMinutes": 60,
         "targetMinutes": 60}]
    assert [t["minutes"] for t in r["targets"]] == [240, 480, 45, 60]
    assert (r["samples"], r["rejectedPercent"]) == (40, 8)
    assert (r["criticalCalls"], r["criticalWithin"]) == (3, 12)


def test_packages_money_and_new_patients(clinic):
    meena, ravi = seed_packages(clinic)
    seed_money(clinic)
    seed_patients(clinic)

    status, raw, r = read(clinic, WEEK)
    assert status == 200, raw
    assert r["packages"] == [
        {"name": "Basic Check", "sold": 2, "finished": 0, "tookMinutes": 0,
         "unfinished": "2 unfinished: 1 waiting for the ECG"},
        {"name": "Executive Health Check", "sold": 4, "finished": 1, "tookMinutes": 120,
         "unfinished": "3 unfinished: 2 waiting for the CBC"}]
    codes = {p: clinic.run(f"SELECT code FROM patients WHERE id = {p}") for p in (meena, ravi)}

    def check(package, patient, name, phone, paid_on, missing):
        return {"package": package, "patientId": patient, "patientName": name, "patientCode": codes[patient],
                "phone": phone, "paidOn": paid_on, "missing": missing}
    executive = "Executive Health Check"
    # Oldest payment first, by the day in Kolkata; lines of one day in the packages' order.
    assert r["unfinished"] == [
        check("Basic Check", ravi, "Ravi", "", "2026-03-02", ["Urine routine"]),
        check(executive, meena, "Meena", "9845012345", "2026-03-02", ["CBC"]),
        check(executive, ravi, "Ravi", "", "2026-03-02", ["Lipid profile", "Chest X-ray"]),
        check("Basic Check", ravi, "Ravi", "", "2026-03-03", ["ECG"]),
        check(executive, meena, "Meena", "9845012345", "2026-03-03", ["CBC"])]

    assert r["modes"] == {"cash": 30, "upi": 70}
    assert r["owed"] == [{"payer": "Acme Works", "bandsPaise": [0, 0, 0, 20000], "totalPaise": 20000},
                         {"payer": "Infosys", "bandsPaise": [0, 60000, 0, 0], "totalPaise": 60000}]
    assert (r["new"], r["sources"]) == (3, {"doctor": 2, "walk_in": 1})
    assert (r["cohort"], r["cameBack"]) == ("2 Dec to 3 Dec", 50)


def test_the_cohort_of_april_in_a_common_year(clinic):
    for name, days in (("Gita", ["2025-01-01", "2025-02-01"]), ("Hema", ["2025-01-31"])):
        p = clinic.patient(name, came_through="walk_in")
        for day in days:
            clinic.insert("visits", patient_id=p, token_date=day, kind="op")
    status, raw, r = read(clinic, "period=custom&from=2025-04-01&to=2025-04-30")
    assert status == 200, raw
    # 1 January up to 31 January: the patient first seen on the 31st is not of it.
    assert (r["cohort"], r["cameBack"]) == ("1 Jan to 30 Jan", 100)


def test_another_clinics_records_never_reach_the_report(clinic):
    if not clinic.hosted:
        pytest.skip("a clinic's own file holds no other clinic")
    mine = clinic
    other = clinic.hosted.clinic("Clinic B")
    # Clinic B's rows, written as clinic B's by the superuser; its owner for the staff columns.
    theirs = type(clinic)(clinic.server, None, clinic.run, clinic.hosted, other)
    theirs.asha = int(clinic.hosted.sql(f"INSERT INTO staff (clinic_id, name, role, pin_hash) VALUES "
                                        f"({other}, 'Bela', 'owner', '') RETURNING id"))
    seed_turnaround(theirs)
    seed_lab_floor(theirs)
    seed_packages(theirs)
    seed_money(theirs)
    seed_patients(theirs)
    setting(theirs, "turnaround.xray", "5")

    status, raw, r = read(mine, WEEK)
    assert status == 200, raw
    assert (r["turnaround"], r["samples"], r["criticalCalls"], r["criticalWithin"]) == (None, 0, 0, -1)
    assert (r["packages"], r["unfinished"], r["modes"], r["owed"]) == ([], [], {}, [])
    assert (r["new"], r["sources"], r["cameBack"]) == (0, {}, 0)
    assert r["targets"] == DEFAULTS

    # Clinic A's targets are its own: clinic B's setting stays as it was.
    assert set_targets(mine, {"targets": {"xray": 30}})[0].status == 200
    assert targets_now(mine) == [240, 480, 30, 60]
    assert clinic.hosted.sql(f"SELECT value FROM settings WHERE clinic_id = {other} AND key = 'turnaround.xray'") == "5"
