"""The device agent end to end, with a small agent of the test's own: the owner makes a pairing code,
the agent pairs with it for a key and is admitted by that key on the agent routes; the owner's page
lists the computers and devices, assigns devices and removes computers. On the clinic edition (SQLite)
and the hosted one (PostgreSQL, two clinics), the clock moved where the expiry matters."""
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

from agent_steps import Agent, assign, named, new_code, page, paired, sha
from helpers import (BINARY, KOLKATA, NO_LIMITS, Clinic, clean_env, clinic_network, clinic_of, clock_at,  # noqa: F401
                     clock_from, faked, free_port, get, own, owner_token, post, sqlite_scalar, stored, utc)

CODE_REFUSED = ("that code is not right, or has been used, or is more than fifteen minutes old \u2014 "
                "make a new one")
AGENT_REFUSED = "this computer is not connected, or has been removed \u2014 connect it again with a new code"
CODE = re.compile(r"^SV-[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$")
GONE = {"error": "That record no longer exists."}


@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def either_clinic(request):
    return named(clinic_of(request, {"SORVANTILE_CONNECT_DOWNLOADS": "https://get.example.in/connect/"}))


@pytest.fixture(params=["sqlite", "postgres"], name="timed")
def timed_clinic(request, clock_file):
    """A clinic whose server runs on the test's clock; on PostgreSQL that clock is an hour behind the
    database's, so that a time judged by the database's clock would come out wrong."""
    if request.param == "sqlite":
        clock_from(clock_file, "2026-03-10 10:00:00")
    else:
        clock_at(clock_file, datetime.datetime.now(KOLKATA) - datetime.timedelta(hours=1))
    return clinic_of(request, faked(clock_file))


@pytest.fixture(name="offline")
def offline_clinic(fresh_server):
    """The clinic edition, which runs the analyser links and the DICOM listener itself."""
    server = fresh_server(NO_LIMITS)
    return Clinic(server, owner_token(server), sqlite_scalar(server))


# --- codes ---------------------------------------------------------------------------------------

def test_a_code_lives_fifteen_minutes_and_only_its_hash_is_kept(clinic):
    before = datetime.datetime.now(KOLKATA)
    made = new_code(clinic)
    assert CODE.match(made["code"]), made
    expires = datetime.datetime.fromisoformat(made["expiresAt"])
    assert before + datetime.timedelta(minutes=15) - datetime.timedelta(seconds=2) <= expires
    assert expires <= datetime.datetime.now(KOLKATA) + datetime.timedelta(minutes=15, seconds=2)
    assert made["expires"] == expires.astimezone(KOLKATA).strftime("%H:%M")
    normal = made["code"].replace("-", "")
    assert clinic.run(f"SELECT COUNT(*) FROM connect_codes WHERE {own(clinic)} AND code_hash = '{sha(normal)}' "
                      f"AND expires_at = '{stored(expires)}' AND used_at IS NULL") == "1"
    assert clinic.run(f"SELECT COUNT(*) FROM connect_codes WHERE code_hash LIKE '%{normal[2:6]}%'") == "0"
    if clinic.hosted:
        assert clinic.run(f"SELECT clinic_id || ' ' || expires_at FROM connect_code_book "
                          f"WHERE code_hash = '{sha(normal)}'") == f"{clinic.clinic_id} {stored(expires)}"


# --- pairing -------------------------------------------------------------------------------------

@pytest.mark.parametrize("typed", [str.lower, lambda c: c.replace("-", " "), lambda c: c.replace("-", ""),
                                   lambda c: f"  {c.lower()}\t"])
def test_a_code_pairs_however_it_is_typed(clinic, typed):
    code = new_code(clinic)["code"]
    a = Agent(clinic.server)
    status, body = a.pair(typed(code), name="  Lab PC ", platform=" windows ", version=" 1.4.0 ")
    assert status == 200, body
    assert re.fullmatch(r"[0-9a-f]{64}", body["key"]), body
    assert body["clinic"] == "Asha Clinic"
    row = clinic.run(f"SELECT name || '|' || platform || '|' || version FROM connect_agents "
                     f"WHERE {own(clinic)} AND key_hash = '{sha(body['key'])}' AND removed_at IS NULL")
    assert row == "Lab PC|windows|1.4.0"
    assert a.config()[0] == 200  # admitted by its key
    assert clinic.run(f"SELECT COUNT(*) FROM connect_codes WHERE {own(clinic)} AND used_at IS NULL") == "0"
    if clinic.hosted:
        assert clinic.run(f"SELECT clinic_id FROM connect_keys WHERE key_hash = '{sha(body['key'])}'") == \
            str(clinic.clinic_id)
        assert clinic.run("SELECT COUNT(*) FROM connect_code_book") == "0"


def test_a_used_or_wrong_code_is_refused(clinic):
    code = new_code(clinic)["code"]
    assert Agent(clinic.server).pair(code)[0] == 200
    other = new_code(clinic)["code"]
    for typed in (code, other[3:], other.replace("SV-", "SX-"), "", "SV-AAAA-AAAA"):
        status, body = Agent(clinic.server).pair(typed)
        assert (status, body) == (401, {"error": CODE_REFUSED}), typed
    assert Agent(clinic.server).pair(other)[0] == 200  # the refusals left it as it was
    assert clinic.run(f"SELECT COUNT(*) FROM connect_agents WHERE {own(clinic)}") == "2"


def test_an_unreadable_body_is_refused(clinic):
    for body in ("{", "[]", '{"code": 12}'):
        r, answer = post(clinic.server, "/api/connect/pair", body)
        assert (r.status, answer) == (400, {"error": "That could not be read."}), body


def test_a_computer_needs_a_name(clinic):
    code = new_code(clinic)["code"]
    status, body = Agent(clinic.server).pair(code, name="  ")
    assert (status, body) == (400, {"error": "name the computer, like Lab PC"})
    # Refused before the code was looked at: it still pairs.
    assert Agent(clinic.server).pair(code)[0] == 200
    if clinic.hosted:  # an unknown code is refused before the name is looked at
        assert Agent(clinic.server).pair("SV-AAAA-AAAA", name="")[0] == 401


def test_one_code_pairs_one_computer_of_those_that_try_at_once(clinic):
    code = new_code(clinic)["code"]
    results = [None] * 6
    start = threading.Barrier(len(results))

    def one(i):
        start.wait()
        results[i] = Agent(clinic.server).pair(code, name=f"PC {i}")[0]

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [200] + [401] * 5, results
    assert clinic.run(f"SELECT COUNT(*) FROM connect_agents WHERE {own(clinic)}") == "1"


def test_the_pairing_answer_keeps_the_key_when_the_clinics_name_cannot_be_read(clinic):
    code = new_code(clinic)["code"]
    clinic.run("ALTER TABLE settings RENAME TO settings_away")
    try:
        a = Agent(clinic.server)
        status, body = a.pair(code)
    finally:
        clinic.run("ALTER TABLE settings_away RENAME TO settings")
    assert status == 200, body
    assert body["clinic"] == ""
    assert a.config()[0] == 200


def test_a_code_expires_fifteen_minutes_on_by_the_servers_clock(timed, clock_file):
    c = timed
    fresh, late = new_code(c), new_code(c)
    assert Agent(c.server).pair(fresh["code"])[0] == 200
    clock_at(clock_file, datetime.datetime.fromisoformat(late["expiresAt"]) + datetime.timedelta(seconds=1))
    assert Agent(c.server).pair(late["code"]) == (401, {"error": CODE_REFUSED})


def test_a_code_of_a_suspended_clinic_is_refused(hosted_server):
    h = hosted_server()
    clinic, _, token = h.clinic_with_owner()
    r, made = post(h.server, "/api/connect/codes", None, token)
    assert r.status == 200, made
    h.sql(f"UPDATE clinics SET status = 'suspended' WHERE id = {clinic}")
    assert Agent(h.server).pair(made["code"]) == (401, {"error": CODE_REFUSED})


def test_the_sixth_pairing_from_one_address_at_once_is_limited(fresh_server):
    server = fresh_server()  # the rate limits on, as at a clinic
    statuses = [Agent(server).pair("SV-AAAA-AAAA", address="192.0.2.77")[0] for _ in range(6)]
    assert statuses == [401] * 5 + [429], statuses
    assert Agent(server).pair("SV-AAAA-AAAA", address="192.0.2.78")[0] == 401  # another address is let through


# --- admission -----------------------------------------------------------------------------------

def test_a_hosted_key_is_its_own_clinics(hosted_server):
    h = hosted_server()
    a, _, token_a = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    b, _, token_b = h.clinic_with_owner("Bela Clinic", "bela@example.in")
    keys = {}
    for clinic, token in ((a, token_a), (b, token_b)):
        r, made = post(h.server, "/api/connect/codes", None, token)
        assert r.status == 200, made
        agent = Agent(h.server)
        assert agent.pair(made["code"], name=f"PC of {clinic}")[0] == 200
        keys[clinic] = agent
    assert h.sql(f"SELECT clinic_id FROM connect_agents WHERE key_hash = '{sha(keys[b].key)}'") == str(b)
    r, body = get(h.server, "/api/connect", token_a)
    assert [x["name"] for x in body["agents"]] == [f"PC of {a}"], body
    h.sql(f"UPDATE clinics SET status = 'suspended' WHERE id = {b}")
    assert keys[b].config() == (401, {"error": AGENT_REFUSED})
    assert keys[a].config()[0] == 200


# --- the page ------------------------------------------------------------------------------------

def test_the_page_lists_live_computers_with_their_health_and_the_devices_with_their_state(clinic):
    lab, desk, old = paired(clinic, "Lab PC"), paired(clinic, "Zed desk PC"), paired(clinic, "Old PC")
    assert post(clinic.server, f"/api/connect/agents/{old.id}/remove", None, clinic.owner)[0].status == 200
    live = clinic.insert("analysers", name="Haem analyser", protocol="hl7")
    clinic.insert("analysers", name="Old analyser", active=0)
    clinic.insert("analysers", name="Mock analyser", mock=1)
    xray = clinic.insert("imaging_devices", name="X-ray room", ae_title="XRAY1")
    echo = clinic.insert("imaging_devices", name="Echo room", ae_title="ECHO1")
    clinic.insert("imaging_devices", name="Mock X-ray", ae_title="MOCK1", mock=1)
    clinic.insert("imaging_devices", name="Gone X-ray", ae_title="GONE1", removed_at=utc(60))
    both = f'"analyser:{live}": "listening"'
    clinic.run(f"UPDATE connect_agents SET last_seen_at = '{utc(4)}', queued = 3, local_addr = '10.0.0.7', "
               f"status = '{{{both}, \"imaging:XRAY1\": \"ok\", \"imaging:echo1\": \"quiet\", \"n\": 5}}' "
               f"WHERE id = {lab.id} RETURNING id")
    clinic.run(f"UPDATE connect_agents SET last_seen_at = '{utc(6)}', status = 'null' WHERE id = {desk.id} "
               f"RETURNING id")
    body = page(clinic)
    agents = {a["name"]: a for a in body["agents"]}
    assert list(agents) == ["Lab PC", "Zed desk PC"]
    assert agents["Lab PC"]["online"] is True and agents["Zed desk PC"]["online"] is False
    assert agents["Lab PC"]["status"] == {f"analyser:{live}": "listening", "imaging:XRAY1": "ok", "imaging:echo1": "quiet"}
    assert agents["Zed desk PC"]["status"] is None
    assert agents["Lab PC"]["queued"] == 3 and agents["Lab PC"]["localAddr"] == "10.0.0.7"
    assert list(agents["Lab PC"]) == ["id", "name", "platform", "version", "localAddr", "queued", "status", "lastSeen",
                                      "online"]
    assert body["devices"] == [
        {"kind": "analyser", "id": live, "name": "Haem analyser", "detail": "hl7", "state": "listening"},
        {"kind": "imaging", "id": echo, "name": "Echo room", "detail": "ECHO1"},  # reported in lower case: not found
        {"kind": "imaging", "id": xray, "name": "X-ray room", "detail": "XRAY1", "state": "ok"},
    ]
    # The same device reported by both: the agent whose name sorts later wins.
    clinic.run(f"UPDATE connect_agents SET status = '{{\"analyser:{live}\": \"cable out\"}}' WHERE id = {desk.id} "
               f"RETURNING id")
    assert page(clinic)["devices"][0]["state"] == "cable out"
    assert body["hosted"] is bool(clinic.hosted)
    if clinic.hosted:
        assert "address" not in body
    assert body["version"] == "2.0.0"
    assert body["downloads"] == [
        {"label": "Windows \u00b7 setup", "url": "https://get.example.in/connect/Sorvantile-Connect-Setup-2.0.0.exe"},
        {"label": "Linux \u00b7 .deb", "url": "https://get.example.in/connect/sorvantile-connect_2.0.0_amd64.deb"},
        {"label": "Linux \u00b7 .rpm", "url": "https://get.example.in/connect/sorvantile-connect-2.0.0-1.x86_64.rpm"},
    ]


def test_an_empty_page_has_empty_lists(clinic):
    body = page(clinic)
    assert body["agents"] == [] and body["devices"] == []


# --- assigning -----------------------------------------------------------------------------------

def test_assigning_refuses_what_it_cannot_place(clinic):
    lab, gone = paired(clinic, "Lab PC"), paired(clinic, "Old PC")
    assert post(clinic.server, f"/api/connect/agents/{gone.id}/remove", None, clinic.owner)[0].status == 200
    haem = clinic.insert("analysers", name="Haem analyser")
    r, body = assign(clinic, "printer", haem, lab.id)
    assert (r.status, body) == (400, {"error": "an analyser, an imaging machine or a biometric device"})
    for kind, device, agent in (("analyser", haem, gone.id), ("analyser", haem, 999999), ("analyser", 999999, lab.id),
                                ("imaging", 999999, 0), ("attendance", 1, lab.id)):
        r, body = assign(clinic, kind, device, agent)
        assert (r.status, body) == (404, GONE), (kind, device, agent)
    assert clinic.run(f"SELECT COUNT(*) FROM analysers WHERE {own(clinic)} AND agent_id IS NOT NULL") == "0"
    r, body = post(clinic.server, "/api/connect/assign", "{", clinic.owner)
    assert (r.status, body) == (400, {"error": "That could not be read."})


def test_a_device_moves_behind_an_agent_and_back(clinic):
    lab = paired(clinic)
    haem = clinic.insert("analysers", name="Haem analyser", active=0)  # inactive ones can be placed too
    xray = clinic.insert("imaging_devices", name="X-ray room", ae_title="XRAY1")
    r, body = assign(clinic, "analyser", haem, lab.id)
    assert r.status == 200, body
    assert [d["kind"] for d in body["devices"]] == ["imaging"]  # an inactive analyser is not listed, but placed
    assert clinic.run(f"SELECT agent_id FROM analysers WHERE id = {haem}") == str(lab.id)
    r, body = assign(clinic, "imaging", xray, lab.id)
    assert r.status == 200, body
    assert body["devices"] == [{"kind": "imaging", "id": xray, "name": "X-ray room", "detail": "XRAY1",
                                "agentId": lab.id}]
    assert [k for k in body if k != "address"] == ["agents", "devices", "hosted", "version", "downloads"]
    r, body = assign(clinic, "imaging", xray, 0)
    assert body["devices"][0].get("agentId") is None
    assert clinic.run(f"SELECT COUNT(*) FROM imaging_devices WHERE id = {xray} AND agent_id IS NULL") == "1"


def listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def analyser_state(c, aid):
    r, body = get(c.server, "/api/lab/analysers", c.owner)
    assert r.status == 200, body
    return next(a for a in body["analysers"] if a["id"] == aid)


def test_an_analyser_behind_an_agent_gets_no_link_from_the_server(offline):
    c = offline
    lab = paired(c)
    port = free_port()
    r, saved = post(c.server, "/api/analysers", {"id": 0, "name": "Haem analyser", "protocol": "astm", "port": port,
                                                   "active": True, "codes": []}, c.owner)
    assert r.status == 200 and saved["listening"] is True, saved
    assert listens(port)
    assert assign(c, "analyser", saved["id"], lab.id)[0].status == 200
    assert not listens(port)
    state = analyser_state(c, saved["id"])
    assert state["agentId"] == lab.id and state["listening"] is False, state
    # A save keeps it behind its agent, whatever the body says.
    r, again = post(c.server, "/api/analysers", {**saved, "name": "Haem analyser 2", "agentId": 0}, c.owner)
    assert r.status == 200 and again["listening"] is False and again["agentId"] == lab.id, again
    assert not listens(port)
    assert assign(c, "analyser", saved["id"], 0)[0].status == 200
    assert listens(port)
    assert "agentId" not in analyser_state(c, saved["id"])


def test_assigning_a_machine_leaves_the_dicom_listener_alone(offline):
    c = offline
    lab = paired(c)
    port = free_port()
    r, body = post(c.server, "/api/radiology/machines/pacs", {"aeTitle": "SORVANTILE", "port": port}, c.owner)
    assert r.status == 200, body
    r, body = post(c.server, "/api/radiology/machines", {"name": "X-ray room", "kind": "xray", "aeTitle": "XRAY1"},
                   c.owner)
    assert r.status == 200 and body["listening"] is True, body
    xray = body["devices"][0]["id"]
    assert assign(c, "imaging", xray, lab.id)[0].status == 200
    r, body = get(c.server, "/api/radiology/machines", c.owner)
    assert body["listening"] is True and listens(port), body


# --- removing ------------------------------------------------------------------------------------

def test_removing_a_computer_frees_its_devices_and_refuses_its_key_at_once(clinic):
    lab, desk = paired(clinic, "Lab PC"), paired(clinic, "Desk PC")
    haem = clinic.insert("analysers", name="Haem analyser")
    xray = clinic.insert("imaging_devices", name="X-ray room", ae_title="XRAY1")
    for kind, device in (("analyser", haem), ("imaging", xray)):
        assert assign(clinic, kind, device, lab.id)[0].status == 200
    assert lab.config()[0] == 200
    r, body = post(clinic.server, f"/api/connect/agents/{lab.id}/remove", None, clinic.owner)
    assert r.status == 200, body
    assert [a["name"] for a in body["agents"]] == ["Desk PC"]
    assert all("agentId" not in d for d in body["devices"]), body
    assert clinic.run(f"SELECT COUNT(*) FROM analysers WHERE {own(clinic)} AND agent_id IS NOT NULL") == "0"
    assert clinic.run(f"SELECT COUNT(*) FROM imaging_devices WHERE {own(clinic)} AND agent_id IS NOT NULL") == "0"
    assert clinic.run(f"SELECT COUNT(*) FROM connect_agents WHERE id = {lab.id} AND removed_at IS NOT NULL") == "1"
    assert lab.config()[0] == 401
    assert desk.config()[0] == 200
    if clinic.hosted:
        assert clinic.run(f"SELECT COUNT(*) FROM connect_keys WHERE key_hash = '{sha(lab.key)}'") == "0"
    r, body = post(clinic.server, f"/api/connect/agents/{lab.id}/remove", None, clinic.owner)
    assert (r.status, body) == (404, GONE)
    r, body = post(clinic.server, "/api/connect/agents/lab/remove", None, clinic.owner)
    assert (r.status, body) == (400, {"error": "That computer could not be identified."})


def test_the_owners_routes_need_the_clinics_settings(clinic):
    staff, token = clinic.person("Ravi", {"patients.read": "all"})
    for method, path in (("GET", "/api/connect"), ("POST", "/api/connect/codes"), ("POST", "/api/connect/assign"),
                         ("POST", "/api/connect/agents/1/remove")):
        r, _ = (get if method == "GET" else post)(clinic.server, path, *([token] if method == "GET" else [{}, token]))
        assert r.status == 403, path


PAGE_PROBE = """
import http.client, json, sys
pin = open(sys.argv[1]).read()[:6]
c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=20)
c.request("POST", "/api/auth/signin", json.dumps({"staffId": 1, "pin": pin}), {"Content-Type": "application/json"})
r = c.getresponse()
r.read()
c.request("GET", "/api/connect", headers={"Cookie": r.getheader("Set-Cookie").split(";")[0]})
print(json.loads(c.getresponse().read()).get("address", "(none)"))
"""


def test_the_clinic_edition_names_its_address_on_the_clinic_network(clinic_network):
    data = tempfile.mkdtemp(prefix="sv-e2e-")
    env = clean_env({"SORVANTILE_DATA_DIR": data, "SORVANTILE_TLS_ADDR": "off"})  # the default 0.0.0.0:8080
    p = subprocess.Popen([*clinic_network, BINARY], env=env, cwd=data, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    try:
        for line in p.stdout:
            if "serving" in line or "could not start" in line:
                break
        out = subprocess.run([*clinic_network, sys.executable, "-c", PAGE_PROBE, os.path.join(data, "first-owner-pin.txt")],
                             capture_output=True, text=True, timeout=60)
        assert out.stdout.strip() == "http://10.0.0.5:8080", out.stdout + out.stderr
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(20)
        shutil.rmtree(data, ignore_errors=True)
