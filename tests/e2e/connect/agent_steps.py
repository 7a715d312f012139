"""The device agent's side of the connect routes for the tests: a small agent that pairs by a code and then
sends its key, and the owner's steps around it (a code, a paired agent, the page, an assignment)."""
import hashlib
import json

from helpers import get, own, post


def named(c):
    c.run(f"UPDATE settings SET value = 'Asha Clinic' WHERE {own(c)} AND key = 'brand.hospital_name' RETURNING 1")
    return c


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def new_code(c):
    r, body = post(c.server, "/api/connect/codes", None, c.owner)
    assert r.status == 200, body
    return body


class Agent:
    """The device agent as the program at the clinic talks to the server: it pairs once, then sends its
    key with every request."""

    def __init__(self, server, key=None):
        self.server, self.key = server, key

    def pair(self, code, name="Lab PC", platform="windows", version="1.4.0", address=None):
        headers = {"X-Forwarded-For": address} if address else None
        r, body = post(self.server, "/api/connect/pair",
                       {"Code": code, "Name": name, "Platform": platform, "Version": version}, headers=headers)
        if r.status == 200:
            self.key = body["key"]
        return r.status, body

    def config(self, authorization=None):
        """The status and answer of the agent's configuration route, which its guard admits or refuses by
        the key."""
        r, data = self.server.request("GET", "/api/connect/agent/config",
                                      headers={"Authorization": authorization or "Bearer " + self.key})
        return r.status, json.loads(data)


def paired(c, name="Lab PC"):
    """An agent paired with a fresh code, and its id."""
    a = Agent(c.server)
    status, body = a.pair(new_code(c)["code"], name)
    assert status == 200, body
    a.id = int(c.run(f"SELECT id FROM connect_agents WHERE {own(c)} AND key_hash = '{sha(a.key)}'"))
    return a


def page(c):
    r, body = get(c.server, "/api/connect", c.owner)
    assert r.status == 200, body
    return body


def assign(c, kind, device, agent):
    return post(c.server, "/api/connect/assign", {"kind": kind, "id": device, "agentId": agent}, c.owner)
