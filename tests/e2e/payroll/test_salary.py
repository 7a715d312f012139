"""Pay end to end on both editions under a moved clock: a month's sheet worked out from clocking in and out,
approved leave and a closed holiday made over the API, one-offs, the lock, payment and the advances it recovers;
the pay log; payslips read back with pdftotext and the sheet with python's csv; the refusals; a work-out racing
a lock; and clinics kept apart on the hosted edition."""
import concurrent.futures
import csv
import datetime
import io

import pytest

from helpers import (KOLKATA, clinic_of, clock_at, clock_from, cookie_of, faked, get, own, pdf, post, saved,
                     text)

LOCKED = {"error": "that month is locked: put it right in the next"}
NOT_READY = {"error": "That month's payslip is not ready."}


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    # Monday 6 July 2026, before the day shift.
    clock_from(clock_file, "2026-07-06 08:55:00")
    c = clinic_of(request, faked(clock_file))
    c.clock_file = clock_file
    r, body = get(c.server, "/api/settings/staff", c.owner)
    assert r.status == 200, body
    c.kinds = {k["name"]: k["id"] for k in body["leaveKinds"]}
    return c


def signed(c, staff):
    """A fresh session of the person: the clock moves past sessions' lives."""
    if c.hosted:
        email = c.run(f"SELECT email FROM staff WHERE id = {staff}")
        r, body = post(c.server, "/api/auth/signin", {"email": email, "password": "a long password"})
    else:
        r, body = post(c.server, "/api/auth/signin", {"staffId": staff, "pin": "1234" if staff != 1 else c.pin})
    assert r.status == 200, body
    return cookie_of(r)


def at(c, wall):
    """Moves the server's clock to `wall` in Kolkata and signs the owner in again."""
    clock_at(c.clock_file, datetime.datetime.strptime(wall, "%Y-%m-%d %H:%M:%S").replace(tzinfo=KOLKATA))
    if c.hosted:
        r, body = post(c.server, "/api/auth/signin", {"email": "asha@example.in", "password": "a long password"})
        assert r.status == 200, body
        c.owner = cookie_of(r)
    else:
        c.owner = signed(c, 1)


def punch(c, staff, wall):
    at(c, wall)
    r, body = post(c.server, "/api/attendance/clock",
                   {"staffId": staff, "pin": "a long password" if c.hosted else "1234"}, c.owner)
    assert r.status == 200, body


def ok(r_body):
    r, body = r_body
    assert r.status == 200, body
    return body


def pay(c, path, body=None, token=None):
    if body is None:
        return get(c.server, "/api/" + path, token or c.owner)
    return post(c.server, "/api/" + path, body, token or c.owner)


def person(c, name, basic, hra=0, overtime=0, shift=None, account="", month="2026-04"):
    staff, _ = c.person(name, {"patients.read": "all"}, role="nurse")
    if shift or account:
        ok(post(c.server, f"/api/staff/{staff}/record",
                {"shiftId": shift, "weeklyOff": 0, "bankAccount": account}, c.owner))
    ok(pay(c, f"staff/{staff}/pay/salary", {"fromMonth": month, "basicPaise": basic * 100, "hraPaise": hra * 100,
                                             "overtimePaise": overtime * 100}))
    return staff


def log_rows(c):
    rows = c.run(f"SELECT string_agg(action || '|' || detail, ';' ORDER BY id) FROM pay_log WHERE {own(c)}") \
        if c.hosted else c.run("SELECT group_concat(action || '|' || detail, ';') FROM "
                               "(SELECT action, detail FROM pay_log ORDER BY id)")
    return rows.split(";") if rows else []


def setup_pin(c):
    if not c.hosted:
        with open(f"{c.server.data}/first-owner-pin.txt") as f:
            c.pin = f.read()[:6]


def test_a_month_from_attendance_leave_and_holidays_locked_paid_and_printed(clinic, tmp_path):
    c = clinic
    setup_pin(c)
    shift = c.insert("shifts", kind="other", name="Day", starts="09:00", ends="17:00", grace_minutes=10)
    nurse = person(c, "Nurse Lata", 20_000, hra=10_000, overtime=150, shift=shift, account="0012345601234")
    ok(pay(c, f"staff/{nurse}/pay/advances", {"givenOn": "2026-06-15", "amountPaise": 500_000,
                                              "monthlyPaise": 200_000, "mode": "cash"}))
    ok(pay(c, f"staff/{nurse}/pay/advances", {"givenOn": "2026-06-20", "amountPaise": 500_000,
                                              "monthlyPaise": 200_000, "mode": "upi", "note": " second "}))
    # Saturday the 4th closed; loss-of-pay leave from Friday the 3rd to Sunday the 5th: two days.
    ok(post(c.server, "/api/settings/staff/holidays", {"day": "2026-07-04", "name": "Closed", "clinicOpen": False},
            c.owner))
    leave = ok(post(c.server, "/api/leave", {"kindId": c.kinds["Loss of pay"], "from": "2026-07-03",
                                             "to": "2026-07-05", "why": "family"}, signed(c, nurse)))
    ok(post(c.server, f"/api/leave/{leave['id']}/decide", {"approve": True, "why": ""}, c.owner))
    # 10 h 15 min on an 8-hour shift, half a minute in on either end: 135 minutes over.
    punch(c, nurse, "2026-07-06 09:00:00")
    punch(c, nurse, "2026-07-06 19:15:30")

    at(c, "2026-08-10 10:00:00")
    assert ok(pay(c, "salary/2026-07")) == {"month": "2026-07", "status": "none", "lines": [], "extras": [],
                                            "totalPaise": 0}
    # Each change answers the record, whose read is logged too; a month never worked out logs nothing.
    assert log_rows(c) == ["salary set|from 2026-04 · gross ₹30,000.00", "read|pay record",
                           "advance given|₹5,000.00 · ₹2,000.00 a month", "read|pay record",
                           "advance given|₹5,000.00 · ₹2,000.00 a month", "read|pay record"]
    sheet = ok(pay(c, "salary/2026-07/work-out", {}))
    assert log_rows(c)[-2:] == ["worked out|salary sheet 2026-07", "read|salary sheet 2026-07"]
    line = sheet["lines"][0]
    assert (sheet["status"], len(sheet["lines"])) == ("draft", 1), sheet
    assert {k: line[k] for k in ("name", "daysInMonth", "lopDays", "lopFromLeave", "absentDays", "grossPaise",
                                 "earnedPaise", "nights", "overtimeMinutes", "overtimePaise", "advancePaise",
                                 "netPaise")} == {
        "name": "Nurse Lata", "daysInMonth": 31, "lopDays": 2, "lopFromLeave": 2, "absentDays": 24,
        "grossPaise": 3_000_000, "earnedPaise": 2_806_500, "nights": 0, "overtimeMinutes": 135,
        "overtimePaise": 33_800, "advancePaise": 400_000, "netPaise": 2_806_500 + 33_800 - 400_000}
    assert line["parts"]["hraPaise"] == 1_000_000 and "paidMode" not in line

    owner = c.run(f"SELECT name FROM staff WHERE {own(c)} AND role = 'owner' ORDER BY id LIMIT 1")
    for why, amount in (("canteen", 30_000), ("uniform", 20_000)):
        sheet = ok(pay(c, "salary/2026-07/extras", {"staffId": nurse, "kind": "deduction", "amount": amount,
                                                    "why": f" {why} "}))
    assert [(x["kind"], x["amount"], x["why"], x["name"], x["by"]) for x in sheet["extras"]] == [
        ("deduction", 30_000, "canteen", "Nurse Lata", owner), ("deduction", 20_000, "uniform", "Nurse Lata", owner)]
    assert sheet["lines"][0]["netPaise"] == 2_806_500 + 33_800 - 400_000 - 50_000 == sheet["totalPaise"]

    r, body = pay(c, "salary/2026-07/paid", {"staffId": nurse, "mode": "upi"})
    assert (r.status, body) == (409, {"error": "lock the month before it is paid"})
    draft = text(saved(tmp_path, "draft.pdf", pdf(c, f"/api/print/payslip/2026-07/{nurse}.pdf")[1]))
    assert "DRAFT — the month is not locked yet; figures may change." in draft
    assert ok(pay(c, "account/payslips", token=signed(c, nurse))) == []

    before = len(log_rows(c))
    sheet = ok(pay(c, "salary/2026-07/lock", {}))
    assert (sheet["status"], sheet["lockedBy"], sheet["lockedAt"][:10]) == ("locked", owner, "2026-08-10")
    assert log_rows(c)[before:] == ["worked out|salary sheet 2026-07", "read|salary sheet 2026-07",
                                    "locked|salary sheet 2026-07", "read|salary sheet 2026-07"]
    for path in ("salary/2026-07/work-out", "salary/2026-07/lock"):
        assert pay(c, path, {})[1] == LOCKED, path
    assert pay(c, "salary/2026-07/extras", {"staffId": nurse, "kind": "addition", "amount": 100, "why": "x"})[1] \
        == LOCKED
    r, body = pay(c, "salary/2026-07/paid", {"staffId": 999999, "mode": "cash"})
    assert (r.status, body) == (400, {"error": "that person is not on the month's sheet"})
    paid = ok(pay(c, "salary/2026-07/paid", {"staffId": nurse, "mode": "upi"}))
    assert (paid["lines"][0]["paidMode"], paid["lines"][0]["paidOn"]) == ("upi", "2026-08-10")

    record = ok(pay(c, f"staff/{nurse}/pay"))
    assert [(a["recoveredPaise"], a["leftPaise"]) for a in record["advances"]] == [(400_000, 100_000),
                                                                                  (0, 500_000)]
    assert record["advances"][1]["note"] == "second" and "note" not in record["advances"][0]
    assert (record["bankLast4"], record["wageShare"], record["current"]["fromMonth"]) == ("1234", 66, "2026-04")
    assert record["payslips"] == [{"month": "2026-07", "netPaise": 2_390_300, "paid": "2026-08-10"}]
    assert ok(pay(c, "salary/2026-08/work-out", {}))["lines"][0]["advancePaise"] == 300_000

    slip = text(saved(tmp_path, "slip.pdf", pdf(c, f"/api/print/payslip/2026-07/{nurse}.pdf")[1]))
    assert "DRAFT" not in slip and "PAYSLIP" in slip and "July 2026" in slip and "10 Aug 2026" in slip
    for words in ("Overtime · 2 h 15 min", "Deductions · canteen; uniform", "Advance recovered",
                  "UPI on 2026-08-10 · account ending 1234", "Loss of pay: 2 of 31 days.", "Net pay", "In words"):
        assert words in slip, words
    assert "Night allowance" not in slip and "Additions" not in slip and "Dearness" not in slip

    nurse_token = signed(c, nurse)
    assert ok(pay(c, "account/payslips", token=nurse_token)) == record["payslips"]
    r, own_slip = pdf(c, "/api/account/payslips/2026-07.pdf", nurse_token)
    assert r.status == 200 and r.getheader("Content-Disposition") == \
        'inline; filename="payslip-Nurse-Lata-July-2026.pdf"'
    assert log_rows(c)[-1] == "payslip|2026-07"
    assert int(c.run(f"SELECT COUNT(*) FROM pay_log WHERE {own(c)} AND action = 'payslip' AND by_staff = {nurse}")) == 1
    for month in ("2026-08", "2026-05", "2026-1", "2026-07x"):
        r, body = pay(c, f"account/payslips/{month}.pdf", token=nurse_token)
        assert (r.status, body) == (404, NOT_READY), month


def test_payslip_heads_add_up_to_the_earned_pay(clinic, tmp_path):
    c = clinic
    setup_pin(c)
    at(c, "2026-07-10 10:00:00")
    clerk = person(c, "Clerk Ravi", 20_000, hra=10_000)
    ok(pay(c, "salary/2026-06/work-out", {}))
    r, body = pay(c, "salary/2026-06/extras", {"staffId": clerk, "kind": "lop_days", "amount": 1, "why": "  "})
    assert (r.status, body) == (400, {"error": "say why"})
    sheet = ok(pay(c, "salary/2026-06/extras", {"staffId": clerk, "kind": "lop_days", "amount": 1,
                                                "why": "late thrice"}))
    assert (sheet["lines"][0]["earnedPaise"], sheet["lines"][0]["lopDays"]) == (2_900_000, 1)
    r, body = pdf(c, f"/api/print/payslip/2026-06/{clerk}.pdf")
    assert r.status == 200 and r.getheader("Content-Type") == "application/pdf"
    assert r.getheader("Content-Disposition") == 'inline; filename="payslip-Clerk-Ravi-June-2026.pdf"'
    slip = " ".join(text(saved(tmp_path, "june.pdf", body)).split())
    for words in ("PAYSLIP", "June 2026", "Days 29 paid of 30", "Basic ₹19,333.34", "House rent allowance ₹9,666.66",
                  "Earned ₹29,000.00", "Net pay ₹29,000.00", "In words: Rupees twenty-nine thousand only.", "Loss of pay: 1 of 30 days. · late thrice",
                  "DRAFT — the month is not locked yet; figures may change."):
        assert words in slip, (words, slip)
    for absent in ("Dearness", "Overtime", "Night", "Additions", "DEDUCTIONS", "Deducted", "account ending"):
        assert absent not in slip, absent
    r, body = pay(c, "print/payslip/2026-06/999999.pdf")
    assert (r.status, body) == (400, {"error": "that person is not on the month's sheet"})
    r, body = pay(c, "print/payslip/2026-1/1.pdf")
    assert (r.status, body) == (400, {"error": "a month is like 2026-10"})


def test_the_sheet_as_csv(clinic):
    c = clinic
    setup_pin(c)
    at(c, "2026-07-10 10:00:00")
    header = ["Month", "Name", "Days in month", "Loss of pay days", "Basic", "DA", "HRA", "Conveyance", "Special",
              "Other", "Gross", "Earned", "Nights", "Night allowance", "Overtime minutes", "Overtime", "Additions",
              "Deductions", "Advance recovered", "Net", "Paid by", "Paid on"]
    r, data = c.server.request("GET", "/api/salary/2026-06/sheet.csv", headers={"Cookie": "sorvantile_session=" + c.owner})
    assert (r.status, r.getheader("Content-Type")) == (200, "text/csv; charset=utf-8")
    assert r.getheader("Content-Disposition") == 'attachment; filename="salary-2026-06.csv"'
    assert data.decode() == ",".join(header) + "\n"

    formula = person(c, "=HYPERLINK(\"http://x\")", 1)
    comma = person(c, "Rao, Mohan", 10_000)
    ok(pay(c, "salary/2026-06/work-out", {}))
    ok(pay(c, "salary/2026-06/extras", {"staffId": formula, "kind": "deduction", "amount": 250, "why": "fine"}))
    r, data = c.server.request("GET", "/api/salary/2026-06/sheet.csv", headers={"Cookie": "sorvantile_session=" + c.owner})
    assert r.status == 200
    assert '"Rao, Mohan"' in data.decode()
    rows = list(csv.reader(io.StringIO(data.decode())))
    assert rows[0] == header and all(len(row) == 22 for row in rows)
    by_name = {row[1]: dict(zip(header, row)) for row in rows[1:]}
    assert by_name["'=HYPERLINK(\"http://x\")"]["Net"] == "-1.50"
    assert by_name["'=HYPERLINK(\"http://x\")"]["Deductions"] == "2.50"
    assert {k: by_name["Rao, Mohan"][k] for k in ("Month", "Days in month", "Basic", "Gross", "Net", "Paid by")} == {
        "Month": "2026-06", "Days in month": "30", "Basic": "10000.00", "Gross": "10000.00", "Net": "10000.00",
        "Paid by": ""}
    assert log_rows(c)[-1] == "exported|salary sheet 2026-06"
    for month in ("bad", "2026-1"):
        r, data = c.server.request("GET", f"/api/salary/{month}/sheet.csv",
                                   headers={"Cookie": "sorvantile_session=" + c.owner})
        assert (r.status, data) == (400, b'{"error":"a month is like 2026-10"}\n'), month


def test_refusals_leave_nothing_written(clinic):
    c = clinic
    setup_pin(c)
    at(c, "2026-07-10 10:00:00")
    staff = person(c, "Clerk Ravi", 10_000)
    other, _ = c.person("No pay", {"patients.read": "all"}, role="nurse")
    month_error = (400, {"error": "a month is like 2026-10"})
    amounts = (400, {"error": "amounts are in rupees, none below zero"})
    cases = [
        ("salary/2026-1", None, month_error),
        ("salary/2026-1/work-out", {}, month_error),
        (f"staff/{staff}/pay/salary", {"fromMonth": "2026-1", "basicPaise": 1}, month_error),
        (f"staff/{staff}/pay/salary", {"fromMonth": "2026-08", "basicPaise": -1}, amounts),
        (f"staff/{staff}/pay/salary", {"fromMonth": "2026-08", "basicPaise": "ten"},
         (400, {"error": "That salary could not be read."})),
        (f"staff/{staff}/pay/advances", {"amountPaise": 0, "monthlyPaise": 100, "mode": "cash"},
         (400, {"error": "an advance and what is recovered a month are amounts above zero"})),
        (f"staff/{staff}/pay/advances", {"amountPaise": 100, "monthlyPaise": 100, "mode": "cheque"},
         (400, {"error": "paid by cash, UPI or bank"})),
        (f"staff/{staff}/pay/advances", [], (400, {"error": "That advance could not be read."})),
        ("staff/x/pay", None, (400, {"error": "That person could not be identified."})),
        ("staff/999999/pay", None, (404, {"error": "That record no longer exists."})),
        ("salary/2026-06/extras", {"staffId": staff, "kind": "addition", "amount": 100, "why": "x"},
         (409, {"error": "work out the month's sheet first"})),
        ("salary/2026-06/lock", {}, (409, {"error": "work out the month's sheet first"})),
        ("salary/2026-06/paid", {"staffId": staff, "mode": "cash"},
         (409, {"error": "lock the month before it is paid"})),
        ("salary/2026-06/paid", {"staffId": staff, "mode": "cheque"}, (400, {"error": "paid by cash, UPI or bank"})),
        ("salary/2026-06/extras", "{", (400, {"error": "That could not be read."})),
    ]
    for path, body, answer in cases:
        r, got = pay(c, path, body)
        assert (r.status, got) == answer, path
    assert int(c.run(f"SELECT COUNT(*) FROM salary_runs WHERE {own(c)}")) == 0
    assert int(c.run(f"SELECT COUNT(*) FROM salary_advances WHERE {own(c)}")) == 0

    ok(pay(c, "salary/2026-06/work-out", {}))
    for body in ({"staffId": staff, "kind": "addition", "amount": 0, "why": "x"},
                 {"staffId": staff, "kind": "deduction", "amount": -5, "why": "x"},
                 {"staffId": staff, "kind": "lop_days", "amount": 40, "why": "x"},
                 {"staffId": staff, "kind": "lop_days", "amount": 0, "why": "x"},
                 {"staffId": staff, "kind": "bonus", "amount": 5, "why": "x"}):
        r, got = pay(c, "salary/2026-06/extras", body)
        assert (r.status, got) == amounts, body
    r, body = pay(c, "salary/2026-06/extras", {"staffId": other, "kind": "addition", "amount": 5, "why": "x"})
    assert (r.status, body) == (400, {"error": "that person is not on the month's sheet"})
    assert int(c.run(f"SELECT COUNT(*) FROM salary_extras WHERE {own(c)}")) == 0
    # An empty or bad given-on date is today.
    for given in ("", "2026-02-30", "10/07/2026"):
        ok(pay(c, f"staff/{staff}/pay/advances", {"givenOn": given, "amountPaise": 100, "monthlyPaise": 100,
                                                 "mode": "bank"}))
    assert c.run(f"SELECT COUNT(*) FROM salary_advances WHERE {own(c)} AND given_on = '2026-07-10'") == "3"


def test_work_outs_racing_a_lock_are_before_it_or_refused(clinic):
    c = clinic
    setup_pin(c)
    at(c, "2026-07-10 10:00:00")
    person(c, "Clerk Ravi", 10_000)
    ok(pay(c, "salary/2026-06/work-out", {}))

    def one(i):
        return pay(c, "salary/2026-06/lock" if i == 3 else "salary/2026-06/work-out", {})

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(one, range(8)))
    assert answers[3][0].status == 200, answers[3][1]
    for r, body in answers:
        assert r.status == 200 or (r.status, body) == (409, LOCKED), body
    assert ok(pay(c, "salary/2026-06"))["status"] == "locked"
    assert int(c.run(f"SELECT COUNT(*) FROM salary_lines WHERE {own(c)}")) == 1
    # The lines are the lock's own: written by its transaction, none after it.
    assert c.run(f"SELECT COUNT(*) FROM salary_runs r JOIN salary_lines l ON l.run_id = r.id WHERE "
                 f"{own(c).replace('clinic_id', 'r.clinic_id')} AND r.status = 'locked' "
                 "AND r.worked_at <= r.locked_at") == "1"


def test_clinics_are_kept_apart(clinic):
    c = clinic
    if not c.hosted:
        pytest.skip("one clinic to a database in the clinic edition")
    setup_pin(c)
    at(c, "2026-07-10 10:00:00")
    staff = person(c, "Clerk Ravi", 10_000)
    ok(pay(c, "salary/2026-06/work-out", {}))
    _, _, other = c.hosted.clinic_with_owner("Bela Clinic", "bela@example.in")
    assert ok(pay(c, "salary/2026-06", token=other))["status"] == "none"
    r, body = pay(c, f"print/payslip/2026-06/{staff}.pdf", token=other)
    assert (r.status, body) == (400, {"error": "that person is not on the month's sheet"})
    r, body = pay(c, f"staff/{staff}/pay", token=other)
    assert r.status == 404, body
