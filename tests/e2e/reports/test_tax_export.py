"""The accountant's five tax files over HTTP on both editions, the server's clock at 3 PM on Tuesday
31 March 2026 in Kolkata: who gets them, each read back with the csv module from bills, credit notes
and purchases written as their tables hold them; figures split and written exactly, cells a
spreadsheet would run guarded; a file that fails part-way sent as an error and never as a short
file; and, hosted, one clinic's rows never in another's files."""
import csv
import datetime
import http.client
import io
import itertools
import json
import subprocess

import pytest

from helpers import (KOLKATA, PG_URLS, PSQL, clock_at, clinic_of, faked, in_database, owner_of, pdf, post)

MARCH = "period=custom&from=2026-03-01&to=2026-03-31"
GSTIN = "33ABCDE1234F1Z7"  # Tamil Nadu
MAHARASHTRA = "27AAPFU0939F1ZV"
KINDS = ["credit-notes", "sales-register", "purchase-register", "gstr-1", "gstr-3b"]
HEADERS = {
    "credit-notes": ["Date", "Credit note", "Against invoice", "Invoice date", "Patient", "Counter", "Reason", "Item",
                     "HSN", "Qty returned", "Taxable value", "GST rate %", "GST", "Total"],
    "sales-register": ["Date", "Invoice", "Patient", "Item", "Category", "HSN", "Qty", "Taxable value", "GST rate %",
                       "GST", "Total"],
    "purchase-register": ["Date", "Supplier invoice", "Supplier", "Supplier GSTIN", "Item", "HSN", "Qty",
                          "Taxable value", "Input GST"],
    "gstr-1": ["Table", "Place of supply", "Rate %", "Taxable value", "Integrated tax", "Central tax", "State/UT tax",
               "Note"],
    "gstr-3b": ["Table", "Nature of supplies", "Taxable value", "Integrated tax", "Central tax", "State/UT tax"],
}
HSN_HEAD = ["12 HSN summary", "HSN/SAC", "Rate %", "Quantity", "Taxable value", "Central tax", "State/UT tax",
            "Total value"]
DOCS_HEAD = ["13 Documents issued", "Nature", "From", "To", "Total", "Cancelled", "Net issued", ""]
EXEMPT = "healthcare services, intra-state to unregistered persons"
FAILED = {"error": "Something went wrong on the server. Try again."}
_numbers = itertools.count(1)


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    clock_at(clock_file, datetime.datetime(2026, 3, 31, 15, 0, 20, tzinfo=KOLKATA))
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    return c


def register(clinic, gstin=GSTIN, state="33"):
    r, body = post(clinic.server, "/api/tax/registration", {"registered": True, "gstin": gstin, "stateCode": state},
                   clinic.owner)
    assert r.status == 200, body


def download(clinic, kind, query=MARCH, token=None):
    """The status, the headers and the body of one tax file."""
    r, body = pdf(clinic, f"/api/tax/export/{kind}?{query}", token)
    return r.status, r, body


def rows(clinic, kind, query=MARCH):
    status, r, body = download(clinic, kind, query)
    assert status == 200, body
    assert r.getheader("Content-Type") == "text/csv; charset=utf-8"
    return list(csv.reader(io.StringIO(body.decode("utf-8"), newline="")))


def bill(clinic, patient, lines, paid_at, till="reception", status="paid", created_at=None):
    """A bill of lines (dicts of category, amount, and rate, gst, qty, item, rate_item_id, medicine_id when not the
    defaults): its id, number and line ids."""
    total = sum(line["amount"] for line in lines)
    number = f"{'PH' if till == 'pharmacy' else 'IN'}-202603{next(_numbers):04d}"
    invoice = clinic.insert("invoices", number=number, patient_id=patient, status=status, till=till,
                            subtotal_paise=total, total_paise=total, paid_at=paid_at,
                            created_at=created_at or paid_at)
    ids = []
    for line in lines:
        qty = line.get("qty", 1)
        extra = {k: line[k] for k in ("rate_item_id", "medicine_id") if k in line}
        ids.append(clinic.insert("invoice_items", invoice_id=invoice, description=line.get("item", line["category"]),
                                 category=line["category"], qty=qty, unit_price_paise=line["amount"] // qty,
                                 amount_paise=line["amount"], gst_rate_bp=line.get("rate", 0),
                                 gst_paise=line.get("gst", 0), **extra))
    return invoice, number, ids


def credit_note(clinic, invoice, parts, at, reason="mistake"):
    """A credit note taking back (line, amount, gst, qty) parts of a bill; its number."""
    number = f"CN-202603{next(_numbers):04d}"
    note = clinic.insert("refunds", number=number, invoice_id=invoice, till="reception",
                         mode="cash", amount_paise=sum(p[1] for p in parts), reason=reason, given_by=clinic.asha,
                         approved_by=clinic.asha, created_at=at)
    for line, amount, gst, qty in parts:
        clinic.insert("refund_items", refund_id=note, invoice_item_id=line, amount_paise=amount, gst_paise=gst, qty=qty)
    return number


def purchase(clinic, supplier, medicine, tax, invoice_date, entered, qty=10, cost=500):
    """A purchase of one line entered at `entered`; the supplier's invoice number."""
    number = f"S-{next(_numbers)}"
    p = clinic.insert("purchases", supplier_id=supplier, invoice_no=number, invoice_date=invoice_date,
                      subtotal_paise=qty * cost, tax_paise=tax, total_paise=qty * cost + tax, created_at=entered)
    batch = clinic.insert("medicine_batches", medicine_id=medicine, batch_no=f"B{next(_numbers)}", expiry="2028-12",
                          cost_paise=cost, mrp_paise=cost * 2)
    clinic.insert("purchase_items", purchase_id=p, medicine_id=medicine, batch_id=batch, qty=qty, cost_paise=cost,
                  mrp_paise=cost * 2, tax_paise=tax)
    return number


def test_only_a_registered_clinic_has_tax_files_and_only_these(clinic):
    for kind in ["gstr-1", "nonsense"]:
        status, _, body = download(clinic, kind)
        assert (status, json.loads(body)) == (409, {"error": "This clinic is not registered for GST, so there are no "
                                                             "tax files to export."}), kind
    register(clinic)
    for kind in ["nonsense", "GSTR-1", "gstr-1.csv", "gstr-1%00"]:
        status, _, body = download(clinic, kind)
        assert (status, json.loads(body)) == (404, {"error": "There is no such tax file."}), kind
    _, doctor = clinic.person("Dr Iyer", {"care.patients": "all"})
    assert download(clinic, "gstr-1", token=doctor)[0] == 403
    assert clinic.server.request("GET", "/api/tax/export/gstr-1")[0].status == 401


def test_an_empty_period_gives_the_headers_and_the_fixed_rows(clinic):
    register(clinic)
    for kind in KINDS:
        status, r, _ = download(clinic, kind)
        assert status == 200
        assert r.getheader("Content-Disposition") == f'attachment; filename="{kind}-2026-03-01.csv"'
        assert r.getheader("Cache-Control") == "no-store"
    # A period that cannot be read is today's.
    for query in ["period=custom&from=2026-13-45&to=%00", "from=" + "9" * 5000, "period=forever"]:
        status, r, _ = download(clinic, "sales-register", query)
        assert status == 200, query
        assert r.getheader("Content-Disposition") == 'attachment; filename="sales-register-2026-03-31.csv"', query
    for kind in ["credit-notes", "sales-register", "purchase-register"]:
        assert rows(clinic, kind) == [HEADERS[kind]], kind
    place = "33-Tamil Nadu"
    assert rows(clinic, "gstr-1") == [
        HEADERS["gstr-1"],
        ["8 Nil rated / exempted", place, "0.00", "0.00", "", "", "", EXEMPT],
        [],
        HSN_HEAD,
        [],
        DOCS_HEAD,
        ["13 Documents issued", "Invoices for outward supply", "", "", "0", "0", "0", ""],
        ["13 Documents issued", "Credit notes", "", "", "0", "0", "0", ""],
    ]
    assert rows(clinic, "gstr-3b") == [
        HEADERS["gstr-3b"],
        ["3.1(a)", "Outward taxable supplies (other than zero rated, nil rated and exempted)", "0.00", "0.00", "0.00",
         "0.00"],
        ["3.1(c)", "Other outward supplies (nil rated, exempted)", "0.00", "", "", ""],
        ["4(A)(5)", "All other ITC \u2014 purchases of medicines and consumables", "", "0.00", "0.00", "0.00"],
        ["4(C)", "Net ITC available", "", "0.00", "0.00", "0.00"],
        ["6.1", "Tax payable in cash, after credit is set off", "", "0.00", "0.00", "0.00"],
        ["", "Credit carried forward", "", "", "0.00", ""],
    ]


def test_the_files_of_a_month(clinic):
    # The place of supply from the GSTIN when no state code was saved.
    register(clinic, state="")
    ravi = clinic.patient("Ravi Kumar")
    trick = clinic.patient('=HYPERLINK("http://evil.example/","Open")')
    dressing = clinic.insert("rate_items", code="TX-DRESS", name="Dressing", category="procedure", rate_paise=11800,
                             hsn="")
    tablet = clinic.insert("medicines", name="Azithromycin 500", hsn="3004")
    syrup = clinic.insert("medicines", name="Cough syrup", hsn="")
    # 101 paise of tax in the 12 % slab; a room over Rs 5,000 a day for two days, one given back; a
    # stay of one and a half lakh rupees carrying no tax.
    sale, sale_no, (_, _, room, _) = bill(clinic, ravi, [
        {"category": "procedure", "amount": 11800, "rate": 1800, "gst": 1800, "rate_item_id": dressing,
         "item": "Dressing"},
        {"category": "medicine", "amount": 943, "rate": 1200, "gst": 101, "medicine_id": tablet,
         "item": "Azithromycin 500"},
        {"category": "bed", "amount": 1050000, "rate": 500, "gst": 50000, "qty": 2, "item": "Private room"},
        {"category": "bed", "amount": 15000000, "item": "General ward"},
    ], "2026-03-10 05:02:11")
    _, other_no, _ = bill(clinic, trick, [{"category": "consultation", "amount": 50000, "item": "Consultation"}],
                          "2026-03-12 06:00:00", till="pharmacy")
    _, cancelled_no, _ = bill(clinic, ravi, [{"category": "consultation", "amount": 50000}], None,
                              status="cancelled", created_at="2026-03-15 06:00:00")
    bill(clinic, ravi, [{"category": "consultation", "amount": 50000}], None, status="due",
         created_at="2026-03-16 06:00:00")
    # A 5 % medicine sold in February, taken back whole in March: a slab of its own below zero.
    feb, feb_no, (syrup_line,) = bill(clinic, ravi, [{"category": "medicine", "amount": 123557, "rate": 500,
                                                      "gst": 101, "medicine_id": syrup, "item": "Cough syrup"}],
                                      "2026-02-20 06:00:00")
    room_note = credit_note(clinic, sale, [(room, 525000, 25000, 1)], "2026-03-20 06:00:00", reason="changed_mind")
    syrup_note = credit_note(clinic, feb, [(syrup_line, 123557, 101, 1)], "2026-03-21 06:00:00",
                             reason="medicine_returned")
    mumbai = clinic.insert("suppliers", name="Mumbai Pharma", gstin=MAHARASHTRA)
    local = clinic.insert("suppliers", name="Local Chemist")
    from_mumbai = purchase(clinic, mumbai, tablet, 900000, "2026-02-27", "2026-03-02 06:00:00")
    from_local = purchase(clinic, local, syrup, 301, "2026-03-05", "2026-03-05 06:00:00")
    purchase(clinic, local, syrup, 999, "2026-03-30", "2026-04-01 06:00:00")  # entered in April

    sales = rows(clinic, "sales-register")
    assert sales[0] == HEADERS["sales-register"]
    at = "2026-03-10T05:02:11Z"
    assert sorted(sales[1:5]) == sorted([
        [at, sale_no, "Ravi Kumar", "Dressing", "procedure", "", "1", "100.00", "18.00", "18.00", "118.00"],
        [at, sale_no, "Ravi Kumar", "Azithromycin 500", "medicine", "3004", "1", "8.42", "12.00", "1.01", "9.43"],
        [at, sale_no, "Ravi Kumar", "Private room", "bed", "9993", "2", "10,000.00", "5.00", "500.00", "10,500.00"],
        [at, sale_no, "Ravi Kumar", "General ward", "bed", "", "1", "1,50,000.00", "0.00", "0.00", "1,50,000.00"],
    ])
    assert sales[5:] == [["2026-03-12T06:00:00Z", other_no, "'" + '=HYPERLINK("http://evil.example/","Open")',
                          "Consultation", "consultation", "", "1", "500.00", "0.00", "0.00", "500.00"]]
    _, _, raw = download(clinic, "sales-register")
    assert b',"1,50,000.00",' in raw

    notes = rows(clinic, "credit-notes")
    assert notes[1:] == [
        ["2026-03-20T06:00:00Z", room_note, sale_no,
         "2026-03-10 05:02:11", "Ravi Kumar", "reception", "changed mind", "Private room", "9993", "1",
         "5,000.00", "5.00", "250.00", "5,250.00"],
        ["2026-03-21T06:00:00Z", syrup_note, feb_no,
         "2026-02-20 06:00:00", "Ravi Kumar", "reception", "medicine returned", "Cough syrup", "", "1",
         "1,234.56", "5.00", "1.01", "1,235.57"],
    ]

    assert rows(clinic, "purchase-register")[1:] == [
        ["2026-02-27", from_mumbai, "Mumbai Pharma",
         MAHARASHTRA, "Azithromycin 500", "3004", "10", "50.00", "9,000.00"],
        ["2026-03-05", from_local,
         "Local Chemist", "", "Cough syrup", "", "10", "50.00", "3.01"],
    ]

    place = "33-Tamil Nadu"
    gstr1 = rows(clinic, "gstr-1")
    _, _, raw = download(clinic, "gstr-1")
    assert b"\n\n" in raw and b"'-" not in raw  # the blank lines; no negative figure guarded
    assert gstr1 == [
        HEADERS["gstr-1"],
        ["7 B2C (others)", place, "12.00", "8.42", "0.00", "0.51", "0.50", ""],
        ["7 B2C (others)", place, "18.00", "100.00", "0.00", "9.00", "9.00", ""],
        ["7 B2C (others)", place, "5.00", "-1,234.56", "0.00", "-0.51", "-0.50", ""],
        ["7 B2C (others)", place, "5.00", "5,000.00", "0.00", "125.00", "125.00",
         "rooms over Rs 5,000 a day, SAC 9993"],
        ["8 Nil rated / exempted", place, "0.00", "1,50,500.00", "", "", "", EXEMPT],
        [],
        HSN_HEAD,
        ["12 HSN summary", "(none recorded)", "18.00", "1", "100.00", "9.00", "9.00", "118.00"],
        ["12 HSN summary", "3004", "12.00", "1", "8.42", "0.51", "0.50", "9.43"],
        ["12 HSN summary", "(none recorded)", "5.00", "-1", "-1,234.56", "-0.51", "-0.50", "-1,235.57"],
        ["12 HSN summary", "9993", "5.00", "1", "5,000.00", "125.00", "125.00", "5,250.00"],
        ["12 HSN summary", "(none recorded)", "0.00", "2", "1,50,500.00", "0.00", "0.00", "1,50,500.00"],
        [],
        DOCS_HEAD,
        ["13 Documents issued", "Invoices for outward supply", sale_no, other_no, "3", "1", "2", ""],
        ["13 Documents issued", "Credit notes", room_note, syrup_note, "2", "0", "2", ""],
    ]
    assert sale_no < cancelled_no < other_no  # the cancelled bill counted inside the one series

    # Output 1.01 + 18.00 + 250.00 - 1.01 = 268.00: central 134.00, state 134.00. Input 9,000.00 integrated from
    # Maharashtra, 3.01 in halves: 1.51 central, 1.50 state. The integrated credit clears the central tax left,
    # 132.49, then the state's, 132.50, and 8,735.01 is carried forward.
    assert rows(clinic, "gstr-3b")[1:] == [
        ["3.1(a)", "Outward taxable supplies (other than zero rated, nil rated and exempted)", "3,873.86", "0.00",
         "134.00", "134.00"],
        ["3.1(c)", "Other outward supplies (nil rated, exempted)", "1,50,500.00", "", "", ""],
        ["4(A)(5)", "All other ITC — purchases of medicines and consumables", "", "9,000.00", "1.51", "1.50"],
        ["4(C)", "Net ITC available", "", "9,000.00", "1.51", "1.50"],
        ["6.1", "Tax payable in cash, after credit is set off", "", "0.00", "0.00", "0.00"],
        ["", "Credit carried forward", "", "", "8,735.01", ""],
        ["", "Net of 2 credit notes on taxed sales, taking back 251.01 of tax", "", "", "", ""],
    ]


def test_the_sales_registers_totals_are_the_summarys_sales(clinic):
    register(clinic)
    ravi = clinic.patient("Ravi Kumar")
    bill(clinic, ravi, [{"category": "medicine", "amount": 11200, "rate": 1200, "gst": 1200},
                        {"category": "bed", "amount": 525000, "rate": 500, "gst": 25000},
                        {"category": "lab", "amount": 30000}], "2026-03-03 06:00:00")
    bill(clinic, ravi, [{"category": "medicine", "amount": 10500, "rate": 500, "gst": 500}], "2026-03-04 06:00:00")
    _, body = pdf(clinic, "/api/tax?" + MARCH)
    summary = json.loads(body)
    expected = sum(s["grossPaise"] for s in summary["slabs"]) + summary["rooms"]["grossPaise"] + \
        summary["exemptSalesPaise"]
    totals = [int(row[-1].replace(",", "").replace(".", "")) for row in rows(clinic, "sales-register")[1:]]
    assert sum(totals) == expected == 11200 + 525000 + 30000 + 10500


def test_a_read_that_fails_after_rows_were_written_sends_no_file(clinic):
    register(clinic)
    ravi = clinic.patient("Ravi Kumar")
    # Two lines whose quantities no sum can hold: the summary and the sales register read them, the
    # HSN summary, written after Table 7, cannot add them up.
    huge = 1 << 62
    bill(clinic, ravi, [{"category": "medicine", "amount": 11200, "rate": 1200, "gst": 1200},
                        {"category": "consumable", "amount": 0, "qty": huge},
                        {"category": "consumable", "amount": 0, "qty": huge}], "2026-03-03 06:00:00")
    assert len(rows(clinic, "sales-register")) == 4
    status, r, body = download(clinic, "gstr-1")
    assert (status, json.loads(body)) == (500, FAILED)
    assert r.getheader("Content-Type").startswith("application/json") and r.getheader("Content-Disposition") is None
    assert clinic.server.wait_for_log("export failed")


def test_a_file_that_runs_out_of_time_is_504_and_no_file(clinic):
    if not clinic.hosted:
        pytest.skip("a reader of the clinic's own file is never held up by a writer")
    register(clinic)
    # Another session holds the bills: the file's reads wait until the request's time is up.
    lock = subprocess.Popen([PSQL, "-X", "-q", "-At", in_database(PG_URLS["SV_TEST_PG_URL"], clinic.hosted.database)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        lock.stdin.write("BEGIN; LOCK TABLE invoices IN ACCESS EXCLUSIVE MODE; SELECT 'held';\n")
        lock.stdin.flush()
        assert lock.stdout.readline().strip() == "held"
        conn = http.client.HTTPConnection(clinic.server.host, clinic.server.port, timeout=60)
        r, body = clinic.server.request("GET", "/api/tax/export/sales-register?" + MARCH, conn=conn,
                                        headers={"Cookie": "sorvantile_session=" + clinic.owner})
        conn.close()
        assert (r.status, body) == (504, b"") and r.getheader("Content-Disposition") is None
    finally:
        lock.stdin.write("ROLLBACK;\n")
        lock.stdin.close()
        lock.wait(timeout=10)
    assert download(clinic, "sales-register")[0] == 200


def test_another_clinics_bills_and_purchases_are_never_in_the_files(clinic):
    if not clinic.hosted:
        pytest.skip("a clinic's own file holds no other clinic")
    register(clinic)
    other = clinic.hosted.clinic("Clinic B")
    sql = clinic.hosted.sql
    patient = int(sql(f"INSERT INTO patients (clinic_id, code, name) VALUES ({other}, 'P-B', 'Bela') RETURNING id"))
    invoice = int(sql(f"INSERT INTO invoices (clinic_id, number, patient_id, status, till, subtotal_paise, "
                      f"total_paise, paid_at, created_at) VALUES ({other}, 'IN-B', {patient}, 'paid', 'reception', "
                      f"11200, 11200, '2026-03-10 06:00:00', '2026-03-10 06:00:00') RETURNING id"))
    sql(f"INSERT INTO invoice_items (clinic_id, invoice_id, description, category, unit_price_paise, amount_paise, "
        f"gst_rate_bp, gst_paise) VALUES ({other}, {invoice}, 'Tab', 'medicine', 11200, 11200, 1200, 1200)")
    supplier = int(sql(f"INSERT INTO suppliers (clinic_id, name, gstin) VALUES ({other}, 'B Supplies', "
                       f"'{MAHARASHTRA}') RETURNING id"))
    sql(f"INSERT INTO purchases (clinic_id, supplier_id, invoice_no, invoice_date, tax_paise, created_at) "
        f"VALUES ({other}, {supplier}, 'B-1', '2026-03-01', 5000, '2026-03-02 06:00:00')")
    for kind in ["sales-register", "purchase-register", "credit-notes"]:
        assert rows(clinic, kind) == [HEADERS[kind]], kind
    gstr1 = rows(clinic, "gstr-1")
    assert gstr1[1][0] == "8 Nil rated / exempted" and gstr1[-2][4] == "0"
    assert rows(clinic, "gstr-3b")[3][3:] == ["0.00", "0.00", "0.00"]
