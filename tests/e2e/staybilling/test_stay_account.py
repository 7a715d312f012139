"""A stay's running account end to end on both editions, the server's clock at Friday 16 Jan 2026, 10:00 in
Kolkata: the lines grouped day by day (casualty first, a night under its own day, the bed of each day, today so
far), where each line came from, the pharmacy's issues with the ward's returns added back or rebuilt, the money
(balance, estimate marks, whether more deposit is due, the company's monthly credit), the next bed-day, the
interim bill as printed, and the hosted edition keeping each clinic's accounts to itself. Stays are admitted
over the API and dated back; lines whose moment matters are dated in the database."""
from helpers import get, own, pdf, post, saved, text
from stay_bills import (GONE, UNIDENTIFIED, admitted, beta, bill, company, doctor, issued, item, pharmacy, returned,
                        stay_bill, utc, ward)
from stay_bills import dated_clinic  # noqa: F401 (the fixture `clinic`)

INTERIM_NOTE = ("Medicines the ward did not use are returned to the pharmacy and taken off before the final bill. "
                "Bed-days are counted by the nursing home's rule, printed on the admission form.")


def account(clinic, stay_id, token=None):
    r, body = get(clinic.server, f"/api/ward/stays/{stay_id}/account", token or clinic.owner)
    assert r.status == 200, body
    return body


def act(clinic, stay_id, action, body):
    r, answer = post(clinic.server, f"/api/ward/stays/{stay_id}/{action}", body, clinic.owner)
    assert r.status == 200, answer
    return answer


def shape(days):
    return [(d["day"], d["label"], d["where"], [l["description"] for l in d["lines"]], d["totalPaise"]) for d in days]


def test_days_put_casualty_first_a_night_under_its_own_day_and_the_bed_of_each_day(clinic):
    general = ward(clinic, "General", ["G1", "G2"])
    icu = ward(clinic, "ICU", ["I1"])
    patient = clinic.patient("Ravi", sex="male")
    came_from = clinic.visit(patient, "2026-01-14")
    casualty = bill(clinic, patient, came_from, 5000, "Casualty dressing", at="2026-01-14 08:00")
    stay = admitted(clinic, general["G1"], patient=patient)
    s = stay["id"]
    # The casualty bill carried onto the stay at admission.
    clinic.run(f"UPDATE admissions SET from_visit_id = {came_from} WHERE id = {s} RETURNING 1")
    clinic.run(f"UPDATE invoices SET admission_id = {s} WHERE id = {casualty} RETURNING 1")
    ward_bill = stay_bill(clinic, stay, 20000, at="2026-01-14 12:00")
    night = item(clinic, ward_bill, "General bed — night of 14 Jan", "bed", 150000, "2026-01-15 00:30",
                 gst_paise=7500)
    clinic.insert("stay_charges", admission_id=s, day="2026-01-14", kind="bed", bed_id=general["G1"],
                  invoice_item_id=night)
    item(clinic, casualty, "Casualty review", "lab", 30000, "2026-01-15 08:00")
    item(clinic, ward_bill, "ECG", "procedure", 40000, "2026-01-15 11:00", gst_paise=500)
    act(clinic, s, "move", {"bedId": icu["I1"], "at": "2026-01-15 20:00", "why": "breathless"})
    item(clinic, ward_bill, "Oxygen", "consumable", 10000, "2026-01-16 09:00")

    a = account(clinic, s)
    assert shape(a["days"]) == [
        ("2026-01-14", "Wed 14 Jan", "before the bed — casualty", ["Casualty dressing"], 5000),
        ("2026-01-14", "Wed 14 Jan", "in G1", ["Dressing", "General bed — night of 14 Jan"], 170000),
        ("2026-01-15", "Thu 15 Jan", "before the bed — casualty", ["Casualty review"], 30000),
        ("2026-01-15", "Thu 15 Jan", "in I1", ["ECG"], 40000),
        ("2026-01-16", "Fri 16 Jan", "in I1 · so far", ["Oxygen"], 10000),
    ]
    lines = {l["description"]: l for d in a["days"] for l in d["lines"]}
    assert (lines["General bed — night of 14 Jan"]["from"], lines["General bed — night of 14 Jan"]["gstPaise"],
            lines["General bed — night of 14 Jan"]["itemId"]) == ("by itself", 7500, night)
    assert "gstPaise" not in lines["ECG"] and "returned" not in lines["ECG"]
    assert lines["Casualty review"]["from"] == "casualty"
    assert [(b["id"], b["casualty"]) for b in a["bills"]] == [(casualty, True), (ward_bill, False)]
    assert (a["open"], a["nextBedDay"]) == (True, "Tonight's bed-day posts at 12 AM.")

    # After discharge the same day is no longer "so far", and no bed-day is coming.
    clinic.run(f"UPDATE admissions SET discharged_at = '{utc('2026-01-16 09:30')}' WHERE id = {s} RETURNING 1")
    a = account(clinic, s)
    assert a["days"][-1]["where"] == "in I1" and a["open"] is False and "nextBedDay" not in a

    # A stay whose bed history cannot be found lies "in the ward".
    lost = admitted(clinic, general["G2"], at="2026-01-15 09:00", patient=clinic.patient("Arun", sex="male"))
    stay_bill(clinic, lost, 100, at="2026-01-15 10:00")
    clinic.run(f"DELETE FROM stay_beds WHERE admission_id = {lost['id']} RETURNING 1")
    assert shape(account(clinic, lost["id"])["days"]) == [("2026-01-15", "Thu 15 Jan", "in the ward", ["Dressing"],
                                                           100)]


def test_each_line_says_where_it_came_from(clinic):
    beds = ward(clinic, "General", ["G1"])
    patient = clinic.patient("Ravi", sex="male")
    came_from = clinic.visit(patient, "2026-01-14")
    casualty = bill(clinic, patient, came_from, 100, "Casualty lab", at="2026-01-14 08:00")
    clinic.run(f"UPDATE invoice_items SET category = 'lab' WHERE invoice_id = {casualty} RETURNING 1")
    stay = admitted(clinic, beds["G1"], patient=patient)
    s = stay["id"]
    clinic.run(f"UPDATE admissions SET from_visit_id = {came_from} WHERE id = {s} RETURNING 1")
    clinic.run(f"UPDATE invoices SET admission_id = {s} WHERE id = {casualty} RETURNING 1")
    paracetamol, _ = pharmacy(clinic)
    issued(clinic, s, paracetamol, 2, "2026-01-15 09:00")
    custom = stay_bill(clinic, stay, 100, description="Attendant's meals", at="2026-01-15 09:00")
    nurse_item = clinic.insert("rate_items", code="NURSEDRESS", name="Dressing by nurse", category="procedure",
                               routes_to="nurse", rate_paise=100)
    cases = [
        ("Visit — Dr Rao", "consultation", {"doctor_id": doctor(clinic)}, "visit"),
        ("Dressing by nurse", "procedure", {"rate_item_id": nurse_item}, "nurse"),
        ("Knee package", "package", {}, "the package"),
        ("Extra bed", "bed", {}, "beds"),
        ("CBC", "lab", {}, "lab"),
        ("Ondansetron", "medicine", {}, "pharmacy"),
        ("Gloves", "consumable", {}, "pharmacy"),
        ("Resuscitation", "emergency", {}, "emergency"),
        ("Suturing", "procedure", {}, "procedure"),
        ("Consultation", "consultation", {}, "consultation"),
        ("Registration", "registration", {}, "registration"),
        ("Ambulance", "transport", {}, "other"),
    ]
    for description, category, columns, _ in cases:
        item(clinic, custom, description, category, 100, "2026-01-15 10:00", gst_paise=5, **columns)
    lines = {l["description"]: l for d in account(clinic, s)["days"] for l in d["lines"]}
    want = {description: source for description, _, _, source in cases}
    want.update({"Casualty lab": "casualty", "Attendant's meals": "other"})
    issue = next(d for d in lines if d.startswith("Paracetamol"))
    want[issue] = "pharmacy, to the ward"
    assert {d: l["from"] for d, l in lines.items()} == want
    # GST shows only on the lines a bed-day posting wrote.
    assert [d for d, l in lines.items() if "gstPaise" in l] == []


def test_returns_are_added_back_to_their_issue_or_rebuild_it(clinic):
    beds = ward(clinic, "General", ["G1"])
    stay = admitted(clinic, beds["G1"])
    s = stay["id"]
    paracetamol, cetirizine = pharmacy(clinic)
    partly = issued(clinic, s, paracetamol, 10, "2026-01-15 10:00")
    whole = issued(clinic, s, cetirizine, 5, "2026-01-15 10:00")
    returned(clinic, s, partly, 4, "2026-01-15 10:00", "2026-01-16 09:00")
    returned(clinic, s, whole, 5, "2026-01-15 10:00", "2026-01-16 09:00")
    assert clinic.run(f"SELECT COUNT(*) FROM invoice_items WHERE id = {whole}") == "0"
    para = clinic.run(f"SELECT description FROM ward_returns WHERE invoice_item_id = {partly}")
    ceti = clinic.run(f"SELECT description FROM ward_returns WHERE invoice_item_id IS NULL")

    a = account(clinic, s)
    got = [(d["day"], [(l.get("itemId"), l["description"], l["from"], l["qty"], l["amountPaise"], l.get("returned"))
                       for l in d["lines"]], d["totalPaise"]) for d in a["days"]]
    assert got == [
        ("2026-01-15", [(partly, para, "pharmacy, to the ward", 10, 2000, None),
                        (None, ceti, "pharmacy, to the ward", 5, 1000, None)], 3000),
        ("2026-01-16", [(None, f"Returned unused: {para} × 4", "pharmacy, from the ward", 4, -800, True),
                        (None, f"Returned unused: {ceti} × 5", "pharmacy, from the ward", 5, -1000, True)], -1800),
    ]
    # What the bills charge is what the days net to.
    assert a["chargedPaise"] == 1200


def test_the_money_of_a_stay(clinic):
    beds = ward(clinic, "General", ["G1", "G2", "G3", "G4"])
    # Deposit due: nothing held, asked or charged, then a paisa; then a deposit held at 80 %.
    due = admitted(clinic, beds["G1"])
    a = account(clinic, due["id"])
    assert (a["depositDue"], a["balancePaise"], a["askedPaise"], a["days"], a["bills"]) == (False, 0, 0, [], [])
    assert "payer" not in a and "company" not in a
    stay_bill(clinic, due, 1)
    assert account(clinic, due["id"])["depositDue"] is True
    r, deposit = post(clinic.server, "/api/deposits", {"admissionId": due["id"], "amountPaise": 1000000,
                                                       "mode": "upi"}, clinic.owner)
    assert r.status == 200, deposit
    steps = [(0, False, -999999), (799998, False, -200001), (1, True, -200000)]
    for amount, want, balance in steps:
        if amount:
            stay_bill(clinic, due, amount)
        a = account(clinic, due["id"])
        assert (a["depositDue"], a["heldPaise"], a["balancePaise"]) == (want, 1000000, balance), amount

    # Paid and applied: a bill paid in cash, another with part of the deposit set against it.
    cash = stay_bill(clinic, due, 50000)
    r, body = post(clinic.server, f"/api/billing/invoices/{cash}/pay", {"mode": "cash", "tenderedPaise": 50000},
                   clinic.owner)
    assert r.status == 200, body
    applied = stay_bill(clinic, due, 30000)
    clinic.insert("payments", invoice_id=applied, mode="deposit", amount_paise=30000, deposit_id=deposit["id"],
                  collected_by=int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} ORDER BY id LIMIT 1")))
    a = account(clinic, due["id"])
    assert (a["chargedPaise"], a["paidPaise"], a["appliedPaise"], a["heldPaise"], a["balancePaise"]) == \
        (880000, 50000, 30000, 970000, -170000)
    bills = {b["id"]: (b["status"], b["totalPaise"], b["paidPaise"]) for b in a["bills"]}
    assert (bills[cash], bills[applied][1:]) == (("paid", 50000, 50000), (30000, 30000))

    # The estimate: not over at it, over a paisa above, far over only above 120 %.
    est = admitted(clinic, beds["G2"], patient=clinic.patient("Arun", sex="male"))
    act(clinic, est["id"], "estimate", {"estimatePaise": 100000, "note": "Appendix, three days"})
    for amount, over, far in [(100000, False, False), (1, True, False), (19999, True, False), (1, True, True)]:
        stay_bill(clinic, est, amount)
        a = account(clinic, est["id"])
        assert (a["overEstimate"], a["farOverEstimate"], a["estimatePaise"], a["estimateNote"]) == \
            (over, far, 100000, "Appendix, three days"), amount
    act(clinic, est["id"], "estimate", {"estimatePaise": 0, "note": ""})
    a = account(clinic, est["id"])
    assert (a["overEstimate"], a["farOverEstimate"], "estimateNote" in a) == (False, False, False)


def test_a_company_never_owes_a_deposit_and_its_credit_is_near_or_over(clinic):
    beds = ward(clinic, "General", ["G1", "G2"], depositPaise=500000)
    free = company(clinic, "Tata Motors", 0)
    stay = admitted(clinic, beds["G1"], payerId=free, payerRef="E-1")
    stay_bill(clinic, stay, 100000)
    a = account(clinic, stay["id"])
    assert (a["payer"], a["askedPaise"], a["depositDue"], "company" in a) == ("Tata Motors", 0, False, False)

    limited = company(clinic, "Bharat Forge", 1000000)
    stay = admitted(clinic, beds["G2"], payerId=limited, payerRef="E-2", patient=clinic.patient("Arun", sex="male"))
    open_bill = stay_bill(clinic, stay, 100)
    item(clinic, open_bill, "CBC", "lab", 400000, "2026-01-15 10:00")
    item(clinic, open_bill, "Ceftriaxone", "medicine", 50000, "2026-01-15 10:00")  # no company pays for medicines
    # This month's paid bills on the company's account count as used; last month's do not.
    for month, amount in (("2026-01", 500000), ("2025-12", 300000)):
        other = bill(clinic, clinic.patient("Meena"), None, amount)
        clinic.run(f"UPDATE invoices SET status = 'paid', paid_at = CURRENT_TIMESTAMP, payer_id = {limited}, "
                   f"account_month = '{month}' WHERE id = {other} RETURNING 1")
    a = account(clinic, stay["id"])
    assert a["company"] == {"payer": "Bharat Forge", "limitPaise": 1000000, "usedPaise": 500000,
                            "stayPaise": 400000, "near": True, "over": False}
    assert a["depositDue"] is False
    item(clinic, open_bill, "LFT", "lab", 100001, "2026-01-15 10:00")
    c = account(clinic, stay["id"])["company"]
    assert (c["stayPaise"], c["near"], c["over"]) == (500001, False, True)


def test_the_next_bed_day_by_the_full_day_count(clinic):
    beds = ward(clinic, "General", ["G1"])
    r, body = post(clinic.server, "/api/settings/wards", {"bedDay": "24h", "dayCareHours": 6, "registeredBeds": 0},
                   clinic.owner)
    assert r.status == 200, body
    stay = admitted(clinic, beds["G1"], at="2026-01-14 19:30")
    assert account(clinic, stay["id"])["nextBedDay"] == "The next bed-day posts at 7:30 PM, Fri 16 Jan."
    clinic.run(f"UPDATE admissions SET admitted_at = '{utc('2026-01-13 10:00')}' WHERE id = {stay['id']} RETURNING 1")
    assert account(clinic, stay["id"])["nextBedDay"] == "The next bed-day posts at 10:00 AM, Sat 17 Jan."


def test_the_interim_bill(clinic, tmp_path):
    beds = ward(clinic, "General", ["G1"])
    stay = admitted(clinic, beds["G1"])
    s = stay["id"]
    paracetamol, _ = pharmacy(clinic)
    partly = issued(clinic, s, paracetamol, 10, "2026-01-15 10:00")
    returned(clinic, s, partly, 4, "2026-01-15 10:00", "2026-01-16 09:00")
    dressing = stay_bill(clinic, stay, 100, at="2026-01-14 12:00")
    item(clinic, dressing, "Nebulisation", "procedure", 30000, "2026-01-14 13:00", qty=3)
    para = clinic.run(f"SELECT description FROM ward_returns WHERE invoice_item_id = {partly}")

    assert pdf(clinic, f"/api/print/interim/{s}.pdf?letterhead=99999999999999999999")[0].status == 200
    r, body = pdf(clinic, f"/api/print/interim/{s}.pdf?letterhead=abc")
    assert r.status == 200 and body[:4] == b"%PDF", body[:200]
    assert r.getheader("Content-Type") == "application/pdf"
    assert f'INTERIM-BILL-{stay["number"]}.pdf' in r.getheader("Content-Disposition")
    printed = " ".join(text(saved(tmp_path, "interim.pdf", body)).split())
    for words in ["INTERIM BILL", stay["number"], "PROVISIONAL", "Ravi", "the patient", "Nebulisation × 3",
                  f"{para} × 10", f"Returned unused: {para} × 4", "Wed 14 Jan", "Charged so far", "Deposits held",
                  "Balance to pay", " ".join(INTERIM_NOTE.split()[:8])]:
        assert words in printed, (words, printed)
    assert "Paid" not in printed and "Dressing ×" not in printed

    # A deposit past the charges is owed back; a payment shows as paid.
    r, _ = post(clinic.server, "/api/deposits", {"admissionId": s, "amountPaise": 10000000, "mode": "upi"},
                clinic.owner)
    assert r.status == 200
    r, body = post(clinic.server, f"/api/billing/invoices/{dressing}/pay", {"mode": "upi"}, clinic.owner)
    assert r.status == 200, body
    r, body = pdf(clinic, f"/api/print/interim/{s}.pdf")
    assert r.status == 200, body
    printed = " ".join(text(saved(tmp_path, "again.pdf", body)).split())
    assert "Deposit unused, to give back" in printed and "Balance to pay" not in printed and "Paid" in printed
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {stay['patientId']} "
                      "AND action = 'print' AND context = 'Interim bill'") == "3"

    for path, status, error in [(f"/api/print/interim/abc.pdf", 400, UNIDENTIFIED),
                                (f"/api/print/interim/{s + 1000}.pdf", 404, GONE),
                                ("/api/print/interim/99999999999999999999.pdf", 400, UNIDENTIFIED),
                                ("/api/ward/stays/abc/account", 400, UNIDENTIFIED),
                                ("/api/ward/stays/-1/account", 404, GONE),
                                ("/api/ward/stays/99999999999999999999/account", 400, UNIDENTIFIED),
                                (f"/api/ward/stays/{s + 1000}/account", 404, GONE)]:
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (status, {"error": error}), path
    _, nurse = clinic.person("Nurse Lata", {"care.ward": "all"}, role="nurse")
    _, desk = clinic.person("Desk Asha", {"money.reception": "all"}, role="receptionist")
    _, other = clinic.person("Dr Sen", {"care.patients": "all"})
    for token, status in [(nurse, 200), (desk, 200), (other, 403)]:
        assert get(clinic.server, f"/api/ward/stays/{s}/account", token)[0].status == status
        assert pdf(clinic, f"/api/print/interim/{s}.pdf", token)[0].status == status
    clinic.run(f"DELETE FROM letterheads WHERE {own(clinic)} RETURNING id")
    r, body = get(clinic.server, f"/api/print/interim/{s}.pdf", clinic.owner)
    assert r.status == 404, body


def test_each_hosted_clinic_reads_only_its_own_accounts(clinic):
    if not clinic.hosted:
        return
    stay = admitted(clinic, ward(clinic, "General", ["G1"])["G1"])
    stay_bill(clinic, stay, 100)
    b = beta(clinic)
    for r, body in [get(b.server, f"/api/ward/stays/{stay['id']}/account", b.owner),
                    pdf(b, f"/api/print/interim/{stay['id']}.pdf")]:
        assert r.status == 404, body
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE clinic_id = {b.clinic_id}") == "0"


def test_a_failed_read_answers_the_fixed_sentence_and_an_unreadable_admission_time_prints_empty(clinic, tmp_path):
    if clinic.hosted:
        return  # PostgreSQL keeps neither a missing table under the server nor a time that does not read
    stay = admitted(clinic, ward(clinic, "General", ["G1"])["G1"])
    stay_bill(clinic, stay, 100, at="2026-01-15 10:00")
    clinic.run("ALTER TABLE ward_returns RENAME TO ward_returns_away")
    for path in (f"/api/ward/stays/{stay['id']}/account", f"/api/print/interim/{stay['id']}.pdf"):
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (500, {"error": "Something went wrong on the server. Try again."}), path
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE context = 'Interim bill'") == "0"
    clinic.run("ALTER TABLE ward_returns_away RENAME TO ward_returns")

    r, body = pdf(clinic, f"/api/print/interim/{stay['id']}.pdf")
    assert r.status == 200 and "14 Jan 2026, 9:00 AM" in text(saved(tmp_path, "dated.pdf", body))
    clinic.run(f"UPDATE admissions SET admitted_at = 'soon' WHERE id = {stay['id']} RETURNING 1")
    r, body = pdf(clinic, f"/api/print/interim/{stay['id']}.pdf")
    assert r.status == 200, body
    printed = text(saved(tmp_path, "undated.pdf", body))
    assert "14 Jan 2026" not in printed and "soon" not in printed and "Dressing" in printed
