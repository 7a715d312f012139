"""The relay pass of the hosted edition: every configured clinic's inbox read without waiting, each message kept
once by request id within its clinic and acknowledged, and the clinic's connection state, against the relay
stand-in on loopback (developer mode)."""

import time

import pytest

from abdm_relay import Relay, message
from helpers import get, post

UNREACHED = "the relay could not be reached"
UNKNOWN_KEY = "the relay does not know this clinic's key \u2014 check it with Halvorin"


def configure(h, relay, name, key):
    """A clinic of its own with its facility and, when `key` is given, its relay key: (clinic id, session)."""
    n = name.split()[0].lower()
    clinic, _, token = h.clinic_with_owner(name, f"{n}@example.in")
    r, body = post(h.server, "/api/settings/abdm", {"hfrId": "IN1234567890", "relayUrl": relay.url,
                                                   "relayKey": key or "", "parts": {}, "live": False}, token)
    assert r.status == 200, body
    return clinic, token


def connection(h, token):
    return get(h.server, "/api/settings/abdm", token)[1]["connection"]


def settles(read, ok=bool, timeout=10):
    """Waits for the server to record what it read: `read`'s value once `ok` holds of it, else its last value."""
    deadline = time.time() + timeout
    while not ok(value := read()) and time.time() < deadline:
        time.sleep(0.05)
    return value


def rows(h, clinic):
    return h.sql(f"SELECT string_agg(request_id || ':' || status, ' ' ORDER BY request_id) FROM abdm_messages "
                 f"WHERE clinic_id = {clinic}")


@pytest.fixture
def relay():
    r = Relay(["key-asha", "key-bala"])
    yield r
    r.stop()


def test_the_pass_keeps_acknowledges_and_tracks_the_connection(hosted_server, relay):
    h = hosted_server({"SORVANTILE_DEV": "1"})
    a, ta = configure(h, relay, "Asha Clinic", "key-asha")
    b, tb = configure(h, relay, "Bala Clinic", "key-bala")
    configure(h, relay, "Chitra Clinic", None)  # a facility and no key: never read
    # A base address with trailing slashes, as an older save kept it.
    h.sql(f"UPDATE settings SET value = '{relay.url}///' WHERE clinic_id = {a} AND key = 'abdm.relay_url'")
    relay.inbox["key-asha"] = [message(1, "a-1"), message(2, "a-2", "/api/v3/hip/token/on-generate-token"),
                               message(3, "a-3", "/api/v3/links/link/on-add-contexts")]
    relay.inbox["key-bala"] = [message(1, "a-1", body={"clinic": "bala"})]

    assert relay.next_read("key-asha")
    assert settles(lambda: relay.acks_of("key-asha")) == [[1, 2, 3]]
    assert relay.reads_of("key-asha") == ["/v1/inbox?wait=0"]
    assert settles(lambda: relay.acks_of("key-bala")) == [[1]]
    # a-1 is on the share path but holds no profile: the pass marks it failed; the others stay received.
    failed = lambda r: r.startswith("a-1:failed")  # noqa: E731
    assert settles(lambda: rows(h, a), failed) == "a-1:failed a-2:received a-3:received"
    assert settles(lambda: rows(h, b), failed) == "a-1:failed"
    assert h.sql(f"SELECT body FROM abdm_messages WHERE clinic_id = {b}") == '{"clinic":"bala"}'
    assert {k for k, _ in relay.reads} == {"key-asha", "key-bala"}
    first = settles(lambda: connection(h, ta), lambda c: "lastMessage" in c)
    assert first["state"] == "up" and "error" not in first
    assert get(h.server, "/api/settings/abdm", ta)[1]["today"] == 3

    # The same delivery again: nothing new kept, acknowledged again, the last message renewed.
    assert relay.next_read("key-asha")
    assert len(settles(lambda: relay.acks_of("key-asha"), lambda acks: len(acks) == 2)) == 2
    assert relay.acks_of("key-asha")[1] == [1, 2, 3]
    assert rows(h, a) == "a-1:failed a-2:received a-3:received"
    again = settles(lambda: connection(h, ta), lambda c: c["lastMessage"] != first["lastMessage"])
    assert (again["state"], again["since"]) == ("up", first["since"])

    # Down, twice: the first failure's time is kept; then the key refused, then up again.
    relay.mode["key-asha"] = "down"
    assert relay.next_read("key-asha")
    down = settles(lambda: connection(h, ta), lambda c: c["state"] == "down")
    assert down["error"] == UNREACHED and down["lastMessage"] == again["lastMessage"]
    relay.mode["key-asha"] = "unknown"
    assert relay.next_read("key-asha")
    refused = settles(lambda: connection(h, ta), lambda c: c.get("error") == UNKNOWN_KEY)
    assert refused["since"] == down["since"]
    relay.mode["key-asha"] = None
    assert relay.next_read("key-asha")
    up = settles(lambda: connection(h, ta), lambda c: c["state"] == "up")
    assert "error" not in up and up["since"] > down["since"]
    assert connection(h, tb)["state"] == "up"
    assert all("key-asha" not in line and "key-bala" not in line for line in h.server.lines)


def test_a_hostile_relay_leaves_each_clinic_down_and_the_next_collected(hosted_server):
    keys = ["key-stall", "key-huge", "key-garbled", "key-boom", "key-fine"]
    relay = Relay(keys)
    try:
        h = hosted_server({"SORVANTILE_DEV": "1"})
        # Clinics are visited in the order they were made, so the stalled one comes first.
        clinics = {k: configure(h, relay, f"{k[4:].title()} Clinic", k) for k in keys}
        for k in ("key-stall", "key-huge", "key-garbled"):
            relay.mode[k] = k[4:]
        # A message the database refuses to keep: nothing is acknowledged.
        h.sql("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "IF NEW.request_id = 'boom' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$")
        h.sql("CREATE TRIGGER refuse_boom BEFORE INSERT ON abdm_messages FOR EACH ROW EXECUTE FUNCTION refuse_boom()")
        relay.inbox["key-boom"] = [message(7, "fine-first"), message(8, "boom")]
        relay.inbox["key-fine"] = [message(9, "f-1")]

        assert relay.next_read("key-stall")
        assert relay.next_read("key-fine", timeout=40)  # after the stalled read's deadline
        assert settles(lambda: relay.acks_of("key-fine")) == [[9]]
        for k in ("key-stall", "key-huge", "key-garbled"):
            c = connection(h, clinics[k][1])
            assert (c["state"], c["error"]) == ("down", UNREACHED), k
        assert connection(h, clinics["key-boom"][1])["state"] == "up"
        assert h.server.wait_for_log("could not keep what ABDM sent")
        assert relay.acks_of("key-boom") == []
        assert rows(h, clinics["key-boom"][0]) == "fine-first:received"

        # A stop while the relay holds a read ends the pass there: the clinics after it are not read.
        assert relay.next_read("key-stall", timeout=40)
        fine_reads = len(relay.reads_of("key-fine"))
        assert h.server.stop() == 0
        assert len(relay.reads_of("key-fine")) == fine_reads
        assert not [l for l in h.server.lines if "housekeeping failed" in l or "could not collect" in l]
    finally:
        relay.stop()
