"""The bill register end to end on both editions: pages and their corrected sizes, the status, till and
search filters (the search lower-cased on both databases, its wildcards taken literally), the totals with a
cancelled bill counted but not summed, the period, and a bill paid in two parts shown with both its modes and
its later part's collector."""
import datetime
import urllib.parse

import pytest

from helpers import KOLKATA, clinic_of, get


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def register(clinic, **query):
    r, body = get(clinic.server, "/api/billing/bills?" + urllib.parse.urlencode(query), clinic.owner)
    assert r.status == 200, body
    return body


PAID = "2026-03-05 10:15:00"


def bill(clinic, patient, n, status, total, till="reception", visit=None, created=None):
    columns = dict(number=f"IN-2603{n:04d}", patient_id=patient, visit_id=visit, status=status, till=till,
                   subtotal_paise=total, total_paise=total, paid_at=PAID if status == "paid" else None)
    if created:
        columns["created_at"] = created
    return clinic.insert("invoices", **columns)


def test_the_register_its_pages_filters_and_totals(clinic):
    asha = clinic.patient("Asha Verma")
    ravi = clinic.patient("Ravi Kumar")
    one, _ = clinic.person("Desk One", {"money.reception": "all"}, role="receptionist")
    two, _ = clinic.person("Desk Two", {"money.reception": "all"}, role="receptionist")
    visit = clinic.insert("visits", patient_id=ravi, token_date="2026-03-05", token="T-001")

    oldest = bill(clinic, ravi, 1, "paid", 10000, visit=visit)
    for description in ("Consultation", "CBC"):
        clinic.insert("invoice_items", invoice_id=oldest, description=description, category="lab", qty=1,
                      unit_price_paise=5000, amount_paise=5000)
    clinic.insert("payments", invoice_id=oldest, mode="cash", amount_paise=4000, collected_by=one)
    clinic.insert("payments", invoice_id=oldest, mode="upi", amount_paise=6000, collected_by=two)
    clinic.insert("refunds", number="CN-1", invoice_id=oldest, till="reception", mode="cash", amount_paise=2000,
                  reason="mistake", given_by=one, approved_by=one)
    bill(clinic, asha, 2, "cancelled", 50000)
    bill(clinic, asha, 3, "due", 20000, till="pharmacy")
    for n in range(4, 27):
        bill(clinic, ravi, n, "pending_payment", 1000)
    bill(clinic, asha, 27, "paid", 7000, created="2020-01-05 06:00:00")  # long before the last 30 days

    first = register(clinic)
    assert {k: first[k] for k in ("total", "page", "size", "pages", "sumPaise", "refundedPaise")} == {
        "total": 26, "page": 1, "size": 25, "pages": 2, "sumPaise": 53000, "refundedPaise": 2000}
    assert [r["number"] for r in first["rows"]] == [f"IN-2603{n:04d}" for n in range(26, 1, -1)]
    unpaid = first["rows"][0]
    assert (unpaid["mode"], unpaid["collectedBy"], unpaid["items"], unpaid["when"]) == ("", "", "", unpaid["raised"])
    assert "token" not in unpaid

    second = register(clinic, page=2)
    assert len(second["rows"]) == 1
    row = second["rows"][0]
    assert {k: row[k] for k in ("invoiceId", "patientId", "patientName", "token", "till", "status", "items", "totalPaise",
                                "mode", "collectedBy", "refundedPaise")} == {
        "invoiceId": oldest, "patientId": ravi, "patientName": "Ravi Kumar", "token": "T-001", "till": "reception",
        "status": "paid", "items": "Consultation, CBC", "totalPaise": 10000, "mode": "cash + upi",
        "collectedBy": "Desk Two", "refundedPaise": 2000}
    # Stored in UTC, shown in the clinic's time: 10:15 UTC is 3:45 PM in Kolkata.
    assert row["when"] == "2026-03-05 15:45:00"
    raised = datetime.datetime.strptime(row["raised"], "%Y-%m-%d %H:%M:%S")
    assert abs(raised - datetime.datetime.now(KOLKATA).replace(tzinfo=None)) < datetime.timedelta(minutes=2), row
    assert register(clinic, page=3)["rows"] == []

    for size, want in [(0, 25), (500, 25), ("x", 25), (-1, 25), (200, 200), (10, 10)]:
        got = register(clinic, size=size)
        assert (got["size"], len(got["rows"])) == (want, min(want, 26)), size
    assert register(clinic, page="99999999999999999999")["page"] == 1

    def numbers(**query):
        return sorted(r["number"] for r in register(clinic, size=200, **query)["rows"])

    cancelled = register(clinic, status="cancelled")
    assert (cancelled["total"], cancelled["sumPaise"]) == (1, 0)
    assert {r["status"] for r in register(clinic, status="unpaid", size=200)["rows"]} == {"pending_payment", "due"}
    assert register(clinic, status="unpaid")["total"] == 24
    assert register(clinic, status="settled")["total"] == 26
    assert numbers(till="pharmacy") == ["IN-26030003"]
    assert register(clinic, till="all")["total"] == 26
    assert numbers(q="ASHA") == numbers(q=" asha ") == ["IN-26030002", "IN-26030003"]
    assert numbers(q="in-2603000") == [f"IN-2603{n:04d}" for n in range(1, 10)]
    assert numbers(q="%") == numbers(q="_") == []

    old = register(clinic, period="custom", **{"from": "2020-01-05", "to": "2020-01-05"})
    assert [r["number"] for r in old["rows"]] == ["IN-26030027"]
