"""The record pages and views end to end on both editions: the directory's search, filters and page size,
the care check on a patient's record and visit, the record page's problems, medicines, timeline and logged
view, an empty visit page, the bill view's payment mode, suggestion and lines already paid, and the lab-order
view of a test without values."""

from helpers import get, owner_of, post
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)


def register(clinic, name, phone):
    """A patient registered, their visit's bill paid and their token issued: (patient, visit, bill, token)."""
    r, reg = post(clinic.server, "/api/patients/register", {"phone": phone, "name": name, "ageYears": 34,
                                                             "sex": "female"}, clinic.owner)
    assert r.status == 200, reg
    bill = reg["invoice"]["id"]
    r, body = post(clinic.server, f"/api/billing/invoices/{bill}/pay", {}, clinic.owner)
    assert r.status == 200, body
    r, body = post(clinic.server, f"/api/visits/{reg['visit']['id']}/token", None, clinic.owner)
    assert r.status == 200, body
    return reg["patient"]["id"], reg["visit"]["id"], bill, body["token"]


def directory(clinic, query, token=None):
    r, body = get(clinic.server, "/api/patients?" + query, token or clinic.owner)
    assert r.status == 200, body
    return body


def test_the_care_check_and_the_directory(clinic):
    s = clinic.server
    # Before anyone has a visit today: a doctor who reads only their care sees nobody.
    earlier = clinic.patient("Ravi Old")
    old_visit = clinic.visit(earlier, "2024-01-05")
    _, doctor = clinic.person("Dr Sen", {"patients.read": "care", "care.patients": "all"})
    assert directory(clinic, "q=", doctor) == {"patients": [], "total": 0, "page": 1, "pages": 0}
    for path in [f"/api/patients/{earlier}", "/api/patients/999999", f"/api/visits/{old_visit}"]:
        r, body = get(s, path, doctor)
        assert r.status == 403 and body["error"].startswith("This patient is not in your care. "), (path, body)
    r, body = get(s, "/api/visits/999999", doctor)  # the visit is read before its patient is checked
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    for path, sentence in [("/api/patients/register", "That patient could not be identified."),
                           ("/api/patients/abc", "That patient could not be identified."),
                           ("/api/visits/1x", "That visit could not be identified.")]:
        r, body = get(s, path, clinic.owner)
        assert (r.status, body) == (400, {"error": sentence}), path

    asha, _, _, token = register(clinic, "Asha Kumari", "9845012345")
    assert token == "T-001"
    for query in ["q=t-001", "q=ASHA", "q=%20asha%20", "q=12345", "q=" + clinic.run(
            f"SELECT code FROM patients WHERE id = {asha}").lower()]:
        found = directory(clinic, query)
        assert [p["id"] for p in found["patients"]] == [asha], query
    row = directory(clinic, "q=asha")["patients"][0]
    assert {k: row[k] for k in ("name", "phone", "ageSex", "duesPaise")} == {
        "name": "Asha Kumari", "phone": "9845012345", "ageSex": "34 female", "duesPaise": 0}
    assert row["lastVisit"] and "bed" not in row
    assert [p["id"] for p in directory(clinic, "filter=today")["patients"]] == [asha]
    # Asha now has a visit today, so she is in every doctor's care; Ravi still is not.
    assert [p["id"] for p in directory(clinic, "q=", doctor)["patients"]] == [asha]

    # An unpaid bill puts Ravi in the dues filter with what he owes.
    r, bill = post(s, "/api/billing/invoices", {"patientId": earlier, "lines": [
        {"description": "Dressing", "unitPricePaise": 30000}]}, clinic.owner)
    assert r.status == 200, bill
    dues = directory(clinic, "filter=dues")
    assert [(p["id"], p["duesPaise"]) for p in dues["patients"]] == [(earlier, 30000)]
    assert directory(clinic, "filter=inbed")["total"] == 0

    # Page sizes: 500 falls back to 50, not 200; pages count the rest.
    values = ", ".join(f"({'%d, ' % clinic.clinic_id if clinic.clinic_id else ''}'P-X{n:05d}', 'Crowd {n}')"
                       for n in range(60))
    clinic.run(f"INSERT INTO patients ({'clinic_id, ' if clinic.clinic_id else ''}code, name) VALUES {values}")
    page = directory(clinic, "q=crowd&limit=500")
    assert (len(page["patients"]), page["total"], page["pages"]) == (50, 60, 2)
    assert page["patients"][0]["name"] == "Crowd 59"  # newest first
    page = directory(clinic, "q=crowd&limit=abc&page=2")
    assert (len(page["patients"]), page["page"], page["patients"][-1]["name"]) == (10, 2, "Crowd 0")
    page = directory(clinic, "q=crowd&page=9223372036854775807&limit=200")
    assert (page["patients"], page["total"], page["pages"], page["page"]) == ([], 60, 1, 9223372036854775807)


def test_the_record_page(clinic):
    s = clinic.server
    asha, today_visit, _, _ = register(clinic, "Asha Kumari", "9845012345")
    doctor = owner_of(clinic)
    for day, words in [("2024-01-05", "Fever"), ("2024-02-05", "fever "), ("2024-03-05", "FEVER")]:
        visit = clinic.visit(asha, day)
        clinic.insert("consultations", visit_id=visit, doctor_id=doctor, diagnosis=words)
    for n in range(20):
        visit = clinic.visit(asha, f"2024-04-{n + 1:02d}")
        clinic.insert("prescriptions", visit_id=visit, drug=f"Drug {n}", dose="1 tab", frequency="twice a day",
                      days=5, prescribed_by=doctor)
    # A finished test with one value past its range.
    order = clinic.insert("orders", visit_id=visit, kind="lab", description="Haemoglobin", status="completed",
                          released_at="2024-04-20 05:00:00", completed_at="2024-04-20 06:00:00")
    result = clinic.insert("lab_results", order_id=order, number="LB-1")
    clinic.insert("lab_result_values", lab_result_id=result, analyte="Hb", value_num="9.5", flag="low")
    clinic.insert("lab_result_values", lab_result_id=result, analyte="Remark", value_text="Pale", sort_order=1)

    r, record = get(s, f"/api/patients/{asha}", clinic.owner)
    assert r.status == 200, record
    assert record["patient"]["name"] == "Asha Kumari" and record["visits"] == 24
    assert record["problems"] == [{"diagnosis": "FEVER", "times": 3, "firstSeen": "2024-01-05",
                                   "lastSeen": "2024-03-05"}]
    assert [m["drug"] for m in record["medicines"]] == [f"Drug {n}" for n in range(19, 4, -1)]
    assert record["medicines"][0]["lastDose"] == "1 tab · twice a day · 5 days"
    assert record["trends"] == {"Hb": [{"when": "2024-04-20", "value": 9.5, "flag": "low"}]}
    lab = [e for e in record["timeline"] if e["kind"] == "lab"]
    assert [(e["title"], e["detail"], e["flag"], e["orderId"]) for e in lab] == [
        ("Haemoglobin", "Hb 9.5, Remark Pale", "low", order)]
    kinds = [e["kind"] for e in record["timeline"]]
    assert kinds[0] == "bill" and "consultation" in kinds and kinds.count("prescription") == 20
    prescription = next(e for e in record["timeline"] if e["kind"] == "prescription")
    assert (prescription["detail"], prescription["when"]) == ("Drug 19 1 tab", "2024-04-20")
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {asha} AND action = 'view' "
                      f"AND context = 'Patient record'") == "1"

    # The visit page of a visit with nothing on it yet.
    empty = clinic.visit(asha, "2024-05-01")
    r, page = get(s, f"/api/visits/{empty}", clinic.owner)
    assert r.status == 200, page
    assert (page["prescription"], page["advised"], page["orders"], "vitals" in page) == ([], [], [], False)
    assert page["consultation"] == {"complaint": "", "examination": "", "diagnosis": "", "icdCode": "", "advice": "",
                                    "reviewOn": "", "referTo": 0}
    assert page["visitCount"] == 25 and page["lastVisit"] > "2024-05-01"
    assert page["recentResults"][0]["summary"] == "Hb 9.5, Remark Pale"
    r, page = get(s, f"/api/visits/{today_visit}", clinic.owner)
    assert page["token"] == "T-001" and page["problems"][0]["times"] == 3


def test_the_bill_view_and_the_lab_order_view(clinic):
    s = clinic.server
    owner = owner_of(clinic)
    r, reg = post(s, "/api/patients/register", {"phone": "9845012345", "name": "Asha", "ageYears": 34,
                                                 "sex": "female"}, clinic.owner)
    assert r.status == 200, reg
    first, visit = reg["invoice"]["id"], reg["visit"]["id"]
    clinic.run(f"UPDATE invoices SET suggested_discount_paise = 5000, suggested_by = {owner}, "
               f"suggested_reason = 'Staff family' WHERE id = {first}")
    r, view = get(s, f"/api/billing/invoices/{first}", clinic.owner)
    assert r.status == 200, view
    assert view["suggestion"] == {"amountPaise": 5000, "byId": owner, "by": clinic.run(
        f"SELECT name FROM staff WHERE id = {owner}"), "reason": "Staff family"}
    assert "paidMode" not in view and view["alreadyPaid"] == [] and view["ageSex"] == "34 F"
    total = view["invoice"]["totalPaise"]
    r, body = post(s, f"/api/billing/invoices/{first}/pay", {"parts": [
        {"mode": "cash", "amountPaise": total - 100}, {"mode": "upi", "amountPaise": 100}]}, clinic.owner)
    assert r.status == 200, body
    r, view = get(s, f"/api/billing/invoices/{first}", clinic.owner)
    assert view["paidMode"] == "split" and "suggestion" not in view
    first_lines = [{"id": i["id"], "description": i["description"], "amountPaise": i["amountPaise"]}
                   for i in view["invoice"]["items"]]
    assert view["alreadyPaid"] == first_lines

    r, second = post(s, "/api/billing/invoices", {"patientId": reg["patient"]["id"], "visitId": visit, "lines": [
        {"rateItemId": clinic.ids["LAB-BSF"]}]}, clinic.owner)
    assert r.status == 200, second
    r, view = get(s, f"/api/billing/invoices/{second['id']}", clinic.owner)
    assert view["alreadyPaid"] == first_lines
    assert view["routes"] == {"Blood Sugar (Fasting)": "appears in the lab queue"}
    r, body = post(s, f"/api/billing/invoices/{second['id']}/pay", {"mode": "card"}, clinic.owner)
    assert r.status == 200, body
    r, view = get(s, f"/api/billing/invoices/{second['id']}", clinic.owner)
    assert view["paidMode"] == "card"
    for path, sentence in [("/api/billing/invoices/x", "That bill could not be identified."),
                           ("/api/lab/orders/x", "That test could not be identified.")]:
        r, body = get(s, path, clinic.owner)
        assert (r.status, body) == (400, {"error": sentence})
    r, body = get(s, "/api/billing/invoices/999999", clinic.owner)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})

    order = int(clinic.run(f"SELECT id FROM orders WHERE invoice_item_id = {second['items'][0]['id']}"))
    r, lab = get(s, f"/api/lab/orders/{order}", clinic.owner)
    assert r.status == 200, lab
    unit, low, high = clinic.run(f"SELECT unit || '|' || ref_low || '|' || ref_high FROM rate_items "
                                 f"WHERE id = {clinic.ids['LAB-BSF']}").split("|")
    assert lab["analytes"] == [{"analyte": "Blood Sugar (Fasting)", "value": None, "text": "", "unit": unit,
                                "refLow": float(low), "refHigh": float(high)}]
    assert (lab["test"], lab["resultType"], lab["paidPaise"], lab["receipt"], lab["reports"]) == (
        "Blood Sugar (Fasting)", "number", second["totalPaise"], second["number"], [])
    # A test typed in freely, off the rate card, is read as a number.
    typed = clinic.insert("orders", visit_id=visit, kind="lab", description="Special stain")
    r, lab = get(s, f"/api/lab/orders/{typed}", clinic.owner)
    assert (lab["resultType"], lab["paidPaise"], lab["receipt"]) == ("number", 0, "")
    assert lab["analytes"] == [{"analyte": "Special stain", "value": None, "text": "", "unit": "", "refLow": None,
                                "refHigh": None}]
