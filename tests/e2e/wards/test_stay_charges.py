"""Doctors' visits, ward charges, the stay package and the estimate on a stay end to end on both editions, through the stay routes: what is
refused with the bill left as it was, what goes on the running bill, and the ward's live feed."""
import datetime

from helpers import Listener, post
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)
from stay_steps import ENDED, NOT_CLINICIAN, act, admitted, now, ward

NO_VISIT_ITEM = "set the doctor's visit charge on the wards' Charges first"
NOTHING = "choose what to charge"
WARD_ONLY = ("the ward adds rate card charges only, at their price — bed-days post themselves, and medicines come "
             "from the pharmacy")
NOT_STAY_PACKAGE = "choose a package for a stay from the rate card"
ON_PACKAGE = "this stay is already on a package"
STAY_SETTINGS = {"depositDuePercent": 80, "casualty": "carry", "visitItemId": 0, "dayCareItemId": 0,
                 "depositGst": "none"}


def item(clinic, code, category, paise, active=1):
    return clinic.insert("rate_items", code=code, name=code.title(), category=category, rate_paise=paise,
                         active=active)


def bill_lines(clinic, stay):
    rows = clinic.run(f"SELECT COUNT(*) || ' ' || COALESCE(SUM(l.amount_paise), 0) FROM invoice_items l "
                      f"JOIN invoices i ON i.id = l.invoice_id WHERE i.admission_id = {stay}")
    return rows


def test_ward_charges_are_checked_whole_and_posted_in_order(clinic):
    beds, _ = ward(clinic, "General", [{"label": "G1"}, {"label": "G2"}])
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    stay = admitted(clinic, beds["G1"], doctor, now() - datetime.timedelta(hours=2))["id"]
    dressing = item(clinic, "DRESSING", "procedure", 30000)
    oxygen = item(clinic, "OXYGEN", "consumable", 20000)
    bed = item(clinic, "BEDX", "bed", 150000)
    retired = item(clinic, "RETIRED", "procedure", 10000, active=0)

    assert act(clinic, "abc", "charges", {"lines": []})[1] == {"error": "That stay could not be identified."}
    for body in ("", "{", "[1]", '{"lines": 3}'):
        r, answer = act(clinic, stay, "charges", body)
        assert (r.status, answer) == (400, {"error": "That could not be read."}), body
    r, answer = act(clinic, stay + 1000, "charges", {"lines": [{"rateItemId": dressing}]})
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})
    r, answer = act(clinic, stay, "charges", {"lines": []})
    assert (r.status, answer) == (400, {"error": NOTHING})
    good = {"rateItemId": dressing, "qty": 1}
    for bad in ({"rateItemId": dressing, "medicineId": 1}, {"packageId": 1}, {"rateItemId": dressing, "doctorId": doctor},
                {"rateItemId": dressing, "discountPaise": 100}, {"rateItemId": bed}, {"rateItemId": retired},
                {"description": "Anything", "unitPricePaise": 100}):
        r, answer = act(clinic, stay, "charges", {"lines": [good, bad]})
        assert (r.status, answer) == (400, {"error": WARD_ONLY}), bad
    assert bill_lines(clinic, stay) == "0 0"

    feed = Listener(clinic.server, clinic.owner)
    try:
        r, view = act(clinic, stay, "charges", {"lines": [{"rateItemId": dressing, "qty": 2}, {"rateItemId": oxygen}]})
        assert (r.status, view["id"]) == (200, stay), view
        assert [e["payload"] for e in feed.of("charged")] == [{"id": stay}]
    finally:
        feed.close()
    assert bill_lines(clinic, stay) == "2 80000"
    # Billing refuses the second of three: the first stays on the bill and the refusal is answered.
    r, answer = act(clinic, stay, "charges", {"lines": [{"rateItemId": oxygen}, {"rateItemId": dressing, "qty": -1},
                                                        {"rateItemId": dressing}]})
    assert r.status == 400 and answer["error"], answer
    assert bill_lines(clinic, stay) == "3 100000"

    other = admitted(clinic, beds["G2"], doctor, now() - datetime.timedelta(hours=2))["id"]
    assert act(clinic, other, "cancel", {"note": "wrong patient"})[0].status == 200
    r, answer = act(clinic, other, "charges", {"lines": [good]})
    assert (r.status, answer) == (400, {"error": ENDED})


def test_a_doctors_visit_goes_on_the_bill_with_its_log_line(clinic):
    beds, _ = ward(clinic, "General", [{"label": "G1"}])
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"}, role="doctor")
    desk, _ = clinic.person("Meena", {"money.reception": "all"}, role="receptionist")
    stay = admitted(clinic, beds["G1"], doctor, now() - datetime.timedelta(hours=2))["id"]
    r, answer = act(clinic, stay, "visit", {"doctorId": doctor})
    assert (r.status, answer) == (400, {"error": NO_VISIT_ITEM})
    visit = item(clinic, "IPVISIT", "consultation", 40000)
    r, answer = post(clinic.server, "/api/settings/stay", {**STAY_SETTINGS, "visitItemId": visit}, clinic.owner)
    assert r.status == 200, answer
    r, answer = act(clinic, stay, "visit", {"doctorId": desk})
    assert (r.status, answer) == (400, {"error": NOT_CLINICIAN})
    assert bill_lines(clinic, stay) == "0 0"

    feed = Listener(clinic.server, clinic.owner)
    try:
        r, view = act(clinic, stay, "visit", {"doctorId": doctor})
        assert r.status == 200, view
        assert [e["payload"] for e in feed.of("charged")] == [{"id": stay}]
    finally:
        feed.close()
    assert "Visit — Dr Rao" in [e["text"] for e in view["events"]]
    line = clinic.run(f"SELECT l.description || ' ' || l.amount_paise || ' ' || l.doctor_id FROM invoice_items l "
                      f"JOIN invoices i ON i.id = l.invoice_id WHERE i.admission_id = {stay}")
    assert line == f"Ipvisit · Dr Rao 40000 {doctor}"


def test_an_estimate_is_set_with_its_note(clinic):
    beds, _ = ward(clinic, "General", [{"label": "G1"}])
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    stay = admitted(clinic, beds["G1"], doctor, now() - datetime.timedelta(hours=2))["id"]
    for body in ({"estimatePaise": -1, "note": ""}, {"estimatePaise": "lots"}):
        r, answer = act(clinic, stay, "estimate", body)
        assert r.status == 400, body
    assert answer == {"error": "That could not be read."}
    feed = Listener(clinic.server, clinic.owner)
    try:
        r, view = act(clinic, stay, "estimate", {"estimatePaise": 12000000, "note": " ICU likely "})
        assert r.status == 200, view
        assert [e["payload"] for e in feed.of("estimate")] == [{"id": stay}]
    finally:
        feed.close()
    assert (view["estimatePaise"], view["estimateNote"]) == (12000000, "ICU likely")
    assert "Estimate ₹1,20,000.00 · ICU likely" in [e["text"] for e in view["events"]]
    r, view = act(clinic, stay, "estimate", {"estimatePaise": 0, "note": "  "})
    assert r.status == 200 and "estimateNote" not in view, view
    assert "Estimate ₹0.00" in [e["text"] for e in view["events"]]
    r, answer = act(clinic, stay, "estimate", {"estimatePaise": -1, "note": ""})
    assert (r.status, answer) == (400, {"error": "an estimate is an amount in rupees"})


def package(clinic, code, kind, paise, days, active=1):
    return clinic.insert("packages", code=code, name=code.title(), kind=kind, price_paise=paise, included_days=days,
                         active=active)


def test_a_stay_is_put_on_one_stay_package(clinic):
    beds, _ = ward(clinic, "General", [{"label": "G1"}, {"label": "G2"}])
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    _, nurse = clinic.person("Nurse Lata", {"care.ward": "all"}, role="nurse")
    three = package(clinic, "THREEDAYS", "stay", 2000000, 3)
    check = package(clinic, "CHECKUP", "health_check", 300000, 0)
    retired = package(clinic, "RETIRED", "stay", 100000, 1, active=0)

    # Chosen at admission: on the bill at once, its price the estimate when none is given.
    first = admitted(clinic, beds["G1"], doctor, now() - datetime.timedelta(hours=2), body={"packageId": three})
    assert first["package"] == {"id": three, "name": "Threedays", "pricePaise": 2000000, "includedDays": 3}, first
    assert first["estimatePaise"] == 2000000
    assert "On the package · Threedays" in [e["text"] for e in first["events"]]
    r, answer = act(clinic, first["id"], "package", {"packageId": three})
    assert (r.status, answer) == (400, {"error": ON_PACKAGE})
    assert bill_lines(clinic, first["id"]) == "1 2000000"

    stay = admitted(clinic, beds["G2"], doctor, now() - datetime.timedelta(hours=2))["id"]
    assert act(clinic, "abc", "package", {"packageId": three})[1] == {"error": "That stay could not be identified."}
    for body in ("", "{", '{"packageId": "three"}'):
        r, answer = act(clinic, stay, "package", body)
        assert (r.status, answer) == (400, {"error": "That could not be read."}), body
    r, answer = act(clinic, stay + 1000, "package", {"packageId": three})
    assert (r.status, answer) == (404, {"error": "That record no longer exists."})
    for bad in (check, retired, 1, 999999, 0):
        r, answer = act(clinic, stay, "package", {"packageId": bad})
        assert (r.status, answer) == (400, {"error": NOT_STAY_PACKAGE}), bad
    assert act(clinic, stay, "package", {"packageId": three}, nurse)[0].status == 403
    assert bill_lines(clinic, stay) == "0 0"

    feed = Listener(clinic.server, clinic.owner)
    try:
        r, view = act(clinic, stay, "package", {"packageId": three})
        assert r.status == 200, view
        assert [e["payload"] for e in feed.of("charged")] == [{"id": stay}]
    finally:
        feed.close()
    assert view["package"]["id"] == three and view["estimatePaise"] == 0, view
    assert "On the package · Threedays" in [e["text"] for e in view["events"]]
    # The package's bill cancelled, the stay has none and may be put on one again.
    clinic.run(f"UPDATE invoices SET status = 'cancelled' WHERE admission_id = {stay} RETURNING 1")
    r, view = act(clinic, stay, "package", {"packageId": three})
    assert r.status == 200 and view["package"]["id"] == three, view

    clinic.run(f"UPDATE admissions SET discharged_at = CURRENT_TIMESTAMP WHERE id = {stay} RETURNING 1")
    clinic.run(f"UPDATE invoices SET status = 'cancelled' WHERE admission_id = {stay} RETURNING 1")
    r, answer = act(clinic, stay, "package", {"packageId": three})
    assert (r.status, answer) == (400, {"error": ENDED})
