"""Company accounts end to end on both editions: saving a company (a table of what is cleaned and what is
refused), the lists and who may read them, bills put on account inside the desk's payment (what the company
covers, the till, an inactive company, the month's credit, two payments at once), monthly statements, receipts
with tax deducted at source and the month settled once, the sent mark and the statement on its letterhead,
the wards' admission seeing the companies, and the hosted edition keeping each clinic's companies to itself."""
import datetime
import threading
import zoneinfo

from helpers import get, own, post
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)

SHAPE = "a company account needs a name and at least one thing it pays for"
COVER = "only what the company agreed to pay for goes on its account — bill the rest separately"
CREDIT = "this would take the company past its credit for the month — the patient pays at the desk"
RECEIPT = "a payment needs an amount, how it came and the date it arrived"
GONE = "That record no longer exists."


def this_month():
    return datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Kolkata")).strftime("%Y-%m")


def last_month():
    first = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Kolkata")).date().replace(day=1)
    return (first - datetime.timedelta(days=1)).strftime("%Y-%m")


def save(clinic, body, token=None):
    return post(clinic.server, "/api/accounts", body, token or clinic.owner)


def company(clinic, name="Bharat Forge", covers=("consultation", "lab"), limit=0, active=True):
    r, payer = save(clinic, {"name": name, "covers": list(covers), "creditLimitPaise": limit, "active": active})
    assert r.status == 200, payer
    return payer


def bill(clinic, *lines, till="reception"):
    """A bill of the rate-card lines given as (code, price in paise) for a new patient: its id."""
    for code, price in lines:
        clinic.run(f"UPDATE rate_items SET rate_paise = {price} WHERE {own(clinic)} AND code = '{code}'")
    patient = clinic.patient("Meena")
    r, body = post(clinic.server, "/api/billing/invoices",
                   {"patientId": patient, "till": till, "lines": [{"rateItemId": clinic.ids[c]} for c, _ in lines]},
                   clinic.owner)
    assert r.status == 200, body
    return body["id"]


def on_account(clinic, bill_id, payer_id, **extra):
    return post(clinic.server, f"/api/billing/invoices/{bill_id}/pay",
                {"mode": "account", "payerId": payer_id, **extra}, clinic.owner)


def receipt(clinic, payer_id, month, body):
    return post(clinic.server, f"/api/accounts/{payer_id}/{month}/receipt", body, clinic.owner)


def paid_receipt(amount, tds=0, mode="neft", on="2026-10-12", **extra):
    return {"amountPaise": amount, "tdsPaise": tds, "mode": mode, "receivedOn": on, **extra}


def months(clinic, payer_id):
    r, body = get(clinic.server, f"/api/accounts/{payer_id}", clinic.owner)
    assert r.status == 200, body
    return body["statements"]


def statement(clinic, payer_id, month):
    r, body = get(clinic.server, f"/api/accounts/{payer_id}/{month}", clinic.owner)
    assert r.status == 200, body
    return body["statement"]


def at_once(n, call):
    """The answers of n calls started at the same moment."""
    answers, start = [None] * n, threading.Barrier(n)

    def one(i):
        start.wait()
        answers[i] = call(i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def test_saving_a_company_cleans_what_was_sent_and_refuses_what_cannot_be_kept(clinic):
    r, saved = save(clinic, {"name": " Bharat Forge ", "covers": [" lab", "stay", "pharmacy"],
                             "gstin": " 29abcde1234f1z5 ", "phone": "+91 98450-12345", "place": " Pune ",
                             "creditLimitPaise": 500000})
    assert r.status == 200, saved
    assert (saved["name"], saved["covers"], saved["gstin"], saved["phone"], saved["place"], saved["active"]) == \
        ("Bharat Forge", ["lab", "stay"], "29ABCDE1234F1Z5", "9845012345", "Pune", False)
    assert clinic.run(f"SELECT covers FROM payers WHERE id = {saved['id']}") == "lab,stay"

    refused = [{"name": "Tata", "covers": ["pharmacy"]}, {"name": "  ", "covers": ["lab"]},
               {"name": "Tata", "covers": ["lab"], "creditLimitPaise": -1}]
    for body in refused:
        r, answer = save(clinic, body)
        assert (r.status, answer) == (400, {"error": SHAPE}), body
    assert clinic.run("SELECT COUNT(*) FROM payers") == "1"

    r, changed = save(clinic, {**saved, "name": "Bharat Forge Ltd", "active": True, "covers": ["consultation"]})
    assert r.status == 200 and (changed["id"], changed["name"], changed["active"], changed["covers"]) == \
        (saved["id"], "Bharat Forge Ltd", True, ["consultation"]), changed
    r, body = save(clinic, {**saved, "id": 999999})
    assert (r.status, body) == (404, {"error": GONE})
    for r, body in [get(clinic.server, "/api/accounts/bharat", clinic.owner),
                    get(clinic.server, "/api/accounts/x/2026-01", clinic.owner),
                    post(clinic.server, "/api/accounts/x/2026-01/sent", None, clinic.owner)]:
        assert (r.status, body) == (400, {"error": "That account could not be identified."})
    r, body = save(clinic, "[")
    assert (r.status, body) == (400, {"error": "That account could not be read."})
    r, body = save(clinic, {"name": "Tata", "covers": "lab"})
    assert (r.status, body) == (400, {"error": "That account could not be read."})
    r, body = save(clinic, {"name": "T" * 100000, "covers": ["lab"]})
    assert r.status == 400 and "name" in body["error"], body
    assert clinic.run("SELECT COUNT(*) FROM payers") == "1"


def test_lists_put_active_companies_first_and_each_list_keeps_to_its_permission(clinic):
    for path in ("/api/accounts", "/api/payers"):
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (200, {"payers": []}), path
    zenith = company(clinic, "Zenith Mills")
    company(clinic, "Acme Steel", active=False)
    bharat = company(clinic, "Bharat Forge")
    r, body = get(clinic.server, "/api/accounts", clinic.owner)
    assert [p["name"] for p in body["payers"]] == ["Bharat Forge", "Zenith Mills"]
    r, body = get(clinic.server, "/api/accounts?all=1", clinic.owner)
    assert [p["name"] for p in body["payers"]] == ["Bharat Forge", "Zenith Mills", "Acme Steel"]

    # Used this month counts the month's bills on account; outstanding all of them less what came in.
    first = bill(clinic, ("REG", 30000), ("LAB-BSF", 8000))
    assert on_account(clinic, first, bharat["id"])[0].status == 200
    clinic.run(f"UPDATE invoices SET account_month = '{last_month()}' WHERE id = {first}")
    second = bill(clinic, ("REG", 20000))
    assert on_account(clinic, second, bharat["id"])[0].status == 200
    bill(clinic, ("LAB-BSF", 9999))  # not paid: on no account
    assert receipt(clinic, bharat["id"], last_month(), paid_receipt(30000, 1000))[0].status == 200
    r, body = get(clinic.server, "/api/payers", clinic.owner)
    got = {p["name"]: (p["usedThisMonthPaise"], p["outstandingPaise"]) for p in body["payers"]}
    assert got == {"Bharat Forge": (20000, 38000 + 20000 - 31000), "Zenith Mills": (0, 0)}
    assert zenith["usedThisMonthPaise"] == 0

    _, desk = clinic.person("Kiran", {"money.reception": "all"}, role="receptionist")
    _, accountant = clinic.person("Anand", {"clinic.accounts": "all"}, role="receptionist")
    assert get(clinic.server, "/api/payers", desk)[0].status == 200
    assert get(clinic.server, "/api/accounts", desk)[0].status == 403
    assert get(clinic.server, f"/api/accounts/{bharat['id']}", desk)[0].status == 403
    assert save(clinic, {"name": "Tata", "covers": ["lab"]}, desk)[0].status == 403
    assert get(clinic.server, "/api/accounts", accountant)[0].status == 200
    assert get(clinic.server, "/api/payers", accountant)[0].status == 403


def test_a_bill_goes_on_account_only_for_what_the_company_covers(clinic):
    bharat = company(clinic)
    clinic.insert("rate_items", code="BED-GEN", name="General bed", category="bed", rate_paise=150000)
    clinic.ids["BED-GEN"] = int(clinic.run(f"SELECT id FROM rate_items WHERE {own(clinic)} AND code = 'BED-GEN'"))

    ok = bill(clinic, ("REG", 30000), ("LAB-BSF", 8000))
    r, paid = on_account(clinic, ok, bharat["id"], payerRef=" E-1042 ", payerSlip=" S/77 ")
    assert r.status == 200 and paid["status"] == "paid", paid
    assert clinic.run(f"SELECT COUNT(*) || '/' || MIN(mode) || '/' || SUM(amount_paise) FROM payments "
                      f"WHERE invoice_id = {ok}") == "1/account/38000"
    assert clinic.run(f"SELECT payer_id || '|' || payer_ref || '|' || payer_slip || '|' || account_month "
                      f"FROM invoices WHERE id = {ok}") == f"{bharat['id']}|E-1042|S/77|{this_month()}"

    inactive = company(clinic, "Old Mills", active=False)
    refused = [
        ("a consumable", bill(clinic, ("REG", 30000), ("CON-GLV", 22000)), bharat["id"], COVER),
        ("a bed without the cover stay", bill(clinic, ("BED-GEN", 150000)), bharat["id"], COVER),
        ("the pharmacy till", bill(clinic, ("CON-GLV", 22000), till="pharmacy"), bharat["id"],
         "only reception settles a bill on account"),
        ("an inactive company", bill(clinic, ("LAB-BSF", 8000)), inactive["id"],
         "choose a company the clinic has an account with"),
        ("no company", bill(clinic, ("LAB-BSF", 8000)), 0, "choose a company the clinic has an account with"),
        ("an unknown company", bill(clinic, ("LAB-BSF", 8000)), 999999,
         "choose a company the clinic has an account with"),
    ]
    for name, bill_id, payer, sentence in refused:
        r, body = on_account(clinic, bill_id, payer)
        assert (r.status, body) == (400, {"error": sentence}), name
        assert clinic.run(f"SELECT status || '/' || (SELECT COUNT(*) FROM payments WHERE invoice_id = {bill_id}) "
                          f"|| '/' || COALESCE(payer_id, 0) FROM invoices WHERE id = {bill_id}") == \
            "pending_payment/0/0", name


def test_the_months_credit_is_reached_exactly_and_never_passed(clinic):
    bharat = company(clinic, limit=1000000)
    assert on_account(clinic, bill(clinic, ("LAB-BSF", 900000)), bharat["id"])[0].status == 200
    over = bill(clinic, ("LAB-BSF", 100001))
    r, body = on_account(clinic, over, bharat["id"])
    assert (r.status, body) == (400, {"error": CREDIT})
    assert on_account(clinic, bill(clinic, ("LAB-BSF", 100000)), bharat["id"])[0].status == 200
    # Full now, but a company without a limit is never tested.
    assert on_account(clinic, bill(clinic, ("LAB-BSF", 1)), bharat["id"])[0].status == 400
    open_ended = company(clinic, "Zenith Mills")
    assert on_account(clinic, bill(clinic, ("LAB-BSF", 50000000)), open_ended["id"])[0].status == 200


def test_two_payments_at_once_never_pass_the_credit_together(clinic):
    bharat = company(clinic, limit=100000)
    bills = [bill(clinic, ("LAB-BSF", 60000)), bill(clinic, ("LAB-BSF", 60000))]
    answers = at_once(2, lambda i: on_account(clinic, bills[i], bharat["id"]))
    assert sorted(r.status for r, _ in answers) == [200, 400], answers
    assert [b for r, b in answers if r.status == 400] == [{"error": CREDIT}]
    assert clinic.run(f"SELECT COUNT(*) FROM invoices WHERE payer_id = {bharat['id']} AND status = 'paid'") == "1"
    assert clinic.run("SELECT COUNT(*) FROM payments WHERE mode = 'account'") == "1"


def test_statements_of_the_months_with_their_bills_receipts_and_dates(clinic):
    bharat = company(clinic, covers=("stay", "lab", "consultation"))
    clinic.insert("rate_items", code="BED-GEN", name="General bed", category="bed", rate_paise=150000)
    clinic.ids["BED-GEN"] = int(clinic.run(f"SELECT id FROM rate_items WHERE {own(clinic)} AND code = 'BED-GEN'"))
    stay = bill(clinic, ("LAB-BSF", 50000), ("BED-GEN", 150000))
    assert on_account(clinic, stay, bharat["id"], payerRef="E-7")[0].status == 200
    visit = bill(clinic, ("REG", 300000))
    assert on_account(clinic, visit, bharat["id"])[0].status == 200
    clinic.run(f"UPDATE invoices SET account_month = '{last_month()}' WHERE payer_id = {bharat['id']}")
    now = bill(clinic, ("LAB-BSF", 70000))
    assert on_account(clinic, now, bharat["id"])[0].status == 200

    # The current month is open whatever it owes.
    current = statement(clinic, bharat["id"], this_month())
    assert (current["status"], current["balancePaise"], current["count"]) == ("open", 70000, 1)

    last = statement(clinic, bharat["id"], last_month())
    assert (last["status"], last["totalPaise"], last["count"]) == ("due", 500000, 2)
    first = last["bills"][0]
    assert (first["invoiceId"], first["services"], first["employeeId"], first["patient"], first["amountPaise"]) == \
        (stay, "Beds and nursing · Lab tests", "E-7", "Meena", 200000)
    assert last["bills"][1]["services"] == "Consultation"
    today = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Kolkata"))
    assert first["date"] == f"{today.day} {today.strftime('%b')}"

    r, after = receipt(clinic, bharat["id"], last_month(), paid_receipt(450000, 50000, mode=" NEFT ",
                                                                         reference=" UTR 991 "))
    assert r.status == 200, after
    assert (after["status"], after["balancePaise"], after["receivedPaise"], after["tdsPaise"]) == ("paid", 0, 450000,
                                                                                                  50000)
    assert after["receipts"][0]["mode"] == "neft" and after["receipts"][0]["reference"] == "UTR 991"
    assert after["receipts"][0]["by"] == clinic.run(f"SELECT name FROM staff WHERE {own(clinic)} AND role = 'owner' "
                                                    f"ORDER BY id LIMIT 1")
    settled = after["settledAt"]
    assert settled == f"{today.day} {today.strftime('%b')} {today.year}"
    # A bill that lands in the settled month later leaves the mark where it was.
    late = bill(clinic, ("LAB-BSF", 1000))
    assert on_account(clinic, late, bharat["id"])[0].status == 200
    clinic.run(f"UPDATE invoices SET account_month = '{last_month()}' WHERE id = {late}")
    clinic.run(f"UPDATE account_months SET settled_at = '2020-01-02 03:04:05' WHERE payer_id = {bharat['id']}")
    again = statement(clinic, bharat["id"], last_month())
    assert (again["status"], again["settledAt"]) == ("due", "2 Jan 2020")
    r, body = receipt(clinic, bharat["id"], last_month(), paid_receipt(1000))
    assert r.status == 200 and body["settledAt"] == "2 Jan 2020", body

    # A month with only a receipt, listed among the months newest first, without bills.
    assert receipt(clinic, bharat["id"], "2025-11", paid_receipt(0, 10000))[0].status == 200
    listed = months(clinic, bharat["id"])
    assert [s["month"] for s in listed] == sorted({this_month(), last_month(), "2025-11"}, reverse=True)
    only = listed[-1]
    assert (only["totalPaise"], only["balancePaise"], only["bills"], only["count"]) == (0, -10000, None, 0)

    for month, label, due in [("2026-01", "January 2026", "28 Feb 2026"), ("2024-01", "January 2024", "29 Feb 2024"),
                              ("2025-12", "December 2025", "31 Jan 2026")]:
        s = statement(clinic, bharat["id"], month)
        assert (s["label"], s["dueBy"], s["bills"], s["receipts"]) == (label, due, [], []), month
    for path in (f"/api/accounts/{bharat['id']}/2026-13", f"/api/accounts/{bharat['id']}/2026-1",
                 f"/api/accounts/{bharat['id']}/26-01-01", "/api/accounts/999999/2026-01", "/api/accounts/999999"):
        r, body = get(clinic.server, path, clinic.owner)
        assert (r.status, body) == (404, {"error": GONE}), path


def test_receipts_need_an_amount_a_mode_and_a_date(clinic):
    bharat = company(clinic)
    month = last_month()
    cases = [
        (paid_receipt(0, 10000), 200, None),
        (paid_receipt(0, 0), 400, RECEIPT),
        (paid_receipt(100, mode="dd"), 400, RECEIPT),
        (paid_receipt(100, mode=""), 400, RECEIPT),
        (paid_receipt(100, on="12/10/2026"), 400, RECEIPT),
        (paid_receipt(100, on="2026-02-30"), 400, RECEIPT),
        (paid_receipt(-1, 200), 400, RECEIPT),
        (paid_receipt(9223372036854775807, 1), 400, None),  # past what an amount may be: the decoder says so
        (paid_receipt(500, mode=" Cheque ", by="Someone else"), 200, None),
    ]
    for body, status, error in cases:
        r, answer = receipt(clinic, bharat["id"], month, body)
        assert r.status == status, (body, answer)
        if error:
            assert answer == {"error": error}, body
    assert clinic.run(f"SELECT COUNT(*) || '/' || MAX(mode) FROM account_receipts WHERE payer_id = {bharat['id']}") \
        == "2/neft"
    assert clinic.run("SELECT mode FROM account_receipts ORDER BY id DESC LIMIT 1") == "cheque"
    owner = clinic.run(f"SELECT name FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1")
    assert [r["by"] for r in statement(clinic, bharat["id"], month)["receipts"]] == [owner, owner]
    for path, body in [(f"/api/accounts/x/{month}/receipt", paid_receipt(100)),
                       (f"/api/accounts/{bharat['id']}/{month}/receipt", "["),
                       (f"/api/accounts/{bharat['id']}/{month}/receipt", {"amountPaise": "lots"})]:
        r, answer = post(clinic.server, path, body, clinic.owner)
        assert (r.status, answer) == (400, {"error": "That payment could not be read."}), path
    for path in (f"/api/accounts/{bharat['id']}/2026-13/receipt", f"/api/accounts/999999/{month}/receipt"):
        r, answer = post(clinic.server, path, paid_receipt(100), clinic.owner)
        assert (r.status, answer) == (404, {"error": GONE}), path
    assert clinic.run("SELECT COUNT(*) FROM account_receipts") == "2"


def test_two_first_receipts_of_a_month_at_once_make_one_month(clinic):
    bharat = company(clinic)
    answers = at_once(4, lambda i: receipt(clinic, bharat["id"], "2025-06", paid_receipt(100 + i)))
    assert [r.status for r, _ in answers] == [200] * 4, answers
    assert clinic.run(f"SELECT COUNT(*) FROM account_months WHERE payer_id = {bharat['id']}") == "1"
    assert clinic.run(f"SELECT COUNT(*) FROM account_receipts WHERE payer_id = {bharat['id']}") == "4"


def test_two_receipts_at_once_that_together_clear_the_month_settle_it(clinic):
    bharat = company(clinic)
    paid = bill(clinic, ("LAB-BSF", 20000))
    assert on_account(clinic, paid, bharat["id"])[0].status == 200
    clinic.run(f"UPDATE invoices SET account_month = '2025-06' WHERE id = {paid}")
    # Sent first, so that the month's row is there before either receipt.
    assert post(clinic.server, f"/api/accounts/{bharat['id']}/2025-06/sent", None, clinic.owner)[0].status == 200
    answers = at_once(4, lambda i: receipt(clinic, bharat["id"], "2025-06", paid_receipt(5000)))
    assert [r.status for r, _ in answers] == [200] * 4, answers
    s = statement(clinic, bharat["id"], "2025-06")
    assert (s["status"], s["balancePaise"]) == ("paid", 0) and s.get("settledAt"), s


def test_the_sent_mark_and_the_statement_on_its_letterhead(clinic):
    bharat = company(clinic)
    month = last_month()
    sent = f"/api/accounts/{bharat['id']}/{month}/sent"
    r, body = post(clinic.server, sent, None, clinic.owner)
    assert (r.status, body) == (200, {"ok": True})
    clinic.run(f"UPDATE account_months SET sent_at = '2020-01-02 03:04:05' WHERE payer_id = {bharat['id']}")
    assert statement(clinic, bharat["id"], month)["sentAt"] == "2 Jan"
    assert post(clinic.server, sent, None, clinic.owner)[0].status == 200
    today = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Kolkata"))
    assert statement(clinic, bharat["id"], month)["sentAt"] == f"{today.day} {today.strftime('%b')}"
    assert "sentAt" not in statement(clinic, bharat["id"], "2025-01")
    for path in (f"/api/accounts/{bharat['id']}/2026-13/sent", f"/api/accounts/999999/{month}/sent"):
        r, body = post(clinic.server, path, None, clinic.owner)
        assert (r.status, body) == (404, {"error": GONE}), path
    assert clinic.run("SELECT COUNT(*) FROM account_months") == "1"

    r, doc = get(clinic.server, f"/api/accounts/{bharat['id']}/{month}?letterhead=abc", clinic.owner)
    assert r.status == 200, doc
    assert list(doc) == ["statement", "letterhead", "creditLine"]
    assert doc["statement"]["payer"]["name"] == "Bharat Forge" and doc["letterhead"]["name"] and doc["creditLine"]
    clinic.run(f"DELETE FROM letterheads WHERE {own(clinic)}")
    r, body = get(clinic.server, f"/api/accounts/{bharat['id']}/{month}", clinic.owner)
    assert (r.status, body) == (404, {"error": GONE})


def test_the_admission_sees_the_clinics_companies(clinic):
    r, ward = post(clinic.server, "/api/wards", {"name": "General", "beds": [{"label": "G1"}, {"label": "G2"}]},
                   clinic.owner)
    assert r.status == 200, ward
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    active = company(clinic, covers=("stay",))
    inactive = company(clinic, "Old Mills", active=False)
    attendant = {"name": "Sita", "relation": "Wife", "phone": "9800000000"}

    def admit(bed, payer):
        body = {"patientId": clinic.patient("Ravi", sex="male"), "consultantId": doctor, "bedId": bed,
                "attendant": attendant, "payerId": payer, "payerRef": " E-9 ", "confirm": True}
        return post(clinic.server, "/api/ward/admit", body, clinic.owner)

    r, body = admit(ward["beds"][0]["id"], inactive["id"])
    assert (r.status, body) == (400, {"error": "that company account is not active"})
    r, stay = admit(ward["beds"][0]["id"], active["id"])
    assert r.status == 200, stay
    r, view = get(clinic.server, f"/api/ward/stays/{stay['id']}", clinic.owner)
    assert (view["payer"], view["payerRef"]) == ("Bharat Forge", "E-9"), view


def test_hosted_clinics_see_only_their_own_companies(hosted_server):
    h = hosted_server()
    a, _, owner_a = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    b, _, owner_b = h.clinic_with_owner("Bina Clinic", "bina@example.in")
    for clinic in (a, b):
        h.sql(f"SELECT sorvantile_seed_rate_card({clinic})")
    r, payer = post(h.server, "/api/accounts", {"name": "Bharat Forge", "covers": ["lab"], "active": True}, owner_a)
    assert r.status == 200, payer
    month = this_month()
    assert post(h.server, f"/api/accounts/{payer['id']}/{month}/sent", None, owner_a)[0].status == 200

    r, body = get(h.server, "/api/accounts?all=1", owner_b)
    assert (r.status, body) == (200, {"payers": []})
    assert get(h.server, "/api/payers", owner_b)[1] == {"payers": []}
    for path in (f"/api/accounts/{payer['id']}", f"/api/accounts/{payer['id']}/{month}"):
        r, body = get(h.server, path, owner_b)
        assert (r.status, body) == (404, {"error": GONE}), path
    for path, body in [(f"/api/accounts/{payer['id']}/{month}/receipt", paid_receipt(100)),
                       (f"/api/accounts/{payer['id']}/{month}/sent", None),
                       ("/api/accounts", {"id": payer["id"], "name": "Taken", "covers": ["lab"]})]:
        r, answer = post(h.server, path, body, owner_b)
        assert (r.status, answer) == (404, {"error": GONE}), path

    # B's bill cannot go on A's company.
    patient = int(h.sql(f"INSERT INTO patients (clinic_id, code, name) VALUES ({b}, 'P-B1', 'Ravi') RETURNING id"))
    lab = h.sql(f"SELECT id FROM rate_items WHERE clinic_id = {b} AND code = 'LAB-BSF'")
    r, bill_b = post(h.server, "/api/billing/invoices", {"patientId": patient, "lines": [{"rateItemId": int(lab)}]},
                     owner_b)
    assert r.status == 200, bill_b
    r, body = post(h.server, f"/api/billing/invoices/{bill_b['id']}/pay", {"mode": "account", "payerId": payer["id"]},
                   owner_b)
    assert (r.status, body) == (400, {"error": "choose a company the clinic has an account with"})
    assert h.sql(f"SELECT name || '/' || clinic_id FROM payers WHERE id = {payer['id']}") == f"Bharat Forge/{a}"
    assert h.sql("SELECT COUNT(*) FROM account_months") == "1"
    assert h.sql(f"SELECT COUNT(*) FROM account_receipts WHERE clinic_id = {b}") == "0"
