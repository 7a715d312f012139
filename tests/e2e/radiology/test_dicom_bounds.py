"""The bounds of a study's DICOM uploads on both editions: a ZIP of more entries than are read, a file
past 1 GB, ZIPs that unpack past 4 GiB, none of it stored and none of it held in memory."""
import http.client
import json
import os
import tempfile
import zipfile

from helpers import dicom, dicom_study as ravi, own, upload_dicom as upload, zipped  # noqa: F401
from helpers import priced_clinic as clinic  # noqa: F401  (the fixture)

TOO_LARGE = {"error": "that file is larger than 1 GB"}


def rows(clinic, sid):
    return int(clinic.run(f"SELECT COUNT(*) FROM radiology_images WHERE {own(clinic)} AND study_id = {sid}"))


def files_in(clinic, sid):
    d = os.path.join(clinic.server.data, "lab-reports", "dicom", f"study-{sid}")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def test_of_a_zip_of_6000_objects_the_first_5000_entries_are_stored(ravi):
    c = ravi
    export = zipped([(f"IM{i:05d}", dicom(instance=i, size=8)) for i in range(6000)], zipfile.ZIP_DEFLATED)
    r, body = upload(c, c.sid, c.token, [("big.zip", export)])
    assert (r.status, body["kept"], body["already"]) == (200, 5000, 0), body
    assert int(c.run(f"SELECT MAX(instance_no) FROM radiology_images WHERE {own(c)} AND study_id = {c.sid}")) == 4999


def peak_rss_mb(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmHWM")).split()[1]) / 1024


def stream_upload(server, path, token, parts):
    """A multipart upload sent in pieces from generators, never whole in this process either."""
    boundary = "sv-e2e-boundary-1234567890"
    pieces, length = [], 0
    for name, size, chunk in parts:
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n\r\n").encode()
        pieces.append((head, size, chunk))
        length += len(head) + size + 2
    tail = f"--{boundary}--\r\n".encode()
    length += len(tail)
    conn = http.client.HTTPConnection(server.host, server.port, timeout=600)
    conn.putrequest("POST", path)
    for k, v in (("Content-Type", f"multipart/form-data; boundary={boundary}"), ("Content-Length", str(length)),
                 ("Cookie", "sorvantile_session=" + token)):
        conn.putheader(k, v)
    conn.endheaders()
    try:
        for head, size, chunk in pieces:
            conn.send(head)
            sent = 0
            while sent < size:
                n = min(len(chunk), size - sent)
                conn.send(chunk[:n])
                sent += n
            conn.send(b"\r\n")
        conn.send(tail)
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused before the end: the answer says why
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, json.loads(data) if data else None


def test_sizes_past_the_bounds_store_nothing_and_hold_no_memory(ravi):
    c = ravi
    idle = peak_rss_mb(c.server)
    # One file of 1 GiB and a byte, the upload spooled to disk and copied in pieces.
    status, body = stream_upload(c.server, f"/api/radiology/{c.sid}/dicom", c.token,
                                 [("a.dcm", 1024, dicom()[:1024]), ("huge.dcm", (1 << 30) + 1, b"\0" * (1 << 20))])
    assert (status, body) == (413, TOO_LARGE)
    assert rows(c, c.sid) == 0 and files_in(c, c.sid) == []
    # ZIP entries that unpack past 4 GiB in all, each under 1 GiB, whatever they declare.
    with tempfile.TemporaryFile() as f:
        with zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED, allowZip64=True, compresslevel=1) as z:
            z.writestr("first.dcm", dicom())
            for i in range(5):
                with z.open(f"zeros{i}.dcm", "w", force_zip64=True) as e:
                    block = b"\0" * (16 << 20)
                    for _ in range(56):  # 896 MiB
                        e.write(block)
        f.seek(0)
        bomb = f.read()
    r, body = upload(c, c.sid, c.token, [("bomb.zip", bomb)])
    assert (r.status, body) == (413, TOO_LARGE)
    assert rows(c, c.sid) == 0 and files_in(c, c.sid) == []
    assert not [f for f in os.listdir(c.server.data) if f.startswith("body-")]
    # Gigabytes went through; none were held. The test build's sanitizer runtime alone takes
    # hundreds of megabytes, so what counts is the growth over the server before the uploads.
    assert peak_rss_mb(c.server) - idle < 150, (idle, peak_rss_mb(c.server))
