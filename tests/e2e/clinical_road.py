"""What the clinical road's black-box files share: a signed-in owner at the desk of either edition, other
staff members signed in beside them, a screen listening on the live feed, and a paid visit."""
import asyncio
import json
import threading
import time

import pytest
import websockets

from helpers import cookie_of, get, owner_token, post, signed_in
from test_ratecard import starting_rows
from test_reception import Desk, sqlite_scalar


def open_desk(request, kind=Desk):
    """The owner's desk (or a subclass of it) on the edition the fixture's parameter names, with
    the rate card's ids by code."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        d = kind(server, owner_token(server), sqlite_scalar(server))
        d.hosted = None
    else:
        h = request.getfixturevalue("hosted_server")()
        clinic, _, token = h.clinic_with_owner()
        h.sql(starting_rows(clinic))
        d = kind(h.server, token, h.sql, clinic)
        d.hosted = h
    r, body = get(d.server, "/api/rate-card", d.token)
    assert r.status == 200, body
    d.ids = {i["code"]: i["id"] for i in body["items"]}
    return d


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    return open_desk(request)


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


def member(desk, name, role, roles=None):
    """A staff member of the desk's clinic with a ready-made role (and, when given, the holdings of
    those role ids instead), signed in: (staff id, session cookie)."""
    if desk.hosted is None:
        r, body = post(desk.server, "/api/staff", {"name": name, "role": role, "pin": "4321"}, desk.token)
        assert r.status == 200, body
        staff = body["id"]
    else:
        staff = desk.hosted.person(desk.clinic_id, name, f"{name.lower()}@example.in", "a long password", role=role)
    if roles:
        r, body = post(desk.server, f"/api/staff/{staff}/roles",
                       {"roles": [{"roleId": i, "until": ""} for i in roles]}, desk.token)
        assert r.status == 200, body
    if desk.hosted is None:
        return staff, signed_in(desk.server, staff, "4321")
    r, body = post(desk.server, "/api/auth/signin", {"email": f"{name.lower()}@example.in",
                                                     "password": "a long password"})
    assert r.status == 200, body
    return staff, cookie_of(r)


def issue(desk, visit_id):
    return post(desk.server, f"/api/visits/{visit_id}/token", None, desk.token)
