"""The prescription of a visit end to end on both editions (on SQLite with the clock set to 5 March 2024):
the document the web client prints, with its patient line, vitals, tests and date, and the saved copies kept as
numbered PDFs, read back by number, each checked against its stored SHA-256; what they show as pdftotext reads
it; long medicine names on the A5 sheet cut at 60 characters with nothing printed over anything else; the care
check on both; and a stored path that leads out of the uploads folder."""
import hashlib
import json
import os
import subprocess
import threading

import pytest

from helpers import clinic_of, clock_from, faked, get, kolkata_today, pages, post, seen_visit

NO_COPY = {"error": "No prescription is saved for that visit."}


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    """The clinic with `printed`, the day its server prints on: 05 Mar 2024 on SQLite by libfaketime; the
    hosted server keeps the real clock, since PostgreSQL's own clock judges its sessions."""
    if request.param == "postgres":
        c = clinic_of(request)
        c.printed = kolkata_today().strftime("%d %b %Y")
        return c
    clock_from(clock_file, "2024-03-05 10:00:00")
    c = clinic_of(request, faked(clock_file))
    c.printed = "05 Mar 2024"
    return c


def pdf(clinic, path, token=None):
    r, data = clinic.server.request("GET", path, headers={"Cookie": "sorvantile_session=" + (token or clinic.owner)})
    return r, data


def text_of(data):
    return subprocess.run(["pdftotext", "-", "-"], input=data, capture_output=True, check=True).stdout.decode()


def test_the_prescription_document(clinic):
    s, owner = clinic.server, clinic.owner
    patient, visit, rao = seen_visit(clinic)
    r, doc = get(s, f"/api/visits/{visit}/prescription?letterhead=x", owner)
    assert r.status == 200, doc
    assert {k: doc[k] for k in ("patientId", "patientName", "ageSex", "token", "date", "diagnosis", "icdCode", "advice",
                                "reviewOn", "vitals", "investigationsHere", "advisedOutside")} == {
        "patientId": patient, "patientName": "Meena Iyer", "ageSex": "34 F", "token": "T-007", "date": clinic.printed,
        "diagnosis": "Fever", "icdCode": "R50.9", "advice": "Plenty of fluids", "reviewOn": "2024-03-12",
        "vitals": "BP 120/80 · Pulse 72 · Temp 98.6°F", "investigationsHere": ["CBC"],
        "advisedOutside": ["Chest X-ray"]}
    assert [(p["drug"], p["days"]) for p in doc["prescription"]] == [("Paracetamol", 3), ("ORS", 0)]
    assert (doc["doctor"]["id"], doc["doctor"]["name"]) == (rao, "Dr Rao")
    assert doc["letterhead"]["name"] == "Default" and doc["creditLine"]
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {patient} AND action = 'print' "
                      "AND context = 'Prescription'") == "1"
    # The doctor as stored, not an empty record with their name.
    clinic.run(f"UPDATE staff SET practises = 1 WHERE id = {rao} RETURNING id")
    r, doc = get(s, f"/api/visits/{visit}/prescription", owner)
    assert r.status == 200, doc
    assert {k: doc["doctor"][k] for k in ("role", "active", "practises")} == {
        "role": "doctor", "active": True, "practises": True}

    for sex, age, want in [("female", None, "female"), ("", 34, "34 ")]:
        other = clinic.insert("visits", patient_id=clinic.patient("Kiran", sex=sex, age_years=age),
                              token_date="2024-03-05")
        r, body = get(s, f"/api/visits/{other}/prescription", owner)
        assert (r.status, body["ageSex"], body["prescription"], "vitals" in body) == (200, want, [], False)

    for path, status, text in [("/api/visits/999999/prescription", 404, "That record no longer exists."),
                               ("/api/visits/v1/prescription", 400, "That visit could not be identified.")]:
        r, body = get(s, path, owner)
        assert (r.status, body) == (status, {"error": text})

    _, outsider = clinic.person("Dr Sen", {"patients.read": "care", "care.patients": "all"})
    r, body = get(s, f"/api/visits/{visit}/prescription", outsider)
    assert r.status == 403 and body["error"].startswith("This patient is not in your care. "), body


def test_saved_copies(clinic):
    s, owner = clinic.server, clinic.owner
    patient, visit, _ = seen_visit(clinic)
    save = f"/api/visits/{visit}/prescription/save"
    saved = f"/api/visits/{visit}/prescription/saved"
    r, body = pdf(clinic, saved)
    assert (r.status, json.loads(body)) == (404, NO_COPY)

    r, first = post(s, save, {"diagnosis": True, "vitals": True, "tests": True, "outside": True}, owner)
    assert r.status == 200, first
    code = clinic.run(f"SELECT code FROM patients WHERE id = {patient}")
    assert first == {"number": 1, "name": f"prescription-{code}-{clinic.printed.replace(' ', '-')}.pdf"}
    r, second = post(s, save, {}, owner)
    assert (r.status, second["number"]) == (200, 2)

    hashes = [clinic.run(f"SELECT content_hash FROM prescription_files WHERE visit_id = {visit} ORDER BY id "
                         f"LIMIT 1 OFFSET {n}") for n in range(2)]
    copies = {}
    for path, n in [(saved, 2), (saved + "/1", 1), (saved + "/2", 2), (saved + "/0002", 2)]:
        r, data = pdf(clinic, path)
        assert r.status == 200, data
        assert (r.getheader("Content-Type"), r.getheader("Content-Disposition"), r.getheader("Cache-Control")) == (
            "application/pdf", 'inline; filename="prescription.pdf"', "no-store")
        assert int(r.getheader("Content-Length")) == len(data)
        assert hashlib.sha256(data).hexdigest() == hashes[n - 1], path
        copies[n] = text_of(data)
    assert "Fever (R50.9)" in copies[1] and "Paracetamol 650 mg" in copies[1] and "CBC" in copies[1]
    assert "BP 120/80" in copies[1] and "Chest X-ray" in copies[1] and "Tue 12 Mar 2024" in copies[1]
    assert "Fever" not in copies[2] and "BP 120/80" not in copies[2] and "Chest X-ray" not in copies[2]
    assert "Paracetamol 650 mg" in copies[2] and "Plenty of fluids" in copies[2]
    for n in ("0", "-1", "abc", "3"):
        r, data = pdf(clinic, f"{saved}/{n}")
        assert (r.status, json.loads(data)) == (404, NO_COPY), n
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {patient} AND action = 'view' "
                      "AND context = 'Saved prescription'") == "4"
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {patient} AND action = 'print' "
                      "AND context = 'Prescription saved as PDF'") == "2"

    # Saved at once, each copy takes a number of its own.
    answers = []
    start = threading.Barrier(4)

    def at_once():
        start.wait()
        answers.append(post(s, save, {"diagnosis": True}, owner))

    threads = [threading.Thread(target=at_once) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(b["number"] for _, b in answers) == [3, 4, 5, 6], [b for _, b in answers]

    for body, status, text in [("{", 400, "That could not be read."), ({}, 404, "That record no longer exists.")]:
        r, answer = post(s, "/api/visits/999999/prescription/save" if status == 404 else save, body, owner)
        assert (r.status, answer) == (status, {"error": text})
    r, answer = post(s, "/api/visits/v1/prescription/save", {}, owner)
    assert (r.status, answer) == (400, {"error": "That visit could not be identified."})

    _, outsider = clinic.person("Dr Sen", {"patients.read": "care", "care.patients": "all"})
    for r, answer in [post(s, save, {}, outsider), get(s, saved, outsider)]:
        assert r.status == 403 and answer["error"].startswith("This patient is not in your care. "), answer
    assert clinic.run(f"SELECT COUNT(*) FROM prescription_files WHERE visit_id = {visit}") == "6"


def test_a_stored_path_outside_the_uploads_folder_is_not_served(clinic):
    s, owner = clinic.server, clinic.owner
    _, visit, _ = seen_visit(clinic)
    assert post(s, f"/api/visits/{visit}/prescription/save", {}, owner)[0].status == 200
    folder = os.path.join(s.data, "lab-reports")
    stored = clinic.run(f"SELECT stored_path FROM prescription_files WHERE visit_id = {visit}")
    assert os.path.dirname(stored) == folder and os.path.isfile(stored)

    with open(stored, "rb") as f:
        whole = f.read()
    os.makedirs(os.path.join(s.data, "lab-reports2"))
    beside = os.path.join(s.data, "lab-reports2", "copy.pdf")
    outside = os.path.join(s.data, "secret.pdf")
    for path in (beside, outside):
        with open(path, "wb") as f:
            f.write(whole)
    link = os.path.join(folder, "rx-visit-link.pdf")
    os.symlink(outside, link)
    for path in (link, beside, os.path.join(folder, "..", "secret.pdf")):
        clinic.run(f"UPDATE prescription_files SET stored_path = '{path}' WHERE visit_id = {visit} RETURNING id")
        r, data = pdf(clinic, f"/api/visits/{visit}/prescription/saved")
        assert (r.status, json.loads(data)) == (404, NO_COPY), path


def test_long_medicine_names_on_the_a5_sheet(clinic, tmp_path):
    s, owner = clinic.server, clinic.owner
    _, visit, _ = seen_visit(clinic)
    assert clinic.run("SELECT paper FROM letterheads WHERE is_default = 1") == "A5"
    cut = "Amoxicillin 875 mg and Potassium Clavulanate 125 mg tablet twice daily, x 7"
    whole = "Pantoprazole 40 mg gastro-resistant tablets before breakfast"
    assert (len(cut), len(whole), cut[58]) == (75, 60, " ")
    clinic.run(f"DELETE FROM prescriptions WHERE visit_id = {visit}")
    clinic.insert("prescriptions", visit_id=visit, drug=cut, days=5, sort_order=1)
    clinic.insert("prescriptions", visit_id=visit, drug=whole, days=14, sort_order=2)
    r, _ = post(s, f"/api/visits/{visit}/prescription/save", {}, owner)
    assert r.status == 200
    r, data = pdf(clinic, f"/api/visits/{visit}/prescription/saved")
    assert r.status == 200
    words = " ".join(text_of(data).split())
    # The cut ends in a space, which goes before the "…".
    assert cut[:58] + "…" in words and cut[:59] + "…" not in words, words
    assert whole in words and "5 days" in words and "14 days" in words, words

    path = tmp_path / "rx.pdf"
    path.write_bytes(data)
    for width, height, boxes in pages(path):
        for i, (word, x0, y0, x1, y1) in enumerate(boxes):
            assert 0 <= x0 and x1 <= width, word
            for other, a0, b0, a1, b1 in boxes[i + 1:]:
                apart = x1 <= a0 + 0.5 or a1 <= x0 + 0.5 or y1 <= b0 + 0.5 or b1 <= y0 + 0.5
                assert apart, (word, other)
