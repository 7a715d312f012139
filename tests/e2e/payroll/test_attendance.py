"""Clocking in and out end to end: where a PIN is taken (screens, attendance points, staff phones from an
address of their own), the punch rules under a faked clock, the clock-in photos and their expiry, and clinics
kept apart on the hosted edition. Points speak from 127.0.0.1, phones from 127.0.0.2."""
import base64
import os
import re
import time

import pytest

from attendance_steps import Faked, call
from helpers import NO_LIMITS, Server, clinic_of, db_at, faked

NOT_HERE = ("clock in at the clinic: this device is not an attendance point, and no phone of yours approved for it "
            "is on the clinic's network. Working away today? Ask to put the day right: on duty away")
JPEG = b"\xff\xd8\xff\xe0" + b"a small photo" * 10
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 64


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def secret(clinic):
    return "a long password" if clinic.hosted else "1234"


_addresses = iter(range(1, 1 << 16))


def spread(clinic, kw):
    """The hosted edition's per-address limits cannot be turned off: each request gets an address of its own."""
    if clinic.hosted and "headers" not in kw:
        kw["headers"] = {"X-Forwarded-For": f"2001:db8::1:{next(_addresses):x}"}
    return kw


def clock(clinic, staff, token=None, photo=None, pin=None, **kw):
    body = {"staffId": staff, "pin": pin or secret(clinic)}
    spread(clinic, kw)
    if photo is not None:
        body["photo"] = base64.b64encode(photo).decode()
    return call(clinic.server, "POST", "/api/attendance/clock", body, token or clinic.owner, **kw)[:2]


def hr(clinic, path, body=None):
    return call(clinic.server, "POST" if body is not None else "GET", "/api/attendance/" + path, body,
                clinic.owner, **spread(clinic, {}))[:2]


def last_row(clinic, staff, columns="via"):
    return clinic.run(f"SELECT {columns} FROM attendance WHERE staff_id = {staff} ORDER BY id DESC LIMIT 1")


def test_screens_until_a_point_then_points_and_approved_phones(clinic):
    lata, lata_token = clinic.person("Nurse Lata", {"patients.read": "all"}, role="nurse")
    status, body = clock(clinic, lata)
    assert (status, body["direction"], body["staff"]) == (200, "in", "Nurse Lata"), body
    assert last_row(clinic, lata) == "screen"

    assert hr(clinic, "points", {"name": "  ", "hasCamera": False}) == (
        400, {"error": "name the device, like Front desk PC"})
    status, made = hr(clinic, "points", {"name": "Front desk", "hasCamera": False})
    assert status == 200 and re.fullmatch("[0-9a-f]{64}", made["key"]), made
    key = made["key"]

    # The screen is refused before the PIN is looked at: a wrong one gets the same answer and no attempt.
    attempts = clinic.run("SELECT COUNT(*) FROM auth_attempts")
    assert clock(clinic, lata) == (403, {"error": NOT_HERE})
    assert clock(clinic, lata, pin="0000") == (403, {"error": NOT_HERE})
    assert clinic.run("SELECT COUNT(*) FROM auth_attempts") == attempts

    status, body = clock(clinic, lata, point=f"  {key} ")
    assert (status, body["direction"]) == (200, "out"), body
    assert clock(clinic, lata, point=key, pin="0000") == (403, {"error": "That PIN is not right."})

    # Phones: off until the clinic takes them, one per person, decided by someone else.
    assert call(clinic.server, "POST", "/api/attendance/phones", {"device": "Redmi"}, lata_token)[:2] == (
        409, {"error": "the clinic does not take clocking in on staff's own phones"})
    status, where = hr(clinic, "where", {"photo": False, "phonesAllowed": True})
    assert (status, where["phonesAllowed"], where["phones"], len(where["points"])) == (200, True, [], 1), where
    devanagari = "क" * 34  # 102 bytes
    status, asked = call(clinic.server, "POST", "/api/attendance/phones", {"device": devanagari}, lata_token)[:2]
    assert status == 200 and re.fullmatch("[0-9a-f]{64}", asked["key"]), asked
    phone = asked["key"]
    assert call(clinic.server, "POST", "/api/attendance/phones", {"device": "again"}, lata_token)[:2] == (
        409, {"error": "you have a phone for clocking in already, or one asked for"})
    status, where = hr(clinic, "where")
    [listed] = where["phones"]
    assert listed["device"] == "क" * 26 and len(listed["device"].encode()) <= 80, listed
    assert (listed["name"], listed["status"]) == ("Nurse Lata", "asked")

    status, own = call(clinic.server, "POST", "/api/attendance/phones", {"device": "Owner's"}, clinic.owner)[:2]
    own_id = int(clinic.run("SELECT MAX(id) FROM staff_phones"))
    assert hr(clinic, f"phones/{own_id}/decide", {"status": "approved"}) == (
        403, {"error": "someone else approves your own phone"})
    assert hr(clinic, f"phones/{listed['id']}/decide", {"status": "approved"}) == (200, {"ok": True})
    assert hr(clinic, f"phones/{listed['id']}/decide", {"status": "refused"}) == (
        409, {"error": "that is already decided"})
    assert hr(clinic, "phones/999999/decide", {"status": "removed"})[0] == 404

    # Someone else's approved phone refuses even on the clinic network.
    owner_id = int(clinic.run(f"SELECT staff_id FROM staff_phones WHERE id = {own_id}"))
    assert clock(clinic, owner_id, phone=phone, source="127.0.0.2") == (
        403, {"error": "this phone clocks in only its owner"})
    if not clinic.hosted:
        status, body = clock(clinic, lata, phone=phone, source="127.0.0.2")
        assert (status, body["direction"]) == (200, "in"), body
        assert last_row(clinic, lata) == "phone"
        # A proxy header means the address is not the phone's own.
        assert clock(clinic, lata, phone=phone, source="127.0.0.2", headers={"X-Forwarded-For": "1.2.3.4"}) == (
            403, {"error": NOT_HERE})
    else:
        # Hosted: on the network only by sharing the address of a point seen within 10 minutes.
        near = {"X-Forwarded-For": "2001:db8::77"}
        assert clock(clinic, lata, phone=phone, headers=near) == (403, {"error": NOT_HERE})
        assert call(clinic.server, "GET", "/api/attendance/here", None, clinic.owner, point=key, headers=near)[0] == 200
        status, body = clock(clinic, lata, phone=phone, headers=near)
        assert (status, body["direction"]) == (200, "in"), body
        assert last_row(clinic, lata) == "phone"

    status, here = call(clinic.server, "GET", "/api/attendance/here", None, lata_token, point=key, phone=phone)[:2]
    assert here == {"restricted": True, "point": "Front desk", "camera": False, "photo": False,
                    "phone": "approved", "phonesAllowed": True}, here

    # Phones off removes them all; on again brings none back.
    hr(clinic, "where", {"photo": False, "phonesAllowed": False})
    assert hr(clinic, "where", {"photo": False, "phonesAllowed": True})[1]["phones"] == []
    assert clinic.run(f"SELECT status FROM staff_phones WHERE id = {listed['id']}") == "removed"

    point_id = hr(clinic, "where")[1]["points"][0]["id"]
    assert hr(clinic, f"points/{point_id}/remove", {}) == (200, {"ok": True})
    assert hr(clinic, f"points/{point_id}/remove", {})[0] == 404
    assert [clock(clinic, lata)[1].get("direction") for _ in range(2)] == ["out", "in"]
    assert last_row(clinic, lata) == "screen"

    if clinic.hosted:
        _, _, other = clinic.hosted.clinic_with_owner("Bela Clinic", "bela@example.in")
        status, where = call(clinic.server, "GET", "/api/attendance/where", None, other)[:2]
        assert (status, where["points"], where["phones"]) == (200, [], []), where


def test_locked_out_pin_answers_429(clinic):
    lata, _ = clinic.person("Nurse Lata", {"patients.read": "all"}, role="nurse")
    statuses = [clock(clinic, lata, pin="0000")[0] for _ in range(6)]
    assert statuses[0] == 403 and statuses[-1] == 429, statuses
    status, body = clock(clinic, lata)
    assert status == 429 and body["error"].startswith("too many wrong PINs"), body


@pytest.fixture
def faked_clinic(clock_file, tmp_path):
    c = Faked(clock_file, tmp_path, "2026-03-10 05:00:00")
    yield c
    c.db.close()
    c.server.stop()


def punch(c, staff, wall):
    c.at(wall)
    status, body = clock(c, staff)
    assert status == 200, body
    return {k: v for k, v in body.items() if k in ("direction", "shift", "lateMinutes", "hours")}


def test_punch_rules_under_a_moved_clock(faked_clinic):
    c = faked_clinic
    early, morning, general = c.person("Early"), c.person("Morning"), c.person("General")
    # The built-in shifts by the nearest start, without lateness for anyone not assigned one.
    assert punch(c, early, "2026-03-10 05:00") == {"direction": "in"}
    assert punch(c, morning, "2026-03-10 05:01:30") == {"direction": "in", "shift": "Morning"}
    assert punch(c, general, "2026-03-10 10:30:30") == {"direction": "in", "shift": "General"}
    # A minute past 20 hours on, the open clock-in is left and a new one opened; 19 h 59 min on, it is
    # closed. A minute either side of the edge and half a minute in, as the faked clock lands within a
    # second of where it is put, either side, and the requests take time.
    assert punch(c, morning, "2026-03-11 01:02:30")["direction"] == "in"
    assert c.run(f"SELECT COUNT(*) FROM attendance WHERE staff_id = {morning} AND clock_out IS NULL") == "2"
    # 19 h 59 min 30 s on: the seconds that the clock may land either side keep it in that minute.
    assert punch(c, general, "2026-03-11 06:30:00") == {"direction": "out", "hours": "19 h 59 min"}

    c.run("INSERT INTO shifts (kind, name, starts, ends, grace_minutes) VALUES ('other', 'Night', '20:00', '08:00', 10)")
    c.run("INSERT INTO shifts (kind, name, starts, ends, grace_minutes) VALUES ('other', 'Day', '08:00', '16:00', 10)")
    # Each half a minute in: the faked clock lands within a second of where it is put, either side.
    cases = [("Night", "2026-03-11 20:05:30", None, "2026-03-11"),
             ("Night", "2026-03-11 20:11:30", 11, "2026-03-11"),
             ("Night", "2026-03-12 00:30:30", 270, "2026-03-11"),
             ("Day", "2026-03-12 19:59:30", 719, "2026-03-12"),
             ("Day", "2026-03-12 20:00:30", None, "2026-03-12")]
    for shift, wall, late, day in cases:
        who = c.person(f"{shift} {wall}", shift)
        got = punch(c, who, wall)
        assert (got["shift"], got.get("lateMinutes"), c.run(f"SELECT day FROM attendance WHERE staff_id = {who}")) == (
            shift, late, day), wall


def test_photos_at_a_camera_point_and_their_expiry(clock_file, tmp_path):
    c = Faked(clock_file, tmp_path, "2026-03-10 10:00:00")
    try:
        status, made, _ = call(c.server, "POST", "/api/attendance/points", {"name": "Gate", "hasCamera": True},
                               c.owner)
        assert status == 200, made
        key = made["key"]
        call(c.server, "POST", "/api/attendance/where", {"photo": True, "phonesAllowed": False}, c.owner)
        asha, ravi, meena = c.person("Asha"), c.person("Ravi"), c.person("Meena")
        for bad in (b"\xff\xd8\xff" + b"x" * 409_598, PNG):
            assert clock(c, asha, photo=bad, point=key) == (400, {"error": "the photo could not be read"})
        assert c.run("SELECT COUNT(*) FROM attendance") == "0"

        assert clock(c, asha, point=key)[0] == 200
        assert c.run(f"SELECT flag FROM attendance WHERE staff_id = {asha}") == "no photo"
        c.at("2026-03-10 10:00:30")
        assert clock(c, ravi, point=key)[0] == 200
        assert c.run(f"SELECT flag FROM attendance WHERE staff_id = {ravi}") == (
            "a minute after Asha on the same device; no photo")

        status, body = clock(c, meena, photo=JPEG, point=key)
        assert status == 200, body
        row = c.run(f"SELECT id FROM attendance WHERE staff_id = {meena}")
        status, data, r = call(c.server, "GET", f"/api/attendance/photos/{row}", None, c.owner)
        assert (status, data, r.getheader("Content-Type"), r.getheader("Cache-Control")) == (
            200, JPEG, "image/jpeg", "private, no-store")
        assert call(c.server, "GET", f"/api/attendance/photos/{ravi * 1000}", None, c.owner)[0] == 404

        # A second photo, then both made old: 91 days goes at the next housekeeping pass, 89 stays.
        c.at("2026-03-12 10:00")
        assert clock(c, asha, photo=JPEG, point=key)[0] == 200  # her clock-in of 48 hours ago stays open
        old, kept = row, c.run(f"SELECT id FROM attendance WHERE staff_id = {asha} AND photo <> ''")
        paths = {i: c.run(f"SELECT photo FROM attendance WHERE id = {i}") for i in (old, kept)}
    finally:
        c.db.close()
        c.server.stop()
    db = db_at(str(tmp_path))
    with db:
        db.execute(f"UPDATE attendance SET clock_in = datetime('now', '-91 days') WHERE id = {old}")
        db.execute(f"UPDATE attendance SET clock_in = datetime('now', '-89 days') WHERE id = {kept}")
    clock_file.write_text("+0\n")
    again = Server({**NO_LIMITS, **faked(clock_file), "SORVANTILE_DATA_DIR": str(tmp_path)})
    try:
        deadline = time.time() + 30
        while time.time() < deadline and db.execute(f"SELECT photo FROM attendance WHERE id = {old}").fetchone()[0]:
            time.sleep(0.2)
        assert db.execute(f"SELECT photo FROM attendance WHERE id = {old}").fetchone()[0] == ""
        assert db.execute(f"SELECT photo FROM attendance WHERE id = {kept}").fetchone()[0] == paths[kept]
        assert not os.path.exists(paths[old]) and os.path.exists(paths[kept])
    finally:
        db.close()
        again.stop()
