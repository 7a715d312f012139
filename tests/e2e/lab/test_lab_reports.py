"""Lab report files and the report viewer end to end on both editions: filing scans against a test with repeats
kept and marked, reading them back by number, the refusals and limits of the upload store, the care check on
every route that shows a patient's report, the viewer with the previous result and its trend, sending and
printing with their access rows, and the pathologist's sign-off switch."""
import os
import re
import threading
import uuid

import pytest

from helpers import clinic_of, get, kolkata_today, post

NO_REPORT = {"error": "No report is attached to that test."}
NOT_FOUND = {"error": "That report could not be found."}
GONE = {"error": "That record no longer exists."}
LIMIT = 26_214_400


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def form(fields):
    """A multipart body of (field, file name or None, bytes) parts, and its Content-Type."""
    boundary = uuid.uuid4().hex
    body = b""
    for name, filename, data in fields:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename is not None else "")
        body += (f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    return body + f"--{boundary}--\r\n".encode(), "multipart/form-data; boundary=" + boundary


def attach(clinic, order, filename, data, token=None, field="file"):
    body, kind = form([("note", None, b"from the scanner"), (field, filename, data)])
    return post(clinic.server, f"/api/orders/{order}/report", body, token or clinic.owner,
                headers={"Content-Type": kind})


def fetch(clinic, path, token=None):
    return clinic.server.request("GET", path, headers={"Cookie": "sorvantile_session=" + (token or clinic.owner)})


def lab_order(clinic, patient=None, day="2024-02-27", status="completed", rate=None, description="CBC"):
    """A lab order of a visit of the patient (a new one when none is given) on that day: (order, patient)."""
    patient = patient or clinic.patient("Meena", sex="female", age_years=34, phone="9000000002")
    visit = clinic.visit(patient, day)
    order = clinic.insert("orders", visit_id=visit, kind="lab", description=description, status=status,
                          rate_item_id=rate, released_at="2024-02-27 04:00:00",
                          completed_at="2024-02-27 06:00:00" if status == "completed" else None)
    return order, patient


def own(clinic):
    """The condition that keeps a statement to the clinic's rows."""
    return f"clinic_id = {clinic.clinic_id}" if clinic.clinic_id else "1 = 1"


def reachable(clinic, *patients):
    """The clinic's name and phone, which the report message names, and the patients' WhatsApp consent."""
    clinic.run(f"UPDATE clinic SET name = 'Asha Clinic', phone = '080 2345 6789' WHERE {own(clinic)} RETURNING id")
    for p in patients:
        clinic.run(f"UPDATE patients SET whatsapp_consent_at = CURRENT_TIMESTAMP WHERE id = {p} RETURNING id")


def access(clinic, patient, action, context):
    return int(clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {patient} AND action = '{action}' "
                          f"AND context = '{context}'"))


def stored_files(clinic, order):
    folder = os.path.join(clinic.server.data, "lab-reports")
    return sorted(f for f in os.listdir(folder) if f.startswith(f"order-{order}-")) if os.path.isdir(folder) else []


def test_each_filing_is_kept_numbered_and_read_back(clinic):
    order, patient = lab_order(clinic)
    a, b = b"%PDF-1.4 scan A", b"%PDF-1.4 corrected B"
    r, answer = attach(clinic, order, "scan.pdf", a)
    assert (r.status, answer) == (200, {"ok": True, "number": 1, "name": "scan.pdf", "duplicate": "", "note": ""})
    number = clinic.run(f"SELECT number FROM lab_results WHERE order_id = {order}")
    assert re.fullmatch(r"LB-\d{17}", number), number
    r, answer = attach(clinic, order, "copy.pdf", a)
    assert (r.status, answer) == (200, {"ok": True, "number": 2, "name": "copy.pdf", "duplicate": "file",
                                        "note": "This is the same document as one already filed against this test."})
    r, answer = attach(clinic, order, "SCAN.PDF", b)
    assert (r.status, answer) == (200, {"ok": True, "number": 3, "name": "SCAN.PDF", "duplicate": "name",
                                        "note": "A report with this name is already filed against this test."})
    assert clinic.run(f"SELECT number FROM lab_results WHERE order_id = {order}") == number
    assert len(stored_files(clinic, order)) == 3
    assert access(clinic, patient, "attach", "Lab report") == 3

    r, listed = get(clinic.server, f"/api/orders/{order}/reports", clinic.owner)
    assert r.status == 200, listed
    assert [(f["number"], f["name"], f["sizeBytes"], f.get("duplicate")) for f in listed["reports"]] == [
        (1, "scan.pdf", len(a), None), (2, "copy.pdf", len(a), "file"), (3, "SCAN.PDF", len(b), "name")]
    owner = clinic.run(f"SELECT name FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1")
    assert all(f["when"].endswith("Z") and f["by"] == owner for f in listed["reports"]), listed
    r, none = get(clinic.server, "/api/orders/999999/reports", clinic.owner)
    assert (r.status, none) == (200, {"reports": []})
    r, none = get(clinic.server, "/api/orders/x/reports", clinic.owner)
    assert (r.status, none) == (400, {"error": "That test could not be identified."})

    for path, want in [("report", b), ("report/1", a), ("report/2", a), ("report/3", b)]:
        r, data = fetch(clinic, f"/api/orders/{order}/{path}")
        assert (r.status, data) == (200, want), path
        assert r.getheader("Content-Type") == "application/pdf"
        assert r.getheader("Content-Disposition") == 'inline; filename="lab-report.pdf"'
    for path in ("report/0", "report/-1", "report/4", "report/two"):
        r, data = fetch(clinic, f"/api/orders/{order}/{path}")
        assert (r.status, data) == (404, b'{"error":"No report is attached to that test."}\n'), path
    r, data = fetch(clinic, "/api/orders/999999/report")
    assert r.status == 404 and data.startswith(b'{"error":"No report is attached')
    assert access(clinic, patient, "view", "Lab report") == 4

    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
    other, patient2 = lab_order(clinic)
    assert attach(clinic, other, "film.PNG", png)[0].status == 200
    r, data = fetch(clinic, f"/api/orders/{other}/report")
    assert (r.status, data) == (200, png)
    assert r.getheader("Content-Type") == "image/png"
    assert r.getheader("Content-Length") == str(len(png))
    assert r.getheader("Content-Disposition") == 'inline; filename="lab-report.pdf"'
    assert [f for f in stored_files(clinic, other) if f.endswith(".png")], stored_files(clinic, other)

    # The lab's lists count the files.
    r, done = get(clinic.server, "/api/lab/completed", clinic.owner)
    assert r.status == 200, done
    counts = {d["orderId"]: (d["hasReport"], d["reportCount"]) for d in done["items"]}
    assert counts[order] == (True, 3) and counts[other] == (True, 1), counts
    r, record = get(clinic.server, f"/api/patients/{patient}", clinic.owner)
    assert r.status == 200, record
    [entry] = [e for e in record["timeline"] if e.get("orderId") == order]
    assert (entry["hasReport"], entry["reportCount"]) == (True, 3)


def test_two_filings_at_once_answer_one_and_two(clinic):
    order, _ = lab_order(clinic)
    answers = []

    def one(i):
        answers.append(attach(clinic, order, f"page{i}.pdf", f"%PDF page {i}".encode()))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted((r.status, a["number"]) for r, a in answers) == [(200, 1), (200, 2)], answers
    r, listed = get(clinic.server, f"/api/orders/{order}/reports", clinic.owner)
    assert sorted(f["name"] for f in listed["reports"]) == ["page0.pdf", "page1.pdf"]
    assert clinic.run(f"SELECT COUNT(*) FROM lab_results WHERE order_id = {order}") == "1"


def test_what_is_not_filed(clinic):
    order, patient = lab_order(clinic)
    refused = [
        ("scan.gif", b"GIF89a", 400, "Attach a PDF, PNG or JPG."),
        ("scan", b"%PDF", 400, "Attach a PDF, PNG or JPG."),
        ("scan.pdf", b"", 400, "that file is empty"),
        ("big.pdf", b"x" * (LIMIT + 1), 400, "that file is too large — keep reports under 25 MB"),
        # The name's type and the file's first bytes must agree.
        ("scan.pdf", b"<!DOCTYPE html><html><script>alert(1)</script></html>", 400, "Attach a PDF, PNG or JPG."),
        ("scan.png", b"%PDF-1.4 a report", 400, "Attach a PDF, PNG or JPG."),
        ("scan.jpg", b"\x89PNG\r\n\x1a\n", 400, "Attach a PDF, PNG or JPG."),
    ]
    for name, data, status, text in refused:
        r, answer = attach(clinic, order, name, data)
        assert (r.status, answer) == (status, {"error": text}), name
    r, answer = attach(clinic, order, "scan.pdf", b"%PDF", field="upload")
    assert (r.status, answer) == (400, {"error": "No file was attached."})
    r, answer = post(clinic.server, f"/api/orders/{order}/report", b"not a form", clinic.owner,
                     headers={"Content-Type": "multipart/form-data; boundary=abc"})
    assert (r.status, answer) == (400, {"error": "That upload could not be read."})
    r, answer = attach(clinic, "x", "scan.pdf", b"%PDF")
    assert (r.status, answer) == (400, {"error": "That test could not be identified."})
    r, answer = attach(clinic, 999999, "scan.pdf", b"%PDF")
    assert (r.status, answer) == (404, GONE)
    assert stored_files(clinic, order) == [] and stored_files(clinic, 999999) == []
    assert clinic.run("SELECT COUNT(*) FROM lab_report_files") == "0"
    assert access(clinic, patient, "attach", "Lab report") == 0

    r, answer = attach(clinic, order, "full.pdf", b"%PDF" + b"y" * (LIMIT - 4))
    assert (r.status, answer["number"]) == (200, 1), answer
    assert [os.path.getsize(os.path.join(clinic.server.data, "lab-reports", f))
            for f in stored_files(clinic, order)] == [LIMIT]
    # No temporary file is left behind by the refused ones either.
    assert not [f for f in os.listdir(os.path.join(clinic.server.data, "lab-reports")) if f.startswith(".")]


def test_a_patient_outside_the_care_is_refused_on_every_route(clinic):
    outside, far = lab_order(clinic)
    inside, near = lab_order(clinic, day=kolkata_today().isoformat())
    reachable(clinic, far, near)
    for order in (outside, inside):
        assert attach(clinic, order, "scan.pdf", b"%PDF " + str(order).encode())[0].status == 200
    _, reader = clinic.person("Dr Sen", {"patients.read": "care"})

    def routes(order):
        return [fetch(clinic, f"/api/orders/{order}/reports", reader),
                fetch(clinic, f"/api/orders/{order}/report/1", reader),
                fetch(clinic, f"/api/reports/lab/{order}", reader),
                post(clinic.server, f"/api/reports/lab/{order}/whatsapp", "", reader),
                post(clinic.server, f"/api/reports/lab/{order}/printed", {"download": False}, reader)]

    for r, data in routes(outside):
        text = data.decode() if isinstance(data, bytes) else data["error"]
        assert r.status == 403 and "This patient is not in your care. " in text, (r.status, data)
    assert int(clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {far} AND action <> 'attach'")) == 0
    for r, data in routes(inside):
        assert r.status == 200, data
    assert access(clinic, near, "view", "Lab report") == 2
    assert access(clinic, near, "export", "Lab report sent on WhatsApp") == 1
    assert access(clinic, near, "print", "Lab report") == 1


def result(clinic, order, values, entered_by=None):
    res = clinic.insert("lab_results", order_id=order, number="LB-1", remarks="", entered_by=entered_by)
    for i, (analyte, num, low, high) in enumerate(values):
        clinic.insert("lab_result_values", lab_result_id=res, analyte=analyte,
                      value_num=None if num is None else str(num), value_text="" if num is not None else "Nil",
                      ref_low=str(low), ref_high=str(high), sort_order=i)
    return res


def test_the_viewer_shows_the_previous_result_and_sends_and_prints(clinic):
    rate = int(clinic.run(f"SELECT id FROM rate_items WHERE {own(clinic)} AND code = 'LAB-CBC'"))
    older, patient = lab_order(clinic, rate=rate)
    result(clinic, older, [("Hb", 4.0, 3.5, 5.0), ("WBC", 6.0, 3.5, 5.0)])
    order, _ = lab_order(clinic, patient=patient, rate=rate)
    result(clinic, order, [("HB", 5.5, 3.5, 5.0), ("wbc", 5.5, 3.5, 5.0), ("Sugar", None, 0, 1)])
    assert attach(clinic, order, "cbc.pdf", b"%PDF cbc")[0].status == 200
    assert attach(clinic, order, "film.jpeg", b"\xff\xd8\xff jpeg")[0].status == 200

    r, view = get(clinic.server, f"/api/reports/lab/{order}", clinic.owner)
    assert r.status == 200, view
    assert (view["kind"], view["id"], view["patientId"], view["ageSex"], view["title"]) == (
        "lab", order, patient, "34 F", "CBC")
    hb, wbc, sugar = view["values"]
    assert (hb["previous"], hb["trend"], wbc["previous"], wbc["trend"]) == (4.0, "worse", 6.0, "better")
    assert sugar["value"] is None and sugar["text"] == "Nil" and "previous" not in sugar and "trend" not in sugar
    assert [(f["number"], f["type"], f["url"]) for f in view["files"]] == [
        (1, "pdf", f"/api/orders/{order}/report/1"), (2, "image", f"/api/orders/{order}/report/2")]
    assert view["previous"]["id"] == older and "previous" not in view["previous"]
    assert "previous" not in view["previous"]["values"][0]
    assert view["canSend"] is False  # no consent yet
    assert access(clinic, patient, "view", "Lab report") == 1

    for path in (f"/api/reports/dental/{order}", "/api/reports/lab/two"):
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (404, NOT_FOUND), path
    r, body = post(clinic.server, "/api/reports/dental/5/whatsapp", "", clinic.owner)
    assert (r.status, body) == (404, NOT_FOUND)
    r, body = get(clinic.server, "/api/reports/radiology/5", clinic.owner)
    assert (r.status, body) == (404, GONE)

    printed = f"/api/reports/lab/{order}/printed"
    for body in ("", "[", {"download": "yes"}):
        r, answer = post(clinic.server, printed, body, clinic.owner)
        assert (r.status, answer) == (400, {"error": "That could not be read."}), body
    r, answer = post(clinic.server, "/api/reports/dental/5/printed", {"download": True}, clinic.owner)
    assert (r.status, answer) == (400, {"error": "That could not be read."})
    r, answer = post(clinic.server, printed, {"download": True}, clinic.owner)
    assert (r.status, answer) == (200, {"ok": True})
    assert access(clinic, patient, "export", "Lab report") == 1
    r, answer = post(clinic.server, "/api/reports/lab/999999/printed", {"download": True}, clinic.owner)
    assert (r.status, answer) == (200, {"ok": True})

    # Without the patient's agreement the report is not sent, and nothing is logged as sent.
    r, body = post(clinic.server, f"/api/reports/lab/{order}/whatsapp", "", clinic.owner)
    assert (r.status, body) == (400, {"error": "this patient has not agreed to WhatsApp messages — phone them "
                                               "instead"})
    assert access(clinic, patient, "export", "Lab report sent on WhatsApp") == 0

    reachable(clinic, patient)
    r, view = get(clinic.server, f"/api/reports/lab/{order}", clinic.owner)
    assert view["canSend"] is True
    r, sent = post(clinic.server, f"/api/reports/lab/{order}/whatsapp", "", clinic.owner)
    assert r.status == 200, sent
    assert sent["id"] == int(clinic.run(f"SELECT id FROM messages WHERE kind = 'report' AND ref_id = {order}"))
    assert sent["mode"]
    assert access(clinic, patient, "export", "Lab report sent on WhatsApp") == 1
    r, body = post(clinic.server, "/api/reports/lab/999999/whatsapp", "", clinic.owner)
    assert (r.status, body) == (404, GONE)


def test_sign_off_switch_and_an_empty_batch(clinic):
    s = clinic.server
    r, settings = get(s, "/api/settings/lab", clinic.owner)
    assert (r.status, settings) == (200, {"pathologistSignOff": False})
    r, answer = post(s, "/api/settings/lab", {"pathologistSignOff": True}, clinic.owner)
    assert (r.status, answer) == (200, {"ok": True})
    r, settings = get(s, "/api/settings/lab", clinic.owner)
    assert settings == {"pathologistSignOff": True}
    r, answer = post(s, "/api/settings/lab", {}, clinic.owner)
    assert (r.status, answer) == (200, {"ok": True})
    r, settings = get(s, "/api/settings/lab", clinic.owner)
    assert settings == {"pathologistSignOff": False}
    r, answer = post(s, "/api/settings/lab", "not json", clinic.owner)
    assert (r.status, answer) == (400, {"error": "That could not be read."})

    r, answer = post(s, "/api/lab/sign", {"resultIds": []}, clinic.owner)
    assert (r.status, answer) == (400, {"error": "only the pathologist named under Staff signs lab reports"})
    signer, token = clinic.person("Dr Das", {"lab.sign": "all"})
    clinic.run(f"UPDATE staff SET signs_lab_reports = 1 WHERE id = {signer} RETURNING id")
    r, answer = post(s, "/api/lab/sign", {"resultIds": []}, token)
    assert (r.status, answer) == (200, {"signed": 0})
