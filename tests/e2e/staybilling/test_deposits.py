"""Deposits end to end on both editions: taking one (a table of answers), the cash ceiling of a stay with the
desk's payments of its bills and two desks at once, the numbers of each series and year, giving one back by a
voucher, the stay's log and the live events, the advance tax, a stay's and a bed request's lists with the
request's deposits moved at admission, the UPI code, the printed receipt and voucher, the till shift, and the
hosted edition keeping each clinic's deposits to itself."""
import datetime
import subprocess
import zoneinfo

from helpers import Clinic, Listener, get, own, pdf, post, saved, starting_rows, text, together
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)

SHAPE = "a deposit is an amount in rupees, taken by cash, UPI or card"
FOR = "a deposit is taken for a patient in a bed, or for a bed held for one"
ENDED = "this stay has ended — the patient has left, or the admission was cancelled"
DEALT = "that request has already been dealt with — refresh the ward"
BACK = "that deposit has already been given back"
USED = "that deposit is already set against the bill — what is left over is given back when the bill is settled"
GONE = "That record no longer exists."
ATTENDANT = {"name": "Sita", "relation": "Wife", "phone": "9800000000"}


def ceiling(taken):
    return (f"cash for one stay must stay under ₹2,00,000 (section 269ST of the Income Tax Act) — {taken} has "
            f"already been taken in cash; take this by UPI or card")


def year():
    return datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Kolkata")).year


def ward(clinic, name="General", beds=("G1", "G2", "G3"), **extra):
    r, body = post(clinic.server, "/api/wards", {"name": name, "depositPaise": 500000,
                                                 "beds": [{"label": b} for b in beds], **extra}, clinic.owner)
    assert r.status == 200, body
    return body


def doctor(clinic):
    if not hasattr(clinic, "doctor"):
        clinic.doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    return clinic.doctor


def admitted(clinic, bed, name="Ravi", **extra):
    """A new patient admitted to the bed: the stay view."""
    patient = clinic.patient(name, sex="male")
    r, stay = post(clinic.server, "/api/ward/admit", {"patientId": patient, "consultantId": doctor(clinic),
                                                      "bedId": bed, "attendant": ATTENDANT, "confirm": True,
                                                      **extra}, clinic.owner)
    assert r.status == 200, stay
    return stay


def take(clinic, body, token=None):
    return post(clinic.server, "/api/deposits", body, token or clinic.owner)


def taken(clinic, stay_id, amount, mode="upi", **extra):
    r, body = take(clinic, {"admissionId": stay_id, "amountPaise": amount, "mode": mode, **extra})
    assert r.status == 200, body
    return body


def give_back(clinic, deposit_id, body=None, token=None):
    return post(clinic.server, f"/api/deposits/{deposit_id}/give-back", body or {"reference": "cash back"},
                token or clinic.owner)


def account(clinic, stay_id):
    r, body = get(clinic.server, f"/api/ward/stays/{stay_id}/deposits", clinic.owner)
    assert r.status == 200, body
    return body


def stay_bill(clinic, stay, amount):
    """A bill of one custom line on the stay's account: its id."""
    r, body = post(clinic.server, "/api/billing/invoices",
                   {"patientId": stay["patientId"], "visitId": stay["visitId"],
                    "lines": [{"description": "Dressing", "unitPricePaise": amount}]}, clinic.owner)
    assert r.status == 200, body
    assert clinic.run(f"SELECT admission_id FROM invoices WHERE id = {body['id']}") == str(stay["id"])
    return body["id"]


def pay(clinic, bill_id, body):
    return post(clinic.server, f"/api/billing/invoices/{bill_id}/pay", body, clinic.owner)


def count(clinic, where="1 = 1"):
    return int(clinic.run(f"SELECT COUNT(*) FROM deposits WHERE {where}"))


def test_taking_a_deposit_answers_each_case_with_its_sentence(clinic):
    g = ward(clinic)
    stay = admitted(clinic, g["beds"][0]["id"])
    ended = admitted(clinic, g["beds"][1]["id"], "Arun")
    clinic.run(f"UPDATE admissions SET discharged_at = CURRENT_TIMESTAMP WHERE id = {ended['id']}")
    asked = clinic.patient("Gopal")
    r, request = post(clinic.server, "/api/ward/requests", {"patientId": asked, "fromKind": "op",
                                                           "doctorId": doctor(clinic)}, clinic.owner)
    assert r.status == 200, request
    clinic.run(f"UPDATE bed_requests SET status = 'admitted' WHERE id = {request['id']}")
    y = year()
    s = stay["id"]
    cases = [
        ("the ceiling less a paisa", {"admissionId": s, "amountPaise": 19999999, "mode": " cash "}, 200,
         f"DR-{y}-0001"),
        ("one paisa more in cash", {"admissionId": s, "amountPaise": 1, "mode": "cash"}, 400,
         ceiling("₹1,99,999.99")),
        ("by UPI", {"admissionId": s, "amountPaise": 1, "mode": "upi"}, 200, f"DR-{y}-0002"),
        ("a capital letter", {"admissionId": s, "amountPaise": 100, "mode": "Cash"}, 400, SHAPE),
        ("nothing", {"admissionId": s, "amountPaise": 0, "mode": "card"}, 400, SHAPE),
        ("a negative amount", {"admissionId": s, "amountPaise": -5, "mode": "card"}, 400, SHAPE),
        ("both", {"admissionId": s, "requestId": request["id"], "amountPaise": 100, "mode": "card"}, 400, FOR),
        ("neither", {"amountPaise": 100, "mode": "card"}, 400, FOR),
        ("an ended stay", {"admissionId": ended["id"], "amountPaise": 100, "mode": "card"}, 400, ENDED),
        ("an admitted request", {"requestId": request["id"], "amountPaise": 100, "mode": "card"}, 400, DEALT),
        ("an unknown stay", {"admissionId": 999999, "amountPaise": 100, "mode": "card"}, 404, GONE),
        ("an unknown request", {"requestId": 999999, "amountPaise": 100, "mode": "card"}, 404, GONE),
        ("not JSON", "{", 400, "That deposit could not be read."),
        ("an id that is not a number", {"admissionId": "x", "amountPaise": 100, "mode": "card"}, 400,
         "That deposit could not be read."),
        ("an amount in words", {"admissionId": s, "amountPaise": "ten", "mode": "card"}, 400,
         "That deposit could not be read."),
        ("an amount past any", {"admissionId": s, "amountPaise": 2**63 - 1, "mode": "cash"}, 400, None),
    ]
    for name, body, status, want in cases:
        r, answer = take(clinic, body)
        assert r.status == status, (name, answer)
        got = answer["number"] if status == 200 else answer["error"]
        assert want is None or got == want, name
    assert count(clinic) == 2
    first = account(clinic, s)["deposits"][0]
    assert (first["kind"], first["amountPaise"], first["mode"], first["takenBy"]) == \
        ("deposit", 19999999, "cash", "Asha" if clinic.hosted else first["takenBy"])
    assert first["at"].startswith(str(y)) and "refundOf" not in first and "returnedAs" not in first


def test_the_cash_ceiling_counts_the_stays_cash_payments_and_two_desks_together(clinic):
    g = ward(clinic)
    stay = admitted(clinic, g["beds"][0]["id"])
    s = stay["id"]
    taken(clinic, s, 10000000, "cash")
    taken(clinic, s, 50000000, "card")  # card and UPI never count
    back = taken(clinic, s, 1000000, "cash")
    assert give_back(clinic, back["id"])[0].status == 200  # money handed back does not lower it
    # 11,000,000 taken in cash; a bill of 9,000,000 paid in cash reaches the ceiling.
    bill = stay_bill(clinic, stay, 9000000)
    r, body = pay(clinic, bill, {"mode": "cash", "tenderedPaise": 9000000})
    assert (r.status, body["error"]) == (400, ceiling("₹1,10,000.00")), body
    assert clinic.run(f"SELECT status FROM invoices WHERE id = {bill}") != "paid"
    assert clinic.run(f"SELECT COUNT(*) FROM payments WHERE invoice_id = {bill}") == "0"
    # Split: the UPI part passes, and the cash part stays under.
    r, body = pay(clinic, bill, {"parts": [{"mode": "upi", "amountPaise": 1},
                                           {"mode": "cash", "amountPaise": 8999999}]})
    assert r.status == 200, body
    assert account(clinic, s)["cashTakenPaise"] == 19999999
    r, body = take(clinic, {"admissionId": s, "amountPaise": 1, "mode": "cash"})
    assert (r.status, body["error"]) == (400, ceiling("₹1,99,999.99"))

    # Two desks at once whose cash together reaches the ceiling: one is taken, one refused.
    other = admitted(clinic, g["beds"][1]["id"], "Arun")
    taken(clinic, other["id"], 10000000, "cash")
    answers = together(2, lambda i: take(clinic, {"admissionId": other["id"], "amountPaise": 5000000,
                                                 "mode": "cash"}))
    assert sorted(r.status for r, _ in answers) == [200, 400], answers
    assert [b["error"] for r, b in answers if r.status == 400] == [ceiling("₹1,50,000.00")]
    assert account(clinic, other["id"])["cashTakenPaise"] == 15000000

    # A deposit and a cash payment of one stay at once, together reaching the ceiling.
    third = admitted(clinic, g["beds"][2]["id"], "Mohan")
    taken(clinic, third["id"], 10000000, "cash")
    bill = stay_bill(clinic, third, 5000000)
    answers = together(2, lambda i: take(clinic, {"admissionId": third["id"], "amountPaise": 5000000,
                                                 "mode": "cash"}) if i == 0 else
                      pay(clinic, bill, {"mode": "cash", "tenderedPaise": 5000000}))
    assert sorted(r.status for r, _ in answers) == [200, 400], answers
    assert account(clinic, third["id"])["cashTakenPaise"] == 15000000


def test_numbers_run_by_series_and_year(clinic):
    g = ward(clinic, beds=("G1", "G2", "G3", "G4"))
    stay = admitted(clinic, g["beds"][0]["id"])
    s, y = stay["id"], year()
    owner = int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1"))

    def seed(number):
        clinic.insert("deposits", number=number, patient_id=stay["patientId"], admission_id=s, amount_paise=100,
                      mode="upi", taken_by=owner)

    seed(f"DR-{y - 1}-0007")  # last year's do not count
    seed(f"DV-{y}-0005")  # nor the other series
    assert taken(clinic, s, 100)["number"] == f"DR-{y}-0001"
    seed(f"DR-{y}-0003")
    assert taken(clinic, s, 100)["number"] == f"DR-{y}-0004"
    seed(f"DR-{y}-9999")
    assert taken(clinic, s, 100)["number"] == f"DR-{y}-10000"
    assert taken(clinic, s, 100)["number"] == f"DR-{y}-10001"
    r, building = get(clinic.server, "/api/wards", clinic.owner)
    assert building["nextDepositReceipt"] == f"DR-{y}-10002", building

    # Eight at once on four stays, so that no one stay's lock lines them all up.
    stays = [s] + [admitted(clinic, g["beds"][k]["id"], f"Patient {k}")["id"] for k in (1, 2, 3)]
    answers = together(8, lambda i: take(clinic, {"admissionId": stays[i % 4], "amountPaise": 100 + i,
                                                  "mode": "card"}))
    assert [r.status for r, _ in answers] == [200] * 8, answers
    assert sorted(b["number"] for _, b in answers) == [f"DR-{y}-{n}" for n in range(10002, 10010)]
    voucher = give_back(clinic, answers[0][1]["id"])[1]
    assert voucher["number"] == f"DV-{y}-0006"


def test_giving_a_deposit_back(clinic):
    g = ward(clinic)
    stay = admitted(clinic, g["beds"][0]["id"])
    s, y = stay["id"], year()
    first = taken(clinic, s, 500000, "cash", receivedFrom=" Sita ")
    r, voucher = give_back(clinic, first["id"], {"reference": " cash back "})
    assert r.status == 200, voucher
    assert (voucher["kind"], voucher["number"], voucher["refundOf"], voucher["amountPaise"], voucher["mode"],
            voucher["reference"], voucher["receivedFrom"]) == \
        ("refund", f"DV-{y}-0001", first["number"], 500000, "cash", "cash back", "Sita")
    listed = account(clinic, s)
    assert [d["id"] for d in listed["deposits"]] == [first["id"], voucher["id"]]
    assert listed["deposits"][0]["returnedAs"] == voucher["number"] and listed["heldPaise"] == 0
    assert listed["cashTakenPaise"] == 500000

    for deposit_id, status, want in [(first["id"], 400, BACK), (voucher["id"], 404, GONE), (999999, 404, GONE)]:
        r, body = give_back(clinic, deposit_id)
        assert (r.status, body["error"]) == (status, want), deposit_id
    for path, body, want in [("/api/deposits/x/give-back", {}, "That deposit could not be identified."),
                             (f"/api/deposits/{first['id']}/give-back", "[", "That could not be read.")]:
        r, answer = post(clinic.server, path, body, clinic.owner)
        assert (r.status, answer["error"]) == (400, want), path

    # ₹10,000 of which ₹4,000 went on a bill: ₹6,000 held, and the deposit is not given back.
    ten = taken(clinic, s, 1000000, "upi")
    bill = stay_bill(clinic, stay, 400000)
    owner = int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1"))
    clinic.insert("payments", invoice_id=bill, mode="deposit", amount_paise=400000, collected_by=owner,
                  deposit_id=ten["id"])
    assert account(clinic, s)["heldPaise"] == 600000
    r, body = give_back(clinic, ten["id"])
    assert (r.status, body["error"]) == (400, USED)
    assert count(clinic, "kind = 'refund'") == 1

    # Two give-backs at once of deposits that together pass what is held: one voucher.
    other = admitted(clinic, g["beds"][1]["id"], "Arun")
    a, b = taken(clinic, other["id"], 300000), taken(clinic, other["id"], 300000)
    bill = stay_bill(clinic, other, 300000)
    clinic.insert("payments", invoice_id=bill, mode="deposit", amount_paise=300000, collected_by=owner,
                  deposit_id=a["id"])
    answers = together(2, lambda i: give_back(clinic, (a, b)[i]["id"]))
    assert sorted(r.status for r, _ in answers) == [200, 400], answers
    assert account(clinic, other["id"])["heldPaise"] == 0
    # The same deposit from two desks at once: one voucher.
    c = taken(clinic, other["id"], 200000)
    answers = together(2, lambda i: give_back(clinic, c["id"]))
    assert sorted(r.status for r, _ in answers) == [200, 400], answers
    assert count(clinic, f"refund_of = {c['id']}") == 1


def test_the_stays_log_and_the_live_events(clinic):
    g = ward(clinic)
    stay = admitted(clinic, g["beds"][0]["id"])
    s, y = stay["id"], year()
    feed = Listener(clinic.server, clinic.owner)
    try:
        first = taken(clinic, s, 1234500, "upi", receivedFrom="Sita")
        card = taken(clinic, s, 100, "card")
        voucher = give_back(clinic, card["id"])[1]
        events = [e for e in feed.settle() if e["kind"] == "deposit"]
        assert [(e["topic"], e["payload"]) for e in events] == [
            ("billing", {"admissionId": s}), ("ward", {"id": s})] * 3, events
    finally:
        feed.close()
    log = clinic.run(f"SELECT string_agg(text, ' | ' ORDER BY id) FROM stay_events WHERE admission_id = {s} "
                     "AND kind LIKE 'deposit%'") if clinic.hosted else \
        clinic.run(f"SELECT group_concat(text, ' | ') FROM (SELECT text FROM stay_events WHERE admission_id = {s} "
                   "AND kind LIKE 'deposit%' ORDER BY id)")
    assert log == (f"Deposit {first['number']} · ₹12,345.00 · UPI · from Sita | Deposit DR-{y}-0002 · ₹1.00 · card"
                   f" | Deposit DR-{y}-0002 given back · {voucher['number']} · ₹1.00 · card"), log

    # A request's deposit: the billing desk hears of it with stay 0, and the ward not at all.
    patient = clinic.patient("Gopal")
    r, request = post(clinic.server, "/api/ward/requests", {"patientId": patient, "fromKind": "op",
                                                             "doctorId": doctor(clinic)}, clinic.owner)
    feed = Listener(clinic.server, clinic.owner)
    try:
        r, body = take(clinic, {"requestId": request["id"], "amountPaise": 100, "mode": "cash"})
        assert r.status == 200, body
        events = [e for e in feed.settle() if e["kind"] == "deposit"]
        assert [(e["topic"], e["payload"]) for e in events] == [("billing", {"admissionId": 0})], events
    finally:
        feed.close()

    # When the log cannot be written, the deposit is not kept either.
    if clinic.hosted:
        clinic.run("CREATE FUNCTION no_log() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'no log'; "
                   "END$$; CREATE TRIGGER no_log BEFORE INSERT ON stay_events FOR EACH ROW EXECUTE FUNCTION no_log()")
    else:
        clinic.run("CREATE TRIGGER no_log BEFORE INSERT ON stay_events BEGIN SELECT RAISE(ABORT, 'no log'); END")
    before = count(clinic)
    r, body = take(clinic, {"admissionId": s, "amountPaise": 100, "mode": "cash"})
    assert r.status == 500, body
    r, body = give_back(clinic, first["id"])
    assert r.status == 500, body
    assert count(clinic) == before


def tax_ward(clinic, name, price, **extra):
    item = clinic.insert("rate_items", code=f"BED-{name}", name=f"Bed {name}", category="bed", rate_paise=price,
                         active=1)
    return ward(clinic, name, (f"{name}1",), bedItemId=item, **extra)["beds"][0]["id"]


def setting(clinic, key, value):
    columns, values = ("clinic_id, key, value", f"{clinic.clinic_id}, '{key}', '{value}'") if clinic.hosted else \
        ("key, value", f"'{key}', '{value}'")
    clinic.run(f"DELETE FROM settings WHERE {own(clinic)} AND key = '{key}'")
    clinic.run(f"INSERT INTO settings ({columns}) VALUES ({values}) RETURNING 1")


def test_advance_tax_on_a_room_over_five_thousand_a_day(clinic):
    clinic.run(f"UPDATE clinic SET gst_registered = 1 WHERE {own(clinic)} RETURNING 1")
    setting(clinic, "stay.deposit_gst", "at_receipt")
    dear = admitted(clinic, tax_ward(clinic, "Suite", 500001), "Ravi")["id"]
    even = admitted(clinic, tax_ward(clinic, "Deluxe", 500000), "Arun")["id"]
    icu = admitted(clinic, tax_ward(clinic, "ICU", 900000, kind="icu"), "Mohan")["id"]
    marked = admitted(clinic, tax_ward(clinic, "HDU", 900000, intensiveCare=True), "Hari")["id"]
    patient = clinic.patient("Gopal")
    r, request = post(clinic.server, "/api/ward/requests", {"patientId": patient, "fromKind": "op",
                                                             "doctorId": doctor(clinic)}, clinic.owner)
    cases = [
        ({"admissionId": dear, "amountPaise": 1000000}, (952381, 47619)),
        ({"admissionId": dear, "amountPaise": 1050000}, (1000000, 50000)),
        ({"admissionId": even, "amountPaise": 1000000}, (0, 0)),
        ({"admissionId": icu, "amountPaise": 1000000}, (0, 0)),
        ({"admissionId": marked, "amountPaise": 1000000}, (0, 0)),
        ({"requestId": request["id"], "amountPaise": 1000000}, (0, 0)),
    ]
    for body, want in cases:
        r, made = take(clinic, {**body, "mode": "card"})
        assert r.status == 200, made
        got = clinic.run(f"SELECT taxable_paise || '/' || gst_paise FROM deposits WHERE id = {made['id']}")
        assert got == f"{want[0]}/{want[1]}", body
    setting(clinic, "stay.deposit_gst", "none")
    made = taken(clinic, dear, 1000000)
    assert clinic.run(f"SELECT taxable_paise || '/' || gst_paise FROM deposits WHERE id = {made['id']}") == "0/0"


def test_a_bed_requests_deposits_move_to_the_stay_at_admission(clinic):
    g = ward(clinic)
    patient = clinic.patient("Ravi", sex="male")
    r, request = post(clinic.server, "/api/ward/requests", {"patientId": patient, "fromKind": "op",
                                                            "wardId": g["id"], "doctorId": doctor(clinic)}, clinic.owner)
    assert r.status == 200, request
    path = f"/api/ward/requests/{request['id']}/deposits"
    r, empty = get(clinic.server, path, clinic.owner)
    assert (r.status, empty) == (200, {"deposits": [], "heldPaise": 0, "askedPaise": 500000, "cashTakenPaise": 0})
    r, first = take(clinic, {"requestId": request["id"], "amountPaise": 19000000, "mode": "cash"})
    assert r.status == 200, first
    r, body = take(clinic, {"requestId": request["id"], "amountPaise": 1000000, "mode": "cash"})
    assert (r.status, body["error"]) == (400, ceiling("₹1,90,000.00"))
    r, listed = get(clinic.server, path, clinic.owner)
    assert (listed["heldPaise"], listed["cashTakenPaise"], [d["id"] for d in listed["deposits"]]) == \
        (19000000, 19000000, [first["id"]])
    r, body = post(clinic.server, f"/api/ward/requests/{request['id']}/cancel", None, clinic.owner)
    assert r.status == 400, body  # money is held for the bed

    r, stay = post(clinic.server, "/api/ward/admit", {"requestId": request["id"], "consultantId": doctor(clinic),
                                                      "bedId": g["beds"][0]["id"], "attendant": ATTENDANT,
                                                      "confirm": True}, clinic.owner)
    assert r.status == 200, stay
    r, listed = get(clinic.server, path, clinic.owner)
    assert (listed["deposits"], listed["heldPaise"], listed["cashTakenPaise"]) == ([], 0, 0)
    on_stay = account(clinic, stay["id"])
    assert ([d["id"] for d in on_stay["deposits"]], on_stay["heldPaise"], on_stay["cashTakenPaise"],
            on_stay["askedPaise"]) == ([first["id"]], 19000000, 19000000, 500000)
    r, body = take(clinic, {"admissionId": stay["id"], "amountPaise": 1000000, "mode": "cash"})
    assert (r.status, body["error"]) == (400, ceiling("₹1,90,000.00"))
    cancel = f"/api/ward/stays/{stay['id']}/cancel"
    r, body = post(clinic.server, cancel, {"note": "made in error"}, clinic.owner)
    assert (r.status, body["error"]) == (400, "money has been taken for this stay — give it back before cancelling "
                                              "the admission")
    r, body = give_back(clinic, first["id"])
    assert r.status == 200 and account(clinic, stay["id"])["heldPaise"] == 0, body
    r, body = post(clinic.server, cancel, {"note": "made in error"}, clinic.owner)
    assert r.status == 200, body
    r, body = take(clinic, {"admissionId": stay["id"], "amountPaise": 100, "mode": "upi"})
    assert (r.status, body["error"]) == (400, ENDED)

    # A company pays for this one: the ward asks no deposit of the family.
    r, company = post(clinic.server, "/api/accounts", {"name": "Bharat Forge", "covers": ["stay"], "active": True},
                      clinic.owner)
    assert r.status == 200, company
    paid_for = admitted(clinic, g["beds"][1]["id"], "Arun", payerId=company["id"])
    assert account(clinic, paid_for["id"]) == {"deposits": [], "heldPaise": 0, "askedPaise": 0, "cashTakenPaise": 0}

    for p, want in [("/api/ward/stays/x/deposits", "That stay could not be identified."),
                    ("/api/ward/requests/x/deposits", "That request could not be identified.")]:
        r, body = get(clinic.server, p, clinic.owner)
        assert (r.status, body["error"]) == (400, want), p
    for p in ("/api/ward/stays/999999/deposits", "/api/ward/requests/999999/deposits"):
        assert get(clinic.server, p, clinic.owner)[0].status == 404, p


def test_the_upi_code_of_a_deposit(clinic, tmp_path):
    for query in ("amount=0", "amount=abc", "", "amount=-5", "amount=12.5"):
        r, body = get(clinic.server, f"/api/deposits/upi.svg?{query}", clinic.owner)
        assert (r.status, body) == (400, {"error": "Say how much the deposit is."}), query
    r, body = get(clinic.server, "/api/deposits/upi.svg?amount=500000", clinic.owner)
    assert (r.status, body) == (400, {"error": "the clinic has no UPI ID set — the owner adds it in Settings"})
    r, body = post(clinic.server, "/api/settings/upi", {"id": "asha@okaxis", "payee": "Asha Clinic"}, clinic.owner)
    assert r.status == 200, body
    r, body = pdf(clinic, "/api/deposits/upi.svg?amount=500000&for=IP-1%20x%26am%3D1")
    assert r.status == 200, body
    assert r.getheader("Content-Type") == "image/svg+xml" and r.getheader("Cache-Control") == "no-store"
    svg = tmp_path / "code.svg"
    svg.write_bytes(body)
    subprocess.run(["rsvg-convert", "-w", "600", "-b", "white", "-o", str(tmp_path / "code.png"), str(svg)],
                   check=True)
    link = subprocess.run(["zbarimg", "-q", "--raw", str(tmp_path / "code.png")], capture_output=True,
                          text=True).stdout.strip()
    assert link.startswith("upi://pay?pa=asha@okaxis&pn=Asha+Clinic&am=5000.00&cu=INR&tn=Deposit+IP-1+x%26am%3D1"), link
    r, body = pdf(clinic, "/api/deposits/upi.svg?amount=100&for=" + "x" * 5000)
    assert r.status == 400, body


def test_the_receipt_the_voucher_and_the_till_shift(clinic, tmp_path):
    g = ward(clinic)
    stay = admitted(clinic, g["beds"][0]["id"])
    first = taken(clinic, stay["id"], 250000, "cash", receivedFrom="Sita")
    taken(clinic, stay["id"], 100000, "upi")
    voucher = give_back(clinic, first["id"])[1]
    for made, words in [(first, [first["number"], "₹2,500", "Ravi", "DEPOSIT RECEIPT"]),
                        (voucher, [voucher["number"], "₹2,500", "Ravi", first["number"]])]:
        r, body = pdf(clinic, f"/api/print/deposit/{made['id']}.pdf")
        assert r.status == 200 and body[:4] == b"%PDF", body[:200]
        printed = text(saved(tmp_path, f"{made['id']}.pdf", body))
        for word in words:
            assert word in printed, (word, printed)
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {stay['patientId']} "
                      "AND action = 'print' AND context = 'Deposit receipt'") == "2"
    assert pdf(clinic, "/api/print/deposit/999999.pdf")[0].status == 404
    assert pdf(clinic, "/api/print/deposit/x.pdf")[0].status == 400

    r, shift = get(clinic.server, "/api/shift", clinic.owner)
    assert r.status == 200, shift
    assert (shift["deposits"], shift["depositsTakenPaise"], shift["cashDepositsPaise"], shift["depositsBack"],
            shift["depositsReturnedPaise"], shift["cashDepositsReturnedPaise"]) == \
        (2, 350000, 250000, 1, 250000, 250000), shift


def test_each_hosted_clinic_numbers_and_sees_only_its_own(clinic):
    if not clinic.hosted:
        return
    g = ward(clinic)
    stay = admitted(clinic, g["beds"][0]["id"])
    first = taken(clinic, stay["id"], 100000)
    b_id, _, b_token = clinic.hosted.clinic_with_owner("Beta Clinic", "beta@example.in")
    clinic.hosted.sql(starting_rows(b_id))
    b = Clinic(clinic.server, b_token, clinic.hosted.sql, clinic.hosted, b_id)
    b_stay = admitted(b, ward(b)["beds"][0]["id"], "Bala")
    assert taken(b, b_stay["id"], 100000)["number"] == first["number"]
    for r, body in [get(b.server, f"/api/ward/stays/{stay['id']}/deposits", b.owner),
                    give_back(b, first["id"], token=b.owner),
                    take(b, {"admissionId": stay["id"], "amountPaise": 100, "mode": "upi"}),
                    pdf(b, f"/api/print/deposit/{first['id']}.pdf")]:
        assert r.status == 404, body
    assert count(clinic, f"clinic_id = {clinic.clinic_id}") == 1
    assert count(clinic, f"clinic_id = {b_id}") == 1
