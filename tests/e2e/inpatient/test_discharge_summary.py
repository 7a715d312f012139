"""The discharge summary end to end on both editions: drawn from the stay, saved as drafts, signed, corrected by
new versions, refused with nothing written, printed as a document on the discharge letterhead, seen by the stay
view and its checklist, two first saves at once, and another clinic's stay."""
import datetime
import threading
import zoneinfo

import pytest

from helpers import clinic_of, faked, get, own, post

KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")
SITA = {"name": "Sita", "relation": "Wife", "phone": "9800000000"}
UNSIGNED = "a summary is signed with its diagnosis and the condition at discharge"
WHERE_TO = "a referral says where to, and a death summary the cause"
KIND = "a summary is a discharge, against advice, a referral or a death summary"
REVIEW = "when to come back is a date, like 2026-10-23"
READY = {"kind": "discharge", "diagnosis": "Enteric fever", "icdCode": "A01.0", "condition": "Stable",
         "advice": "Soft diet", "homeMedicines": [{"drug": "Tab. Azithromycin", "dose": "500 mg",
                                                   "frequency": "OD", "days": 5, "instructions": ""}]}


@pytest.fixture(params=["sqlite", "postgres"])
def ward(request, clock_file):
    """A clinic whose server reads 10:20 today, with Ravi in bed M1 since 08:00 yesterday for "Fever for five
    days", a consultant who writes and signs, and a nurse who reads."""
    now = datetime.datetime.now(KOLKATA)
    today = now.replace(hour=10, minute=20, second=0, microsecond=0)
    clock_file.write_text(f"{round((today - now).total_seconds()):+d}\n")
    clinic = clinic_of(request, faked(clock_file))
    r, body = post(clinic.server, "/api/wards", {"name": "General Men", "bedsFor": "any",
                                                 "beds": [{"label": "M1"}, {"label": "M2"}]}, clinic.owner)
    assert r.status == 200, body
    clinic.beds = [b["id"] for b in body["beds"]]
    clinic.doctor, clinic.doctor_token = clinic.person("Dr Rao", {"care.patients": "all", "care.ward_orders": "all",
                                                                  "care.ward": "all"})
    _, clinic.nurse = clinic.person("Nurse Mary", {"care.ward": "all"}, role="nurse")
    clinic.today = today
    clinic.stay = admit(clinic, clinic.beds[0], "Ravi")
    return clinic


def admit(clinic, bed, name):
    patient = clinic.patient(name, sex="male", age_years=40, address="12 MG Road")
    r, stay = post(clinic.server, "/api/ward/admit", {"patientId": patient, "consultantId": clinic.doctor,
                                                       "bedId": bed, "attendant": SITA,
                                                       "confirm": True}, clinic.owner)
    assert r.status == 200, stay
    since = (clinic.today - datetime.timedelta(days=1)).replace(hour=8, minute=0)
    clinic.run(f"UPDATE admissions SET admitted_at = '{utc(since)}', reason = 'Fever for five days' "
               f"WHERE id = {stay['id']} RETURNING 1")
    return stay


def utc(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def path(clinic, tail="", stay=None):
    return f"/api/ward/stays/{stay or clinic.stay['id']}/summary{tail}"


def save(clinic, body, sign=False, token=None, stay=None):
    return post(clinic.server, path(clinic, "/sign" if sign else "", stay), body, token or clinic.doctor_token)


def read(clinic, token=None, stay=None):
    r, body = get(clinic.server, path(clinic, stay=stay), token or clinic.nurse)
    assert r.status == 200, body
    return body


def versions(body):
    return [(v["version"], v["status"]) for v in body["versions"]]


def count(clinic, table, where="TRUE"):
    return int(clinic.run(f"SELECT COUNT(*) FROM {table} WHERE {own(clinic)} AND {where}"))


def view(clinic):
    r, body = get(clinic.server, f"/api/ward/stays/{clinic.stay['id']}", clinic.nurse)
    assert r.status == 200, body
    return body


def summary_item(stay_view):
    return [(c["item"], c["done"]) for c in stay_view["checklist"] if "summary" in c["item"]]


def test_drawn_saved_signed_and_corrected(ward):
    c = ward
    stay = c.stay["id"]
    # Drawn from the stay; the medicine chart's doses are its treatment.
    r, med = post(c.server, f"/api/ward/stays/{stay}/medicines", {"drug": "Tab. Paracetamol", "dose": "500 mg",
                                                                  "route": "oral", "kind": "once"}, c.doctor_token)
    assert r.status == 200, med
    r, body = post(c.server, f"/api/ward/stays/{stay}/medicines/{med['id']}/doses", {"status": "given"},
                   c.doctor_token)
    assert r.status == 200, body
    drawn = read(c)
    assert drawn["admissionId"] == stay and drawn["versions"] == []
    s = drawn["summary"]
    assert (s["status"], s["version"], "id" in s, s["kind"], s["diagnosisAdmission"], s["homeMedicines"]) == \
        ("new", 1, False, "discharge", "Fever for five days", [])
    assert s["treatment"] == "Tab. Paracetamol 500 mg oral · once · 1 dose given"
    assert count(c, "discharge_summaries") == 0
    assert (view(c).get("summaryStatus", ""), summary_item(view(c))) == ("", [("Discharge summary not signed yet",
                                                                               False)])

    # Refused with nothing written; the nurse only reads.
    events = count(c, "stay_events")
    refusals = [({"kind": "absconded"}, KIND), ({"reviewOn": "23-10-2026"}, REVIEW)]
    for change, error in refusals:
        for sign in (False, True):
            r, body = save(c, {**READY, **change}, sign)
            assert (r.status, body) == (400, {"error": error}), (change, sign)
    for sign, change, error in ((True, {"condition": " "}, UNSIGNED), (True, {"diagnosis": ""}, UNSIGNED),
                                (True, {"kind": "referred"}, WHERE_TO)):
        r, body = save(c, {**READY, **change}, sign)
        assert (r.status, body) == (400, {"error": error}), change
    for sign in (False, True):
        r, body = post(c.server, path(c, "/sign" if sign else ""), "{not json", c.doctor_token)
        assert (r.status, body) == (400, {"error": "That summary could not be read."})
    # Texts past their bounds are refused in their own words; a body past the limit is not read whole.
    for change in ({"diagnosis": "x" * 10001}, {"icdCode": "A" * 201}):
        r, body = save(c, {**READY, **change})
        assert r.status == 400 and body["error"] != "That summary could not be read.", change
    r, body = post(c.server, path(c), '{"course": "' + "x" * (2 << 20) + '"}', c.doctor_token)
    assert r.status in (400, 413), body
    assert save(c, READY, token=c.nurse)[0].status == 403
    assert (count(c, "discharge_summaries"), count(c, "stay_events")) == (0, events)

    # The first save is version 1; saving again keeps its row. A long course is kept whole.
    r, first = save(c, {**READY, "homeMedicines": None, "reviewOn": " 2026-10-23 ", "condition": ""})
    assert r.status == 200, first
    assert (versions(first), first["summary"]["reviewOn"], first["summary"]["homeMedicines"]) == \
        ([(1, "draft")], "2026-10-23", [])
    assert c.run(f"SELECT home_medicines FROM discharge_summaries WHERE admission_id = {stay}") == "[]"
    course = "Afebrile from day three. " * 40
    r, again = save(c, {**READY, "course": course})
    assert r.status == 200, again
    assert (again["summary"]["id"], again["summary"]["version"], again["summary"]["course"]) == \
        (first["summary"]["id"], 1, course)
    assert again["summary"]["writtenBy"] == "Dr Rao" and "signedBy" not in again["summary"]
    assert view(c)["summaryStatus"] == "draft"

    r, signed = save(c, READY, sign=True)
    assert r.status == 200, signed
    assert versions(signed) == [(1, "signed")] and signed["summary"]["signedBy"] == "Dr Rao"
    assert signed["versions"][0]["signedAt"] == signed["summary"]["signedAt"] != ""
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {stay} AND kind = 'summary'") == \
        "Discharge summary signed"
    after = view(c)
    assert (after["summaryStatus"], summary_item(after)) == ("signed", [("Discharge summary signed", True)])

    # A correction: a draft beside the signed version, then signed in its place.
    r, fix = save(c, {**READY, "diagnosis": "Enteric fever with hepatitis"})
    assert versions(fix) == [(2, "draft"), (1, "signed")] and view(c)["summaryStatus"] == "draft"
    r, fixed = save(c, {**READY, "diagnosis": "Enteric fever with hepatitis"}, sign=True)
    assert versions(fixed) == [(2, "signed"), (1, "replaced")]
    assert fixed["summary"]["diagnosis"] == "Enteric fever with hepatitis"
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {stay} AND kind = 'summary' "
                 "ORDER BY id DESC LIMIT 1") == "Discharge summary corrected — version 2 signed"


def test_the_document_of_each_version(ward):
    c = ward
    stay, number, patient = c.stay["id"], c.stay["number"], c.stay["patientId"]
    r, body = get(c.server, path(c, "/doc"), c.nurse)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    _, other_token = c.person("Dr Iyer", {"care.patients": "all", "care.ward_orders": "all"})
    assert save(c, READY, sign=True)[0].status == 200
    signature = c.insert("brand_assets", kind="signature", name="sig.png", path="sig.png", staff_id=c.doctor)
    assert save(c, {**READY, "diagnosis": "Enteric fever with hepatitis"}, sign=True, token=other_token)[0].status \
        == 200

    c.run(f"DELETE FROM letterheads WHERE {own(c)} RETURNING id")
    assert get(c.server, path(c, "/doc"), c.nurse)[0].status == 404
    c.insert("letterheads", name="Main", clinic_name="Asha Hospital")

    r, doc = get(c.server, path(c, "/doc?version=1&letterhead=abc"), c.nurse)
    assert r.status == 200, doc
    assert (doc["title"], doc["summary"]["version"], doc["summary"]["status"], doc["summary"]["diagnosis"]) == \
        ("Discharge summary", 1, "replaced", "Enteric fever")
    assert (doc["doctor"]["id"], doc["doctor"]["name"], doc["signatureAssetId"]) == (c.doctor, "Dr Rao", signature)
    assert (doc["letterhead"]["clinicName"], doc["number"], doc["patientName"], doc["ageSex"], doc["address"]) == \
        ("Asha Hospital", number, "Ravi", "40 M", "12 MG Road")
    assert doc["consultant"] == "Dr Rao" and doc["admittedAt"] and "leftAt" not in doc

    r, current = get(c.server, path(c, "/doc?version=0"), c.nurse)
    assert (current["summary"]["version"], current["doctor"]["name"], "signatureAssetId" in current) == \
        (2, "Dr Iyer", False)
    assert get(c.server, path(c, "/doc?version=7"), c.nurse)[0].status == 404
    for odd in ("-3", "abc", "99999999999999999999"):
        r, doc = get(c.server, path(c, f"/doc?version={odd}"), c.nurse)
        assert (r.status, doc["summary"]["version"]) == (200, 2), odd

    # A draft's document says so; once discharged the document has the time the patient left.
    assert save(c, {**READY, "condition": ""})[0].status == 200
    c.run(f"UPDATE admissions SET discharged_at = '{utc(c.today)}', discharge_kind = 'home' WHERE id = {stay} "
          "RETURNING 1")
    r, draft = get(c.server, path(c, "/doc"), c.nurse)
    assert (draft["summary"]["version"], draft["summary"]["status"]) == (3, "draft")
    assert draft["leftAt"] == c.today.isoformat()
    read(c)
    for action, n in (("print", 6), ("view", 1)):
        assert count(c, "record_access", f"patient_id = {patient} AND action = '{action}' "
                                         f"AND context = 'Discharge summary {number}'") == n, action


def test_the_kind_follows_how_the_patient_left(ward):
    c = ward
    stay = c.stay["id"]
    for left, kind, member in (("died", "death", "deathCause"), ("referred", "referred", "referredTo"),
                               ("against_advice", "against_advice", None), ("absconded", "discharge", None),
                               ("home", "discharge", None)):
        c.run(f"UPDATE admissions SET discharged_at = '{utc(c.today)}', discharge_kind = '{left}', "
              f"discharge_note = 'City Hospital' WHERE id = {stay} RETURNING 1")
        s = read(c)["summary"]
        assert s["kind"] == kind, left
        if member:
            assert s[member] == "City Hospital", left

    # A death summary signs with its cause and no condition; a referral's correction is named so.
    r, body = save(c, {"kind": "death", "diagnosis": "Dengue shock", "deathCause": "Refractory shock"}, sign=True)
    assert r.status == 200, body
    other = admit(c, c.beds[1], "Meena")["id"]
    referral = {**READY, "kind": "referred", "referredTo": "City Hospital"}
    assert save(c, referral, sign=True, stay=other)[0].status == 200
    assert save(c, referral, sign=True, stay=other)[0].status == 200
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {other} AND kind = 'summary' "
                 "ORDER BY id DESC LIMIT 1") == "Referral summary corrected — version 2 signed"


def test_the_review_date_reaches_the_stays_consultation(ward):
    c = ward
    stay = c.stay["id"]
    visit = c.run(f"SELECT visit_id FROM admissions WHERE id = {stay}")
    assert save(c, READY, sign=True)[0].status == 200
    assert count(c, "consultations", f"visit_id = {visit}") == 0
    assert save(c, {**READY, "reviewOn": "2026-10-23"}, sign=True)[0].status == 200
    assert c.run(f"SELECT diagnosis || '|' || icd_code || '|' || advice || '|' || review_on || '|' || doctor_id "
                 f"FROM consultations WHERE visit_id = {visit}") == f"Enteric fever|A01.0|Soft diet|2026-10-23|{c.doctor}"
    assert save(c, READY, sign=True)[0].status == 200
    assert c.run(f"SELECT review_on FROM consultations WHERE visit_id = {visit}") == ""
    assert count(c, "consultations", f"visit_id = {visit}") == 1


def test_two_first_saves_at_once_keep_one_version(ward):
    c = ward
    answers = []

    def one(text):
        r, body = save(c, {**READY, "course": text})
        answers.append((r.status, body.get("error")))

    threads = [threading.Thread(target=one, args=(t,)) for t in ("first", "second")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [(200, None), (200, None)]
    s = read(c)
    assert versions(s) == [(1, "draft")] and s["summary"]["course"] in ("first", "second")
    assert count(c, "discharge_summaries") == 1


def test_another_clinics_stay_is_not_found(ward):
    c = ward
    if not c.hosted:
        pytest.skip("one clinic to a server")
    _, _, other = c.hosted.clinic_with_owner("Other Clinic", "other@example.in")
    for r, body in (get(c.server, path(c), other), get(c.server, path(c, "/doc"), other),
                    save(c, READY, token=other), save(c, READY, sign=True, token=other)):
        assert r.status == 404, body
    assert count(c, "discharge_summaries") == 0
