"""The owner's audit page on both editions: the newest sign-ins, the record and report access log, and the
payment gate's exemptions with what their visits still owe; a failed read answered 500, and the hosted
clinic's lines its own."""
import json

import pytest

from helpers import (NO_LIMITS, Clinic, Server, clinic_of, db_at, own, pdf, post, rate_card_ids, signed_in,
                     starting_rows)


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def read(clinic, path, token=None):
    r, body = pdf(clinic, path, token)
    assert r.status == 200, body
    return json.loads(body)


def exempt(clinic, visit, reason, at, by=None, note=""):
    clinic.insert("gate_exemptions", visit_id=visit, reason=reason, note=note, authorised_by=by, created_at=at)


def bill(clinic, patient, visit, total, status="due"):
    return clinic.insert("invoices", number=f"IN-{visit}-{total}", patient_id=patient, visit_id=visit, status=status,
                         subtotal_paise=total, total_paise=total)


def pay(clinic, invoice, amount, staff):
    clinic.insert("payments", invoice_id=invoice, mode="cash", amount_paise=amount, collected_by=staff)


def owner(clinic):
    return int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1"))


def test_sign_ins_are_the_newest_fifty_and_access_lists_every_patient(clinic):
    me = owner(clinic)
    for i in range(60):
        clinic.insert("auth_attempts", staff_id=me, succeeded=i % 2, ip=f"10.0.0.{i}",
                      created_at=f"2026-12-14 0{i // 10}:{i % 10:02d}:00")
    attempts = read(clinic, "/api/system/sign-ins")["attempts"]
    assert len(attempts) == 50 and attempts[0]["ip"] != "10.0.0.0"
    assert "10.0.0.9" not in {a["ip"] for a in attempts}

    patient = clinic.patient("Ravi Kumar")
    clinic.insert("record_access", staff_id=me, patient_id=patient, action="view", context="record",
                  at="2026-12-14 05:00:00")
    clinic.insert("report_access", staff_id=me, report="OP Register", period="Monday, 14 December 2026",
                  doctor_id=me, action="print", at="2026-12-14 06:00:00")
    for query in ("?patient=abc", "", "?patient=0"):
        entries = read(clinic, "/api/system/record-access" + query)["entries"]
        assert [e["patientName"] for e in entries][:2] == ["Every patient", "Ravi Kumar"], query
        name = clinic.run(f"SELECT name FROM staff WHERE id = {me}")
        assert entries[0]["context"] == f"Report OP Register · Monday, 14 December 2026 · {name}"
    only = read(clinic, f"/api/system/record-access?patient={patient}")["entries"]
    assert [e["patientName"] for e in only] == ["Ravi Kumar"]


def test_exemptions_owe_once_per_visit(clinic):
    me = owner(clinic)
    assert read(clinic, "/api/system/exemptions") == {"exemptions": [], "outstandingPaise": 0}
    patient = clinic.patient("Ravi Kumar")
    stay = clinic.visit(patient, "2026-12-10", kind="ip")
    for i, at in enumerate(["2026-12-10 05:00:00", "2026-12-11 05:00:00", "2026-12-12 05:00:00"]):
        exempt(clinic, stay, "inpatient", at, note=f"note {i}")
    lone = clinic.visit(patient, "2026-12-09", kind="ip")
    exempt(clinic, lone, "inpatient", "2026-12-09 05:00:00")
    owing = clinic.visit(patient, "2026-12-13")
    b = bill(clinic, patient, owing, 100000)
    pay(clinic, b, 40000, me)
    bill(clinic, patient, owing, 500000, status="cancelled")
    exempt(clinic, owing, "casualty", "2026-12-13 05:00:00", by=me, note="came in bleeding")
    exempt(clinic, owing, "owner_override", "2026-12-13 06:00:00")
    paid = clinic.visit(patient, "2026-12-14")
    pay(clinic, bill(clinic, patient, paid, 30000), 50000, me)
    exempt(clinic, paid, "casualty", "2026-12-14 05:00:00")

    answer = read(clinic, "/api/system/exemptions")
    assert answer["outstandingPaise"] == 60000
    lines = [(e["reason"], e["by"], e.get("item"), e["billedPaise"], e["paidPaise"]) for e in answer["exemptions"]]
    name = clinic.run(f"SELECT name FROM staff WHERE id = {me}")
    assert lines == [("casualty", "the system", None, 30000, 50000),
                     ("owner_override", "the system", None, 100000, 40000),
                     ("casualty", name, None, 100000, 40000),
                     ("inpatient", "the ward", "3 orders in the stay", 0, 0),
                     ("inpatient", "the ward", "1 order in the stay", 0, 0)]
    assert answer["exemptions"][3]["note"] == "note 0" and answer["exemptions"][3]["when"].startswith("2026-12-10T10:30")
    assert "note" not in answer["exemptions"][0]


def test_a_stays_exemption_line_carries_its_admission_number(clinic):
    r, ward = post(clinic.server, "/api/wards", {"name": "General", "beds": [{"label": "G1"}]}, clinic.owner)
    assert r.status == 200, ward
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    asha = clinic.patient("Asha Devi", sex="female", age_years=40)
    r, stay = post(clinic.server, "/api/ward/admit",
                   {"patientId": asha, "consultantId": doctor, "bedId": ward["beds"][0]["id"], "confirm": True,
                    "attendant": {"name": "Sita", "relation": "Sister", "phone": "9800000000"}}, clinic.owner)
    assert r.status == 200, stay
    # Work billed to a patient in bed starts before payment, each order written down as the ward's exemption.
    ids = rate_card_ids(clinic.server, clinic.owner)
    r, bill = post(clinic.server, "/api/billing/invoices",
                   {"patientId": asha, "visitId": stay["visitId"],
                    "lines": [{"rateItemId": ids["LAB-BSF"]}, {"rateItemId": ids["LAB-LIP"]}]}, clinic.owner)
    assert r.status == 200, bill
    other = clinic.visit(asha, "2026-12-14")
    exempt(clinic, other, "casualty", "2026-12-14 05:00:00")

    lines = {e["reason"]: e for e in read(clinic, "/api/system/exemptions")["exemptions"]}
    ward_line = lines["inpatient"]
    assert stay["number"].startswith("IP-")
    assert (ward_line["token"], ward_line["item"], ward_line["by"], ward_line["patient"]) == (
        stay["number"], "2 orders in the stay", "the ward", "Asha Devi")
    assert "item" not in lines["casualty"] and lines["casualty"].get("token") != stay["number"]


def test_exemptions_are_the_newest_two_hundred(clinic):
    patient = clinic.patient("Ravi Kumar")
    visit = clinic.visit(patient, "2026-12-14")
    values = ", ".join(f"({(str(clinic.clinic_id) + ', ') if clinic.clinic_id else ''}{visit}, 'casualty', "
                       f"'n{i}', '2026-12-14 {i // 60:02d}:{i % 60:02d}:00')" for i in range(250))
    clinic.run(f"INSERT INTO gate_exemptions ({'clinic_id, ' if clinic.clinic_id else ''}visit_id, reason, note, "
               f"created_at) VALUES {values} RETURNING 1")
    listed = read(clinic, "/api/system/exemptions")["exemptions"]
    assert len(listed) == 200 and listed[0]["note"] == "n249" and listed[-1]["note"] == "n50"


def test_a_failed_read_of_the_exemptions_is_500(tmp_path):
    env = {**NO_LIMITS, "SORVANTILE_DATA_DIR": str(tmp_path)}
    first = Server(env)
    token = signed_in(first, 1, (tmp_path / "first-owner-pin.txt").read_text()[:6])  # outlives the restart
    first.stop()
    with db_at(str(tmp_path)) as conn:
        conn.execute("ALTER TABLE gate_exemptions RENAME TO gone")
    server = Server(env)
    try:
        r, body = server.request("GET", "/api/system/exemptions",
                                 headers={"Cookie": "sorvantile_session=" + token})
        assert (r.status, body) == (500, b'{"error":"Could not load the exemptions."}\n')
        server.wait_for_log("reading gate exemptions")
        assert server.request("GET", "/api/health")[0].status == 200
    finally:
        server.stop()


def test_a_person_without_the_audit_permission_is_refused(clinic):
    _, token = clinic.person("Desk", {"money.registers": "all"}, role="receptionist")
    for path in ("/api/system/sign-ins", "/api/system/record-access", "/api/system/exemptions"):
        assert pdf(clinic, path, token)[0].status == 403, path


def test_the_hosted_audit_shows_the_bound_clinics_lines_only(hosted_server):
    h = hosted_server()
    a_id, _, a_token = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    b_id, _, b_token = h.clinic_with_owner("Bela Clinic", "bela@example.in")
    a, b = (Clinic(h.server, t, h.sql, h, c) for c, t in ((a_id, a_token), (b_id, b_token)))
    for c in (a, b):
        h.sql(starting_rows(c.clinic_id))
    theirs = b.patient("Zubin Elsewhere")
    visit = b.visit(theirs, "2026-12-14")
    exempt(b, visit, "casualty", "2026-12-14 05:00:00")
    b.insert("report_access", staff_id=owner(b), report="OP Register", period="Monday, 14 December 2026",
             action="print")
    assert len(read(b, "/api/system/exemptions")["exemptions"]) == 1
    assert read(a, "/api/system/exemptions") == {"exemptions": [], "outstandingPaise": 0}
    assert read(a, "/api/system/record-access")["entries"] == []
    assert len(read(b, "/api/system/record-access")["entries"]) == 1
