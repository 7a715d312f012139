"""The desk's papers end to end on both editions: the bill on the 80 mm roll or A4 with its headers, every
copy numbered (also when printed at once), the scan-to-pay QR of an unpaid slip read back by a scanner, the
till's permission, and the token slip with and without a paid bill."""

from helpers import A4, SLIP, at_once, get, info, own, pdf, post, saved, scanned, text
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)


def registered(clinic, name="Asha Kumari"):
    r, reg = post(clinic.server, "/api/patients/register", {"phone": "9845012345", "name": name, "ageYears": 34,
                                                             "sex": "female"}, clinic.owner)
    assert r.status == 200, reg
    return reg


def test_the_bill_on_the_roll_or_a4_and_its_copies(clinic, tmp_path):
    s = clinic.server
    reg = registered(clinic)
    bill, number = reg["invoice"]["id"], reg["invoice"]["number"]
    r, body = post(s, "/api/settings/upi", {"id": "clinic@okbank", "payee": "Asha Clinic"}, clinic.owner)
    assert r.status == 200, body

    for query, size, name in [("", SLIP, f"slip-{number}.pdf"), ("?paper=A4", SLIP, f"slip-{number}.pdf"),
                              ("?paper=a4", A4, f"{number}.pdf")]:
        r, body = pdf(clinic, f"/api/print/invoice/{bill}.pdf{query}")
        assert r.status == 200, body
        assert (r.getheader("Content-Type"), r.getheader("Cache-Control"), r.getheader("Content-Disposition")) == (
            "application/pdf", "no-store", f'inline; filename="{name}"'), query
        assert size in info(saved(tmp_path, "bill.pdf", body)), query

    # The unpaid slip's QR is the link that pays what the bill still owes.
    r, body = pdf(clinic, f"/api/print/invoice/{bill}.pdf")
    path = saved(tmp_path, "slip.pdf", body)
    r, upi = get(s, f"/api/billing/invoices/{bill}/upi", clinic.owner)
    assert r.status == 200 and upi["payment"]["link"].startswith("upi://pay?"), upi
    assert scanned(path, tmp_path) == upi["payment"]["link"]
    assert "Asha Kumari" in text(path) and number in text(path)

    # Printed at once, every copy takes a number of its own.
    assert at_once(clinic, f"/api/print/invoice/{bill}.pdf", 4) == [200] * 4
    copies = clinic.run(f"SELECT COUNT(DISTINCT copy_no) || '/' || COUNT(*) || '/' || MAX(copy_no) FROM invoice_prints "
                        f"WHERE {own(clinic)} AND invoice_id = {bill}")
    assert copies == "8/8/8"
    assert clinic.run(f"SELECT paper FROM invoice_prints WHERE {own(clinic)} AND copy_no = 3 AND invoice_id = {bill}") \
        == "a4"
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE {own(clinic)} AND action = 'print' "
                      f"AND context = 'Bill 80mm'") == "7"

    for path, status, sentence in [("/api/print/invoice/ab.c.pdf", 400, "That bill could not be identified."),
                                   ("/api/print/invoice/999999.pdf", 404, "That record no longer exists.")]:
        r, body = get(s, path, clinic.owner)
        assert (r.status, body) == (status, {"error": sentence}), path

    # Someone who does not work the reception till prints none of its bills.
    _, doctor = clinic.person("Dr Sen", {"patients.read": "all", "care.patients": "all"})
    r, body = get(s, f"/api/print/invoice/{bill}.pdf", doctor)
    assert r.status == 403 and body["error"].startswith("This isn't part of your work here."), body
    assert clinic.run(f"SELECT COUNT(*) FROM invoice_prints WHERE {own(clinic)} AND invoice_id = {bill}") == "8"


def test_the_token_slip(clinic, tmp_path):
    s = clinic.server
    reg = registered(clinic)
    visit, bill, number = reg["visit"]["id"], reg["invoice"]["id"], reg["invoice"]["number"]

    # No paid bill yet: the patient and the doctor alone, and no copy of any bill.
    r, body = pdf(clinic, f"/api/print/token/{visit}.pdf")
    assert r.status == 200 and r.getheader("Cache-Control") == "no-store"
    alone = text(saved(tmp_path, "alone.pdf", body))
    assert "Asha Kumari" in alone and number not in alone
    assert clinic.run(f"SELECT COUNT(*) FROM invoice_prints WHERE {own(clinic)}") == "0"

    r, body = post(s, f"/api/billing/invoices/{bill}/pay", {}, clinic.owner)
    assert r.status == 200, body
    r, body = post(s, f"/api/visits/{visit}/token", None, clinic.owner)
    assert r.status == 200, body
    r, body = pdf(clinic, f"/api/print/token/{visit}.pdf")
    assert r.status == 200
    assert r.getheader("Content-Disposition") == f'inline; filename="slip-{number}.pdf"'
    slip = saved(tmp_path, "paid.pdf", body)
    assert SLIP in info(slip)
    assert "T-001" in text(slip) and number in text(slip)
    assert clinic.run(f"SELECT copy_no || '/' || paper FROM invoice_prints WHERE {own(clinic)} AND invoice_id = {bill}") \
        == "1/80mm"

    for path, status, sentence in [("/api/print/token/x.pdf", 400, "That visit could not be identified."),
                                   ("/api/print/token/999999.pdf", 404, "That record no longer exists.")]:
        r, body = get(s, path, clinic.owner)
        assert (r.status, body) == (status, {"error": sentence}), path
    _, doctor = clinic.person("Dr Sen", {"patients.read": "all", "care.patients": "all"})
    r, body = get(s, f"/api/print/token/{visit}.pdf", doctor)
    assert r.status == 403 and body["error"].startswith("This isn't part of your work here."), body
