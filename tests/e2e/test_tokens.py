"""Tokens end to end on both editions: a paid visit gets its token and joins the waiting queue, an unpaid
one is refused in the billing rule's words without a failure in the log, casualties get their own
numbers, and a day past T-999 goes on by value; the screens hear each issue."""
import asyncio
import json
import threading
import time

import pytest
import websockets

from helpers import get, owner_token, post
from test_ratecard import starting_rows
from test_reception import Desk, sqlite_scalar


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        d = Desk(server, owner_token(server), sqlite_scalar(server))
    else:
        h = request.getfixturevalue("hosted_server")()
        clinic, _, token = h.clinic_with_owner()
        h.sql(starting_rows(clinic))
        d = Desk(h.server, token, h.sql, clinic)
    r, body = get(d.server, "/api/rate-card", d.token)
    assert r.status == 200, body
    d.ids = {i["code"]: i["id"] for i in body["items"]}
    return d


class Listener:
    """A signed-in screen on the live feed, collecting every event it is sent."""

    def __init__(self, server, token):
        self.events, self._ready, self._stop = [], threading.Event(), None
        self._thread = threading.Thread(target=lambda: asyncio.run(self._run(server, token)), daemon=True)
        self._thread.start()
        assert self._ready.wait(10), "the feed did not open"

    async def _run(self, server, token):
        self._stop = asyncio.Event()
        self._loop = asyncio.get_running_loop()
        async with websockets.connect(f"ws://{server.host}:{server.port}/api/ws", compression=None,
                                      extra_headers={"Cookie": "sorvantile_session=" + token}) as ws:
            self._ready.set()
            while not self._stop.is_set():
                try:
                    self.events.append(json.loads(await asyncio.wait_for(ws.recv(), 0.2)))
                except asyncio.TimeoutError:
                    pass

    def of(self, kind, count=1, wait=10):
        """The events of that kind, once there are `count` of them (or the wait is over)."""
        deadline = time.time() + wait
        while len([e for e in self.events if e["kind"] == kind]) < count and time.time() < deadline:
            time.sleep(0.05)
        return [e for e in self.events if e["kind"] == kind]

    def settle(self, wait=0.5):
        """Every event sent so far, after a pause for any still on its way."""
        time.sleep(wait)
        return list(self.events)

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(5)


@pytest.fixture
def listen():
    opened = []

    def start(server, token):
        opened.append(Listener(server, token))
        return opened[-1]

    yield start
    for listener in opened:
        listener.close()


def paid_visit(desk, name="Meena", phone="9845012345", **extra):
    """A registered visit whose registration bill is paid: (visit, patient)."""
    r, reg = desk.register({"phone": phone, "name": name, **extra})
    assert r.status == 200, reg
    if reg.get("invoice"):
        r, body = post(desk.server, f"/api/billing/invoices/{reg['invoice']['id']}/pay", {}, desk.token)
        assert r.status == 200, body
    return reg["visit"], reg["patient"]


def issue(desk, visit_id):
    return post(desk.server, f"/api/visits/{visit_id}/token", None, desk.token)


def test_a_paid_visit_gets_its_token_once_and_the_screens_hear_each_issue(desk, listen):
    feed = listen(desk.server, desk.token)
    r, reg = desk.register({"phone": "9845012345", "name": "Meena"})
    assert r.status == 200, reg
    visit = reg["visit"]["id"]
    assert desk.ids["OPC-GEN"] in [line["rateItemId"] for line in reg["invoice"]["items"]]

    r, body = issue(desk, visit)
    assert (r.status, body) == (400, {"error": "this visit still has 1 unpaid bill(s)"})
    assert not desk.server.log_lines("request failed")
    assert desk.scalar(f"SELECT COALESCE(token, 'none') || '/' || status FROM visits WHERE {{own}} AND id = {visit}") \
        == "none/registered"

    r, body = post(desk.server, f"/api/billing/invoices/{reg['invoice']['id']}/pay", {}, desk.token)
    assert r.status == 200, body
    for _ in range(2):
        r, body = issue(desk, visit)
        assert (r.status, body) == (200, {"token": "T-001"})
    issued = feed.of("token_issued", 2)
    assert [(e["topic"], e["payload"]) for e in issued] == [("tokens", {"visitId": visit, "token": "T-001"})] * 2
    assert desk.scalar(f"SELECT status FROM visits WHERE {{own}} AND id = {visit}") == "waiting"

    r, reg = desk.register({"phone": "", "name": "Unknown male", "casualty": True})
    assert r.status == 200, reg
    r, body = issue(desk, reg["visit"]["id"])
    assert (r.status, body) == (200, {"token": "E-001"})
    assert desk.scalar(f"SELECT status FROM visits WHERE {{own}} AND id = {reg['visit']['id']}") == "waiting"

    for path, status, sentence in [("/api/visits/x/token", 400, "That visit could not be identified."),
                                   ("/api/visits/999999/token", 404, "That record no longer exists.")]:
        r, body = post(desk.server, path, None, desk.token)
        assert (r.status, body) == (status, {"error": sentence}), path


def test_a_day_past_t999_goes_on_by_value(desk):
    first, patient = paid_visit(desk)
    own = f"{desk.clinic_id}, " if desk.clinic_id else ""
    column = "clinic_id, " if desk.clinic_id else ""
    desk.scalar(f"INSERT INTO visits ({column}patient_id, token_date, token, status) VALUES "
                f"({own}{patient['id']}, '{first['tokenDate']}', 'T-999', 'closed')")
    r, body = issue(desk, first["id"])
    assert (r.status, body) == (200, {"token": "T-1000"})
    second, _ = paid_visit(desk)
    r, body = issue(desk, second["id"])
    assert (r.status, body) == (200, {"token": "T-1001"})


def test_desks_issuing_at_once_each_get_a_number(desk):
    visits = [paid_visit(desk, phone=f"98450{i:05d}")[0]["id"] for i in range(6)]
    answers = []

    def one(v):
        answers.append(issue(desk, v))

    threads = [threading.Thread(target=one, args=(v,)) for v in visits]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status for r, _ in answers) == [200] * 6, answers
    assert sorted(b["token"] for _, b in answers) == [f"T-{i:03d}" for i in range(1, 7)]
