"""The outbox end to end: the page and opening a message in link mode on both editions, the refusal of
opening in cloud mode, and a due message sent by the messages loop to a stand-in for the WhatsApp Cloud
API on this machine, on a clock moved to 10:00 in Kolkata."""
import json
import os
from datetime import datetime, timedelta, timezone

import pytest

from helpers import (KOLKATA, NO_LIMITS, TOKEN, CloudAPI, Server, clinic_db, db_at, faked, get, owner_token, post,
                     settled, signed_in, stored)

BODY = "Hello Asha, this is Sunrise Clinic. Dr Rao asked to see you again around 5 Mar & after."


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    """(server, owner's session, run(sql) on the clinic's rows with {clinic} filled in) on either database."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        with clinic_db(server) as conn:
            conn.execute("UPDATE staff SET name = 'Asha' WHERE id = 1")  # the hosted owner's name

        def run(sql):
            with clinic_db(server) as conn:
                conn.execute(sql.replace("clinic_id, ", "").replace("{clinic}, ", ""))
        return server, owner_token(server), run
    hosted = request.getfixturevalue("hosted_server")({"SORVANTILE_SECRET_KEY": "a1" * 32})
    clinic, _, token = hosted.clinic_with_owner()
    return hosted.server, token, lambda sql: hosted.sql(sql.replace("{clinic}", str(clinic)))


def queue(run, ref, due):
    run(f"INSERT INTO patients (clinic_id, id, code, name, phone, whatsapp_consent_at) VALUES ({{clinic}}, {ref}, "
        f"'P-{ref:06d}', 'Asha Devi', '+91 98450-12345', '2026-01-01 00:00:00')")
    run(f"INSERT INTO messages (clinic_id, id, patient_id, kind, ref_id, phone, body, params, due_at) VALUES "
        f"({{clinic}}, {ref}, {ref}, 'follow_up', {ref}, '+91 98450-12345', '{BODY}', '[\"Asha\"]', '{stored(due)}')")


def test_the_outbox_and_opening_a_message_in_link_mode(desk):
    server, token, run = desk
    r, page = get(server, "/api/messages", token)
    assert (r.status, page) == (200, {"mode": "link", "messages": [], "toSend": 0})

    now = datetime.now(timezone.utc)
    queue(run, 41, now - timedelta(minutes=5))
    queue(run, 42, now + timedelta(hours=3))
    r, page = get(server, "/api/messages", token)
    assert r.status == 200, page
    assert page["toSend"] == 1
    assert [m["id"] for m in page["messages"]] == [41, 42]
    first = page["messages"][0]
    assert {k: first[k] for k in ("patientId", "patientName", "kind", "phone", "status", "attempts")} == {
        "patientId": 41, "patientName": "Asha Devi", "kind": "follow_up", "phone": "+91 98450-12345",
        "status": "queued", "attempts": 0}
    assert first["link"] == ("https://wa.me/919845012345?text=Hello+Asha%2C+this+is+Sunrise+Clinic.+Dr+Rao+asked+to+"
                             "see+you+again+around+5+Mar+%26+after.")
    assert "lastError" not in first and "doneAt" not in first and "openedBy" not in first

    r, answer = post(server, "/api/messages/41/opened", None, token)
    assert (r.status, answer) == (200, {"ok": True})
    r, answer = post(server, "/api/messages/41/opened", None, token)
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})
    for bad in ["x", "4.1", "99999999999999999999"]:
        r, answer = post(server, f"/api/messages/{bad}/opened", None, token)
        assert (r.status, answer) == (400, {"error": "That message could not be identified."}), bad
    r, page = get(server, "/api/messages", token)
    opened = [m for m in page["messages"] if m["id"] == 41][0]
    assert (opened["status"], opened["openedBy"], page["toSend"]) == ("opened", "Asha", 0)
    assert "link" not in opened and "doneAt" in opened

    r, answer = post(server, "/api/messages/settings",
                     dict(get(server, "/api/messages/settings", token)[1]["settings"], mode="cloud",
                          phoneNumberId="1029384756", token=TOKEN), token)
    assert r.status == 200, answer
    r, answer = post(server, "/api/messages/42/opened", None, token)
    assert (r.status, answer) == (409, {"error": "messages go by themselves here; there is nothing to open"})
    r, page = get(server, "/api/messages", token)
    assert page["mode"] == "cloud" and page["toSend"] == 0 and all("link" not in m for m in page["messages"])


def test_the_messages_loop_sends_what_is_due_at_ten(tmp_path, clock_file):
    data = str(tmp_path / "clinic")
    os.mkdir(data)
    env = dict(NO_LIMITS, SORVANTILE_DATA_DIR=data)
    first = Server(env)
    try:
        with open(os.path.join(data, "first-owner-pin.txt")) as f:
            token = signed_in(first, 1, f.read()[:6])
        page = get(first, "/api/messages/settings", token)[1]["settings"]
        r, answer = post(first, "/api/messages/settings",
                         dict(page, mode="cloud", phoneNumberId="1029384756", token=TOKEN), token)
        assert r.status == 200, answer
    finally:
        first.stop()

    # 10:00 in Kolkata today on the server's clock; the reminder was queued a little before.
    now = datetime.now(KOLKATA)
    ten = now.replace(hour=10, minute=0, second=0, microsecond=0)
    clock_file.write_text(f"{round((ten - now).total_seconds() / 60):+d}m\n")
    with db_at(data) as conn:
        conn.execute("UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 2345 6789'")
        conn.execute("INSERT INTO patients (id, code, name, phone, whatsapp_consent_at) VALUES "
                     "(7, 'P-000007', 'Asha Devi', '9845012345', '2026-01-01 00:00:00')")
        params = json.dumps(["Asha", "Sunrise Clinic", "Dr Rao", "Thu 5 Mar", "080 2345 6789"])
        conn.execute("INSERT INTO messages (patient_id, kind, ref_id, phone, body, params, due_at, created_at) "
                     "VALUES (7, 'follow_up', 3, '9845012345', ?, ?, ?, ?)",
                     (BODY, params, stored(ten - timedelta(minutes=1)), stored(ten - timedelta(minutes=5))))

    api = CloudAPI()
    second = Server(dict(env, SORVANTILE_WHATSAPP_API=api.base, **faked(clock_file)))
    try:
        assert settled(data) == ("sent", 1, "wamid.e2e1", ""), "\n".join(second.lines)
    finally:
        second.stop()
        api.stop()

    assert len(api.requests) == 1
    path, headers, body = api.requests[0]
    assert path == "/v22.0/1029384756/messages"
    assert headers["Authorization"] == "Bearer " + TOKEN
    assert headers["Content-Type"] == "application/json"
    sent = json.loads(body)
    assert (sent["messaging_product"], sent["to"], sent["type"]) == ("whatsapp", "919845012345", "template")
    assert sent["template"]["name"] == "follow_up_due"
    assert sent["template"]["language"] == {"code": "en"}
    assert sent["template"]["components"] == [
        {"type": "body", "parameters": [{"type": "text", "text": p} for p in json.loads(params)]}]
    assert TOKEN not in body
    assert not [l for l in second.lines if TOKEN in l]
