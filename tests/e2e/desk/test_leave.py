"""Doctors' leave and delays end to end on both editions, on a server whose clock reads 10:20 in Kolkata (moved
where a test needs another time): leave cutting the day book, its refusals and removal, a delay told to the
bookings still to come, stranded bookings told once, rebooking to the next free time over 91 days, and moving a
waiting patient to another doctor."""
import asyncio
import json
import threading
from datetime import date, timedelta

import websockets

from helpers import book, doctor_day, mark, post, save_timetable, set_clock
from helpers import booking_desk  # noqa: F401 (the fixture `desk`)

LEAVE_DAYS = "leave runs from a day to the same day or a later one, and not in the past"


def day(desk, n):
    return (date.fromisoformat(desk.today) + timedelta(days=n)).isoformat()


def outbox(desk, kind="notice"):
    return [row for row in desk.get("/api/messages")[1]["messages"] if row["kind"] == kind]


def reachable(desk):
    """The clinic's name and phone, which every notice's wording names."""
    desk.sql("UPDATE clinic SET name = 'Asha Clinic', phone = '080 2345 6789'")


def short(iso):
    d = date.fromisoformat(iso)
    return f"{d.strftime('%a')} {d.day} {d.strftime('%b')}"


def heard(desk, action, kinds):
    """Runs `action` with the appointment feed open; the (kind, payload) of the events of `kinds` seen."""
    server = desk.server

    async def run():
        async with websockets.connect(f"ws://{server.host}:{server.port}/api/ws",
                                      extra_headers={"Cookie": "sorvantile_session=" + desk.token},
                                      compression=None) as ws:
            for _ in range(50):
                if json.loads(server.request("GET", "/api/health")[1])["clients"] == 1:
                    break
                await asyncio.sleep(0.1)
            result = action()
            seen = []
            while len(seen) < len(kinds):
                event = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if event["kind"] in kinds:
                    seen.append((event["kind"], event.get("payload")))
            return result, seen

    return asyncio.run(run())


def test_leave_cuts_the_day_and_is_marked_within_its_rules(desk):
    for n, parts, left, shown in [(1, ["morning"], [("17:00", "20:00")], "morning"),
                                  (2, ["evening"], [("09:00", "13:00")], "evening"),
                                  (3, ["morning", "evening"], [], "day")]:
        for part in parts:
            r, body = mark(desk, day(desk, n), day(desk, n), part)
            assert r.status == 200, body
        _, rao = doctor_day(desk, day(desk, n))
        assert ([(s["starts"], s["ends"]) for s in rao["sessions"]], rao["onLeave"]) == (left, shown), parts
    assert desk.post("/api/appointments/hours", {"hours": "12:00-16:00"})[0].status == 200
    assert [(s["starts"], s["ends"]) for s in doctor_day(desk, day(desk, 1))[1]["sessions"]] == [("14:00", "16:00")]
    assert desk.post("/api/appointments/hours", {"hours": "09:00-13:00, 17:00-20:00"})[0].status == 200

    r, page = mark(desk, day(desk, -1), day(desk, 1))
    assert r.status == 200, page
    assert page["doctor"] == {"id": desk.doctor, "name": "Dr Rao", "speciality": ""}
    assert {k: page[k] for k in ("stranded", "waiting")} == {"stranded": [], "waiting": []}
    spanning = page["leaves"][0]
    assert {k: spanning[k] for k in ("from", "to", "part", "reason")} == {
        "from": day(desk, -1), "to": day(desk, 1), "part": "day", "reason": "conference"}
    assert spanning["markedBy"] in ("Clinic Owner", "Asha") and spanning["markedAt"].endswith(("AM", "PM"))

    year = next(y for y in range(date.fromisoformat(desk.today).year + 1, 2200) if y % 4)
    for first, last, status, error in [(day(desk, -3), day(desk, -1), 400, LEAVE_DAYS),
                                       (day(desk, 2), day(desk, 1), 400, LEAVE_DAYS),
                                       (f"{year}-01-01", f"{year}-04-01", 200, None),
                                       (f"{year}-01-01", f"{year}-04-02", 400, "leave is marked up to 90 days at a time"),
                                       ("2030-1-1", "2030-01-02", 400, LEAVE_DAYS)]:
        r, body = mark(desk, first, last)
        assert r.status == status, (first, last, body)
        if error:
            assert body == {"error": error}
    r, body = mark(desk, day(desk, 5), day(desk, 5), "Evening")
    assert (r.status, body) == (400, {"error": "leave is for the whole day, the morning or the evening"})
    for path, body, error in [("/api/appointments/doctors/x/leave", {}, "That doctor could not be identified."),
                              (f"/api/appointments/doctors/{desk.doctor}/leave", "{", "That leave could not be read."),
                              ("/api/appointments/leave/x/remove", {}, "That leave could not be identified.")]:
        r, answer = desk.post(path, body)
        assert (r.status, answer) == (400, {"error": error}), path
    r, body = mark(desk, day(desk, 5), day(desk, 5), doctor=desk.nurse)
    assert (r.status, body) == (400, {"error": "appointments can only be booked with a doctor who sees patients"})

    # A morning leave closes the morning to bookings; taken back, it opens it again.
    r, body = book(desk, day(desk, 1), "10:00")
    assert (r.status, body) == (400, {"error": "the doctor is on leave then"})
    leaves = desk.get(f"/api/appointments/doctors/{desk.doctor}/leave")[1]["leaves"]
    covering = [leave["id"] for leave in leaves if leave["from"] <= day(desk, 1) <= leave["to"]]
    assert len(covering) == 2
    for leave in covering:
        r, body = desk.post(f"/api/appointments/leave/{leave}/remove", {})
        assert (r.status, body) == (200, {"ok": True})
    r, body = desk.post(f"/api/appointments/leave/{covering[0]}/remove", {})
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    assert book(desk, day(desk, 1), "10:00")[0].status == 200


def test_a_delay_tells_the_bookings_still_to_come(desk, clock_file):
    reachable(desk)
    r, body = desk.post(f"/api/appointments/doctors/{desk.doctor}/late", {"minutes": 4})
    assert (r.status, body) == (400, {"error": "running late is between 5 minutes and 5 hours; zero takes it back"})
    r, body = desk.post(f"/api/appointments/doctors/{desk.doctor}/late", "{")
    assert (r.status, body) == (400, {"error": "That could not be read."})

    for slot, phone in [("10:45", "9000000001"), ("11:00", "9000000002"), ("11:15", "900000003"),
                        ("11:30", "5000000004")]:
        assert book(desk, desk.today, slot, phone=phone, whatsappConsent=True)[0].status == 200
    sen = int(desk.sql("INSERT INTO staff (name, role, pin_hash, booking, appointment_minutes) VALUES "
                       "('Dr Sen', 'doctor', 'x', 'tokens', 10) RETURNING id"))
    for i in range(3):
        r, body = desk.post("/api/appointments", {"doctorId": sen, "day": desk.today, "slot": "17:00",
                                                  "phone": f"98450000{i:02d}", "name": f"Token {i}",
                                                  "whatsappConsent": True})
        assert r.status == 200, body

    set_clock(clock_file, 11, 0)
    r, body = desk.post(f"/api/appointments/doctors/{desk.doctor}/late", {"minutes": 20})
    # 10:45 has gone; 11:00 is told; the nine-digit phone and the one beginning with 5 are rung.
    assert (r.status, body) == (200, {"whatsapp": 1, "phone": 2})
    texts = [m["body"] for m in outbox(desk)]
    assert len(texts) == 1 and "Dr Rao is running about 20 minutes late today, so your 11:00 AM appointment will be " \
                               "nearer 11:20 AM." in texts[0], texts
    assert doctor_day(desk, desk.today)[1]["lateMinutes"] == 20

    r, body = desk.post(f"/api/appointments/doctors/{sen}/late", {"minutes": 20})
    assert (r.status, body) == (200, {"whatsapp": 3, "phone": 0})
    assert any("your 5:20 PM appointment will be nearer 5:40 PM." in m["body"] for m in outbox(desk))

    # Two desks at once both stand; the later is the day's delay.
    answers = []
    threads = [threading.Thread(target=lambda m=m: answers.append(
        post(desk.server, f"/api/appointments/doctors/{sen}/late", {"minutes": m}, desk.token)[0].status))
        for m in (25, 30)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [200, 200]
    assert int(desk.sql(f"SELECT COUNT(*) FROM doctor_delays WHERE doctor_id = {sen}")) == 1
    assert int(desk.sql(f"SELECT minutes FROM doctor_delays WHERE doctor_id = {sen}")) in (25, 30)

    notices = int(desk.sql("SELECT COUNT(*) FROM appointment_notices"))
    (r, body), seen = heard(desk, lambda: desk.post(f"/api/appointments/doctors/{desk.doctor}/late", {"minutes": 0}),
                            ["delay_changed"])
    assert (r.status, body, seen) == (200, {"whatsapp": 0, "phone": 0}, [("delay_changed", None)])
    assert int(desk.sql("SELECT COUNT(*) FROM appointment_notices")) == notices
    assert "lateMinutes" not in doctor_day(desk, desk.today)[1]


def test_a_stranded_patient_is_told_once_or_rung(desk):
    reachable(desk)
    told = book(desk, desk.tomorrow, "10:30", whatsappConsent=True)[1]["appointment"]
    rung = book(desk, desk.tomorrow, "11:00", phone="9000000009", name="Ravi", whatsappConsent=False)[1]["appointment"]
    assert mark(desk, desk.tomorrow, desk.tomorrow)[0].status == 200
    r, body = desk.get(f"/api/appointments/doctors/{desk.doctor}/stranded")
    assert r.status == 200 and [a["id"] for a in body["stranded"]] == [told["id"], rung["id"]], body
    assert body["stranded"][0]["told"] is False

    r, body = desk.post(f"/api/appointments/{told['id']}/tell", {})
    assert (r.status, body) == (200, {"whatsapp": 1, "phone": 0})
    [message] = outbox(desk)
    assert f"Dr Rao is away on {short(desk.tomorrow)}, so cannot see you at 10:30 AM as booked. We would be glad " \
           "to give you another time." in message["body"]
    assert desk.get(f"/api/appointments/doctors/{desk.doctor}/stranded")[1]["stranded"][0]["told"] is True
    r, body = desk.post(f"/api/appointments/{told['id']}/tell", {})
    assert (r.status, body) == (200, {"whatsapp": 1, "phone": 0})
    assert len(outbox(desk)) == 1

    r, body = desk.post(f"/api/appointments/{rung['id']}/tell", {})
    assert (r.status, body) == (200, {"whatsapp": 0, "phone": 1})
    assert int(desk.sql(f"SELECT COUNT(*) FROM appointment_notices WHERE appointment_id = {rung['id']}")) == 0
    for path, status, error in [("/api/appointments/x/tell", 400, "That appointment could not be identified."),
                                ("/api/appointments/99999/tell", 404, "That record no longer exists."),
                                ("/api/appointments/doctors/x/stranded", 400, "That doctor could not be identified.")]:
        r, body = desk.get(path) if "stranded" in path else desk.post(path, {})
        assert (r.status, body) == (status, {"error": error}), path


def test_rebooking_finds_the_next_free_time_or_keeps_the_booking(desk):
    reachable(desk)
    a = book(desk, desk.tomorrow, "10:30", whatsappConsent=True)[1]["appointment"]
    assert mark(desk, desk.tomorrow, desk.tomorrow)[0].status == 200
    (r, body), seen = heard(desk, lambda: desk.post(f"/api/appointments/{a['id']}/rebook", {}),
                            ["appointment_moved"])
    assert r.status == 200, body
    moved = body["appointment"]
    assert (moved["day"], moved["slot"], moved["status"], body["told"]) == (day(desk, 2), "09:00", "booked",
                                                                           {"whatsapp": 1, "phone": 0})
    assert seen == [("appointment_moved", {"id": a["id"], "to": moved["id"]})]
    assert f"so your appointment at 10:30 AM has been moved to {short(day(desk, 2))} at 9:00 AM." in outbox(desk)[0]["body"]
    r, body = desk.post(f"/api/appointments/{a['id']}/rebook", {})
    assert (r.status, body) == (409, {"error": "that appointment is no longer waiting for the patient"})

    # A token booking is told its new place by its number.
    assert save_timetable(desk, [], booking="tokens", slotMinutes=10)[0].status == 200
    for i in range(3):
        assert book(desk, day(desk, 4), "09:00", phone=f"90000001{i:02d}", name=f"T{i}")[0].status == 200
    token = book(desk, day(desk, 3), "09:00", phone="9000000200", whatsappConsent=True)[1]["appointment"]
    assert mark(desk, day(desk, 3), day(desk, 3))[0].status == 200
    r, body = desk.post(f"/api/appointments/{token['id']}/rebook", {})
    assert r.status == 200, body
    assert (body["appointment"]["day"], body["appointment"]["tokenNo"]) == (day(desk, 4), 4)
    assert any(f"has been moved to {short(day(desk, 4))} (token 4)." in m["body"] for m in outbox(desk))

    # One patient a session and one session a day, every day of the 90 after the booking's taken.
    assert desk.post("/api/appointments/hours", {"hours": "09:00-13:00"})[0].status == 200
    assert save_timetable(desk, [], booking="slots", slotMinutes=15, sessionLimit=1)[0].status == 200
    stuck = book(desk, day(desk, 10), "10:30", phone="9000000300")[1]["appointment"]
    assert mark(desk, day(desk, 10), day(desk, 10))[0].status == 200
    for n in range(11, 101):
        r, body = book(desk, day(desk, n), "09:00", phone=f"91{n:08d}", name=f"Full {n}")
        assert r.status == 200, body
    r, body = desk.post(f"/api/appointments/{stuck['id']}/rebook", {})
    assert (r.status, body) == (400, {"error": "the doctor has no free time in the next 90 days \u2014 book another "
                                               "doctor, or a day by hand"})
    assert int(desk.sql(f"SELECT COUNT(*) FROM appointments WHERE id = {stuck['id']} AND status = 'booked'")) == 1


def test_a_waiting_patient_is_moved_to_another_doctor(desk):
    sen = int(desk.sql("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Sen', 'doctor', 'x') RETURNING id"))
    r, reg = desk.post("/api/patients/register", {"phone": "9111111111", "name": "Walk In", "doctorId": desk.doctor})
    assert r.status == 200, reg
    visit = reg["visit"]["id"]
    r, body = desk.post(f"/api/appointments/visits/{visit}/move", {"doctorId": desk.doctor})
    assert (r.status, body) == (400, {"error": "that is the doctor they are already waiting for"})
    r, body = desk.post(f"/api/appointments/visits/{visit}/move", {"doctorId": desk.nurse})
    assert (r.status, body) == (400, {"error": "appointments can only be booked with a doctor who sees patients"})
    (r, body), seen = heard(desk, lambda: desk.post(f"/api/appointments/visits/{visit}/move", {"doctorId": sen}),
                            ["visit_moved"])
    assert (r.status, body, seen) == (200, {"ok": True}, [("visit_moved", {"visitId": visit, "doctorId": sen})])
    assert int(desk.sql(f"SELECT doctor_id FROM visits WHERE id = {visit}")) == sen

    desk.sql(f"UPDATE visits SET status = 'with_doctor' WHERE id = {visit}")
    r, body = desk.post(f"/api/appointments/visits/{visit}/move", {"doctorId": desk.doctor})
    assert (r.status, body) == (409, {"error": "that patient is no longer waiting \u2014 they may already be with the "
                                               "doctor"})
    for path, body, status, error in [("/api/appointments/visits/x/move", {"doctorId": sen}, 400,
                                       "That visit could not be identified."),
                                      (f"/api/appointments/visits/{visit}/move", "[", 400, "That could not be read."),
                                      ("/api/appointments/visits/99999/move", {"doctorId": sen}, 404,
                                       "That record no longer exists.")]:
        r, answer = desk.post(path, body)
        assert (r.status, answer) == (status, {"error": error}), path
