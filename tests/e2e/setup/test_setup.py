"""The clinic edition's first-run set-up end to end: the state a fresh clinic answers with its agreements, the
install's refusals with nothing written, a valid install and what it records, two installs at once, a client on
another computer of the network (a network namespace of the test's own) with and without the first owner's PIN,
and the hosted edition's answers."""
import json
import os
import subprocess
import threading

import pytest

from helpers import NO_LIMITS, clinic_db, form, get, pin_of, run_to_end, sign_in

SET_UP = {"error": "This clinic is already set up. Sign in instead."}
ELSEWHERE = {"error": "Set-up is done at the clinic's server, or with the PIN in first-owner-pin.txt in its data "
                      "folder."}
PIN_FORMAT = {"error": "a PIN must be 4 to 8 digits"}
UNWRITABLE = {"error": "That backup folder cannot be written to. Choose another."}


def valid(**changes):
    body = {"clinicName": "Asha Clinic", "address": "12 MG Road, Pune", "phone": "9845012345", "ownerName": "Dr Asha Rao",
            "ownerPin": "2468", "checkIn": True, "acceptTerms": True, "acceptPrivacy": True}
    body.update(changes)
    return body


def install(server, body):
    """POST /api/setup/install from the server's own machine."""
    data = body if isinstance(body, (str, bytes)) else json.dumps(body)
    r, out = server.request("POST", "/api/setup/install", data, {"Content-Type": "application/json"})
    return r.status, json.loads(out)


def state(server):
    r, out = get(server, "/api/setup")
    assert r.status == 200, out
    return out


def written(server):
    """What an install writes, to tell that a refused one wrote nothing."""
    with clinic_db(server) as conn:
        return (conn.execute("SELECT name, role FROM staff ORDER BY id").fetchall(),
                conn.execute("SELECT COUNT(*) FROM agreements").fetchone()[0],
                conn.execute("SELECT key, value FROM settings WHERE key LIKE 'setup.%' OR key LIKE 'checkin.%' "
                             "OR key LIKE 'storage.%' ORDER BY key").fetchall(),
                conn.execute("SELECT name, address, phone FROM clinic").fetchall(),
                conn.execute("SELECT clinic_name, subtitle, logo_asset_id FROM letterheads").fetchall())


def test_a_fresh_clinic_offers_its_agreements_and_has_no_owner_yet(fresh_server):
    s = fresh_server(NO_LIMITS)
    out = state(s)
    code, printed, _ = run_to_end(["terms"])
    assert code == 0
    assert (out["completed"], out["hasOwner"], out["termsAccepted"], out["privacyAccepted"]) == (False,) * 4
    assert (out["termsVersion"], out["privacyVersion"], out["dataDir"]) == ("1.0", "1.1", s.data)
    assert "acceptedBy" not in out and "acceptedAt" not in out
    for text in (out["termsText"], out["privacyText"]):
        assert text and text in printed.decode()


def test_an_install_that_is_refused_writes_nothing(fresh_server, tmp_path):
    s = fresh_server(NO_LIMITS)
    a_file = tmp_path / "a-file"
    a_file.write_text("x")
    before = written(s)
    for body, want in [
        (valid(acceptPrivacy=False, clinicName=""), "The terms and the privacy policy must both be accepted."),
        (valid(acceptTerms=False), "The terms and the privacy policy must both be accepted."),
        (valid(clinicName="  "), "the clinic needs a name"),
        (valid(ownerName=" "), "the owner needs a name"),
        (valid(ownerName=" Clinic Owner "), "that is the placeholder's name: give the owner's own"),
        (valid(ownerPin="123"), "a PIN must be 4 to 8 digits"),
        (valid(ownerPin="12a4"), "a PIN must be 4 to 8 digits"),
        (valid(ownerPin="123456789"), "a PIN must be 4 to 8 digits"),
        (valid(backupDir=str(a_file / "backups")), UNWRITABLE["error"]),
        (valid(backupDir="backups"), UNWRITABLE["error"]),
        ("{not json", "That form could not be read."),
        (json.dumps(valid(checkIn="yes")), "That form could not be read."),
    ]:
        assert install(s, body) == (400, {"error": want}), body
    assert written(s) == before
    assert not os.path.exists(os.path.join(s.data, "backups"))
    assert state(s)["completed"] is False


@pytest.mark.parametrize("pin, address, phone, subtitle", [
    ("0000", "12 MG Road, Pune", "9845012345", "12 MG Road, Pune · Ph 9845012345"),
    ("12345678", "", " 9845012345 ", "Ph 9845012345"),
    ("2468", " 12 MG Road, Pune ", "", "12 MG Road, Pune"),
])
def test_an_install_names_the_clinic_and_its_owner_once(fresh_server, tmp_path, pin, address, phone, subtitle):
    s = fresh_server(NO_LIMITS)
    pin_file = os.path.join(s.data, "first-owner-pin.txt")
    assert os.path.exists(pin_file)
    with clinic_db(s) as conn:
        conn.execute("INSERT INTO brand_assets (kind, name, path, mime, size_bytes) VALUES ('logo', 'old.png', 'x', "
                     "'image/png', 1)")
        conn.execute("UPDATE letterheads SET logo_asset_id = 1 WHERE is_default = 1")
    backups = tmp_path / "made" / "backups"
    accepted_by = "Office Manager" if pin == "0000" else ""
    body = valid(ownerPin=pin, address=address, phone=phone, checkIn=False, backupDir=str(backups),
                 acceptedBy=accepted_by)
    assert install(s, body) == (200, {"ok": True})

    out = state(s)
    assert (out["completed"], out["hasOwner"], out["termsAccepted"], out["privacyAccepted"]) == (True,) * 4
    assert out["acceptedBy"] == (accepted_by or "Dr Asha Rao") and out["acceptedAt"]
    assert (out["clinicName"], out["backupDir"]) == ("Asha Clinic", str(backups))
    assert oct(backups.stat().st_mode & 0o777) == "0o700" and list(backups.iterdir()) == []
    assert not os.path.exists(pin_file)
    with clinic_db(s) as conn:
        settings = dict(conn.execute("SELECT key, value FROM settings").fetchall())
        assert conn.execute("SELECT name, role, must_change_pin FROM staff").fetchall() == [("Dr Asha Rao", "owner", 0)]
        assert conn.execute("SELECT clinic_name, subtitle, footer_text, logo_asset_id FROM letterheads "
                            "WHERE is_default = 1").fetchall() == [("Asha Clinic", subtitle, "Asha Clinic", 1)]
        assert conn.execute("SELECT kind, version FROM agreements ORDER BY kind").fetchall() == [("privacy", "1.1"),
                                                                                                  ("terms", "1.0")]
        owner = conn.execute("SELECT id FROM staff").fetchone()[0]
    assert settings["setup.completed"].endswith("+05:30")
    assert (settings["brand.hospital_name"], settings["brand.logo_asset_id"], settings["checkin.enabled"]) == (
        "Asha Clinic", "", "0")
    r, _ = sign_in(s, owner, pin)
    assert r.status == 200

    before = written(s)
    assert install(s, valid(clinicName="Other Clinic", ownerName="Someone Else")) == (409, SET_UP)
    body, ctype = form([("file", "clinic.png", b"\x89PNG")], [("kind", "logo")])
    r, out = s.request("POST", "/api/setup/logo", body, {"Content-Type": ctype})
    assert r.status == 403, out
    assert written(s) == before


def test_of_two_installs_at_once_one_wins(fresh_server):
    s = fresh_server(NO_LIMITS)
    answers = []
    bodies = [valid(ownerName="First Owner"), valid(ownerName="Second Owner")]
    threads = [threading.Thread(target=lambda b=b: answers.append(install(s, b)[0])) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(answers) == [200, 409]
    with clinic_db(s) as conn:
        assert conn.execute("SELECT COUNT(*) FROM staff WHERE role = 'owner'").fetchone()[0] == 1
        assert conn.execute("SELECT COUNT(*) FROM agreements").fetchone()[0] == 2


# --- another computer of the clinic network ----------------------------------------------------

NS = "sv-setup-%d" % os.getpid()
HOST_IF, NS_IF = "svh%d" % (os.getpid() % 100000), "svn%d" % (os.getpid() % 100000)
SUBNET = 10 + os.getpid() % 200
HOST_IP, NS_IP = "10.231.%d.1" % SUBNET, "10.231.%d.2" % SUBNET


@pytest.fixture
def network():
    """A network namespace wired to this machine by a veth pair: `run(args)` runs a command inside it, and the
    server is reached there at HOST_IP."""
    if os.geteuid() != 0:
        pytest.skip("making a network namespace needs root")

    def ip(*args):
        return subprocess.run(["ip", *args], capture_output=True, text=True)
    steps = [("netns", "add", NS), ("link", "add", HOST_IF, "type", "veth", "peer", "name", NS_IF),
             ("link", "set", NS_IF, "netns", NS), ("addr", "add", HOST_IP + "/30", "dev", HOST_IF),
             ("link", "set", HOST_IF, "up"), ("netns", "exec", NS, "ip", "addr", "add", NS_IP + "/30", "dev", NS_IF),
             ("netns", "exec", NS, "ip", "link", "set", NS_IF, "up")]
    try:
        for step in steps:
            p = ip(*step)
            if p.returncode != 0:
                pytest.skip("a network namespace cannot be made here: ip %s: %s" % (" ".join(step), p.stderr.strip()))
        yield lambda args: subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, timeout=30)
    finally:
        ip("link", "del", HOST_IF)
        ip("netns", "del", NS)


def from_network(run, port, path, body, ctype):
    """A POST from inside the namespace: (status, JSON)."""
    script = ("import http.client, sys, json\n"
              "c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=20)\n"
              "c.request('POST', sys.argv[3], body=sys.stdin.buffer.read(), headers={'Content-Type': sys.argv[4]})\n"
              "r = c.getresponse()\n"
              "print(json.dumps([r.status, json.loads(r.read())]))\n")
    p = subprocess.run(["ip", "netns", "exec", NS, "python3", "-c", script, HOST_IP, str(port), path, ctype],
                       input=body, capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return tuple(json.loads(p.stdout))


def test_another_computer_needs_the_first_owners_pin(fresh_server, network):
    s = fresh_server({**NO_LIMITS, "SORVANTILE_ADDR": "0.0.0.0:0"})
    pin = pin_of(s)
    wrong = "000000" if pin != "000000" else "111111"
    png_form = lambda fields: form([("file", "clinic.png", (b"\x89PNG\r\n\x1a\n" + b"\0" * 8))], fields)
    for sent in (None, wrong, ""):
        extra = {} if sent is None else {"setupPin": sent}
        assert from_network(network, s.port, "/api/setup/install", json.dumps(valid(**extra)).encode(),
                            "application/json") == (403, ELSEWHERE), sent
        body, ctype = png_form([("kind", "logo")] + ([("setupPin", sent)] if sent is not None else []))
        assert from_network(network, s.port, "/api/setup/logo", body, ctype) == (403, ELSEWHERE), sent
    assert state(s)["completed"] is False
    assert from_network(network, s.port, "/api/setup/install", json.dumps(valid(setupPin=pin)).encode(),
                        "application/json") == (200, {"ok": True})
    assert state(s)["hasOwner"] is True


def test_the_hosted_edition_is_set_up_by_its_sign_up(hosted_server):
    h = hosted_server()
    r, out = get(h.server, "/api/setup")
    assert (r.status, out["completed"], out["termsVersion"], out["privacyVersion"]) == (200, True, "1.0", "1.1")
    assert (out["hasOwner"], out["termsText"], out["clinicName"], out["dataDir"]) == (False, "", "", "")
    assert install(h.server, valid()) == (409, SET_UP)
