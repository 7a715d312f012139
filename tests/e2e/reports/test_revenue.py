"""The owner's revenue, its drill-downs and the dashboard over HTTP on both editions, the server's clock at
2:07 PM on Thursday 5 March 2026 in Kolkata: bills written as the billing tables hold them, the figures read
back as JSON; hostile queries answered without harm; who may read them; and, hosted, one clinic's money
never in another's figures."""
import datetime
import itertools
import json
import re
import urllib.parse

import pytest

from helpers import KOLKATA, clinic_of, clock_at, faked, owner_of, pdf

TODAY = "period=custom&from=2026-03-05&to=2026-03-05"
GONE = b'{"error":"That record no longer exists."}\n'
_bills = itertools.count(1)
ROUTES = ["/api/revenue", "/api/revenue/items?source=lab", "/api/revenue/payments", "/api/dashboard"]


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    # Twenty seconds into the minute, so that the offset's rounding never shows the minute before.
    target = datetime.datetime(2026, 3, 5, 14, 7, 20, tzinfo=KOLKATA)
    clock_at(clock_file, target)
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    return c


def read(clinic, path, token=None):
    """Status, the body as sent, and the body read as JSON."""
    r, body = pdf(clinic, path, token)
    return r.status, body, json.loads(body) if body else None


def revenue(clinic, query=TODAY):
    status, raw, body = read(clinic, "/api/revenue?" + query)
    assert status == 200, raw
    # Numbers go out as plain decimals: no exponent in any figure.
    assert not re.search(rb'[0-9]e[-+]?[0-9]', raw, re.I), raw
    return body


def bill(clinic, patient, lines, paid_at=None, status="paid", visit=None, till="reception", admission=None):
    """A bill of (category, paise, description) lines, paid at the stored UTC time given; its id and line ids."""
    total = sum(amount for _, amount, _ in lines)
    number = f"INV-{next(_bills)}"
    invoice = clinic.insert("invoices", number=number, patient_id=patient, visit_id=visit,
                            status="paid" if paid_at else status, till=till, subtotal_paise=total, total_paise=total,
                            paid_at=paid_at, admission_id=admission)
    ids = [clinic.insert("invoice_items", invoice_id=invoice, description=description, category=category,
                         unit_price_paise=amount, amount_paise=amount, created_at=paid_at or "2026-01-10 05:00:00")
           for category, amount, description in lines]
    return invoice, ids


def pay(clinic, invoice, mode, amount, at, by):
    clinic.insert("payments", invoice_id=invoice, mode=mode, amount_paise=amount, collected_by=by, created_at=at)


def refund(clinic, invoice, line, amount, at):
    r = clinic.insert("refunds", number=f"CN-{invoice}-{line}-{amount}", invoice_id=invoice, till="reception",
                      mode="cash", amount_paise=amount, reason="mistake", given_by=clinic.asha,
                      approved_by=clinic.asha, created_at=at)
    clinic.insert("refund_items", refund_id=r, invoice_item_id=line, amount_paise=amount)


def nobody(clinic):
    """A collector with no staff row the clinic can see: a staff id of another clinic when hosted (its own
    rows only are visible), an id no row has in the clinic's file."""
    if not clinic.hosted:
        return 999999
    other = clinic.hosted.clinic("Other Clinic")
    return clinic.hosted.person(other, "Somebody", "somebody@example.in")


def test_a_day_without_money_is_zeros_and_what_is_owed_stays(clinic):
    ravi = clinic.patient("Ravi Kumar")
    bill(clinic, ravi, [("consultation", 50000, "Consultation")], status="due")  # owed since January

    body = revenue(clinic, "")  # no period: today
    assert (body["period"]["name"], body["period"]["label"]) == ("today", "Today")
    assert body["period"]["from"] == "2026-03-05T00:00:00+05:30"
    for key in ("collectedPaise", "patients", "discountsPaise", "staysChargedPaise", "refundedPaise", "refundCount",
                "keptPaise", "pharmacyRevenuePaise", "pharmacyCostPaise", "pharmacyMarginPaise"):
        assert body[key] == 0, key
    assert (body["sources"], body["byMode"], body["byDoctor"], body["byTill"], body["payments"]) == ([], {}, [], [], [])
    assert body["hours"] == [{"hour": h, "collectedPaise": 0, "bills": 0} for h in range(24)]
    assert (body["outstandingPaise"], body["outstandingCount"]) == (50000, 1)
    # A period name nobody knows is today as well.
    assert revenue(clinic, "period=forever")["period"]["label"] == "Today"


def test_a_days_money_by_source_mode_doctor_and_till(clinic):
    rao, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    ravi, meena = clinic.patient("Ravi Kumar"), clinic.patient("Meena Iyer")
    # A package of 1,000 paise whose parts are a third lab and two thirds consultation, paid in cash and UPI.
    package = clinic.insert("packages", code="HC", name="Health check")
    check, (line,) = bill(clinic, ravi, [("package", 1000, "Health check")], "2026-03-05 04:00:00",
                          visit=clinic.visit(ravi, "2026-03-05"))
    clinic.run(f"UPDATE invoice_items SET package_id = {package} WHERE id = {line}")
    for category, ppm in (("lab", 333333), ("consultation", 666667)):
        clinic.insert("invoice_item_parts", invoice_item_id=line, description=category, category=category,
                      share_ppm=ppm)
    pay(clinic, check, "cash", 600, "2026-03-05 04:00:00", clinic.asha)
    pay(clinic, check, "upi", 400, "2026-03-05 04:00:00", clinic.asha)
    # Dr Rao's patient pays on the company's account; an outside test counts as other.
    visit = clinic.insert("visits", patient_id=meena, token_date="2026-03-05", doctor_id=rao)
    company, _ = bill(clinic, meena, [("lab", 2000, "CBC"), ("outside", 500, "MRI elsewhere")],
                      "2026-03-05 06:00:00", visit=visit)
    pay(clinic, company, "account", 2500, "2026-03-05 06:00:00", clinic.asha)
    # Medicine paid at the pharmacy, taken by a collector the clinic has no row for.
    shop, _ = bill(clinic, meena, [("medicine", 3000, "ORS")], "2026-03-05 08:45:00", till="pharmacy")
    pay(clinic, shop, "cash", 3000, "2026-03-05 08:45:00", nobody(clinic))
    # Paid last month, refunded today: this day's lab and refunds, not last month's.
    old, (old_lab,) = bill(clinic, ravi, [("lab", 4000, "Lipid profile")], "2026-02-10 05:00:00")
    refund(clinic, old, old_lab, 1500, "2026-03-05 07:00:00")

    body = revenue(clinic)
    assert (body["collectedPaise"], body["patients"]) == (6500, 2)
    assert (body["refundedPaise"], body["refundCount"], body["keptPaise"]) == (1500, 1, 5000)
    # lab 333 + 2000 - 1500, consultation 666, pharmacy 3000, other 500: of 4999 in all.
    assert [(s["source"], s["label"], s["amountPaise"]) for s in body["sources"]] == [
        ("pharmacy", "Pharmacy", 3000), ("consultation", "Consultations", 666), ("lab", "Lab tests", 833),
        ("other", "Other", 500)]
    assert [s["percent"] for s in body["sources"]] == [3000 / 4999 * 100, 666 / 4999 * 100, 833 / 4999 * 100,
                                                       500 / 4999 * 100]
    assert body["byMode"] == {"account": 2500, "cash": 3600, "upi": 400}
    assert body["byDoctor"] == [{"name": "Registration only", "amountPaise": 4000, "count": 2},
                                {"name": "Dr Rao", "amountPaise": 2500, "count": 1}]
    asha = "Asha" if clinic.hosted else "Clinic Owner"
    assert body["byTill"] == [{"name": "Unknown \u2014 pharmacy", "amountPaise": 3000, "count": 1},
                              {"name": f"{asha} \u2014 reception", "amountPaise": 1000, "count": 2}]
    assert (body["pharmacyRevenuePaise"], body["pharmacyCostPaise"], body["pharmacyMarginPaise"]) == (3000, 0, 3000)
    # The bill paid in cash and UPI is two rows, each with the bill's total; newest first, in Kolkata time.
    assert [(p["invoiceId"], p["mode"], p["amountPaise"], p["time"]) for p in body["payments"]] == [
        (shop, "cash", 3000, "2026-03-05T14:15:00+05:30"), (company, "account", 2500, "2026-03-05T11:30:00+05:30"),
        (check, "cash", 1000, "2026-03-05T09:30:00+05:30"), (check, "upi", 1000, "2026-03-05T09:30:00+05:30")]
    assert body["payments"][1]["items"] == "CBC, MRI elsewhere"
    hours = {h["hour"]: (h["collectedPaise"], h["bills"]) for h in body["hours"] if h["bills"]}
    assert hours == {9: (1000, 1), 11: (2500, 1), 14: (3000, 1)}
    # Without a period the route reads today: the same figures.
    today = revenue(clinic, "")
    assert today.pop("period")["name"] == "today" and body.pop("period")["name"] == "custom"
    assert today == body


def test_the_drill_downs(clinic):
    ravi = clinic.patient("Ravi Kumar")
    paid, (ors, bed) = bill(clinic, ravi, [("medicine", 1200, "ORS"), ("bed", 150000, "General ward bed")],
                            "2026-03-05 05:00:00")
    medicine = clinic.insert("medicines", name="ORS sachet")
    batch = clinic.insert("medicine_batches", medicine_id=medicine, batch_no="B1", expiry="2027-12", cost_paise=300)
    clinic.insert("dispenses", invoice_item_id=ors, medicine_id=medicine, batch_id=batch, qty=2)
    other, _ = bill(clinic, ravi, [("medicine", 800, "ORS "), ("lab", 500, "CBC")], "2026-03-05 06:00:00")

    for source in ("other", "bed", "", "Beds", "' OR 1=1 --", "x" * 2000):
        status, raw, _ = read(clinic, f"/api/revenue/items?{TODAY}&source={urllib.parse.quote(source)}")
        assert (status, raw) == (404, GONE), source
    status, raw, _ = read(clinic, f"/api/revenue/items?{TODAY}")
    assert (status, raw) == (404, GONE)

    status, _, body = read(clinic, f"/api/revenue/items?{TODAY}&source=beds")
    assert status == 200
    assert body == {"source": "beds", "items": [{"description": "General ward bed", "qty": 1, "grossPaise": 150000,
                                                 "discountPaise": 0, "netPaise": 150000, "costPaise": 0,
                                                 "marginPaise": 0}]}
    _, _, body = read(clinic, f"/api/revenue/items?{TODAY}&source=pharmacy")
    assert [(i["description"], i["netPaise"], i["costPaise"], i["marginPaise"]) for i in body["items"]] == [
        ("ORS", 1200, 600, 600), ("ORS ", 800, 0, 0)]

    status, _, body = read(clinic, f"/api/revenue/payments?{TODAY}&item=ORS")
    assert status == 200 and body["item"] == "ORS"
    assert [(p["invoiceId"], p["items"], p["mode"], p["collectedBy"]) for p in body["payments"]] == [
        (paid, "ORS, General ward bed", "", "")]
    _, _, body = read(clinic, f"/api/revenue/payments?{TODAY}")
    assert body["item"] == "" and [p["invoiceId"] for p in body["payments"]] == [other, paid]
    for item in ("' OR ''='", "ors", "%", "x" * 2000):
        status, _, body = read(clinic, f"/api/revenue/payments?{TODAY}&item={urllib.parse.quote(item)}")
        assert (status, body["item"], body["payments"]) == (200, item, []), item


def test_the_dashboard_sets_a_period_against_the_one_before(clinic):
    status, raw, body = read(clinic, "/api/dashboard")
    assert status == 200, raw
    assert (body["period"]["name"], body["period"]["label"]) == ("30days", "Last 30 days")
    assert (body["previousPeriod"]["name"], body["previousPeriod"]["label"]) == ("30days-previous",
                                                                                "Previous Last 30 days")
    assert len(body["series"]) == 30 and len(body["previousSeries"]) == 30
    assert body["series"][-1] == {"date": "2026-03-05", "label": "5 Mar", "collectedPaise": 0, "patients": 0,
                                  "bills": 0, "averagePaise": 0, "pharmacyMarginPercent": 0}
    assert (body["series"][0]["date"], body["previousSeries"][-1]["date"]) == ("2026-02-04", "2026-02-03")
    assert (body["previousSeries"][0]["date"], body["previousSeries"][0]["label"]) == ("2026-01-05", "5 Jan")
    for key in ("hours", "sources", "byDoctor", "bestSellers"):
        assert body[key] == [], key
    for key in ("collectedChange", "patients", "averageBill", "pharmacyMargin"):
        assert body[key] == {"value": 0, "previous": 0, "percent": None, "points": 0, "better": True}, key
    assert body["discountShare"]["better"] is False

    ravi = clinic.patient("Ravi Kumar")
    bill(clinic, ravi, [("lab", 2000, "CBC")], "2026-03-04 18:29:00")  # 23:59 on the 4th
    bill(clinic, ravi, [("lab", 3000, "CBC")], "2026-03-04 18:31:00")  # 00:01 on the 5th
    bill(clinic, ravi, [("medicine", 1000, "ORS")], "2026-03-04 06:00:00")  # 11:30 on the 4th
    status, raw, body = read(clinic, "/api/dashboard?period=today")
    assert status == 200, raw
    assert [p["date"] for p in body["series"]] == ["2026-03-05"]
    assert [p["date"] for p in body["previousSeries"]] == ["2026-03-04"]
    assert body["previousPeriod"]["label"] == "Previous Today"
    assert body["collectedChange"] == {"value": 3000, "previous": 3000, "percent": 0, "points": 0, "better": True}
    assert body["hours"] == [{"weekday": 3, "hour": 0, "collectedPaise": 3000}]
    assert body["previousSeries"][0]["pharmacyMarginPercent"] == 100
    assert body["bestSellers"] == [{"description": "CBC", "qty": 1, "grossPaise": 3000, "discountPaise": 0,
                                    "netPaise": 3000, "costPaise": 0, "marginPaise": 0}]
    status, _, week = read(clinic, "/api/dashboard?period=7days")
    assert status == 200
    assert week["hours"] == [{"weekday": 2, "hour": 11, "collectedPaise": 1000},
                             {"weekday": 2, "hour": 23, "collectedPaise": 2000},
                             {"weekday": 3, "hour": 0, "collectedPaise": 3000}]
    assert week["collectedChange"]["percent"] is None and week["collectedChange"]["better"] is True


def test_only_the_owners_analytics_may_read_the_money(clinic):
    _, doctor = clinic.person("Dr Iyer", {"care.patients": "all"})
    for path in ROUTES:
        assert read(clinic, path, doctor)[0] == 403, path
        r, _ = clinic.server.request("GET", path)
        assert r.status == 401, path
        assert read(clinic, path)[0] == 200, path
    _, partner = clinic.person("Partner", {"clinic.analytics": "all"}, role="receptionist")
    assert read(clinic, "/api/revenue", partner)[0] == 200


def test_another_clinics_money_never_reaches_the_figures(clinic):
    if not clinic.hosted:
        pytest.skip("a clinic's own file holds no other clinic")
    other = clinic.hosted.clinic("Clinic B")
    patient = int(clinic.hosted.sql(f"INSERT INTO patients (clinic_id, code, name) VALUES ({other}, 'P-B', 'Bela') "
                                    "RETURNING id"))
    invoice = int(clinic.hosted.sql(
        f"INSERT INTO invoices (clinic_id, number, patient_id, status, subtotal_paise, total_paise, paid_at) VALUES "
        f"({other}, 'B-1', {patient}, 'paid', 900, 900, '2026-03-05 05:00:00') RETURNING id"))
    clinic.hosted.sql(f"INSERT INTO invoice_items (clinic_id, invoice_id, description, category, unit_price_paise, "
                      f"amount_paise) VALUES ({other}, {invoice}, 'CBC', 'lab', 900, 900)")
    clinic.hosted.sql(f"INSERT INTO invoices (clinic_id, number, patient_id, status, subtotal_paise, total_paise) "
                      f"VALUES ({other}, 'B-2', {patient}, 'due', 700, 700)")
    body = revenue(clinic)
    assert (body["collectedPaise"], body["outstandingPaise"], body["sources"], body["payments"]) == (0, 0, [], [])
    _, _, dash = read(clinic, "/api/dashboard?period=today")
    assert (dash["collectedPaise"], dash["bestSellers"]) == (0, [])
    _, _, items = read(clinic, f"/api/revenue/items?{TODAY}&source=lab")
    assert items["items"] == []


@pytest.mark.parametrize("query, days, before", [
    ("period=custom&from=2026-03-10&to=2026-03-01", 0, 0),    # the wrong way round: no days, no harm
    ("period=custom&from=2026-02-30&to=2026-03-05", 1, 1),    # an impossible first day reads as today
    ("period=custom&from=1899-12-31&to=x", 1, 1),
    ("period=custom&from=" + "9" * 2000 + "&to=2026-03-05", 1, 1),
    # The widest span a date can name; the span before it would begin before the calendar does.
    ("period=custom&from=1900-01-01&to=2199-12-31", 109573, 0),
])
def test_a_period_of_any_dates_is_answered(clinic, query, days, before):
    ravi = clinic.patient("Ravi Kumar")
    bill(clinic, ravi, [("lab", 2000, "CBC")], "2026-03-05 05:00:00")
    status, raw, body = read(clinic, "/api/dashboard?" + query)
    assert status == 200, raw[:300]
    assert (len(body["series"]), len(body["previousSeries"])) == (days, before)
    assert body["collectedPaise"] == (2000 if days else 0)
    status, raw, body = read(clinic, "/api/revenue?" + query)
    assert status == 200, raw[:300]
    assert body["collectedPaise"] == (2000 if days else 0)
    assert len(body["hours"]) == 24
