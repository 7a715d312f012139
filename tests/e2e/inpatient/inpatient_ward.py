"""The ward the inpatient records' tests start from: the server's clock at 10:20 today in Kolkata, General Men with
beds M1 and M2, Dr Rao who orders, Nurse Mary on the ward, and Ravi in M1 since 08:00 yesterday."""
import datetime
import zoneinfo

from helpers import clinic_of, faked, post

KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")
SITA = {"name": "Sita", "relation": "Wife", "phone": "9800000000"}


def open_ward(request, clock_file, nurse):
    """The clinic of the fixture's edition with that ward; Nurse Mary holds the permissions `nurse`."""
    now = datetime.datetime.now(KOLKATA)
    today = now.replace(hour=10, minute=20, second=0, microsecond=0)
    clock_file.write_text(f"{round((today - now).total_seconds()):+d}\n")
    clinic = clinic_of(request, faked(clock_file))
    r, body = post(clinic.server, "/api/wards", {"name": "General Men", "bedsFor": "any",
                                                 "beds": [{"label": "M1"}, {"label": "M2"}]}, clinic.owner)
    assert r.status == 200, body
    clinic.ward = body["id"]
    clinic.beds = [b["id"] for b in body["beds"]]
    clinic.doctor, clinic.doctor_token = clinic.person("Dr Rao", {"care.patients": "all", "care.ward_orders": "all"})
    _, clinic.nurse = clinic.person("Nurse Mary", nurse, role="nurse")
    clinic.today = today
    clinic.stay = admit(clinic, clinic.beds[0], "Ravi")
    return clinic


def admit(clinic, bed, name):
    """A new patient admitted to `bed` under Dr Rao, since 08:00 yesterday."""
    patient = clinic.patient(name, sex="male")
    r, stay = post(clinic.server, "/api/ward/admit", {"patientId": patient, "consultantId": clinic.doctor,
                                                       "bedId": bed, "attendant": SITA, "confirm": True},
                   clinic.owner)
    assert r.status == 200, stay
    since = (clinic.today - datetime.timedelta(days=1)).replace(hour=8, minute=0)
    clinic.run(f"UPDATE admissions SET admitted_at = '{utc(since)}' WHERE id = {stay['id']} RETURNING 1")
    return stay


def utc(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
