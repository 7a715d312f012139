"""Several hosted servers on one PostgreSQL: the background work of each clinic is done by one of them at a
time, so a due message goes once; and a live event published through one server reaches the feeds of its
clinic on the others, and no other clinic's."""
import collections
import json
import threading
import time
from datetime import datetime, timedelta

from helpers import KOLKATA, TOKEN, CloudAPI, Desk, faked, get, post, starting_rows, stored

KEY = {"SORVANTILE_SECRET_KEY": "b2" * 32}
CLINICS, DUE = 4, 50  # 50: what one pass sends of a clinic


def together(make, n=2):
    """Starts n things at once, each in a thread of its own; returns them in order."""
    made = [None] * n

    def start(i):
        made[i] = make()

    threads = [threading.Thread(target=start, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(made), "a server did not start"
    return made


def test_two_servers_started_together_send_each_due_message_once(hosted_server, clock_file):
    first = hosted_server(KEY)
    clinics = []
    for c in range(CLINICS):
        clinic, _, token = first.clinic_with_owner(f"Clinic {c}", f"owner{c}@example.in")
        page = get(first.server, "/api/messages/settings", token)[1]["settings"]
        r, answer = post(first.server, "/api/messages/settings",
                         dict(page, mode="cloud", phoneNumberId="1029384756", token=TOKEN), token)
        assert r.status == 200, answer
        clinics.append(clinic)
    first.server.stop()

    # 10:00 in Kolkata on the servers' clock, each message due a minute before.
    now = datetime.now(KOLKATA)
    ten = now.replace(hour=10, minute=0, second=0, microsecond=0)
    clock_file.write_text(f"{round((ten - now).total_seconds() / 60):+d}m\n")
    due = stored(ten - timedelta(minutes=1))
    rows = []
    for c, clinic in enumerate(clinics):
        for m in range(DUE):
            phone = f"98{c:03d}{m:05d}"
            rows.append(f"({clinic}, 'follow_up', {m}, '{phone}', 'Hello', '[\"Asha\"]', '{due}', '{due}')")
    for clinic in clinics:
        first.sql(f"INSERT INTO patients (clinic_id, code, name, phone) VALUES ({clinic}, 'P-1', 'Asha', '9845012345')")
    first.sql("INSERT INTO messages (clinic_id, patient_id, kind, ref_id, phone, body, params, due_at, created_at) "
              "SELECT v.clinic, p.id, v.kind, v.ref, v.phone, v.body, v.params, v.due::timestamp, v.created::timestamp "
              "FROM (VALUES " + ", ".join(rows) + ") AS v(clinic, kind, ref, phone, body, params, due, created) "
              "JOIN patients p ON p.clinic_id = v.clinic")

    api = CloudAPI(delay=0.01)  # slow enough that the two servers' passes overlap
    try:
        env = dict(KEY, SORVANTILE_WHATSAPP_API=api.base, **faked(clock_file))
        together(lambda: hosted_server(env))
        deadline = time.time() + 60
        while first.sql("SELECT COUNT(*) FROM messages WHERE status = 'queued'") != "0" and time.time() < deadline:
            time.sleep(0.2)
        time.sleep(2)  # any second send still on its way
    finally:
        api.stop()
    assert first.sql("SELECT COUNT(*) FROM messages WHERE status = 'sent'") == str(CLINICS * DUE)
    sent = collections.Counter(json.loads(body)["to"] for _, _, body in api.requests)
    assert len(sent) == CLINICS * DUE
    twice = [to for to, n in sent.items() if n > 1]
    assert not twice, f"{len(twice)} messages were sent more than once"


def listening(hosted, n):
    """Waits (up to 10 s) until n servers listen for the others' events on the test's database."""
    deadline = time.time() + 10
    while time.time() < deadline and hosted.sql("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                                "current_database() AND query LIKE 'LISTEN %'") != str(n):
        time.sleep(0.05)


def test_a_change_through_one_server_reaches_its_clinics_feeds_on_the_other(hosted_server, listen):
    a = hosted_server()
    clinic, _, token = a.clinic_with_owner()
    a.sql(starting_rows(clinic))
    _, _, other_token = a.clinic_with_owner("Other Clinic", "other@example.in")
    b = hosted_server()
    listening(a, 2)
    on_a, on_b, other_on_b = listen(a.server, token), listen(b.server, token), listen(b.server, other_token)

    r, reg = Desk(a.server, token, a.sql, clinic).register({"phone": "9845012345", "name": "Meena"})
    assert r.status == 200, reg
    heard = on_b.of("visit_registered")
    assert [e["topic"] for e in heard] == ["tokens"]
    published = on_a.settle()
    assert [e["kind"] for e in published].count("visit_registered") == 1, "the server's own event is not heard back"
    assert on_b.settle() == published, "the other server's feed gets the same events, payloads and times"
    assert other_on_b.settle() == [], "another clinic's feed hears nothing"
