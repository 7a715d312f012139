"""The billing desk's inpatient list and the stay-total message end to end on both editions, the server's clock at
Friday 16 Jan 2026, 10:00 in Kolkata: the deposit share used and due at the 80 % mark, who is going, in a bed or left
unsettled and in which order, the house's totals, the company's credit shown only when near or over, the stay total
queued to the attendant in its three balance forms and refused when it cannot go, and the hosted edition keeping each
clinic's stays to itself. Stays are admitted over the API and dated back; money is taken over the API where the
desk takes it, and written in where only its amount matters."""
from helpers import Clinic, get, own, post, starting_rows
from stay_bills import ENDED, SITA, UNIDENTIFIED, admitted, company, deposit, doctor, stay_bill, utc, ward
from stay_bills import dated_clinic  # noqa: F401 (the fixture `clinic`)

NO_CONSENT = "this patient has not agreed to WhatsApp messages — phone them instead"
NO_MOBILE = "there is no mobile number on record to message"


def inpatients(clinic, token=None):
    r, body = get(clinic.server, "/api/billing/inpatients", token or clinic.owner)
    assert r.status == 200, body
    return body


def rows(body):
    return {r["admissionId"]: r for key in ("going", "unsettled", "inBeds") for r in body[key]}


def house(clinic, n):
    """A ward of n beds: their ids."""
    beds = ward(clinic, "General", [f"G{i}" for i in range(1, n + 1)])
    return [beds[f"G{i}"] for i in range(1, n + 1)]


def stay_in(clinic, bed, name, **body):
    return admitted(clinic, bed, patient=clinic.patient(name, sex="female", age_years=34), **body)


def paid_in(clinic, bill_id, amount, mode="cash"):
    """A payment of `amount` on the bill, written in as billing records one."""
    clinic.insert("payments", invoice_id=bill_id, mode=mode, amount_paise=amount, tendered_paise=amount,
                  collected_by=int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} ORDER BY id LIMIT 1")))


def left(clinic, stay_id, settled=False):
    clinic.run(f"UPDATE admissions SET discharged_at = '{utc('2026-01-16 09:00')}' WHERE id = {stay_id} RETURNING 1")
    if settled:
        clinic.run(f"UPDATE admissions SET settled_at = '{utc('2026-01-16 09:30')}' WHERE id = {stay_id} RETURNING 1")


def test_the_deposit_share_used_and_due_at_eighty_percent(clinic):
    beds = house(clinic, 7)
    payer = company(clinic, "Tata Motors", 0)
    # (held, charged, paid beyond the charges, deposit asked, company) -> (depositDue, usedPercent)
    cases = [
        ((1000000, 800000, 0, 0, False), (True, 80)),
        ((1000000, 799999, 0, 0, False), (False, 79)),
        ((0, 0, 0, 500000, False), (True, 0)),
        ((0, 1, 0, 0, False), (True, 0)),
        ((0, 0, 0, 0, False), (False, 0)),
        ((0, 900000, 0, 500000, True), (False, 0)),
        ((50000, 10000, 20000, 0, False), (False, -40)),
    ]
    made = []
    for bed, ((held, charged, overpaid, asked, by_company), _) in zip(beds, cases):
        extra = {"payerId": payer, "payerRef": "E-1"} if by_company else {}
        s = stay_in(clinic, bed, "Lakshmi", **extra)
        clinic.run(f"UPDATE admissions SET deposit_asked_paise = {asked} WHERE id = {s['id']} RETURNING 1")
        if held:
            deposit(clinic, s["id"], held, mode="upi")
        if charged:
            b = stay_bill(clinic, s, charged)
            if overpaid:
                paid_in(clinic, b, charged + overpaid, mode="upi")
        made.append(s["id"])
    got = rows(inpatients(clinic))
    for s, ((held, charged, overpaid, asked, by_company), want) in zip(made, cases):
        r = got[s]
        assert (r["depositDue"], r["usedPercent"]) == want, (held, charged, overpaid)
        assert (r["heldPaise"], r["chargedPaise"], r["paidPaise"]) == (held, charged, charged + overpaid if overpaid
                                                                       else 0)
        assert r["balancePaise"] == charged - r["paidPaise"] - held
        assert r["askedPaise"] == (0 if by_company else asked)
        assert ("payer" in r) == by_company


def test_who_is_going_in_a_bed_or_left_unsettled(clinic):
    beds = house(clinic, 9)
    fit_late = stay_in(clinic, beds[0], "Anita")
    fit_early = stay_in(clinic, beds[1], "Bina")
    for s, at in ((fit_late, "2026-01-16 08:00"), (fit_early, "2026-01-15 18:00")):
        clinic.run(f"UPDATE admissions SET fit_at = '{utc(at)}', fit_by = {doctor(clinic)} WHERE id = {s['id']} "
                   "RETURNING 1")
    deposit(clinic, fit_late["id"], 100000, mode="upi")
    stay_bill(clinic, fit_early, 5000)  # nothing held and something unpaid: deposit due, and still counted
    paying = stay_in(clinic, beds[2], "Chitra")
    deposit(clinic, paying["id"], 100000, mode="upi")
    stay_bill(clinic, paying, 50000)  # 50 % used, not due
    void = stay_bill(clinic, paying, 999999)
    clinic.run(f"UPDATE invoices SET status = 'cancelled' WHERE id = {void} RETURNING 1")  # charges nothing
    clinic.run(f"UPDATE admissions SET estimate_paise = 40000 WHERE id = {paying['id']} RETURNING 1")
    due_low = stay_in(clinic, beds[3], "Devi")
    stay_bill(clinic, due_low, 100)  # nothing held: due, 0 % used
    due_high = stay_in(clinic, beds[4], "Esha")
    deposit(clinic, due_high["id"], 100000, mode="upi")
    package_bill = stay_bill(clinic, due_high, 90000)  # 90 % used: due
    knee = clinic.insert("packages", code="KNEE", name="Knee replacement", kind="stay", price_paise=0,
                         included_days=3)
    clinic.insert("invoice_items", invoice_id=package_bill, description="Knee replacement", category="package",
                  qty=1, unit_price_paise=0, amount_paise=0, package_id=knee)
    clinic.run(f"UPDATE admissions SET is_mlc = 1 WHERE id = {due_low['id']} RETURNING 1")

    gone_clean = stay_in(clinic, beds[5], "Farah")  # left with nothing owed or held
    gone_owing = stay_in(clinic, beds[6], "Gita")
    stay_bill(clinic, gone_owing, 7000)
    settled_dues = stay_in(clinic, beds[7], "Hema")
    dues_bill = stay_bill(clinic, settled_dues, 3000)
    clinic.run(f"UPDATE invoices SET status = 'due' WHERE id = {dues_bill} RETURNING 1")
    settled_again = stay_in(clinic, beds[8], "Indu")
    stay_bill(clinic, settled_again, 2000)  # a new bill after settling, still waiting
    for s, settled in ((gone_clean, False), (gone_owing, False), (settled_dues, True), (settled_again, True)):
        left(clinic, s["id"], settled)
    cancelled = stay_in(clinic, beds[5], "Jaya")
    stay_bill(clinic, cancelled, 100)
    clinic.run(f"UPDATE admissions SET cancelled_at = CURRENT_TIMESTAMP WHERE id = {cancelled['id']} RETURNING 1")

    body = inpatients(clinic)
    assert [r["admissionId"] for r in body["going"]] == [fit_early["id"], fit_late["id"]]
    assert [r["admissionId"] for r in body["inBeds"]] == [due_high["id"], due_low["id"], paying["id"]]
    assert [r["admissionId"] for r in body["unsettled"]] == [gone_owing["id"], settled_again["id"]]
    assert [(r["settled"], r["depositDue"]) for r in body["unsettled"]] == [(False, False), (False, False)]
    assert (body["beds"], body["heldPaise"], body["chargedPaise"], body["depositDue"], body["sharePercent"]) == \
        (5, 300000, 5000 + 50000 + 100 + 90000, 3, 80)

    r = rows(body)[fit_early["id"]]
    assert (r["fitAt"][:16], r["fitBy"], r["depositDue"], r["openInvoiceId"] > 0) == ("2026-01-15T18:00", "Dr Rao",
                                                                                      True, True)
    assert (r["number"], r["patientName"], r["ageSex"], r["bed"], r["ward"], r["day"], r["isMlc"]) == \
        (fit_early["number"], "Bina", "34 F", "G2", "General", 3, False)
    assert (r["consultant"], r["attendant"], r["settled"], r["duesPaise"], r["estimatePaise"]) == \
        ("Dr Rao", "Sita, wife", False, 0, 0)
    for key in ("payer", "package", "company"):
        assert key not in r, key
    assert "openInvoiceId" not in rows(body)[fit_late["id"]] and "fitAt" not in rows(body)[paying["id"]]
    assert (rows(body)[due_high["id"]]["package"], rows(body)[due_low["id"]]["isMlc"]) == ("Knee replacement", True)
    assert [(r["chargedPaise"], r["estimatePaise"], r["farOverEstimate"]) for r in body["inBeds"]][2] == \
        (50000, 40000, True)


def test_a_company_first_in_the_ward_shows_its_credit_only_when_near_or_over(clinic):
    beds = house(clinic, 3)
    near = company(clinic, "Bharat Forge", 100000)
    far = company(clinic, "Infosys", 10000000)
    stays = {}
    for bed, payer, amount in ((beds[0], near, 95000), (beds[1], far, 95000)):
        s = stay_in(clinic, bed, "Kamala", payerId=payer, payerRef="E-1")
        b = stay_bill(clinic, s, 100)
        clinic.run(f"UPDATE invoice_items SET category = 'lab', amount_paise = {amount}, unit_price_paise = {amount} "
                   f"WHERE invoice_id = {b} RETURNING 1")
        stays[payer] = s["id"]
    own_pay = stay_in(clinic, beds[2], "Latha")
    body = inpatients(clinic)
    assert [r["admissionId"] for r in body["inBeds"]] == [own_pay["id"], stays[near], stays[far]]
    got = rows(body)
    assert got[stays[near]]["company"] == {"payer": "Bharat Forge", "limitPaise": 100000, "usedPaise": 0,
                                           "stayPaise": 95000, "near": True, "over": False}
    assert "company" not in got[stays[far]] and got[stays[far]]["payer"] == "Infosys"


def test_an_empty_house_answers_empty_lists_and_the_share_setting(clinic):
    r, body = post(clinic.server, "/api/settings/stay", {"depositDuePercent": 70, "casualty": "carry",
                                                         "visitItemId": 0, "dayCareItemId": 0, "depositGst": "none"},
                   clinic.owner)
    assert r.status == 200, body
    raw = get(clinic.server, "/api/billing/inpatients", clinic.owner)
    assert raw[1] == {"going": [], "unsettled": [], "inBeds": [], "beds": 0, "heldPaise": 0, "chargedPaise": 0,
                      "depositDue": 0, "sharePercent": 70}
    _, desk = clinic.person("Desk Asha", {"money.reception": "all"}, role="receptionist")
    _, nurse = clinic.person("Nurse Lata", {"care.ward": "all"}, role="nurse")
    assert get(clinic.server, "/api/billing/inpatients", desk)[0].status == 200
    assert get(clinic.server, "/api/billing/inpatients", nurse)[0].status == 403


def consent(clinic, patient_id):
    r, body = post(clinic.server, f"/api/patients/{patient_id}/whatsapp-consent", {"agree": True}, clinic.owner)
    assert r.status == 200, body


def total(clinic, stay_id, token=None):
    return post(clinic.server, f"/api/ward/stays/{stay_id}/total", None, token or clinic.owner)


def callback(clinic, phone):
    """The phone the messages give for questions."""
    r, body = get(clinic.server, "/api/messages/settings", clinic.owner)
    assert r.status == 200, body
    r, body = post(clinic.server, "/api/messages/settings", {**body["settings"], "callbackPhone": phone}, clinic.owner)
    assert r.status == 200, body


def test_the_stay_total_goes_to_the_attendant_in_its_three_balance_forms(clinic):
    beds = house(clinic, 3)
    callback(clinic, "9845000000")
    cases = [(120000, 50000, "₹700.00 left to pay"), (50000, 50000, "nothing left to pay"),
             (20000, 50000, "₹300.00 of the deposits unused")]
    for bed, (charged, held, balance) in zip(beds, cases):
        s = stay_in(clinic, bed, "Radha Devi")
        consent(clinic, s["patientId"])
        stay_bill(clinic, s, charged)
        deposit(clinic, s["id"], held, mode="upi")
        r, sent = total(clinic, s["id"])
        assert r.status == 200, sent
        assert sent["mode"] == "link" and sent["link"].startswith("https://wa.me/919800000000?text="), sent
        phone, kind, ref, text, status = clinic.run(
            f"SELECT phone || '|' || kind || '|' || ref_id || '|' || body || '|' || status FROM messages "
            f"WHERE id = {sent['id']}").split("|")
        assert (phone, kind, int(ref), status) == ("9800000000", "stay_total", s["id"], "queued")
        assert text.startswith("Hello Sita, this is ") and text.endswith("Call 9845000000 with any questions.") and \
            f"Radha's stay ({s['number']}) so far: charged ₹{charged // 100:,}.00, deposits ₹{held // 100:,}.00, " \
            f"{balance}." in text, text
    # Asked again, another message is queued.
    r, again = total(clinic, s["id"])
    assert r.status == 200 and again["id"] != sent["id"]


def test_a_stay_total_that_cannot_go_is_refused(clinic):
    beds = house(clinic, 4)
    unagreed = stay_in(clinic, beds[0], "Uma")
    no_mobile = stay_in(clinic, beds[1], "Vani", attendant={**SITA, "phone": "0442345678"})
    consent(clinic, no_mobile["patientId"])
    gone = stay_in(clinic, beds[2], "Wahida")
    consent(clinic, gone["patientId"])
    left(clinic, gone["id"])
    cancelled = stay_in(clinic, beds[3], "Yamuna")
    consent(clinic, cancelled["patientId"])
    clinic.run(f"UPDATE admissions SET cancelled_at = CURRENT_TIMESTAMP WHERE id = {cancelled['id']} RETURNING 1")
    for stay_id, status, error in [(unagreed["id"], 409, NO_CONSENT), (no_mobile["id"], 409, NO_MOBILE),
                                   (gone["id"], 400, ENDED), (cancelled["id"], 400, ENDED),
                                   (cancelled["id"] + 1000, 400, ENDED), ("abc", 400, UNIDENTIFIED),
                                   ("99999999999999999999", 400, UNIDENTIFIED)]:
        r, body = total(clinic, stay_id)
        assert (r.status, body) == (status, {"error": error}), stay_id
    assert clinic.run("SELECT COUNT(*) FROM messages WHERE kind = 'stay_total'") == "0"
    _, nurse = clinic.person("Nurse Lata", {"care.ward": "all"}, role="nurse")
    assert total(clinic, unagreed["id"], nurse)[0].status == 403


def test_each_hosted_clinic_lists_only_its_own_stays(clinic):
    if not clinic.hosted:
        return
    stay = stay_in(clinic, house(clinic, 1)[0], "Zarina")
    consent(clinic, stay["patientId"])
    stay_bill(clinic, stay, 100)
    b_id, _, b_token = clinic.hosted.clinic_with_owner("Beta Clinic", "beta@example.in")
    clinic.hosted.sql(starting_rows(b_id))
    b = Clinic(clinic.server, b_token, clinic.hosted.sql, clinic.hosted, b_id)
    assert inpatients(b) == {"going": [], "unsettled": [], "inBeds": [], "beds": 0, "heldPaise": 0,
                             "chargedPaise": 0, "depositDue": 0, "sharePercent": 80}
    r, body = total(b, stay["id"])
    assert (r.status, body) == (400, {"error": ENDED})
    assert [r["admissionId"] for r in inpatients(clinic)["inBeds"]] == [stay["id"]]
