"""Casualty cases end to end on both editions, with a screen on the live feed: the road from the desk's
registration through the case sheet, its charges released before payment, the police intimation and the
closing to the printed sheet; the refusals; closing as admitted, which asks the ward for a bed; two closings at once."""
import subprocess
import threading

from helpers import get, issue, paid_visit, post

CLOSED = {"error": "that case sheet is closed and cannot be changed"}


def arrival(desk):
    r, reg = desk.register({"phone": "", "name": "Unknown male", "casualty": True})
    assert r.status == 200, reg
    return reg


def case(desk, visit, path="", body=None):
    return post(desk.server, f"/api/casualty/{visit}{path}", body, desk.token)


def test_the_casualty_road(desk, listen, tmp_path):
    reg = arrival(desk)
    visit = reg["visit"]["id"]
    assert "invoice" not in reg and reg["visit"]["status"] == "in_service"
    assert issue(desk, visit)[0].status == 200
    assert desk.scalar(f"SELECT token || '/' || status FROM visits WHERE {{own}} AND id = {visit}") == "E-001/waiting"
    feed = listen(desk.server, desk.token)

    r, board = get(desk.server, "/api/casualty", desk.token)
    assert r.status == 200, board
    assert [w["visitId"] for w in board["waiting"]] == [visit] and board["cases"] == []
    packages = {p["code"]: p for p in board["packages"]}
    assert packages["PKG-POI"]["lines"] == 5

    r, c = case(desk, visit, "/open", {"caseType": "poisoning", "broughtBy": "Neighbour"})
    assert r.status == 200, c
    assert (c["isMlc"], c["token"], c["caseType"]) == (True, "E-001", "poisoning")
    assert [(i["rateItemId"], i["amountPaise"]) for i in c["invoice"]["items"]] == [(desk.ids["EMG-ATT"], 80000)]
    assert c["invoiceId"] == c["invoice"]["id"]
    assert [(e["topic"], e["payload"]) for e in feed.of("casualty_opened")] == [("tokens", {"visitId": visit})]
    r, board = get(desk.server, "/api/casualty", desk.token)
    assert board["waiting"] == [] and [o["visitId"] for o in board["cases"]] == [visit]

    r, c = case(desk, visit, "/charges", {"packageId": packages["PKG-POI"]["id"]})
    assert r.status == 200, c
    assert len(c["invoice"]["items"]) == 6
    r, queue = get(desk.server, "/api/nurse/queue", desk.token)
    assert r.status == 200, queue
    assert sorted(q["description"] for q in queue["queue"] if q["visitId"] == visit) == \
        ["IV fluids", "Nurse assistance", "Observation"]
    assert desk.scalar(f"SELECT COUNT(*) FROM gate_exemptions WHERE {{own}} AND visit_id = {visit} AND reason = "
                       f"'casualty' AND order_id IN (SELECT id FROM orders WHERE visit_id = {visit} "
                       f"AND status = 'in_queue')") == "3"

    r, body = case(desk, visit, "/close", {})
    assert (r.status, body) == (400, {"error": "a medico-legal case needs the police intimation before it can be "
                                               "closed"})
    sheet = {"policeStation": "Town PS", "mlcNumber": "MLC/26/7", "mlcIntimated": True, "treatment": "Gastric lavage"}
    r, c = case(desk, visit, "", sheet)
    assert r.status == 200, c
    told = c["mlcIntimatedAt"]
    r, c = case(desk, visit, "", {**sheet, "mlcIntimated": False})
    assert (r.status, c["mlcIntimatedAt"], c["caseType"]) == (200, told, "poisoning")

    r, c = case(desk, visit, "/close")
    assert r.status == 200, c
    assert (c["outcome"], "closedAt" in c, "dischargedAt" in c) == ("discharged", True, True)
    assert [(e["topic"], e["payload"]) for e in feed.of("casualty_closed")] == \
        [("billing", {"visitId": visit, "invoiceId": c["invoiceId"]})]

    line = c["invoice"]["items"][-1]["id"]
    for path, body in [("", sheet), ("/charges", {"lines": [{"rateItemId": desk.ids["EMG-OBS"], "qty": 1}]}),
                       (f"/charges/{line}", {"qty": 2}), (f"/charges/{line}/remove", None), ("/close", {})]:
        r, got = case(desk, visit, path, body)
        assert (r.status, got) == (400, CLOSED), path
    assert len(get(desk.server, f"/api/casualty/{visit}", desk.token)[1]["invoice"]["items"]) == 6

    r, pdf = desk.server.request("GET", f"/api/print/case-sheet/{visit}.pdf",
                                 headers={"Cookie": "sorvantile_session=" + desk.token})
    assert r.status == 200
    assert r.getheader("Content-Type") == "application/pdf"
    assert r.getheader("Content-Disposition") == 'inline; filename="case-sheet-E-001.pdf"'
    path = tmp_path / "sheet.pdf"
    path.write_bytes(pdf if isinstance(pdf, bytes) else pdf.encode("latin-1"))
    text = subprocess.run(["pdftotext", str(path), "-"], capture_output=True, text=True, check=True).stdout
    assert "Poisoning" in text and "Town PS" in text and "cannot be edited after closing" in text, text
    assert desk.scalar(f"SELECT action || '/' || context FROM record_access WHERE {{own}} AND "
                       f"patient_id = {reg['patient']['id']} AND action = 'print'") == "print/Casualty case sheet"


def test_what_a_case_refuses_and_closing_as_admitted_asks_for_a_bed(desk):
    op, _ = paid_visit(desk)
    r, body = case(desk, op["id"], "/open", {"caseType": "accident"})
    assert (r.status, body) == (400, {"error": "that visit is not a casualty case"})
    assert case(desk, 999999, "/open", {})[0].status == 404
    visit = arrival(desk)["visit"]["id"]
    r, body = case(desk, visit, "/open", {"caseType": "fall"})
    assert (r.status, body) == (400, {"error": "that is not a kind of casualty case"})
    first = case(desk, visit, "/open", "not json")[1]
    assert (first["caseType"], first["isMlc"]) == ("other", False)
    assert case(desk, visit, "/open", {"caseType": "burns"})[1]["id"] == first["id"]
    assert desk.scalar(f"SELECT COUNT(*) FROM casualty_cases WHERE {{own}} AND visit_id = {visit}") == "1"
    assert desk.scalar(f"SELECT COUNT(*) FROM invoices WHERE {{own}} AND visit_id = {visit}") == "1"

    for path, body, answer in [
            ("", {"outcome": "escaped"}, "that is not how a casualty case ends"),
            ("", {"assistingNurseId": 999999}, "the assisting nurse must be one of the staff"),
            ("", "[", "That case sheet could not be read."),
            ("/charges", "[", "Those charges could not be read."),
            ("/charges/x", {}, "That charge could not be identified."),
            ("/close", "{", "That closing could not be read.")]:
        r, got = case(desk, visit, path, body)
        assert (r.status, got) == (400, {"error": answer}), path
    assert case(desk, visit, "/charges", {"packageId": 999999})[0].status == 404
    for path in ("x/open", "x", "x/close"):
        r, got = post(desk.server, f"/api/casualty/{path}", {}, desk.token)
        assert r.status == 400 and got["error"] in ("That visit could not be identified.",
                                                    "That case could not be identified."), path

    doctor = desk.add_doctor("Dr Rao")
    desk.scalar(f"UPDATE casualty_cases SET attending_doctor = {doctor} WHERE {{own}} AND visit_id = {visit} "
                "RETURNING id")
    r, body = case(desk, visit, "", {"onArrival": "Chest pain"})
    r, body = case(desk, visit, "/close", {"outcome": "admitted"})
    assert r.status == 200, body
    assert desk.scalar(f"SELECT from_kind || '/' || reason || '/' || status || '/' || doctor_id FROM bed_requests WHERE {{own}} AND "
                       f"from_visit_id = {visit}") == f"casualty/Chest pain/waiting/{doctor}"
    r, c = get(desk.server, f"/api/casualty/{visit}", desk.token)
    assert (c["outcome"], "closedAt" in c) == ("admitted", True)


def test_two_closings_at_once_close_once(desk, listen):
    visit = arrival(desk)["visit"]["id"]
    assert case(desk, visit, "/open", {"caseType": "cardiac"})[0].status == 200
    feed = listen(desk.server, desk.token)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(case(desk, visit, "/close", {}))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted((r.status, body.get("error")) for r, body in answers) == [(200, None), (400, CLOSED["error"])]
    feed.of("casualty_closed")
    assert len([e for e in feed.settle() if e["kind"] == "casualty_closed"]) == 1
