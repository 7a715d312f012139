"""The consents of a stay end to end on both editions, the server's clock at 10:20 in Kolkata: the general consent
made once by the first read of an open stay, making consents (a table of refusals with nothing written), the words
frozen from the clinic's wordings, adding the signed page as a browser sends it (a table of refused pages with no
file kept), voiding, two signings at once, the document and its first print, the admission and against-advice
forms, and another clinic's consents."""
import datetime
import glob
import hashlib
import os
import threading

import pytest
import requests

from helpers import get, own, post
from inpatient_ward import admit, open_ward, utc

GENERAL = "General consent to admission and treatment"
PROCEDURE = "Consent to a procedure or surgery"
TAKEN = "this stay already has that consent"
SIGNED = "that consent is already signed"
VOID = "that consent is void"
KIND = "choose what the consent is for"
DETAILS = "say what is to be done, and its risks"
DOCTOR = "choose the doctor explaining it"
RELATIVE = "a relative signing says who they are and their relation"
DATE = "the date it was signed is a date, like 2026-10-11, and not later than today"
WORDING_KIND = "that wording is for a consent the clinic words itself"
PNG = b"\x89PNG\r\n\x1a\n" + os.urandom(2048)
PDF = b"%PDF-1.4\n" + os.urandom(512) + b"\n%%EOF\n"


@pytest.fixture(params=["sqlite", "postgres"])
def ward(request, clock_file):
    """The inpatient ward (inpatient_ward.py): Ravi in M1 under Dr Rao, Nurse Mary on the ward."""
    return open_ward(request, clock_file, {"care.ward": "all"})


def path(c, tail="", stay=None):
    return f"/api/ward/stays/{stay or c.stay['id']}/consents{tail}"


def listed(c, stay=None, token=None):
    r, body = get(c.server, path(c, stay=stay), token or c.nurse)
    assert r.status == 200, body
    return body


def make(c, body, stay=None, token=None):
    return post(c.server, path(c, stay=stay), body, token or c.nurse)


def made(c, body, stay=None):
    r, consent = make(c, body, stay)
    assert r.status == 200, consent
    return consent


def url(c, tail):
    return f"http://{c.server.host}:{c.server.port}{tail}"


def headers(token):
    # An address of its own per request, as helpers.post does, for the hosted edition's limits.
    return {"Cookie": "sorvantile_session=" + token, "X-Forwarded-For": f"2001:db8::{os.urandom(2).hex()}"}


def sign(c, cid, fields, file=None, token=None):
    """POSTs the signed page as a browser's form; `file` is (name, bytes)."""
    parts = {name: (None, value) for name, value in fields.items()}
    if file:
        parts["file"] = file
    r = requests.post(url(c, path(c, f"/{cid}/signed")), files=parts, headers=headers(token or c.nurse), timeout=120)
    return r.status_code, r.json()


def page(c, cid, token=None):
    return requests.get(url(c, path(c, f"/{cid}/page")), headers=headers(token or c.nurse), timeout=30)


def stored(c, cid):
    return glob.glob(os.path.join(c.server.data, "lab-reports", f"consent-{cid}-*"))


def events(c, stay=None):
    return c.run(f"SELECT COUNT(*) FROM stay_events WHERE admission_id = {stay or c.stay['id']} AND kind = 'consent'")


def last_event(c):
    return c.run(f"SELECT text FROM stay_events WHERE admission_id = {c.stay['id']} AND kind = 'consent' "
                 f"ORDER BY id DESC LIMIT 1")


def procedure(c, **extra):
    return {"kind": "procedure", "details": "Appendicectomy; bleeding, infection", "doctorId": c.doctor, **extra}


def today(c):
    return c.today.strftime("%Y-%m-%d")


def test_the_general_consent_is_made_once(ward):
    c = ward
    c.run(f"UPDATE patients SET language = 'ta' WHERE id = {c.stay['patientId']} RETURNING 1")
    assert post(c.server, "/api/consents/wording", {"kind": "general", "language": "ta",
                                                     "wording": " {patient} ஒப்புக்கொள்கிறேன் "}, c.owner)[0].status == 200
    body = listed(c)
    assert (body["owed"], body["language"], [k["kind"] for k in body["kinds"]]) == \
        (1, "ta", ["general", "procedure", "anaesthesia", "blood", "high_risk", "refusal", "against_advice"])
    [general] = body["consents"]
    assert {k: general[k] for k in ("kind", "title", "language", "signer", "signerName", "status", "bodyLocal")} == \
        {"kind": "general", "title": GENERAL, "language": "ta", "signer": "patient", "signerName": "Ravi",
         "status": "owed", "bodyLocal": "Ravi ஒப்புக்கொள்கிறேன்"}
    assert general["body"].startswith("I agree to Ravi being admitted")
    assert "signerRelation" not in general and "printedAt" not in general
    assert last_event(c) == "General consent to admission and treatment made, to sign"
    assert listed(c)["consents"] == [general]
    assert c.run(f"SELECT context FROM record_access WHERE patient_id = {c.stay['patientId']} "
                 f"ORDER BY id DESC LIMIT 1") == "Consents " + c.stay["number"]
    r, view = get(c.server, f"/api/ward/stays/{c.stay['id']}", c.nurse)
    assert view["consentsOwed"] == 1

    # A closed stay's first read makes none; reopened, two first reads at once make one.
    other = admit(c, c.beds[1], "Gopal")["id"]
    c.run(f"UPDATE admissions SET discharged_at = '{utc(c.today)}' WHERE id = {other} RETURNING 1")
    assert listed(c, other)["consents"] == [] and events(c, other) == "0"
    c.run(f"UPDATE admissions SET discharged_at = NULL WHERE id = {other} RETURNING 1")
    answers = []
    readers = [threading.Thread(target=lambda: answers.append(get(c.server, path(c, stay=other), c.nurse)))
               for _ in range(2)]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    assert [r.status for r, _ in answers] == [200, 200], answers
    assert c.run(f"SELECT COUNT(*) FROM consents WHERE admission_id = {other}") == "1"
    assert events(c, other) == "1"

    # Once voided the list makes no other; one by hand, and a second by hand is refused.
    r, voided = post(c.server, path(c, f"/{general['id']}/void"), {"reason": " wrong bed "}, c.nurse)
    assert (r.status, voided["status"], voided["voidReason"], voided["voidedBy"]) == (200, "void", "wrong bed",
                                                                                     "Nurse Mary")
    assert last_event(c) == "General consent to admission and treatment void · wrong bed"
    assert [x["status"] for x in listed(c)["consents"]] == ["void"]
    again = made(c, {"kind": "general"})
    assert (again["status"], again["language"] if "language" in again else "") == ("owed", "")
    r, body = make(c, {"kind": "general"})
    assert (r.status, body) == (409, {"error": TAKEN})
    assert listed(c)["owed"] == 1


def test_making_a_consent(ward):
    c = ward
    listed(c)
    refusals = [
        ({"kind": "procedure"}, DETAILS),
        ({"kind": "procedure", "details": "  "}, DETAILS),
        ({"kind": "procedure", "details": "Appendicectomy"}, DOCTOR),
        (procedure(c, doctorId=999999), DOCTOR),
        (procedure(c, language="en"), KIND),
        ({"kind": "other"}, KIND),
        ({"kind": ""}, KIND),
        (procedure(c, signer="relative", signerName="Sita"), RELATIVE),
        (procedure(c, signer="relative", signerRelation="Wife"), RELATIVE),
        ({"kind": "general"}, TAKEN),
    ]
    before = (c.run(f"SELECT COUNT(*) FROM consents WHERE {own(c)}"), events(c))
    for body, error in refusals:
        r, answer = make(c, body)
        assert (r.status, answer) == (409 if error == TAKEN else 400, {"error": error}), body
    for raw in ("{not json", '{"kind": 7}', '{"doctorId": "Rao"}'):
        r, answer = make(c, raw.encode())
        assert (r.status, answer) == (400, {"error": "That consent could not be read."}), raw
    assert (c.run(f"SELECT COUNT(*) FROM consents WHERE {own(c)}"), events(c)) == before

    # Any signer but a relative signs as the patient; no Tamil wording of the kind leaves no local words.
    consent = made(c, procedure(c, signer="spouse", signerName="Someone", signerRelation="Wife", language="ta"))
    assert {k: consent.get(k) for k in ("title", "signer", "signerName", "signerRelation", "language", "bodyLocal",
                                        "doctorId", "doctor", "createdBy")} == \
        {"title": PROCEDURE, "signer": "patient", "signerName": "Ravi", "signerRelation": None, "language": "ta",
         "bodyLocal": None, "doctorId": c.doctor, "doctor": "Dr Rao", "createdBy": "Nurse Mary"}
    assert consent["body"].startswith("Dr Rao has explained to me, in a language I understand, Appendicectomy; ")
    assert last_event(c) == "Consent to a procedure or surgery made, to sign"
    # A blank without a value (Ravi's age is not recorded) comes out empty.
    assert post(c.server, "/api/consents/wording", {"kind": "blood", "wording": "{patient}, {age}, on {date}: "
                                                    "{procedure}."}, c.owner)[0].status == 200
    blood = made(c, {"kind": "blood", "details": "2 units", "doctorId": c.doctor, "signer": "relative",
                     "signerName": " Sita ", "signerRelation": "Wife"})
    long_date = f"{c.today.day} {c.today.strftime('%B %Y')}"
    assert blood["body"] == f"Ravi, , on {long_date}: 2 units."
    assert (blood["signer"], blood["signerName"], blood["signerRelation"]) == ("relative", "Sita", "Wife")
    # The made consent keeps its words when the wording changes.
    assert post(c.server, "/api/consents/wording", {"kind": "blood", "wording": ""}, c.owner)[0].status == 200
    assert listed(c)["consents"][-1]["body"] == blood["body"]
    newer = made(c, {"kind": "blood", "details": "2 units", "doctorId": c.doctor})
    assert newer["body"].startswith("Dr Rao has explained to me why Ravi needs blood")


def test_adding_the_signed_page(ward):
    c = ward
    listed(c)
    consent = made(c, procedure(c))
    cid = consent["id"]
    fields = {"signedOn": today(c), "witness": "Nurse A"}
    tomorrow = (c.today + datetime.timedelta(days=1)).strftime("%Y-%m-%d")
    refusals = [
        ({**fields}, ("scan.gif", PNG), 400, "Add the signed page as a PDF, PNG or JPG."),
        ({**fields}, ("scan.png", b"GIF89a" + os.urandom(64)), 400, "Add the signed page as a PDF, PNG or JPG."),
        ({**fields}, None, 400, "add the signed page — a photograph or a scan"),
        ({**fields}, ("scan.png", b""), 400, "that file is empty"),
        ({**fields}, ("scan.png", PNG[:8] + b"\0" * (26214401 - 8)), 400,
         "that file is too large — keep reports under 25 MB"),
        ({**fields, "signedOn": tomorrow}, ("scan.png", PNG), 400, DATE),
        ({**fields, "signedOn": "11/10/2026"}, ("scan.png", PNG), 400, DATE),
        ({**fields, "witness": "  "}, ("scan.png", PNG), 400, "say who witnessed the signature"),
        ({**fields, "signer": "relative", "signerName": "Sita"}, ("scan.png", PNG), 400, RELATIVE),
    ]
    for form, file, status, error in refusals:
        assert sign(c, cid, form, file) == (status, {"error": error}), (form, file and file[0])
    assert stored(c, cid) == []
    r = requests.post(url(c, path(c, f"/{cid}/signed")), headers={**headers(c.nurse),
                      "Content-Type": "multipart/form-data; boundary=x"},
                      data=b"--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" +
                      b"\0" * 27262977, timeout=120)
    assert (r.status_code, r.json()) == (400, {"error": "That upload could not be read."})
    assert page(c, cid).json() == {"error": "No signed page is added to that consent."}
    assert page(c, cid).status_code == 404
    assert listed(c)["consents"][-1]["status"] == "owed"

    status, signed = sign(c, cid, fields, ("Consent scan.png", PNG))
    assert status == 200, signed
    assert {k: signed.get(k) for k in ("status", "signedOn", "witness", "recordedBy", "pageName", "signerName")} == \
        {"status": "signed", "signedOn": today(c), "witness": "Nurse A", "recordedBy": "Nurse Mary",
         "pageName": "Consent scan.png", "signerName": "Ravi"}
    assert last_event(c) == f"{PROCEDURE} signed by Ravi · witness Nurse A · page added"
    r = page(c, cid)
    assert (r.status_code, r.headers["Content-Type"], r.headers["Content-Disposition"]) == (200, "image/png", "inline")
    assert hashlib.sha256(r.content).hexdigest() == hashlib.sha256(PNG).hexdigest()
    assert c.run(f"SELECT content_hash FROM consents WHERE id = {cid}") == hashlib.sha256(PNG).hexdigest()
    assert c.run(f"SELECT context FROM record_access WHERE patient_id = {c.stay['patientId']} "
                 f"ORDER BY id DESC LIMIT 1") == "Signed consent " + c.stay["number"]
    assert sign(c, cid, fields, ("again.pdf", PDF)) == (409, {"error": SIGNED})
    assert post(c.server, path(c, f"/{cid}/void"), {"reason": "late"}, c.nurse)[1] == {"error": SIGNED}
    assert len(stored(c, cid)) == 1

    # A relative signs with their relation in the log; a void consent takes no page and no second void.
    relative = made(c, {"kind": "blood", "details": "2 units", "doctorId": c.doctor})
    status, body = sign(c, relative["id"], {**fields, "signer": "relative", "signerName": "Sita",
                                            "signerRelation": "WIFE"}, ("page.pdf", PDF))
    assert (status, body["signer"], body["signerRelation"]) == (200, "relative", "WIFE"), body
    assert last_event(c) == "Consent to blood transfusion signed by Sita (wife) · witness Nurse A · page added"
    assert page(c, relative["id"]).headers["Content-Type"] == "application/pdf"
    voided = made(c, {"kind": "refusal", "details": "Surgery", "doctorId": c.doctor})
    r, body = post(c.server, path(c, f"/{voided['id']}/void"), {"reason": "  "}, c.nurse)
    assert (r.status, body) == (400, {"error": "say why the consent is void"})
    assert post(c.server, path(c, f"/{voided['id']}/void"), {"reason": "not needed"}, c.nurse)[0].status == 200
    before = events(c)
    assert post(c.server, path(c, f"/{voided['id']}/void"), {"reason": "again"}, c.nurse)[1] == {"error": VOID}
    assert sign(c, voided["id"], fields, ("p.png", PNG)) == (409, {"error": VOID})
    assert events(c) == before and stored(c, voided["id"]) == []

    # Two signings at once: one signs, the other is refused and its page removed.
    twice = made(c, {"kind": "anaesthesia", "details": "Spinal", "doctorId": c.doctor})
    answers = []
    signers = [threading.Thread(target=lambda: answers.append(sign(c, twice["id"], fields, ("p.png", PNG))))
               for _ in range(2)]
    for t in signers:
        t.start()
    for t in signers:
        t.join()
    assert sorted(s for s, _ in answers) == [200, 409], answers
    assert len(stored(c, twice["id"])) == 1
    assert c.run(f"SELECT COUNT(*) FROM stay_events WHERE admission_id = {c.stay['id']} "
                 f"AND text LIKE 'Consent to anaesthesia signed%'") == "1"


def test_wordings_documents_and_the_forms(ward):
    c = ward
    r, body = get(c.server, "/api/consents/wording", c.owner)
    assert r.status == 200, body
    assert (sorted(body["wording"]), body["languages"], len(body["kinds"])) == \
        (["anaesthesia", "blood", "general", "high_risk", "procedure", "refusal"], ["ta", "te", "kn", "hi", "ml"], 7)
    assert body["wording"]["general"] == {"english": body["defaults"]["general"], "local": {}}
    assert get(c.server, "/api/consents/wording", c.nurse)[0].status == 403
    for wording, error in (({"kind": "against_advice", "wording": "x"}, WORDING_KIND),
                           ({"kind": "general", "language": "fr", "wording": "x"}, WORDING_KIND),
                           ({"kind": "general", "wording": "{patient} in {ward}"},
                            "the wording uses a blank the app does not know: {ward}")):
        r, answer = post(c.server, "/api/consents/wording", wording, c.owner)
        assert (r.status, answer) == (400, {"error": error}), wording
    assert post(c.server, "/api/consents/wording", b"[1]", c.owner)[1] == {"error": "That wording could not be read."}

    # The clinic's English is used for new consents; an empty one brings the default back, old ones keep theirs.
    assert post(c.server, "/api/consents/wording", {"kind": "general", "wording": "I, {patient}, agree."},
                c.owner)[0].status == 200
    [first] = listed(c)["consents"]
    assert first["body"] == "I, Ravi, agree."
    assert post(c.server, "/api/consents/wording", {"kind": "general", "wording": " "}, c.owner)[0].status == 200
    assert get(c.server, "/api/consents/wording", c.owner)[1]["wording"]["general"]["english"].startswith("I agree")
    post(c.server, path(c, f"/{first['id']}/void"), {"reason": "redo"}, c.nurse)
    second = made(c, {"kind": "general"})
    assert second["body"].startswith("I agree to Ravi being admitted")
    assert listed(c)["consents"][0]["body"] == "I, Ravi, agree."

    # The document carries the heading at its top level, the letterhead and the doctor; print=1 keeps the first.
    r, doc = get(c.server, path(c, f"/{second['id']}/doc?print=1"), c.nurse)
    assert r.status == 200, doc
    assert (doc["number"], doc["patientName"], doc["consent"]["id"], doc["doctor"]["name"]) == \
        (c.stay["number"], "Ravi", second["id"], "Dr Rao")
    assert "letterhead" in doc and "creditLine" in doc and "printedAt" not in doc["consent"]
    c.run(f"UPDATE consents SET printed_at = '2026-01-02 03:04:05' WHERE id = {second['id']} RETURNING 1")
    assert get(c.server, path(c, f"/{second['id']}/doc?print=1"), c.nurse)[0].status == 200
    assert c.run(f"SELECT printed_at FROM consents WHERE id = {second['id']}").startswith("2026-01-02 03:04:05")
    assert c.run(f"SELECT context FROM record_access WHERE patient_id = {c.stay['patientId']} "
                 f"ORDER BY id DESC LIMIT 1") == f"{GENERAL} {c.stay['number']}"
    assert get(c.server, path(c, "/x/doc"), c.nurse)[1] == {"error": "That consent could not be identified."}
    assert get(c.server, path(c, "/999999/doc"), c.nurse)[0].status == 404

    # The admission form carries the general consent; the against-advice form keeps one consent, printed.
    r, form = get(c.server, f"/api/ward/stays/{c.stay['id']}/form", c.nurse)
    assert (r.status, form["consent"]["id"], form["consent"]["body"][:10]) == (200, second["id"], "I agree to")
    for _ in range(2):
        r = requests.get(url(c, f"/api/print/against-advice/{c.stay['id']}.pdf"), headers=headers(c.nurse), timeout=60)
        assert r.status_code == 200
    aama = [x for x in listed(c)["consents"] if x["kind"] == "against_advice"]
    assert len(aama) == 1, aama
    assert (aama[0]["signer"], aama[0]["signerName"], aama[0]["signerRelation"], aama[0]["body"]) == \
        ("relative", "Sita", "Wife", "")
    assert "printedAt" in aama[0]
    r, doc = get(c.server, path(c, f"/{aama[0]['id']}/doc"), c.nurse)
    assert (r.status, doc["consent"]["body"]) == (200, "")


def test_another_clinics_consents_are_not_found(ward):
    c = ward
    if not c.hosted:
        pytest.skip("one clinic to a server")
    consent = made(c, procedure(c))
    assert sign(c, consent["id"], {"signedOn": today(c), "witness": "Nurse A"}, ("p.png", PNG))[0] == 200
    _, _, other = c.hosted.clinic_with_owner("Other Clinic", "other@example.in")
    assert get(c.server, path(c), other)[0].status == 404
    assert page(c, consent["id"], other).status_code == 404
    assert make(c, {"kind": "general"}, token=other)[0].status == 404
    assert c.run(f"SELECT COUNT(*) FROM consents WHERE {own(c)}") == "1"
