"""The scheduler end to end on a server whose clock reads 10:00 in Kolkata: the outbox page queues
tomorrow's bookings and today's follow-ups on both editions, withdraws a cancelled booking's reminder
and queues a waiting one once the patient agrees; the desk's follow-up reminder with its refusals;
and, in cloud mode, that reminder reaching a stand-in for the WhatsApp Cloud API once however often
it was asked."""
import json
import os
from datetime import datetime, timedelta

import pytest

from helpers import (KOLKATA, NO_LIMITS, TOKEN, CloudAPI, Server, clinic_db, db_at, faked, get, owner_token, post,
                     settled, signed_in, stored)

NO_CONSENT = "this patient has not agreed to WhatsApp messages \u2014 phone them instead"


def at_ten(clock_file):
    """Moves the clock of servers started under faketime to 10:00 in Kolkata today; that moment."""
    now = datetime.now(KOLKATA)
    ten = now.replace(hour=10, minute=0, second=0, microsecond=0)
    clock_file.write_text(f"{round((ten - now).total_seconds()):+d}\n")
    return ten


def short(day):
    """A day as messages write it: Thu 5 Mar."""
    return f"{day:%a} {day.day} {day:%b}"


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request, clock_file):
    """(server, owner's session, run(sql) with {clinic} filled in, 10:00 today) on either database."""
    ten = at_ten(clock_file)
    if request.param == "sqlite":
        server = request.getfixturevalue("fresh_server")({**NO_LIMITS, **faked(clock_file)})

        def run(sql):
            with clinic_db(server) as conn:
                conn.execute(sql.replace("clinic_id, ", "").replace("{clinic}, ", ""))
        return server, owner_token(server), run, ten
    hosted = request.getfixturevalue("hosted_server")(dict(faked(clock_file), SORVANTILE_SECRET_KEY="a1" * 32))
    clinic, _, token = hosted.clinic_with_owner()
    return hosted.server, token, lambda sql: hosted.sql(sql.replace("{clinic}", str(clinic))), ten


def outbox(server, token):
    r, page = get(server, "/api/messages", token)
    assert r.status == 200, page
    return {(m["kind"], m["patientId"]): m for m in page["messages"]}


def test_the_page_queues_what_falls_due_and_tidies_what_no_longer_holds(desk):
    server, token, run, ten = desk
    today, tomorrow = ten.date(), ten.date() + timedelta(days=1)
    run("UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 2345 6789'")
    run("INSERT INTO staff (clinic_id, id, name, role, pin_hash) VALUES ({clinic}, 901, 'Dr Rao', 'doctor', '')")
    for pid, name, agreed in [(41, "Asha Devi", True), (42, "Ravi Kumar", False), (43, "Meena", False),
                              (44, "Gita Rao", True)]:
        consent = "'2026-01-01 00:00:00'" if agreed else "NULL"
        run(f"INSERT INTO patients (clinic_id, id, code, name, phone, whatsapp_consent_at) VALUES "
            f"({{clinic}}, {pid}, 'P-{pid:06d}', '{name}', '98450123{pid}', {consent})")
    for aid, pid, slot in [(501, 41, "10:00"), (502, 42, "10:15")]:
        run(f"INSERT INTO appointments (clinic_id, id, patient_id, doctor_id, day, slot) VALUES "
            f"({{clinic}}, {aid}, {pid}, 901, '{tomorrow}', '{slot}')")
    for vid, cid, pid, review in [(601, 701, 44, today), (602, 702, 43, today + timedelta(days=3))]:
        run(f"INSERT INTO visits (clinic_id, id, patient_id, token_date, status, doctor_id) VALUES "
            f"({{clinic}}, {vid}, {pid}, '{today - timedelta(days=14)}', 'closed', 901)")
        run(f"INSERT INTO consultations (clinic_id, id, visit_id, doctor_id, review_on) VALUES "
            f"({{clinic}}, {cid}, {vid}, 901, '{review}')")

    # A child born today, and a lab report finished this morning, with the report switch on.
    run(f"INSERT INTO patients (clinic_id, id, code, name, phone, whatsapp_consent_at, date_of_birth) VALUES "
        f"({{clinic}}, 45, 'P-000045', 'Kiran Kumar', '9845012345', '2026-01-01 00:00:00', '{today}')")
    finished = stored(ten - timedelta(minutes=30))
    run(f"INSERT INTO visits (clinic_id, id, patient_id, token_date, status) VALUES ({{clinic}}, 603, 41, '{today}', 'closed')")
    run(f"INSERT INTO orders (clinic_id, id, visit_id, kind, description, status, released_at, completed_at) VALUES "
        f"({{clinic}}, 801, 603, 'lab', 'CBC', 'completed', '{finished}', '{finished}')")
    run(f"INSERT INTO lab_results (clinic_id, order_id, completed_at) VALUES ({{clinic}}, 801, '{finished}')")
    settings = get(server, "/api/messages/settings", token)[1]["settings"]
    r, answer = post(server, "/api/messages/settings", dict(settings, report=dict(settings["report"], on=True)), token)
    assert r.status == 200, answer

    page = outbox(server, token)
    assert set(page) == {("appointment", 41), ("appointment", 42), ("follow_up", 44), ("report", 41), ("vaccine", 45)}
    reminder = page[("appointment", 41)]
    assert reminder["status"] == "queued"
    assert reminder["body"] == (f"Hello Asha, this is Sunrise Clinic. Your appointment with Dr Rao is on {short(tomorrow)} "
                                "at 10:00 AM. Reply or call 080 2345 6789 to change it.")
    # The evening before.
    assert datetime.fromisoformat(reminder["dueAt"].replace("Z", "+00:00")) == ten.replace(hour=18)
    assert page[("appointment", 42)]["status"] == "no_consent"
    assert page[("follow_up", 44)]["body"] == (f"Hello Gita, this is Sunrise Clinic. Dr Rao asked to see you again "
                                               f"around {short(today)}. Please call 080 2345 6789 to book a time.")
    assert page[("report", 41)]["body"] == ("Hello Asha, your CBC report is ready at Sunrise Clinic. Call 080 2345 6789 "
                                            "if you have any questions.")
    assert page[("vaccine", 45)]["body"].startswith("Hello, this is Sunrise Clinic. Kiran's vaccination (BCG, OPV-0, ")
    assert outbox(server, token) == page  # a second pass queues nothing

    run("UPDATE appointments SET status = 'cancelled' WHERE id = 501")
    r, answer = post(server, "/api/patients/42/whatsapp-consent", {"agree": True}, token)
    assert (r.status, answer) == (200, {"ok": True})
    page = outbox(server, token)
    assert page[("appointment", 41)]["status"] == "withdrawn" and "doneAt" in page[("appointment", 41)]
    assert page[("appointment", 42)]["status"] == "queued"

    for _ in range(2):
        r, answer = post(server, "/api/appointments/follow-ups/701/remind", None, token)
        assert (r.status, answer) == (200, {"ok": True})
    assert len([m for m in get(server, "/api/messages", token)[1]["messages"] if m["kind"] == "follow_up"]) == 1
    for path, want in [("702", (409, {"error": NO_CONSENT})),
                       ("9999", (404, {"error": "That record no longer exists."})),
                       ("x", (400, {"error": "That follow-up could not be identified."}))]:
        r, answer = post(server, f"/api/appointments/follow-ups/{path}/remind", None, token)
        assert (r.status, answer) == want, path
    assert ("follow_up", 43) not in outbox(server, token)


def test_a_follow_up_reminder_asked_for_twice_reaches_whatsapp_once(tmp_path, clock_file):
    data = str(tmp_path / "clinic")
    os.mkdir(data)
    ten = at_ten(clock_file)
    review = ten.date() + timedelta(days=4)  # not today's: only the desk's request queues it
    api = CloudAPI()
    env = dict(NO_LIMITS, SORVANTILE_DATA_DIR=data, SORVANTILE_WHATSAPP_API=api.base, **faked(clock_file))
    first = Server(env)
    try:
        with open(os.path.join(data, "first-owner-pin.txt")) as f:
            token = signed_in(first, 1, f.read()[:6])
        with db_at(data) as conn:
            conn.execute("UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 2345 6789'")
            conn.execute("INSERT INTO staff (id, name, role, pin_hash) VALUES (901, 'Dr Rao', 'doctor', '')")
            conn.execute("INSERT INTO patients (id, code, name, phone, whatsapp_consent_at) VALUES "
                         "(7, 'P-000007', 'Asha Devi', '9845012345', '2026-01-01 00:00:00')")
            conn.execute("INSERT INTO visits (id, patient_id, token_date, status, doctor_id) VALUES (61, 7, ?, 'closed', 901)",
                         (str(ten.date() - timedelta(days=10)),))
            conn.execute("INSERT INTO consultations (id, visit_id, doctor_id, review_on) VALUES (71, 61, 901, ?)",
                         (str(review),))
        page = get(first, "/api/messages/settings", token)[1]["settings"]
        r, answer = post(first, "/api/messages/settings",
                         dict(page, mode="cloud", phoneNumberId="1029384756", token=TOKEN), token)
        assert r.status == 200, answer
        for _ in range(3):
            r, answer = post(first, "/api/appointments/follow-ups/71/remind", None, token)
            assert (r.status, answer) == (200, {"ok": True})
    finally:
        first.stop()

    # The next start's pass sends what is due.
    second = Server(env)
    try:
        assert settled(data) == ("sent", 1, "wamid.e2e1", ""), "\n".join(second.lines)
    finally:
        second.stop()
        api.stop()

    assert len(api.requests) == 1
    path, headers, body = api.requests[0]
    assert path == "/v22.0/1029384756/messages"
    assert headers["Authorization"] == "Bearer " + TOKEN
    sent = json.loads(body)
    assert sent["to"] == "919845012345"
    assert sent["template"]["name"] == "follow_up_due"
    assert sent["template"]["language"] == {"code": "en"}
    assert sent["template"]["components"] == [{"type": "body", "parameters": [
        {"type": "text", "text": t} for t in ["Asha", "Sunrise Clinic", "Dr Rao", short(review), "080 2345 6789"]]}]
