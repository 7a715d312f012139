"""The doctor's desk end to end on both editions: calling a patient in, saving the consultation with its
orders billed behind the payment gate (a casualty's released at once), the review day's refusal, a save
whose orders cannot be billed kept whole or not at all, two first saves at once, the care check on a save, closing the visit, and the queue screens."""
import threading

from helpers import get, issue, member, paid_visit, post, rate_card_ids, refuse_studies


def consult(desk, visit, body, token=None):
    return post(desk.server, f"/api/visits/{visit}/consultation", body, token or desk.token)


def test_the_doctor_calls_in_consults_and_closes(desk, listen):
    doctor, token = member(desk, "Rao", "doctor")
    visit, _ = paid_visit(desk, doctorId=doctor)
    assert issue(desk, visit["id"])[0].status == 200
    feed = listen(desk.server, token)

    r, body = get(desk.server, "/api/doctor/desk", token)
    assert r.status == 200, body
    assert (body["queue"], body["results"], body["sent"]) == ([], [], [])
    assert [q["visitId"] for q in body["awaitingVitals"]] == [visit["id"]]

    r, body = post(desk.server, f"/api/visits/{visit['id']}/call", None, token)
    assert (r.status, body) == (200, {"ok": True})
    called = feed.of("called_in")
    assert [(e["topic"], e["payload"]) for e in called] == [("tokens", {"visitId": visit["id"], "doctor": "Rao"})]
    assert desk.scalar(f"SELECT status || '/' || CASE WHEN called_at IS NULL THEN 'none' ELSE 'set' END FROM visits "
                       f"WHERE {{own}} AND id = {visit['id']}") == "with_doctor/set"
    assert post(desk.server, f"/api/visits/{visit['id']}/call", None, token)[0].status == 200
    r, body = get(desk.server, "/api/doctor/desk", token)
    assert [q["status"] for q in body["queue"]] == ["with_doctor"] and body["awaitingVitals"] == []

    r, bill = consult(desk, visit["id"], {"diagnosis": "Fever", "reviewOn": visit["tokenDate"]}, token)
    assert (r.status, bill) == (400, {"error": "a review date is a day after this visit"})
    assert desk.scalar("SELECT COUNT(*) FROM consultations WHERE {own}") == "0"

    r, body = consult(desk, visit["id"], {"diagnosis": "Fever", "prescription": [{"drug": "Paracetamol", "days": 3}],
                                          "orders": [{"rateItemId": desk.ids["LAB-BSF"], "qty": 1}]}, token)
    assert r.status == 200, body
    bill = body["invoice"]
    assert [i["rateItemId"] for i in bill["items"]] == [desk.ids["LAB-BSF"]] and bill["status"] == "pending_payment"
    assert desk.scalar(f"SELECT status FROM orders WHERE {{own}} AND visit_id = {visit['id']}") == "pending_payment"
    r, body = get(desk.server, "/api/doctor/desk", token)
    assert [(s["description"], s["status"]) for s in body["sent"]] == [("Blood Sugar (Fasting)", "pending_payment")]
    r, body = post(desk.server, f"/api/billing/invoices/{bill['id']}/pay", {}, desk.token)
    assert r.status == 200, body
    assert desk.scalar(f"SELECT status FROM orders WHERE {{own}} AND visit_id = {visit['id']}") == "in_queue"

    r, body = consult(desk, visit["id"], {"diagnosis": "Fever, better"}, token)
    assert (r.status, body) == (200, {"invoice": None})
    r, body = post(desk.server, f"/api/visits/{visit['id']}/close", None, token)
    assert (r.status, body) == (200, {"ok": True})
    assert [e["payload"] for e in feed.of("visit_closed")] == [{"visitId": visit["id"]}]
    r, body = get(desk.server, "/api/doctor/today", token)
    assert [(q["visitId"], q["status"]) for q in body["queue"]] == [(visit["id"], "closed")]
    r, body = get(desk.server, "/api/queue/today", token)
    assert body == {"queue": []}

    for path in ("call", "close", "consultation"):
        r, body = post(desk.server, f"/api/visits/x/{path}", {}, token)
        assert (r.status, body) == (400, {"error": "That visit could not be identified."}), path
    r, body = post(desk.server, f"/api/visits/{visit['id']}/consultation", "[", token)
    assert (r.status, body) == (400, {"error": "That consultation could not be read."})
    r, body = consult(desk, 999999, {}, token)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})


def test_a_casualtys_orders_queue_at_once_with_their_exemptions(desk):
    earlier, _ = paid_visit(desk)
    assert issue(desk, earlier["id"])[0].status == 200
    r, reg = desk.register({"phone": "", "name": "Unknown male", "casualty": True})
    assert r.status == 200, reg
    visit = reg["visit"]["id"]
    # The emergency that came last is seen first.
    r, queue = get(desk.server, "/api/queue/today", desk.token)
    assert [(q["visitId"], q["kind"]) for q in queue["queue"]] == [(visit, "casualty"), (earlier["id"], "op")]
    r, body = consult(desk, visit, {"orders": [{"rateItemId": desk.ids["LAB-BSF"], "qty": 1},
                                               {"rateItemId": desk.ids["PRC-INJ"], "qty": 1}]})
    assert r.status == 200, body
    assert body["invoice"]["status"] == "pending_payment"
    assert desk.scalar(f"SELECT COUNT(*) || '/' || MIN(status) || '/' || MAX(status) FROM orders "
                       f"WHERE {{own}} AND visit_id = {visit}") == "2/in_queue/in_queue"
    assert desk.scalar(f"SELECT COUNT(*) FROM gate_exemptions WHERE {{own}} AND visit_id = {visit} AND order_id IN "
                       f"(SELECT id FROM orders WHERE visit_id = {visit}) AND reason = 'casualty' "
                       f"AND note = 'Emergency: work started before payment'") == "2"


def test_a_save_whose_orders_cannot_be_billed_changes_nothing(desk):
    """Two lab tests and an X-ray whose study cannot be written: the save is refused whole, and the
    record, its prescription and advice, the visit and its bills stay as they were."""
    r, body = post(desk.server, "/api/rate-card", {"code": "IMG-CXR", "name": "Chest X-ray", "category": "procedure",
                                                   "modality": "xray", "routesTo": "none", "resultType": "none",
                                                   "ratePaise": 50000},
                   desk.token)
    assert r.status == 200, body
    xray = rate_card_ids(desk.server, desk.token)["IMG-CXR"]
    visit, _ = paid_visit(desk)
    v = visit["id"]
    r, body = consult(desk, v, {"diagnosis": "Cough", "advice": "Warm fluids", "prescription": [{"drug": "Paracetamol"}],
                                "advised": [{"text": "Chest physician"}]})
    assert r.status == 200, body

    def kept():
        return [desk.scalar(sql.replace("{v}", str(v))) for sql in (
            "SELECT diagnosis || '/' || advice || '/' || updated_at FROM consultations WHERE {own} AND visit_id = {v}",
            "SELECT COUNT(*) || '/' || MIN(drug) FROM prescriptions WHERE {own} AND visit_id = {v}",
            "SELECT COUNT(*) || '/' || MIN(text) FROM advised_outside WHERE {own} AND visit_id = {v}",
            "SELECT status FROM visits WHERE {own} AND id = {v}",
            "SELECT COUNT(*) FROM invoices WHERE {own} AND visit_id = {v}",
            "SELECT COUNT(*) FROM invoice_items WHERE {own} AND invoice_id IN (SELECT id FROM invoices WHERE visit_id = {v})",
            "SELECT COUNT(*) FROM orders WHERE {own} AND visit_id = {v}")]

    before = kept()
    refuse_studies(desk)
    r, body = consult(desk, v, {"diagnosis": "Pneumonia", "advice": "Admit", "advised": [{"text": "CT chest"}],
                                "prescription": [{"drug": "Amoxicillin 500", "days": 5}],
                                "orders": [{"rateItemId": desk.ids["LAB-BSF"], "qty": 1},
                                           {"rateItemId": desk.ids["LAB-CBC"], "qty": 1},
                                           {"rateItemId": xray, "qty": 1}], "suggestDiscountPaise": 1000})
    assert r.status == 500, body
    assert kept() == before


def test_two_first_saves_at_once_make_one_record(desk):
    visit, _ = paid_visit(desk)
    answers = []

    def save(i):
        answers.append(consult(desk, visit["id"], {"diagnosis": f"Save {i}"})[0].status)

    threads = [threading.Thread(target=save, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [200] * 4
    assert desk.scalar(f"SELECT COUNT(*) FROM consultations WHERE {{own}} AND visit_id = {visit['id']}") == "1"


def test_a_care_scoped_outsider_cannot_save_the_consultation(desk):
    r, role = post(desk.server, "/api/roles", {"name": "Visiting doctor", "base": "doctor",
                                               "permissions": {"care.patients": "", "patients.read": "care"}},
                   desk.token)
    assert r.status == 200, role
    _, token = member(desk, "Sen", "doctor", roles=[role["id"]])
    visit, _ = paid_visit(desk)
    # A visit of long ago that was never theirs: its patient is not in their care today.
    desk.scalar(f"UPDATE visits SET token_date = '2024-01-01' WHERE {{own}} AND id = {visit['id']}")
    r, body = consult(desk, visit["id"], {"diagnosis": "Not mine"}, token)
    assert r.status == 403 and body["error"].startswith("This patient is not in your care. "), body
    assert desk.scalar("SELECT COUNT(*) FROM consultations WHERE {own}") == "0"
    # Once the patient is back today, they may.
    desk.scalar(f"UPDATE visits SET token_date = '{visit['tokenDate']}' WHERE {{own}} AND id = {visit['id']}")
    r, body = consult(desk, visit["id"], {"diagnosis": "Mine now"}, token)
    assert (r.status, body) == (200, {"invoice": None})
