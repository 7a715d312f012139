"""The ward's alerts end to end on both editions, the server's clock moved by libfaketime: a high score raised
by vitals recorded over HTTP, escalated after five minutes to the consultant and the nurse in charge (each told
on the live feed), who sees what, acknowledging with later notes under the first, a due dose's alert, the
discharge clearing them, and another clinic's alerts."""
import datetime

import pytest

from helpers import Clinic, Listener, clock_at, get, post
from inpatient_ward import open_ward
HIGH = {"respRate": 25, "spo2": 91, "onOxygen": False, "bpSystolic": 120, "pulse": 95, "avpu": "A", "tempF": 98.6}
DEALT = "that alert has been dealt with already"


@pytest.fixture(params=["sqlite", "postgres"])
def ward(request, clock_file):
    """The inpatient ward (inpatient_ward.py) with Sister Anna, who also orders, in charge of it."""
    c = open_ward(request, clock_file, {"care.ward": "all", "care.vitals": "all"})
    c.clock_file = clock_file
    c.anna, c.anna_token = c.person("Sister Anna", {"care.patients": "all", "care.ward_orders": "all"},
                                    role="nurse")
    c.run(f"UPDATE wards SET in_charge_id = {c.anna} WHERE id = {c.ward} RETURNING 1")
    return c


def alerts(c, token=None):
    r, body = get(c.server, "/api/ward/alerts", token or c.nurse)
    assert r.status == 200, body
    return body


def acknowledge(c, alert, note, token=None):
    return post(c.server, f"/api/ward/alerts/{alert}/acknowledge", {"note": note}, token or c.nurse)


def at(c, minutes):
    clock_at(c.clock_file, c.today + datetime.timedelta(minutes=minutes))


def test_a_high_score_is_escalated_acknowledged_and_cleared(ward):
    c = ward
    assert alerts(c) == {"alerts": [], "open": 0, "high": 0}
    r, body = post(c.server, f"/api/visits/{c.stay['visitId']}/vitals", HIGH, c.nurse)
    assert r.status == 200, body
    listed = alerts(c)
    assert (listed["open"], listed["high"], len(listed["alerts"])) == (1, 1, 1)
    alert = listed["alerts"][0]
    assert (alert["kind"], alert["priority"], alert["title"], alert["bed"], alert["patient"]) == \
        ("news2", "high", "NEWS2 7", "M1", "Ravi")
    raised = datetime.datetime.fromisoformat(alert["raisedAt"])
    assert datetime.datetime.fromisoformat(alert["escalatesAt"]) - raised == datetime.timedelta(minutes=5)
    # Before escalation the doctors see nothing of it, and cannot acknowledge it.
    assert alerts(c, c.doctor_token)["alerts"] == []
    r, body = acknowledge(c, alert["id"], "seen", c.doctor_token)
    assert r.status == 404, body

    doctor, anna = Listener(c.server, c.doctor_token), Listener(c.server, c.anna_token)
    at(c, 6)
    escalated = alerts(c)["alerts"][0]
    assert escalated["escalated"] == "Dr Rao and Sister Anna" and "escalatesAt" not in escalated
    assert doctor.of("alerts") and anna.of("alerts")
    doctor.close()
    anna.close()
    assert [a["id"] for a in alerts(c, c.doctor_token)["alerts"]] == [alert["id"]]

    r, body = acknowledge(c, alert["id"], "Oxygen started", c.doctor_token)
    assert r.status == 200, body
    assert (body["open"], body["alerts"][0]["acknowledgedBy"]) == (0, "Dr Rao")
    r, body = acknowledge(c, alert["id"], "", c.nurse)
    assert (r.status, body["error"]) == (409, DEALT)
    r, body = acknowledge(c, alert["id"], "Nebulised", c.nurse)
    assert r.status == 200, body
    note = body["alerts"][0]["note"].split("\n")
    assert note[0] == "Oxygen started" and note[1].startswith("Nurse Mary, ") and note[1].endswith(": Nebulised")
    assert body["alerts"][0]["acknowledgedBy"] == "Dr Rao"

    for path, status in ((f"/api/ward/alerts/x/acknowledge", 400), (f"/api/ward/alerts/{alert['id'] + 99}"
                                                                     "/acknowledge", 404)):
        r, body = post(c.server, path, {"note": "n"}, c.nurse)
        assert r.status == status, (path, body)
    r, body = post(c.server, f"/api/ward/alerts/{alert['id']}/acknowledge", "{", c.nurse)
    assert (r.status, body["error"]) == (400, "That could not be read.")

    # A normal set clears it; a cleared alert nobody acknowledged is dealt with already.
    post(c.server, f"/api/visits/{c.stay['visitId']}/vitals", {**HIGH, "respRate": 16, "spo2": 97, "pulse": 70},
         c.nurse)
    assert alerts(c)["alerts"][0]["cleared"] is True
    c.run(f"INSERT INTO ward_alerts ({'clinic_id, ' if c.clinic_id else ''}admission_id, kind, priority, source_key, "
          f"title, raised_at, cleared_at) VALUES ({str(c.clinic_id) + ', ' if c.clinic_id else ''}{c.stay['id']}, "
          f"'dose', 'due', 'dose:old', 'Tab. X', '2020-01-01 00:00:00', '2099-01-01 00:00:00') RETURNING id")
    old = [a for a in alerts(c)["alerts"] if a["title"] == "Tab. X"][0]
    r, body = acknowledge(c, old["id"], "late")
    assert (r.status, body["error"]) == (409, DEALT)


def test_a_due_dose_turns_late_and_the_discharge_clears_it(ward):
    c = ward
    r, body = post(c.server, f"/api/ward/stays/{c.stay['id']}/medicines",
                   {"drug": "Inj. Ceftriaxone", "dose": "1 g", "route": "iv", "kind": "scheduled", "times": ["10:00"],
                    "startsAt": c.today.replace(hour=9, minute=0).strftime("%Y-%m-%d %H:%M")}, c.doctor_token)
    assert r.status == 200, body
    dose = [a for a in alerts(c)["alerts"] if a["kind"] == "dose"]
    assert [(a["priority"], a["title"], a["detail"]) for a in dose] == [("due", "Inj. Ceftriaxone 1 g iv",
                                                                        "due 10:00 AM")]
    at(c, 55.5)  # 75 and a half minutes after 10:00: the offset's rounding cannot take it under 75
    dose = [a for a in alerts(c)["alerts"] if a["kind"] == "dose"]
    assert [(a["id"], a["priority"], a["detail"]) for a in dose] == \
        [(dose[0]["id"], "medium", "due 10:00 AM · 1 h 15 min late")]
    c.run(f"UPDATE admissions SET discharged_at = '2000-01-01 00:00:00' WHERE id = {c.stay['id']} RETURNING 1")
    listed = alerts(c)
    assert listed["open"] == 0 and all(a["cleared"] for a in listed["alerts"]), listed


def test_another_clinics_alerts_are_not_listed(ward):
    c = ward
    if not c.hosted:
        pytest.skip("one clinic to a server")
    post(c.server, f"/api/visits/{c.stay['visitId']}/vitals", HIGH, c.nurse)
    assert alerts(c)["open"] == 1
    clinic_b, _, owner_b = c.hosted.clinic_with_owner("Other Clinic", "other@example.in")
    # A nurse of the other clinic, who would see every alert of her own ward.
    _, nurse_b = Clinic(c.server, owner_b, c.hosted.sql, c.hosted, clinic_b).person("Nurse B", {"care.ward": "all"},
                                                                                    role="nurse")
    assert alerts(c, nurse_b) == {"alerts": [], "open": 0, "high": 0}
    r, body = acknowledge(c, alerts(c)["alerts"][0]["id"], "mine", nurse_b)
    assert r.status == 404, body
    assert alerts(c)["open"] == 1
