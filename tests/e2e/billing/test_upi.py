"""UPI at the counter end to end: the clinic's UPI ID and payee, a bill's payment link and its QR code
read back by a real scanner (rsvg-convert, then zbarimg), part payments, a bill that owes nothing, and
the receipt formats that the signed-in profile carries."""
import re
import subprocess

import pytest

from helpers import Desk, get, owner_token, patient, pay, post, raise_bill, sqlite_scalar


@pytest.fixture
def counter(clinic):
    return Desk(clinic, owner_token(clinic), sqlite_scalar(clinic))


def settings(d, body):
    return post(d.server, "/api/settings/upi", body, d.token)


def qr(d, bill_id, query=""):
    return d.server.request("GET", f"/api/billing/invoices/{bill_id}/upi.svg{query}",
                            headers={"Cookie": "sorvantile_session=" + d.token})


def scanned(svg, tmp_path):
    """What a phone's scanner reads from the SVG, drawn to a PNG as a browser would."""
    src, png = tmp_path / "qr.svg", tmp_path / "qr.png"
    src.write_bytes(svg)
    subprocess.run(["rsvg-convert", "-w", "400", "-h", "400", "-b", "white", "-o", str(png), str(src)], check=True)
    out = subprocess.run(["zbarimg", "-q", "--raw", str(png)], capture_output=True, text=True, check=True).stdout
    return out.strip()


def test_a_bill_still_owing_is_paid_by_a_scanned_link(counter, tmp_path):
    d = counter
    ravi = patient(d)
    r, bill = raise_bill(d, ravi, {"description": "Dressing", "unitPricePaise": 30000})
    assert r.status == 200, bill
    r, body = get(d.server, f"/api/billing/invoices/{bill['id']}/upi", d.token)
    assert (r.status, body) == (200, {"available": False,
                                      "reason": "the clinic has no UPI ID set — the owner adds it in Settings"})
    r, body = qr(d, bill["id"])
    assert r.status == 400

    r, body = settings(d, {"id": " clinic@okbank ", "payee": "Asha & Sons"})
    assert (r.status, body) == (200, {"ok": True})
    r, body = get(d.server, "/api/settings/upi", d.token)
    assert body == {"id": "clinic@okbank", "payee": "Asha & Sons"}
    link = f"upi://pay?pa=clinic@okbank&pn=Asha+%26+Sons&am=300.00&cu=INR&tn={bill['number']}"
    r, body = get(d.server, f"/api/billing/invoices/{bill['id']}/upi", d.token)
    assert (r.status, body) == (200, {"available": True, "payment": {
        "id": "clinic@okbank", "payee": "Asha & Sons", "amountPaise": 30000, "number": bill["number"], "link": link}})

    r, svg = qr(d, bill["id"])
    assert r.status == 200
    assert r.getheader("Content-Type") == "image/svg+xml" and r.getheader("Cache-Control") == "no-store"
    m = re.search(rb'viewBox="0 0 (\d+) (\d+)"', svg)
    assert m and m.group(1) == m.group(2), svg[:120]
    assert scanned(svg, tmp_path) == link
    for query, amount in [("?amount=10000", "100.00"), ("?amount=0", "300.00"), ("?amount=30000", "300.00"),
                          ("?amount=abc", "300.00")]:
        r, svg = qr(d, bill["id"], query)
        assert r.status == 200, query
        assert scanned(svg, tmp_path) == link.replace("am=300.00", "am=" + amount), query

    r, paid = pay(d, bill["id"], {"mode": "upi"})
    assert r.status == 200, paid
    r, body = get(d.server, f"/api/billing/invoices/{bill['id']}/upi", d.token)
    assert (r.status, body) == (200, {"available": False, "reason": "nothing is owed on that bill"})
    r, body = qr(d, bill["id"])
    assert r.status == 400
    r, body = get(d.server, "/api/billing/invoices/999999/upi", d.token)
    assert r.status == 404
    r, body = get(d.server, "/api/billing/invoices/x/upi", d.token)
    assert (r.status, body) == (400, {"error": "That bill could not be identified."})


def test_a_upi_id_of_the_wrong_form_changes_nothing(counter):
    d = counter
    assert settings(d, {"id": "clinic@okbank", "payee": "Asha"})[0].status == 200
    for bad in ["a@okbank", "clinic@1bank", "clinic"]:
        r, body = settings(d, {"id": bad, "payee": "Other"})
        assert (r.status, body) == (400, {"error": 'a UPI ID looks like "ashaclinic@okaxis"'}), bad
    r, body = get(d.server, "/api/settings/upi", d.token)
    assert body == {"id": "clinic@okbank", "payee": "Asha"}
    r, body = post(d.server, "/api/settings/upi", "[", d.token)
    assert (r.status, body) == (400, {"error": "Those settings could not be read."})
    # An ID of spaces switches UPI off; an empty payee falls back to the clinic's brand name.
    d.run("INSERT INTO settings (key, value) VALUES ('brand.hospital_name', 'Asha Hospital') "
          "ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value")
    assert settings(d, {"id": "   ", "payee": ""})[0].status == 200
    r, body = get(d.server, "/api/settings/upi", d.token)
    assert body == {"id": "", "payee": "Asha Hospital"}


def test_receipt_formats_are_checked_together_and_reach_the_profile(counter):
    d = counter
    r, me = get(d.server, "/api/auth/me", d.token)
    assert me["receipts"] == {"reception": "slip", "pharmacy": "slip"}
    for body in [{"reception": "a4", "pharmacy": ""}, {"reception": "a5", "pharmacy": "ask"}]:
        r, answer = post(d.server, "/api/settings/receipts", body, d.token)
        assert (r.status, answer) == (400, {"error": "a counter prints the 80mm slip, the A4 bill, or asks each time"})
    r, me = get(d.server, "/api/auth/me", d.token)
    assert me["receipts"] == {"reception": "slip", "pharmacy": "slip"}
    r, answer = post(d.server, "/api/settings/receipts", {"reception": "a4", "pharmacy": "ask"}, d.token)
    assert (r.status, answer) == (200, {"ok": True})
    r, me = get(d.server, "/api/auth/me", d.token)
    assert me["receipts"] == {"reception": "a4", "pharmacy": "ask"}
