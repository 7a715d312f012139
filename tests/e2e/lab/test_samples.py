"""The sample bench and home collections end to end on both editions, with a screen on the live feed:
paid tests drawn into numbered tubes by the signed-in member, rejected and written-off tubes sending their
tests back, labels that scan, the lab queue waiting for a tube to be received, eight draws at once, and a
home collection from booking through the draw at the house to receipt, or cancelled unpaid."""
import re
import subprocess
import threading
import urllib.parse
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

from helpers import get, member, ordered, pages, paid_visit, post

SENTENCES = {
    "moved": "that sample has moved on — refresh the list",
    "booking": "a home collection needs a day from today, a time, the address and at least one test",
}


def today():
    return datetime.now(ZoneInfo("Asia/Kolkata"))


def pay(desk, bill_id):
    r, body = post(desk.server, f"/api/billing/invoices/{bill_id}/pay", {}, desk.token)
    assert r.status == 200, body


def visit_with_tests(desk, phone, *codes, name="Meena"):
    """A registered, paid visit with the lab tests ordered and paid: (visit id, patient id, bill)."""
    visit, patient = paid_visit(desk, name=name, phone=phone, ageYears=34, sex="female")
    bill = ordered(desk, visit["id"], *codes)
    pay(desk, bill["id"])
    return visit["id"], patient["id"], bill


def fetch(desk, path, token):
    """GET with the raw answer: (status, headers, bytes)."""
    import urllib.request
    req = urllib.request.Request(f"http://{desk.server.host}:{desk.server.port}{path}",
                                 headers={"Cookie": "sorvantile_session=" + token})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def pdfinfo(pdf, tmp_path):
    path = tmp_path / "info.pdf"
    path.write_bytes(pdf)
    return subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout


def barcodes(pdf, tmp_path):
    """The Code 128 symbols on each page at 600 dpi, in page order."""
    path = tmp_path / "labels.pdf"
    path.write_bytes(pdf)
    subprocess.run(["pdftoppm", "-r", "600", "-gray", "-png", str(path), str(tmp_path / "scan")], check=True)
    found = []
    for png in sorted(tmp_path.glob("scan-*.png")):
        out = subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Scode128.enable", str(png)],
                             capture_output=True, text=True)
        found.append(out.stdout.split())
    return found


def test_the_bench_draws_rejects_and_labels_tubes(desk, listen, tmp_path):
    lata, lab = member(desk, "Lata", "lab")
    feed = listen(desk.server, lab)
    visit, patient, bill = visit_with_tests(desk, "9845012345", "LAB-CBC", "LAB-A1C", "LAB-BSF")

    r, bench = get(desk.server, "/api/lab/samples", lab)
    assert r.status == 200, bench
    assert bench["inLab"] == []
    [waiting] = bench["toCollect"]
    assert (waiting["visitId"], waiting["patientId"], waiting["ageSex"]) == (visit, patient, "34 F")
    assert re.fullmatch(r"[1-9]\d?:\d\d [AP]M", waiting["paidAt"]), waiting
    assert [(t["label"], len(t["tests"])) for t in waiting["tubes"]] == [("EDTA · lavender", 2),
                                                                        ("Fluoride · grey", 1)]
    assert all("again" not in t for t in waiting["tubes"])
    assert [q.get("sampleNumber") for q in get(desk.server, "/api/lab/queue", lab)[1]["queue"]] == [None] * 3

    # The drawer is the signed-in member, whoever the body names.
    r, body = post(desk.server, "/api/lab/samples/collect",
                   {"visitId": visit, "notDrawn": [], "collectorId": 999}, lab)
    assert r.status == 200, body
    prefix = "S-" + today().strftime("%y%m%d") + "-"
    first, second = body["samples"]
    assert [s["number"] for s in body["samples"]] == [prefix + "0001", prefix + "0002"]
    assert {(s["status"], s["collectedBy"], s["paid"], s["home"]) for s in body["samples"]} == {
        ("received", "Lata", True, False)}
    assert [t["name"] for t in first["tests"]] == ["CBC — Complete Blood Count", "HbA1c"]
    assert desk.scalar(f"SELECT COUNT(*) FROM lab_samples WHERE {{own}} AND received_by = {lata} "
                       f"AND collected_by = {lata}") == "2"
    assert feed.of("samples_changed")[0]["topic"] == "lab"
    queue = get(desk.server, "/api/lab/queue", lab)[1]["queue"]
    assert sorted(q["sampleNumber"] for q in queue) == [prefix + "0001", prefix + "0001", prefix + "0002"]

    r, body = post(desk.server, f"/api/lab/samples/{first['id']}/reject", {"reason": "  "}, lab)
    assert (r.status, body) == (400, {"error": "say why the sample is rejected — haemolysed, clotted, too little"})
    r, body = post(desk.server, f"/api/lab/samples/{first['id']}/reject", {"reason": "clotted"}, lab)
    assert (r.status, body) == (200, {"ok": True})
    [back] = get(desk.server, "/api/lab/samples", lab)[1]["toCollect"]
    assert [(t["tube"], t["again"]) for t in back["tubes"]] == [("edta", prefix + "0001 rejected: clotted")]
    assert desk.scalar(f"SELECT total_paise FROM invoices WHERE {{own}} AND id = {bill['id']}") == \
        str(bill["totalPaise"])
    assert desk.scalar(f"SELECT COUNT(*) FROM invoice_items WHERE {{own}} AND invoice_id = {bill['id']}") == "3"
    for path in (f"/api/lab/samples/{first['id']}/receive", f"/api/lab/samples/{second['id']}/missing"):
        r, body = post(desk.server, path, None, lab)
        assert (r.status, body) == (400, {"error": SENTENCES["moved"]}), path

    number = urllib.parse.quote(" " + second["number"].lower() + " ")
    r, body = get(desk.server, f"/api/lab/samples/find?number={number}", lab)
    assert (r.status, body["id"], body["number"]) == (200, second["id"], second["number"]), body
    r, body = get(desk.server, "/api/lab/samples/find?number=", lab)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    r, body = post(desk.server, "/api/lab/samples/collect", {"visitId": visit, "notDrawn": ["edta"]}, lab)
    assert (r.status, body) == (400, {"error": "there is nothing left to draw for this patient"})

    # Labels come in drawing order whatever the order asked; bad pieces are skipped.
    status, headers, pdf = fetch(desk, f"/api/lab/samples/labels.pdf?ids={second['id']},{first['id']},x,0", lab)
    assert status == 200
    assert headers["Content-Type"] == "application/pdf" and headers["Cache-Control"] == "no-store"
    assert f'labels-{first["number"]}.pdf' in headers["Content-Disposition"]
    info = pdfinfo(pdf, tmp_path)
    assert re.search(r"^Pages:\s+2$", info, re.M), info
    size = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", info, re.M)
    assert size and (round(float(size.group(1)), 2), round(float(size.group(2)), 2)) == (141.73, 70.87), info
    assert barcodes(pdf, tmp_path) == [[first["number"]], [second["number"]]]
    status, _, pdf = fetch(desk, f"/api/lab/samples/labels.pdf?ids={first['id']},{first['id']}", lab)
    assert status == 200
    assert re.search(r"^Pages:\s+1$", pdfinfo(pdf, tmp_path), re.M)
    r, body = get(desk.server, "/api/lab/samples/labels.pdf?ids=x,0,-3", lab)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})

    # The redraw takes the next number of the day; the rejected tube keeps its own.
    r, body = post(desk.server, "/api/lab/samples/collect", {"visitId": visit}, lab)
    assert r.status == 200, body
    assert [s["number"] for s in body["samples"]] == [prefix + "0003"]
    in_lab = get(desk.server, "/api/lab/samples", lab)[1]["inLab"]
    assert sorted(s["number"] for s in in_lab) == [prefix + "0002", prefix + "0003"]

    for path, status, sentence in [("/api/lab/samples/x/receive", 400, "That sample could not be identified."),
                                   ("/api/lab/samples/x/missing", 400, "That sample could not be identified."),
                                   ("/api/lab/samples/x/reject", 400, "That could not be read."),
                                   ("/api/lab/samples/999999/receive", 404, "That record no longer exists."),
                                   ("/api/lab/samples/999999/missing", 400, SENTENCES["moved"])]:
        r, body = post(desk.server, path, {"reason": "clotted"}, lab)
        assert (r.status, body) == (status, {"error": sentence}), path


def test_a_label_ends_a_test_list_too_long_for_it_with_an_ellipsis(desk, tmp_path):
    desk.scalar("UPDATE rate_items SET name = 'HbA1c — Glycated Haemoglobin' WHERE {own} AND code = 'LAB-A1C'")
    _, lab = member(desk, "Lata", "lab")
    visit, _, _ = visit_with_tests(desk, "9845012345", "LAB-CBC", "LAB-A1C")
    r, body = post(desk.server, "/api/lab/samples/collect", {"visitId": visit, "notDrawn": []}, lab)
    assert r.status == 200, body
    status, _, pdf = fetch(desk, f"/api/lab/samples/labels.pdf?ids={body['samples'][0]['id']}", lab)
    assert status == 200
    path = tmp_path / "label.pdf"
    path.write_bytes(pdf)
    [(width, height, words)] = pages(path)
    for word, x0, y0, x1, y1 in words:
        assert 0 <= x0 and x1 <= width, (word, x1, width)
    text = subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True, check=True).stdout
    [tests] = [line.strip() for line in text.splitlines() if line.strip().startswith("CBC")]
    assert tests.startswith("CBC — Complete Blood Count, HbA1c") and tests.endswith("…"), tests


def test_eight_draws_at_once_get_eight_numbers(desk):
    _, lab = member(desk, "Lata", "lab")
    visits = [visit_with_tests(desk, f"98450123{i:02}", "LAB-CBC", name=f"Patient {i}")[0] for i in range(8)]
    answers = [None] * 8

    def draw(i):
        answers[i] = post(desk.server, "/api/lab/samples/collect", {"visitId": visits[i]}, lab)

    threads = [threading.Thread(target=draw, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r, _ in answers] == [200] * 8, answers
    prefix = "S-" + today().strftime("%y%m%d") + "-"
    assert sorted(body["samples"][0]["number"] for _, body in answers) == [f"{prefix}{n:04}" for n in range(1, 9)]


def book(desk, patient, codes, day=None, **extra):
    body = {"patientId": patient, "day": day or today().strftime("%Y-%m-%d"), "slot": "07:30",
            "address": " 12 MG Road, Jayanagar ", "tests": [desk.ids[c] for c in codes], **extra}
    return post(desk.server, "/api/home-collections", body, desk.token)


def test_a_home_collection_from_booking_to_the_lab(desk, listen):
    lata, lab = member(desk, "Lata", "lab")
    feed = listen(desk.server, lab)
    _, patient = paid_visit(desk, name="Kamala", phone="9845012399", ageYears=61, sex="female")

    before = desk.scalar("SELECT COUNT(*) FROM visits WHERE {own}")
    for change in [{"day": (today() - timedelta(days=1)).strftime("%Y-%m-%d")}, {"day": "2026-2-3"},
                   {"slot": "9:30"}, {"slot": "24:00"}, {"slot": "09:30:00"}, {"address": "  "},
                   {"tests": [desk.ids["PRC-INJ"]]}, {"tests": []}]:
        r, body = post(desk.server, "/api/home-collections",
                       {"patientId": patient["id"], "day": today().strftime("%Y-%m-%d"), "slot": "07:30",
                        "address": "12 MG Road", "tests": [desk.ids["LAB-CBC"]], **change}, desk.token)
        assert (r.status, body) == (400, {"error": SENTENCES["booking"]}), change
    assert desk.scalar("SELECT COUNT(*) FROM visits WHERE {own}") == before
    r, body = post(desk.server, "/api/home-collections", "{", desk.token)
    assert (r.status, body) == (400, {"error": "That booking could not be read."})

    r, booked = book(desk, patient["id"], ["LAB-CBC", "LAB-BSF"], collectorId=lata)
    assert r.status == 200, booked
    assert (booked["status"], booked["paid"], booked["address"], booked["collector"]) == (
        "booked", False, "12 MG Road, Jayanagar", "Lata")
    assert [(t["tube"], t["status"]) for t in booked["tubes"]] == [("edta", "to_draw"), ("fluoride", "to_draw")]
    bill = desk.scalar(f"SELECT total_paise || '/' || status || '/' || till || '/' || visit_id FROM invoices "
                       f"WHERE {{own}} AND id = {booked['invoiceId']}").split("/")
    assert [booked["duePaise"]] + bill[1:3] == [int(bill[0]), "pending_payment", "reception"]
    assert desk.scalar(f"SELECT reason FROM visits WHERE {{own}} AND id = {bill[3]}") == "Home collection"
    assert desk.scalar(f"SELECT COUNT(*) FROM invoice_items WHERE {{own}} AND invoice_id = {booked['invoiceId']}") == "2"
    assert desk.scalar(f"SELECT address FROM patients WHERE {{own}} AND id = {patient['id']}") == \
        "12 MG Road, Jayanagar"
    assert len(feed.of("samples_changed")) == 1
    r, listed = get(desk.server, "/api/home-collections", desk.token)
    assert (r.status, listed["day"], [h["id"] for h in listed["collections"]]) == (
        200, today().strftime("%Y-%m-%d"), [booked["id"]])

    # Drawn at the house, not yet paid: the tube is on its way and off the lab's queue.
    r, body = post(desk.server, f"/api/home-collections/{booked['id']}/collect", {"notDrawn": ["fluoride"]}, lab)
    assert r.status == 200, body
    [tube] = body["samples"]
    assert (tube["status"], tube["home"], tube["paid"], tube["collectedBy"]) == ("collected", True, False, "Lata")
    [h] = get(desk.server, "/api/home-collections", desk.token)[1]["collections"]
    assert h["status"] == "collected"
    assert [(t["tube"], t.get("number"), t["status"]) for t in h["tubes"]] == [
        ("edta", tube["number"], "collected"), ("fluoride", None, "to_draw")]
    assert [s["id"] for s in get(desk.server, "/api/lab/samples", lab)[1]["inLab"]] == [tube["id"]]
    r, body = post(desk.server, f"/api/lab/samples/{tube['id']}/receive", None, lab)
    assert (r.status, body) == (400, {"error": "this sample cannot be received until its bill is settled"})
    for path in (f"/api/home-collections/{booked['id']}/collect", f"/api/home-collections/{booked['id']}/cancel"):
        r, body = post(desk.server, path, {}, desk.token)
        assert (r.status, body) == (400, {"error": SENTENCES["moved"]}), path

    # Paid: the test not drawn reaches the queue at once, the tube's test only once it is received.
    pay(desk, booked["invoiceId"])
    queue = get(desk.server, "/api/lab/queue", lab)[1]["queue"]
    assert [q["description"] for q in queue] == ["Blood Sugar (Fasting)"]
    r, body = post(desk.server, f"/api/lab/samples/{tube['id']}/receive", None, lab)
    assert (r.status, body["status"]) == (200, "received"), body
    queue = get(desk.server, "/api/lab/queue", lab)[1]["queue"]
    assert sorted(q["description"] for q in queue) == ["Blood Sugar (Fasting)", "CBC — Complete Blood Count"]
    [waiting] = get(desk.server, "/api/lab/samples", lab)[1]["toCollect"]
    assert [(t["tube"], t["again"]) for t in waiting["tubes"]] == [("fluoride", "not drawn at the home visit")]


def test_only_an_unpaid_booking_is_cancelled(desk):
    _, patient = paid_visit(desk, name="Kamala", phone="9845012399")
    desk.scalar(f"UPDATE patients SET address = 'Old address' WHERE {{own}} AND id = {patient['id']}")
    _, paid = book(desk, patient["id"], ["LAB-LIP"])
    pay(desk, paid["invoiceId"])
    r, body = post(desk.server, f"/api/home-collections/{paid['id']}/cancel", None, desk.token)
    assert (r.status, body) == (400, {"error": "this collection is paid for — refund the bill first"})
    assert desk.scalar(f"SELECT address FROM patients WHERE {{own}} AND id = {patient['id']}") == "Old address"

    r, open_ = book(desk, patient["id"], ["LAB-LIP", "LAB-TSH"])
    assert r.status == 200, open_
    r, body = post(desk.server, f"/api/home-collections/{open_['id']}/cancel", None, desk.token)
    assert (r.status, body) == (200, {"ok": True})
    visit = desk.scalar(f"SELECT visit_id FROM home_collections WHERE {{own}} AND id = {open_['id']}")
    assert desk.scalar(f"SELECT status FROM visits WHERE {{own}} AND id = {visit}") == "cancelled"
    assert desk.scalar(f"SELECT status FROM invoices WHERE {{own}} AND id = {open_['invoiceId']}") == "cancelled"
    assert desk.scalar(f"SELECT COUNT(*) FROM orders WHERE {{own}} AND visit_id = {visit} "
                       "AND status = 'cancelled' AND released_at IS NOT NULL") == "2"
    assert [h["id"] for h in get(desk.server, "/api/home-collections", desk.token)[1]["collections"]] == [paid["id"]]
    for path, status, sentence in [("/api/home-collections/x/cancel", 400, "That collection could not be identified."),
                                   ("/api/home-collections/999999/cancel", 404, "That record no longer exists."),
                                   ("/api/home-collections/x/collect", 400, "That collection could not be identified."),
                                   ("/api/home-collections/999999/collect", 404, "That record no longer exists.")]:
        r, body = post(desk.server, path, {}, desk.token)
        assert (r.status, body) == (status, {"error": sentence}), path
