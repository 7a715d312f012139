"""A stay's final bill end to end on both editions, the server's clock at Friday 16 Jan 2026, 10:00 in Kolkata:
its heads over one seeded stay (casualty, package, room by ward, visits, investigations, medicines, procedures),
its discounts with their approvers, the money (deposits held and given back, what was set against the bills, paid,
on account, the company's share and the patient's), whether anything is left to settle, the printed bill with its
closing lines and its access entry, and the hosted edition keeping each clinic's final bills to itself."""
from helpers import get, own, pdf, post
from stay_bills import (ENDED, GONE, UNIDENTIFIED, admitted, beta, bill, company, deposit, doctor, final, issued, item,
                        pharmacy, printed, returned, stay_bill, utc, ward)
from stay_bills import dated_clinic  # noqa: F401 (the fixture `clinic`)


def retotal(clinic, bill_id):
    """The bill's totals made its lines' sum, as billing keeps them, after lines were written straight in."""
    clinic.run(f"UPDATE invoices SET subtotal_paise = (SELECT SUM(amount_paise) FROM invoice_items "
               f"WHERE invoice_id = {bill_id}), total_paise = (SELECT SUM(amount_paise) FROM invoice_items "
               f"WHERE invoice_id = {bill_id}) WHERE id = {bill_id} RETURNING 1")


def seeded_stay(clinic):
    """A stay that came from casualty, on a package, two nights in General and one in ICU, two doctor's visits,
    a lab test, a medicine, a nursing charge and a listed discount: (stay, casualty bill, own bill, approver)."""
    general = ward(clinic, "General", ["G1"])
    icu = ward(clinic, "ICU", ["I1"])
    patient = clinic.patient("Ravi", sex="male")
    came_from = clinic.visit(patient, "2026-01-14")
    casualty = bill(clinic, patient, came_from, 5000, "Casualty dressing", at="2026-01-14 08:00")
    stay = admitted(clinic, general["G1"], patient=patient)
    s = stay["id"]
    clinic.run(f"UPDATE admissions SET from_visit_id = {came_from} WHERE id = {s} RETURNING 1")
    clinic.run(f"UPDATE invoices SET admission_id = {s} WHERE id = {casualty} RETURNING 1")
    own_bill = stay_bill(clinic, stay, 20000, description="Plaster", at="2026-01-14 12:00")
    knee = clinic.insert("packages", code="KNEE", name="Knee replacement", kind="stay", price_paise=9000000,
                         included_days=3)
    item(clinic, own_bill, "Knee replacement", "package", 9000000, "2026-01-14 12:00", package_id=knee)
    for day, bed in (("2026-01-14", general["G1"]), ("2026-01-15", general["G1"]), ("2026-01-16", icu["I1"])):
        night = item(clinic, own_bill, f"Bed — {day}", "bed", 150000, f"{day} 23:59")
        clinic.insert("stay_charges", admission_id=s, day=day, kind="bed", bed_id=bed, invoice_item_id=night)
    nursing = item(clinic, own_bill, "Nursing — 14 Jan", "procedure", 40000, "2026-01-14 23:59")
    clinic.insert("stay_charges", admission_id=s, day="2026-01-14", kind="nursing", invoice_item_id=nursing)
    for at in ("2026-01-14 18:00", "2026-01-15 18:00"):
        item(clinic, own_bill, "Visit — Dr Rao", "consultation", 60000, at, doctor_id=doctor(clinic))
    item(clinic, own_bill, "CBC", "lab", 35000, "2026-01-15 10:00")
    item(clinic, own_bill, "Ceftriaxone", "medicine", 12000, "2026-01-15 10:00")
    item(clinic, own_bill, "Registration", "registration", 0, "2026-01-14 09:00")  # its head sums to 0
    # A listed discount of ₹100 and a further ₹50 off a line that no discount row names.
    mehta, _ = clinic.person("Dr Mehta", {"money.discount": "all", "money.approve": "all"})
    line_off = item(clinic, own_bill, "X-ray", "procedure", 25000, "2026-01-15 11:00")
    clinic.run(f"UPDATE invoice_items SET discount_paise = 15000, amount_paise = 10000 WHERE id = {line_off} "
               "RETURNING 1")
    clinic.insert("discounts", invoice_id=own_bill, invoice_item_id=line_off, kind="flat", value=10000,
                  amount_paise=10000, reason="Staff family", approved_by=mehta)
    retotal(clinic, own_bill)
    return stay, casualty, own_bill


def test_the_final_bill_sums_the_stay_under_its_heads(clinic, tmp_path):
    stay, casualty, own_bill = seeded_stay(clinic)
    s = stay["id"]
    numbers = {b: clinic.run(f"SELECT number FROM invoices WHERE id = {b}") for b in (casualty, own_bill)}
    f = final(clinic, s)
    assert [(h["head"], h.get("detail"), h["amountPaise"]) for h in f["heads"]] == [
        ("Casualty, before admission", None, 5000),
        ("Package", "Knee replacement · 3 days included", 9000000),
        ("Room", "General 2 days, ICU 1 day", 450000),
        ("Nursing", None, 40000),
        ("Doctors' visits", "2", 120000),
        ("Investigations", None, 35000),
        ("Medicines and consumables", None, 12000),
        ("Procedures", None, 20000 + 25000),
    ]
    assert f["discounts"] == [{"reason": "Staff family", "by": "Dr Mehta", "amountPaise": 10000}]
    total = 5000 + 9000000 + 450000 + 40000 + 120000 + 35000 + 12000 + 20000 + 10000
    assert (f["number"], f["billNumber"], f["casualtyBills"]) == (stay["number"], numbers[own_bill],
                                                                 [numbers[casualty]])
    assert (f["totalPaise"], f["paidPaise"], f["heldPaise"], f["toPayPaise"], f["toRefundPaise"]) == \
        (total, 0, 0, total, 0)
    assert (f["deposits"], f["companySharePaise"], f["patientSharePaise"], f["open"]) == ([], 0, total, True)
    for key in ("payer", "settledAt", "duesReason", "duesBy", "dischargedAt", "lastReturn", "fitAt"):
        assert key not in f, key

    words = printed(clinic, tmp_path, s)
    for w in ["FINAL BILL", numbers[own_bill], stay["number"], "Ravi", f"Casualty, before admission {numbers[casualty]}",
              "Knee replacement · 3 days included", "General 2 days, ICU 1 day", "Doctors' visits 2 visits",
              "Discount — Dr Mehta Staff family", "Wed 14 Jan", "Each head is every line behind it", "To pay"]:
        assert w in words, (w, words)
    # The ₹50 taken off a line that no discount lists shows as one more discount, so the heads add up.
    assert "Discount - ₹50.00" in words and "Staff family - ₹100.00" in words, words
    assert "Deposit to give back" not in words and "Settled" not in words
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {stay['patientId']} "
                      "AND action = 'print' AND context = 'Final bill'") == "1"


def test_the_money_on_the_final_bill(clinic, tmp_path):
    beds = ward(clinic, "General", ["G1"])
    stay = admitted(clinic, beds["G1"])
    s = stay["id"]
    paid = stay_bill(clinic, stay, 30000)
    r, body = post(clinic.server, f"/api/billing/invoices/{paid}/pay", {"mode": "upi"}, clinic.owner)
    assert r.status == 200, body
    set_against = stay_bill(clinic, stay, 40000)
    first = deposit(clinic, s, 100000)
    second = deposit(clinic, s, 50000, mode="card")
    back = deposit(clinic, s, 20000)
    r, body = post(clinic.server, f"/api/deposits/{back['id']}/give-back", {"reference": "cash back"}, clinic.owner)
    assert r.status == 200, body
    clinic.insert("payments", invoice_id=set_against, mode="deposit", amount_paise=40000, deposit_id=first["id"],
                  reference=first["number"],
                  collected_by=int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} ORDER BY id LIMIT 1")))
    clinic.run(f"UPDATE invoices SET status = 'paid', paid_at = CURRENT_TIMESTAMP WHERE id = {set_against} RETURNING 1")
    open_bill = stay_bill(clinic, stay, 25000)
    paracetamol, _ = pharmacy(clinic)
    line = issued(clinic, s, paracetamol, 10, "2026-01-15 10:00")
    returned(clinic, s, line, 2, "2026-01-15 10:00", "2026-01-16 09:00")

    f = final(clinic, s)
    owed = 25000 + 1600  # the open bill and the eight tablets left on the pharmacy's bill
    held = 100000 - 40000 + 50000
    assert (f["fromDepositsPaise"], f["paidMoneyPaise"], f["onAccountPaise"], f["givenBackPaise"]) == \
        (40000, 30000, 0, 20000)
    assert f["deposits"] == [first["number"], second["number"], back["number"]]
    assert (f["heldPaise"], f["patientSharePaise"], f["toPayPaise"], f["toRefundPaise"]) == \
        (held, owed, 0, held - owed)
    assert (f["cashTakenPaise"], f["wardIssued"], f["lastReturn"][:16]) == (120000, 1, "2026-01-16T09:00")
    words = printed(clinic, tmp_path, s)
    assert f"Deposits {first['number']}, {second['number']}, {back['number']}" in words, words
    for w in ("Paid", "Deposits held", "Deposit to give back"):
        assert w in words, (w, words)
    assert "To pay" not in words

    # Settled with dues: the dues shown are what is owed now when less; the bill ends with them.
    clinic.run(f"UPDATE admissions SET settled_at = '{utc('2026-01-16 09:30')}', dues_paise = 99999999, "
               f"dues_reason = 'son pays Monday', dues_by = 'Mon' WHERE id = {s} RETURNING 1")
    f = final(clinic, s)
    assert (f["duesPaise"], f["duesReason"], f["duesBy"], f["settledAt"][:16], f["open"]) == \
        (owed, "son pays Monday", "Mon", "2026-01-16T09:30", True)
    assert "Left due · son pays Monday" in printed(clinic, tmp_path, s, "dues.pdf")
    # Nothing owed or held after settling: the bill says so, with what was given back.
    clinic.run(f"UPDATE invoices SET status = 'paid', paid_at = CURRENT_TIMESTAMP WHERE admission_id = {s} RETURNING 1")
    clinic.run(f"UPDATE admissions SET dues_paise = 0, dues_reason = '', dues_by = '' WHERE id = {s} RETURNING 1")
    clinic.run(f"DELETE FROM deposits WHERE id = {second['id']} RETURNING 1")
    clinic.run(f"UPDATE deposits SET amount_paise = 40000 WHERE id = {first['id']} RETURNING 1")
    f = final(clinic, s)
    assert (f["heldPaise"], f["open"], f["duesPaise"]) == (0, False, 0)
    words = printed(clinic, tmp_path, s, "settled.pdf")
    assert "Deposit given back" in words and words.index("Deposit given back") < words.index(
        "Settled — nothing left to pay"), words


def test_the_company_takes_on_its_covered_lines_no_payment_has_touched(clinic):
    beds = ward(clinic, "General", ["G1", "G2"])
    payer = company(clinic, "Tata Motors", 0, covers=("stay",))
    stay = admitted(clinic, beds["G1"], payerId=payer, payerRef="E-1")
    open_bill = stay_bill(clinic, stay, 100)
    night = item(clinic, open_bill, "Bed — 14 Jan", "bed", 150000, "2026-01-14 23:59")
    clinic.insert("stay_charges", admission_id=stay["id"], day="2026-01-14", kind="bed", bed_id=beds["G1"],
                  invoice_item_id=night)
    item(clinic, open_bill, "CBC", "lab", 35000, "2026-01-15 10:00")
    retotal(clinic, open_bill)
    f = final(clinic, stay["id"])
    assert (f["payer"], f["companySharePaise"], f["patientSharePaise"], f["toPayPaise"]) == \
        ("Tata Motors", 150000, 35100, 35100)
    # A bill someone has paid part of is the patient's to finish.
    clinic.insert("payments", invoice_id=open_bill, mode="cash", amount_paise=100, tendered_paise=100,
                  collected_by=int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} ORDER BY id LIMIT 1")))
    assert (final(clinic, stay["id"])["companySharePaise"], final(clinic, stay["id"])["patientSharePaise"]) == \
        (0, 185000)
    # An inactive company takes on nothing.
    other = admitted(clinic, beds["G2"], payerId=payer, payerRef="E-2", patient=clinic.patient("Arun", sex="male"))
    night_bill = stay_bill(clinic, other, 100)
    night = item(clinic, night_bill, "Bed", "bed", 150000, "2026-01-14 23:59")
    clinic.insert("stay_charges", admission_id=other["id"], day="2026-01-14", kind="bed", bed_id=beds["G2"],
                  invoice_item_id=night)
    retotal(clinic, night_bill)
    assert final(clinic, other["id"])["companySharePaise"] == 150000
    clinic.run(f"UPDATE payers SET active = 0 WHERE id = {payer} RETURNING 1")
    assert final(clinic, other["id"])["companySharePaise"] == 0


def test_which_stays_have_a_final_bill(clinic, tmp_path):
    beds = ward(clinic, "General", ["G1", "G2"])
    gone = admitted(clinic, beds["G1"])
    stay_bill(clinic, gone, 100)
    clinic.run(f"UPDATE admissions SET discharged_at = '{utc('2026-01-16 09:30')}' WHERE id = {gone['id']} "
               "RETURNING 1")
    f = final(clinic, gone["id"])
    assert (f["dischargedAt"][:16], f["toPayPaise"]) == ("2026-01-16T09:30", 100)
    cancelled = admitted(clinic, beds["G2"], patient=clinic.patient("Arun", sex="male"))
    clinic.run(f"UPDATE admissions SET cancelled_at = CURRENT_TIMESTAMP WHERE id = {cancelled['id']} RETURNING 1")
    s = gone["id"]
    for path, status, error in [(f"/api/ward/stays/{cancelled['id']}/final", 400, ENDED),
                                (f"/api/print/final/{cancelled['id']}.pdf", 400, ENDED),
                                (f"/api/ward/stays/{s + 1000}/final", 404, GONE),
                                (f"/api/print/final/{s + 1000}.pdf", 404, GONE),
                                ("/api/ward/stays/abc/final", 400, UNIDENTIFIED),
                                ("/api/ward/stays/99999999999999999999/final", 400, UNIDENTIFIED),
                                ("/api/print/final/1x.pdf", 400, UNIDENTIFIED)]:
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (status, {"error": error}), path
    assert pdf(clinic, f"/api/print/final/{s}.pdf?letterhead=abc")[0].status == 200
    _, desk = clinic.person("Desk Asha", {"money.reception": "all"}, role="receptionist")
    _, nurse = clinic.person("Nurse Lata", {"care.ward": "all"}, role="nurse")
    for token, status in [(desk, 200), (nurse, 403)]:
        assert get(clinic.server, f"/api/ward/stays/{s}/final", token)[0].status == status
        assert pdf(clinic, f"/api/print/final/{s}.pdf", token)[0].status == status
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE context = 'Final bill'") == "2"


def test_each_hosted_clinic_reads_only_its_own_final_bills(clinic):
    if not clinic.hosted:
        return
    stay = admitted(clinic, ward(clinic, "General", ["G1"])["G1"])
    stay_bill(clinic, stay, 100)
    b = beta(clinic)
    for r, body in [get(b.server, f"/api/ward/stays/{stay['id']}/final", b.owner),
                    pdf(b, f"/api/print/final/{stay['id']}.pdf")]:
        assert r.status == 404, body
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE clinic_id = {b.clinic_id}") == "0"
    assert final(clinic, stay["id"])["toPayPaise"] == 100
