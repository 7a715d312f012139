"""Clinic hours and doctors' timetables end to end on both editions: the hours grammar and the closing
time it gives (and with it the end of a sign-in session), a timetable's refusals and normal form, and a
saved week read back."""
import asyncio
import json
from datetime import datetime

import pytest
import websockets

from helpers import (KOLKATA, NO_LIMITS, BookingDesk, faked, hosted_sql, owner_token, pin_of, post, save_timetable,
                     sign_in, sqlite_scalar, starting_rows)

HOURS_ERROR = {"error": 'clinic hours look like "09:00-13:00, 17:00-20:00"'}


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        return BookingDesk(server, owner_token(server), sqlite_scalar(server))
    hosted = request.getfixturevalue("hosted_server")()
    clinic, _, token = hosted.clinic_with_owner()
    hosted.sql(starting_rows(clinic))
    return BookingDesk(hosted.server, token, hosted_sql(hosted, clinic))


def test_the_clinic_hours_grammar_and_closing_time(desk):
    r, body = desk.get("/api/appointments/hours")
    assert r.status == 200, body
    assert body == {"hours": "09:00-13:00, 17:00-20:00", "closes": "8:00 PM", "roundTheClock": False}

    for text in ["9:00-13:00", "09:00 - 13:00 ,, 17:00-20:00,"]:
        r, body = desk.post("/api/appointments/hours", {"hours": f"  {text} "})
        assert r.status == 200, body
        assert body["hours"] == text
        assert desk.get("/api/appointments/hours")[1]["hours"] == text
    assert body["closes"] == "8:00 PM"
    for text in ["13:00-13:00", "09:00-25:00", "9-13", "09:00 to 13:00", "", "  "]:
        r, body = desk.post("/api/appointments/hours", {"hours": text})
        assert (r.status, body) == (400, HOURS_ERROR), text
    assert desk.get("/api/appointments/hours")[1]["hours"] == "09:00 - 13:00 ,, 17:00-20:00,"

    # Written later-first, the hours keep their text and still close at the later end.
    r, body = desk.post("/api/appointments/hours", {"hours": "17:00-20:00, 09:00-13:00"})
    assert (r.status, body["hours"], body["closes"]) == (200, "17:00-20:00, 09:00-13:00", "8:00 PM")
    r, body = desk.post("/api/appointments/hours", {"hours": "08:00-11:30"})
    assert body["closes"] == "11:30 AM"

    for bad in ["{", {"hours": 5}, "[]"]:
        r, body = desk.post("/api/appointments/hours", bad)
        assert (r.status, body) == (400, {"error": "Those hours could not be read."})


def sign_in_at_seven(server_for, clock_file):
    """A server whose clock reads 19:15 in Kolkata today, and the day it is there."""
    now = datetime.now(KOLKATA)
    target = now.replace(hour=19, minute=15, second=0, microsecond=0)
    clock_file.write_text(f"{round((target - now).total_seconds() / 60):+d}m\n")
    return server_for(faked(clock_file)), target.date()


def test_a_sign_in_at_seven_ends_half_an_hour_after_close(fresh_server, clock_file):
    server, day = sign_in_at_seven(lambda env: fresh_server({**NO_LIMITS, **env}), clock_file)
    r, body = sign_in(server, 1, pin_of(server))
    assert r.status == 200, body
    # 20:30 in Kolkata is 15:00 UTC.
    assert body["expiresAt"] == f"{day.isoformat()}T15:00:00Z"


def test_a_hosted_sign_in_at_seven_ends_half_an_hour_after_close(hosted_server, clock_file):
    hosted, day = sign_in_at_seven(hosted_server, clock_file)
    hosted.clinic_with_owner()
    r, body = post(hosted.server, "/api/auth/signin", {"email": "asha@example.in", "password": "a long password"})
    assert r.status == 200, body
    assert body["expiresAt"] == f"{day.isoformat()}T15:00:00Z"


def session(weekday, starts, ends, weeks=()):
    return {"weekday": weekday, "starts": starts, "ends": ends, "weeks": list(weeks)}


def test_timetable_refusals(desk):
    overlap = "two sessions on the same day overlap: Monday, 09:00\u201313:00 and 12:00\u201314:00"
    cases = [
        ([session(1, "09:00", "13:00"), session(1, "12:00", "14:00")], {}, overlap),
        ([session(1, "09:00", "13:00", [1, 2]), session(1, "12:00", "14:00", [2])], {}, overlap),
        ([session(1, "09:00", "13:00", [6])], {}, "weeks of the month are numbered 1 to 5"),
        ([session(1, "13:00", "09:00")], {}, 'a session runs from a start to a later end, like "17:00" to "20:00"'),
        ([], {"booking": "walk-in"}, "a doctor takes bookings by time slot or by token"),
        ([], {"slotMinutes": 121}, "an appointment is between 5 and 120 minutes long"),
        ([], {"sessionLimit": 501}, "a session takes up to 500 patients; zero is no limit"),
        ([], {"reviewItemId": "OPC-REV", "reviewDays": 0}, "a review is charged within 1 to 90 days, or not at all"),
        ([], {"consultationItemId": "LAB-CBC"}, "a doctor's fee must be a consultation still on the rate card"),
    ]
    for sessions, settings, error in cases:
        settings = {k: desk.items[v] if k.endswith("ItemId") else v for k, v in settings.items()}
        r, body = save_timetable(desk, sessions, **settings)
        assert (r.status, body) == (400, {"error": error}), (sessions, settings)
    assert desk.get(f"/api/staff/{desk.doctor}/timetable")[1]["sessions"] == []

    r, body = desk.post(f"/api/staff/{desk.nurse}/timetable", {"booking": "slots", "slotMinutes": 15})
    assert (r.status, body) == (400, {"error": "appointments can only be booked with a doctor who sees patients"})
    r, body = desk.get(f"/api/staff/{desk.nurse}/timetable")
    assert (r.status, body) == (400, {"error": "appointments can only be booked with a doctor who sees patients"})
    for path in ["/api/staff/x/timetable", "/api/staff/1.5/timetable"]:
        r, body = desk.get(path)
        assert (r.status, body) == (400, {"error": "That doctor could not be identified."}), path
    r, body = desk.post(f"/api/staff/{desk.doctor}/timetable", "{")
    assert (r.status, body) == (400, {"error": "That timetable could not be read."})


def test_a_week_is_saved_in_normal_form_and_read_back(desk):
    r, body = save_timetable(desk, [session(1, "9:00", "13:00", [1]), session(1, "12:00", "14:00", [2]),
                                    session(3, "17:00", "20:00", [3, 1, 3]),
                                    session(6, "09:00", "13:00", [1, 2, 3, 4, 5])],
                             booking="tokens", slotMinutes=10, sessionLimit=40, room=" Room 2 ",
                             consultationItemId=desk.items["OPC-SPL"], reviewItemId=desk.items["OPC-REV"],
                             reviewDays=7, doctorId=999, doctorName="ignored", clinicHours="ignored")
    assert (r.status, body) == (200, {"stranded": []})
    r, t = desk.get(f"/api/staff/{desk.doctor}/timetable")
    assert r.status == 200, t
    assert t == {
        "doctorId": desk.doctor, "doctorName": "Dr Rao", "speciality": "",
        "sessions": [session(1, "09:00", "13:00", [1]), session(1, "12:00", "14:00", [2]),
                     session(3, "17:00", "20:00", [1, 3]), session(6, "09:00", "13:00")],
        "booking": "tokens", "slotMinutes": 10, "sessionLimit": 40, "room": "Room 2",
        "consultationItemId": desk.items["OPC-SPL"], "reviewItemId": desk.items["OPC-REV"], "reviewDays": 7,
        "clinicHours": "09:00-13:00, 17:00-20:00",
    }

    # Saved again without fees: the week is replaced, review days without a review item are 0.
    r, body = save_timetable(desk, [session(2, "10:00", "11:00")], reviewDays=5)
    assert r.status == 200, body
    t = desk.get(f"/api/staff/{desk.doctor}/timetable")[1]
    assert (t["sessions"], t["consultationItemId"], t["reviewItemId"], t["reviewDays"]) == (
        [session(2, "10:00", "11:00")], None, None, 0)


def test_a_saved_week_tells_the_appointment_screens(clinic):
    token = owner_token(clinic)
    desk = BookingDesk(clinic, token, sqlite_scalar(clinic))

    async def run():
        async with websockets.connect(f"ws://{clinic.host}:{clinic.port}/api/ws",
                                      extra_headers={"Cookie": "sorvantile_session=" + token}, compression=None) as ws:
            for _ in range(50):  # the feed is counted once the hub holds it
                if json.loads(clinic.request("GET", "/api/health")[1])["clients"] == 1:
                    break
                await asyncio.sleep(0.1)
            # A refused save tells nobody: the first event is the saved week's.
            assert save_timetable(desk, [session(1, "09:00", "13:00", [7])])[0].status == 400
            assert save_timetable(desk, [session(1, "09:00", "13:00")])[0].status == 200
            event = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert (event["topic"], event["kind"], event["payload"]) == (
                "appointments", "timetable_changed", {"doctorId": desk.doctor})

    asyncio.run(run())
