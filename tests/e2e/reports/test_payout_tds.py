"""The quarter's TDS list of consultant payouts, its CSV for the return and the printed payout statement, over
HTTP on both editions, with statements paid through the payouts routes: quarters by the day paid, PAN and rate
from the terms, periods in words, the CSV's columns and guarded cells, a failed read answered with no file, the
statement's PDF with its summary and signature lines, refusals and, hosted, one clinic's payouts never in
another's list. The server's clock is faked to Saturday 20 December 2025, noon in Kolkata."""
import csv
import io

import pytest

from helpers import get, info, pdf, saved, text
from payout_steps import bill, doctor, pay, refund, save_terms, start, two_clinics

QUARTER2 = "Q2 2025-26 (Jul \u2013 Sep 2025)"
HEADERS = ["Consultant", "PAN", "Section", "For", "Paid on", "Amount credited", "TDS rate", "TDS", "Paid", "Mode",
           "Reference"]
NO_TERMS = "this doctor has no payout terms yet"


@pytest.fixture(params=["sqlite", "postgres"])
def december(request, clock_file):
    return start(request, clock_file, "2025-12-20 12:00:00")


def paid(c, staff, day, mode, paidOn, reference=""):
    r, body = pay(c, staff, {"from": day, "mode": mode, "paidOn": paidOn, "reference": reference})
    assert r.status == 200, body
    return body


def seeded(c):
    """Three statements paid in the July quarter (a month, a day, a week) and one paid on 30 June; their doctors."""
    taxed = {"tdsBp": 1000, "tdsThresholdPaise": 0}
    rao = doctor(c, "Dr Rao", pan="ABCDE1234F", **taxed)
    sen = doctor(c, "Dr Sen", period="day", **taxed)
    cmd = doctor(c, "=cmd", period="week")
    bill(c, "2025-06-05 10:00", ("consultation", 1, 20000000, 0), visit_doctor=rao)
    bill(c, "2025-07-01 10:00", ("consultation", 1, 10000, 0), visit_doctor=sen)
    bill(c, "2025-08-05 10:00", ("consultation", 1, 10000, 0), visit_doctor=cmd)
    bill(c, "2025-05-20 10:00", ("consultation", 1, 10000, 0), visit_doctor=cmd)
    # Paid on the quarter's first day whatever it covers, on its last, and on the day before it began.
    paid(c, sen, "2025-07-01", "upi", "2025-07-01")
    paid(c, rao, "2025-06-01", "cheque", "2025-07-01", "CHQ 1234")
    paid(c, cmd, "2025-08-05", "cash", "2025-09-30")
    paid(c, cmd, "2025-05-20", "bank", "2025-06-30")
    # Terms changed after the payment leave the statement's PAN as it was.
    save_terms(c, rao, "2025-08-01", pan="ZZZZZ9999Z", tdsBp=1000, tdsThresholdPaise=0)
    return rao, sen, cmd


def quarter(c, day, token=None):
    r, body = get(c.server, "/api/payouts/tds" + (f"?day={day}" if day is not None else ""), token or c.owner)
    assert r.status == 200, body
    return body


def tds_csv(c, day, token=None):
    return pdf(c, f"/api/payouts/tds.csv?day={day}", token)


def test_the_quarters_list_and_its_csv(december):
    c = december
    rao, sen, cmd = seeded(c)
    body = quarter(c, "2025-08-15")
    assert (body["label"], body["from"], body["to"]) == (QUARTER2, "2025-07-01", "2025-09-30")
    assert [(r["doctorId"], r["doctor"], r["pan"], r["period"], r["paidOn"], r["amountPaise"], r["rate"],
             r["tdsPaise"], r["paidPaise"], r["mode"], r["reference"]) for r in body["rows"]] == [
        (rao, "Dr Rao", "ABCDE1234F", "June 2025", "2025-07-01", 14000000, "10% \u00b7 194J", 1400000, 12600000,
         "cheque", "CHQ 1234"),
        (sen, "Dr Sen", "", "Tue 1 Jul 2025", "2025-07-01", 7000, "20% \u00b7 194J", 1400, 5600, "upi", ""),
        (cmd, "=cmd", "", "4 Aug \u2013 10 Aug 2025", "2025-09-30", 7000, "", 0, 7000, "cash", ""),
    ]
    assert (body["amountPaise"], body["tdsPaise"]) == (14014000, 1401400)
    # The day before the quarter: the one paid on 30 June, with the April quarter's label.
    june = quarter(c, "2025-06-30")
    assert (june["label"], [r["period"] for r in june["rows"]]) == ("Q1 2025-26 (Apr \u2013 Jun 2025)",
                                                                    ["19 May \u2013 25 May 2025"])
    # A missing or unreadable day is today: December's quarter, with nothing paid and rows never null.
    for day in [None, "", "2025-13-01", "2025-8-15", "x" * 4000, "%00"]:
        assert quarter(c, day) == {"label": "Q3 2025-26 (Oct \u2013 Dec 2025)", "from": "2025-10-01",
                                   "to": "2025-12-31", "rows": [], "amountPaise": 0, "tdsPaise": 0}, day

    r, data = tds_csv(c, "2025-08-15")
    assert r.status == 200, data
    assert r.getheader("Content-Type") == "text/csv; charset=utf-8"
    assert r.getheader("Content-Disposition") == 'attachment; filename="tds-quarter-2025-08.csv"'
    raw = data.decode()
    assert '"1,40,000.00"' in raw and "\r" not in raw
    assert list(csv.reader(io.StringIO(raw))) == [
        HEADERS,
        ["Dr Rao", "ABCDE1234F", "194J", "June 2025", "2025-07-01", "1,40,000.00", "10%", "14,000.00", "1,26,000.00",
         "cheque", "CHQ 1234"],
        ["Dr Sen", "", "194J", "Tue 1 Jul 2025", "2025-07-01", "70.00", "20%", "14.00", "56.00", "upi", ""],
        ["'=cmd", "", "194J", "4 Aug \u2013 10 Aug 2025", "2025-09-30", "70.00", "", "0.00", "70.00", "cash", ""],
        ["Total", "", "", "", "", "1,40,140.00", "", "14,014.00", "", "", ""],
    ]
    r, data = tds_csv(c, "2025-12-10")
    assert r.getheader("Content-Disposition") == 'attachment; filename="tds-quarter-2025-12.csv"'
    assert list(csv.reader(io.StringIO(data.decode()))) == [HEADERS, ["Total", "", "", "", "", "0.00", "", "0.00",
                                                                      "", "", ""]]


def test_a_failed_read_answers_an_error_and_no_file(december):
    c = december
    rao = doctor(c, "Dr Rao")
    # A paid statement whose days do not read makes the quarter's read fail part-way.
    bill(c, "2025-06-05 10:00", ("consultation", 1, 10000, 0), visit_doctor=rao)
    paid(c, rao, "2025-06-01", "cash", "2025-07-01")
    c.insert("payout_statements", doctor_id=rao, period_from="junk", period_to="junk", earned_paise=1, paid_paise=1,
             mode="cash", paid_on="2025-07-02")
    r, data = tds_csv(c, "2025-08-15")
    assert (r.status, r.getheader("Content-Type"), r.getheader("Content-Disposition")) == \
        (500, "application/json; charset=utf-8", None)
    assert data == b'{"error":"Something went wrong on the server. Try again."}\n'
    assert c.server.wait_for_log("exporting the TDS list")
    r, body = get(c.server, "/api/payouts/tds?day=2025-08-15", c.owner)
    assert (r.status, body) == (500, {"error": "Something went wrong on the server. Try again."})


def printed(c, tmp_path, staff, day, token=None):
    r, body = pdf(c, f"/api/print/payout/{staff}.pdf?day={day}", token)
    assert r.status == 200, body
    assert (r.getheader("Content-Type"), r.getheader("Cache-Control")) == ("application/pdf", "no-store")
    assert r.getheader("Content-Disposition").startswith('inline; filename="payout-statement')
    path = saved(tmp_path, "statement.pdf", body)
    assert "841.89 x 595.276 pts (A4)" in info(path)
    return " ".join(text(path).split())


def test_the_printed_statement(december, tmp_path):
    c = december
    rao, sen, cmd = seeded(c)
    owed = doctor(c, "Dr Owed")
    item, = bill(c, "2025-06-10 10:00", ("consultation", 1, 10000, 0), visit_doctor=owed)
    refund(c, "2025-06-12 10:00", item, 5000)

    page = printed(c, tmp_path, owed, "2025-06-15")
    assert "PAYOUT STATEMENT \u00b7 DR OWED \u00b7 JUNE 2025" in page
    assert "Monday, 30 June 2025" in page
    assert "SL WORK TERMS COUNT COLLECTED SHARE" in page
    # A deduction line: negative figures and no count.
    assert "1 Consultations 70% 1 100.00 70.00 2 Refunded: Consultations 70% -50.00 -35.00 Earned 35.00" in page
    assert "Earned \u20b935.00 \u00b7 to pay \u20b935.00" in page
    assert "Paid by" in page and "Received by Dr Owed" in page

    # Paid with a PAN later replaced in the terms: printed with the PAN and note it was paid with.
    page = printed(c, tmp_path, rao, "2025-06-15")
    assert "PAN ABCDE1234F \u00b7 Earned \u20b91,40,000.00 \u00b7 TDS 10% \u00b7 194J \u20b914,000.00 \u00b7 paid " \
           "\u20b91,26,000.00 on 2025-07-01 by Cheque \u00b7 ref CHQ 1234" in page
    assert "Received by Dr Rao" in page
    page = printed(c, tmp_path, sen, "2025-07-01")
    assert "PAYOUT STATEMENT \u00b7 DR SEN \u00b7 TUE 1 JUL 2025" in page
    assert "No PAN on record \u00b7 Earned \u20b970.00 \u00b7 TDS 20% \u00b7 194J \u00b7 no PAN, so 20% \u20b914.00 " \
           "\u00b7 paid \u20b956.00 on 2025-07-01 by UPI" in page
    assert "ref" not in page.split("by UPI")[1].split("Paid by")[0]
    page = printed(c, tmp_path, cmd, "2025-08-05")
    assert "Earned \u20b970.00 \u00b7 paid \u20b970.00 on 2025-09-30 by Cash" in page
    assert "PAN" not in page.split("Earned \u20b970.00 \u00b7 paid")[0].split("SHARE")[-1]


def test_refusals_and_who_may_read(december):
    c = december
    untermed = c.insert("staff", name="Dr New", role="doctor", pin_hash="", speciality="Medicine")
    for path, status, answer in [
        ("abc", 400, "That doctor could not be identified."),
        ("1.5", 400, "That doctor could not be identified."),
        ("99999999999999999999999", 400, "That doctor could not be identified."),
        ("99999999", 404, "That record no longer exists."),
        (str(untermed), 400, NO_TERMS),
    ]:
        r, body = get(c.server, f"/api/print/payout/{path}.pdf?day=2025-06-15", c.owner)
        assert (r.status, body) == (status, {"error": answer}), path
    _, token = c.person("Dr Mine", {"clinic.payouts": "mine"})
    for path in ["/api/payouts/tds", "/api/payouts/tds.csv", f"/api/print/payout/{untermed}.pdf"]:
        assert get(c.server, path, token)[0].status == 403, path


def test_one_clinics_payouts_never_in_anothers_list(hosted_server, clock_file):
    h, a_owner, b, b_owner, rb = two_clinics(hosted_server, clock_file, "2025-12-20 12:00:00")
    h.sql(f"INSERT INTO payout_statements (clinic_id, doctor_id, period_from, period_to, earned_paise, paid_paise, "
          f"mode, paid_on) VALUES ({b}, {rb}, '2025-06-01', '2025-06-30', 700, 700, 'cash', '2025-07-02')")
    r, got = get(h.server, "/api/payouts/tds?day=2025-08-01", b_owner)
    assert [row["doctor"] for row in got["rows"]] == ["Dr B"]
    r, got = get(h.server, "/api/payouts/tds?day=2025-08-01", a_owner)
    assert (r.status, got["rows"], got["amountPaise"]) == (200, [], 0)
    r, data = h.server.request("GET", "/api/payouts/tds.csv?day=2025-08-01",
                               headers={"Cookie": "sorvantile_session=" + a_owner})
    assert (r.status, b"Dr B" in data) == (200, False)
    r, got = get(h.server, f"/api/print/payout/{rb}.pdf?day=2025-06-15", a_owner)
    assert (r.status, got) == (404, {"error": "That record no longer exists."})
