"""Settling a stay end to end on both editions, the server's clock at Friday 16 Jan 2026, 10:00 in Kolkata: the
deposits set against the bills oldest first and what is left given back by voucher, the balance paid now under
the cash ceiling, dues with their reason, the discount on the stay's own bill with its approver, the company's
share put on its account with the rest moved to a bill of the patient's, the live events after the commit, the
printed final bill's endings, everything left as it was when a settlement fails, two desks settling one stay at
once, and the hosted edition keeping each clinic's stays to itself."""
from helpers import Listener, get, post, together
from stay_bills import GONE, admitted, beta, company, deposit, final, item, printed, stay_bill, ward
from stay_bills import dated_clinic  # noqa: F401 (the fixture `clinic`)

NOTHING = "there is nothing left to settle on this stay"
OVER = "what is paid now cannot be more than the balance"
MODE = "the balance is paid by cash, UPI or card"
DUES = "say why the rest is left due, and when it is promised"
UNREADABLE = "That settlement could not be read."
WRONG_PIN = "That PIN or password is not right for the person approving."
PART_PAID = "that discount is above your limit: the stay's bill is already part paid"
OVER_BILL = "that discount is above your limit: more than the bill"
NO_REASON = "a discount needs a reason"
NOT_ACCOUNT = ("Your roles do not settle bills on a company account. Someone who can approves it here, with their "
               "own PIN.")
APPROVER_NOT_ACCOUNT = "That person's roles do not settle bills on a company account."
CEILING = ("cash for one stay must stay under ₹2,00,000 (section 269ST of the Income Tax Act) — ₹0.00 has already "
           "been taken in cash; take this by UPI or card")


def settle(clinic, stay_id, body, token=None):
    return post(clinic.server, f"/api/ward/stays/{stay_id}/settle", body, token or clinic.owner)


def settled(clinic, stay_id, body, token=None):
    r, answer = settle(clinic, stay_id, body, token)
    assert r.status == 200, answer
    return answer


def secret(clinic):
    """What a person made by `clinic.person` approves with."""
    return "a long password" if clinic.hosted else "1234"


def rows(clinic, sql):
    """Every row of a one-column query, as text."""
    n = int(clinic.run(f"SELECT COUNT(*) FROM ({sql}) t"))
    return [clinic.run(f"{sql} LIMIT 1 OFFSET {i}") for i in range(n)]


def status(clinic, bill):
    return clinic.run(f"SELECT status FROM invoices WHERE id = {bill}")


def payments(clinic, stay_id):
    """The stay's payments as "bill mode amount deposit", in the order they were written."""
    return rows(clinic, "SELECT p.invoice_id || ' ' || p.mode || ' ' || p.amount_paise || ' ' || "
                        "COALESCE(p.deposit_id, 0) FROM payments p JOIN invoices i ON i.id = p.invoice_id "
                        f"WHERE i.admission_id = {stay_id} ORDER BY p.id")


def vouchers(clinic, stay_id):
    return rows(clinic, "SELECT d.id || ' ' || d.number || ' ' || d.amount_paise || ' ' || d.refund_of || ' ' || "
                        f"d.mode FROM deposits d WHERE d.admission_id = {stay_id} AND d.kind = 'refund' ORDER BY d.id")


def last_event(clinic, stay_id):
    return clinic.run(f"SELECT text FROM stay_events WHERE admission_id = {stay_id} AND kind = 'settled' "
                      "ORDER BY id DESC LIMIT 1")


def money(clinic, stay_id):
    """Everything a settlement writes for the stay, to see that a refused one wrote none of it."""
    s = stay_id
    return [clinic.run(q) for q in (
        f"SELECT COUNT(*) || ' ' || COALESCE(SUM(total_paise), 0) || ' ' || COALESCE(SUM(discount_paise), 0) "
        f"FROM invoices WHERE admission_id = {s}",
        f"SELECT COUNT(*) FROM invoices WHERE admission_id = {s} AND status = 'pending_payment'",
        f"SELECT COUNT(*) FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
        f"WHERE i.admission_id = {s} AND l.discount_paise > 0",
        f"SELECT COUNT(*) || ' ' || COALESCE(SUM(p.amount_paise), 0) FROM payments p "
        f"JOIN invoices i ON i.id = p.invoice_id WHERE i.admission_id = {s}",
        f"SELECT COUNT(*) FROM discounts d JOIN invoices i ON i.id = d.invoice_id WHERE i.admission_id = {s}",
        f"SELECT COUNT(*) FROM deposits WHERE admission_id = {s}",
        f"SELECT CASE WHEN settled_at IS NULL THEN 'never' ELSE 'settled' END || ' ' || dues_paise FROM admissions "
        f"WHERE id = {s}",
        f"SELECT COUNT(*) FROM stay_events WHERE admission_id = {s}")]


def test_deposits_meet_the_bills_oldest_first_and_what_is_left_goes_back(clinic, tmp_path):
    beds = ward(clinic, "General", ["G1", "G2"])
    stay = admitted(clinic, beds["G1"])
    s = stay["id"]
    bill = stay_bill(clinic, stay, 150000)
    d1, d2 = deposit(clinic, s, 100000), deposit(clinic, s, 100000, mode="upi")
    feed = Listener(clinic.server, clinic.owner)
    try:
        answer = settled(clinic, s, {"payingPaise": 0})
        events = [(e["topic"], e["payload"]) for e in feed.of("settled", 2)]
        assert events == [("billing", {"admissionId": s}), ("ward", {"id": s})], events
    finally:
        feed.close()
    assert payments(clinic, s) == [f"{bill} deposit 100000 {d1['id']}", f"{bill} deposit 50000 {d2['id']}"]
    assert vouchers(clinic, s) == [f"{answer['vouchers'][0]} DV-2026-0001 50000 {d2['id']} upi"], answer
    assert len(answer["vouchers"]) == 1 and status(clinic, bill) == "paid"
    f = answer["bill"]
    assert (f["open"], f["givenBackPaise"], f["fromDepositsPaise"], f["heldPaise"], f["duesPaise"]) == \
        (False, 50000, 150000, 0, 0), f
    assert f["settledAt"].startswith("2026-01-16T10:0"), f
    assert last_event(clinic, s) == ("Final bill settled · ₹1,500.00 from deposits · ₹500.00 of DR-2026-0002 given "
                                     "back as DV-2026-0001")
    view = get(clinic.server, f"/api/ward/stays/{s}", clinic.owner)[1]
    assert (view["bill"]["settled"], view["bill"]["owedPaise"], view["bill"]["heldPaise"]) == (True, 0, 0), view
    words = printed(clinic, tmp_path, s)
    assert "Deposit given back ₹500.00" in words, words
    assert words.index("Deposit given back") < words.index("Settled — nothing left to pay"), words
    assert "To pay" not in words and "Left due" not in words

    r, body = settle(clinic, s, {"payingPaise": 0})
    assert (r.status, body) == (400, {"error": NOTHING})

    # Two bills and two deposits: the first bill from D1, the second from what D1 left, then D2.
    other = admitted(clinic, beds["G2"], patient=clinic.patient("Arun", sex="male"))
    o = other["id"]
    first, second = stay_bill(clinic, other, 60000), stay_bill(clinic, other, 80000)
    e1, e2 = deposit(clinic, o, 100000), deposit(clinic, o, 100000)
    answer = settled(clinic, o, {})
    assert payments(clinic, o) == [f"{first} deposit 60000 {e1['id']}", f"{second} deposit 40000 {e1['id']}",
                                   f"{second} deposit 40000 {e2['id']}"]
    assert [v.split()[1:] for v in vouchers(clinic, o)] == [["DV-2026-0002", "60000", str(e2["id"]), "cash"]]
    assert (status(clinic, first), status(clinic, second), len(answer["vouchers"])) == ("paid", "paid", 1)
    # A later charge on a settled stay is settled again, the balance paid with nothing given back.
    late = stay_bill(clinic, other, 2500)
    answer = settled(clinic, o, {"payingPaise": 2500, "mode": "upi", "reference": " UTR9 "})
    assert answer["vouchers"] == [] and status(clinic, late) == "paid"
    assert clinic.run(f"SELECT reference || ' ' || tendered_paise FROM payments WHERE invoice_id = {late}") == \
        "UTR9 2500"
    assert last_event(clinic, o) == "Final bill settled · ₹25.00 UPI"


def test_a_settlement_that_is_refused_changes_nothing(clinic, tmp_path):
    beds = ward(clinic, "General", ["G1", "G2", "G3", "G4"])
    stay = admitted(clinic, beds["G1"])
    s = stay["id"]
    bill = stay_bill(clinic, stay, 150000)
    deposit(clinic, s, 100000)
    desk, desk_token = clinic.person("Desk Asha", {"money.reception": "all"}, role="receptionist")
    mehta, _ = clinic.person("Dr Mehta", {"money.discount": "all", "money.approve": "all", "money.account": "all"})
    before = money(clinic, s)
    balance = 50000
    cases = [
        ("one paisa short without a reason", {"payingPaise": balance - 1, "mode": "cash"}, 400, DUES),
        ("a reason of blanks", {"payingPaise": 0, "duesReason": "   "}, 400, DUES),
        ("more than the balance", {"payingPaise": balance + 1, "mode": "cash"}, 400, OVER),
        ("by cheque", {"payingPaise": balance, "mode": "cheque"}, 400, MODE),
        ("no mode", {"payingPaise": balance}, 400, MODE),
        ("a flat discount above the bill", {"invoiceDiscountPaise": 150001, "discountReason": "kind"}, 400, OVER_BILL),
        ("a percentage above the bill", {"discountPercent": 101, "discountReason": "kind"}, 400, OVER_BILL),
        ("a discount without a reason", {"invoiceDiscountPaise": 100, "payingPaise": balance - 100, "mode": "cash"},
         400, NO_REASON),
        ("a wrong approver's PIN", {"approverId": mehta, "approverSecret": "9999", "payingPaise": balance,
                                    "mode": "cash"}, 403, WRONG_PIN),
        ("an unreadable body", "{", 400, UNREADABLE),
        ("not an object", "[1]", 400, UNREADABLE),
        ("a word for an amount", '{"payingPaise": "all of it"}', 400, UNREADABLE),
        ("on account without the right", {"onAccount": True}, 403, NOT_ACCOUNT),
    ]
    for name, body, code, error in cases:
        r, answer = settle(clinic, s, body, desk_token)
        assert (r.status, answer) == (code, {"error": error}), name
        assert money(clinic, s) == before, name
    for path in ("abc", "99999999999999999999"):
        assert settle(clinic, path, {})[1] == {"error": "That stay could not be identified."}
    assert settle(clinic, s + 1000, {})[1] == {"error": GONE}

    # A voucher that cannot be written: nothing of the settlement is kept and nobody hears of it.
    if clinic.hosted:
        clinic.run("CREATE FUNCTION no_voucher() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION "
                   "'no voucher'; END$$; CREATE TRIGGER no_voucher BEFORE INSERT ON deposits FOR EACH ROW "
                   "WHEN (NEW.kind = 'refund') EXECUTE FUNCTION no_voucher()")
    else:
        clinic.run("CREATE TRIGGER no_voucher BEFORE INSERT ON deposits WHEN NEW.kind = 'refund' "
                   "BEGIN SELECT RAISE(ABORT, 'no voucher'); END")
    lavish = admitted(clinic, beds["G2"], patient=clinic.patient("Arun", sex="male"))
    stay_bill(clinic, lavish, 100)
    deposit(clinic, lavish["id"], 500)
    kept = money(clinic, lavish["id"])
    feed = Listener(clinic.server, clinic.owner)
    try:
        r, answer = settle(clinic, lavish["id"], {})
        assert r.status == 500, answer
        assert [e for e in feed.settle() if e["kind"] == "settled"] == []
    finally:
        feed.close()
    assert money(clinic, lavish["id"]) == kept
    clinic.run("DROP TRIGGER no_voucher" + (" ON deposits" if clinic.hosted else ""))

    # Nothing owed: even one paisa paid is refused, rather than taken against nothing.
    met = admitted(clinic, beds["G3"], patient=clinic.patient("Gopal", sex="male"))
    stay_bill(clinic, met, 100)
    deposit(clinic, met["id"], 100)
    kept = money(clinic, met["id"])
    r, answer = settle(clinic, met["id"], {"payingPaise": 1, "mode": "cash"})
    assert (r.status, answer) == (400, {"error": OVER})
    assert money(clinic, met["id"]) == kept
    assert settled(clinic, met["id"], {})["vouchers"] == []

    # The stay's own bill already part paid takes no discount.
    part = admitted(clinic, beds["G4"], patient=clinic.patient("Mohan", sex="male"))
    own = stay_bill(clinic, part, 100000)
    clinic.insert("payments", invoice_id=own, mode="upi", amount_paise=100, tendered_paise=100, collected_by=desk)
    kept = money(clinic, part["id"])
    r, answer = settle(clinic, part["id"], {"invoiceDiscountPaise": 100, "discountReason": "kind",
                                            "payingPaise": 99800, "mode": "upi"})
    assert (r.status, answer) == (400, {"error": PART_PAID})
    assert money(clinic, part["id"]) == kept


def test_what_is_paid_now_what_is_left_due_and_the_discount(clinic, tmp_path):
    beds = ward(clinic, "General", ["G1", "G2", "G3"])
    stay = admitted(clinic, beds["G1"])
    s = stay["id"]
    bill = stay_bill(clinic, stay, 150000)
    deposit(clinic, s, 100000)
    answer = settled(clinic, s, {"payingPaise": 49999, "mode": "cash", "duesReason": " son pays Monday ",
                                 "duesBy": " Mon 19 Jan "})
    assert status(clinic, bill) == "due"
    f = answer["bill"]
    assert (f["duesPaise"], f["duesReason"], f["duesBy"], f["open"]) == (1, "son pays Monday", "Mon 19 Jan", False)
    assert last_event(clinic, s) == ("Final bill settled · ₹1,000.00 from deposits · ₹499.99 cash · ₹0.01 left due · "
                                     "son pays Monday")
    assert get(clinic.server, f"/api/ward/stays/{s}", clinic.owner)[1]["bill"]["owedPaise"] == 1
    assert "Left due · son pays Monday ₹0.01" in printed(clinic, tmp_path, s)
    # The last paisa paid later: no dues, and no reason needed.
    answer = settled(clinic, s, {"payingPaise": 1, "mode": "card"})
    assert (status(clinic, bill), answer["bill"]["duesPaise"], "duesReason" in answer["bill"]) == ("paid", 0, False)

    # Cash reaches the ceiling even when the deposits came by card; a paisa under it is taken.
    rich = admitted(clinic, beds["G2"], patient=clinic.patient("Arun", sex="male"))
    stay_bill(clinic, rich, 25000000)
    deposit(clinic, rich["id"], 100, mode="card")
    r, body = settle(clinic, rich["id"], {"payingPaise": 20000000, "mode": "cash", "duesReason": "insurer"})
    assert (r.status, body) == (400, {"error": CEILING})
    answer = settled(clinic, rich["id"], {"payingPaise": 19999999, "mode": "cash", "duesReason": "insurer"})
    assert (answer["bill"]["cashTakenPaise"], answer["bill"]["duesPaise"]) == (19999999, 4999901)

    # A discount on the stay's own bill, approved by someone who may, spread over its lines; on account with no
    # company on the stay puts nothing on any account.
    mehta, _ = clinic.person("Dr Mehta", {"money.discount": "all", "money.approve": "all", "money.account": "all"})
    clinic.run(f"UPDATE staff SET discount_cap_percent = 20, can_approve_discount = 1 WHERE id = {mehta} RETURNING 1")
    _, desk = clinic.person("Desk Asha", {"money.reception": "all"}, role="receptionist")
    kind = admitted(clinic, beds["G3"], patient=clinic.patient("Gopal", sex="male"))
    own = stay_bill(clinic, kind, 100000)
    item(clinic, own, "CBC", "lab", 50000, "2026-01-15 10:00")
    clinic.run(f"UPDATE invoices SET subtotal_paise = 150000, total_paise = 150000 WHERE id = {own} RETURNING 1")
    answer = settled(clinic, kind["id"], {"discountPercent": 10, "discountReason": "staff family",
                                          "approverId": mehta, "approverSecret": secret(clinic), "onAccount": True,
                                          "payingPaise": 135000, "mode": "upi"}, desk)
    assert answer["bill"]["discounts"] == [{"reason": "staff family", "by": "Dr Mehta", "amountPaise": 15000}]
    assert clinic.run(f"SELECT total_paise || ' ' || discount_paise || ' ' || status FROM invoices WHERE id = {own}") \
        == "135000 15000 paid"
    assert clinic.run(f"SELECT COUNT(*) FROM invoice_items WHERE invoice_id = {own} AND discount_paise > 0") == "2"
    assert payments(clinic, kind["id"]) == [f"{own} upi 135000 0"]
    assert last_event(clinic, kind["id"]) == "Final bill settled · discount ₹150.00 · ₹1,350.00 UPI"


def test_the_company_takes_what_it_covers_and_the_patient_the_rest(clinic, tmp_path):
    bed_item = clinic.insert("rate_items", code="BEDDAY", name="General bed", category="bed", rate_paise=150000)
    beds = ward(clinic, "General", ["G1"], bedItemId=bed_item)
    payer = company(clinic, "Tata Motors", 0, covers=("stay",))
    stay = admitted(clinic, beds["G1"], at="2026-01-15 09:00", payerId=payer, payerRef="E-1")
    s = stay["id"]
    r, body = post(clinic.server, f"/api/ward/stays/{s}/charges", {"lines": [{"rateItemId": clinic.ids["LAB-CBC"]}]},
                   clinic.owner)
    assert r.status == 200, body
    meals = stay_bill(clinic, stay, 5000, description="Attendant's meals")  # a bill the company covers none of
    deposit(clinic, s, 20000)
    r, body = post(clinic.server, f"/api/ward/stays/{s}/discharge", {"kind": "against_advice", "note": "family"},
                   clinic.owner)
    assert r.status == 200, body
    bill, other = [int(b) for b in rows(clinic, f"SELECT id FROM invoices WHERE admission_id = {s} ORDER BY id")]
    assert other == meals
    beds_total = int(clinic.run(f"SELECT SUM(amount_paise) FROM invoice_items WHERE invoice_id = {bill} "
                                "AND category = 'bed'"))
    assert beds_total > 0 and final(clinic, s)["companySharePaise"] == beds_total

    clerk, clerk_token = clinic.person("Desk Asha", {"money.reception": "all"}, role="receptionist")
    lata, _ = clinic.person("Desk Lata", {"money.reception": "all"}, role="receptionist")
    kept = money(clinic, s)
    body = {"onAccount": True, "payingPaise": 20000, "mode": "upi", "payerSlip": "SL-7"}
    for extra, error in [({}, NOT_ACCOUNT), ({"approverId": lata, "approverSecret": secret(clinic)},
                                             APPROVER_NOT_ACCOUNT)]:
        r, answer = settle(clinic, s, {**body, **extra}, clerk_token)
        assert (r.status, answer) == (403, {"error": error}), extra
    assert money(clinic, s) == kept
    boss, _ = clinic.person("Mr Iyer", {"money.account": "all"}, role="receptionist")
    answer = settled(clinic, s, {**body, "approverId": boss, "approverSecret": secret(clinic)}, clerk_token)

    # The bed-days stay on the bill, paid on the company's account; the lab test and the meals move to a new bill
    # of the patient's, met by the deposit and the balance; the meals' bill, left empty, is cancelled.
    assert rows(clinic, f"SELECT category FROM invoice_items WHERE invoice_id = {bill} ORDER BY id") == \
        ["bed"] * len(rows(clinic, f"SELECT id FROM invoice_items WHERE invoice_id = {bill}"))
    assert clinic.run(f"SELECT status || ' ' || total_paise || ' ' || payer_id || ' ' || payer_ref || ' ' || "
                      f"payer_slip || ' ' || account_month FROM invoices WHERE id = {bill}") == \
        f"paid {beds_total} {payer} E-1 SL-7 2026-01"
    assert status(clinic, meals) == "cancelled"
    (patients,) = [int(b) for b in rows(clinic, f"SELECT id FROM invoices WHERE admission_id = {s} "
                                                f"AND id NOT IN ({bill}, {meals})")]
    assert clinic.run(f"SELECT status || ' ' || total_paise || ' ' || till || ' ' || created_by || ' ' || visit_id "
                      f"FROM invoices WHERE id = {patients}") == f"paid 40000 reception {clerk} {stay['visitId']}"
    assert rows(clinic, f"SELECT description FROM invoice_items WHERE invoice_id = {patients} ORDER BY id") == \
        ["CBC — Complete Blood Count", "Attendant's meals"]
    depo = clinic.run(f"SELECT id FROM deposits WHERE admission_id = {s} AND kind = 'deposit'")
    assert payments(clinic, s) == [f"{bill} account {beds_total} 0", f"{patients} deposit 20000 {depo}",
                                   f"{patients} upi 20000 0"]
    assert last_event(clinic, s) == (f"Final bill settled · ₹{beds_total // 100:,}.00 on account · ₹200.00 from "
                                     "deposits · ₹200.00 UPI")
    f = answer["bill"]
    assert (f["onAccountPaise"], f["companySharePaise"], f["open"]) == (beds_total, 0, False), f
    r, month = get(clinic.server, f"/api/accounts/{payer}/2026-01", clinic.owner)
    assert r.status == 200, month
    assert [(b["invoiceId"], b["employeeId"], b["slip"]) for b in month["statement"]["bills"]] == [(bill, "E-1",
                                                                                                   "SL-7")]
    assert "On account · Tata Motors" in printed(clinic, tmp_path, s)


def test_two_desks_settling_one_stay_at_once(clinic):
    beds = ward(clinic, "General", ["G1"])
    stay = admitted(clinic, beds["G1"])
    s = stay["id"]
    stay_bill(clinic, stay, 150000)
    d1, d2 = deposit(clinic, s, 100000), deposit(clinic, s, 100000)
    answers = together(2, lambda i: settle(clinic, s, {"payingPaise": 0}))
    assert sorted(r.status for r, _ in answers) == [200, 400], answers
    assert [b for r, b in answers if r.status == 400] == [{"error": NOTHING}]
    for d in (d1, d2):
        used = clinic.run(f"SELECT COALESCE(SUM(amount_paise), 0) FROM payments WHERE deposit_id = {d['id']}")
        back = clinic.run(f"SELECT COALESCE(SUM(amount_paise), 0) FROM deposits WHERE refund_of = {d['id']}")
        assert int(used) + int(back) == 100000, d
    assert len(vouchers(clinic, s)) == 1


def test_each_hosted_clinic_settles_only_its_own_stays(clinic):
    if not clinic.hosted:
        return
    stay = admitted(clinic, ward(clinic, "General", ["G1"])["G1"])
    stay_bill(clinic, stay, 100)
    b = beta(clinic)
    kept = money(clinic, stay["id"])
    r, body = settle(b, stay["id"], {"payingPaise": 100, "mode": "cash"})
    assert (r.status, body) == (404, {"error": GONE})
    assert money(clinic, stay["id"]) == kept
    assert settled(clinic, stay["id"], {"payingPaise": 100, "mode": "cash"})["bill"]["open"] is False
