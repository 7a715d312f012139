"""Radiology studies end to end on both editions: born with their bill lines, released by payment and
cancelled by a full refund; the worklist; the take-in under the pregnancy and PC&PNDT rules; the taken step;
plain files of a study."""
import datetime
import os
import threading

import pytest

from helpers import KOLKATA, form, get, imaging_item, own, post, radiology_person, refuse_studies, stored, study, utc
from helpers import priced_clinic as clinic  # noqa: F401  (the fixture)

MOVED = {"error": "that study is not at that step any more — the worklist has moved on"}


def take_in(clinic, sid, token, pregnant="", agreed=False):
    return post(clinic.server, f"/api/radiology/{sid}/take-in", {"pregnant": pregnant, "doctorAgreed": agreed}, token)


def studies_of(clinic, visit):
    return clinic.run(f"SELECT string_agg(modality || ':' || reporting || ':' || status || ':' || COALESCE(ordered_by, 0), ',')"
                      f" FROM (SELECT * FROM radiology_studies WHERE {own(clinic)} AND visit_id = {visit} ORDER BY id) s"
                      if clinic.clinic_id else
                      f"SELECT group_concat(modality || ':' || reporting || ':' || status || ':' || COALESCE(ordered_by, 0), ',')"
                      f" FROM (SELECT * FROM radiology_studies WHERE visit_id = {visit} ORDER BY id)")


def bill(clinic, token, patient, visit, *items):
    return post(clinic.server, "/api/billing/invoices",
                {"patientId": patient, "visitId": visit, "lines": [{"rateItemId": i} for i in items]}, token)


def test_billing_queues_studies_that_payment_releases_and_a_full_refund_cancels(clinic, listen):
    usg = imaging_item(clinic, "IMG-USG", "usg", "ordering")
    xray = imaging_item(clinic, "IMG-XR", "xray", "ordering")
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    desk, desk_token = clinic.person("Asha", {"money.reception": "all", "patients.read": "all"}, role="receptionist")
    patient = clinic.patient("Meena Iyer", sex="female", age_years=30)
    visit = clinic.insert("visits", patient_id=patient, token_date=datetime.date.today().isoformat(), doctor_id=doctor)

    r, b = bill(clinic, desk_token, patient, visit, usg, xray, clinic.ids["LAB-CBC"])
    assert r.status == 200, b
    # The ultrasound is a radiologist's whatever the item says; a receptionist's order is the visit doctor's.
    assert studies_of(clinic, visit) == f"usg:radiologist:pending_payment:{doctor},xray:ordering:pending_payment:{doctor}"

    feed = listen(clinic.server, clinic.owner)
    r, body = post(clinic.server, f"/api/billing/invoices/{b['id']}/pay", {}, clinic.owner)
    assert r.status == 200, body
    released = [e for e in feed.of("orders_released", 2) if e["topic"] == "lab" and e["payload"]["count"] == 2]
    assert [e["payload"] for e in released] == [{"count": 2, "invoiceId": b["id"]}]
    assert clinic.run(f"SELECT COUNT(*) FROM radiology_studies WHERE {own(clinic)} AND visit_id = {visit} "
                      "AND status = 'waiting' AND released_at IS NOT NULL") == "2"

    # The X-ray is in the room; refunding both lines in full takes only the waiting scan off the worklist.
    clinic.run(f"UPDATE radiology_studies SET status = 'in_room' WHERE {own(clinic)} AND modality = 'xray' RETURNING id")
    clinic.run(f"UPDATE staff SET discount_cap_percent = 100 WHERE {own(clinic)} AND role = 'owner' RETURNING id")
    lines = [{"itemId": i["id"], "amountPaise": i["amountPaise"]} for i in b["items"] if i["rateItemId"] in (usg, xray)]
    r, body = post(clinic.server, f"/api/billing/invoices/{b['id']}/refund",
                   {"lines": lines, "reason": "mistake", "mode": "cash"}, clinic.owner)
    assert r.status == 200, body
    assert studies_of(clinic, visit) == f"usg:radiologist:cancelled:{doctor},xray:ordering:in_room:{doctor}"

    # A study that cannot be written takes its bill with it.
    refuse_studies(clinic)
    bills = clinic.run(f"SELECT COUNT(*) FROM invoices WHERE {own(clinic)}")
    r, body = bill(clinic, clinic.owner, patient, visit, xray)
    assert r.status == 500, body
    assert clinic.run(f"SELECT COUNT(*) FROM invoices WHERE {own(clinic)}") == bills
    # No modality, no study.
    r, body = bill(clinic, clinic.owner, patient, visit, clinic.ids["LAB-CBC"])
    assert r.status == 200, body


def woman(clinic, age=30, sex="female"):
    p = clinic.patient("Meena Iyer", sex=sex, age_years=age)
    return p, clinic.visit(p, datetime.date.today().isoformat())


def test_take_in_asks_the_pregnancy_question_and_keeps_the_pcpndt_rules(clinic):
    _, radiographer = radiology_person(clinic, "Ravi")
    _, unlisted = radiology_person(clinic, "Dr Sen", reports=True)
    _, listed = radiology_person(clinic, "Dr Ray", reports=True, listed=True)
    sonologist = int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} AND name = 'Dr Ray'"))
    cases = [
        # (modality, who, answer, agreed, age, sex, status, error)
        ("usg", radiographer, "no", False, 30, "female", 400, "an ultrasound is done by a doctor who reports scans"),
        ("xray", radiographer, "", False, 30, "female", 400, "ask first: could she be pregnant?"),
        ("xray", radiographer, "perhaps", False, 30, "female", 400, "ask first: could she be pregnant?"),
        ("usg", unlisted, "yes", False, 30, "female", 400,
         "only a doctor listed on the centre's PCPNDT registration may scan a pregnant woman"),
        ("xray", radiographer, "unsure", False, 30, "female", 400,
         "she may be pregnant: ask the ordering doctor before taking the X-ray"),
        ("xray", radiographer, "unsure", True, 30, "female", 200, "unsure"),
        ("usg", unlisted, "no", False, 30, "female", 200, "no"),
        ("xray", radiographer, "yes", False, 51, "female", 200, ""),
        ("xray", radiographer, "yes", False, 11, "female", 200, ""),
        ("usg", unlisted, "yes", False, 30, "male", 200, ""),
        ("xray", radiographer, "", False, None, "female", 400, "ask first: could she be pregnant?"),
    ]
    for modality, who, answer, agreed, age, sex, status, said in cases:
        p, v = woman(clinic, age, sex)
        sid = study(clinic, p, v, modality)
        r, body = take_in(clinic, sid, who, answer, agreed)
        case = (modality, answer, agreed, age, sex)
        if status == 400:
            assert (r.status, body) == (400, {"error": said}), case
            assert clinic.run(f"SELECT status FROM radiology_studies WHERE id = {sid}") == "waiting", case
        else:
            assert (r.status, body["status"], body["pregnant"], body["files"]) == (200, "in_room", said, []), case
            assert body["takenBy"] and body["takenAt"], case

    # A listed sonologist without Form F: refused, the answer kept, the worklist shows the form is needed.
    p, v = woman(clinic)
    sid = study(clinic, p, v, "usg")
    r, body = take_in(clinic, sid, listed, "yes")
    assert (r.status, body) == (400, {"error": "Form F must be complete before this scan starts"})
    r, worklist = get(clinic.server, "/api/radiology", listed)
    mine = next(s for s in worklist["studies"] if s["id"] == sid)
    assert (mine["status"], mine["pregnant"], mine["needsFormF"], "formF" in mine) == ("waiting", "yes", True, False)
    clinic.insert("form_f", number="F-2026-0001", study_id=sid, patient_id=p, relative_name="Ravi", address="Town",
                  mobile="9845012345", referred_by="Dr Rao", children="One son, 4", lmp="2026-01-10",
                  indication="Dating", sonologist_id=sonologist)
    r, body = take_in(clinic, sid, listed, "yes")
    assert (r.status, body["status"], body["formF"], body["needsFormF"]) == (200, "in_room", "F-2026-0001", False)
    # Not waiting any more.
    r, body = take_in(clinic, sid, listed, "yes")
    assert (r.status, body) == (400, MOVED)


def test_two_take_ins_at_once_take_the_study_in_once(clinic):
    _, radiographer = radiology_person(clinic, "Ravi")
    p, v = woman(clinic, sex="male")
    for _ in range(3):
        sid = study(clinic, p, v)
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(take_in(clinic, sid, radiographer)))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted((r.status, body if r.status == 400 else body["status"]) for r, body in answers) == [
            (200, "in_room"), (400, MOVED)]


def test_taken_ends_an_x_ray_by_who_reads_it_and_nothing_else(clinic):
    _, radiographer = radiology_person(clinic, "Ravi")
    p, v = woman(clinic, sex="male")
    cases = [("xray", "radiologist", "in_room", 200, "to_report"), ("xray", "ordering", "in_room", 200, "done"),
             ("usg", "radiologist", "in_room", 400, None), ("xray", "radiologist", "waiting", 400, None)]
    for modality, reporting, status, code, after in cases:
        sid = study(clinic, p, v, modality, status, reporting=reporting)
        r, body = post(clinic.server, f"/api/radiology/{sid}/taken", None, radiographer)
        assert (r.status, body["status"] if code == 200 else body) == (code, after or MOVED), (modality, status)
    r, body = post(clinic.server, "/api/radiology/9999/taken", None, radiographer)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    r, body = post(clinic.server, "/api/radiology/abc/taken", None, radiographer)
    assert (r.status, body) == (400, {"error": "That study could not be identified."})


def test_the_worklist_keeps_todays_finished_studies_and_counts_the_wait(clinic):
    ravi, token = radiology_person(clinic, "Ravi")
    p, v = woman(clinic, sex="male")
    midnight = datetime.datetime.now(KOLKATA).replace(hour=0, minute=0, second=0, microsecond=0)
    yesterday = study(clinic, p, v, status="reported", reported_at=stored(midnight - datetime.timedelta(hours=1)))
    today = study(clinic, p, v, status="done", taken_at=utc(0))
    waiting = study(clinic, p, v)
    in_room = study(clinic, p, v, status="in_room", taken_by=ravi, taken_at="2026-03-05 08:37:00")
    cancelled = study(clinic, p, v, status="cancelled")
    r, body = get(clinic.server, "/api/radiology", token)
    assert r.status == 200, body
    shown = {s["id"]: s for s in body["studies"]}
    assert yesterday not in shown and cancelled not in shown and {today, waiting, in_room} <= set(shown)
    assert (shown[waiting]["waitingMinutes"], shown[in_room]["waitingMinutes"], shown[today]["waitingMinutes"]) == (7, 0, 0)
    assert (shown[in_room]["takenAt"], shown[in_room]["takenBy"], shown[in_room]["accession"]) == (
        "5 Mar, 2:07 PM", "Ravi", f"RAD-{in_room}")
    assert all(s["files"] == [] for s in body["studies"])

    # One study: its clinical note from the visit's first consultation, and the view logged.
    clinic.insert("consultations", visit_id=v, doctor_id=ravi, complaint="cough", diagnosis="bronchitis")
    clinic.insert("consultations", visit_id=v, doctor_id=ravi, complaint="later", diagnosis="")
    r, one = get(clinic.server, f"/api/radiology/{waiting}", token)
    assert (r.status, one["clinical"], one["ageSex"], one["files"]) == (200, "cough. bronchitis", "30 M", [])
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {p} AND action = 'view' "
                      "AND context = 'Radiology study'") == "1"
    assert get(clinic.server, "/api/radiology/9999", token)[0].status == 404


def attach(clinic, sid, token, files):
    body, kind = form(files)
    return post(clinic.server, f"/api/radiology/{sid}/images", body, token, {"Content-Type": kind})


def test_plain_files_of_a_study(clinic):
    _, token = radiology_person(clinic, "Ravi")
    p, v = woman(clinic, sex="male")
    sid = study(clinic, p, v, status="reported")
    r, body = attach(clinic, sid, token, [("file", "x.gif", b"GIF89a")])
    assert (r.status, body) == (400, {"error": "a report must be a PDF or an image: .gif"})
    r, body = attach(clinic, sid, token, [("other", "a.pdf", b"%PDF-1.4 a")])
    assert (r.status, body) == (400, {"error": "Choose an image or PDF to attach."})
    first, second = b"%PDF-1.4 first", b"\x89PNG\r\n\x1a\n second"
    for name, data in (("chest.pdf", first), ("../lateral.png", second)):
        r, body = attach(clinic, sid, token, [("file", name, data)])
        assert (r.status, body) == (200, {"ok": True})
    for n, expected, kind in (("0", first, "application/pdf"), ("abc", first, "application/pdf"),
                              ("1", first, "application/pdf"), ("2", second, "image/png")):
        r, data = clinic.server.request("GET", f"/api/radiology/{sid}/images/{n}",
                                        headers={"Cookie": "sorvantile_session=" + token})
        assert (r.status, data, r.getheader("Content-Type"), r.getheader("Cache-Control")) == (
            200, expected, kind, "private, no-store"), n
    r, _ = clinic.server.request("GET", f"/api/radiology/{sid}/images/3", headers={"Cookie": "sorvantile_session=" + token})
    assert r.status == 404
    r, one = get(clinic.server, f"/api/radiology/{sid}", token)
    assert [(f["number"], f["name"], f["by"]) for f in one["files"]] == [(1, "chest.pdf", "Ravi"), (2, "lateral.png", "Ravi")]
    assert attach(clinic, 9999, token, [("file", "a.pdf", b"%PDF-1.4 a")])[0].status == 404


def test_bodies_that_cannot_be_taken(clinic):
    _, token = radiology_person(clinic, "Dr Ray", reports=True)
    p, v = woman(clinic, sex="male")
    sid = study(clinic, p, v)
    for path, said in ((f"/api/radiology/{sid}/take-in", "That could not be read."),
                       (f"/api/radiology/{sid}/report", "That report could not be read."),
                       ("/api/radiology/templates", "That template could not be read.")):
        for body in ("{", "[1, 2]", '{"pregnant": 7, "findings": 7, "name": 7}'):
            r, answer = post(clinic.server, path, body, token)
            assert (r.status, answer) == (400, {"error": said}), (path, body)
    # A file past the store's limit, and a body past the route's cut, keep nothing.
    r, body = attach(clinic, sid, token, [("file", "big.pdf", b"%PDF-1.4" + b"0" * 26_214_400)])
    assert (r.status, body) == (400, {"error": "that file is too large — keep reports under 25 MB"})
    r, body = attach(clinic, sid, token, [("file", "huge.pdf", b"%PDF-1.4" + b"0" * (27 << 20))])
    assert (r.status, body) == (400, {"error": "Choose an image or PDF to attach."})
    assert clinic.run(f"SELECT COUNT(*) FROM radiology_files WHERE study_id = {sid}") == "0"
    folder = os.path.join(clinic.server.data, "lab-reports")
    assert [f for f in (os.listdir(folder) if os.path.isdir(folder) else []) if f.startswith(f"study-{sid}-")] == []
    assert get(clinic.server, "/api/health")[0].status == 200
