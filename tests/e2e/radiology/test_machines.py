"""Imaging machines end to end: the set-up page and its refusals on both editions; on the clinic
edition the DICOM listener driven by DCMTK's echoscu, storescu and findscu: titles and peers
admitted or refused, objects filed by accession or kept in the inbox and filed by hand, the
modality worklist, and the mock machine's test study through the server's own listener."""
import glob
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from helpers import NO_LIMITS, Clinic, clinic_of, dicom, free_port, get, owner_token, post, sqlite_scalar, study

GONE = {"error": "That record no longer exists."}
BAD_TITLE = "an AE title is up to 16 letters, digits and _ \u2014 as set on the machine"
IN_USE = "that port is in use on this computer \u2014 choose another ("
NO_OPEN = "no study is open for this machine's kind \u2014 take a patient in first, or choose the study"


@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def either_clinic(request):
    c = clinic_of(request)
    c.edition = request.param
    return c


def clinic_edition(server):
    """The clinic edition's clinic, whose server listens for the machines."""
    return Clinic(server, owner_token(server), sqlite_scalar(server))


@pytest.fixture(name="offline")
def offline_clinic(fresh_server):
    return clinic_edition(fresh_server(NO_LIMITS))


@pytest.fixture(params=["postgres"], name="hosted")
def hosted_clinic(request):
    return clinic_of(request)


def page(c):
    r, body = get(c.server, "/api/radiology/machines", c.owner)
    assert r.status == 200, body
    return body


def add(c, name="X-ray room", kind="xray", ae="XRAY1", mock=False, status=200):
    r, body = post(c.server, "/api/radiology/machines", {"name": name, "kind": kind, "aeTitle": ae, "mock": mock},
                   c.owner)
    assert r.status == status, body
    return body


def pacs(c, port, ae="SORVANTILE"):
    r, body = post(c.server, "/api/radiology/machines/pacs", {"aeTitle": ae, "port": port}, c.owner)
    assert r.status == 200, body
    return body


def listening(c, port):
    """A clinic listening on its own free port with one X-ray machine, XRAY1."""
    pacs(c, port)
    body = add(c)
    assert body["listening"] is True and "error" not in body, body
    return body


def machine(body, ae):
    return next(d for d in body["devices"] if d["aeTitle"] == ae)


def dcmtk(*args, timeout=30):
    p = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout + p.stderr


def echo(port, aet="XRAY1", aec="SORVANTILE"):
    return dcmtk("echoscu", "-aet", aet, "-aec", aec, "127.0.0.1", str(port))


def store(port, objects, aet="XRAY1", aec="SORVANTILE"):
    """storescu of each object on one association: (exit code, output)."""
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, obj in enumerate(objects):
            names.append(os.path.join(d, f"{i}.dcm"))
            with open(names[-1], "wb") as f:
                f.write(obj)
        return dcmtk("storescu", "-v", "-aet", aet, "-aec", aec, "127.0.0.1", str(port), *names)


def worklist(port, keys=("PatientName=",), aet="XRAY1", syntax=None):
    """The answers of findscu -W, each as dcmdump shows it."""
    with tempfile.TemporaryDirectory() as d:
        args = ["findscu", "-W", "-aet", aet, "-aec", "SORVANTILE", "-X", "-od", d]
        if syntax:
            args.append(syntax)
        for k in keys:
            args += ["-k", k]
        code, out = dcmtk(*args, "127.0.0.1", str(port))
        assert code == 0, out
        return [dcmtk("dcmdump", "+U8", f)[1] for f in sorted(glob.glob(os.path.join(d, "rsp*.dcm")))]


def value(dump, name):
    """The value dcmdump shows for the element of that name ("" for none); None when absent."""
    for line in dump.splitlines():
        if line.split()[-1:] == [name]:
            return line.split("[", 1)[1].split("]", 1)[0] if "[" in line else ""
    return None


def inbox(c):
    return page(c)["inbox"]


def images(c, sid):
    r, body = get(c.server, f"/api/radiology/{sid}/dicom", c.owner)
    assert r.status == 200, body
    return body["images"]


def ravi(c, modality="xray"):
    """Ravi Kumar Sharma's paid study, waiting: (patient id, code, study id)."""
    pid = c.patient("Ravi Kumar Sharma", sex="male", age_years=40)
    code = c.run(f"SELECT code FROM patients WHERE id = {pid}")
    visit = c.visit(pid, "2026-01-05")
    return pid, code, study(c, pid, visit, modality=modality)


# --- set-up and refusals, both editions --------------------------------------------------------

def test_refusals_leave_nothing_written(clinic):
    c = clinic
    before = page(c)
    assert before["listening"] is False and "error" not in before and before["devices"] == []
    assert [m["key"] for m in before["models"]][:2] == ["fuji-fcr", "carestream-drx"]
    assert before["hosted"] is (c.edition == "postgres")
    refused = [
        ({"name": "X-ray room", "kind": "xray", "aeTitle": ""}, 400, BAD_TITLE),
        ({"name": "X-ray room", "kind": "xray", "aeTitle": "A" * 17}, 400, BAD_TITLE),
        ({"name": "X-ray room", "kind": "xray", "aeTitle": "X RAY"}, 400, BAD_TITLE),
        ({"name": "X-ray room", "kind": "xray", "aeTitle": "X.RAY"}, 400, BAD_TITLE),
        ({"name": " ", "kind": "xray", "aeTitle": "XR"}, 400, "name the machine, like X-ray room"),
        ({"name": "MRI", "kind": "mri", "aeTitle": "XR"}, 400, "an X-ray, ultrasound or echo machine"),
    ]
    for body, status, error in refused:
        r, answer = post(c.server, "/api/radiology/machines", body, c.owner)
        assert (r.status, answer) == (status, {"error": error}), body
    r, answer = post(c.server, "/api/radiology/machines", "{not json", c.owner)
    assert (r.status, answer) == (400, {"error": "That could not be read."})
    assert page(c)["devices"] == []

    body = add(c, ae=" xray-1_a ")
    assert [d["aeTitle"] for d in body["devices"]] == ["XRAY-1_A"]
    add(c, name="Second", ae="xray-1_A", status=409)
    assert add(c, name="Second", ae="XRAY-1_A", status=409) == {"error": "another machine has that AE title"}
    first = machine(body, "XRAY-1_A")["id"]
    r, _ = post(c.server, f"/api/radiology/machines/{first}/remove", {}, c.owner)
    assert r.status == 200
    again = add(c, name="Second", ae="XRAY-1_A")
    assert [d["name"] for d in again["devices"]] == ["Second"]  # a removed machine's title is free
    r, answer = post(c.server, f"/api/radiology/machines/{first}/remove", {}, c.owner)
    assert (r.status, answer) == (404, GONE)
    r, answer = post(c.server, "/api/radiology/machines/x/remove", {}, c.owner)
    assert (r.status, answer) == (400, {"error": "That machine could not be identified."})

    ports = pacs(c, free_port())  # a listener of its own, not the shared machine's 11112
    for port, status in [(103, 400), (0, 400), (65536, 400), (104, 200), (65535, 200)]:
        r, answer = post(c.server, "/api/radiology/machines/pacs", {"aeTitle": "MAIN", "port": port}, c.owner)
        assert r.status == status, (port, answer)
        if status == 400:
            assert answer == {"error": "a DICOM port is a number from 104 to 65535"}
            assert page(c)["port"] == ports["port"]  # neither setting written
    assert (page(c)["aeTitle"], page(c)["port"]) == ("MAIN", 65535)
    r, answer = post(c.server, "/api/radiology/machines/pacs", {"aeTitle": "a b", "port": 4000}, c.owner)
    assert (r.status, answer) == (400, {"error": BAD_TITLE})

    mock = add(c, name="Mock DX", ae="MOCKDX", mock=True)
    mock_id, real_id = machine(mock, "MOCKDX")["id"], machine(mock, "XRAY-1_A")["id"]
    r, answer = post(c.server, f"/api/radiology/machines/{real_id}/make-real", {"aeTitle": "REAL"}, c.owner)
    assert (r.status, answer) == (404, GONE)
    r, answer = post(c.server, f"/api/radiology/machines/{mock_id}/make-real", {"aeTitle": "xray-1_a"}, c.owner)
    assert (r.status, answer) == (409, {"error": "another machine has that AE title"})
    r, answer = post(c.server, f"/api/radiology/machines/{mock_id}/make-real", {"aeTitle": "dx2"}, c.owner)
    assert r.status == 200, answer
    assert machine(answer, "DX2")["name"] == "DX" and machine(answer, "DX2")["mock"] is False
    if c.edition == "postgres":
        assert answer["listening"] is False and answer["addresses"] == []


def test_a_hosted_test_study_cannot_connect(hosted):
    c = hosted
    body = pacs(c, free_port())
    assert body["hosted"] is True and body["listening"] is False, body
    body = add(c, name="Mock DX", ae="M1", mock=True)
    assert body["listening"] is False and body["addresses"] == []
    ravi(c)
    r, answer = post(c.server, f"/api/radiology/machines/{body['devices'][0]['id']}/test", {}, c.owner)
    assert r.status == 400 and answer["error"].startswith("connecting to 127.0.0.1:"), answer


# --- the listener -----------------------------------------------------------------------------

def test_the_listener_follows_the_register_and_the_settings(offline):
    c = offline
    port = free_port()
    assert "error" not in pacs(c, port) and page(c)["listening"] is False  # no machine: nothing listens
    assert echo(port)[0] != 0
    body = add(c, ae=" xray1 ")
    assert machine(body, "XRAY1") and body["listening"] is True
    code, out = echo(port)
    assert code == 0, out
    seen = machine(page(c), "XRAY1")
    assert seen["lastSeen"] and seen["lastPeer"].startswith("127.0.0.1:"), seen
    for aet, aec, reason in [("NOPE", "SORVANTILE", "Calling AE Title Not Recognized"),
                             ("XRAY1", "OTHER", "Called AE Title Not Recognized")]:
        code, out = echo(port, aet, aec)
        assert code != 0 and reason in out, out
    assert echo(port, "xray1", "sorvantile")[0] == 0

    # A new title on the same port answers at once.
    pacs(c, port, "PACS2")
    assert echo(port, aec="PACS2")[0] == 0
    assert "Called AE Title Not Recognized" in echo(port)[1]

    # The last machine removed: still open, refusing everyone, until the next save.
    r, body = post(c.server, f"/api/radiology/machines/{seen['id']}/remove", {}, c.owner)
    assert r.status == 200 and body["listening"] is True, body
    assert "Calling AE Title Not Recognized" in echo(port, aec="PACS2")[1]
    assert pacs(c, port, "PACS2")["listening"] is False
    assert echo(port, aec="PACS2")[0] != 0

    # A port held by another program: saved, not listening, the reason shown.
    with socket.socket() as held:
        held.bind(("0.0.0.0", 0))
        held.listen()
        taken = held.getsockname()[1]
        add(c, name="Echo room", kind="echo", ae="ECHO1")
        body = pacs(c, taken)
        assert body["port"] == taken and body["listening"] is False and body["error"].startswith(IN_USE), body
        assert c.server.wait_for_log("listening for imaging machines")
    body = pacs(c, port)
    assert body["listening"] is True and "error" not in body, body


def test_a_silent_association_does_not_hold_a_change_of_title(offline):
    c = offline
    port = free_port()
    listening(c, port)
    silent = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        time.sleep(0.3)
        # Closing the listener cuts its association rather than waiting out the peer's 120 s: the
        # change answers within the client's wait, and the peer finds its connection closed.
        pacs(c, port, "PACS3")
        assert silent.recv(100) == b""
    finally:
        silent.close()
    assert echo(port, aec="PACS3")[0] == 0


def associate_rq(calling, called=b"SORVANTILE"):
    """An A-ASSOCIATE-RQ with one Verification context."""
    def item(t, body):
        return struct.pack(">BBH", t, 0, len(body)) + body
    syntax = item(0x40, b"1.2.840.10008.1.2")
    context = item(0x20, bytes([1, 0, 0, 0]) + item(0x30, b"1.2.840.10008.1.1") + syntax)
    user = item(0x50, item(0x51, struct.pack(">I", 16384)) + item(0x52, b"1.2.3.4"))
    body = (struct.pack(">HH", 1, 0) + called.ljust(16) + calling.ljust(16) + bytes(32) +
            item(0x10, b"1.2.840.10008.3.1.1.1") + context + user)
    return struct.pack(">BBI", 1, 0, len(body)) + body


def answer_from(source, port, calling=b"XRAY1"):
    """The first PDU's type and, for a rejection, (result, source, reason), from a peer at `source`."""
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(associate_rq(calling))
        head = s.recv(6)
        body = s.recv(struct.unpack(">I", head[2:6])[0])
        return head[0], tuple(body[1:4]) if head[0] == 3 else None


@pytest.fixture
def outside_address():
    """An address outside the clinic network on this computer's loopback, for the test's time."""
    address = "203.0.113.%d" % (os.getpid() % 200 + 20)
    p = subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip("an outside address cannot be given to loopback here: " + (p.stderr or p.stdout).strip())
    try:
        yield address
    finally:
        subprocess.run(["ip", "addr", "del", f"{address}/32", "dev", "lo"], capture_output=True)


def test_a_peer_outside_the_clinic_network_is_refused_as_a_stranger(fresh_server, outside_address):
    for networks, expected in [("", (3, (1, 1, 3))), ("203.0.113.0/24", (2, None))]:
        server = fresh_server({**NO_LIMITS, "SORVANTILE_DEVICE_NETWORKS": networks})
        c = clinic_edition(server)
        port = free_port()
        listening(c, port)
        assert answer_from("127.0.0.1", port)[0] == 2  # the clinic's own network
        assert answer_from(outside_address, port) == expected, networks
        if not networks:
            assert server.wait_for_log("SORVANTILE_DEVICE_NETWORKS")


# --- intake ------------------------------------------------------------------------------------

def test_objects_are_filed_by_accession_or_code_or_wait_in_the_inbox(offline):
    c = offline
    port = free_port()
    listening(c, port)
    pid, code, sid = ravi(c)
    other = c.patient("Amir Khan", sex="male")
    other_code = c.run(f"SELECT code FROM patients WHERE id = {other}")
    other_study = study(c, other, c.visit(other, "2026-01-05"))

    code_, out = store(port, [dicom(patient="SHARMA^RAVI^KUMAR", pid=code, accession=f" rad-{sid} ", modality="DX")])
    assert code_ == 0, out
    assert len(images(c, sid)) == 1 and inbox(c) == []

    cases = [
        (dict(patient="SHARMA^RAVI", pid=code, accession="RAD-999999", modality="DX"), "no study RAD-999999"),
        (dict(patient="SHARMA^RAVI", pid=code, modality="MR"), f"no accession number, and no open study for {code}"),
        (dict(patient="SHARMA^RAVI", modality="DX"), "no accession number or patient code in the file"),
        (dict(patient="KHAN^AMIR", pid=other_code, accession=f"RAD-{sid}", modality="DX"),
         "the file names KHAN AMIR, not the study's patient"),
    ]
    objects = [dicom(**kw) for kw, _ in cases]
    # Another system's accession with a patient code: that patient's newest open study of the kind.
    objects.append(dicom(patient="KHAN^AMIR", pid=other_code.lower(), accession="HIS-77", modality="CR"))
    code_, out = store(port, objects)
    assert code_ == 0 and out.count("Received Store Response (Success)") == len(objects), out
    assert [(i["why"], i["device"]) for i in inbox(c)] == [(why, "X-ray room") for _, why in cases]
    assert len(images(c, other_study)) == 1 and len(images(c, sid)) == 1
    waiting = os.listdir(os.path.join(c.server.data, "lab-reports", "dicom", "inbox"))
    assert len(waiting) == len(cases)

    # Filing by hand.
    mismatched = inbox(c)[3]
    r, answer = post(c.server, f"/api/radiology/inbox/{mismatched['id']}/file", {"studyId": sid, "keep": False},
                     c.owner)
    assert r.status == 409 and answer["mismatched"][0]["patient"] == "KHAN AMIR", answer
    r, answer = post(c.server, f"/api/radiology/inbox/{mismatched['id']}/file", {"studyId": sid, "keep": True},
                     c.owner)
    assert (r.status, answer) == (200, {"ok": True})
    assert mismatched["id"] not in [i["id"] for i in inbox(c)] and len(images(c, sid)) == 2
    for row in [mismatched["id"], 999999]:
        r, answer = post(c.server, f"/api/radiology/inbox/{row}/file", {"studyId": sid, "keep": True}, c.owner)
        assert (r.status, answer) == (404, GONE)
    r, answer = post(c.server, "/api/radiology/inbox/x/file", {"studyId": sid}, c.owner)
    assert (r.status, answer) == (400, {"error": "That could not be read."})

    # One object stored twice: two rows, two files; the second filed is already there.
    twice = dicom(patient="SHARMA^RAVI", pid=code, accession="RAD-999998", modality="DX")
    assert store(port, [twice])[0] == 0 and store(port, [twice])[0] == 0
    rows = [i for i in inbox(c) if i["accession"] == "RAD-999998"]
    assert len(rows) == 2
    assert len(os.listdir(os.path.join(c.server.data, "lab-reports", "dicom", "inbox"))) == len(cases) - 1 + 2
    for row in rows:
        r, answer = post(c.server, f"/api/radiology/inbox/{row['id']}/file", {"studyId": sid}, c.owner)
        assert (r.status, answer) == (200, {"ok": True})
    assert len(images(c, sid)) == 3


def test_an_object_past_the_memory_limit_is_filed_from_its_temporary_file(offline):
    c = offline
    port = free_port()
    listening(c, port)
    _, code, sid = ravi(c)
    large = [dicom(pid=code, accession=f"RAD-{sid}", modality="DX", size=6000),  # 36 MB, past the 32 MiB kept
             dicom(pid=code, accession="RAD-999999", modality="DX", size=6000)]
    code_, out = store(port, large)
    assert out.count("Received Store Response (Success)") == 2, out
    pixels = 6000 * 6000
    [image] = images(c, sid)
    assert image["sizeBytes"] > pixels
    assert [i["sizeBytes"] > pixels for i in inbox(c)] == [True]
    dicom_dir = os.path.join(c.server.data, "lab-reports", "dicom")
    assert os.listdir(os.path.join(dicom_dir, "receiving")) == []
    [waiting] = os.listdir(os.path.join(dicom_dir, "inbox"))
    with open(os.path.join(dicom_dir, "inbox", waiting), "rb") as f:
        assert f.read()[-pixels:] == large[1][-pixels:]  # the meta group is the listener's own


def test_a_failed_intake_is_never_reported_as_stored(offline):
    c = offline
    port = free_port()
    listening(c, port)
    c.run("CREATE TRIGGER refuse_inbox BEFORE INSERT ON imaging_inbox BEGIN SELECT RAISE(ABORT, 'refused'); END")
    code, out = store(port, [dicom(accession="RAD-424242", modality="DX")])
    assert "Received Store Response" in out and "Received Store Response (Success)" not in out, out
    folder = os.path.join(c.server.data, "lab-reports", "dicom", "inbox")
    assert os.listdir(folder) == []  # the row was not written, so neither is its file kept
    assert c.server.wait_for_log("storing an object from an imaging machine")
    c.run("DROP TRIGGER refuse_inbox")
    assert store(port, [dicom(accession="RAD-424242", modality="DX")])[0] == 0
    assert len(inbox(c)) == 1


# --- the worklist -----------------------------------------------------------------------------

def test_the_worklist_offers_paid_studies_of_the_machines_kind(offline):
    c = offline
    port = free_port()
    listening(c, port)
    add(c, name="Echo room", kind="echo", ae="ECHO1")
    _, code, sid = ravi(c)
    pid2, _, usg = ravi(c, modality="usg")
    c.run(f"UPDATE patients SET name = 'Sita Devi', sex = 'other' WHERE id = {pid2} RETURNING id")
    before = time.time()

    [one] = worklist(port, ["PatientName=RAVI*"])
    expected = {"AccessionNumber": f"RAD-{sid}", "PatientID": code, "PatientSex": "M",
                "SpecificCharacterSet": "ISO_IR 192", "Modality": "DX", "ScheduledStationAETitle": "XRAY1",
                "RequestedProcedureID": f"RAD-{sid}", "ScheduledProcedureStepID": f"RAD-{sid}",
                "PatientName": "Ravi Kumar Sharma", "RequestedProcedureDescription": "Chest PA"}
    assert {k: value(one, k) for k in expected} == expected, one
    root = value(one, "StudyInstanceUID")
    assert root.startswith("2.25.") and root.endswith(f".{sid}"), one
    # The moment of the query on the server's clock (Asia/Kolkata), not the study's ordering.
    at = time.strptime(value(one, "ScheduledProcedureStepStartDate") + value(one, "ScheduledProcedureStepStartTime"),
                       "%Y%m%d%H%M%S")
    ist = time.gmtime(before + 5.5 * 3600)
    assert abs(time.mktime(at) - time.mktime(ist)) < 60, (at, ist)

    table = [("PatientName=RAVI^KUMAR^SHARMA", 1), ("PatientName=ravi kumar sharm?", 1),
             ("PatientName=RAVI KUMAR SHARM??", 0), ("PatientName=RAVI", 0), ("PatientName=R.VI*", 0),
             (f"PatientID={code.lower()}", 1), ("PatientID=P-NONE", 0), ("PatientName=", 1)]
    for key, count in table:
        answers = worklist(port, [key])
        assert len(answers) == count, key
        assert all(value(a, "StudyInstanceUID") == root for a in answers)  # the same root every query
    [implicit] = worklist(port, ["PatientName=RAVI*"], syntax="-xi")
    assert value(implicit, "AccessionNumber") == f"RAD-{sid}"

    [scan] = worklist(port, aet="ECHO1")
    assert (value(scan, "AccessionNumber"), value(scan, "Modality"), value(scan, "PatientSex")) == (
        f"RAD-{usg}", "US", "")

    c.run(f"UPDATE radiology_studies SET status = 'to_report' WHERE id = {sid} RETURNING id")
    assert worklist(port) == []
    code_, out = dcmtk("findscu", "-W", "-aet", "NOPE", "-aec", "SORVANTILE", "-k", "PatientName=", "127.0.0.1", str(port))
    assert "Calling AE Title Not Recognized" in out, out


def test_two_first_queries_at_once_keep_one_root(offline):
    c = offline
    port = free_port()
    listening(c, port)
    _, _, sid = ravi(c)
    roots = []

    def ask():
        roots.extend(value(a, "StudyInstanceUID") for a in worklist(port))

    threads = [threading.Thread(target=ask) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(roots) == 4 and len(set(roots)) == 1, roots
    assert c.run("SELECT value FROM settings WHERE key = 'dicom.uid_root'") + f".{sid}" == roots[0]


# --- the test study ---------------------------------------------------------------------------

def test_a_mock_machine_sends_a_test_study_through_the_listener(offline):
    c = offline
    port = free_port()
    listening(c, port)
    body = add(c, name="Mock ECG", kind="other", ae="MOCKECG", mock=True)
    mock, real = machine(body, "MOCKECG")["id"], machine(body, "XRAY1")["id"]
    r, answer = post(c.server, f"/api/radiology/machines/{mock}/test", {}, c.owner)
    assert (r.status, answer) == (409, {"error": NO_OPEN})
    _, _, sid = ravi(c)
    r, answer = post(c.server, f"/api/radiology/machines/{mock}/test", {}, c.owner)
    assert (r.status, answer) == (200, {"sent": 1})
    [image] = images(c, sid)
    assert image["mock"] is True and image["modality"] == "ECG", image
    r, answer = post(c.server, f"/api/radiology/machines/{real}/test", {"studyId": sid}, c.owner)
    assert (r.status, answer) == (409, {"error": "only a mock machine sends a test study from here"})
    r, answer = post(c.server, "/api/radiology/machines/999999/test", {}, c.owner)
    assert (r.status, answer) == (404, GONE)
    assert inbox(c) == []
