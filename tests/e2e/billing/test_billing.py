"""Bills end to end on both editions: lines resolved from the rate card with the GST inside them, the
refusals that raise nothing, a walk-in's visit opened for billed work, and adding and taking off lines."""
import asyncio
import json
import threading

import websockets

from helpers import (Desk, bcrypt, clinic_db, get, gst_registered, owner_token, patient, pay, post, raise_bill,
                     sqlite_scalar)


def test_lines_carry_gst_inside_their_price_only_while_registered(desk):
    ravi = patient(desk)
    desk.scalar(f"UPDATE rate_items SET rate_paise = 10000, gst_rate_bp = 500 WHERE {{own}} AND code = 'CON-GLV'")
    gst_registered(desk, True)
    r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["CON-GLV"]}, {"rateItemId": desk.ids["REG"]})
    assert r.status == 200, bill
    assert bill["number"].startswith("IN-") and len(bill["number"]) == 20
    assert bill["status"] == "pending_payment" and bill["till"] == "reception"
    glv, reg = bill["items"]
    assert (glv["amountPaise"], glv["gstPaise"], glv["gstRateBp"]) == (10000, 476, 500)
    assert (reg["amountPaise"], reg["gstPaise"]) == (10000, 0)
    assert (bill["totalPaise"], bill["taxPaise"], bill["subtotalPaise"]) == (20000, 476, 20000)

    gst_registered(desk, False)
    r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["CON-GLV"]}, till="pharmacy")
    assert r.status == 200, bill
    assert bill["number"].startswith("PH-") and bill["till"] == "pharmacy"
    assert (bill["items"][0]["gstPaise"], bill["items"][0]["gstRateBp"]) == (0, 0)
    r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["REG"]})
    assert r.status == 200, bill
    assert "visitId" not in bill  # nothing goes to a queue, so no visit is opened


def test_refused_lines_raise_nothing(desk):
    ravi = patient(desk)
    refused = [
        ([{"description": "   ", "unitPricePaise": 500}], "a custom charge needs a description and a price"),
        ([{"rateItemId": desk.ids["OPN-CUS"], "description": "Splint"}], "a custom charge needs a description and a price"),
        ([{"rateItemId": desk.ids["EXT-MRI"]}], '"MRI Brain" is advice, not a service this clinic bills for'),
        ([{"rateItemId": desk.ids["REG"], "discountPaise": 1}],
         "a discount is given when the bill is paid, with its reason and approval"),
        ([{"rateItemId": desk.ids["REG"]}, {"rateItemId": 999999}], "That record no longer exists."),
        ([], "there is nothing to pay on this bill"),
    ]
    for lines, sentence in refused:
        r, body = raise_bill(desk, ravi, *lines)
        assert (r.status, body) == (400 if "record" not in sentence else 404, {"error": sentence}), lines
    r, body = raise_bill(desk, ravi, {"rateItemId": desk.ids["REG"]}, till="counter")
    assert (r.status, body) == (400, {"error": "a bill is raised at the reception or the pharmacy till"})
    r, body = post(desk.server, "/api/billing/invoices", "[", desk.token)
    assert (r.status, body) == (400, {"error": "That bill could not be read."})
    assert desk.scalar("SELECT COUNT(*) FROM invoices WHERE {own}") == "0"
    assert desk.scalar("SELECT COUNT(*) FROM invoice_items WHERE {own}") == "0"


def test_bad_ids_and_numbers_are_refused_with_a_sentence(desk):
    ravi = patient(desk)
    reg = {"rateItemId": desk.ids["REG"]}
    refused = [
        ({"lines": [reg]}, 400, "choose the patient the bill is for"),
        ({"patientId": 999999, "lines": [reg]}, 404, "That record no longer exists."),
        ({"patientId": ravi, "visitId": 999999, "lines": [reg]}, 404, "That record no longer exists."),
        ({"patientId": ravi, "lines": [{**reg, "qty": -2}]}, 400, "a quantity is one or more"),
        ({"patientId": ravi, "lines": [{**reg, "qty": 2**63 - 1}]}, 400, "a quantity is at most 10,000"),
        ({"patientId": ravi, "lines": [{"description": "Splint", "unitPricePaise": 2**63 - 1}]}, 400,
         '"lines[0].unitPricePaise" should be an amount of at most \u20b91,00,00,00,000.00'),
        ({"patientId": ravi, "lines": [{"description": "Splint", "unitPricePaise": -2**63}]}, 400,
         '"lines[0].unitPricePaise" should be an amount of at most \u20b91,00,00,00,000.00'),
        ({"patientId": ravi, "lines": [{**reg, "doctorId": 999999}]}, 404, "That record no longer exists."),
    ]
    for body, status, sentence in refused:
        r, answer = post(desk.server, "/api/billing/invoices", body, desk.token)
        assert (r.status, answer) == (status, {"error": sentence}), body
    assert desk.scalar("SELECT COUNT(*) FROM invoices WHERE {own}") == "0"

    # The largest of both goes through, and so do lines added later only within the same bounds.
    r, bill = raise_bill(desk, ravi, {"description": "Surgery", "unitPricePaise": 10**11, "qty": 10_000})
    assert r.status == 200 and bill["totalPaise"] == 10**15, bill
    r, answer = post(desk.server, f"/api/billing/invoices/{bill['id']}/lines", {"lines": [{**reg, "qty": -1}]},
                     desk.token)
    assert (r.status, answer) == (400, {"error": "a quantity is one or more"})


def test_billed_work_opens_a_walk_in_visit_and_lines_come_and_go(desk):
    ravi = patient(desk)
    r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["LAB-BSF"], "qty": 3})
    assert r.status == 200, bill
    assert bill["items"][0]["qty"] == 3 and bill["totalPaise"] == 24000
    visit = bill["visitId"]
    assert desk.scalar(f"SELECT kind || '/' || reason || '/' || status || '/' || COALESCE(token, 'none') FROM visits "
                       f"WHERE {{own}} AND id = {visit}") == "op/Walk-in/waiting/none"
    # One order for the line whatever its quantity, held until the bill is paid.
    assert desk.scalar(f"SELECT COUNT(*) || '/' || MIN(status) || '/' || MIN(kind) FROM orders WHERE {{own}} "
                       f"AND visit_id = {visit}") == "1/pending_payment/lab"

    base = f"/api/billing/invoices/{bill['id']}"
    r, bill = post(desk.server, base + "/lines", {"lines": [{"description": " Splint ", "unitPricePaise": 35000}]},
                   desk.token)
    assert r.status == 200, bill
    assert bill["visitId"] == visit and bill["totalPaise"] == 59000
    custom = bill["items"][1]
    assert (custom["description"], custom["isCustom"], custom["category"]) == ("Splint", True, "emergency")
    r, body = post(desk.server, base + "/lines", {"lines": [{"rateItemId": desk.ids["REG"], "discountPaise": 5}]},
                   desk.token)
    assert r.status == 400, body

    r, bill = post(desk.server, base + f"/lines/{bill['items'][0]['id']}/delete", None, desk.token)
    assert r.status == 200, bill
    assert [i["description"] for i in bill["items"]] == ["Splint"] and bill["totalPaise"] == 35000
    assert desk.scalar("SELECT COUNT(*) FROM orders WHERE {own}") == "0"

    for path, sentence in [("/api/billing/invoices/x/lines", "That bill could not be identified."),
                           (base + "/lines/y/delete", "That line could not be identified.")]:
        r, body = post(desk.server, path, {"lines": []}, desk.token)
        assert (r.status, body) == (400, {"error": sentence}), path
    r, body = post(desk.server, "/api/billing/invoices/999999/lines", {"lines": [{"rateItemId": desk.ids["REG"]}]},
                   desk.token)
    assert r.status == 404, body


def test_a_casualty_is_registered_with_its_exemption_written_down(desk):
    r, body = desk.register({"phone": "", "name": "Unknown male", "casualty": True})
    assert r.status == 200, body
    assert desk.scalar("SELECT COUNT(*) || '/' || MIN(reason) || '/' || MIN(note) || '/' || MIN(visit_id) "
                       "FROM gate_exemptions WHERE {own}") == f"1/casualty/Emergency: treated before billing/" \
                                                             f"{body['visit']['id']}"


def test_payment_must_add_up_and_releases_the_held_work_once(desk):
    ravi = patient(desk)
    r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["LAB-BSF"]}, {"rateItemId": desk.ids["PRC-INJ"]},
                         {"description": "Dressing kit", "unitPricePaise": 37000})
    assert r.status == 200 and bill["totalPaise"] == 60000, bill
    r, pending = get(desk.server, "/api/billing/pending", desk.token)
    assert r.status == 200, pending
    assert [(p["invoiceId"], p["items"], p["totalPaise"], p["patientName"], p["till"]) for p in pending["pending"]] == [
        (bill["id"], "Blood Sugar (Fasting), Injection — IM, Dressing kit", 60000, "Ravi", "reception")]
    assert "token" not in pending["pending"][0]

    r, body = pay(desk, bill["id"], {"parts": [{"mode": "cash", "amountPaise": 20000},
                                               {"mode": "upi", "amountPaise": 39999}]})
    assert r.status == 400 and body["error"].endswith("they come to ₹599.99, and ₹600.00 is due"), body
    r, body = pay(desk, bill["id"], {"mode": "cheque"})
    assert (r.status, body) == (400, {"error": "money is taken in cash, UPI, card or on a company's account"})
    r, body = pay(desk, bill["id"], {"mode": "account"})
    assert (r.status, body) == (400, {"error": "choose a company the clinic has an account with"})
    assert desk.scalar("SELECT COUNT(*) FROM orders WHERE {own} AND status = 'pending_payment'") == "2"

    r, paid = pay(desk, bill["id"], {"parts": [{"mode": "cash", "amountPaise": 20000},
                                               {"mode": "upi", "amountPaise": 40000, "reference": " UTR7 "}]})
    assert r.status == 200, paid
    assert (paid["status"], paid["paidPaise"]) == ("paid", 60000) and "paidAt" in paid
    for mode, row in [("cash", "0/0/"), ("upi", "0/0/UTR7")]:
        assert desk.scalar(f"SELECT tendered_paise || '/' || change_paise || '/' || reference FROM payments "
                           f"WHERE {{own}} AND mode = '{mode}'") == row
    assert desk.scalar("SELECT COUNT(*) FROM orders WHERE {own} AND status = 'in_queue' AND released_at IS NOT NULL") \
        == "2"
    r, body = pay(desk, bill["id"], {})
    assert (r.status, body) == (409, {"error": "that bill has already been settled"})
    r, pending = get(desk.server, "/api/billing/pending", desk.token)
    assert pending == {"pending": []}


def test_two_payments_of_one_bill_at_once_take_it_once(desk):
    ravi = patient(desk)
    r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["REG"]})
    assert r.status == 200, bill
    statuses = []

    def one():
        r, _ = pay(desk, bill["id"], {"tenderedPaise": 20000})
        statuses.append(r.status)

    threads = [threading.Thread(target=one) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(statuses) == [200, 409]
    assert desk.scalar("SELECT COUNT(*) || '/' || MIN(change_paise) FROM payments WHERE {own}") == "1/10000"


def test_a_named_approver_is_checked_with_their_own_pin(clinic):
    desk = Desk(clinic, owner_token(clinic), sqlite_scalar(clinic))
    r, card = get(desk.server, "/api/rate-card", desk.token)
    desk.ids = {i["code"]: i["id"] for i in card["items"]}
    with clinic_db(clinic) as conn:
        approver = conn.execute("INSERT INTO staff (name, role, pin_hash, discount_cap_percent, can_approve_discount) "
                                "VALUES ('Dr Rao', 'doctor', ?, 50, 1)", (bcrypt("4321"),)).lastrowid
    ravi = patient(desk)
    r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["REG"]})
    wrong = {"approverId": approver, "approverSecret": "1111", "discountPercent": 10, "discountReason": "poor"}
    for _ in range(5):
        r, body = pay(desk, bill["id"], wrong)
        if r.status == 429:
            break
        assert (r.status, body) == (403, {"error": "That PIN or password is not right for the person approving."})
    r, body = pay(desk, bill["id"], {**wrong, "approverSecret": "4321"})
    assert r.status == 429 and body["error"].startswith("too many wrong PINs: try again after "), body
    assert desk.scalar("SELECT status FROM invoices") == "pending_payment"


def test_bills_raised_at_once_each_get_a_number(desk):
    ravi = patient(desk)
    answers = []

    def desk_raises():
        for _ in range(6):
            r, bill = raise_bill(desk, ravi, {"rateItemId": desk.ids["REG"]})
            answers.append((r.status, bill.get("number")))

    threads = [threading.Thread(target=desk_raises) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [s for s, _ in answers] == [200] * 48, answers
    assert len({n for _, n in answers}) == 48


def test_the_queues_hear_of_released_work_and_the_desks_of_the_paid_bill(desk):
    ravi = patient(desk)
    s = desk.server

    async def run():
        async with websockets.connect(f"ws://{s.host}:{s.port}/api/ws", compression=None,
                                      extra_headers={"Cookie": "sorvantile_session=" + desk.token}) as ws:
            async def next_event():
                return json.loads(await asyncio.wait_for(ws.recv(), 10))

            r, bill = await asyncio.to_thread(raise_bill, desk, ravi, {"rateItemId": desk.ids["LAB-BSF"]},
                                              {"rateItemId": desk.ids["PRC-INJ"], "qty": 2})
            assert r.status == 200, bill
            event = await next_event()
            assert (event["topic"], event["kind"], event["payload"]) == (
                "billing", "invoice_pending", {"invoiceId": bill["id"], "number": bill["number"], "total": 38000})
            r, paid = await asyncio.to_thread(pay, desk, bill["id"], {})
            assert r.status == 200, paid
            released = [await next_event(), await next_event()]
            assert sorted((e["topic"], e["kind"], e["payload"]["count"], e["payload"]["invoiceId"])
                          for e in released) == [("lab", "orders_released", 1, bill["id"]),
                                                 ("nurse", "orders_released", 1, bill["id"])]
            event = await next_event()
            assert (event["topic"], event["kind"], event["payload"]) == (
                "billing", "invoice_paid", {"invoiceId": bill["id"], "number": bill["number"]})

    asyncio.run(run())
