"""Attendance requests from an address of the test's choosing, and a clinic edition server under a faked clock."""
import datetime
import http.client
import json

from helpers import KOLKATA, NO_LIMITS, Server, clock_at, clock_from, db_at, faked, signed_in


def call(server, method, path, body=None, token=None, point=None, phone=None, source="127.0.0.1", headers=None):
    """A request from `source` with the attendance headers given: (status, JSON or the raw body, response)."""
    h = {"Content-Type": "application/json", "User-Agent": "e2e"}
    if token:
        h["Cookie"] = "sorvantile_session=" + token
    if point is not None:
        h["X-Attendance-Point"] = point
    if phone is not None:
        h["X-Attendance-Phone"] = phone
    h.update(headers or {})
    c = http.client.HTTPConnection(server.host, server.port, timeout=60, source_address=(source, 0))
    try:
        c.request(method, path, body=None if body is None else json.dumps(body), headers=h)
        r = c.getresponse()
        data = r.read()
    finally:
        c.close()
    try:
        return r.status, json.loads(data), r
    except ValueError:
        return r.status, data, r


class Faked:
    """A clinic edition server under faketime, its owner re-signed in after each move of the clock."""

    def __init__(self, clock_file, tmp_path, start):
        clock_from(clock_file, start)
        self.clock_file = clock_file
        self.server = Server({**NO_LIMITS, **faked(clock_file), "SORVANTILE_DATA_DIR": str(tmp_path)})
        self.pin = (tmp_path / "first-owner-pin.txt").read_text()[:6]
        self.db = db_at(str(tmp_path))
        self.hosted = None

    @property
    def owner(self):
        return signed_in(self.server, 1, self.pin)

    def at(self, wall):
        form = "%Y-%m-%d %H:%M:%S" if wall.count(":") == 2 else "%Y-%m-%d %H:%M"
        clock_at(self.clock_file, datetime.datetime.strptime(wall, form).replace(tzinfo=KOLKATA))

    def run(self, sql):
        with self.db:
            row = self.db.execute(sql).fetchone()
        return "" if row is None or row[0] is None else str(row[0])

    def person(self, name, shift=None):
        status, body, _ = call(self.server, "POST", "/api/staff", {"name": name, "role": "nurse", "pin": "1234"},
                               self.owner)
        assert status == 200, body
        if shift:
            self.run(f"INSERT INTO staff_employment (staff_id, shift_id) SELECT {body['id']}, id FROM shifts "
                     f"WHERE name = '{shift}'")
        return body["id"]
