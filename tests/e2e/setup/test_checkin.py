"""The daily usage check-in end to end on the clinic edition, against a python HTTP sink that stands in for the
maker's analytics endpoint and its latest-version notice: nothing sent until the clinic agrees, the event and its
headers, once a local day (23:30 and then 00:30 the next day under a moved clock), a refusal logged with nothing
stored, an endpoint that is down; the notice kept, refused or left, and shown only to whoever holds the clinic's
settings; and the check-in's settings routes."""
import datetime
import json
import os
import threading
import time
import zoneinfo
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from helpers import NO_LIMITS, Server, db_at, faked, get, post, signed_in

KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")
NOT_COUNTED = "the daily check-in was not counted"
SENDS = ["A random install number, made on this computer — not the clinic's name",
         "Sorvantile's version, and Windows or Linux", "Never a patient, a bill, a doctor or any record"]


class Sink:
    """The maker's two addresses on loopback: POST /api/send answers `status`; GET /latest.json serves `notice`."""

    def __init__(self):
        self.status, self.notice, self.posts = 204, b"", []
        sink = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                sink.posts.append((self.path, dict(self.headers), body))
                self.send_response(sink.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(sink.notice)))
                self.end_headers()
                self.wfile.write(sink.notice)

            def log_message(self, *args):
                pass
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_port, path)


@pytest.fixture
def sink():
    s = Sink()
    yield s
    s.httpd.shutdown()
    s.httpd.server_close()


def at(clock_file, local):
    """Moves the server's clock so that it reads `local` (Asia/Kolkata) now."""
    offset = int((local - datetime.datetime.now(KOLKATA)).total_seconds())
    clock_file.write_text("%+d\n" % offset)


def near(stored, local):
    """Whether a stored UTC time is within a minute of `local`."""
    t = datetime.datetime.strptime(stored, "%Y-%m-%d %H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return abs((t - local).total_seconds()) < 60


def settings(data):
    with db_at(data) as conn:
        return dict(conn.execute("SELECT key, value FROM settings").fetchall())


def change(data, sql, *args):
    with db_at(data) as conn:
        conn.execute(sql, args)


def run(data, clock_file, sink, check_in=None, wait_for_post=False):
    """Starts the server on `data` (its first check-in pass runs at once) and lets that pass end."""
    env = {**NO_LIMITS, **faked(clock_file), "SORVANTILE_DATA_DIR": str(data)}
    env["SORVANTILE_CHECKIN_URL"] = check_in or sink.url("/api/send")
    env["SORVANTILE_UPDATE_NOTICE_URL"] = sink.url("/latest.json")
    before = len(sink.posts)
    last = settings(data).get("checkin.last_at") if os.path.exists(data / "sorvantile.db") else None
    s = Server(env)
    deadline = time.time() + (10 if wait_for_post else 1.5)
    while time.time() < deadline:
        if wait_for_post and len(sink.posts) > before and settings(data).get("checkin.last_at", last) != last:
            break
        time.sleep(0.1)
    return s, sink.posts[before:]


def owner(server, data):
    """The session of the first owner of the clinic kept in `data`."""
    with open(os.path.join(data, "first-owner-pin.txt")) as f:
        return signed_in(server, 1, f.read()[:6])


def sorted_everywhere(pairs):
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys), keys
    return dict(pairs)


def test_a_clinic_that_agreed_checks_in_once_a_local_day(tmp_path, clock_file, sink):
    data = tmp_path / "data"
    tomorrow = datetime.datetime.now(KOLKATA).date() + datetime.timedelta(days=1)
    late = datetime.datetime.combine(tomorrow, datetime.time(23, 30), KOLKATA)
    at(clock_file, late)

    s, sent = run(data, clock_file, sink)
    s.stop()
    assert sent == [] and "checkin.install_id" not in settings(data)

    change(data, "INSERT INTO settings (key, value) VALUES ('checkin.enabled', '1')")
    sink.notice = json.dumps({"version": "9.9.9", "released": "2027-01-05", "notes": ["Faster bills"],
                              "page": "https://example.in/9.9.9", "extra": 1}).encode()
    s, sent = run(data, clock_file, sink, wait_for_post=True)
    try:
        assert len(sent) == 1
        path, headers, body = sent[0]
        event = json.loads(body, object_pairs_hook=sorted_everywhere)
        stored = settings(data)
        install = stored["checkin.install_id"]
        assert len(install) == 24 and all(c in "0123456789abcdef" for c in install)
        assert path == "/api/send" and event["type"] == "event"
        payload = event["payload"]
        assert payload["data"] == {"edition": "offline", "install": install, "os": "linux", "version": "2.0.0"}
        assert {k: payload[k] for k in ("language", "name", "screen", "title", "url")} == {
            "language": "en-IN", "name": "checkin", "screen": "1x1", "title": "Sorvantile 2.0.0", "url": "/checkin"}
        assert payload["website"] and payload["hostname"]
        assert headers["User-Agent"] == "Mozilla/5.0 (linux) Sorvantile/2.0.0"
        assert headers["Content-Type"] == "application/json"
        assert near(stored["checkin.last_at"], late)
        assert json.loads(stored["update.latest"]) == {"version": "9.9.9", "released": "2027-01-05",
                                                       "notes": ["Faster bills"], "page": "https://example.in/9.9.9"}

        token = owner(s, data)
        r, me = get(s, "/api/auth/me", token)
        assert r.status == 200 and me["update"]["version"] == "9.9.9", me
        r, made = post(s, "/api/staff", {"name": "Rekha", "role": "receptionist", "pin": "4321"}, token)
        assert r.status == 200, made
        r, me = get(s, "/api/auth/me", signed_in(s, made["id"], "4321"))
        assert r.status == 200 and me.get("update") is None, me
    finally:
        s.stop()

    # Later the same day nothing more is sent; after midnight it is due again.
    s, sent = run(data, clock_file, sink)
    s.stop()
    assert sent == []
    at(clock_file, late + datetime.timedelta(hours=1))
    s, sent = run(data, clock_file, sink, wait_for_post=True)
    s.stop()
    assert len(sent) == 1
    assert near(settings(data)["checkin.last_at"], late + datetime.timedelta(hours=1))


def notice_after(data, clock_file, sink, notice):
    """update.latest after a check-in whose notice is `notice`."""
    change(data, "DELETE FROM settings WHERE key = 'checkin.last_at'")
    sink.notice = notice
    s, sent = run(data, clock_file, sink, wait_for_post=True)
    try:
        assert len(sent) == 1
        r, me = get(s, "/api/auth/me", owner(s, data))
        assert r.status == 200
        return json.loads(settings(data)["update.latest"]), me.get("update")
    finally:
        s.stop()


def test_the_latest_notice_is_kept_only_when_it_can_be_read(tmp_path, clock_file, sink):
    data = tmp_path / "data"
    s, _ = run(data, clock_file, sink)
    s.stop()
    change(data, "INSERT INTO settings (key, value) VALUES ('checkin.enabled', '1')")
    first = {"version": "9.9.9", "released": "", "notes": [], "page": ""}
    kept, offered = notice_after(data, clock_file, sink, json.dumps(first).encode())
    assert kept == first and offered == first
    big = json.dumps({"version": "9.9.10", "notes": ["x" * 70000]}).encode()
    for notice in [big, b"{not json", json.dumps({"released": "2027-01-05"}).encode(), b""]:
        assert notice_after(data, clock_file, sink, notice) == (first, first), notice[:40]
    for version in ["2.0.0", "1.9.9", "v2.0.0-beta"]:
        kept, offered = notice_after(data, clock_file, sink, json.dumps({"version": version}).encode())
        assert (kept["version"], offered) == (version, None)
    kept, offered = notice_after(data, clock_file, sink, json.dumps({"version": "3.0", "page": "javascript:alert(1)"}).encode())
    assert kept["page"] == "" and offered["page"] == ""


def test_a_refused_check_in_is_logged_and_one_that_cannot_be_sent_is_not(tmp_path, clock_file, sink):
    data = tmp_path / "data"
    s, _ = run(data, clock_file, sink)
    s.stop()
    change(data, "INSERT INTO settings (key, value) VALUES ('checkin.enabled', '1')")
    sink.status = 404
    s, sent = run(data, clock_file, sink)
    try:
        assert len(sent) == 1
        lines = s.wait_for_log(NOT_COUNTED)
        assert lines and "the check-in was refused: 404 Not Found" in lines[0], lines
    finally:
        s.stop()
    assert "checkin.last_at" not in settings(data) and "update.latest" not in settings(data)

    s, sent = run(data, clock_file, sink, check_in="http://127.0.0.1:9/api/send")
    try:
        assert sent == [] and s.log_lines(NOT_COUNTED) == []
    finally:
        s.stop()
    assert "checkin.last_at" not in settings(data)


def test_the_check_in_switch(tmp_path, clock_file, sink):
    data = tmp_path / "data"
    s, _ = run(data, clock_file, sink)
    try:
        token = owner(s, data)
        r, out = get(s, "/api/settings/checkin", token)
        assert (r.status, out) == (200, {"enabled": False, "sends": SENDS})
        r, out = post(s, "/api/settings/checkin", {"enabled": True}, token)
        assert (r.status, out) == (200, {"ok": True})
        assert settings(data)["checkin.enabled"] == "1"
        for body in ["{not json", json.dumps({"enabled": "yes"})]:
            r, out = post(s, "/api/settings/checkin", body, token)
            assert (r.status, out) == (400, {"error": "That setting could not be read."}), body
        r, out = get(s, "/api/settings/checkin", token)
        assert (r.status, out["enabled"]) == (200, True)
    finally:
        s.stop()
