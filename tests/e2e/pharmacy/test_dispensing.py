"""The pharmacy counter end to end on both editions: settled walk-in sales by first expiry billed to the
counter patient, the sales register, a held bill that goes out once and only after payment, the route
refusals, the wards' routes over the stand-in that knows no stay, and the doctor's prescription at the
counter, locked once dispensed, and two settled sales of the last units at once, of which one is paid."""
import threading

from helpers import get, issue, line, member, new_medicine, paid_visit, patient, post, received


def stocked(d):
    """Paracetamol 500 with batch A of 5 (expiring first) and batch B of 50."""
    para = new_medicine(d, "Paracetamol 500")
    received(d, line(para, "A", d.month(2), qty=5), line(para, "B", d.month(6), qty=50))
    return para


def qty(d, medicine, batch):
    return int(d.scalar(f"SELECT qty FROM medicine_batches WHERE {{own}} AND medicine_id = {medicine} "
                        f"AND batch_no = '{batch}'"))


def dispense(d, body):
    return post(d.server, "/api/pharmacy/dispense", body, d.token)


def walk_in(d, para, n, settle=True, patient_id=0):
    return dispense(d, {"patientId": patient_id, "walkIn": True, "settle": settle,
                        "lines": [{"medicineId": para, "qty": n}], "payment": {"mode": "cash"}})


def test_walk_ins_take_the_first_expiry_and_share_the_counter_patient(shop):
    d = shop
    para = stocked(d)
    r, first = walk_in(d, para, 10)
    assert r.status == 200, first
    assert (first["status"], first["till"], first["number"][:3]) == ("paid", "pharmacy", "PH-")
    assert (qty(d, para, "A"), qty(d, para, "B")) == (5, 40)
    r, second = walk_in(d, para, 5)
    assert r.status == 200, second
    assert (qty(d, para, "A"), qty(d, para, "B")) == (0, 40)
    r, body = walk_in(d, para, 60)
    assert (r.status, body) == (400, {"error": "there is not enough stock for that: no unexpired batch of "
                                               "Paracetamol 500 has 60 in stock"})
    assert first["patientId"] == second["patientId"]
    assert d.scalar(f"SELECT code || '/' || name || '/' || address FROM patients WHERE {{own}} "
                    f"AND id = {first['patientId']}") == "P-COUNTER/Counter sale/Over-the-counter pharmacy sales"

    r, sales = get(d.server, "/api/pharmacy/sales", d.token)
    assert r.status == 200, sales
    assert [s["number"] for s in sales["rows"]] == [second["number"], first["number"]]
    assert (sales["size"], sales["total"]) == (50, 2)
    r, found = get(d.server, "/api/pharmacy/sales?q=" + first["number"], d.token)
    assert [s["number"] for s in found["rows"]] == [first["number"]]


def test_a_held_bill_goes_out_once_and_only_when_paid(shop):
    d = shop
    para = stocked(d)
    ravi = patient(d)
    r, bill = dispense(d, {"patientId": ravi, "lines": [{"medicineId": para, "qty": 3}]})
    assert r.status == 200, bill
    assert bill["status"] == "pending_payment"
    hand_over = f"/api/pharmacy/bills/{bill['id']}/hand-over"
    collect = f"/api/pharmacy/bills/{bill['id']}/collect"
    r, body = post(d.server, hand_over, {}, d.token)
    assert (r.status, body) == (409, {"error": "that bill is not paid yet: nothing is handed over until it is"})
    assert qty(d, para, "A") == 5

    r, body = post(d.server, collect, {"payment": {"mode": "cash", "tenderedPaise": 1000}}, d.token)
    assert (r.status, body) == (200, {"ok": True})
    assert qty(d, para, "A") == 2
    for path in (collect, hand_over):
        r, body = post(d.server, path, {"payment": {"mode": "cash"}}, d.token)
        assert (r.status, body) == (409, {"error": "nothing is waiting to be handed over on that bill"})
    assert qty(d, para, "A") == 2
    assert d.scalar(f"SELECT COUNT(*) FROM payments WHERE {{own}} AND invoice_id = {bill['id']}") == "1"

    # Paid at reception, then two hand-overs at once: the goods go out once.
    r, other = dispense(d, {"patientId": ravi, "lines": [{"medicineId": para, "qty": 2}]})
    r, _ = post(d.server, f"/api/billing/invoices/{other['id']}/pay", {"mode": "cash"}, d.token)
    assert r.status == 200
    answers = []

    def one():
        answers.append(post(d.server, f"/api/pharmacy/bills/{other['id']}/hand-over", {}, d.token)[0].status)

    threads = [threading.Thread(target=one) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(answers) == [200, 409]
    assert qty(d, para, "A") == 0


def test_two_counters_selling_the_last_units_at_once_take_one_payment(shop):
    """Twenty times, two settled sales of a batch's last 5 units at the same moment: one is paid and
    hands the goods over; the other takes no money and says there is not enough stock."""
    d = shop
    for n in range(20):
        med = new_medicine(d, f"Cetirizine 10 lot {n}")
        received(d, line(med, "A", d.month(3), qty=5))
        start, answers = threading.Barrier(2), []

        def one():
            start.wait()
            answers.append(walk_in(d, med, 5))

        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(r.status for r, _ in answers)[0] == 200, answers
        lost = [(r.status, body) for r, body in answers if r.status != 200]
        assert len(lost) == 1, answers
        status, body = lost[0]
        assert status in (400, 409) and body["error"].startswith("there is not enough stock for that"), lost
        bills = f"SELECT invoice_id FROM invoice_items WHERE medicine_id = {med}"
        assert d.scalar(f"SELECT COUNT(*) FROM invoices WHERE {{own}} AND id IN ({bills})") == "1"
        assert d.scalar(f"SELECT COUNT(*) FROM invoices WHERE {{own}} AND status = 'paid' AND id IN ({bills})") == "1"
        assert d.scalar(f"SELECT COUNT(*) FROM payments WHERE {{own}} AND invoice_id IN ({bills})") == "1"
        assert qty(d, med, "A") == 0


def test_the_counter_routes_refuse_what_they_cannot_read(shop):
    d = shop
    para = stocked(d)
    cases = [
        ("/api/pharmacy/dispense", b"{", 400, "That dispense could not be read."),
        ("/api/pharmacy/bills/x1/hand-over", {}, 400, "That bill could not be identified."),
        ("/api/pharmacy/bills/99999/hand-over", {}, 404, "That record no longer exists."),
        ("/api/pharmacy/bills/1/collect", b"[", 400, "That payment could not be read."),
        ("/api/pharmacy/dispense", {"walkIn": True, "lines": []}, 400, "there is nothing to pay on this bill"),
        ("/api/pharmacy/dispense", {"walkIn": True, "lines": [{"medicineId": para, "qty": 0}]}, 400,
         "a dispensed quantity must be at least one"),
        ("/api/pharmacy/dispense", {"walkIn": True, "lines": [{"medicineId": 99999, "qty": 1}]}, 404,
         "That record no longer exists."),
        ("/api/pharmacy/dispense", {"patientId": 99999, "walkIn": True, "lines": [{"medicineId": para, "qty": 1}]},
         404, "That record no longer exists."),
    ]
    for path, body, status, sentence in cases:
        r, answer = post(d.server, path, body, d.token)
        assert (r.status, answer) == (status, {"error": sentence}), path
    assert d.scalar("SELECT COUNT(*) FROM invoices WHERE {own}") == "0"
    assert qty(d, para, "A") == 5


def test_without_the_wards_every_stay_is_unknown(shop):
    d = shop
    para = stocked(d)
    r, body = get(d.server, "/api/pharmacy/stays", d.token)
    assert (r.status, body) == (200, {"stays": []})
    for method, path, body in [
        ("GET", "/api/pharmacy/stays/7/issued", None),
        ("POST", "/api/pharmacy/stays/7/issue", {"lines": [{"medicineId": para, "qty": 1}]}),
        ("POST", "/api/pharmacy/stays/7/return", {"lines": [{"itemId": 1, "qty": 1}]}),
    ]:
        r, answer = get(d.server, path, d.token) if method == "GET" else post(d.server, path, body, d.token)
        assert (r.status, answer) == (404, {"error": "That record no longer exists."}), path
    for path, body, sentence in [("/api/pharmacy/stays/x/issue", {"lines": []}, "That stay could not be identified."),
                                 ("/api/pharmacy/stays/7/issue", b"{", "That issue could not be read."),
                                 ("/api/pharmacy/stays/7/return", b"{", "That return could not be read.")]:
        r, answer = post(d.server, path, body, d.token)
        assert (r.status, answer) == (400, {"error": sentence}), path
    # A sale that is not a walk-in finds no stay and is a counter sale.
    ravi = patient(d)
    r, bill = dispense(d, {"patientId": ravi, "settle": True, "payment": {"mode": "cash"},
                           "lines": [{"medicineId": para, "qty": 1}]})
    assert (r.status, bill["till"], bill["status"]) == (200, "pharmacy", "paid")


def test_the_doctors_lines_wait_at_the_counter_and_lock_once_dispensed(desk):
    d = desk
    r, body = post(d.server, "/api/suppliers", {"name": "Medline Distributors"}, d.token)
    d.supplier = body["id"]
    para = new_medicine(d, "Paracetamol 500")
    received(d, line(para, "A", "2030-12", qty=20))
    doctor, token = member(d, "Rao", "doctor")
    visit, meena = paid_visit(d, doctorId=doctor)
    assert issue(d, visit["id"])[0].status == 200
    prescription = [{"drug": "paracetamol 500", "dose": "1 tab", "frequency": "TDS", "days": 3}, {"drug": "ORS"}]
    r, body = post(d.server, f"/api/visits/{visit['id']}/consultation",
                   {"diagnosis": "Fever", "prescription": prescription}, token)
    assert r.status == 200, body

    r, body = get(d.server, "/api/pharmacy/queue", d.token)
    assert r.status == 200, body
    rows = body["queue"]
    assert [(q["drug"], q["doctor"], q["patientId"], q["dispensed"]) for q in rows] == [
        ("paracetamol 500", "Rao", meena["id"], False), ("ORS", "Rao", meena["id"], False)]
    assert (rows[0]["matchedMedicineId"], rows[0]["mrpPaise"]) == (para, 200)
    assert "matchedMedicineId" not in rows[1] and "held" not in rows[1]

    r, bill = dispense(d, {"patientId": meena["id"], "visitId": visit["id"], "settle": True,
                           "payment": {"mode": "cash"},
                           "lines": [{"medicineId": para, "qty": 9, "prescriptionId": rows[0]["prescriptionId"]}]})
    assert r.status == 200, bill
    r, body = get(d.server, "/api/pharmacy/queue", d.token)
    assert [q["dispensed"] for q in body["queue"]] == [True, False]

    changed = [dict(prescription[0], days=5), prescription[1]]
    r, body = post(d.server, f"/api/visits/{visit['id']}/consultation",
                   {"diagnosis": "Fever", "prescription": changed}, token)
    assert (r.status, body) == (409, {"error": "a medicine on this prescription has been dispensed, so the "
                                               "prescription can no longer be changed"})
    r, body = post(d.server, f"/api/visits/{visit['id']}/consultation",
                   {"diagnosis": "Viral fever", "prescription": prescription}, token)
    assert r.status == 200, body
