"""The pharmacy's two shelf tables over HTTP on both editions, the server's clock at 5 March 2026, 2:07 PM in
Kolkata: what left the shelf by medicine and channel, and what is on it by batch at the period's end."""
import datetime
import itertools
import json

import pytest

from helpers import KOLKATA, clinic_of, clock_at, faked, owner_of, pdf, post

_numbers = itertools.count(1)
YESTERDAY = "2026-03-04 06:30:00"  # noon in Kolkata, stored as UTC
EARLIER = "2026-03-01 06:30:00"
TODAY = "2026-03-05 04:00:00"


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    clock_at(clock_file, datetime.datetime(2026, 3, 5, 14, 7, 20, tzinfo=KOLKATA))
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    return c


def table(clinic, key, query):
    r, body = pdf(clinic, f"/api/report-files/{key}.json?{query}")
    assert r.status == 200, body
    return json.loads(body)["report"]


def medicine(clinic, name, reorder=0):
    return clinic.insert("medicines", name=name, reorder_level=reorder)


def batch(clinic, med, qty, expiry="2028-12", cost=100, mrp=200):
    return clinic.insert("medicine_batches", medicine_id=med, batch_no=f"B{next(_numbers)}", expiry=expiry, qty=qty,
                         cost_paise=cost, mrp_paise=mrp)


def move(clinic, med, b, delta, reason, at, ref_type="", ref_id=None):
    clinic.insert("stock_movements", medicine_id=med, batch_id=b, delta=delta, reason=reason, note="counted",
                  ref_type=ref_type, ref_id=ref_id, created_at=at)


def bill(clinic, patient, visit=None, admission=None):
    return clinic.insert("invoices", number=f"INV-{next(_numbers)}", patient_id=patient, visit_id=visit,
                         admission_id=admission, status="due", till="pharmacy", subtotal_paise=0, total_paise=0)


def stay(clinic, patient):
    r, ward = post(clinic.server, "/api/wards", {"name": "General", "beds": [{"label": "G1"}]}, clinic.owner)
    assert r.status == 200, ward
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    r, body = post(clinic.server, "/api/ward/admit",
                   {"patientId": patient, "consultantId": doctor, "bedId": ward["beds"][0]["id"],
                    "attendant": {"name": "Sita", "phone": "9845012399", "relation": "wife"}, "confirm": True},
                   clinic.owner)
    assert r.status == 200, body
    return body["id"]


def other_clinic_medicine(clinic):
    """A medicine of another clinic with a batch and a dispense of yesterday, on the hosted edition."""
    if not clinic.hosted:
        return
    other = clinic.hosted.clinic("Other Clinic")
    h = clinic.hosted.sql
    med = h(f"INSERT INTO medicines (clinic_id, name) VALUES ({other}, 'Elsewhere Tabs') RETURNING id")
    b = h(f"INSERT INTO medicine_batches (clinic_id, medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
          f"VALUES ({other}, {med}, 'X1', '2028-01', 4, 100, 200) RETURNING id")
    h(f"INSERT INTO stock_movements (clinic_id, medicine_id, batch_id, delta, reason, created_at) "
      f"VALUES ({other}, {med}, {b}, -1, 'dispense', '{YESTERDAY}')")


def test_what_left_the_shelf_by_medicine_and_channel(clinic):
    patient = clinic.patient("Ravi Kumar")
    para, para_twin = medicine(clinic, "Paracetamol 500"), medicine(clinic, "Paracetamol 500")
    cetirizine, zinc = medicine(clinic, "Cetirizine"), medicine(clinic, "Zinc")
    p1, p2 = batch(clinic, para, 20), batch(clinic, para_twin, 20)
    c1, z1 = batch(clinic, cetirizine, 9, cost=150, mrp=100), batch(clinic, zinc, 9, cost=100, mrp=100)

    on_visit = bill(clinic, patient, visit=clinic.visit(patient, "2026-03-04"))
    move(clinic, para, p1, -3, "dispense", YESTERDAY, "invoice", on_visit)
    credit = clinic.insert("refunds", number="CN-1", invoice_id=on_visit, till="pharmacy", mode="cash",
                           amount_paise=200, reason="mistake", given_by=clinic.asha, approved_by=clinic.asha)
    move(clinic, para, p1, 1, "return", YESTERDAY, "credit_note", credit)

    admission = stay(clinic, clinic.patient("Meena"))
    on_stay = bill(clinic, patient, admission=admission)
    move(clinic, para_twin, p2, -2, "dispense", YESTERDAY, "invoice", on_stay)
    back = clinic.insert("ward_returns", admission_id=admission, invoice_id=on_stay, medicine_id=para_twin,
                         description="Paracetamol 500", qty=1, unit_price_paise=200, amount_paise=200,
                         issued_at=YESTERDAY, returned_by=clinic.asha)
    move(clinic, para_twin, p2, 1, "return", YESTERDAY, "ward_return", back)

    at_counter = bill(clinic, patient)
    move(clinic, cetirizine, c1, -1, "dispense", YESTERDAY, "invoice", at_counter)
    move(clinic, zinc, z1, -1, "dispense", YESTERDAY, "invoice", at_counter)
    # Neither a return to the supplier, an adjustment, nor another day's sale is a sale of the period.
    move(clinic, para, p1, -5, "return", YESTERDAY, "purchase", 1)
    move(clinic, para, p1, -1, "adjustment", YESTERDAY)
    move(clinic, para, p1, -4, "dispense", TODAY, "invoice", on_visit)
    other_clinic_medicine(clinic)

    t = table(clinic, "pharmacy", "period=yesterday")
    assert [c["title"] for c in t["columns"]] == ["Sl", "Medicine", "Counter", "Prescriptions", "Ward", "Returned",
                                                  "Units sold", "Value at MRP", "Cost", "Margin"]
    assert t["rows"] == [["1", "Paracetamol 500", "", "3", "2", "2", "3", "6.00", "3.00", "3.00"],
                         ["2", "Cetirizine", "1", "", "", "", "1", "1.00", "1.50", "- 0.50"],
                         ["3", "Zinc", "1", "", "", "", "1", "1.00", "1.00", ""]]
    assert t["totals"] == ["", "Total", "", "", "", "", "5", "8.00", "5.50", "2.50"]

    r, body = pdf(clinic, "/api/revenue?period=yesterday")
    assert r.status == 200, body
    rev = json.loads(body)
    rupees = lambda p: "\u20b9" + f"{p / 100:,.2f}"  # amounts here stay below a lakh
    assert t["summary"] == (f"Collected {rupees(rev['pharmacyRevenuePaise'])} \u00b7 cost of it "
                            f"{rupees(rev['pharmacyCostPaise'])} \u00b7 margin {rupees(rev['pharmacyMarginPaise'])}, "
                            f"as Revenue counts it \u00b7 the table is what left the shelf, at MRP")
    assert [s["label"] for s in t["stats"]] == ["Collected", "Margin", "Units sold", "Sold at MRP"]
    assert [s["value"] for s in t["stats"]][2:] == ["5", "\u20b98.00"]

    nothing = table(clinic, "pharmacy", "period=custom&from=2026-02-01&to=2026-02-01")
    assert (nothing["rows"], nothing["empty"]) == ([], "Nothing left the shelf in this period.")


def test_what_is_on_the_shelf_at_the_periods_end(clinic):
    amox = medicine(clinic, "Amoxicillin")
    a1, a2 = batch(clinic, amox, 12), batch(clinic, amox, 0)
    move(clinic, amox, a2, 5, "purchase", EARLIER)  # emptied before the period: not listed
    move(clinic, amox, a2, -5, "dispense", EARLIER)
    move(clinic, amox, a1, 10, "purchase", YESTERDAY)
    move(clinic, amox, a1, -3, "dispense", YESTERDAY)
    move(clinic, amox, a1, 4, "adjustment", YESTERDAY)
    move(clinic, amox, a1, -1, "dispense", TODAY)
    move(clinic, amox, a1, 2, "purchase", TODAY)

    cancel = medicine(clinic, "Cancel Tabs")
    c1 = batch(clinic, cancel, 5)
    move(clinic, cancel, c1, 2, "adjustment", YESTERDAY)
    move(clinic, cancel, c1, -2, "return", YESTERDAY, "purchase", 1)

    drops = medicine(clinic, "Cough Drops")
    move(clinic, drops, batch(clinic, drops, 0, expiry="2026-02"), -2, "adjustment", YESTERDAY)
    ghost = medicine(clinic, "Ghost Syrup")
    batch(clinic, ghost, 0)
    batch(clinic, ghost, 0)  # an out-of-stock medicine with no movement shows once, on its last batch
    batch(clinic, medicine(clinic, "Old Syrup"), 5, expiry="2026-02")
    batch(clinic, medicine(clinic, "Soon Gel", reorder=10), 5, expiry="2026-06")
    gone = medicine(clinic, "Retired Tabs")
    batch(clinic, gone, 3)
    clinic.run(f"UPDATE medicines SET active = 0 WHERE id = {gone}")
    other_clinic_medicine(clinic)

    t = table(clinic, "stock", "period=yesterday")
    assert [c["title"] for c in t["columns"]] == ["Sl", "Medicine", "Batch", "Expiry", "In", "Sold", "Other",
                                                  "On shelf", "Value at cost", "Value at MRP", "Note"]
    assert [r[1:2] + r[3:] for r in t["rows"]] == [
        ["Amoxicillin", "2028-12", "10", "3", "+4", "11", "11.00", "22.00", ""],
        ["Cancel Tabs", "2028-12", "", "", "", "5", "5.00", "10.00", ""],
        ["Cough Drops", "2026-02", "", "", "-2", "0", "0.00", "0.00", "Low"],
        ["Ghost Syrup", "2028-12", "", "", "", "0", "0.00", "0.00", "Low"],
        ["Old Syrup", "2026-02", "", "", "", "5", "5.00", "10.00", "Expired"],
        ["Soon Gel", "2026-06", "", "", "", "5", "5.00", "10.00", "Expiring \u00b7 Low"]]
    assert [r[0] for r in t["rows"]] == ["1", "2", "3", "4", "5", "6"]
    assert t["totals"] == ["", "Total", "", "", "", "", "", "", "26.00", "52.00", ""]
    assert t["summary"] == ("On the shelf at 4 Mar 2026, 11:59 PM: \u20b926.00 at cost, \u20b952.00 at MRP \u00b7 "
                            "3 medicines low \u00b7 2 batches expired or expiring within three months \u00b7 "
                            "Other is returns and corrections")
    assert t["stats"] == [{"label": "At cost", "value": "\u20b926.00"}, {"label": "At MRP", "value": "\u20b952.00"},
                          {"label": "Medicines low", "value": "3"}, {"label": "Expired or expiring", "value": "2"}]

    now = table(clinic, "stock", "period=today")
    assert now["rows"][0][1:2] + now["rows"][0][4:9] == ["Amoxicillin", "2", "1", "", "12", "12.00"]
    assert now["summary"].startswith("On the shelf at 5 Mar 2026, 2:07 PM: \u20b927.00 at cost"), now["summary"]


def test_the_owners_shelf_and_day_file_carry_both(clinic):
    r, body = pdf(clinic, "/api/report-files?period=today")
    assert r.status == 200, body
    assert {"pharmacy", "stock"} <= {l["key"] for l in json.loads(body)["reports"]}
    empty = table(clinic, "stock", "period=today")
    assert (empty["rows"], empty["empty"]) == ([], "The shelf is empty.")
