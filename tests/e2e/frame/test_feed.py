"""The realtime feed over a real websocket: who may open it, the client count, pings, and shutdown."""
import asyncio
import base64
import json
import os
import socket
import time

import pytest
import websockets

from helpers import owner_token


def url(server):
    return f"ws://{server.host}:{server.port}/api/ws"


def clients(server):
    r, body = server.request("GET", "/api/health")
    return json.loads(body)["clients"]


def test_a_signed_in_feed_opens_and_is_counted_while_connected(clinic):
    token = owner_token(clinic)

    async def run():
        async with websockets.connect(url(clinic), extra_headers={"Cookie": "sorvantile_session=" + token},
                                      compression=None) as ws:
            assert ws.subprotocol is None
            assert clients(clinic) == 1
            pong = await ws.ping()
            await asyncio.wait_for(pong, 5)
            await ws.send("ignored by the server")
            assert clients(clinic) == 1

    asyncio.run(run())
    for _ in range(50):
        if clients(clinic) == 0:
            break
        time.sleep(0.1)
    assert clients(clinic) == 0


def test_another_origin_is_refused_with_403_and_one_warning(clinic):
    token = owner_token(clinic)

    async def run():
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
            async with websockets.connect(url(clinic), origin="http://elsewhere.example",
                                          extra_headers={"Cookie": "sorvantile_session=" + token}):
                pass
        return e.value.status_code

    assert asyncio.run(run()) == 403
    assert len(clinic.wait_for_log(r'msg="could not open a live connection"')) == 1
    assert clients(clinic) == 0


def test_no_session_is_401(clinic):
    async def run():
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
            async with websockets.connect(url(clinic)):
                pass
        return e.value.status_code

    assert asyncio.run(run()) == 401


def raw_feed(server, token):
    """A websocket opened by hand that never reads, so it never answers a ping."""
    s = socket.create_connection((server.host, server.port), timeout=90)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /api/ws HTTP/1.1\r\nHost: {server.host}:{server.port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Cookie: sorvantile_session={token}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def test_a_client_that_never_answers_pings_is_dropped(clinic):
    s = raw_feed(clinic, owner_token(clinic))
    assert clients(clinic) == 1
    # A ping comes after 30 s; without its pong the server ends the connection 10 s later (the
    # ping's own write time is not added to that).
    got = s.recv(2)
    assert got[:1] == b"\x89", got  # the ping frame came first
    s.settimeout(14)
    while s.recv(4096):
        pass
    assert clients(clinic) == 0


def test_sigterm_ends_open_feeds_promptly(clinic):
    s = raw_feed(clinic, owner_token(clinic))
    assert clients(clinic) == 1
    assert clinic.stop() == 0
    s.settimeout(5)
    assert s.recv(4096) == b""


def test_a_feed_whose_session_ended_closes_at_the_next_ping(clinic):
    import sqlite3
    token = owner_token(clinic)

    async def run():
        async with websockets.connect(url(clinic), extra_headers={"Cookie": "sorvantile_session=" + token}) as ws:
            assert clients(clinic) == 1
            # The session ends behind the feed's back, as signing out or an expiry would end it.
            conn = sqlite3.connect(os.path.join(clinic.data, "sorvantile.db"))
            conn.execute("DELETE FROM sessions")
            conn.commit()
            conn.close()
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 60)

    asyncio.run(run())
    assert clients(clinic) == 0
