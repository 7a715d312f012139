"""The ABDM settings page, its save, the reception's Scan and Share QR and the doctors' HPR IDs, on the hosted
edition in developer mode with the relay stand-in on loopback; the clinic edition has none of the routes."""

import subprocess

import pytest

from abdm_relay import Relay
from helpers import get, owner_token, post

KEY = "relay-key-of-asha-7f3a91"
HTTPS = "the relay is reached over https"


@pytest.fixture
def relay():
    r = Relay([KEY])
    yield r
    r.stop()


@pytest.fixture
def asha(hosted_server):
    """A hosted server in developer mode and Asha's clinic: (hosted, clinic id, owner's session)."""
    h = hosted_server({"SORVANTILE_DEV": "1"})
    clinic, _, token = h.clinic_with_owner()
    return h, clinic, token


def save(h, token, **fields):
    body = {"hfrId": "IN1234567890", "facilityName": "Asha Clinic", "relayUrl": "https://relay.test",
            "relayKey": "", "parts": {"abha": True, "scanShare": True, "share": False, "fetch": True}, "live": False}
    body.update(fields)
    return post(h.server, "/api/settings/abdm", body, token)


def stored(h, clinic):
    rows = h.sql(f"SELECT key || '=' || value FROM settings WHERE clinic_id = {clinic} AND key LIKE 'abdm.%' ORDER BY key")
    return rows


def test_save_refuses_without_changing_anything(asha, relay):
    h, clinic, token = asha
    r, page = save(h, token, hfrId=" in1234567890 ", relayUrl="https://relay.test///")
    assert r.status == 200, page
    assert (page["hfrId"], page["relayUrl"], page["keySet"]) == ("IN1234567890", "https://relay.test", False)
    assert page["parts"] == {"abha": True, "scanShare": True, "share": False, "fetch": True}
    before = stored(h, clinic)
    for fields, error in [
        ({"relayUrl": "http://example.com"}, HTTPS),
        ({"relayUrl": "http://127.0.0.1.example.net"}, HTTPS),
        ({"relayUrl": "http://127.0.0.1@example.net"}, HTTPS),
        ({"relayUrl": "https://user@relay.test"}, HTTPS),
        ({"relayUrl": "https://relay.test/?to=x"}, HTTPS),
        ({"relayUrl": "https://10.0.0.5"}, HTTPS),
        ({"relayUrl": "https://[fd00::1]"}, HTTPS),
        ({"relayUrl": "https://169.254.169.254"}, HTTPS),
        ({"relayUrl": "https://localhost"}, HTTPS),
        ({"relayUrl": "https://127.0.0.1:8443"}, HTTPS),
        ({"relayUrl": "relay.test"}, HTTPS),
        ({"hfrId": "IN123", "relayKey": "a new key"}, 'a Health Facility Registry ID looks like "IN1234567890"'),
        ({"hfrId": "IN12345678901"}, 'a Health Facility Registry ID looks like "IN1234567890"'),
    ]:
        r, body = save(h, token, facilityName="Changed", **fields)
        assert (r.status, body) == (400, {"error": error}), fields
    r, body = post(h.server, "/api/settings/abdm", "{not json", token)
    assert (r.status, body) == (400, {"error": "Those settings could not be read."})
    assert stored(h, clinic) == before
    # A fault at the last key leaves the keys before it as they were.
    h.sql("CREATE FUNCTION refuse_live() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "IF NEW.key = 'abdm.live' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$")
    h.sql("CREATE TRIGGER refuse_live BEFORE INSERT OR UPDATE ON settings FOR EACH ROW EXECUTE FUNCTION refuse_live()")
    r, body = save(h, token, facilityName="Changed", relayKey="a new key")
    assert r.status == 500, body
    assert stored(h, clinic) == before
    assert get(h.server, "/api/settings/abdm", token)[1]["keySet"] is False


def test_plain_loopback_only_in_developer_mode(asha, hosted_server, relay):
    h, clinic, token = asha
    r, page = save(h, token, relayUrl=relay.url)
    assert (r.status, page["relayUrl"]) == (200, relay.url)
    plain = hosted_server()  # a second server on the same database, not in developer mode
    r, body = save(plain, token, relayUrl=relay.url)
    assert (r.status, body) == (400, {"error": HTTPS})


def test_the_page_and_the_sealed_key(asha, relay):
    h, clinic, token = asha
    r, page = get(h.server, "/api/settings/abdm", token)
    assert r.status == 200
    assert page["doctors"] == [] and page["connection"] == {"state": "off"}
    assert page["relayUrl"].startswith("https://") and "shareQr" not in page
    save(h, token, relayUrl="https://relay.test")
    r, page = get(h.server, "/api/settings/abdm", token)
    assert page["connection"] == {"state": "off"}  # a facility and no key
    # The key's relay holds its read, so no pass ends before the page is read.
    relay.mode[KEY] = "stall"
    r, page = save(h, token, relayUrl=relay.url, relayKey=f"  {KEY} ")
    assert (r.status, page["keySet"], page["connection"]) == (200, True, {"state": "connecting"})
    sealed = h.sql(f"SELECT value FROM settings WHERE clinic_id = {clinic} AND key = 'abdm.relay_key'")
    assert sealed.startswith("v1:") and KEY not in sealed
    r, page = save(h, token, relayUrl=relay.url, relayKey="", facilityName="Asha Clinic, Pune")
    assert (page["keySet"], page["facilityName"]) == (True, "Asha Clinic, Pune")
    assert h.sql(f"SELECT value FROM settings WHERE clinic_id = {clinic} AND key = 'abdm.relay_key'") == sealed
    # A key sealed for another clinic does not open there, and counts as none.
    other, _, token2 = h.clinic_with_owner("Other Clinic", "other@example.in")
    h.sql(f"INSERT INTO settings (clinic_id, key, value) VALUES ({other}, 'abdm.hfr_id', 'IN0000000001'), "
          f"({other}, 'abdm.relay_key', '{sealed}')")
    r, page = get(h.server, "/api/settings/abdm", token2)
    assert (r.status, page["keySet"], page["connection"]) == (200, False, {"state": "off"})
    for status in ("waiting", "waiting", "received"):
        h.sql(f"INSERT INTO abdm_messages (clinic_id, request_id, direction, path, status) "
              f"VALUES ({clinic}, gen_random_uuid()::text, 'in', '/x', '{status}')")
    h.sql(f"INSERT INTO abdm_messages (clinic_id, request_id, direction, path, created_at) "
          f"VALUES ({clinic}, 'old', 'in', '/x', CURRENT_TIMESTAMP - INTERVAL '2 days')")
    r, page = get(h.server, "/api/settings/abdm", token)
    assert (page["waiting"], page["today"]) == (2, 3)
    relay.released.set()
    assert all(KEY not in line for line in h.server.lines)


def test_doctors_hpr_ids(asha):
    h, clinic, token = asha
    ids = {}
    for name, role, practises in [("Dr Rao", "doctor", 0), ("Nurse Lata", "nurse", 1), ("Ravi", "receptionist", 0)]:
        ids[name] = int(h.sql(f"INSERT INTO staff (clinic_id, name, role, pin_hash, practises) "
                              f"VALUES ({clinic}, '{name}', '{role}', '', {practises}) RETURNING id"))
    spaced = 'a Healthcare Professionals Registry ID is 14 digits, like "71-1234-5678-9012"'
    for who, body, status, answer in [
        ("Dr Rao", {"hprId": " 71123456789012 "}, 200, {"ok": True}),
        ("Nurse Lata", {"hprId": "71-9999-8888-7777"}, 200, {"ok": True}),
        ("Dr Rao", {"hprId": "71 1234 5678 9012"}, 400, {"error": spaced}),
        ("Dr Rao", {"hprId": "7112345678901"}, 400, {"error": spaced}),
        ("Ravi", {"hprId": "71123456789012"}, 404, {"error": "That record no longer exists."}),
        (None, {"hprId": "71123456789012"}, 404, {"error": "That record no longer exists."}),
    ]:
        staff = ids.get(who, 999999)
        r, got = post(h.server, f"/api/staff/{staff}/hpr", body, token)
        assert (r.status, got) == (status, answer), (who, body)
    r, got = post(h.server, "/api/staff/abc/hpr", {"hprId": ""}, token)
    assert (r.status, got) == (400, {"error": "That doctor could not be identified."})
    r, got = post(h.server, f"/api/staff/{ids['Dr Rao']}/hpr", "[", token)
    assert (r.status, got) == (400, {"error": "That ID could not be read."})
    r, page = get(h.server, "/api/settings/abdm", token)
    assert [(d["name"], d["hprId"]) for d in page["doctors"]] == [("Dr Rao", "71-1234-5678-9012"),
                                                                    ("Nurse Lata", "71-9999-8888-7777")]
    r, _ = post(h.server, f"/api/staff/{ids['Dr Rao']}/hpr", {"hprId": "  "}, token)
    assert r.status == 200
    assert h.sql(f"SELECT hpr_id FROM staff WHERE id = {ids['Dr Rao']}") == ""


def qr(h, token, tmp_path):
    r, data = h.server.request("GET", "/api/settings/abdm/share-qr", headers={"Cookie": "sorvantile_session=" + token})
    if r.status != 200:
        return r, data.decode()
    assert (r.getheader("Content-Type"), r.getheader("Cache-Control")) == ("image/svg+xml", "no-store")
    (tmp_path / "qr.svg").write_bytes(data)
    subprocess.run(["rsvg-convert", "-w", "600", "-o", str(tmp_path / "qr.png"), str(tmp_path / "qr.svg")], check=True)
    out = subprocess.run(["zbarimg", "-q", "--raw", str(tmp_path / "qr.png")], capture_output=True, text=True)
    return r, out.stdout.strip()


def test_share_qr(asha, tmp_path):
    h, clinic, token = asha
    r, body = qr(h, token, tmp_path)
    assert (r.status, body) == (409, '{"error":"The QR is made from the facility\'s ID: enter it first."}\n')
    save(h, token)
    assert qr(h, token, tmp_path)[1] == "https://phrsbx.abdm.gov.in/share-profile?hip-id=IN1234567890&counter-id=reception"
    save(h, token, live=True)
    assert qr(h, token, tmp_path)[1] == "https://phr.abdm.gov.in/share-profile?hip-id=IN1234567890&counter-id=reception"
    # A facility id that needs escaping in a query value, stored past the save's own checks.
    h.sql(f"UPDATE settings SET value = 'IN12&x=1 2' WHERE clinic_id = {clinic} AND key = 'abdm.hfr_id'")
    assert qr(h, token, tmp_path)[1].endswith("?hip-id=IN12%26x%3D1+2&counter-id=reception")


def test_clinic_edition_has_no_abdm_routes(clinic):
    token = owner_token(clinic)
    for method, path in [("GET", "/api/settings/abdm"), ("POST", "/api/settings/abdm"),
                         ("GET", "/api/settings/abdm/share-qr"), ("POST", "/api/staff/1/hpr")]:
        r, _ = get(clinic, path, token) if method == "GET" else post(clinic, path, {}, token)
        assert r.status == 404, path
