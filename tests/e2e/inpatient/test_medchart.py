"""The medicine chart end to end on both editions, the server's clock at 10:20 in Kolkata: the stay check of
its routes, ordering (a table of refusals with nothing written), changing and stopping, marking doses against
the day's slots, the ward's doses due, who may do what, the ward's live feed, the access log and another
clinic's stay."""
import datetime
import threading

import pytest

from helpers import Listener, get, own, post
from inpatient_ward import admit, open_ward, utc

CLOSED = "the stay is over: its chart is kept as it was"
STOPPED = "this medicine is stopped: it cannot be given"
MARKED = "that dose is already marked"
ONCE = "this one-time medicine is already marked"
NOT_DUE = "that dose is not one of today's, or is not due yet"
AT = "the time it was given is not later than now"
CEFTRIAXONE = {"drug": "Inj. Ceftriaxone", "dose": "1 g", "route": "iv", "kind": "scheduled",
               "times": [" 18:00", "06:00", "18:00"]}


@pytest.fixture(params=["sqlite", "postgres"])
def ward(request, clock_file):
    """The inpatient ward (inpatient_ward.py), its nurse on the ward alone."""
    return open_ward(request, clock_file, {"care.ward": "all"})


def minute(t):
    return t.strftime("%Y-%m-%d %H:%M")


def order(clinic, body, stay=None, token=None):
    return post(clinic.server, f"/api/ward/stays/{stay or clinic.stay['id']}/medicines", body,
                token or clinic.doctor_token)


def mark(clinic, oid, body, token=None):
    return post(clinic.server, f"/api/ward/stays/{clinic.stay['id']}/medicines/{oid}/doses", body,
                token or clinic.nurse)


def chart(clinic, day="", stay=None, token=None):
    r, body = get(clinic.server, f"/api/ward/stays/{stay or clinic.stay['id']}/medicines?day={day}",
                  token or clinic.nurse)
    assert r.status == 200, body
    return body


def of(body, oid):
    return next(o for o in body["orders"] if o["id"] == oid)


def count(clinic, table):
    return int(clinic.run(f"SELECT COUNT(*) FROM {table} WHERE {own(clinic)}"))


def test_the_stay_check_ordering_changing_and_stopping(ward):
    c = ward
    stay = c.stay["id"]
    for path, status, error in ((f"/api/ward/stays/abc/medicines", 400, "That stay could not be identified."),
                                (f"/api/ward/stays/{stay + 1000}/medicines", 404, "That record no longer exists.")):
        r, body = get(c.server, path, c.nurse)
        assert (r.status, body["error"]) == (status, error), path

    feed = Listener(c.server, c.owner)
    r, body = order(c, CEFTRIAXONE)
    assert r.status == 200, body
    first = body["id"]
    assert of(chart(c), first)["times"] == ["06:00", "18:00"]
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {stay} AND kind = 'medicine'") == \
        "Ordered Inj. Ceftriaxone 1 g IV"
    assert [e["payload"] for e in feed.of("medicines")] == [{"id": stay}]
    feed.close()

    admitted = (c.today - datetime.timedelta(days=1)).replace(hour=8, minute=0)
    refusals = [
        ({"route": "po"}, 400, "choose how it is given: oral, IV, IM, SC and the rest"),
        ({"days": 91}, 400, "for how many days: 1 to 90, or until stopped"),
        ({"days": -1}, 400, "for how many days: 1 to 90, or until stopped"),
        ({"drug": "  "}, 400, "say the medicine and its dose"),
        ({"times": ["6"]}, 400, "a medicine given at set times needs its times, like 06:00 and 18:00"),
        ({"times": []}, 400, "a medicine given at set times needs its times, like 06:00 and 18:00"),
        ({"kind": "prn", "times": []}, 400, "a when-needed medicine says when it is given"),
        ({"kind": "prn", "prnWhen": "fever", "prnMax": 25}, 400, "a when-needed medicine says when it is given"),
        ({"startsAt": minute(admitted - datetime.timedelta(minutes=2))}, 400,
         "it starts during the stay, and not more than a week ahead"),
        ({"startsAt": minute(c.today + datetime.timedelta(days=8))}, 400,
         "it starts during the stay, and not more than a week ahead"),
        ({"medicineId": 999}, 404, "That record no longer exists."),
        ({"replaces": first + 1000}, 404, "That record no longer exists."),
    ]
    before = count(c, "med_orders"), count(c, "stay_events")
    for change, status, error in refusals:
        r, body = order(c, {**CEFTRIAXONE, **change})
        assert (r.status, body.get("error")) == (status, error), change
    r, body = post(c.server, f"/api/ward/stays/{stay}/medicines", "{not json", c.doctor_token)
    assert (r.status, body["error"]) == (400, "That order could not be read.")
    assert (count(c, "med_orders"), count(c, "stay_events")) == before

    r, body = order(c, {**CEFTRIAXONE, "days": 90, "startsAt": minute(admitted)})
    assert r.status == 200, body
    ninety = body["id"]
    # A nurse does not order, and a doctor who only orders does not give.
    assert order(c, CEFTRIAXONE, token=c.nurse)[0].status == 403
    assert mark(c, first, {"due": of(chart(c), first)["slots"][0]["due"], "status": "given"},
                token=c.doctor_token)[0].status == 403

    # A change from tomorrow 08:00; the changed order cannot be changed again.
    r, body = order(c, {**CEFTRIAXONE, "dose": "2 g", "startsAt": minute(c.today.replace(hour=8) +
                                                                          datetime.timedelta(days=1)),
                        "replaces": first})
    assert r.status == 200, body
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {stay} AND kind = 'medicine' "
                 f"ORDER BY id DESC LIMIT 1") == "Changed Inj. Ceftriaxone 1 g IV to Inj. Ceftriaxone 2 g IV"
    assert of(chart(c), first)["stopReason"] == "changed"
    r, body = order(c, {**CEFTRIAXONE, "replaces": first})
    assert (r.status, body["error"]) == (409, STOPPED)
    other = admit(c, c.beds[1], "Mohan")
    r, body = order(c, CEFTRIAXONE, stay=other["id"])
    r, body = order(c, {**CEFTRIAXONE, "replaces": body["id"]})
    assert r.status == 404, body

    # Stopping: with its reason, twice refused, and still taken once the stay is over.
    r, body = order(c, {"drug": "Tab. Pan", "dose": "40 mg", "route": "oral", "kind": "once"})
    pan = body["id"]
    stop = f"/api/ward/stays/{stay}/medicines/{pan}/stop"
    assert post(c.server, stop, {"reason": " settled "}, c.doctor_token)[0].status == 200
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {stay} ORDER BY id DESC LIMIT 1") == \
        "Stopped Tab. Pan 40 mg oral · settled"
    r, body = post(c.server, stop, {"reason": ""}, c.doctor_token)
    assert (r.status, body["error"]) == (409, STOPPED)
    r, body = post(c.server, f"/api/ward/stays/{stay}/medicines/x/stop", {}, c.doctor_token)
    assert (r.status, body["error"]) == (400, "That medicine could not be identified.")

    c.run(f"UPDATE admissions SET discharged_at = '{utc(c.today)}' WHERE id = {stay} RETURNING 1")
    r, body = order(c, CEFTRIAXONE)
    assert (r.status, body["error"]) == (409, CLOSED)
    assert post(c.server, f"/api/ward/stays/{stay}/medicines/{ninety}/stop", {}, c.doctor_token)[0].status == 200
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {stay} ORDER BY id DESC LIMIT 1") == \
        "Stopped Inj. Ceftriaxone 1 g IV"
    # The ended stay's chart is still read, every unmarked slot missed, and the reading logged.
    assert {s["state"] for o in chart(c)["orders"] for s in o["slots"]} == {"missed"}
    assert c.run(f"SELECT context FROM record_access WHERE patient_id = {c.stay['patientId']} "
                 f"ORDER BY id DESC LIMIT 1") == "Medicine chart " + c.stay["number"]

    # Outside the patient's care the chart is refused.
    c.run(f"UPDATE admissions SET discharged_at = '2025-01-02 10:00:00' WHERE id = {stay} RETURNING 1")
    c.run(f"UPDATE visits SET token_date = '2025-01-01' WHERE patient_id = {c.stay['patientId']} RETURNING 1")
    _, outsider = c.person("Nurse Joy", {"care.ward": "all", "patients.read": "care"}, role="nurse")
    r, body = get(c.server, f"/api/ward/stays/{stay}/medicines", outsider)
    assert r.status == 403 and body["error"].startswith("This patient is not in your care."), body


def test_marking_doses_and_the_doses_due(ward):
    c = ward
    yesterday = (c.today - datetime.timedelta(days=1)).strftime("%Y-%m-%d")
    r, body = order(c, {"drug": "Tab. Paracetamol", "dose": "650 mg", "route": "oral", "kind": "scheduled",
                        "times": ["06:00", "11:00", "18:00"], "startsAt": f"{yesterday} 09:00"})
    assert r.status == 200, body
    oid = body["id"]
    r, body = order(c, {"drug": "Inj. TT", "dose": "0.5 ml", "route": "im", "kind": "once"})
    once = body["id"]

    slots = of(chart(c), oid)["slots"]
    assert [(s["time"], s["state"]) for s in slots] == [("06:00", "late"), ("11:00", "due"), ("18:00", "upcoming")]
    r, body = get(c.server, "/api/ward/doses-due", c.nurse)
    assert r.status == 200, body
    assert [(d["due"], d["late"], d.get("lateMinutes")) for d in body["due"]] == \
        [(slots[0]["due"], True, 260), (slots[1]["due"], False, None)]
    assert body["due"][0]["bed"] == "M1" and body["due"][0]["patient"] == "Ravi"

    feed = Listener(c.server, c.owner)
    assert mark(c, oid, {"due": slots[1]["due"], "status": "given"})[0].status == 200
    cases = [
        ({"due": slots[1]["due"], "status": "refused", "note": "asleep"}, 409, MARKED),
        ({"due": slots[2]["due"], "status": "given"}, 400, NOT_DUE),
        ({"due": "at six", "status": "given"}, 400, NOT_DUE),
        ({"due": slots[0]["due"], "status": "given", "at": minute(c.today + datetime.timedelta(minutes=6))}, 400, AT),
        ({"due": slots[0]["due"], "status": "held"}, 400, "say why the dose was held or refused"),
        ({"due": slots[0]["due"], "status": "skipped"}, 400, "a dose is given, held or refused"),
    ]
    for body_, status, error in cases:
        r, body = mark(c, oid, body_)
        assert (r.status, body.get("error")) == (status, error), body_
    r, body = post(c.server, f"/api/ward/stays/{c.stay['id']}/medicines/{oid}/doses", "[", c.nurse)
    assert (r.status, body["error"]) == (400, "That dose could not be read.")
    assert mark(c, oid, {"due": slots[0]["due"], "status": "given",
                         "at": minute(c.today + datetime.timedelta(minutes=4))})[0].status == 200
    assert len(feed.of("medicines", 2)) == 2
    feed.close()

    # Yesterday's 18:00 dose written up today.
    due = of(chart(c, yesterday), oid)["slots"]
    assert [(s["time"], s["state"]) for s in due] == [("11:00", "missed"), ("18:00", "missed")]
    assert mark(c, oid, {"due": due[1]["due"], "status": "given", "at": f"{yesterday} 18:05"})[0].status == 200
    shown = of(chart(c, yesterday), oid)["slots"][1]
    assert shown["state"] == "given" and shown["dose"]["by"] == "Nurse Mary"

    # Two marks of a one-time medicine at once: one is taken.
    answers = []

    def give():
        r, body = mark(c, once, {"status": "given"})
        answers.append((r.status, body.get("error")))

    nurses = [threading.Thread(target=give) for _ in range(2)]
    for t in nurses:
        t.start()
    for t in nurses:
        t.join()
    assert sorted(answers, key=str) == [(200, None), (409, ONCE)]
    assert int(c.run(f"SELECT COUNT(*) FROM med_doses WHERE {own(c)} AND order_id = {once}")) == 1

    r, body = get(c.server, "/api/ward/doses-due", c.nurse)
    assert body["due"] == []


def test_another_clinics_stay_is_not_found(ward):
    c = ward
    if not c.hosted:
        pytest.skip("one clinic to a server")
    _, _, other = c.hosted.clinic_with_owner("Other Clinic", "other@example.in")
    r, body = order(c, CEFTRIAXONE, token=other)
    assert r.status == 404, body
    r, body = get(c.server, f"/api/ward/stays/{c.stay['id']}/medicines", other)
    assert r.status == 404, body
    assert count(c, "med_orders") == 0


def test_the_names_offered_when_ordering(ward):
    c = ward
    ids = {name: c.insert("medicines", name=name, generic=generic, is_consumable=consumable, active=active)
           for name, generic, consumable, active in (("Pan 40", "Pantoprazole", 0, 1), ("Dolo 650", "", 0, 1),
                                                     ("IV cannula", "", 1, 1), ("Old brand", "", 0, 0))}
    r, body = get(c.server, "/api/ward/medicine-names", c.doctor_token)
    assert r.status == 200, body
    assert body["medicines"] == [{"id": ids["Dolo 650"], "name": "Dolo 650"},
                                 {"id": ids["Pan 40"], "name": "Pan 40", "generic": "Pantoprazole"}]
    assert get(c.server, "/api/ward/medicine-names", c.nurse)[0].status == 403
    # An order may name a catalogue medicine.
    r, body = order(c, {**CEFTRIAXONE, "drug": "Pan 40", "dose": "40 mg", "medicineId": ids["Pan 40"]})
    assert r.status == 200, body
    assert of(chart(c), body["id"])["medicineId"] == ids["Pan 40"]
