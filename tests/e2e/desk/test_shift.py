"""The till shift end to end: a quiet day, a split payment counted per part with its cash in the drawer,
a credit note taken out of the drawer, the day ending at local midnight (a clock moved by libfaketime),
and each till read only by its own counter."""
import datetime
import math
import zoneinfo

import pytest

from helpers import (NO_LIMITS, Desk, Server, faked, get, one_line, owner_token, patient, pay, person, raise_bill,
                     refund, signed_in, sqlite_scalar)

KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")


@pytest.fixture
def till(clock_file):
    server = Server({**NO_LIMITS, **faked(clock_file)})
    d = Desk(server, owner_token(server), sqlite_scalar(server))
    d.clock_file = clock_file
    yield d
    server.stop()


def move_to(d, local):
    """Moves the server's clock to that local wall time (the clock runs on from there) and signs in
    again, so that the session belongs to the moved day."""
    now = datetime.datetime.now(KOLKATA)
    d.clock_file.write_text(f"{math.ceil((local - now).total_seconds()):+d}\n")  # never before the time
    d.token = owner_token(d.server)


def shift(d, token=None, which=""):
    r, body = get(d.server, "/api/shift" + (f"?till={which}" if which else ""), token or d.token)
    assert r.status == 200, body
    return body


def test_a_quiet_day_reads_zeros(till):
    s = shift(till)
    assert s == {"till": "reception", "collectedPaise": 0, "payments": 0, "collectedByYouPaise": 0, "registered": 0,
                 "tokens": 0, "outstandingPaise": 0, "byMode": {}, "recent": [], "refundedPaise": 0, "refunds": 0,
                 "cashRefundedPaise": 0, "creditNotes": [], "deposits": 0, "depositsTakenPaise": 0,
                 "cashDepositsPaise": 0, "depositsBack": 0, "depositsReturnedPaise": 0,
                 "cashDepositsReturnedPaise": 0, "drawerPaise": 0}
    assert shift(till, which="pharmacy")["till"] == "pharmacy"


def test_a_split_payment_and_a_credit_note_in_the_day(till):
    d = till
    move_to(d, datetime.datetime.now(KOLKATA).replace(hour=12, minute=0))
    d.run("UPDATE staff SET discount_cap_percent = 100 WHERE id = 1")
    ravi = patient(d)
    r, bill = raise_bill(d, ravi, {"description": "Dressing", "unitPricePaise": 60000})
    r, unpaid = raise_bill(d, ravi, {"description": "Splint", "unitPricePaise": 25000})
    r, paid = pay(d, bill["id"], {"parts": [{"mode": "cash", "amountPaise": 30000},
                                            {"mode": "upi", "amountPaise": 30000}]})
    assert r.status == 200, paid
    r, note = refund(d, paid, one_line(paid, 5000))
    assert r.status == 200, note

    s = shift(d)
    assert (s["payments"], s["collectedPaise"], s["collectedByYouPaise"]) == (2, 60000, 60000)
    assert s["byMode"] == {"cash": 30000, "upi": 30000}
    assert (s["refunds"], s["refundedPaise"], s["cashRefundedPaise"]) == (1, 5000, 5000)
    assert s["drawerPaise"] == 25000
    assert s["outstandingPaise"] == 25000
    assert [(x["invoiceId"], x["totalPaise"], x["items"]) for x in s["recent"]] == [(bill["id"], 60000, "Dressing")] * 2
    assert s["creditNotes"] == [{"id": note["id"], "number": note["number"], "invoiceId": bill["id"],
                                 "against": bill["number"], "patientName": "Ravi", "amountPaise": 5000, "mode": "cash",
                                 "reason": "mistake"}]
    # The other till saw none of it.
    other = shift(d, which="pharmacy")
    assert (other["payments"], other["drawerPaise"], other["creditNotes"]) == (0, 0, [])


def test_the_day_ends_at_local_midnight(till):
    d = till
    today = datetime.datetime.now(KOLKATA).replace(hour=23, minute=59, second=0, microsecond=0)
    move_to(d, today)
    ravi = patient(d)
    r, late = raise_bill(d, ravi, {"description": "Dressing", "unitPricePaise": 10000})
    r, early = raise_bill(d, ravi, {"description": "Splint", "unitPricePaise": 20000})
    r, body = pay(d, late["id"], {"mode": "cash"})
    assert r.status == 200, body
    assert (shift(d)["payments"], shift(d)["collectedPaise"]) == (1, 10000)
    move_to(d, today + datetime.timedelta(minutes=1))
    r, body = pay(d, early["id"], {"mode": "card"})
    assert r.status == 200, body
    s = shift(d)
    assert (s["payments"], s["collectedPaise"], s["byMode"], s["drawerPaise"]) == (1, 20000, {"card": 20000}, 0)


def test_each_till_is_read_by_its_own_counter(till):
    d = till
    chemist = person(d, "Farida", role="pharmacist", pin="864209")
    token = signed_in(d.server, chemist, "864209")
    r, body = get(d.server, "/api/shift", token)
    assert r.status == 403 and body["error"].startswith("This isn't part of your work here."), body
    r, body = get(d.server, "/api/shift?till=pharmacy", token)
    assert r.status == 200 and body["till"] == "pharmacy", body
