"""The appointment book end to end on both editions, on a server whose clock reads 10:20 in Kolkata: the
day book's free slots and refusals, booking by slot and by token, a full session also for two desks at
once, arrival through registration in one step with its booking, cancel and no-show, the events; and
past days closed at start on the clinic edition."""
import asyncio
import json
import os
import re
import shutil
import tempfile
import threading
import time
from datetime import datetime, timedelta

import websockets

from helpers import (NO_LIMITS, Server, at_twenty_past_ten, book, db_at, doctor_day, faked, post, save_timetable,
                     signed_in)
from helpers import booking_desk  # noqa: F401 (the fixture `desk`)

BOOKED = "that time has just been booked \u2014 pick another"


def test_the_day_book_and_booking_by_slot(desk):
    book_, rao = doctor_day(desk, desk.tomorrow)
    times = [s["time"] for s in rao["slots"]]
    assert len(times) == 28 and not any("appointment" in s for s in rao["slots"])
    assert (times[0], times[15], times[16], times[-1]) == ("09:00", "12:45", "17:00", "19:45")
    assert [(s["starts"], s["ends"], s["taken"], s["full"]) for s in rao["sessions"]] == [
        ("09:00", "13:00", 0, False), ("17:00", "20:00", 0, False)]
    assert (book_["hours"], book_["booked"], book_["arrived"]) == ("09:00-13:00, 17:00-20:00", 0, 0)
    assert desk.get("/api/appointments")[1]["day"] == desk.today

    for day in ["2024-2-5", "2024-02-30"]:
        for r, body in [desk.get(f"/api/appointments?day={day}"), book(desk, day, "09:30")]:
            assert (r.status, body) == (400, {"error": f'"{day}" is not a date'})

    r, body = book(desk, desk.tomorrow, "09:30", reason="  fever  ")
    assert r.status == 200, body
    booked = body["appointment"]
    assert {k: booked[k] for k in ("doctorId", "day", "slot", "reason", "status", "patientName", "phone")} == {
        "doctorId": desk.doctor, "day": desk.tomorrow, "slot": "09:30", "reason": "fever", "status": "booked",
        "patientName": "Meena Iyer", "phone": "9845012345"}
    assert re.fullmatch(r"P-\d{6}", booked["patientCode"])
    assert "tokenNo" not in booked and "visitId" not in booked and booked["told"] is False

    r, body = book(desk, desk.tomorrow, "09:30", phone="9000000001", name="Asha")
    assert (r.status, body) == (409, {"error": BOOKED})
    r, body = book(desk, desk.tomorrow, "10:07")
    assert (r.status, body) == (400, {"error": "that is not one of the doctor's times that day"})
    r, body = book(desk, desk.tomorrow, "11:00", phone="9000000002", name=" ")
    assert (r.status, body) == (400, {"error": "a new patient needs a name"})
    r, body = desk.post("/api/appointments", "{")
    assert (r.status, body) == (400, {"error": "That booking could not be read."})

    book_, rao = doctor_day(desk, desk.tomorrow)
    assert book_["booked"] == 1 and len(rao["slots"]) == 28
    assert rao["slots"][2]["appointment"]["id"] == booked["id"]
    assert rao["sessions"][0]["taken"] == 1


def test_a_token_doctor_numbers_a_session_and_a_full_session_is_refused(desk):
    assert save_timetable(desk, [], booking="tokens", slotMinutes=10)[0].status == 200
    numbers = []
    for i in range(3):
        r, body = book(desk, desk.tomorrow, "17:00", phone=f"900000000{i}", name=f"Patient {i}")
        assert r.status == 200, body
        numbers.append(body["appointment"]["tokenNo"])
    assert numbers == [1, 2, 3]
    _, rao = doctor_day(desk, desk.tomorrow)
    assert [(s["time"], s["appointment"]["tokenNo"], s["appointment"]["expected"]) for s in rao["slots"]] == [
        ("17:00", 1, "17:00"), ("17:00", 2, "17:10"), ("17:00", 3, "17:20")]

    # A limit of 2: a walk-in this morning and a booking fill the morning session.
    assert save_timetable(desk, [], booking="slots", slotMinutes=15, sessionLimit=2)[0].status == 200
    r, body = desk.post("/api/patients/register", {"phone": "9111111111", "name": "Walk In", "doctorId": desk.doctor})
    assert r.status == 200, body
    assert book(desk, desk.today, "11:00")[0].status == 200
    r, body = book(desk, desk.today, "12:00", phone="9222222222", name="Late")
    assert r.status == 409 and body["error"].endswith("(2 of 2)"), body
    assert body["error"].startswith("that session is full \u2014 another session, or another doctor")
    _, rao = doctor_day(desk, desk.today)
    assert [(s["taken"], s["full"]) for s in rao["sessions"]] == [(2, True), (0, False)]


def test_todays_past_times_are_walk_ins(desk):
    assert save_timetable(desk, [], booking="slots", slotMinutes=10)[0].status == 200
    r, body = book(desk, desk.today, "10:00")
    assert (r.status, body) == (400, {"error": "that time has already gone today \u2014 a patient here now is a walk-in"})
    r, body = book(desk, desk.today, "10:20")
    assert r.status == 200, body
    _, rao = doctor_day(desk, desk.today)
    assert [s["appointment"]["id"] for s in rao["slots"] if s["time"] == "10:20"] == [body["appointment"]["id"]]


def test_arrival_cancel_and_no_show(desk):
    tomorrow = book(desk, desk.tomorrow, "11:00")[1]["appointment"]
    r, body = desk.post(f"/api/appointments/{tomorrow['id']}/arrive", {})
    assert (r.status, body) == (400, {"error": "that appointment is for another day"})

    today = book(desk, desk.today, "11:00")[1]["appointment"]
    r, body = desk.post(f"/api/appointments/{today['id']}/arrive", {})
    assert r.status == 200, body
    assert (body["patient"]["id"], body["existingPatient"], body["visit"]["tokenDate"]) == (
        today["patientId"], True, desk.today)
    assert re.fullmatch(r"IN-\d{17}", body["invoice"]["number"]) and body["invoice"]["status"] == "pending_payment"
    r, again = desk.post(f"/api/appointments/{today['id']}/arrive", {})
    assert (r.status, again) == (409, {"error": "that appointment is no longer waiting for the patient"})
    book_, rao = doctor_day(desk, desk.today)
    assert (book_["booked"], book_["arrived"]) == (1, 1)
    shown = next(s["appointment"] for s in rao["slots"] if s.get("appointment"))
    assert (shown["status"], shown["visitId"]) == ("arrived", body["visit"]["id"])

    for action, status in [("cancel", "cancelled"), ("no-show", "no_show")]:
        a = book(desk, desk.tomorrow, "12:00", phone="9000000005", name="Ravi")[1]["appointment"]
        r, body = desk.post(f"/api/appointments/{a['id']}/{action}", {})
        assert (r.status, body) == (200, {"ok": True}), action
        r, body = desk.post(f"/api/appointments/{a['id']}/cancel", {})
        assert (r.status, body) == (409, {"error": "that appointment is no longer waiting for the patient"})
        statuses = {s["appointment"]["status"] for s in doctor_day(desk, desk.tomorrow)[1]["slots"]
                    if s.get("appointment") and s["appointment"]["id"] == a["id"]}
        assert statuses == (set() if status == "cancelled" else {status}), action

    for path, status, error in [("/api/appointments/x/arrive", 400, "That appointment could not be identified."),
                                ("/api/appointments/1.5/cancel", 400, "That appointment could not be identified."),
                                ("/api/appointments/99999/arrive", 404, "That record no longer exists."),
                                ("/api/appointments/99999/no-show", 404, "That record no longer exists.")]:
        r, body = desk.post(path, {})
        assert (r.status, body) == (status, {"error": error}), path


def test_an_arrival_that_cannot_be_linked_leaves_the_booking_waiting_and_no_visit(desk, request):
    a = book(desk, desk.today, "11:00")[1]["appointment"]
    # A refusal of the link stands for any failure of it.
    if request.node.callspec.params["desk"] == "sqlite":
        desk.sql("CREATE TRIGGER no_link BEFORE UPDATE OF visit_id ON appointments WHEN NEW.visit_id IS NOT NULL "
                 "BEGIN SELECT RAISE(ABORT, 'no link'); END")
        undo = "DROP TRIGGER no_link"
    else:
        desk.sql("ALTER TABLE appointments ADD CONSTRAINT no_link CHECK (visit_id IS NULL)")
        undo = "ALTER TABLE appointments DROP CONSTRAINT no_link"
    r, body = desk.post(f"/api/appointments/{a['id']}/arrive", {})
    assert r.status == 500, body
    left = (f"SELECT (SELECT COUNT(*) FROM visits WHERE patient_id = {a['patientId']}) || '/' || "
            f"(SELECT COUNT(*) FROM invoices WHERE patient_id = {a['patientId']}) || '/' || "
            f"(SELECT status FROM appointments WHERE id = {a['id']})")
    assert desk.sql(left) == "0/0/booked"
    desk.sql(undo)
    r, body = desk.post(f"/api/appointments/{a['id']}/arrive", {})
    assert r.status == 200, body
    assert desk.sql(left) == "1/1/arrived"


def test_two_desks_at_once_never_both_take_the_last_place_of_a_session(desk):
    """Ten times, two desks book the one place left in a session at the same moment: one gets it, the
    other hears that the session is full."""
    for n in range(10):
        assert save_timetable(desk, [], booking="tokens", slotMinutes=10, sessionLimit=n + 1)[0].status == 200
        start, answers = threading.Barrier(2), []

        def one(i):
            start.wait()
            answers.append(book(desk, desk.tomorrow, "09:00", phone=f"98450{n:02d}{i:03d}", name=f"Patient {n} {i}"))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(r.status for r, _ in answers) == [200, 409], answers
    _, rao = doctor_day(desk, desk.tomorrow)
    assert (rao["sessions"][0]["taken"], rao["sessions"][0]["full"]) == (10, True)


def test_bookings_and_arrivals_tell_the_appointment_screens(desk):
    server = desk.server

    async def run():
        async with websockets.connect(f"ws://{server.host}:{server.port}/api/ws",
                                      extra_headers={"Cookie": "sorvantile_session=" + desk.token},
                                      compression=None) as ws:
            for _ in range(50):  # the feed is counted once the hub holds it
                if json.loads(server.request("GET", "/api/health")[1])["clients"] == 1:
                    break
                await asyncio.sleep(0.1)
            assert book(desk, desk.today, "09:00")[0].status == 400  # a refused booking tells nobody
            a = book(desk, desk.today, "11:00")[1]["appointment"]
            visit = desk.post(f"/api/appointments/{a['id']}/arrive", {})[1]["visit"]["id"]
            seen = []
            while len(seen) < 2:
                event = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if event["topic"] == "appointments":
                    seen.append((event["kind"], event["payload"]))
            assert seen == [("appointment_booked", {"id": a["id"], "day": desk.today}),
                            ("appointment_arrived", {"id": a["id"], "visitId": visit})]

    asyncio.run(run())


def test_past_days_are_closed_at_start_once(clock_file):
    """Starts on one clinic's data: bookings made on day 0 for days 1 and 2, the server started again on
    day 2, and once more an hour later with another booking of day 1 written in between."""
    data = tempfile.mkdtemp(prefix="sv-e2e-book-")
    env = {**NO_LIMITS, **faked(clock_file), "SORVANTILE_DATA_DIR": data}
    day0 = at_twenty_past_ten(clock_file)
    days = [(day0 + timedelta(days=n)).isoformat() for n in range(3)]
    try:
        server = Server(env)
        try:
            with open(os.path.join(data, "first-owner-pin.txt")) as f:
                token = signed_in(server, 1, f.read()[:6])
            with db_at(data) as conn:
                doctor = conn.execute("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', 'x') "
                                      "RETURNING id").fetchone()[0]
            ids = []
            for n in (1, 2):
                r, body = post(server, "/api/appointments", {"doctorId": doctor, "day": days[n], "slot": "11:00",
                                                             "phone": f"98450{n:05d}", "name": "Meena"}, token)
                assert r.status == 200, body
                ids.append(body["appointment"]["id"])
        finally:
            server.stop()

        def rows():
            with db_at(data) as conn:
                return {i: (s, u) for i, s, u in conn.execute("SELECT id, status, updated_at FROM appointments")}

        def start_until_missed(appointment):
            """Starts the server, waits for housekeeping to mark the booking missed, stops it; the rows."""
            s = Server(env)
            try:
                for _ in range(100):
                    if rows()[appointment][0] == "no_show":
                        break
                    time.sleep(0.1)
            finally:
                s.stop()
            return rows()

        at_twenty_past_ten(clock_file, days=2)
        first = start_until_missed(ids[0])
        assert (first[ids[0]][0], first[ids[1]][0]) == ("no_show", "booked")

        # Another booking of day 1, still booked, shows when the next pass has run.
        with db_at(data) as conn:
            extra = conn.execute("INSERT INTO appointments (patient_id, doctor_id, day, slot) SELECT patient_id, "
                                 "doctor_id, day, '11:15' FROM appointments WHERE id = ? RETURNING id",
                                 (ids[0],)).fetchone()[0]
        clock_file.write_text(f"{int(clock_file.read_text()) + 3600:+d}\n")
        second = start_until_missed(extra)
        assert second[extra][0] == "no_show"
        assert (second[ids[0]], second[ids[1]]) == (first[ids[0]], first[ids[1]])
    finally:
        shutil.rmtree(data, ignore_errors=True)


def test_dropping_an_evening_answers_its_bookings_still_booked(desk):
    today = datetime.fromisoformat(desk.today).date()
    monday = (today + timedelta(days=7 - today.weekday())).isoformat()
    week = [{"weekday": 1, "starts": "09:00", "ends": "13:00", "weeks": []},
            {"weekday": 1, "starts": "17:00", "ends": "20:00", "weeks": []}]
    assert save_timetable(desk, week)[1] == {"stranded": []}
    morning = book(desk, monday, "09:00")[1]["appointment"]
    evening = book(desk, monday, "17:00", phone="9000000009", name="Evening")[1]["appointment"]
    r, body = save_timetable(desk, week[:1])
    assert r.status == 200, body
    assert [(a["id"], a["status"], a["slot"]) for a in body["stranded"]] == [(evening["id"], "booked", "17:00")]
    slots = doctor_day(desk, monday)[1]["slots"]
    assert {s["appointment"]["id"]: s["appointment"]["status"] for s in slots if s.get("appointment")} == {
        morning["id"]: "booked", evening["id"]: "booked"}


def test_the_follow_up_list_and_the_counts_answer_on_an_empty_day(desk):
    r, body = desk.get("/api/appointments/follow-ups")
    assert (r.status, body) == (200, {"today": desk.today, "followUps": [], "due": 0})
    r, body = desk.get("/api/appointments/counts")
    assert (r.status, body) == (200, {"followUpsDue": 0, "remindersToSend": 0})
