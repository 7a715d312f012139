"""The steps the stay billing tests share, on a clinic whose server's clock is at Friday 16 Jan 2026, 10:00 in
Kolkata: wards, a stay admitted over the API and dated back, bills and lines dated in the database, the
pharmacy's issues and the ward's returns, a company account, a deposit, the final bill as read and as printed,
and a second hosted clinic."""
import datetime
import types

import pytest

from helpers import (KOLKATA, Clinic, clinic_of, clock_from, faked, get, line, new_medicine, pdf, post, rate_card_ids,
                     receive, saved, starting_rows, text)

SITA = {"name": "Sita", "relation": "Wife", "phone": "9800000000"}
GONE = "That record no longer exists."
UNIDENTIFIED = "That stay could not be identified."
ENDED = "this stay has ended — the patient has left, or the admission was cancelled"


@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def dated_clinic(request, clock_file):
    clock_from(clock_file, "2026-01-16 10:00:00")
    c = clinic_of(request, faked(clock_file))
    c.ids = rate_card_ids(c.server, c.owner)
    return c


def utc(local):
    """The stored form of a Kolkata "YYYY-MM-DD HH:MM"."""
    t = datetime.datetime.strptime(local, "%Y-%m-%d %H:%M").replace(tzinfo=KOLKATA)
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def ward(clinic, name, labels, **extra):
    r, body = post(clinic.server, "/api/wards", {"name": name, "beds": [{"label": b} for b in labels], **extra},
                   clinic.owner)
    assert r.status == 200, body
    return {b["label"]: b["id"] for b in body["beds"]}


def doctor(clinic):
    if not hasattr(clinic, "doctor"):
        clinic.doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    return clinic.doctor


def admitted(clinic, bed, at="2026-01-14 09:00", patient=None, **body):
    """A stay in `bed` since the local time `at`: admitted now, then dated back."""
    patient = patient or clinic.patient("Ravi", sex="male")
    r, stay = post(clinic.server, "/api/ward/admit", {"patientId": patient, "consultantId": doctor(clinic),
                                                       "bedId": bed, "attendant": SITA, "confirm": True, **body},
                   clinic.owner)
    assert r.status == 200, stay
    for table, column, key in (("admissions", "admitted_at", "id"), ("stay_beds", "from_at", "admission_id")):
        clinic.run(f"UPDATE {table} SET {column} = '{utc(at)}' WHERE {key} = {stay['id']} RETURNING 1")
    return stay


def bill(clinic, patient, visit, amount, description="Dressing", at=None):
    """A bill of one custom line for the visit: its id; the line dated to the local `at` when given."""
    r, body = post(clinic.server, "/api/billing/invoices",
                   {"patientId": patient, "visitId": visit,
                    "lines": [{"description": description, "unitPricePaise": amount}]}, clinic.owner)
    assert r.status == 200, body
    if at:
        clinic.run(f"UPDATE invoice_items SET created_at = '{utc(at)}' WHERE invoice_id = {body['id']} RETURNING 1")
    return body["id"]


def stay_bill(clinic, stay, amount, **extra):
    return bill(clinic, stay["patientId"], stay["visitId"], amount, **extra)


def item(clinic, bill_id, description, category, amount, at, qty=1, **columns):
    """A line written onto the bill as it stands (its total is left alone): its id."""
    return clinic.insert("invoice_items", invoice_id=bill_id, description=description, category=category, qty=qty,
                         unit_price_paise=amount // qty, amount_paise=amount, created_at=utc(at), **columns)


def pharmacy(clinic):
    """Paracetamol 500 and Cetirizine 10 in stock at ₹2 a tablet: their ids."""
    r, supplier = post(clinic.server, "/api/suppliers", {"name": "Medline Distributors"}, clinic.owner)
    assert r.status == 200, supplier
    d = types.SimpleNamespace(server=clinic.server, token=clinic.owner, supplier=supplier["id"])
    medicines = [new_medicine(d, "Paracetamol 500"), new_medicine(d, "Cetirizine 10")]
    r, body = receive(d, *[line(m, "B1", "2027-06", qty=50) for m in medicines], invoiceDate="2026-01-10",
                      confirm=True)
    assert r.status == 200, body
    return medicines


def issued(clinic, stay_id, medicine, qty, at):
    r, body = post(clinic.server, f"/api/pharmacy/stays/{stay_id}/issue",
                   {"lines": [{"medicineId": medicine, "qty": qty}]}, clinic.owner)
    assert r.status == 200, body
    line_id = int(clinic.run(f"SELECT MAX(l.id) FROM invoice_items l JOIN invoices i ON i.id = l.invoice_id "
                             f"WHERE i.admission_id = {stay_id} AND l.medicine_id = {medicine}"))
    clinic.run(f"UPDATE invoice_items SET created_at = '{utc(at)}' WHERE id = {line_id} RETURNING 1")
    return line_id


def returned(clinic, stay_id, line_id, qty, issued_at, at):
    r, body = post(clinic.server, f"/api/pharmacy/stays/{stay_id}/return",
                   {"lines": [{"itemId": line_id, "qty": qty}]}, clinic.owner)
    assert r.status == 200, body
    clinic.run(f"UPDATE ward_returns SET issued_at = '{utc(issued_at)}', created_at = '{utc(at)}' "
               f"WHERE id = (SELECT MAX(id) FROM ward_returns WHERE admission_id = {stay_id}) RETURNING 1")


def beta(clinic):
    """A second clinic of the hosted edition on the same server, with its owner signed in."""
    b_id, _, b_token = clinic.hosted.clinic_with_owner("Beta Clinic", "beta@example.in")
    clinic.hosted.sql(starting_rows(b_id))
    return Clinic(clinic.server, b_token, clinic.hosted.sql, clinic.hosted, b_id)


def company(clinic, name, limit, covers=("lab",)):
    r, payer = post(clinic.server, "/api/accounts", {"name": name, "covers": list(covers), "creditLimitPaise": limit,
                                                     "active": True}, clinic.owner)
    assert r.status == 200, payer
    return payer["id"]


def final(clinic, stay_id, token=None):
    r, body = get(clinic.server, f"/api/ward/stays/{stay_id}/final", token or clinic.owner)
    assert r.status == 200, body
    return body


def deposit(clinic, stay_id, amount, mode="cash"):
    r, body = post(clinic.server, "/api/deposits", {"admissionId": stay_id, "amountPaise": amount, "mode": mode},
                   clinic.owner)
    assert r.status == 200, body
    return body


def printed(clinic, tmp_path, stay_id, name="final.pdf"):
    r, body = pdf(clinic, f"/api/print/final/{stay_id}.pdf")
    assert r.status == 200 and body[:4] == b"%PDF", body[:200]
    return " ".join(text(saved(tmp_path, name, body)).split())
