"""The steps the payout tests share: a clinic on a faked Kolkata day, doctors with payout terms, paid bills and
refunds written as the billing tables hold them, paying a statement, and two hosted clinics."""
import datetime
import itertools

from helpers import KOLKATA, clinic_of, clock_from, faked, owner_of, post, stored

_numbers = itertools.count(1)


def local(wall):
    """The stored UTC form of a Kolkata wall time "YYYY-MM-DD HH:MM"."""
    return stored(datetime.datetime.strptime(wall, "%Y-%m-%d %H:%M").replace(tzinfo=KOLKATA))


def start(request, clock_file, wall):
    clock_from(clock_file, wall)
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    c.patient_id = c.patient("Meena Iyer")
    return c


def doctor(c, name, startsOn="2025-04-01", **terms):
    staff = c.insert("staff", name=name, role="doctor", pin_hash="", speciality="Medicine")
    save_terms(c, staff, startsOn, **terms)
    return staff


def save_terms(c, staff, startsOn, **terms):
    body = {"startsOn": startsOn, "period": "month", "discounts": "shared", "tdsBp": 0, "tdsThresholdPaise": 0,
            "pan": "", "lines": [{"category": "consultation", "kind": "share", "shareBp": 7000}], **terms}
    r, answer = post(c.server, f"/api/staff/{staff}/payout", body, c.owner)
    assert r.status == 200, answer


def bill(c, at, *lines, visit_doctor=None, payer=None, month=""):
    """A paid bill at the Kolkata time `at` of lines (category, qty, unit paise, discount paise, extra
    columns); the ids of its lines."""
    visit = c.insert("visits", patient_id=c.patient_id, token_date=at[:10], doctor_id=visit_doctor)
    subtotal = sum(q * u for _, q, u, _, *_ in lines)
    discount = sum(d for *_, d in (l[:4] for l in lines))
    invoice = c.insert("invoices", number=f"IN-{next(_numbers):05d}", patient_id=c.patient_id, visit_id=visit,
                       status="paid", subtotal_paise=subtotal, discount_paise=discount,
                       total_paise=subtotal - discount, paid_at=local(at), payer_id=payer, account_month=month)
    return [c.insert("invoice_items", invoice_id=invoice, description=f"{category} work", category=category,
                     qty=qty, unit_price_paise=unit, discount_paise=disc, amount_paise=qty * unit - disc,
                     **(extra[0] if extra else {}))
            for category, qty, unit, disc, *extra in lines]


def refund(c, at, item, paise):
    invoice = int(c.run(f"SELECT invoice_id FROM invoice_items WHERE id = {item}"))
    note = c.insert("refunds", number=f"CN-{next(_numbers):05d}", invoice_id=invoice, till="reception", mode="cash",
                    amount_paise=paise, reason="mistake", given_by=c.asha, approved_by=c.asha, created_at=local(at))
    c.insert("refund_items", refund_id=note, invoice_item_id=item, amount_paise=paise)
    return note


def pay(c, staff, body, token=None):
    return post(c.server, f"/api/payouts/{staff}/pay", body, token or c.owner)


def two_clinics(hosted_server, clock_file, wall):
    """The hosted server at the Kolkata wall time, clinics A and B, and B's monthly doctor at 70%: (server, A's
    owner, B, B's owner, B's doctor)."""
    clock_from(clock_file, wall)
    h = hosted_server(faked(clock_file))
    _, _, a_owner = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    b, _, b_owner = h.clinic_with_owner("Bela Clinic", "bela@example.in")
    rb = int(h.sql(f"INSERT INTO staff (clinic_id, name, role, pin_hash) VALUES ({b}, 'Dr B', 'doctor', '') RETURNING id"))
    body = {"startsOn": "2025-05-01", "period": "month", "tdsBp": 0, "lines": [
        {"category": "consultation", "kind": "share", "shareBp": 7000}]}
    assert post(h.server, f"/api/staff/{rb}/payout", body, b_owner)[0].status == 200
    return h, a_owner, b, b_owner, rb
