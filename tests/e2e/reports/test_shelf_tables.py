"""The shelf's revenue, who-owes, in-patients and follow-ups tables over HTTP on both editions, the server's clock
at 2:07 PM on Wednesday 12 March 2025 in Kolkata: records written as their tables hold them, each table read back
as JSON (and as CSV where its file name matters); and, hosted, one clinic's records never in another's tables."""
import csv
import datetime
import io
import itertools
import json

import pytest

from helpers import KOLKATA, Clinic, clinic_of, clock_at, faked, owner_of, pdf, starting_rows

TODAY = "period=today"
_numbers = itertools.count(1)


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    # Twenty seconds into the minute, so that the offset's rounding never shows the minute before.
    clock_at(clock_file, datetime.datetime(2025, 3, 12, 14, 7, 20, tzinfo=KOLKATA))
    c = clinic_of(request, faked(clock_file))
    c.asha = owner_of(c)
    c.rao, _ = c.person("Dr Rao", {"care.patients": "all"})
    return c


def utc(local):
    """The stored form of a Kolkata "YYYY-MM-DD HH:MM"."""
    t = datetime.datetime.strptime(local, "%Y-%m-%d %H:%M").replace(tzinfo=KOLKATA)
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def table(clinic, key, query=TODAY):
    r, body = pdf(clinic, f"/api/report-files/{key}.json?{query}")
    assert r.status == 200, body
    return json.loads(body)["report"]


def sheet(clinic, key, query=TODAY):
    """The CSV's file name and its records."""
    r, body = pdf(clinic, f"/api/report-files/{key}.csv?{query}")
    assert r.status == 200, body
    return r.getheader("Content-Disposition"), list(csv.reader(io.StringIO(body.decode())))


def bill(clinic, patient, total, status="due", at="2025-03-12 09:00", visit=None, admission=None,
         lines=("Consultation",)):
    invoice = clinic.insert("invoices", number=f"IN-{next(_numbers)}", patient_id=patient, visit_id=visit,
                            admission_id=admission, status=status, subtotal_paise=total, total_paise=total,
                            created_at=utc(at), paid_at=utc(at) if status == "paid" else None)
    for i, description in enumerate(lines):
        clinic.insert("invoice_items", invoice_id=invoice, description=description, category="consultation",
                      unit_price_paise=total if i == 0 else 0, amount_paise=total if i == 0 else 0,
                      created_at=utc(at))
    return invoice


def pay(clinic, invoice, mode, amount, at="2025-03-12 09:00"):
    clinic.insert("payments", invoice_id=invoice, mode=mode, amount_paise=amount, collected_by=clinic.asha,
                  created_at=utc(at))


def bed(clinic, label="B2", ward="General Ward"):
    w = clinic.insert("wards", name=f"{ward}")
    return clinic.insert("beds", ward_id=w, label=label)


def stay(clinic, name, bed_id, admitted, left=None, **columns):
    """A stay admitted (and discharged) at these local times: (admission id, patient id)."""
    patient = clinic.patient(name, sex="female", age_years=34)
    visit = clinic.insert("visits", patient_id=patient, token_date=admitted[:10], kind="ip")
    number = f"IP-{next(_numbers)}"
    stay_id = clinic.insert("admissions", visit_id=visit, number=number, patient_id=patient, bed_id=bed_id,
                            consultant_id=clinic.rao, admitted_by=clinic.asha, from_kind="direct", attendant_name="Sita",
                            attendant_phone="9800000000", admitted_at=utc(admitted),
                            discharged_at=utc(left) if left else None, **columns)
    return stay_id, patient, number


# --- revenue -------------------------------------------------------------------------------------------------

def test_revenue_reads_by_source_mode_doctor_and_till_with_whole_shares(clinic):
    ravi = clinic.patient("Ravi Kumar")
    visit = clinic.insert("visits", patient_id=ravi, token_date="2025-03-12", doctor_id=clinic.rao)
    b = bill(clinic, ravi, 20000, status="paid", visit=visit)
    # 25 of 200 is 12.5 % and 27 of 200 is 13.5 %: an exact half goes to the even whole number.
    for mode, amount in (("card", 14800), ("upi", 2700), ("cash", 2500)):
        pay(clinic, b, mode, amount)

    t = table(clinic, "revenue")
    sections = [r[0] for r in t["rows"]]
    assert sections == ["By source", "By mode", "By mode", "By mode", "By doctor", "By till"], t["rows"]
    assert [r[1:] for r in t["rows"] if r[0] == "By mode"] == [
        ["Cash", "", "25.00", "12%"], ["UPI", "", "27.00", "14%"], ["Card", "", "148.00", "74%"]]
    assert t["rows"][4][1:] == ["Dr Rao", "1 patient", "200.00", "100%"]
    assert t["rows"][5][2:] == ["3 payments", "200.00", ""]
    assert t["totals"] == ["", "Collected", "1 patient", "200.00", ""]
    assert [s["label"] for s in t["stats"]] == ["Collected", "Kept, after refunds", "Stays charged", "Owed now"]
    assert t["summary"].startswith("Collected ₹200.00 · discounts ₹0.00 · refunded ₹0.00 · kept ₹200.00")
    assert t["summary"].endswith(" · a doctor's line is their visits' bills, with what they ordered")
    assert not any(r[0] == "Pharmacy" for r in t["rows"])


def test_revenue_with_nothing_collected_reads_zero_and_its_empty_text(clinic):
    ravi = clinic.patient("Ravi Kumar")
    bill(clinic, ravi, 50000)  # owed, never paid
    t = table(clinic, "revenue")
    assert t["rows"] == []
    assert t["totals"] == ["", "Collected", "0 patients", "0.00", ""]
    assert t["empty"] == "Nothing was collected in this period."
    assert t["summary"] == ("Collected ₹0.00 · discounts ₹0.00 · refunded ₹0.00 · kept ₹0.00 · stays charged ₹0.00 "
                            "· owed now ₹500.00")


# --- who owes -------------------------------------------------------------------------------------------------

def test_who_owes_lists_desk_bills_and_stays_left_due_oldest_first_whatever_the_period(clinic):
    b2 = bed(clinic)
    meena = clinic.patient("Meena Iyer", phone="9845012345")
    part = bill(clinic, meena, 30000, at="2025-03-09 23:30", lines=("Dressing", "Injection"))
    pay(clinic, part, "cash", 10000)
    whole = bill(clinic, meena, 5000, at="2025-03-08 10:00")
    pay(clinic, whole, "cash", 5000)  # paid in full, still marked due: owes nothing
    in_bed, lakshmi, _ = stay(clinic, "Lakshmi", b2, "2025-03-10 09:00")
    bill(clinic, lakshmi, 70000, admission=in_bed, at="2025-03-10 10:00")  # still in a bed: not owed yet
    gone, gita, gone_no = stay(clinic, "Gita", bed(clinic, "B3", "Second Ward"), "2025-03-01 09:00",
                               "2025-03-05 09:00", dues_by="2025-03-20")
    bill(clinic, gita, 120000, admission=gone, at="2025-03-01 10:00")
    reason, uma, reason_no = stay(clinic, "Uma", bed(clinic, "B4", "Third Ward"), "2025-03-02 09:00",
                                  "2025-03-06 09:00", dues_reason="Insurance pending")
    bill(clinic, uma, 40000, admission=reason, status="pending_payment", at="2025-03-02 10:00")

    t = table(clinic, "owes")
    got = [[r[i] for i in (3, 4, 7, 8, 9)] for r in t["rows"]]
    assert got == [
        ["11", "Gita", f"Stay {gone_no}", "1,200.00", "Left due at discharge · by 20 Mar"],
        ["10", "Uma", f"Stay {reason_no}", "400.00", "Insurance pending"],
        ["3", "Meena Iyer", "Dressing, Injection", "200.00", "Unpaid at the desk"],
    ], t["rows"]
    assert t["rows"][2][2] == "9 Mar" and t["rows"][2][6] == "9845012345"
    assert t["totals"][7:9] == ["Total", "1,800.00"]
    assert t["summary"] == ("3 patients owe ₹1,800.00 on 3 bills · oldest first · for the desk to call, never on a "
                            "patient's own paper")
    assert table(clinic, "owes", "period=lastmonth")["rows"] == t["rows"]
    disposition, records = sheet(clinic, "owes", "period=month")
    assert disposition == 'attachment; filename="owes-2025-03-12.csv"'
    assert records[0][1].startswith("As at 12 Mar 2025")

    # Once the stay still in a bed is discharged, its bill is owed.
    clinic.run(f"UPDATE admissions SET discharged_at = '{utc('2025-03-12 10:00')}' WHERE id = {in_bed} RETURNING 1")
    assert [r[4] for r in table(clinic, "owes")["rows"]] == ["Gita", "Uma", "Meena Iyer", "Lakshmi"]


# --- in-patients ----------------------------------------------------------------------------------------------

def test_in_patients_lists_every_stay_in_a_bed_in_the_period_with_its_money(clinic):
    week = "period=week"  # Monday 10 to Sunday 16 March
    before, *_ = stay(clinic, "Asha Before", bed(clinic, "B1", "Old Ward"), "2025-03-01 09:00", "2025-03-09 18:00")
    cancelled, *_ = stay(clinic, "Kavya Cancelled", bed(clinic, "B5", "Fifth Ward"), "2025-03-11 09:00",
                         cancelled_at=utc("2025-03-11 10:00"))
    went, gita, _ = stay(clinic, "Gita", bed(clinic, "B2", "General Ward"), "2025-03-07 09:00", "2025-03-11 09:00",
                         settled_at=utc("2025-03-11 09:30"))
    bill(clinic, gita, 100000, status="paid", admission=went, at="2025-03-08 10:00")
    held, lakshmi, _ = stay(clinic, "Lakshmi", bed(clinic, "B3", "Second Ward"), "2025-03-11 09:00")
    bill(clinic, lakshmi, 30000, admission=held, at="2025-03-11 10:00")
    clinic.insert("deposits", admission_id=held, patient_id=lakshmi, number="DEP-1", kind="deposit",
                  mode="cash", amount_paise=50000, taken_by=clinic.asha, created_at=utc("2025-03-11 09:10"))
    going, *_ = stay(clinic, "Uma", bed(clinic, "B4", "Third Ward"), "2025-03-12 08:00",
                     fit_at=utc("2025-03-12 12:00"), fit_by=clinic.rao)

    t = table(clinic, "inpatients", week)
    names = [r[2] for r in t["rows"]]
    assert names == ["Gita", "Lakshmi", "Uma"], t["rows"]
    by_name = {r[2]: r for r in t["rows"]}
    assert by_name["Gita"][4] == "B2, General Ward"
    assert (by_name["Gita"][8], by_name["Gita"][12], by_name["Gita"][13]) == ("11 Mar", "", "Home · settled")
    assert by_name["Lakshmi"][12].startswith("- ") and by_name["Lakshmi"][13] == "In a bed"
    assert by_name["Uma"][13] == "Going home"
    assert t["summary"].startswith("3 stays · 2 admitted · 1 gone home · 2 in beds now · charged ")
    assert t["totals"][8] == "Total"


# --- follow-ups -----------------------------------------------------------------------------------------------

def review(clinic, name, due, seen="2025-03-01", diagnosis="Fever", doctor=None):
    patient = clinic.patient(name, phone="9000000001")
    doctor = doctor or clinic.rao
    visit = clinic.insert("visits", patient_id=patient, token_date=seen, doctor_id=doctor)
    clinic.insert("consultations", visit_id=visit, doctor_id=doctor, diagnosis=diagnosis, review_on=due)
    return patient


def test_follow_ups_of_the_week_read_monday_to_sunday_and_name_the_file_so(clinic):
    review(clinic, "Anil", "2025-03-10", diagnosis="  ")  # missed by two days
    review(clinic, "Bina", "2025-03-12")                   # due today
    review(clinic, "Chitra", "2025-03-16")                 # still to come this week
    review(clinic, "Deepa", "2025-03-17")                  # next week
    iyer, _ = clinic.person("Dr Iyer", {"care.patients": "all"})
    review(clinic, "Esha", "2025-03-13", doctor=iyer)      # another doctor's

    t = table(clinic, "follow-ups", "period=week")
    assert [r[3] for r in t["rows"]] == ["Anil", "Bina", "Esha", "Chitra"]
    assert [r[8] for r in t["rows"]] == ["Missed · 2 days ago", "Due today", "To come", "To come"]
    assert t["rows"][0][6] == "Review" and t["rows"][0][1] == "10 Mar"
    assert t["summary"] == "4 reviews due · 0 back · 0 booked · 1 missed · 3 still to come"
    disposition, records = sheet(clinic, "follow-ups", "period=week")
    assert disposition == 'attachment; filename="follow-ups-2025-03-10-to-2025-03-16.csv"'
    assert records[0][1] == "10 Mar 2025 to 16 Mar 2025"

    assert [r[3] for r in table(clinic, "follow-ups")["rows"]] == ["Bina"]
    assert [r[3] for r in table(clinic, "follow-ups", f"period=week&doctor={clinic.rao}")["rows"]] == [
        "Anil", "Bina", "Chitra"]


# --- hosted ---------------------------------------------------------------------------------------------------

def test_hosted_tables_hold_the_bound_clinics_records_only(hosted_server):
    h = hosted_server()
    a_id, _, a_token = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    b_id, _, b_token = h.clinic_with_owner("Bela Clinic", "bela@example.in")
    for c in (a_id, b_id):
        h.sql(starting_rows(c))
    b = Clinic(h.server, b_token, h.sql, h, b_id)
    b.asha = owner_of(b)
    zubin = b.patient("Zubin Elsewhere")
    paid = bill(b, zubin, 9000, status="paid", at=datetime.datetime.now(KOLKATA).strftime("%Y-%m-%d 00:05"))
    pay(b, paid, "cash", 9000, at=datetime.datetime.now(KOLKATA).strftime("%Y-%m-%d 00:05"))
    bill(b, zubin, 7000)
    a = Clinic(h.server, a_token, h.sql, h, a_id)
    assert table(b, "owes")["rows"] and table(b, "revenue")["rows"]
    for key in ("revenue", "owes", "inpatients", "follow-ups"):
        t = table(a, key)
        assert t["rows"] == [] and "Zubin" not in json.dumps(t), key
