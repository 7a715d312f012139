"""Requests an attacker or a careless client sends, over raw sockets: none may stop the server, hold
unbounded memory, smuggle a second request, or act for a page of another site."""
import socket
import time

import pytest

from helpers import owner_token, pin_of, sign_in

MiB = 1 << 20


def connect(server, timeout=10):
    return socket.create_connection((server.host, server.port), timeout=timeout)


def read_answer(s):
    """One answer off the socket: (status, {lower-case name: value}, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer: %r" % data[:200])
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, fields, rest[:length]


def closed_after(s):
    """Whether the server closes the connection without sending anything more."""
    try:
        return s.recv(65536) == b""
    except ConnectionResetError:
        return True


def exchange(server, raw):
    with connect(server) as s:
        s.sendall(raw)
        return read_answer(s)


def health_answers(server):
    status, _, body = exchange(server, b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return status == 200 and b'"status":"ok"' in body


@pytest.mark.parametrize("field", [
    b"X-A: " + b"a" * 65534,             # a value of 65,534 bytes
    b"X-" + b"a" * 69998 + b": 1",      # a name of 70,000 bytes
    b"Cookie: a=" + b"b" * 500_000,      # a cookie of 500 KB
], ids=["long value", "long name", "large cookie"])
def test_a_header_field_too_large_is_431_and_the_server_goes_on(server, field):
    status, fields, _ = exchange(server, b"GET /api/health HTTP/1.1\r\nHost: x\r\n" + field + b"\r\n\r\n")
    assert status == 431
    assert fields.get("x-frame-options") == "DENY" and "content-security-policy" in fields
    assert health_answers(server)


@pytest.mark.parametrize("coding", ["gzip", "identity", "xchunked", "chunked, identity"])
def test_a_transfer_coding_that_does_not_end_in_chunked_is_400_and_nothing_after_it_is_a_request(server, coding):
    smuggled = b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
    with connect(server) as s:
        s.sendall(f"POST /api/auth/signout HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {coding}\r\n\r\n".encode()
                  + smuggled)
        status, fields, _ = read_answer(s)
        assert status == 400
        assert fields.get("connection") == "close" and fields.get("x-content-type-options") == "nosniff"
        assert closed_after(s)


@pytest.mark.parametrize("head,status", [
    (b"GET /api/health HTTP/1.1\r\n", 400),
    (b"GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400),
    (b"GET /api/health HTTP/1.0\r\nHost: a\r\nHost: b\r\n", 400),
    (b"GET /api/health HTTP/1.0\r\n", 200),
    (b"GET /api/health HTTP/1.1\r\nHost: a\r\n", 200),
], ids=["1.1 without Host", "1.1 with two", "1.0 with two", "1.0 without Host", "1.1 with one"])
def test_a_request_needs_exactly_one_host_from_http_1_1_on(server, head, status):
    assert exchange(server, head + b"Connection: close\r\n\r\n")[0] == status


def resident_bytes(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def send_some(s, data):
    """Sends what the server takes within a short wait; the rest is never sent."""
    s.settimeout(0.5)
    sent = 0
    try:
        while sent < len(data):
            sent += s.send(data[sent:sent + 256 * 1024])
    except (socket.timeout, BrokenPipeError, ConnectionResetError):
        pass
    return sent


def test_unfinished_large_bodies_on_a_json_route_hold_no_more_than_their_first_mebibyte(server):
    before = resident_bytes(server)
    head = f"POST /api/auth/signout HTTP/1.1\r\nHost: x\r\nContent-Length: {60 * MiB}\r\n\r\n".encode()
    body = b"x" * (8 * MiB)
    sockets = []
    try:
        for _ in range(10):
            s = connect(server)
            sockets.append(s)
            s.sendall(head)
            send_some(s, body)
        grown = resident_bytes(server) - before
        # Ten bodies of 8 MiB each would be 80 MiB; ten first mebibytes are 10.
        assert grown < 40 * MiB, grown
    finally:
        for s in sockets:
            s.close()
    assert health_answers(server)


def test_a_json_value_that_ends_within_the_first_mebibyte_decodes_and_the_rest_is_dropped(clinic):
    token = owner_token(clinic)
    value = ('{"currentPin": "%s", "newPin": "731946"}' % pin_of(clinic)).encode()
    body = value + b" " * (3 * MiB)
    with connect(clinic) as s:
        s.sendall(f"POST /api/auth/change-pin HTTP/1.1\r\nHost: x\r\nCookie: sorvantile_session={token}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode())
        send_some(s, body)
        s.settimeout(10)
        status, fields, answer = read_answer(s)
        assert status == 200, answer
        assert fields.get("connection") == "close"
        assert closed_after(s)
    r, doc = sign_in(clinic, 1, "731946")
    assert r.status == 200, doc


def test_an_upload_over_its_limit_is_413_before_its_body_is_read(server):
    token = owner_token(server)
    with connect(server) as s:
        # The brand-asset upload holds a form of 16 MiB at most; nothing of the body is sent.
        s.sendall(f"POST /api/branding/assets HTTP/1.1\r\nHost: x\r\nCookie: sorvantile_session={token}\r\n"
                  f"Content-Length: {17 * MiB}\r\n\r\n".encode())
        status, fields, _ = read_answer(s)
        assert status == 413 and fields.get("x-frame-options") == "DENY"


@pytest.mark.parametrize("path,cookie,status", [
    ("/api/radiology/1/dicom", "", 401),             # spooled to disk, up to 4 GiB
    ("/api/print/jobs", "", 401),                    # held in memory, 25 MiB
    ("/api/branding/assets", "", 401),
    ("/api/orders/1/report", "not-a-session", 401),
])
def test_an_upload_without_its_session_is_refused_on_its_header(server, path, cookie, status):
    with connect(server) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nCookie: sorvantile_session={cookie}\r\n"
                  f"Expect: 100-continue\r\nContent-Length: {3 * 1024 * MiB}\r\n\r\n".encode())
        got, fields, body = read_answer(s)  # the first answer, so no 100 Continue came before it
        assert got == status, body
        assert fields.get("connection") == "close" and fields.get("x-frame-options") == "DENY"
        assert closed_after(s)
    assert health_answers(server)


def test_an_upload_from_another_site_is_refused_on_its_header(server):
    # Signed in, but sent by a page of another site: refused before its 20 MiB are taken in.
    token = owner_token(server)
    with connect(server) as s:
        s.sendall(f"POST /api/print/jobs HTTP/1.1\r\nHost: x\r\nCookie: sorvantile_session={token}\r\n"
                  f"Origin: http://elsewhere.example\r\nContent-Length: {20 * MiB}\r\n\r\n".encode())
        got, fields, body = read_answer(s)
        assert got == 403 and ANOTHER_SITE.encode() in body and fields.get("connection") == "close"
        assert closed_after(s)


def test_bodies_held_at_once_are_capped_and_past_the_cap_the_answer_is_503(fresh_server):
    server = fresh_server()
    token = owner_token(server)
    # A print job is held in memory, up to 25 MiB and a byte, once its session has been looked at;
    # ten of them leave less than another's room in the 256 MiB the server holds in bodies.
    head = (f"POST /api/print/jobs HTTP/1.1\r\nHost: x\r\nCookie: sorvantile_session={token}\r\n"
            f"Content-Length: {25 * MiB + 1}\r\n\r\n").encode()
    held = []
    try:
        for _ in range(10):
            s = connect(server)
            held.append(s)
            s.sendall(head + b"--")
        time.sleep(1)
        with connect(server) as s:
            s.sendall(head)
            status, fields, _ = read_answer(s)
            assert status == 503 and "content-security-policy" in fields
    finally:
        for s in held:
            s.close()
    # What was held is given back when those requests end.
    time.sleep(1)
    with connect(server) as s:
        s.sendall(head + b"--")
        s.settimeout(1)
        with pytest.raises(socket.timeout):
            s.recv(1)  # waiting for the rest of its body, not refused


ANOTHER_SITE = "That request came from another site."


@pytest.mark.parametrize("origin,refused", [
    ("own", False),
    ("other port", True),
    ("null", True),
    ("other host", True),
    (None, False),
])
def test_a_post_from_another_origin_is_refused_before_its_handler(clinic, origin, refused):
    token = owner_token(clinic)
    origins = {"own": f"http://127.0.0.1:{clinic.port}", "other port": f"http://127.0.0.1:{clinic.port + 1}",
               "null": "null", "other host": f"http://clinic-sibling.local:{clinic.port}"}
    headers = {"Cookie": "sorvantile_session=" + token, "Content-Type": "text/plain"}
    if origin:
        headers["Origin"] = origins[origin]
    r, body = clinic.request("POST", "/api/auth/signout", body="{}", headers=headers)
    if refused:
        assert r.status == 403 and ANOTHER_SITE.encode() in body
        assert clinic.request("GET", "/api/auth/me", headers={"Cookie": "sorvantile_session=" + token})[0].status == 200
    else:
        assert r.status == 200, body
        assert clinic.request("GET", "/api/auth/me", headers={"Cookie": "sorvantile_session=" + token})[0].status == 401


def test_developer_mode_admits_posts_from_any_origin(fresh_server):
    server = fresh_server({"SORVANTILE_DEV": "true", "SORVANTILE_RATE_LIMIT": "off"})
    r, body = server.request("POST", "/api/auth/signout", body="{}",
                             headers={"Origin": f"http://127.0.0.1:{server.port + 1}"})
    assert r.status == 200, body
