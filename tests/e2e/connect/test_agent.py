"""What a paired agent is served and what it relays, end to end with the test's own agent: its
configuration byte for byte and that configuration's tag across changes, heartbeats as the page shows
them, the cache of orders and worklist answers (read back by dcmdump), the relays of analyser messages
and worklist queries to the operations a direct connection reaches, and the refusal of devices that are
not behind the agent. On the clinic edition (SQLite) and the hosted one (PostgreSQL, two clinics)."""
import base64
import hashlib
import http.client
import json
import socket
import struct
import subprocess
import tempfile

import pytest

from agent_steps import assign, named, page, paired
from helpers import (LEAN, Clinic, astm_results, clinic_of, dicom, element, png, starting_rows, get, own, post, rate_card_ids,
                     save_analyser, study, uid, us, utc, waiting_sample)

UNREADABLE = {"error": "That could not be read."}
NO_DEVICES = b'{"analysers":[],"pacsTitle":"SORVANTILE","pacsPort":11112,"aeTitles":[],"admsPort":8086,"serials":[]}'
QUERY = ("MSH|^~\\&|BC-5000|Lab|||20260310101500||QRY^Q02|Q7|P|2.3.1\r"
         "QRD|20260310101500|R|D|1|||RD|S-1|OTH|||T")
IMPLICIT, EXPLICIT = "1.2.840.10008.1.2", "1.2.840.10008.1.2.1"


@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def priced(request):
    c = named(clinic_of(request))
    c.ids = rate_card_ids(c.server, c.owner)
    return c


def call(agent, method, path, body=None, headers=None):
    """(status, raw answer) of an agent route under the agent's key."""
    h = {"Authorization": "Bearer " + agent.key, **(headers or {})}
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    r, out = agent.server.request(method, path, data, h)
    return r.status, out


def answer(agent, method, path, body=None, headers=None):
    status, out = call(agent, method, path, body, headers)
    return status, json.loads(out) if out else None


def beat(agent, body=None):
    return answer(agent, "POST", "/api/connect/agent/heartbeat",
                  body if body is not None else {"version": "1.4.0", "platform": "windows", "localAddr": "10.0.0.7",
                                                 "queued": 2, "status": {"analyser:1": "listening"}})


def behind(c, agent, table, **columns):
    """A device of the clinic's own, behind the agent."""
    return c.insert(table, agent_id=agent.id, **columns)


def haem(c, agent, **fields):
    codes = [{"code": "HGB", "rateItemId": c.ids["LAB-CBC"]}]
    r, saved = save_analyser(c, **{"codes": codes, "protocol": "hl7", **fields})
    assert r.status == 200, saved
    assert assign(c, "analyser", saved["id"], agent.id)[0].status == 200
    return saved["id"]


# --- configuration, tag and heartbeat --------------------------------------------------------------

def test_an_agent_with_no_devices_is_served_empty_lists_byte_for_byte(clinic):
    lab = paired(clinic)
    assert call(lab, "GET", "/api/connect/agent/config") == (200, NO_DEVICES + b"\n")
    clinic.run(f"INSERT INTO settings ({'clinic_id, ' if clinic.clinic_id else ''}key, value) VALUES "
               f"({str(clinic.clinic_id) + ', ' if clinic.clinic_id else ''}'connect.adms_port', 'x') RETURNING 1")
    assert answer(lab, "GET", "/api/connect/agent/config")[1]["admsPort"] == 0


def test_the_configuration_lists_what_is_behind_the_agent_in_order(clinic):
    lab, desk = paired(clinic, "Lab PC"), paired(clinic, "Desk PC")
    zed = haem(clinic, lab, name="Zed counter", worklist=True, histogramFolder="C:\\hist")
    abe = haem(clinic, lab, name="Abe counter", port=5600)
    for name, extra in (("Idle counter", {"active": False}), ("Mock counter", {"mock": True})):
        haem(clinic, lab, name=name, **extra)
    haem(clinic, desk, name="Desk counter")
    behind(clinic, lab, "imaging_devices", name="X-ray", ae_title="XRAY1")
    behind(clinic, lab, "imaging_devices", name="Echo", ae_title="ECHO1")
    behind(clinic, lab, "imaging_devices", name="Mock", ae_title="MOCK1", mock=1)
    behind(clinic, lab, "imaging_devices", name="Gone", ae_title="GONE1", removed_at=utc(60))
    status, config = answer(lab, "GET", "/api/connect/agent/config")
    assert status == 200, config
    assert [a["id"] for a in config["analysers"]] == [abe, zed]
    assert list(config["analysers"][0]) == ["id", "name", "protocol", "port", "serialPort", "baud", "dataBits",
                                            "parity", "stopBits", "callAddress", "worklist"]
    assert config["analysers"][0]["port"] == 5600 and config["analysers"][0]["protocol"] == "hl7"
    assert config["analysers"][1]["histogramFolder"] == "C:\\hist" and config["analysers"][1]["worklist"] is True
    assert config["aeTitles"] == ["ECHO1", "XRAY1"] and config["serials"] == []


def test_the_tag_changes_exactly_when_the_configuration_does(clinic):
    lab = paired(clinic)
    status, first = beat(lab)
    assert status == 200 and first["ok"] is True and len(first["config"]) == 16, first
    assert int(first["config"], 16) >= 0 and first["config"] == first["config"].lower()
    # Over the very bytes of the configuration the agent is served.
    served = call(lab, "GET", "/api/connect/agent/config")[1]
    assert first["config"] == hashlib.sha256(served.removesuffix(b"\n")).hexdigest()[:16]
    assert beat(lab)[1]["config"] == first["config"]
    tags = [first["config"]]

    def changed():
        tag = beat(lab)[1]["config"]
        assert tag not in tags, tags
        tags.append(tag)

    assert post(clinic.server, "/api/radiology/machines/pacs", {"aeTitle": "SORVANTILE", "port": 11200},
                clinic.owner)[0].status == 200
    changed()
    clinic.run(f"INSERT INTO settings ({'clinic_id, ' if clinic.clinic_id else ''}key, value) VALUES "
               f"({str(clinic.clinic_id) + ', ' if clinic.clinic_id else ''}'connect.adms_port', '8087') RETURNING 1")
    changed()
    counter = haem(clinic, lab, name="Haem counter")
    changed()
    r, saved = save_analyser(clinic, id=counter, name="Haem counter", protocol="hl7", worklist=True,
                             codes=[{"code": "HGB", "rateItemId": clinic.ids["LAB-CBC"]}])
    assert r.status == 200, saved
    changed()


def test_a_heartbeat_is_stored_and_shown_on_the_page(clinic):
    lab = paired(clinic)
    assert beat(lab)[0] == 200
    row = clinic.run(f"SELECT version || '|' || platform || '|' || local_addr || '|' || CAST(queued AS TEXT) || '|' "
                     f"|| status FROM connect_agents WHERE {own(clinic)} AND id = {lab.id}")
    assert row == '1.4.0|windows|10.0.0.7|2|{"analyser:1":"listening"}'
    [shown] = page(clinic)["agents"]
    assert shown["online"] is True and shown["status"] == {"analyser:1": "listening"}
    # Keys in any letter case, and no status at all.
    assert beat(lab, {"VERSION": "1.5.0", "Queued": 0})[0] == 200
    assert clinic.run(f"SELECT version || '|' || status FROM connect_agents WHERE id = {lab.id}") == "1.5.0|null"
    assert page(clinic)["agents"][0]["status"] is None
    for bad in (b"{", b'{"queued": "many"}', b"[]"):
        assert answer(lab, "POST", "/api/connect/agent/heartbeat", bad) == (400, UNREADABLE), bad
    assert clinic.run(f"SELECT version FROM connect_agents WHERE id = {lab.id}") == "1.5.0"


# --- the cache -----------------------------------------------------------------------------------

def dump(data_set, syntax):
    """dcmdump's reading of a bare data set in the named syntax."""
    with tempfile.NamedTemporaryFile(suffix=".dcm") as f:
        f.write(data_set)
        f.flush()
        flag = "-ti" if syntax == IMPLICIT else "-te"
        done = subprocess.run(["dcmdump", "-f", flag, "+U8", f.name], capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout


def ravi(c, modality="xray"):
    pid = c.patient("Ravi Kumar Sharma", sex="male", age_years=40)
    return study(c, pid, c.visit(pid, "2026-01-05"), modality=modality)


def test_the_cache_holds_the_orders_and_worklists_of_what_is_behind(clinic):
    lab = paired(clinic)
    counter = haem(clinic, lab, worklist=True)
    plain = haem(clinic, lab, name="Plain counter")  # no worklist: no entry
    assert answer(lab, "GET", "/api/connect/agent/cache") == (200, {"orders": {str(counter): []}, "explicit": {},
                                                                     "implicit": {}})
    waiting_sample(clinic, "S-1", clinic.ids["LAB-CBC"])
    waiting_sample(clinic, "S-2", clinic.ids["LAB-A1C"])  # none of the analyser's codes
    waiting_sample(clinic, "S-3", clinic.ids["LAB-CBC"], status="collected")
    behind(clinic, lab, "imaging_devices", name="X-ray", ae_title="XRAY1")
    sid = ravi(clinic)
    ravi(clinic, modality="usg")  # another machine's kind
    status, cache = answer(lab, "GET", "/api/connect/agent/cache")
    assert status == 200, cache
    [order] = cache["orders"][str(counter)]
    assert str(plain) not in cache["orders"]
    code = clinic.run(f"SELECT p.code FROM lab_samples s JOIN patients p ON p.id = s.patient_id WHERE "
                      f"s.number = 'S-1'")
    assert order == {"sample": "S-1", "patientCode": code, "patientName": "Meena", "sex": "F", "codes": ["HGB"]}
    for key, syntax in (("explicit", EXPLICIT), ("implicit", IMPLICIT)):
        [one] = cache[key]["XRAY1"]
        shown = dump(base64.b64decode(one, validate=True), syntax)
        assert "[Ravi Kumar Sharma]" in shown and f"[RAD-{sid}]" in shown, shown


# --- the relays ----------------------------------------------------------------------------------

def message(agent, analyser, body):
    return answer(agent, "POST", f"/api/connect/agent/analysers/{analyser}/message", body)


def test_an_analysers_messages_are_relayed_to_its_intake(clinic):
    lab, desk = paired(clinic, "Lab PC"), paired(clinic, "Desk PC")
    counter = haem(clinic, lab, worklist=True)
    waiting_sample(clinic, "S-1", clinic.ids["LAB-CBC"])
    for keys in (("Raw", "Peer", "Files"), ("raw", "peer", "files")):
        status, body = message(lab, counter, {keys[0]: QUERY, keys[1]: "x", keys[2]: {}})
        assert status == 200, body
        qck, dsr = body["replies"]
        assert "QCK^Q02" in qck and "DSR^Q03" in dsr and "|S-1|" in dsr, body
    result = ("MSH|^~\\&|BC-5000|Lab|||20260310101500||ORU^R01|R1|P|2.3.1\r"
              "OBR|1||S-1\rOBX|1|NM|HGB||13.5|g/dL\r")
    before = clinic.run(f"SELECT COUNT(*) FROM analyser_runs WHERE {own(clinic)} AND analyser_id = {counter}")
    assert message(lab, counter, {"Raw": result, "Peer": "10.0.0.9", "Files": {}}) == (200, {"replies": []})
    after = clinic.run(f"SELECT COUNT(*) FROM analyser_runs WHERE {own(clinic)} AND analyser_id = {counter}")
    assert int(after) == int(before) + 1
    # Behind another computer, or no analyser at all; an inactive one still behind this one passes.
    assert message(desk, counter, {"Raw": QUERY}) == (403, {"error": "That analyser is not behind this computer."})
    assert message(lab, 999999, {"Raw": QUERY})[0] == 403
    clinic.run(f"UPDATE analysers SET active = 0 WHERE id = {counter} RETURNING id")
    assert message(lab, counter, {"Raw": QUERY})[0] == 200
    for bad in (b"{", b'{"Raw": 5}', b'{"Files": {"a.bin": "not base64!"}}'):
        assert message(lab, counter, bad) == (400, UNREADABLE), bad
    assert answer(lab, "POST", "/api/connect/agent/analysers/x1/message", b"{}") == (400, UNREADABLE)


def test_a_histogram_is_stored_from_the_files_sent_along_and_never_from_the_folder(clinic, tmp_path):
    lab = paired(clinic)
    # The folder holds every file the message names: a relayed message must not reach into it.
    (tmp_path / "wbc.png").write_bytes(png(8, 8))
    (tmp_path / "plt.png").write_bytes(png(8, 8))
    counter = haem(clinic, lab, protocol="astm", histogramFolder=str(tmp_path))
    sent = png(4, 3)
    raw = "\r".join(astm_results(("S-1", [("HGB", "13.5", "g/dL"), ("WBC Histogram", "PNG&x&wbc.png", ""),
                                          ("PLT Histogram", "PNG&x&plt.png", "")], "N")))
    status, body = message(lab, counter, {"Raw": raw, "Peer": "10.0.0.9",
                                          "Files": {"wbc.png": base64.b64encode(sent).decode()}})
    assert (status, body) == (200, {"replies": []})
    run = clinic.run(f"SELECT id FROM analyser_runs WHERE {own(clinic)} AND analyser_id = {counter}")
    stored = clinic.run(f"SELECT which || '|' || mime || '|' || CAST(length(image) AS TEXT) FROM analyser_histograms "
                        f"WHERE {own(clinic)} AND run_id = {run}")
    assert stored == f"WBC|image/png|{len(sent)}", stored
    assert clinic.run(f"SELECT COUNT(*) FROM analyser_histograms WHERE {own(clinic)} AND run_id = {run}") == "1"
    assert clinic.server.wait_for_log("a histogram image could not be read.*plt.png"), clinic.server.lines[-20:]


def test_a_message_past_32_mib_is_refused_unfiled(clinic):
    lab = paired(clinic)
    counter = haem(clinic, lab)
    head = b'{"Raw": "'
    tail = b'", "Peer": "x", "Files": {}}'
    whole = head + b"x" * (32 * 1024 * 1024 - len(head) - len(tail)) + tail
    assert message(lab, counter, whole + b" ") == (400, UNREADABLE)
    assert message(lab, counter, whole)[0] == 200
    assert clinic.run(f"SELECT COUNT(*) FROM analyser_runs WHERE {own(clinic)}") == "0"


def identifier(**keys):
    """A C-FIND identifier in implicit VR little endian: PatientName (0010,0010) and others by tag."""
    tags = {"PatientName": (0x0010, 0x0010)}
    out = b""
    for k, v in keys.items():
        raw = v.encode() + (b" " if len(v) % 2 else b"")
        out += struct.pack("<HHI", *tags[k], len(raw)) + raw
    return base64.b64encode(out).decode()


def test_a_worklist_query_is_answered_for_a_machine_behind_the_agent(clinic):
    lab, desk = paired(clinic, "Lab PC"), paired(clinic, "Desk PC")
    xray = behind(clinic, lab, "imaging_devices", name="X-ray", ae_title="XRAY1")
    behind(clinic, lab, "imaging_devices", name="Old", ae_title="OLD1", removed_at=utc(60))
    sid = ravi(clinic)
    query = {"callingAe": "xray1", "query": identifier(PatientName="RAVI*"), "transferSyntax": IMPLICIT}
    status, body = answer(lab, "POST", "/api/connect/agent/worklist", query)
    assert status == 200, body
    [one] = body["answers"]
    shown = dump(base64.b64decode(one, validate=True), IMPLICIT)
    assert "[Ravi Kumar Sharma]" in shown and f"[RAD-{sid}]" in shown, shown
    none = {**query, "query": identifier(PatientName="SITA*")}
    assert answer(lab, "POST", "/api/connect/agent/worklist", none) == (200, {"answers": []})
    refused = (403, {"error": "That machine is not behind this computer."})
    assert answer(desk, "POST", "/api/connect/agent/worklist", query) == refused
    assert answer(lab, "POST", "/api/connect/agent/worklist", {**query, "callingAe": "OLD1"}) == refused
    clinic.run(f"UPDATE imaging_devices SET removed_at = '{utc(1)}' WHERE id = {xray} RETURNING id")
    assert answer(lab, "POST", "/api/connect/agent/worklist", query) == refused
    for bad in (b"{", {**query, "query": "not base64!"}):
        assert answer(lab, "POST", "/api/connect/agent/worklist", bad) == (400, UNREADABLE), bad


def test_punches_relayed_by_the_agent_are_taken_and_filed(clinic):
    lab, desk = paired(clinic, "Lab PC"), paired(clinic, "Desk PC")
    not_behind = (403, {"error": "That device is not behind this computer."})
    lines = b"0012\t2026-03-10 09:00:00\t0\t1\n12\t2026-03-10 09:00:00\t0\t1\n12\n"
    relay = "/api/connect/agent/punches?SN="
    assert answer(lab, "POST", relay + "AB12CD", lines, {"X-Peer": "10.0.0.20"}) == not_behind
    r, screen = post(clinic.server, "/api/attendance/devices", {"serial": "ab12cd", "name": "Front gate"},
                     clinic.owner)
    assert r.status == 200, screen
    gate = screen["devices"][0]["id"]
    assert answer(lab, "POST", relay + "AB12CD", lines, {"X-Peer": "10.0.0.20"}) == not_behind
    r, body = assign(clinic, "attendance", gate, lab.id)
    assert r.status == 200 and {"kind": "attendance", "id": gate, "name": "Front gate", "detail": "AB12CD",
                                "agentId": lab.id} in body["devices"], body
    assert answer(lab, "GET", "/api/connect/agent/config")[1]["serials"] == ["AB12CD"]
    assert answer(desk, "POST", relay + "AB12CD", lines, {"X-Peer": "10.0.0.20"}) == not_behind

    # A person whose number is 12: the relayed punch is stored once and filed as their attendance.
    col, cid = ("clinic_id, ", f"{clinic.clinic_id}, ") if clinic.clinic_id else ("", "")
    ravi = int(clinic.run(f"INSERT INTO staff ({col}name, role, pin_hash, email) VALUES "
                          f"({cid}'Ravi', 'nurse', '', 'ravi@example.in') RETURNING id"))
    clinic.run(f"INSERT INTO staff_employment ({col}staff_id, device_user) VALUES ({cid}{ravi}, '12') "
               f"RETURNING staff_id")
    assert answer(lab, "POST", relay + "ab12cd", lines, {"X-Peer": "10.0.0.20"}) == (200, {"read": 2})
    assert answer(lab, "POST", relay + "AB12CD", lines, {"X-Peer": "10.0.0.21"}) == (200, {"read": 2})
    assert clinic.run(f"SELECT user_no || '|' || verify || '|' || filed || '|' || staff_id FROM device_punches "
                      f"WHERE device_id = {gate}") == f"12|1|1|{ravi}"
    assert clinic.run(f"SELECT via || '|' || device_id FROM attendance WHERE staff_id = {ravi}") == f"device|{gate}"
    assert clinic.run(f"SELECT last_ip FROM attendance_devices WHERE id = {gate}") == "10.0.0.21"

    # Taken off the agent, or removed, the device is no longer relayed.
    assert assign(clinic, "attendance", gate, 0)[0].status == 200
    assert answer(lab, "POST", relay + "AB12CD", lines) == not_behind
    assert assign(clinic, "attendance", gate, lab.id)[0].status == 200
    assert post(clinic.server, f"/api/attendance/devices/{gate}/remove", {}, clinic.owner)[0].status == 200
    assert answer(lab, "POST", relay + "AB12CD", lines) == not_behind
    assert answer(lab, "GET", "/api/connect/agent/config")[1]["serials"] == []


def test_a_hosted_agent_sees_and_relays_into_its_own_clinic_only(hosted_server):
    h = hosted_server()
    clinics = {}
    for name, mail in (("Asha Clinic", "asha@example.in"), ("Bela Clinic", "bela@example.in")):
        cid, _, token = h.clinic_with_owner(name, mail)
        h.sql(starting_rows(cid))
        c = Clinic(h.server, token, h.sql, h, cid)
        c.ids = rate_card_ids(c.server, c.owner)
        c.agent = paired(c)
        c.counter = haem(c, c.agent, worklist=True, name=f"{name} counter")
        behind(c, c.agent, "imaging_devices", name="X-ray", ae_title="XRAY1" if name[0] == "A" else "XRAY2")
        clinics[name[0]] = c
    a, b = clinics["A"], clinics["B"]
    waiting_sample(b, "S-1", b.ids["LAB-CBC"])
    config = answer(a.agent, "GET", "/api/connect/agent/config")[1]
    assert [x["id"] for x in config["analysers"]] == [a.counter] and config["aeTitles"] == ["XRAY1"]
    assert answer(a.agent, "GET", "/api/connect/agent/cache")[1]["orders"] == {str(a.counter): []}
    assert message(a.agent, b.counter, {"Raw": QUERY})[0] == 403
    status, body = message(a.agent, a.counter, {"Raw": QUERY})
    assert status == 200 and body["replies"] and all("|S-1|" not in r for r in body["replies"]), body
    assert post(h.server, f"/api/connect/agents/{a.agent.id}/remove", None, a.owner)[0].status == 200
    for method, path in (("GET", "config"), ("GET", "cache"), ("POST", "heartbeat"), ("POST", "worklist"),
                         ("POST", f"analysers/{a.counter}/message"), ("POST", "punches?SN=X"), ("POST", "dicom")):
        assert call(a.agent, method, f"/api/connect/agent/{path}", b"{}")[0] == 401, path


MiB = 1 << 20


def head_only(server, path, length, headers=()):
    """A POST of which only the header is sent, its body declared `length` bytes long: the socket and
    the server's answer, which must come without the body."""
    s = socket.create_connection((server.host, server.port), timeout=60)
    lines = [f"POST {path} HTTP/1.1", "Host: x", f"Content-Length: {length}", *headers]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    r = http.client.HTTPResponse(s)
    r.begin()
    return s, r.status, json.loads(r.read() or b"null")


def resident_mb(server, field="VmRSS"):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return int(next(l for l in f if l.startswith(field + ":")).split()[1]) / 1024


def push(s, total):
    """Sends up to `total` bytes of body for as long as the server takes them."""
    piece, sent = b"\0" * MiB, 0
    s.settimeout(2)
    try:
        while sent < total:
            sent += s.send(piece)
    except OSError:
        pass
    return sent


def test_no_body_is_read_before_the_agents_key_and_device_are_checked(clinic):
    lab, old = paired(clinic, "Lab PC"), paired(clinic, "Old PC")
    counter = haem(clinic, lab)
    assert post(clinic.server, f"/api/connect/agents/{old.id}/remove", None, clinic.owner)[0].status == 200
    posts = ("heartbeat", f"analysers/{counter}/message", "dicom", "worklist", "punches?SN=ABC123")
    refused = [(None, p) for p in posts] + [("0" * 64, p) for p in posts] + [(old.key, p) for p in posts]
    for key, path in refused:
        headers = ["Authorization: Bearer " + key] if key else []
        s, status, _ = head_only(clinic.server, f"/api/connect/agent/{path}", 64 * MiB, headers)
        s.close()
        assert status == 401, (key, path)
    bearer = "Authorization: Bearer " + lab.key
    for path, headers, want in (
            ("dicom", [bearer, "X-Calling-AE: XRAY9"], (403, {"error": "That machine is not behind this computer."})),
            ("analysers/x1/message", [bearer], (400, UNREADABLE))):
        s, *got = head_only(clinic.server, f"/api/connect/agent/{path}", 64 * MiB, headers)
        s.close()
        assert tuple(got) == want, path
    # Declared at 2 GiB, the spooled route's very limit; and a keyless body sent on after its answer is
    # thrown away, never held.
    s, status, _ = head_only(clinic.server, "/api/connect/agent/dicom", 2 << 30, ["Expect: 100-continue"])
    s.close()
    assert status == 401
    before = resident_mb(clinic.server)
    s, status, _ = head_only(clinic.server, f"/api/connect/agent/analysers/{counter}/message", 64 * MiB)
    assert status == 401
    push(s, 64 * MiB)
    s.close()
    assert resident_mb(clinic.server) - before < 16
    assert clinic.run(f"SELECT COUNT(*) FROM analyser_runs WHERE {own(clinic)}") == "0"


def relay(agent, body, calling="xray1"):
    return answer(agent, "POST", "/api/connect/agent/dicom", body,
                  {"Content-Type": "application/dicom", "X-Calling-AE": calling, "X-Called-AE": "SORVANTILE",
                   "X-Peer": "10.0.0.30:4100"})


def test_a_relayed_object_is_filed_to_its_study(clinic):
    lab, desk = paired(clinic, "Lab PC"), paired(clinic, "Desk PC")
    xray = behind(clinic, lab, "imaging_devices", name="X-ray", ae_title="XRAY1")
    behind(clinic, lab, "imaging_devices", name="Old", ae_title="OLD1", removed_at=utc(60))
    sid = ravi(clinic)
    code = clinic.run(f"SELECT p.code FROM radiology_studies s JOIN patients p ON p.id = s.patient_id "
                      f"WHERE s.id = {sid}")
    obj = dicom(patient="SHARMA^RAVI", pid=code, accession=f"RAD-{sid}", modality="DX")
    refused = (403, {"error": "That machine is not behind this computer."})
    for who, calling in ((desk, "XRAY1"), (lab, "OLD1"), (lab, "")):
        assert relay(who, obj, calling) == refused, calling
    assert relay(lab, b"\0" * 200) == (400, {"error": "That is not a DICOM file."})
    assert relay(lab, obj) == (200, {"ok": True})
    r, body = get(clinic.server, f"/api/radiology/{sid}/dicom", clinic.owner)
    assert r.status == 200 and len(body["images"]) == 1, body
    assert clinic.run(f"SELECT COALESCE(CAST(last_seen_at AS TEXT), 'never') FROM imaging_devices "
                      f"WHERE id = {xray}") == "never"


def test_an_object_declared_past_2_gib_is_refused_before_it_is_read(clinic):
    lab = paired(clinic)
    behind(clinic, lab, "imaging_devices", name="X-ray", ae_title="XRAY1")
    conn = http.client.HTTPConnection(clinic.server.host, clinic.server.port, timeout=60)
    conn.putrequest("POST", "/api/connect/agent/dicom")
    for k, v in (("Authorization", "Bearer " + lab.key), ("X-Calling-AE", "XRAY1"),
                 ("Content-Length", str((2 << 30) + 1))):
        conn.putheader(k, v)
    conn.endheaders()
    conn.send(b"\0" * 4096)
    r = conn.getresponse()
    assert (r.status, json.loads(r.read())) == (413, {"error": "That file is larger than 2 GB."})
    conn.close()
    assert clinic.run(f"SELECT COUNT(*) FROM radiology_images WHERE {own(clinic)}") == "0"


def big_object(accession, pid, frames, side=512):
    """The start of a multi-frame Part 10 object, up to its pixel data's length, and that length."""
    pixels = frames * side * side
    sop = uid()
    data = [(0x00080016, "UI", "1.2.840.10008.5.1.4.1.1.3.1"), (0x00080018, "UI", sop), (0x00080050, "SH", accession),
            (0x00080060, "CS", "US"), (0x00100010, "PN", "SHARMA^RAVI"), (0x00100020, "LO", pid),
            (0x0020000D, "UI", "1.2.9"), (0x0020000E, "UI", "1.2.9.1"), (0x00200013, "IS", "1"),
            (0x00280002, "US", us(1)), (0x00280004, "CS", "MONOCHROME2"), (0x00280008, "IS", str(frames)),
            (0x00280010, "US", us(side)), (0x00280011, "US", us(side)), (0x00280100, "US", us(8)),
            (0x00280101, "US", us(8)), (0x00280102, "US", us(7)), (0x00280103, "US", us(0))]
    meta = (element(0x00020001, "OB", b"\0\1") + element(0x00020002, "UI", "1.2.840.10008.5.1.4.1.1.3.1") +
            element(0x00020003, "UI", sop) + element(0x00020010, "UI", EXPLICIT) + element(0x00020012, "UI", "1.2.3.4"))
    head = (b"\0" * 128 + b"DICM" + element(0x00020000, "UL", struct.pack("<I", len(meta))) + meta +
            b"".join(element(t, vr, v) for t, vr, v in data) + struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OB", 0, pixels))
    return head, pixels


@pytest.fixture(params=["sqlite"], name="lean")
def lean_clinic(request):
    return named(clinic_of(request, LEAN))


def test_a_relayed_object_of_1_5_gb_goes_to_disk_and_not_to_memory(lean):
    c = lean
    lab = paired(c)
    behind(c, lab, "imaging_devices", name="Echo", ae_title="ECHO1", kind="echo")
    sid = ravi(c, modality="usg")
    code = c.run(f"SELECT p.code FROM radiology_studies s JOIN patients p ON p.id = s.patient_id WHERE s.id = {sid}")
    head, pixels = big_object(f"RAD-{sid}", code, frames=5723)  # 1.5 GB of 512 x 512 frames
    total = len(head) + pixels
    assert total > 1_500_000_000
    with open(f"/proc/{c.server.proc.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is resident now
    before = resident_mb(c.server)
    s = socket.create_connection((c.server.host, c.server.port), timeout=300)
    s.sendall((f"POST /api/connect/agent/dicom HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {lab.key}\r\n"
               f"X-Calling-AE: echo1\r\nX-Called-AE: SORVANTILE\r\nX-Peer: 10.0.0.30:4100\r\n"
               f"Content-Type: application/dicom\r\nContent-Length: {total}\r\n\r\n").encode() + head)
    piece = b"\0" * (4 * MiB)
    for _ in range(pixels // len(piece)):
        s.sendall(piece)
    s.sendall(b"\0" * (pixels % len(piece)))
    r = http.client.HTTPResponse(s)
    r.begin()
    assert (r.status, json.loads(r.read())) == (200, {"ok": True})
    s.close()
    grown = resident_mb(c.server, "VmHWM") - before
    assert grown < 200, grown
    # Kept whole, whether filed to the study or waiting in the inbox.
    sizes = c.run(f"SELECT COALESCE((SELECT SUM(size_bytes) FROM radiology_images WHERE study_id = {sid}), 0) + "
                  f"COALESCE((SELECT SUM(size_bytes) FROM imaging_inbox), 0)")
    assert int(sizes) == total
