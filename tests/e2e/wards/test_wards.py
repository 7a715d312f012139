"""The wards screen end to end on both editions: saving wards and their beds (a table of refusals), the
registered-beds warning, beds kept and deleted, their order, closing, two saves at once, the settings
panels, and what the rest of the program sees of wards and stays: the session's hasWards and its length,
the care set, the directory's "inbed", the timeline and the dues."""
import datetime
import threading

from helpers import get, post, sql_text
from helpers import dated_clinic  # noqa: F401 (the fixture `clinic`)

SHAPE = "a ward needs a name of its own, a kind, and beds with labels"
LABEL = "each bed needs a label, used once across the nursing home"
CHARGE = "a ward's day charges must be rate card items in the Bed category"
WARD_SETTINGS = "a bed-day is counted each midnight or each 24 hours, and day care is under 1 to 23 hours"
STAY_SETTINGS = ("more deposit is asked between 50% and 100% of it; casualty is carried or settled first; "
                 "the visit and day-care charges are rate card items")
OCCUPIED = "patients are still in beds of this ward — move them or discharge them before closing it"


def save(clinic, body):
    return post(clinic.server, "/api/wards", body, clinic.owner)


def ward(name, *labels, **extra):
    return {"name": name, "beds": [{"label": label} for label in labels], **extra}


def item(clinic, code, category="bed", active=1):
    return clinic.insert("rate_items", code=code, name=code, category=category, rate_paise=150000, active=active)


def setting(clinic, key, value):
    own = f"{clinic.clinic_id}, " if clinic.clinic_id else ""
    clinic.run(f"INSERT INTO settings ({'clinic_id, ' if own else ''}key, value) VALUES ({own}{sql_text(key)}, "
               f"{sql_text(value)}) ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value RETURNING 1")


def stay(clinic, bed, name="Ravi", doctor=None):
    """An open stay of a new patient in the bed, admitted long ago: (patient, admission, its visit)."""
    doctor = doctor or int(clinic.run(f"SELECT id FROM staff WHERE {own_rows(clinic)} ORDER BY id LIMIT 1"))
    patient = clinic.patient(name)
    visit = clinic.visit(patient, "2024-01-01", kind="ip")
    admission = clinic.insert("admissions", visit_id=visit, number=f"IP-{patient}", patient_id=patient, bed_id=bed,
                              consultant_id=doctor, from_kind="direct", attendant_name="Sita",
                              attendant_phone="9800000000", admitted_by=doctor)
    return patient, admission, visit


def own_rows(clinic):
    return f"clinic_id = {clinic.clinic_id}" if clinic.clinic_id else "1 = 1"


def test_saving_a_ward_answers_each_case_with_its_sentence(clinic):
    bed_item, retired, visit_item = item(clinic, "BED-GEN"), item(clinic, "BED-OLD", active=0), \
        item(clinic, "VISIT-IP", "consultation")
    r, other = save(clinic, ward("Other", "A1"))
    assert r.status == 200, other
    r, closed = save(clinic, ward("Closed", "Z1"))
    assert post(clinic.server, f"/api/wards/{closed['id']}/close", None, clinic.owner)[0].status == 200
    cases = [
        ("empty kind and beds-for", ward("General", "G1", kind="", bedsFor=""), 200, None),
        ("icu", ward("ICU", "I1", kind="icu"), 200, None),
        ("a1 and A1 ", ward("Twin", "a1", "A1 "), 400, LABEL),
        ("a label of another open ward", ward("Third", "a1"), 400, LABEL + " — a1 is already a bed in another ward"),
        ("a label only of a closed ward", ward("Fourth", "z1"), 200, None),
        ("a date not YYYY-MM-DD", {"name": "Fifth", "beds": [{"label": "F1", "outReason": "leak",
                                                              "outUntil": "9/1/2026"}]}, 400, LABEL),
        ("a retired bed item", ward("Sixth", "S1", bedItemId=retired), 400, CHARGE),
        ("a visit item as nursing", ward("Sixth", "S1", nursingItemId=visit_item), 400, CHARGE),
        ("a negative deposit", ward("Sixth", "S1", depositPaise=-100), 400, SHAPE),
        ("no bed", ward("Sixth"), 400, SHAPE),
        ("the name of an open ward", ward("Other", "S1"), 400, SHAPE),
        ("an in-charge not on the staff", ward("Sixth", "S1", inChargeId=999999), 400,
         "the nurse in charge must be someone on the staff list"),
        ("a body that is not a ward", {"name": 5}, 400, "That ward could not be read."),
        ("a deposit past any amount", ward("Sixth", "S1", depositPaise=10**15), 400, None),
        ("a bed that is not one", {"name": "Sixth", "beds": ["S1"]}, 400, "That ward could not be read."),
    ]
    for name, body, status, error in cases:
        r, answer = save(clinic, body)
        assert r.status == status, (name, answer)
        if error:
            assert answer == {"error": error}, name
    assert clinic.run(f"SELECT COUNT(*) FROM wards WHERE {own_rows(clinic)} AND name = 'Sixth'") == "0"

    r, building = get(clinic.server, "/api/wards", clinic.owner)
    assert r.status == 200, building
    by_name = {w["name"]: w for w in building["wards"]}
    assert (by_name["General"]["kind"], by_name["General"]["bedsFor"], by_name["General"]["intensiveCare"]) == \
        ("general", "any", False)
    assert by_name["ICU"]["intensiveCare"] is True
    assert "Closed" not in by_name
    assert [i["code"] for i in building["items"]] == ["BED-GEN"]
    assert "VISIT-IP" in [i["code"] for i in building["visitItems"]]

    r, priced = save(clinic, ward("Priced", "P1", bedItemId=bed_item, depositPaise=500000))
    assert r.status == 200, priced
    assert (priced["bedRatePaise"], priced["nursingRatePaise"], priced["depositPaise"]) == (150000, 0, 500000)


def test_registered_beds_kept_beds_order_and_closing(clinic):
    r, general = save(clinic, ward("General", *[f"G{i}" for i in range(1, 9)]))
    assert r.status == 200, general
    setting(clinic, "ward.registered_beds", "10")
    r, answer = save(clinic, ward("Private", "P1", "P2", "P3"))
    assert (r.status, answer) == (409, {"warnings": [
        "This makes 11 beds; the nursing home is registered for 10. Inspectors count beds, so the registration "
        "may need changing first."]})
    r, private = save(clinic, ward("Private", "P1", "P2", "P3", confirm=True))
    assert r.status == 200, private
    assert [b["label"] for b in private["beds"]] == ["P1", "P2", "P3"]
    assert [clinic.run(f"SELECT position FROM beds WHERE id = {b['id']}") for b in private["beds"]] == ["0", "1", "2"]
    setting(clinic, "ward.registered_beds", "0")
    assert save(clinic, ward("Labour", "L1", "L2", "L3", "L4"))[0].status == 200

    # P2 had a patient whose admission was cancelled: it stays; P3 never had one and goes.
    _, admission, _ = stay(clinic, private["beds"][1]["id"])
    clinic.run(f"UPDATE admissions SET cancelled_at = '2026-03-05 04:00:00' WHERE id = {admission} RETURNING id")
    body = {**ward("Private"), "id": private["id"], "beds": [private["beds"][0]]}
    r, answer = save(clinic, body)
    assert (r.status, answer) == (400, {"error": "a bed that has had a patient is kept: P2 has had patients — take "
                                                 "it out of use instead"})
    body["beds"] = [private["beds"][1], private["beds"][0]]
    r, kept = save(clinic, body)
    assert r.status == 200, kept
    assert [b["label"] for b in kept["beds"]] == ["P2", "P1"]

    r, answer = post(clinic.server, "/api/wards/order", {"ids": [private["id"], general["id"]]}, clinic.owner)
    assert (r.status, answer) == (200, {"ok": True})
    assert clinic.run(f"SELECT position FROM wards WHERE id = {general['id']}") == "2"
    assert post(clinic.server, "/api/wards/order", {"ids": "7"}, clinic.owner)[1] == \
        {"error": "That order could not be read."}

    # An open stay keeps its ward open; an empty ward closes once.
    stay(clinic, general["beds"][0]["id"], name="Meena")
    r, answer = post(clinic.server, f"/api/wards/{general['id']}/close", None, clinic.owner)
    assert (r.status, answer) == (400, {"error": OCCUPIED})
    assert post(clinic.server, f"/api/wards/{private['id']}/close", None, clinic.owner)[0].status == 200
    r, answer = post(clinic.server, f"/api/wards/{private['id']}/close", None, clinic.owner)
    assert r.status == 404, answer
    r, answer = post(clinic.server, "/api/wards/x/close", None, clinic.owner)
    assert (r.status, answer) == (400, {"error": "That ward could not be identified."})


def test_two_saves_of_different_wards_with_one_new_label_do_not_both_pass(clinic):
    answers = []

    def one(i):
        answers.append(save(clinic, ward(f"Ward {i}", "X1")))

    desks = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in desks:
        t.start()
    for t in desks:
        t.join()
    assert sorted(r.status for r, _ in answers) == [200, 400], answers
    assert [a for r, a in answers if r.status == 400] == [{"error": LABEL + " — X1 is already a bed in another ward"}]


def test_an_empty_building_and_a_bed_out_of_use_until_a_date(clinic):
    r, building = get(clinic.server, "/api/wards", clinic.owner)
    assert r.status == 200, building
    year = clinic.today[:4]
    assert (building["wards"], building["beds"], building["nextDepositReceipt"]) == ([], 0, f"DR-{year}-0001")
    assert building["settings"] == {"bedDay": "midnight", "dayCareHours": 6, "registeredBeds": 0}
    assert building["stay"] == {"depositDuePercent": 80, "casualty": "carry", "visitItemId": 0, "dayCareItemId": 0,
                                "depositGst": "none"}

    today = datetime.date.fromisoformat(clinic.today)
    yesterday = (today - datetime.timedelta(days=1)).isoformat()
    r, saved = save(clinic, {"name": "General", "beds": [
        {"label": "A1", "outReason": "leak", "outUntil": yesterday},
        {"label": "A2", "outReason": "leak", "outUntil": clinic.today},
        {"label": "A3", "outUntil": clinic.today, "outOfUse": True}]})
    assert r.status == 200, saved
    assert [(b["outOfUse"], b["outUntil"]) for b in saved["beds"]] == [(False, yesterday), (True, clinic.today),
                                                                        (False, "")]
    assert get(clinic.server, "/api/wards", clinic.owner)[1]["beds"] == 3


def test_the_settings_panels(clinic):
    path_w, path_s = "/api/settings/wards", "/api/settings/stay"
    setting(clinic, "ward.day_care_hours", "x")
    setting(clinic, "stay.deposit_due_percent", "x")
    r, building = get(clinic.server, "/api/wards", clinic.owner)
    assert (building["settings"]["dayCareHours"], building["stay"]["depositDuePercent"]) == (6, 0)

    for body in [{"bedDay": "midnight", "dayCareHours": 0}, {"bedDay": "midnight", "dayCareHours": 24},
                 {"bedDay": "Midnight", "dayCareHours": 6}, {"bedDay": "24h", "dayCareHours": 6, "registeredBeds": -1},
                 {"dayCareHours": 6}]:
        assert post(clinic.server, path_w, body, clinic.owner)[1] == {"error": WARD_SETTINGS}, body
    for hours in (1, 23):
        body = {"bedDay": "24h", "dayCareHours": hours}
        r, answer = post(clinic.server, path_w, body, clinic.owner)
        assert (r.status, answer) == (200, {**body, "registeredBeds": 0})
    assert post(clinic.server, path_w, "[]", clinic.owner)[1] == {"error": "Those settings could not be read."}

    retired = item(clinic, "VISIT-OLD", "consultation", active=0)
    stay_body = {"depositDuePercent": 80, "casualty": "carry", "visitItemId": 0, "dayCareItemId": 0,
                 "depositGst": "none"}
    for change in [{"depositDuePercent": 49}, {"depositDuePercent": 101}, {"visitItemId": retired},
                   {"casualty": "later"}, {"depositGst": "always"}]:
        r, answer = post(clinic.server, path_s, {**stay_body, **change}, clinic.owner)
        assert (r.status, answer) == (400, {"error": STAY_SETTINGS}), change
    for percent in (50, 100):
        body = {**stay_body, "depositDuePercent": percent, "casualty": "separate"}
        r, answer = post(clinic.server, path_s, body, clinic.owner)
        assert (r.status, answer) == (200, body)
    r, building = get(clinic.server, "/api/wards", clinic.owner)
    assert (building["settings"]["bedDay"], building["stay"]["depositDuePercent"], building["stay"]["casualty"]) == \
        ("24h", 100, "separate")


def session_hours(clinic):
    """How long the sign-in of a new person lasts, in whole hours."""
    staff, _ = clinic.person("Dr Sen", {"patients.read": "care"})
    row = clinic.run(f"SELECT CAST(created_at AS TEXT) || '|' || CAST(expires_at AS TEXT) FROM sessions "
                     f"WHERE staff_id = {staff}")
    created, expires = (datetime.datetime.fromisoformat(t[:19]) for t in row.split("|"))
    return round((expires - created).total_seconds() / 3600)


def test_what_the_program_sees_of_wards_and_stays(clinic):
    def has_wards():
        r, me = get(clinic.server, "/api/auth/me", clinic.owner)
        assert r.status == 200, me
        return me["hasWards"]

    # A clinic that closed a minute after midnight: sessions end two hours after sign-in, until it has a ward.
    setting(clinic, "appointments.hours", "00:00-00:01")
    assert has_wards() is False
    assert session_hours(clinic) == 2
    r, general = save(clinic, ward("General", "B1", "B2"))
    assert r.status == 200, general
    assert has_wards() is True
    assert session_hours(clinic) == 14

    # A patient in a bed is in everyone's care until the stay ends; they are "inbed" with their bed, and their
    # stay is on the timeline, its bills out of their dues.
    sen, token = clinic.person("Dr Sen", {"patients.read": "care"})
    ravi = clinic.patient("Ravi Kumar")
    assert get(clinic.server, f"/api/patients/{ravi}", token)[0].status == 403
    _, admission, visit = stay(clinic, general["beds"][1]["id"], name="Ravi Bed")
    ravi = int(clinic.run(f"SELECT patient_id FROM admissions WHERE id = {admission}"))
    bill = clinic.insert("invoices", number="IN-T1", patient_id=ravi, visit_id=visit, status="due",
                         subtotal_paise=90000, total_paise=90000, admission_id=admission)
    r, record = get(clinic.server, f"/api/patients/{ravi}", token)
    assert r.status == 200, record
    assert record["duesPaise"] == 0
    stays = [e for e in record["timeline"] if e["kind"] == "stay"]
    assert stays == [{"kind": "stay", "when": "2024-01-01", "title": f"IP-{ravi}", "visitId": visit,
                      "admissionId": admission, "detail": stays[0]["detail"], "flag": "in_bed", "hasReport": False,
                      "reportCount": 0}]
    assert stays[0]["detail"].startswith("B2, General · ")
    r, page = get(clinic.server, "/api/patients?filter=inbed", clinic.owner)
    assert [(p["id"], p["bed"]) for p in page["patients"]] == [(ravi, "B2, General")]
    assert get(clinic.server, "/api/patients?filter=dues", clinic.owner)[1]["total"] == 0

    clinic.run(f"UPDATE admissions SET discharged_at = '2026-03-05 06:00:00', discharge_kind = 'home' "
               f"WHERE id = {admission} RETURNING id")
    assert get(clinic.server, f"/api/patients/{ravi}", token)[0].status == 403
    r, record = get(clinic.server, f"/api/patients/{ravi}", clinic.owner)
    assert record["duesPaise"] == 90000
    assert [e["flag"] for e in record["timeline"] if e["kind"] == "stay"] == ["home"]
    assert get(clinic.server, "/api/patients?filter=inbed", clinic.owner)[1]["total"] == 0
    assert bill

    assert post(clinic.server, f"/api/wards/{general['id']}/close", None, clinic.owner)[0].status == 200
    assert has_wards() is False
