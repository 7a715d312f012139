"""A study's DICOM objects end to end on both editions: uploads of files and ZIPs checked against the
study's patient, bounded however they are packed; previews and windowed frames; the originals one by
one and as the study's ZIP, read back by unzip and zipfile; samples; two uploads of one object at once;
the viewing routes' permissions and care check."""
import hashlib
import http.client
import io
import json
import os
import ssl
import subprocess
import tempfile
import threading
import zipfile

import pytest

from helpers import NO_LIMITS, Clinic, dicom, dicom_files as files_in, dicom_rows as rows, form, get, own, owner_token
from helpers import dicom_study as ravi  # noqa: F401  (the fixture)
from helpers import post, radiology_person, secure_port, size_of, sqlite_scalar, study, upload_dicom as upload, zipped
from helpers import priced_clinic as clinic  # noqa: F401  (the fixture)

NONE_DICOM = {"error": "none of that is DICOM \u2014 choose the machine's .dcm files or the ZIP of its export"}
CANNOT_SHOW = {"error": "this image is kept as it came but cannot be shown here \u2014 its compression needs a "
                        "DICOM viewer; download the original"}
GONE = {"error": "That record no longer exists."}


def jpeg2000(obj):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "a.dcm"), os.path.join(d, "b.dcm")
        with open(src, "wb") as f:
            f.write(obj)
        subprocess.run(["gdcmconv", "--j2k", src, dst], check=True, capture_output=True)
        with open(dst, "rb") as f:
            return f.read()


# --- the routes --------------------------------------------------------------------------------

def fetch(clinic, path, token):
    """The raw answer: (status, headers, bytes)."""
    r, data = clinic.server.request("GET", path, headers={"Cookie": "sorvantile_session=" + token})
    return r.status, r, data


def images(clinic, sid, token):
    r, body = get(clinic.server, f"/api/radiology/{sid}/dicom", token)
    assert r.status == 200, body
    return body["images"]


def folder(clinic, sid):
    return os.path.join(clinic.server.data, "lab-reports", "dicom", f"study-{sid}")


def logged(clinic, patient, action, context):
    return int(clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {patient} AND action = '{action}' "
                          f"AND context = '{context}'"))


def test_an_export_zip_is_kept_once_with_previews_and_what_is_no_dicom_is_counted(ravi, listen):
    c = ravi
    objs = [dicom(instance=i) for i in (1, 2, 3)]
    export = zipped([("DICOMDIR", b"not an object"), ("EXPORT/", b""), ("EXPORT/SUB/", b""),
                     ("EXPORT/SUB/IM1", objs[0]), ("../../EXPORT/IM2", objs[1]), ("IM3.dcm", objs[2])])
    feed = listen(c.server, c.owner)
    r, body = upload(c, c.sid, c.token, [("export.zip", export)])
    assert r.status == 200, body
    assert body == {"kept": 3, "already": 0, "notDicom": 0, "notShown": 0, "sizeBytes": sum(map(len, objs))}
    listed = images(c, c.sid, c.token)
    assert [(i["instance"], i["filePatient"], i["previews"] >= 1, i["name"]) for i in listed] == [
        (1, "SHARMA RAVI", True, "IM1"), (2, "SHARMA RAVI", True, "IM2"), (3, "SHARMA RAVI", True, "IM3.dcm")]
    assert "mismatchKept" not in listed[0] and "mock" not in listed[0] and listed[0]["addedBy"] == "Ravi"
    assert logged(c, c.patient_id, "attach", "3 DICOM files kept with Chest PA") == 1
    stored = {hashlib.sha256(o).hexdigest() for o in objs}
    kept = [f for f in files_in(c, c.sid) if not f.startswith("incoming-")]
    assert len(kept) == 3 and len(files_in(c, c.sid)) == 3, files_in(c, c.sid)
    assert {hashlib.sha256(open(os.path.join(folder(c, c.sid), f), "rb").read()).hexdigest() for f in kept} == stored

    # Again: nothing new, and the screens still hear of it.
    r, body = upload(c, c.sid, c.token, [("export.zip", export)])
    assert (r.status, body["kept"], body["already"]) == (200, 0, 3), body
    assert len([e for e in feed.of("radiology_changed", 2) if e["payload"] == {"studyId": c.sid}]) == 2

    # A text file named .zip alone is no DICOM; beside an object it is only counted.
    r, body = upload(c, c.sid, c.token, [("x.zip", b"hello, not a zip")])
    assert (r.status, body) == (400, NONE_DICOM)
    r, body = upload(c, c.sid, c.token, [])
    assert (r.status, body) == (400, NONE_DICOM)
    # A ZIP inside a ZIP is not opened; an object without a SOP Instance UID is not stored.
    inner = zipped([("deep.dcm", dicom())])
    r, body = upload(c, c.sid, c.token, [("outer.zip", zipped([("inner.zip", inner)])), ("x.txt", b"text"),
                                          ("nouid.dcm", dicom(sop=""))])
    assert (r.status, body) == (200, {"kept": 0, "already": 1, "notDicom": 2, "notShown": 0, "sizeBytes": 0}), body
    assert rows(c, c.sid) == 3
    # An entry whose bytes do not match its CRC ends the upload, nothing of it kept.
    broken = bytearray(zipped([("a.dcm", dicom()), ("b.dcm", dicom())]))
    broken[broken.index(b"DICM", broken.index(b"DICM") + 1) + 200] ^= 0xFF
    r, body = upload(c, c.sid, c.token, [("broken.zip", bytes(broken))])
    assert (r.status, body["error"].startswith("b.dcm in broken.zip could not be read: ")) == (400, True), body
    assert rows(c, c.sid) == 3
    # A body that is no form.
    r, body = post(c.server, f"/api/radiology/{c.sid}/dicom", b"--x\r\nbroken", c.token,
                   {"Content-Type": "multipart/form-data; boundary=x"})
    assert (r.status, body) == (400, {"error": "Those files could not be read."})
    assert upload(c, 999999, c.token, [("a.dcm", dicom())])[0].status == 404
    assert upload(c, "x", c.token, [("a.dcm", dicom())])[1] == {"error": "That study could not be identified."}
    assert [f for f in files_in(c, c.sid) if f.startswith("incoming-")] == []


def test_the_patient_check_stops_files_of_another_patient_unless_kept(ravi):
    c = ravi
    cases = [("SHARMA^RAVI", "", True), ("SHARMA^RAV", "", True), ("SHARMA^RAJ", "", False),
             ("KHAN^RAVI", "", False), ("KHAN^ALI", c.code.lower(), True)]
    for name, pid, passes in cases:
        r, body = upload(c, c.sid, c.token, [("a.dcm", dicom(patient=name, pid=pid))])
        assert r.status == (200 if passes else 409), (name, body)
    assert rows(c, c.sid) == 3

    files = [("x/one.dcm", dicom(patient="KHAN^RAVI", pid="P-9")), ("two.dcm", dicom(patient="SHARMA^RAJ")),
             ("three.dcm", dicom())]
    r, body = upload(c, c.sid, c.token, files)
    assert (r.status, body) == (409, {"error": "2 of the files name another patient: check before keeping them",
                                      "mismatched": [{"file": "one.dcm", "patient": "KHAN RAVI", "patientId": "P-9"},
                                                     {"file": "two.dcm", "patient": "SHARMA RAJ", "patientId": ""}]})
    assert rows(c, c.sid) == 3 and len(files_in(c, c.sid)) == 3, files_in(c, c.sid)
    r, body = upload(c, c.sid, c.token, files, keep=True)
    assert (r.status, body["kept"]) == (200, 3), body
    kept = {i["name"]: i.get("mismatchKept", False) for i in images(c, c.sid, c.token)}
    assert (kept["one.dcm"], kept["two.dcm"], kept["three.dcm"]) == (True, True, False)


def test_frames_previews_and_a_picture_that_cannot_be_shown(ravi):
    c = ravi
    r, body = post(c.server, f"/api/radiology/{c.sid}/dicom/sample", {"kind": "xray"}, c.token)
    assert (r.status, body["kept"]) == (200, 1), body
    xray = images(c, c.sid, c.token)[0]
    status, res, preview = fetch(c, f"/api/radiology/dicom/{xray['id']}/frames/0", c.token)
    assert (status, res.getheader("Content-Type"), res.getheader("Cache-Control")) == (
        200, "image/jpeg", "private, max-age=3600")
    assert max(size_of(preview)) == 1024
    # The same frame windowed afresh; w of 0 or none is the stored preview, ".jpg" after the number too.
    status, _, windowed = fetch(c, f"/api/radiology/dicom/{xray['id']}/frames/0?c=40&w=400", c.token)
    assert status == 200 and max(size_of(windowed)) == 1024 and windowed != preview
    for path in ("0?c=40&w=0", "0.jpg", "0?c=x&w=400", "x"):
        assert fetch(c, f"/api/radiology/dicom/{xray['id']}/frames/{path}", c.token)[2] == preview, path

    # A removed preview is drawn again.
    previews = os.path.join(c.server.data, "lab-reports", "dicom", "previews", str(xray["id"]))
    os.remove(os.path.join(previews, "0000.jpg"))
    status, _, again = fetch(c, f"/api/radiology/dicom/{xray['id']}/frames/0", c.token)
    assert status == 200 and max(size_of(again)) == 1024

    # One frame only: frame 3 is no record windowed, and cannot be shown as a preview.
    r, body = upload(c, c.sid, c.token, [("one.dcm", dicom())])
    one = next(i for i in images(c, c.sid, c.token) if i["name"] == "one.dcm")
    for path, status, answer in [("3?c=40&w=400", 404, GONE), ("3", 422, CANNOT_SHOW),
                                 ("-1?c=40&w=400", 422, CANNOT_SHOW), ("-1", 422, CANNOT_SHOW)]:
        r, body = get(c.server, f"/api/radiology/dicom/{one['id']}/frames/{path}", c.token)
        assert (r.status, body) == (status, answer), path

    # JPEG 2000 is kept as it came, and only downloaded.
    j2k = jpeg2000(dicom())
    r, body = upload(c, c.sid, c.token, [("j2k.dcm", j2k)])
    assert (r.status, body["kept"], body["notShown"]) == (200, 1, 1), body
    kept = next(i for i in images(c, c.sid, c.token) if i["name"] == "j2k.dcm")
    assert kept["previews"] == 0
    for path in ("0", "0?c=40&w=400"):
        r, body = get(c.server, f"/api/radiology/dicom/{kept['id']}/frames/{path}", c.token)
        assert (r.status, body) == (422, CANNOT_SHOW), path
    status, _, original = fetch(c, f"/api/radiology/dicom/{kept['id']}/original", c.token)
    assert (status, original) == (200, j2k)
    for path in ("/api/radiology/dicom/999999/frames/0", "/api/radiology/dicom/999999/original"):
        assert get(c.server, path, c.token)[0].status == 404, path
    r, body = get(c.server, "/api/radiology/dicom/x/frames/0", c.token)
    assert (r.status, body) == (400, {"error": "That image could not be identified."})


def test_originals_download_by_name_and_the_study_zip_lists_every_series(ravi):
    c = ravi
    # The first larger than one piece of the answer, so that the ZIP has begun when a file is missing.
    objs = {"chest": dicom(series="CHEST PA", series_uid="1.2.9.1", instance=1, size=600),
            "IMG.DCM": dicom(series="CHEST PA", series_uid="1.2.9.1", instance=2),
            "scan.v2.bin": dicom(series="", series_uid="1.2.9.2", instance=1)}
    r, body = get(c.server, f"/api/radiology/{c.sid}/dicom.zip", c.token)
    assert (r.status, body) == (404, {"error": "This study has no DICOM files."})
    r, body = upload(c, c.sid, c.token, list(objs.items()))
    assert (r.status, body["kept"]) == (200, 3), body
    for item in images(c, c.sid, c.token):
        status, res, data = fetch(c, f"/api/radiology/dicom/{item['id']}/original", c.token)
        want = {"chest": "chest.dcm", "IMG.DCM": "IMG.DCM", "scan.v2.bin": "scan.v2.dcm"}[item["name"]]
        assert (status, data) == (200, objs[item["name"]])
        assert (res.getheader("Content-Type"), res.getheader("Cache-Control"), res.getheader("Content-Disposition")) == (
            "application/dicom", "private, no-store", f'attachment; filename="{want}"')
    assert logged(c, c.patient_id, "export", "DICOM original downloaded · Chest PA") == 3

    status, res, data = fetch(c, f"/api/radiology/{c.sid}/dicom.zip", c.token)
    assert (status, res.getheader("Content-Type"), res.getheader("Cache-Control")) == (
        200, "application/zip", "private, no-store")
    assert res.getheader("Content-Disposition") == f'attachment; filename="study-{c.sid}-dicom.zip"'
    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.testzip() is None
    assert [(i.filename, i.compress_type) for i in z.infolist()] == [
        ("CHEST_PA/IM0001.dcm", zipfile.ZIP_STORED), ("CHEST_PA/IM0002.dcm", zipfile.ZIP_STORED),
        ("series/IM0003.dcm", zipfile.ZIP_STORED)]
    assert [z.read(n) for n in z.namelist()] == [objs["chest"], objs["IMG.DCM"], objs["scan.v2.bin"]]
    with tempfile.NamedTemporaryFile(suffix=".zip") as f:
        f.write(data)
        f.flush()
        assert subprocess.run(["unzip", "-t", f.name], capture_output=True).returncode == 0
    assert logged(c, c.patient_id, "export", "DICOM originals downloaded · Chest PA") == 1

    # A kept file gone from the disk: the download ends short, never as a whole archive.
    os.remove(os.path.join(c.server.data, "lab-reports", c.run(
        f"SELECT stored_path FROM radiology_images WHERE {own(c)} AND study_id = {c.sid} AND instance_no = 1 "
        "AND series_uid = '1.2.9.2'")))
    with pytest.raises(http.client.IncompleteRead):
        fetch(c, f"/api/radiology/{c.sid}/dicom.zip", c.token)
    assert c.server.wait_for_log("writing a study's DICOM originals")


def test_samples_are_mock_objects_of_the_study(ravi):
    c = ravi
    r, body = post(c.server, f"/api/radiology/{c.sid}/dicom/sample", {"kind": "ecg"}, c.token)
    assert (r.status, body["kept"]) == (200, 1), body
    ecg = images(c, c.sid, c.token)[0]
    assert ecg["mock"] is True and ecg["filePatient"] != ""
    status, _, frame = fetch(c, f"/api/radiology/dicom/{ecg['id']}/frames/0", c.token)
    assert (status, size_of(frame)) == (200, (1290, 640))
    for kind, answer in [("ct", {"error": "there is no such sample"}), (None, {"error": "That could not be read."})]:
        r, body = post(c.server, f"/api/radiology/{c.sid}/dicom/sample", {"kind": kind} if kind else "[", c.token)
        assert (r.status, body) == (400, answer)
    # The sample route logs no upload.
    assert int(c.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {c.patient_id} AND action = 'attach'")) == 0


def test_two_uploads_of_one_object_at_once_keep_one_whole_file(ravi):
    c = ravi
    for _ in range(3):
        sid = study(c, c.patient_id, c.visit(c.patient_id, "2026-01-06"))
        obj = dicom(size=512)
        answers = []
        go = threading.Barrier(2)

        def send():
            go.wait()
            answers.append(upload(c, sid, c.token, [("a.dcm", obj)]))
        threads = [threading.Thread(target=send) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted((r.status, b["kept"], b["already"]) for r, b in answers) == [(200, 0, 1), (200, 1, 0)], answers
        assert rows(c, sid) == 1
        assert len(files_in(c, sid)) == 1, files_in(c, sid)
        with open(os.path.join(folder(c, sid), files_in(c, sid)[0]), "rb") as f:
            assert f.read() == obj


def test_the_viewing_routes_need_a_reader_of_the_patient_in_their_care(ravi):
    c = ravi
    upload(c, c.sid, c.token, [("a.dcm", dicom())])
    image = images(c, c.sid, c.token)[0]["id"]
    paths = [f"/api/radiology/{c.sid}/dicom", f"/api/radiology/{c.sid}/dicom.zip",
             f"/api/radiology/dicom/{image}/frames/0", f"/api/radiology/dicom/{image}/original"]
    _, no_read = c.person("Asha", {"rad.take": "all"})
    _, no_key = c.person("Mira", {"patients.read": "all", "money.reception": "all"})
    _, not_caring = c.person("Dr Sen", {"patients.read": "care", "care.patients": "all"})
    for path in paths:
        assert fetch(c, path, no_read)[0] == 403, path
        assert fetch(c, path, no_key)[0] == 403, path
        status, _, data = fetch(c, path, not_caring)
        assert status == 403 and json.loads(data)["error"].startswith("This patient is not in your care. "), path
        assert fetch(c, path, c.token)[0] == 200, path
    _, uploader = c.person("Lata", {"care.patients": "all"})
    r, body = upload(c, c.sid, uploader, [("b.dcm", dicom())])
    assert (r.status, body["kept"]) == (200, 1), body
    _, outsider = c.person("Ravi B", {"patients.read": "all"})
    assert upload(c, c.sid, outsider, [("c.dcm", dicom())])[0].status == 403


def test_uploads_and_downloads_over_https_arrive_whole(fresh_server):
    s = fresh_server({**NO_LIMITS, "SORVANTILE_TLS_ADDR": "127.0.0.1:0"})
    c = Clinic(s, owner_token(s), sqlite_scalar(s))
    _, token = radiology_person(c, "Ravi")
    patient = c.patient("Ravi Kumar Sharma")
    sid = study(c, patient, c.visit(patient, "2026-01-05"))
    port = secure_port(s)
    r, pem = s.request("GET", "/sorvantile-ca.crt")
    ca = os.path.join(s.data, "downloaded-ca.crt")
    with open(ca, "wb") as f:
        f.write(pem)
    context = ssl.create_default_context(cafile=ca)

    def secure(method, path, body=None, headers=None):
        conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=60)
        conn.request(method, path, body=body, headers={"Cookie": "sorvantile_session=" + token, **(headers or {})})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    # Larger than one piece of a streamed answer, so that it goes out in several.
    obj = dicom(size=800)
    body, kind = form([("file", "big.dcm", obj)])
    status, data = secure("POST", f"/api/radiology/{sid}/dicom", body, {"Content-Type": kind})
    assert (status, json.loads(data)["kept"]) == (200, 1), data
    image = json.loads(secure("GET", f"/api/radiology/{sid}/dicom")[1])["images"][0]["id"]
    assert secure("GET", f"/api/radiology/dicom/{image}/original") == (200, obj)
    status, data = secure("GET", f"/api/radiology/{sid}/dicom.zip")
    assert status == 200 and zipfile.ZipFile(io.BytesIO(data)).read("series/IM0001.dcm") == obj
