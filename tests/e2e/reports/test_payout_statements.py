"""Consultants' payout statements over HTTP on both editions, from bills, refunds, company accounts and
radiology studies written as the billing tables hold them: what counts for whom and when, the
shares in exact paise, TDS over the financial year, payment once and only once (also two at once),
a day's statement paid after the session, the month's payouts page, the bills behind a line, a
doctor's own statement, hostile requests, and, hosted, one clinic's payouts never seen from another.
The server's clock is faked to Kolkata days given per test."""
import datetime
import threading
from urllib.parse import quote

import pytest

from helpers import get, post
from payout_steps import bill, doctor, local, pay, refund, save_terms, start, two_clinics

MODE = "a payout is made by cash, UPI, bank transfer or cheque"
OPEN = "a statement is paid once its period is over"
NOTHING = "there is nothing to pay on that statement"
PAID = "that statement is already paid"
GONE = "That record no longer exists."


@pytest.fixture(params=["sqlite", "postgres"])
def july(request, clock_file):
    """A clinic on Thursday 10 July 2025 at noon: May and June are over."""
    return start(request, clock_file, "2025-07-10 12:00:00")


def page(c, month, token=None):
    r, body = get(c.server, f"/api/payouts?month={month}", token or c.owner)
    assert r.status == 200, body
    return body


def statements(c, month, staff):
    return next(d for d in page(c, month)["doctors"] if d["doctorId"] == staff)["statements"]


def lines(statement):
    return [(l["label"], l["basis"], l["count"], l["collectedPaise"], l["sharePaise"], l["deduction"])
            for l in statement["lines"]]


def paid_rows(c):
    return int(c.run("SELECT COUNT(*) FROM payout_statements"))


def test_what_counts_for_whom_and_when_in_exact_paise(july):
    c = july
    rao = doctor(c, "Dr Rao", lines=[{"category": "consultation", "kind": "share", "shareBp": 7000},
                                     {"category": "procedure", "kind": "fixed", "fixedPaise": 10000},
                                     {"category": "lab", "kind": "share", "shareBp": 5000},
                                     {"category": "radiology", "kind": "share", "shareBp": 5000}])
    sen = doctor(c, "Dr Sen", discounts="clinic", lines=[{"category": "lab", "kind": "share", "shareBp": 5000},
                                                         {"category": "consultation", "kind": "share",
                                                          "shareBp": 10000}])
    iyer = doctor(c, "Dr Iyer", lines=[{"category": "radiology", "kind": "share", "shareBp": 4000}])
    # Paid at 23:59 on 31 May: May's; its refund on 2 June: June's.
    late, = bill(c, "2025-05-31 23:59", ("consultation", 1, 333, 0), visit_doctor=rao)
    refund(c, "2025-06-02 10:00", late, 333)
    # A fee per unit on quantity 2, half of it refunded the same month.
    twice, = bill(c, "2025-05-10 10:00", ("procedure", 2, 30000, 0), visit_doctor=rao)
    refund(c, "2025-05-11 10:00", twice, 30000)
    # Sold for 800 of 1000: 400 of what was paid, 500 of the full price; a free line pays nothing but
    # its discount counts.
    bill(c, "2025-05-12 10:00", ("lab", 1, 1000, 200), ("lab", 1, 500, 500), visit_doctor=rao)
    bill(c, "2025-05-12 11:00", ("lab", 1, 1000, 200), visit_doctor=sen)
    # A company's bill counts when its account month is settled (5 July), another never settled nowhere.
    payer = c.insert("payers", name="Tata Steel")
    c.insert("account_months", payer_id=payer, month="2025-05", settled_at=local("2025-07-05 11:00"))
    bill(c, "2025-05-20 10:00", ("consultation", 1, 10000, 0), visit_doctor=rao, payer=payer, month="2025-05")
    other = c.insert("payers", name="Infosys")
    c.insert("account_months", payer_id=other, month="2025-05")
    bill(c, "2025-05-21 10:00", ("consultation", 1, 20000, 0), visit_doctor=rao, payer=other, month="2025-05")
    # A scan of Rao's patient reported by the radiologist is the radiologist's work.
    scan, = bill(c, "2025-05-22 10:00", ("procedure", 1, 80000, 0), visit_doctor=rao)
    visit = int(c.run(f"SELECT i.visit_id FROM invoices i JOIN invoice_items ii ON ii.invoice_id = i.id "
                      f"WHERE ii.id = {scan}"))
    c.insert("radiology_studies", visit_id=visit, patient_id=c.patient_id, invoice_item_id=scan, modality="xray",
             description="Chest X-ray", ordered_by=rao, reporting="radiologist", status="reported",
             reported_by=iyer)
    # A line naming its own doctor beats the visit's.
    bill(c, "2025-05-23 10:00", ("consultation", 1, 1000, 0, {"doctor_id": sen}), visit_doctor=rao)

    may = statements(c, "2025-05", rao)[0]
    assert (may["from"], may["to"], may["label"], may["open"]) == ("2025-05-01", "2025-05-31", "May 2025", False)
    assert lines(may) == [
        ("Procedures", "\u20b9100.00 each", 1, 60000, 20000, False),
        ("Lab tests ordered", "50%", 2, 800, 400, False),
        ("Consultations", "70%", 1, 333, 233, False),
        ("Refunded: Procedures", "\u20b9100.00 each", 0, -30000, -10000, True),
    ]
    assert (may["earnedPaise"], may["discountsPaise"], may["toPayPaise"]) == (10633, 700, 10633)
    june = statements(c, "2025-06", rao)[0]
    assert lines(june) == [("Refunded: Consultations", "70%", 0, -333, -233, True)]
    assert (june["earnedPaise"], june["toPayPaise"]) == (-233, -233)
    assert lines(statements(c, "2025-07", rao)[0]) == [("Consultations", "70%", 1, 10000, 7000, False)]
    assert lines(statements(c, "2025-05", sen)[0]) == [
        ("Consultations", "100% of the full price", 1, 1000, 1000, False),
        ("Lab tests ordered", "50% of the full price", 1, 800, 500, False)]
    assert lines(statements(c, "2025-05", iyer)[0]) == [("X-rays and scans reported", "40%", 1, 80000, 32000,
                                                         False)]
    # The month's page: every consultant with terms, by name, monthly ones listed however little earned.
    body = page(c, "2025-05")
    assert (body["month"], body["label"]) == ("2025-05", "May 2025")
    assert [(d["name"], d["period"], d["toPayPaise"], len(d["statements"])) for d in body["doctors"]] == \
        [("Dr Iyer", "month", 32000, 1), ("Dr Rao", "month", 10633, 1), ("Dr Sen", "month", 1500, 1)]


def test_tds_over_the_financial_year(july):
    c = july
    all_of_it = [{"category": "consultation", "kind": "share", "shareBp": 10000}]
    past = doctor(c, "Dr Past", tdsBp=1000, tdsThresholdPaise=5000000, pan=" abcde1234f ", lines=all_of_it)
    exact = doctor(c, "Dr Exact", tdsBp=1000, tdsThresholdPaise=5000000, pan="ABCDE1234F", lines=all_of_it)
    no_pan = doctor(c, "Dr NoPan", tdsBp=1000, tdsThresholdPaise=0, lines=all_of_it)
    untaxed = doctor(c, "Dr Free", tdsBp=0, tdsThresholdPaise=0, lines=all_of_it)
    for staff in (past, exact):
        c.insert("payout_statements", doctor_id=staff, period_from="2025-04-01", period_to="2025-04-30",
                 earned_paise=4000000, paid_paise=4000000, mode="bank", paid_on="2025-05-02", paid_by=c.asha)
        # Another year's statement never counts.
        c.insert("payout_statements", doctor_id=staff, period_from="2025-03-01", period_to="2025-03-31",
                 earned_paise=9000000, paid_paise=9000000, mode="bank", paid_on="2025-04-02", paid_by=c.asha)
    bill(c, "2025-06-05 10:00", ("consultation", 1, 2000000, 0), visit_doctor=past)
    bill(c, "2025-06-05 10:00", ("consultation", 1, 1000000, 0), visit_doctor=exact)
    for staff in (no_pan, untaxed):
        bill(c, "2025-06-05 10:00", ("consultation", 1, 100000, 0), visit_doctor=staff)
    got = {s: statements(c, "2025-06", s)[0] for s in (past, exact, no_pan, untaxed)}
    assert (got[past]["tdsPaise"], got[past]["toPayPaise"], got[past]["pan"], got[past]["tdsNote"]) == \
        (600000, 1400000, "ABCDE1234F",
         "TDS 10% \u00b7 194J \u00b7 includes this year's earlier payments, now past the threshold")
    assert (got[exact]["tdsPaise"], got[exact]["tdsNote"]) == (0, "")
    assert (got[no_pan]["tdsPaise"], got[no_pan]["tdsNote"], "pan" in got[no_pan]) == \
        (20000, "TDS 20% \u00b7 194J \u00b7 no PAN, so 20%", False)
    assert (got[untaxed]["tdsPaise"], got[untaxed]["tdsNote"]) == (0, "")

    # Paid, the statement keeps its PAN, note and discounts even after the terms change.
    r, paid = pay(c, past, {"from": "2025-06-15", "mode": "bank", "reference": "  NEFT 123  "})
    assert r.status == 200, paid
    assert (paid["paid"], paid["toPayPaise"], paid["tdsPaise"], paid["open"]) == \
        ({"on": "2025-07-10", "mode": "bank", "reference": "NEFT 123", "by": c.run(
            f"SELECT name FROM staff WHERE id = {c.asha}"), "amountPaise": 1400000}, 0, 600000, False)
    save_terms(c, past, "2025-07-01", tdsBp=0, pan="", lines=all_of_it)
    again = statements(c, "2025-06", past)[0]
    assert {k: again[k] for k in ("pan", "tdsNote", "discountsPaise", "earnedPaise", "lines")} == \
        {k: paid[k] for k in ("pan", "tdsNote", "discountsPaise", "earnedPaise", "lines")}
    # The next statement of the year deducts on the running total less what was already deducted.
    bill(c, "2025-07-02 10:00", ("consultation", 1, 500000, 0), visit_doctor=past)
    save_terms(c, past, "2025-07-02", tdsBp=1000, tdsThresholdPaise=5000000, pan="ABCDE1234F", lines=all_of_it)
    july_ = statements(c, "2025-07", past)[0]
    assert (july_["tdsPaise"], july_["tdsNote"]) == (50000, "TDS 10% \u00b7 194J")


def test_paying_once_and_every_refusal_writes_nothing(july):
    c = july
    rao = doctor(c, "Dr Rao", tdsBp=1000, tdsThresholdPaise=0, pan="ABCDE1234F")
    idle = doctor(c, "Dr Idle")
    item, = bill(c, "2025-06-03 10:00", ("consultation", 1, 100000, 0), visit_doctor=rao)
    for staff, body, status, answer in [
        (rao, {"from": "2025-06-03", "mode": "card"}, 400, MODE),
        (rao, {"from": "2025-06-03", "mode": ""}, 400, MODE),
        (rao, {"from": "2025-07-01", "mode": "cash"}, 400, OPEN),
        (idle, {"from": "2025-06-03", "mode": "cash"}, 400, NOTHING),
        (rao, {"from": "2025-6-3", "mode": "cash"}, 404, GONE),
        (rao, {"from": "2025-06-31", "mode": "cash"}, 404, GONE),
        (rao, {"mode": "cash"}, 404, GONE),
        (99999999, {"from": "2025-06-03", "mode": "cash"}, 404, GONE),
    ]:
        r, got = pay(c, staff, body)
        assert (r.status, got) == (status, {"error": answer}), body
    for raw in ["{not json", "[]", '{"from": 20250603}', '{"mode": ["cash"]}', '{"from": "' + "9" * (1 << 20) + '"}']:
        r, got = pay(c, rao, raw)
        assert r.status in (400, 413), raw[:30]
        assert r.status == 413 or got == {"error": "That payment could not be read."}, raw[:30]
    for bad in ["abc", "1.5", "99999999999999999999999"]:
        r, got = pay(c, bad, {"from": "2025-06-03", "mode": "cash"})
        assert (r.status, got) == (400, {"error": "That doctor could not be identified."})
    assert paid_rows(c) == 0

    # Two payments at once: one goes through, the other is told it is paid.
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(pay(c, rao, {"from": "2025-06-20", "mode": "upi",
                                                                           "paidOn": "2025-07-01"})))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status for r, _ in answers) == [200, 400]
    paid = next(b for r, b in answers if r.status == 200)
    assert next(b for r, b in answers if r.status == 400) == {"error": PAID}
    assert (paid["from"], paid["earnedPaise"], paid["tdsPaise"], paid["toPayPaise"], paid["paid"]["amountPaise"],
            paid["paid"]["on"], paid["paid"]["mode"]) == ("2025-06-01", 70000, 7000, 0, 63000, "2025-07-01", "upi")
    r, got = pay(c, rao, {"from": "2025-06-30", "mode": "cash"})
    assert (r.status, got) == (400, {"error": PAID})
    assert c.run("SELECT COUNT(*) || ' ' || MIN(closed_at) || '|' || MIN(period_to) FROM payout_statements") == \
        "1 |2025-06-30"
    # A later refund of a paid period's bill counts where it is made; the paid statement stays as paid.
    refund(c, "2025-07-03 09:00", item, 50000)
    assert statements(c, "2025-06", rao)[0] == paid
    assert lines(statements(c, "2025-07", rao)[0]) == [("Refunded: Consultations", "70%", 0, -50000, -35000, True)]


@pytest.fixture(params=["sqlite", "postgres"])
def six_pm(request, clock_file):
    """A clinic on Tuesday 10 June 2025 at 6 PM."""
    return start(request, clock_file, "2025-06-10 18:00:00")


def test_a_days_statement_paid_after_the_session(six_pm):
    c = six_pm
    staff, token = c.person("Dr Day", {"clinic.payouts": "mine"})
    c.run(f"UPDATE staff SET practises = 1 WHERE id = {staff}")  # the role made for the test is not a doctor's
    save_terms(c, staff, "2025-06-01", period="day", afterSession=True)
    monthly = doctor(c, "Dr Month", startsOn="2025-06-01")
    bill(c, "2025-06-10 17:59", ("consultation", 1, 10000, 0), visit_doctor=staff)
    bill(c, "2025-06-10 09:00", ("consultation", 1, 10000, 0), visit_doctor=monthly)
    r, got = pay(c, monthly, {"from": "2025-06-10", "mode": "cash"})
    assert (r.status, got) == (400, {"error": OPEN})
    # Tomorrow's statement has not begun.
    r, got = pay(c, staff, {"from": "2025-06-11", "mode": "cash"})
    assert (r.status, got) == (400, {"error": OPEN})
    r, paid = pay(c, staff, {"from": "2025-06-10", "mode": "cash"})
    assert r.status == 200, paid
    assert (paid["period"], paid["label"], paid["session"], paid["earnedPaise"]) == ("day", "Tue 10 Jun 2025", True,
                                                                                      7000)
    closed = datetime.datetime.strptime(c.run("SELECT closed_at FROM payout_statements"), "%Y-%m-%d %H:%M:%S")
    paid_at = datetime.datetime.strptime(local("2025-06-10 18:00"), "%Y-%m-%d %H:%M:%S")
    assert datetime.timedelta(seconds=1) <= closed - paid_at < datetime.timedelta(minutes=5)
    bill(c, "2025-06-10 18:30", ("consultation", 1, 20000, 0), visit_doctor=staff)
    # The 18:30 bill is the next day's, and the doctor reads it there.
    r, mine = get(c.server, "/api/payouts/mine?day=2025-06-11", token)
    assert r.status == 200, mine
    assert (mine["statement"]["from"], mine["statement"]["earnedPaise"], mine["statement"]["open"]) == \
        ("2025-06-11", 14000, True)
    r, mine = get(c.server, "/api/payouts/mine?day=2025-06-10", token)
    assert mine["statement"]["paid"]["amountPaise"] == 7000
    key = paid["lines"][0]["key"]
    r, body = get(c.server, f"/api/payouts/{staff}/bills?day=2025-06-10&key={quote(key, safe='')}", c.owner)
    assert r.status == 200, body
    assert [(b["when"], b["collectedPaise"], b["sharePaise"]) for b in body["bills"]] == [("10 Jun, 5:59 PM", 10000,
                                                                                          7000)]


@pytest.fixture(params=["sqlite", "postgres"])
def after_june(request, clock_file):
    return start(request, clock_file, "2025-07-10 12:00:00")


def test_the_page_of_june(after_june):
    c = after_june
    weekly = doctor(c, "Dr Week", startsOn="2025-05-01", period="week")
    monthly = doctor(c, "Dr Month", startsOn="2025-05-01")
    salaried = doctor(c, "Dr Salary", startsOn="2025-06-01")
    save_terms(c, salaried, "2025-06-20", salaried=True)
    doctor(c, "Dr July", startsOn="2025-07-01")
    bill(c, "2025-05-27 10:00", ("consultation", 1, 1000, 0), visit_doctor=weekly)
    bill(c, "2025-07-02 10:00", ("consultation", 1, 3000, 0), visit_doctor=weekly)
    bill(c, "2025-06-05 10:00", ("consultation", 1, 5000, 0), visit_doctor=salaried)
    c.insert("payout_statements", doctor_id=weekly, period_from="2025-06-09", period_to="2025-06-15",
             earned_paise=0, paid_paise=1500, mode="cash", paid_on="2025-06-16", paid_by=c.asha)
    body = page(c, "2025-06")
    assert (body["month"], body["label"]) == ("2025-06", "June 2025")
    rows = {d["name"]: d for d in body["doctors"]}
    assert list(rows) == ["Dr Month", "Dr Salary", "Dr Week"]
    assert [(s["from"], s["to"], s["label"]) for s in rows["Dr Week"]["statements"]] == [
        ("2025-05-26", "2025-06-01", "26 May \u2013 1 Jun 2025"),
        ("2025-06-09", "2025-06-15", "9 Jun \u2013 15 Jun 2025"),
        ("2025-06-30", "2025-07-06", "30 Jun \u2013 6 Jul 2025")]
    assert (rows["Dr Week"]["period"], rows["Dr Week"]["toPayPaise"], rows["Dr Week"]["paidPaise"]) == \
        ("week", 700 + 2100, 1500)
    assert [(s["from"], s["earnedPaise"], s["lines"]) for s in rows["Dr Month"]["statements"]] == \
        [("2025-06-01", 0, [])]
    assert (rows["Dr Salary"]["salaried"], rows["Dr Salary"]["statements"], rows["Dr Salary"]["toPayPaise"]) == \
        (True, [], 0)
    # Terms starting tomorrow are listed but pay nothing for today's work.
    tomorrow = doctor(c, "Dr Tomorrow", startsOn="2025-07-11")
    bill(c, "2025-07-10 09:00", ("consultation", 1, 5000, 0), visit_doctor=tomorrow)
    assert [(s["from"], s["earnedPaise"]) for s in statements(c, "2025-07", tomorrow)] == [("2025-07-01", 0)]
    # A bad month is the current one; a month with no terms in force lists nobody.
    assert page(c, "2025-13")["month"] == page(c, "x")["month"] == "2025-07"
    assert page(c, "2025-04")["doctors"] == []

    # The bills behind a line, oldest first; an unknown key has none; refunds on their own line.
    bill(c, "2025-07-01 09:00", ("consultation", 1, 2000, 0), visit_doctor=weekly)
    item, = bill(c, "2025-07-03 09:00", ("consultation", 1, 4000, 0), visit_doctor=weekly)
    refund(c, "2025-07-04 16:05", item, 4000)
    r, body = get(c.server, f"/api/payouts/{weekly}/bills?day=2025-07-05&key={quote('Consultations|70%')}", c.owner)
    assert r.status == 200, body
    assert [(b["when"], b["collectedPaise"], b["sharePaise"], b["patient"]) for b in body["bills"]] == [
        ("1 Jul, 9:00 AM", 2000, 1400, "Meena Iyer"), ("2 Jul, 10:00 AM", 3000, 2100, "Meena Iyer"),
        ("3 Jul, 9:00 AM", 4000, 2800, "Meena Iyer")]
    r, body = get(c.server, f"/api/payouts/{weekly}/bills?day=2025-07-05&key={quote('refund|Consultations|70%')}", c.owner)
    assert [(b["when"], b["collectedPaise"], b["sharePaise"], b["number"][:3]) for b in body["bills"]] == [
        ("4 Jul, 4:05 PM", -4000, -2800, "CN-")]
    for query in ["day=2025-07-05&key=nothing", "day=2025-07-05", "day=garbage&key=%E2%82%B9",
                  "day=1900-01-01&key=x", "day=2199-12-31&key=x"]:
        r, body = get(c.server, f"/api/payouts/{weekly}/bills?{query}", c.owner)
        assert (r.status, body) == (200, {"bills": []}), query
    r, body = get(c.server, f"/api/payouts/{c.asha}/bills?key=x", c.owner)
    assert (r.status, body) == (400, {"error": "this doctor has no payout terms yet"})
    r, body = get(c.server, "/api/payouts/abc/bills", c.owner)
    assert (r.status, body) == (400, {"error": "That doctor could not be identified."})

    # Without terms, one's own statement is none; holders of "mine" see no one else's.
    _, token = c.person("Dr New", {"clinic.payouts": "mine"})
    for day in ["", "?day=2025-02-30", "?day=1900-01-01", "?day=2199-12-31"]:
        r, body = get(c.server, "/api/payouts/mine" + day, token)
        assert (r.status, body) == (200, {"statement": None}), day
    for month in ["1900-01", "2199-12", "0000-00", "2025-06-01"]:
        assert get(c.server, f"/api/payouts?month={month}", c.owner)[0].status == 200, month
    for path in ["/api/payouts", f"/api/payouts/{weekly}/bills?key=x"]:
        assert get(c.server, path, token)[0].status == 403
    assert pay(c, weekly, {"from": "2025-06-01", "mode": "cash"}, token)[0].status == 403


def test_one_clinics_payouts_never_show_at_another(hosted_server, clock_file):
    h, a_owner, b, b_owner, rb = two_clinics(hosted_server, clock_file, "2025-07-10 12:00:00")
    patient = int(h.sql(f"INSERT INTO patients (clinic_id, code, name) VALUES ({b}, 'P-B1', 'Bina') RETURNING id"))
    invoice = int(h.sql(f"INSERT INTO invoices (clinic_id, number, patient_id, status, subtotal_paise, total_paise, "
                        f"paid_at) VALUES ({b}, 'IN-B1', {patient}, 'paid', 1000, 1000, '2025-06-03 05:00:00') "
                        f"RETURNING id"))
    h.sql(f"INSERT INTO invoice_items (clinic_id, invoice_id, description, category, unit_price_paise, amount_paise, "
          f"doctor_id) VALUES ({b}, {invoice}, 'Consultation', 'consultation', 1000, 1000, {rb})")
    # Clinic A sees nobody, cannot pay B's doctor and reads none of B's bills.
    assert get(h.server, "/api/payouts?month=2025-06", a_owner)[1]["doctors"] == []
    r, got = post(h.server, f"/api/payouts/{rb}/pay", {"from": "2025-06-01", "mode": "cash"}, a_owner)
    assert (r.status, got) == (404, {"error": GONE})
    r, got = get(h.server, f"/api/payouts/{rb}/bills?day=2025-06-03&key={quote('Consultations|70%')}", a_owner)
    assert (r.status, got) == (400, {"error": "this doctor has no payout terms yet"})
    assert h.sql("SELECT COUNT(*) FROM payout_statements") == "0"
    # B pays its own; A still sees nothing of it.
    r, got = post(h.server, f"/api/payouts/{rb}/pay", {"from": "2025-06-01", "mode": "cash"}, b_owner)
    assert (r.status, got["paid"]["amountPaise"]) == (200, 700)
    assert get(h.server, "/api/payouts?month=2025-06", a_owner)[1]["doctors"] == []
    assert h.sql("SELECT COUNT(*) || '/' || MIN(clinic_id) FROM payout_statements") == f"1/{b}"
