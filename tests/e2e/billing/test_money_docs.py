"""The money documents from the stored records end to end on both editions: a tax invoice and an exempt bill
of a GST-registered clinic, unpaid bills on A4 and on the roll with the scan-to-pay code read back, the visit's
other bill on a paid slip, the pharmacy's band, package lines and their advice, the reprint mark, the token slip
without a bill read back by a barcode scanner, credit notes on both papers, and the deposit print of a deposit
that is not there. And the slip as a patient adds it up: a bill paid in two modes names both (so do the
register, the refund plan and the till, each part with its amount), a discounted slip adds up, nothing is drawn
past the paper's edge, a slip of more than two metres goes on to pages of its own width, and the token print of a
visit with a pharmacy sale is the visit's own bill."""
import itertools
import re
import subprocess
import threading
import time

from helpers import (A4, PG_URLS, PSQL, SLIP, at_once, get, in_database, info, own, owner_of, pages, pdf, post, saved,
                     scanned, text, utc)
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)

_bills = itertools.count(1)


def flat(words):
    """The text with its runs of blanks and line breaks made one blank: a long note may wrap."""
    return " ".join(words.split())


def patient(clinic, name="Meena Iyer"):
    return clinic.patient(name, age_years=34, sex="female", phone="9845012345", address="12 MG Road")


def bill(clinic, who, lines, status="paid", till="reception", visit=None, paid_minutes_ago=0):
    """A bill written past the routes with its lines (description, category, pence, rate bp, gst, extra columns);
    a paid one with its cash payment. (id, number)."""
    n = next(_bills)
    number = f"{'PH' if till == 'pharmacy' else 'BL'}-M{n:04d}"
    total = sum(line[2] for line in lines)
    paid = status == "paid"
    invoice = clinic.insert("invoices", number=number, patient_id=who, visit_id=visit, status=status, till=till,
                            subtotal_paise=total, total_paise=total, paid_at=utc(paid_minutes_ago) if paid else None)
    for description, category, amount, rate, gst, *extra in lines:
        clinic.insert("invoice_items", invoice_id=invoice, description=description, category=category, qty=1,
                      unit_price_paise=amount, amount_paise=amount, gst_rate_bp=rate, gst_paise=gst,
                      **(extra[0] if extra else {}))
    if paid:
        clinic.insert("payments", invoice_id=invoice, mode="cash", amount_paise=total, collected_by=owner_of(clinic))
    return invoice, number


def line_id(clinic, invoice, description):
    return int(clinic.run(f"SELECT id FROM invoice_items WHERE {own(clinic)} AND invoice_id = {invoice} "
                          f"AND description = '{description}'"))


def printed(clinic, tmp_path, path, name="doc.pdf"):
    r, body = pdf(clinic, path)
    assert r.status == 200, body
    return r, saved(tmp_path, name, body)


def set_upi(clinic):
    r, body = post(clinic.server, "/api/settings/upi", {"id": "clinic@okbank", "payee": "Asha Clinic"}, clinic.owner)
    assert r.status == 200, body


def upi_link(clinic, invoice):
    r, body = get(clinic.server, f"/api/billing/invoices/{invoice}/upi", clinic.owner)
    assert r.status == 200, body
    return body["payment"]["link"]


def test_bills_from_the_records(clinic, tmp_path):
    clinic.run(f"UPDATE clinic SET gst_registered = 1, gstin = '29ABCDE1234F1Z5' WHERE {own(clinic)}")
    clinic.run(f"UPDATE letterheads SET clinic_name = 'Asha Clinic', registration_no = 'KA-BLR-0042' "
               f"WHERE {own(clinic)}")
    who = patient(clinic)

    # A medicine at 12 %: ₹100 holds ₹10.71 of GST, split ₹5.36 and ₹5.35; its batch from what was dispensed.
    medicine = clinic.insert("medicines", name="Azithral 500", hsn="30042019", gst_rate_bp=1200, mrp_paise=10000)
    batch = clinic.insert("medicine_batches", medicine_id=medicine, batch_no="AZ2417", expiry="2027-08-31", qty=10)
    taxed, number = bill(clinic, who, [("Azithral 500", "medicine", 10000, 1200, 1071, {"medicine_id": medicine})])
    clinic.insert("dispenses", invoice_item_id=line_id(clinic, taxed, "Azithral 500"), medicine_id=medicine,
                  batch_id=batch, qty=1)
    exempt, _ = bill(clinic, who, [("Consultation", "consultation", 50000, 0, 0)])
    cases = [
        (taxed, ["TAX INVOICE", "GSTIN ", "TAX SUMMARY", "₹5.36", "₹5.35", "MRP is inclusive of all taxes.",
                 "AZ2417", "30042019", number], []),
        (exempt, ["BILL", "Clinic Reg. KA-BLR-0042", "Healthcare services and diagnostics are exempt from GST."],
         ["TAX SUMMARY", "GSTIN", "TAX INVOICE"]),
    ]
    for invoice, present, absent in cases:
        _, path = printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf?paper=a4")
        assert A4 in info(path)
        words = text(path)
        for w in present:
            assert w in words, (invoice, w, words)
        for w in absent:
            assert w not in words, (invoice, w, words)
    assert "2027" in text(saved(tmp_path, "taxed.pdf", pdf(clinic, f"/api/print/invoice/{taxed}.pdf?paper=a4")[1]))

    # Unpaid: the A4 bill asks for the money and carries no code; the slip carries this bill's code.
    set_upi(clinic)
    owed, _ = bill(clinic, who, [("Dressing", "procedure", 30000, 0, 0)], status="pending_payment")
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{owed}.pdf?paper=a4")
    words = text(path)
    assert "Total due" in words and "This bill is not yet settled." in words
    assert scanned(path, tmp_path) == ""
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{owed}.pdf")
    assert SLIP in info(path)
    words = text(path)
    assert "Due Rs 300.00 - scan to pay" in words and "Scan with any UPI app" in words
    assert scanned(path, tmp_path) == upi_link(clinic, owed)

    # A paid bill's slip points at what its visit still owes on another bill.
    visit = clinic.visit(who, "2026-03-05")
    paid, _ = bill(clinic, who, [("Consultation", "consultation", 50000, 0, 0)], visit=visit)
    other, _ = bill(clinic, who, [("CBC", "lab", 35000, 0, 0)], status="pending_payment", visit=visit)
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{paid}.pdf")
    assert "Due Rs 350.00 - scan to pay" in text(path)
    assert scanned(path, tmp_path) == upi_link(clinic, other)

    pharmacy, _ = bill(clinic, who, [("Azithral 500", "medicine", 10000, 0, 0)], till="pharmacy")
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{pharmacy}.pdf")
    assert "ASHA CLINIC — PHARMACY" in text(path)

    # Two packages with the same instructions: each line says what it covers, the advice says it once.
    advice = "Come fasting for 10 hours."
    packs = [clinic.insert("packages", code=f"HC-{n}", name=f"Health check {n}", kind="health_check",
                           instructions=advice) for n in (1, 2)]
    bundle, _ = bill(clinic, who, [(f"Health check {n}", "package", 150000, 0, 0, {"package_id": p})
                                   for n, p in zip((1, 2), packs)])
    for n in (1, 2):
        item = line_id(clinic, bundle, f"Health check {n}")
        clinic.insert("invoice_item_parts", invoice_item_id=item, description="CBC", category="lab", routes_to="lab")
        clinic.insert("invoice_item_parts", invoice_item_id=item, description="ECG", category="procedure",
                      routes_to="nurse")
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{bundle}.pdf?paper=a4")
    words = flat(text(path))
    assert words.count("Includes 1 lab test and ECG") == 2, words
    assert words.count(advice) == 1, words


def test_copies_and_the_reprint_mark(clinic, tmp_path):
    who = patient(clinic)
    visit = clinic.visit(who, "2026-03-05")
    invoice, _ = bill(clinic, who, [("Consultation", "consultation", 50000, 0, 0)], visit=visit)

    def copies():
        return clinic.run(f"SELECT COALESCE(string_agg(copy_no || ':' || paper, ',' ORDER BY copy_no), '') "
                          f"FROM invoice_prints WHERE {own(clinic)} AND invoice_id = {invoice}") if clinic.clinic_id \
            else clinic.run(f"SELECT COALESCE(group_concat(copy_no || ':' || paper, ','), '') FROM "
                            f"(SELECT copy_no, paper FROM invoice_prints WHERE invoice_id = {invoice} ORDER BY copy_no)")

    printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf?paper=a4")
    printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf")
    assert copies() == "1:a4,2:80mm"
    # The token slip of a paid visit is that bill on the roll: another copy.
    _, path = printed(clinic, tmp_path, f"/api/print/token/{visit}.pdf")
    assert copies() == "1:a4,2:80mm,3:80mm"
    assert clinic.run(f"SELECT COUNT(*) FROM invoice_prints WHERE {own(clinic)} AND invoice_id = {invoice} "
                      f"AND printed_by = {owner_of(clinic)}") == "3"

    # Two desks at once: both get their bill, with copies of their own.
    fresh, _ = bill(clinic, who, [("Dressing", "procedure", 30000, 0, 0)])
    assert at_once(clinic, f"/api/print/invoice/{fresh}.pdf", 2) == [200, 200]
    assert clinic.run(f"SELECT MIN(copy_no) || '/' || MAX(copy_no) || '/' || COUNT(*) FROM invoice_prints "
                      f"WHERE {own(clinic)} AND invoice_id = {fresh}") == "1/2/2"

    # Printed a quarter of an hour after it was paid, a bill says it is a reprint; an unpaid one never does.
    late, _ = bill(clinic, who, [("Dressing", "procedure", 30000, 0, 0)], paid_minutes_ago=15)
    unpaid, _ = bill(clinic, who, [("Dressing", "procedure", 30000, 0, 0)], status="pending_payment")
    clinic.run(f"UPDATE invoices SET created_at = '{utc(60)}' WHERE {own(clinic)} AND id = {unpaid}")
    for invoice, again in [(late, True), (fresh, False), (unpaid, False)]:
        for paper in ("", "?paper=a4"):
            _, path = printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf{paper}")
            assert ("Reprinted " in text(path)) == again, (invoice, paper)


def test_a_print_that_loses_its_copy_number_counts_again(clinic):
    """Another print holds copy 1 uncommitted while this one counts: the unique key makes this one wait and then
    fail its insert, and it counts again. SQLite lets one writer in at a time, so only PostgreSQL can race."""
    if not clinic.hosted:
        return
    who = patient(clinic)
    invoice, _ = bill(clinic, who, [("Dressing", "procedure", 30000, 0, 0)])
    held = subprocess.Popen([PSQL, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
                             in_database(PG_URLS["SV_TEST_PG_URL"], clinic.hosted.database)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        held.stdin.write(f"BEGIN; INSERT INTO invoice_prints (clinic_id, invoice_id, copy_no, paper) "
                         f"VALUES ({clinic.clinic_id}, {invoice}, 1, 'a4'); SELECT 'held';\n")
        held.stdin.flush()
        assert held.stdout.readline().strip() == "held"
        answer = []
        printing = threading.Thread(target=lambda: answer.append(pdf(clinic, f"/api/print/invoice/{invoice}.pdf")))
        printing.start()
        # Committed only once the print waits on the copy number it took too.
        for _ in range(200):
            if clinic.run("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND wait_event_type = 'Lock'") == "1":
                break
            time.sleep(0.05)
        else:
            raise AssertionError("the print never waited on the held copy")
        held.stdin.write("COMMIT;\n")
        held.stdin.close()
        printing.join()
    finally:
        held.wait(timeout=10)
    r, body = answer[0]
    assert r.status == 200, body
    assert clinic.run(f"SELECT string_agg(copy_no || ':' || paper, ',' ORDER BY copy_no) FROM invoice_prints "
                      f"WHERE invoice_id = {invoice}") == "1:a4,2:80mm"


def test_the_token_alone(clinic, tmp_path):
    who = patient(clinic)
    doctor = clinic.insert("staff", name="Dr Rao", role="doctor", pin_hash="x", room="Room 3")
    visit = clinic.insert("visits", patient_id=who, token_date="2026-03-05", kind="op", token="T-007",
                          doctor_id=doctor)
    r, path = printed(clinic, tmp_path, f"/api/print/token/{visit}.pdf")
    assert r.getheader("Content-Disposition") == 'inline; filename="slip-T-007.pdf"'
    assert SLIP in info(path)
    words = text(path)
    for w in ["TOKEN", "T-007", "Dr Rao · Room 3", "Scan at lab & procedure room", "Meena Iyer, 34 F"]:
        assert w in words, (w, words)
    subprocess.run(["pdftoppm", "-r", "600", "-png", "-singlefile", str(path), str(tmp_path / "token")], check=True)
    out = subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Scode128.enable", str(tmp_path / "token.png")],
                         capture_output=True, text=True)
    assert out.stdout.strip() == "T-007"
    assert clinic.run(f"SELECT COUNT(*) FROM invoice_prints WHERE {own(clinic)}") == "0"


def refund(clinic, invoice, mode, amount, reason, approved_by, note="", reference="", lines=()):
    number = f"CN-M{next(_bills):04d}"
    staff = owner_of(clinic)
    rid = clinic.insert("refunds", number=number, invoice_id=invoice, till="reception", mode=mode, reference=reference,
                        amount_paise=amount, reason=reason, note=note, given_by=staff, approved_by=approved_by)
    for item, qty, part in lines:
        clinic.insert("refund_items", refund_id=rid, invoice_item_id=item, amount_paise=part, qty=qty)
    return rid, number


def test_credit_notes(clinic, tmp_path):
    who = patient(clinic)
    invoice, number = bill(clinic, who, [("Consultation", "consultation", 50000, 0, 0),
                                         ("Paracetamol 500", "medicine", 4000, 0, 0)])
    consult, tablets = line_id(clinic, invoice, "Consultation"), line_id(clinic, invoice, "Paracetamol 500")
    owner = owner_of(clinic)
    other, _ = clinic.person("Dr Sen", {"money.reception": "all"})
    cash, cn = refund(clinic, invoice, "cash", 50000, "mistake", owner, note="billed twice",
                      lines=[(consult, 0, 50000)])

    r, path = printed(clinic, tmp_path, f"/api/print/credit-note/{cash}.pdf")
    assert r.getheader("Content-Disposition") == f'inline; filename="slip-{cn}.pdf"'
    words = text(path)
    for w in ["CREDIT NOTE", f"Against bill {number}.", "Charged by mistake: billed twice.",
              "Received ₹500.00 in cash: ____________________", "REFUNDED (CASH)", "Credit note no."]:
        assert w in words, (w, words)
    assert "Approved by" not in words  # the giver approved it

    _, path = printed(clinic, tmp_path, f"/api/print/credit-note/{cash}.pdf?paper=a4")
    assert A4 in info(path)
    words = text(path)
    assert "Refunded (CASH)" in words
    assert f"Against bill {number}. Charged by mistake: billed twice. Received" in flat(words), words
    # A service given back is one unit at what came back.
    row = next(line for line in words.splitlines() if "Consultation" in line)
    assert row.split()[-4:] == ["1", "500.00", "—", "500.00"], row

    upi, _ = refund(clinic, invoice, "upi", 4000, "medicine_returned", other, reference="UTR 5521",
                    lines=[(tablets, 2, 4000)])
    _, path = printed(clinic, tmp_path, f"/api/print/credit-note/{upi}.pdf")
    words = text(path)
    for w in ["Medicine returned.", "Reference UTR 5521.", "Approved by Dr Sen.", "REFUNDED (UPI)"]:
        assert w in words, (w, words)
    assert "in cash" not in words

    for path, status, sentence in [("/api/print/credit-note/x.pdf", 400, "That credit note could not be identified."),
                                   ("/api/print/credit-note/999999.pdf", 404, "That record no longer exists.")]:
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (status, {"error": sentence}), path


def test_deposit_receipts_of_deposits_that_are_not_there(clinic):
    for path, status, sentence in [("/api/print/deposit/x.pdf", 400, "That deposit could not be identified."),
                                   ("/api/print/deposit/999999.pdf", 404, "That record no longer exists.")]:
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (status, {"error": sentence}), path


def raised(clinic, who, *lines):
    """A bill raised at the desk of custom lines (description, paise); its id."""
    r, body = post(clinic.server, "/api/billing/invoices",
                   {"patientId": who, "lines": [{"description": d, "unitPricePaise": p} for d, p in lines]},
                   clinic.owner)
    assert r.status == 200, body
    return body["id"]


def paid_with(clinic, invoice, body):
    r, answer = post(clinic.server, f"/api/billing/invoices/{invoice}/pay", body, clinic.owner)
    assert r.status == 200, answer


def rupees(amount):
    return float(amount.replace(",", ""))


def inside(path):
    """Every word of every page lies on its page."""
    for width, height, words in pages(path):
        for word, x0, y0, x1, y1 in words:
            assert 0 <= x0 and x1 <= width and 0 <= y0 and y1 <= height, (word, x0, x1, width)


def test_a_bill_paid_in_two_modes_names_both_and_each_part(clinic, tmp_path):
    who = patient(clinic)
    split = raised(clinic, who, ("Consultation", 50000), ("X-ray chest", 77800))
    paid_with(clinic, split, {"parts": [{"mode": "cash", "amountPaise": 50000},
                                        {"mode": "upi", "amountPaise": 77800, "reference": "UTR 1"}]})
    once = raised(clinic, who, ("Dressing", 30000))
    paid_with(clinic, once, {"mode": "upi", "reference": "UTR 2"})

    for invoice, a4, slip in [(split, "Total paid (Cash + UPI)", "PAID (Cash + UPI)"),
                              (once, "Total paid (UPI)", "PAID (UPI)")]:
        _, path = printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf?paper=a4")
        assert a4 in text(path)
        _, path = printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf")
        assert slip in text(path)

    r, register = get(clinic.server, "/api/billing/bills?period=today", clinic.owner)
    assert r.status == 200, register
    assert {row["invoiceId"]: row["mode"] for row in register["rows"]} == {split: "cash + upi", once: "upi"}
    r, plan = get(clinic.server, f"/api/billing/invoices/{split}/refund", clinic.owner)
    assert r.status == 200, plan
    assert plan["plan"]["paidMode"] == "cash + upi"
    assert plan["plan"]["paidParts"] == [{"mode": "cash", "amountPaise": 50000}, {"mode": "upi", "amountPaise": 77800}]
    r, shift = get(clinic.server, "/api/shift?till=reception", clinic.owner)
    assert r.status == 200, shift
    assert [(row["invoiceId"], row["mode"], row["amountPaise"], row["totalPaise"]) for row in shift["recent"]] == [
        (once, "upi", 30000, 30000), (split, "upi", 77800, 127800), (split, "cash", 50000, 127800)]


def test_a_discounted_slip_adds_up(clinic, tmp_path):
    who = patient(clinic)
    lines = [("Consultation", 10000), ("CBC", 40000), ("X-ray chest", 55000), ("ECG", 25000), ("Dressing", 12000)]
    invoice = raised(clinic, who, *lines)
    # 10 % off the bill, spread over its lines as the desk's discount is.
    clinic.run(f"UPDATE invoice_items SET discount_paise = unit_price_paise / 10, amount_paise = unit_price_paise - "
               f"unit_price_paise / 10 WHERE {own(clinic)} AND invoice_id = {invoice}")
    clinic.run(f"UPDATE invoices SET discount_paise = 14200, total_paise = 127800 WHERE {own(clinic)} "
               f"AND id = {invoice}")
    paid_with(clinic, invoice, {"mode": "cash"})
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf")
    words = text(path)
    shown = [rupees(re.search(rf"^\s*{d}\s+₹([\d,.]+)\s*$", words, re.M).group(1)) for d, _ in lines]
    discount = rupees(re.search(r"Discount\s+− ₹([\d,.]+)", words).group(1))
    total = rupees(re.search(r"PAID \(Cash\)\s+₹([\d,.]+)", words).group(1))
    assert (discount, total) == (142, 1278), words
    assert sum(shown) - discount == total, words


def test_nothing_is_drawn_past_the_papers_edge(clinic, tmp_path):
    subtitle = "14th Cross, Jayanagar 4th Block, Bengaluru 560011 · Ph 080 2663 4410 · Open 8 AM to 9 PM"
    clinic.run(f"UPDATE letterheads SET clinic_name = 'Sri Venkateshwara Speciality Clinic', subtitle = '{subtitle}' "
               f"WHERE {own(clinic)}")
    who = clinic.patient("Lakshminarayana Venkatasubramanian Ramachandran Iyengar", age_years=71, sex="male")
    sale, _ = bill(clinic, who, [("Paracetamol 500", "medicine", 4000, 0, 0)], till="pharmacy")
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{sale}.pdf")
    inside(path)
    words = flat(text(path))
    for w in ["SRI VENKATESHWARA SPECIALITY CLINIC — PHARMACY", subtitle,
              "Lakshminarayana Venkatasubramanian Ramachandran Iyengar, 71 M"]:
        assert w in words, (w, words)


def test_a_slip_of_more_than_two_metres_goes_on_to_further_pages(clinic, tmp_path):
    who = patient(clinic)
    invoice, number = bill(clinic, who, [("Item 0000", "procedure", 1000, 0, 0)])
    clinic.run(f"UPDATE invoices SET subtotal_paise = 1001000, total_paise = 1001000 WHERE {own(clinic)} "
               f"AND id = {invoice}")
    own_column, own_value = ("clinic_id, ", f"{clinic.clinic_id}, ") if clinic.clinic_id else ("", "")
    clinic.run(f"INSERT INTO invoice_items ({own_column}invoice_id, description, category, qty, unit_price_paise, "
               f"amount_paise, gst_rate_bp, gst_paise) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
               f"WHERE i < 1000) SELECT {own_value}{invoice}, 'Item ' || substr('000' || i, length('000' || i) - 3), 'procedure', 1, 1000, "
               f"1000, 0, 0 FROM n")
    _, path = printed(clinic, tmp_path, f"/api/print/invoice/{invoice}.pdf")
    drawn = pages(path)
    assert len(drawn) == 3, [(w, h) for w, h, _ in drawn]
    def lines(words):
        rows = {}
        for word, x0, y0, x1, y1 in words:
            rows.setdefault(round(y0), []).append(word)
        return [" ".join(row) for _, row in sorted(rows.items())]

    clinic_name = lines(drawn[0][2])[0]
    for n, (width, height, words) in enumerate(drawn):
        assert round(width, 2) == 226.77 and height <= 2000 * 72 / 25.4 + 0.01, (n, width, height)
        if n > 0:
            assert lines(words)[:2] == [clinic_name, "continued"], lines(words)[:3]
    inside(path)
    words = text(path)
    assert [int(n) for n in re.findall(r"^\s*Item (\d{4})\s+₹10\s*$", words, re.M)] == list(range(1001))
    assert re.search(r"PAID \(Cash\)\s+₹10,010\s*$", words, re.M), words[-400:]


def test_the_token_print_is_the_visits_own_bill_not_a_pharmacy_sale(clinic, tmp_path):
    who = patient(clinic)
    visit = clinic.insert("visits", patient_id=who, token_date="2026-03-05", kind="op", token="T-012")
    consult, number = bill(clinic, who, [("Consultation", "consultation", 50000, 0, 0)], visit=visit)
    sale, _ = bill(clinic, who, [("Paracetamol 500", "medicine", 4000, 0, 0)], till="pharmacy", visit=visit)
    _, path = printed(clinic, tmp_path, f"/api/print/token/{visit}.pdf")
    words = text(path)
    assert "TOKEN" in words and "T-012" in words and "Consultation" in words and number in words, words
    assert "PHARMACY" not in words and "Paracetamol" not in words, words
    assert clinic.run(f"SELECT invoice_id || ':' || paper FROM invoice_prints WHERE {own(clinic)}") == \
        f"{consult}:80mm"

    # A visit whose only paid bill is a pharmacy sale prints its token alone.
    alone = clinic.insert("visits", patient_id=who, token_date="2026-03-05", kind="op", token="T-013")
    bill(clinic, who, [("Paracetamol 500", "medicine", 4000, 0, 0)], till="pharmacy", visit=alone)
    _, path = printed(clinic, tmp_path, f"/api/print/token/{alone}.pdf")
    words = text(path)
    assert "T-013" in words and "Paracetamol" not in words and "PAID" not in words, words


def test_a_credit_notes_slip_says_who_gave_the_money(clinic, tmp_path):
    who = patient(clinic)
    invoice, _ = bill(clinic, who, [("Consultation", "consultation", 50000, 0, 0)])
    giver = clinic.run(f"SELECT name FROM staff WHERE {own(clinic)} AND id = {owner_of(clinic)}")
    cash, _ = refund(clinic, invoice, "cash", 50000, "mistake", owner_of(clinic),
                     lines=[(line_id(clinic, invoice, "Consultation"), 0, 50000)])
    _, path = printed(clinic, tmp_path, f"/api/print/credit-note/{cash}.pdf")
    assert f"Given by {giver}." in flat(text(path))
    _, path = printed(clinic, tmp_path, f"/api/print/credit-note/{cash}.pdf?paper=a4")
    assert flat(text(path)).count(f"Given by {giver}") == 1
