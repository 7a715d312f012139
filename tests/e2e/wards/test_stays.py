"""Bed requests, admission and the stay end to end on both editions: asking for a bed (a table of refusals,
asking again, who may ask what), cancelling, admitting (a table of refusals, the ward-for-men warning, the
stay it opens and its log), the stay view, and the documents printed from a stay with their access entries
and the care check."""
import datetime
import zoneinfo

import subprocess

from helpers import Listener, as_printed, get, info, own, pdf, post, saved, text
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)

ASK = "asking for a bed needs the patient, and a planned admission a date, time and free bed to hold"
IN_BED = "this patient is already in a bed"
TAKEN = "that bed cannot take a patient now — choose a free one"
DEALT = "that request has already been dealt with — refresh the ward"
ADMIT = "an admission needs the doctor in charge, a bed, and who to call with their phone"
SITA = {"name": " Sita ", "relation": "Wife", "phone": "9800000000"}


def local_now():
    return datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Kolkata"))


def building(clinic):
    r, men = post(clinic.server, "/api/wards", {"name": "General Men", "bedsFor": "men", "depositPaise": 500000,
                                                "beds": [{"label": "M1"}, {"label": "M2"}, {"label": "M3"}]},
                  clinic.owner)
    assert r.status == 200, men
    r, closed = post(clinic.server, "/api/wards", {"name": "Old", "beds": [{"label": "O1"}]}, clinic.owner)
    assert post(clinic.server, f"/api/wards/{closed['id']}/close", None, clinic.owner)[0].status == 200
    return men, closed


def ask(clinic, body, token=None):
    return post(clinic.server, "/api/ward/requests", body, token or clinic.owner)


def admit(clinic, body):
    return post(clinic.server, "/api/ward/admit", body, clinic.owner)


def barcode(path, tmp_path):
    """The Code 128 a scanner reads off the first page."""
    subprocess.run(["pdftoppm", "-r", "300", "-png", "-singlefile", str(path), str(tmp_path / "band")], check=True)
    return subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Scode128.enable", str(tmp_path / "band.png")],
                          capture_output=True, text=True).stdout.strip()


def access(clinic, patient):
    return clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {patient}")


def test_asking_for_a_bed_and_cancelling(clinic):
    men, closed = building(clinic)
    m1, m2, m3 = (b["id"] for b in men["beds"])
    doctor, doctor_token = clinic.person("Dr Rao", {"care.patients": "all"})
    ravi, other = clinic.patient("Ravi", sex="male"), clinic.patient("Arun", sex="male")
    others_visit = clinic.visit(other, local_now().date().isoformat())
    soon = (local_now() + datetime.timedelta(days=2)).strftime("%Y-%m-%d %H:%M")
    cases = [
        ("patient 0", {"patientId": 0, "fromKind": "op"}, 400, ASK),
        ("kind visit", {"patientId": ravi, "fromKind": "visit"}, 400, ASK),
        ("a planned time without minutes' zero", {"patientId": ravi, "fromKind": "planned",
                                                  "plannedFor": "2026-03-05 9:00", "heldBedId": m1}, 400, ASK),
        ("planned without a bed", {"patientId": ravi, "fromKind": "planned", "plannedFor": soon}, 400, ASK),
        ("another patient's visit", {"patientId": ravi, "fromKind": "op", "fromVisitId": others_visit}, 404, None),
        ("a closed ward", {"patientId": ravi, "fromKind": "op", "wardId": closed["id"]}, 404, None),
        ("not a body", {"patientId": "x"}, 400, "That could not be read."),
    ]
    for name, body, status, error in cases:
        r, answer = ask(clinic, body)
        assert r.status == status, (name, answer)
        if error:
            assert answer["error"] == error, name
    assert clinic.run("SELECT COUNT(*) FROM bed_requests") == "0"

    feed = Listener(clinic.server, clinic.owner)
    try:
        # Planned, then again without a doctor, then as "op": one request, updated in place.
        r, first = ask(clinic, {"patientId": ravi, "fromKind": "planned", "plannedFor": soon, "heldBedId": m1,
                                "doctorId": doctor, "reason": " hernia "})
        assert r.status == 200, first
        assert (first["heldBed"], first["doctor"], first["reason"]) == ("M1", "Dr Rao", "hernia")
        assert "overdue" not in first
        r, body = ask(clinic, {"patientId": ravi, "fromKind": "planned", "plannedFor": soon, "heldBedId": m1})
        assert (r.status, body["error"]) == (400, TAKEN), "its own held bed is held, not free"
        r, again = ask(clinic, {"patientId": ravi, "fromKind": "planned", "plannedFor": soon, "heldBedId": m3})
        assert r.status == 200, again
        assert again["id"] == first["id"] and again["doctor"] == "Dr Rao" and again["reason"] == "hernia"
        assert again["heldBed"] == "M3"
        r, op = ask(clinic, {"patientId": ravi, "fromKind": "op", "doctorId": doctor})
        assert r.status == 200, op
        assert op["id"] == first["id"] and "heldBed" not in op and "plannedFor" not in op
        assert clinic.run("SELECT COUNT(*) FROM bed_requests WHERE status = 'waiting'") == "1"
        # Three hours past its time, a planned request is overdue.
        late = (local_now() - datetime.timedelta(hours=3)).strftime("%Y-%m-%d %H:%M")
        r, overdue = ask(clinic, {"patientId": ravi, "fromKind": "planned", "plannedFor": late, "heldBedId": m2})
        assert overdue["overdue"] is True, overdue
        # Who may ask what.
        r, body = ask(clinic, {"patientId": other, "fromKind": "planned", "plannedFor": soon, "heldBedId": m3},
                      doctor_token)
        assert r.status == 403, body
        r, own = ask(clinic, {"patientId": other, "fromKind": "op"}, doctor_token)
        assert (r.status, own["doctorId"], own["doctor"]) == (200, doctor, "Dr Rao"), own
        assert [e["payload"]["id"] for e in feed.of("bed_requested", 5)] == [first["id"]] * 4 + [own["id"]]

        assert post(clinic.server, f"/api/ward/requests/{own['id']}/cancel", None, clinic.owner)[0].status == 200
        r, body = post(clinic.server, f"/api/ward/requests/{own['id']}/cancel", None, clinic.owner)
        assert (r.status, body["error"]) == (400, DEALT)
        r, body = post(clinic.server, "/api/ward/requests/x/cancel", None, clinic.owner)
        assert (r.status, body["error"]) == (400, "That request could not be identified.")
        assert feed.of("bed_request_cancelled")[0]["payload"]["id"] == own["id"]

        # Admitted from its request: whatever patient id is sent, the request's patient.
        r, stay = admit(clinic, {"requestId": first["id"], "patientId": other, "bedId": m2, "attendant": SITA})
        assert r.status == 200, stay
        assert stay["patientId"] == ravi and stay["consultant"] == "Dr Rao" and stay["fromKind"] == "planned"
        assert clinic.run(f"SELECT status FROM bed_requests WHERE id = {first['id']}") == "admitted"
        r, body = post(clinic.server, f"/api/ward/requests/{first['id']}/cancel", None, clinic.owner)
        assert (r.status, body["error"]) == (400, DEALT)
        r, body = ask(clinic, {"patientId": ravi, "fromKind": "op"})
        assert (r.status, body["error"]) == (400, IN_BED)
    finally:
        feed.close()


def test_admitting_and_the_stay(clinic, tmp_path):
    men, _ = building(clinic)
    m1, m2 = men["beds"][0]["id"], men["beds"][1]["id"]
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    clerk, _ = clinic.person("Kiran", {"patients.register": "all"}, role="receptionist")
    asha = clinic.patient("Asha", sex="female", age_years=40)
    base = {"patientId": asha, "consultantId": doctor, "bedId": m1, "attendant": SITA, "reason": " fever "}
    cases = [
        ("no attendant phone", {**base, "attendant": {"name": "Sita", "phone": " "}}, 400, ADMIT),
        ("a negative estimate", {**base, "estimatePaise": -1}, 400, "an estimate is an amount in rupees"),
        ("a receptionist in charge", {**base, "consultantId": clerk}, 400,
         "the doctor in charge must be someone who sees patients"),
        ("company 9", {**base, "payerId": 9}, 400, "that company account is not active"),
        ("a casualty package", {**base, "packageId": 1}, 400, "choose a package for a stay from the rate card"),
        ("an unknown patient", {**base, "patientId": 999999}, 404, None),
        ("not a body", {"bedId": "x"}, 400, "That admission could not be read."),
    ]
    for name, body, status, error in cases:
        r, answer = admit(clinic, body)
        assert r.status == status, (name, answer)
        if error:
            assert answer["error"] == error, name
    r, warned = admit(clinic, base)
    assert (r.status, warned) == (409, {"warnings": ["General Men is a ward for men, and this patient is female."]})
    assert clinic.run("SELECT COUNT(*) FROM admissions") == "0" and clinic.run(
        "SELECT COUNT(*) FROM visits WHERE kind = 'ip'") == "0"

    feed = Listener(clinic.server, clinic.owner)
    try:
        r, stay = admit(clinic, {**base, "confirm": True})
        assert r.status == 200, stay
        year = local_now().year
        assert (stay["number"], stay["day"], stay["bed"], stay["ward"]) == (f"IP-{year}-0001", 1, "M1", "General Men")
        assert stay["attendant"] == {"name": "Sita", "relation": "Wife", "phone": "9800000000"}
        assert stay["events"][0]["text"] == "Admitted to M1, General Men · under Dr Rao · fever"
        assert stay["events"][0]["kind"] == "admitted" and stay["orders"] == []
        assert clinic.run(f"SELECT kind || ' ' || status FROM visits WHERE id = {stay['visitId']}") == "ip in_service"
        assert clinic.run(f"SELECT COUNT(*) FROM stay_beds WHERE admission_id = {stay['id']} AND to_at IS NULL") == "1"
        assert clinic.run(f"SELECT deposit_asked_paise FROM admissions WHERE id = {stay['id']}") == "500000"
        assert [e["payload"]["id"] for e in feed.settle() if e["kind"] == "admitted"] == [stay["id"]]
    finally:
        feed.close()
    r, body = admit(clinic, {**base, "bedId": m2, "confirm": True})
    assert (r.status, body["error"]) == (400, IN_BED)
    ravi = clinic.patient("Ravi", sex="male")
    r, body = admit(clinic, {**base, "patientId": ravi})
    assert (r.status, body["error"]) == (400, TAKEN)

    # The view: the Part's keys in order, those with nothing to say left out.
    r, view = get(clinic.server, f"/api/ward/stays/{stay['id']}", clinic.owner)
    assert r.status == 200, view
    assert list(view) == ["id", "visitId", "number", "patientId", "patientName", "patientCode", "ageSex", "phone",
                          "address", "allergies", "bedId", "bed", "ward", "consultantId", "consultant", "fromKind",
                          "reason", "attendant", "isMlc", "admittedAt", "admittedBy", "day", "checklist",
                          "consentsOwed", "bill", "estimatePaise", "events", "orders"]
    assert view["ageSex"] == "40 F" and view["checklist"][0] == {"item": "Doctor says fit to go", "done": False}
    assert get(clinic.server, "/api/ward/stays/x", clinic.owner)[0].status == 400
    assert get(clinic.server, "/api/ward/stays/999999", clinic.owner)[0].status == 404

    # The documents, each print one access entry.
    before = int(access(clinic, asha))
    r, body = pdf(clinic, f"/api/print/wristband/{stay['id']}.pdf")
    assert r.status == 200
    band = saved(tmp_path, f"wristband-{stay['number']}.pdf", body)
    assert "566.929 x 70.8661 pts" in info(band), "200 × 25 mm"
    assert barcode(band, tmp_path) == stay["number"]
    assert "ALLERGIES" not in text(band)
    # Not yet discharged, the patient leaves at the minute the form is printed.
    before_print = local_now()
    r, body = pdf(clinic, f"/api/print/against-advice/{stay['id']}.pdf")
    after_print = local_now()
    assert r.status == 200
    sheet = text(saved(tmp_path, "aama.pdf", body))
    assert f"{after_print.day} {after_print.strftime('%b')} {after_print.year}" in sheet
    assert any(as_printed(t) in sheet for t in (before_print, after_print)), sheet
    r, form = get(clinic.server, f"/api/ward/stays/{stay['id']}/form", clinic.owner)
    assert r.status == 200, form
    assert list(form) == ["stay", "letterhead", "creditLine", "settings", "bedRatePaise", "nursingRatePaise",
                          "consent"]
    assert (form["consent"]["kind"], form["consent"]["status"]) == ("general", "owed")
    assert form["consent"]["body"].startswith("I agree to Asha being admitted")
    assert form["stay"]["number"] == stay["number"] and form["settings"]["bedDay"] == "midnight"
    clinic.run(f"DELETE FROM letterheads WHERE {own(clinic)} RETURNING id")
    r, body = get(clinic.server, f"/api/ward/stays/{stay['id']}/form", clinic.owner)
    assert r.status == 404, body
    assert int(access(clinic, asha)) == before + 3

    # Outside the patient's care (the stay ended long ago), all four routes refuse.
    clinic.run(f"UPDATE admissions SET discharged_at = '2025-01-02 10:00:00' WHERE id = {stay['id']} RETURNING 1")
    clinic.run(f"UPDATE visits SET token_date = '2025-01-01' WHERE patient_id = {asha} RETURNING 1")
    _, nurse = clinic.person("Nurse Mary", {"care.ward": "all", "patients.read": "care"}, role="nurse")
    for path in (f"/api/ward/stays/{stay['id']}", f"/api/ward/stays/{stay['id']}/form",
                 f"/api/print/wristband/{stay['id']}.pdf", f"/api/print/against-advice/{stay['id']}.pdf"):
        r, body = pdf(clinic, path, nurse)
        assert r.status == 403, (path, body)
        assert b"This patient is not in your care." in body, path
    assert int(access(clinic, asha)) == before + 3
