"""Refunds end to end: credit notes within the approver's right and cap, the till that took the money,
work not yet done taken back with it, two refunds of one line at once on both databases, and the credit
note as a PDF."""
import asyncio
import json
import subprocess
import threading

import pytest
import websockets

from helpers import (Desk, get, one_line, owner_token, patient, pay, person, post, raise_bill, refund, signed_in,
                     sqlite_scalar)


def paid_bill(d, *lines, till=None):
    ravi = patient(d)
    extra = {"till": till} if till else {}
    r, bill = raise_bill(d, ravi, *lines, **extra)
    assert r.status == 200, bill
    r, bill = pay(d, bill["id"], {"mode": "cash", "tenderedPaise": bill["totalPaise"]})
    assert r.status == 200, bill
    return bill


@pytest.fixture
def counter(clinic):
    d = Desk(clinic, owner_token(clinic), sqlite_scalar(clinic))
    r, card = get(clinic, "/api/rate-card", d.token)
    d.ids = {i["code"]: i["id"] for i in card["items"]}
    return d


def test_refunds_keep_within_the_approvers_right_and_cap(counter):
    d = counter
    giver = person(d, "Kiran", pin="246810", grants=["money.reception"])
    rao = person(d, "Dr Rao", cap=10, pin="135790")
    zero = person(d, "Sita", cap=0, pin="975310")
    token = signed_in(d.server, giver, "246810")
    bill = paid_bill(d, {"description": "Dressing", "unitPricePaise": 100000})

    r, body = refund(d, bill, one_line(bill, 6000), token)
    assert (r.status, body) == (403, {"error": "Your roles do not give refunds. Someone who can approves it here, "
                                               "with their own PIN."})
    cases = [
        (one_line(bill, 6000, approverId=rao, approverSecret="000000"), 403,
         "That PIN or password is not right for the person approving."),
        (one_line(bill, 6000, approverId=zero, approverSecret="975310"), 403,
         "that refund is more than this person may approve: Sita can approve up to ₹0.00 back on this bill, and this "
         "would make it ₹60.00"),
        (one_line(bill, 6000, "other", note="   ", approverId=rao, approverSecret="135790"), 400,
         "a refund needs a reason — and a note, when the reason is other"),
        ({**one_line(bill, 6000, approverId=rao, approverSecret="135790"), "mode": "cheque"}, 400,
         "money goes back by cash, UPI or card"),
        (one_line(bill, 6000, approverId=rao, approverSecret="135790"), 200, None),
        (one_line(bill, 5000, approverId=rao, approverSecret="135790"), 403,
         "that refund is more than this person may approve: Dr Rao can approve up to ₹100.00 back on this bill, and "
         "this would make it ₹110.00"),
    ]
    for body, status, sentence in cases:
        r, answer = refund(d, bill, body, token)
        assert r.status == status, (body, answer)
        if sentence:
            assert answer == {"error": sentence}
    assert d.run("SELECT COUNT(*) || '/' || SUM(amount_paise) || '/' || MIN(given_by) || '/' || MIN(approved_by) "
                 "FROM refunds") == f"1/6000/{giver}/{rao}"
    note = d.run("SELECT number FROM refunds")
    assert len(note) == 20 and note.startswith("CN-") and note[3:].isdigit()

    r, plan = get(d.server, f"/api/billing/invoices/{bill['id']}/refund", token)
    assert r.status == 200, plan
    line = plan["plan"]["lines"][0]
    assert (line["paidPaise"], line["refundedPaise"], line["refundablePaise"]) == (100000, 6000, 94000)
    assert plan["plan"]["refundedPaise"] == 6000 and plan["plan"]["paidMode"] == "cash"
    assert [n["number"] for n in plan["plan"]["refunds"]] == [note]
    assert list(plan["plan"]["reasons"]) == sorted(plan["plan"]["reasons"])
    assert {(a["name"], a["refunds"]) for a in plan["approvers"]} >= {("Dr Rao", True), ("Sita", True)}
    assert giver not in [a["id"] for a in plan["approvers"]]


def test_refusals_of_the_bill_and_its_lines(counter):
    d = counter
    owner = d.token
    d.run("UPDATE staff SET discount_cap_percent = 100 WHERE id = 1")
    ravi = patient(d)
    r, unpaid = raise_bill(d, ravi, {"description": "Dressing", "unitPricePaise": 50000})
    r, body = refund(d, unpaid, one_line(unpaid, 100))
    assert (r.status, body) == (409, {"error": "only a paid bill can be refunded"})

    bill = paid_bill(d, {"description": "Dressing", "unitPricePaise": 50000})
    line = bill["items"][0]["id"]
    twice = {"lines": [{"itemId": line, "amountPaise": 300}, {"itemId": line, "amountPaise": 300}],
             "reason": "mistake", "mode": "cash"}
    d.run(f"UPDATE invoice_items SET amount_paise = 500, unit_price_paise = 500 WHERE id = {line}")
    for body, status, sentence in [
        (twice, 400, "that is more than is left to give back on that line"),
        (one_line(bill, 0), 400, "that is more than is left to give back on that line"),
        ({"lines": [{"itemId": 999999, "amountPaise": 1}], "reason": "mistake", "mode": "cash"}, 400,
         "that line is not on this bill"),
        ({"lines": [], "reason": "mistake", "mode": "cash"}, 400, "choose what to give back"),
    ]:
        r, answer = refund(d, bill, body, owner)
        assert (r.status, answer) == (status, {"error": sentence}), body
    for path, sentence in [("/api/billing/invoices/x/refund", "That bill could not be identified.")]:
        r, answer = post(d.server, path, {}, owner)
        assert (r.status, answer) == (400, {"error": sentence})
    r, answer = post(d.server, f"/api/billing/invoices/{bill['id']}/refund", "[", owner)
    assert (r.status, answer) == (400, {"error": "That refund could not be read."})
    r, answer = get(d.server, "/api/billing/invoices/999999/refund", owner)
    assert r.status == 404, answer
    assert d.run("SELECT COUNT(*) FROM refunds") == "0"


def test_a_pharmacy_bill_is_refunded_only_at_the_pharmacy(counter):
    d = counter
    desk_only = person(d, "Kiran", pin="246810", grants=["money.reception", "money.refund"])
    token = signed_in(d.server, desk_only, "246810")
    bill = paid_bill(d, {"description": "Crepe bandage", "unitPricePaise": 20000}, till="pharmacy")
    r, body = get(d.server, f"/api/billing/invoices/{bill['id']}/refund", token)
    assert (r.status, body) == (403, {"error": "a refund is given at the counter that took the money"})
    r, body = refund(d, bill, one_line(bill, 100), token)
    assert (r.status, body) == (403, {"error": "a refund is given at the counter that took the money"})
    d.run("UPDATE staff SET discount_cap_percent = 100 WHERE id = 1")
    r, note = refund(d, bill, one_line(bill, 100))
    assert r.status == 200, note
    r, body = get(d.server, f"/api/print/credit-note/{note['id']}.pdf", token)
    assert (r.status, body) == (403, {"error": "a refund is given at the counter that took the money"})


def events_of(d, act, topics):
    """The refund_given events on `topics` that the owner's feed hears while `act` runs."""
    async def run():
        async with websockets.connect(f"ws://{d.server.host}:{d.server.port}/api/ws", compression=None,
                                      extra_headers={"Cookie": "sorvantile_session=" + d.token}) as ws:
            result = await asyncio.to_thread(act)
            heard = set()
            try:
                while True:
                    e = json.loads(await asyncio.wait_for(ws.recv(), 2))
                    if e["kind"] == "refund_given" and e["topic"] in topics:
                        heard.add(e["topic"])
            except asyncio.TimeoutError:
                pass
            return result, heard
    return asyncio.run(run())


def test_work_not_yet_done_goes_back_with_a_line_refunded_in_full(counter):
    d = counter
    d.run("UPDATE staff SET discount_cap_percent = 100 WHERE id = 1")
    r, reg = d.register({"phone": "9000000002", "name": "Lata"})
    assert r.status == 200, reg
    bill = reg["invoice"]
    r, bill = pay(d, bill["id"], {"mode": "cash", "tenderedPaise": bill["totalPaise"]})
    assert r.status == 200, bill
    visit = reg["visit"]["id"]
    consult = next(i for i in bill["items"] if i["category"] == "consultation")

    part = {"lines": [{"itemId": consult["id"], "amountPaise": 100}], "reason": "doctor_away", "mode": "upi"}
    (r, note), heard = events_of(d, lambda: refund(d, bill, part), {"billing", "tokens"})
    assert r.status == 200 and heard == {"billing"}, note
    assert d.run(f"SELECT status FROM visits WHERE id = {visit}") != "cancelled"
    rest = {"lines": [{"itemId": consult["id"], "amountPaise": consult["amountPaise"] - 100}],
            "reason": "doctor_away", "mode": "upi"}
    (r, note), heard = events_of(d, lambda: refund(d, bill, rest), {"billing", "tokens"})
    assert r.status == 200 and heard == {"billing", "tokens"}, note
    assert d.run(f"SELECT status FROM visits WHERE id = {visit}") == "cancelled"

    lab = paid_bill(d, {"rateItemId": d.ids["LAB-BSF"]}, {"rateItemId": d.ids["LAB-BSR"]})
    queued, started = lab["items"]
    d.run(f"UPDATE orders SET status = 'in_progress' WHERE invoice_item_id = {started['id']}")
    both = {"lines": [{"itemId": queued["id"], "amountPaise": queued["amountPaise"]},
                      {"itemId": started["id"], "amountPaise": started["amountPaise"]}], "reason": "not_done",
            "mode": "cash"}
    (r, note), heard = events_of(d, lambda: refund(d, lab, both), {"lab", "nurse"})
    assert r.status == 200 and heard == {"lab", "nurse"}, note
    assert d.run(f"SELECT status FROM orders WHERE invoice_item_id = {queued['id']}") == "cancelled"
    assert d.run(f"SELECT status FROM orders WHERE invoice_item_id = {started['id']}") == "in_progress"


def test_refunds_of_one_line_at_once_give_back_only_what_is_left(desk):  # noqa: F811
    desk.scalar("UPDATE staff SET discount_cap_percent = 100 WHERE {own}")
    bill = paid_bill(desk, {"description": "Dressing", "unitPricePaise": 1000})
    statuses = []

    def one():
        r, body = refund(desk, bill, one_line(bill, 600))
        statuses.append((r.status, body))

    # More than two at once, so that without the bill held for the refund some would overlap.
    barrier = threading.Barrier(8)
    threads = [threading.Thread(target=lambda: (barrier.wait(), one())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(s for s, _ in statuses) == [200] + [400] * 7, statuses
    assert desk.scalar("SELECT COUNT(*) || '/' || SUM(amount_paise) FROM refunds WHERE {own}") == "1/600"


def test_the_credit_note_prints_on_a4_or_the_roll(counter, tmp_path):
    d = counter
    d.run("UPDATE staff SET discount_cap_percent = 100 WHERE id = 1")
    bill = paid_bill(d, {"description": "Dressing", "unitPricePaise": 20000})
    r, note = refund(d, bill, one_line(bill, 5000, reference=" R-1 "))
    assert r.status == 200, note
    assert (note["reasonText"], note["reference"], note["lines"][0]["amountPaise"]) == ("Charged by mistake", "R-1",
                                                                                        5000)
    for paper, size, name in [("a4", "595.276 x 841.89 pts (A4)", f"{note['number']}.pdf"),
                              ("80mm", "226.772 x", f"slip-{note['number']}.pdf")]:
        r, body = d.server.request("GET", f"/api/print/credit-note/{note['id']}.pdf?paper={paper}",
                                   headers={"Cookie": "sorvantile_session=" + d.token})
        assert r.status == 200
        assert r.getheader("Content-Type") == "application/pdf"
        assert r.getheader("Cache-Control") == "no-store"
        assert r.getheader("Content-Disposition") == f'inline; filename="{name}"'
        path = tmp_path / f"{paper}.pdf"
        path.write_bytes(body if isinstance(body, bytes) else body.encode("latin-1"))
        info = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
        assert size in info, info
    r, body = get(d.server, "/api/print/credit-note/x.pdf", d.token)
    assert (r.status, body) == (400, {"error": "That credit note could not be identified."})
    r, body = get(d.server, "/api/print/credit-note/999999.pdf", d.token)
    assert r.status == 404
    assert d.run("SELECT COUNT(*) FROM record_access WHERE context LIKE 'Credit note %'") == "2"
