"""The patient summary end to end on both editions: the record written out on the prescriptions letterhead
(problems with their counts and days, results kept to the last six points in the shortest form with their
flags, a timeline without the bills), the care check and logged print, and a Devanagari body font and name."""
import re
import subprocess

from helpers import DEVANAGARI, get, own, owner_of, post, upload
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)

SERIF = DEVANAGARI.replace("NotoSansDevanagari", "NotoSerifDevanagari")


def summary(clinic, patient, token=None):
    """(response, the PDF's bytes)."""
    return clinic.server.request("GET", f"/api/print/patient/{patient}.pdf",
                                 headers={"Cookie": "sorvantile_session=" + (token or clinic.owner)})


def words(data, *options):
    """The PDF's text in drawing order, every run of blanks and line ends as one blank."""
    out = subprocess.run(["pdftotext", "-enc", "UTF-8", *options, "-", "-"], input=data, capture_output=True,
                         check=True).stdout.decode()
    return " ".join(out.split())


def lab_point(clinic, patient, day, test, value, flag):
    """A finished test of one value on a visit of that day."""
    visit = clinic.visit(patient, day)
    order = clinic.insert("orders", visit_id=visit, kind="lab", description=test, status="completed",
                          released_at=f"{day} 05:00:00", completed_at=f"{day} 06:00:00")
    result = clinic.insert("lab_results", order_id=order, number=f"LB-{order}")
    clinic.insert("lab_result_values", lab_result_id=result, analyte=test, value_num=value, flag=flag)


def test_the_summary_of_a_record(clinic):
    r, reg = post(clinic.server, "/api/patients/register", {"phone": "9845012345", "name": "Asha Kumari",
                                                             "ageYears": 34, "sex": "female"}, clinic.owner)
    assert r.status == 200, reg
    patient, code, bill = reg["patient"]["id"], reg["patient"]["code"], reg["invoice"]["number"]
    clinic.run(f"UPDATE patients SET blood_group = 'B+' WHERE id = {patient}")
    doctor = owner_of(clinic)
    for day, diagnosis in [("2026-03-01", "Hypertension"), ("2026-03-08", "hypertension"),
                           ("2026-03-15", "Hypertension"), ("2026-03-10", "Viral fever")]:
        clinic.insert("consultations", visit_id=clinic.visit(patient, day), doctor_id=doctor, diagnosis=diagnosis)
    points = [("2026-02-01", "9.1", "low"), ("2026-02-02", "9.2", "low"), ("2026-03-05", "5.2", "normal"),
              ("2026-03-06", "1500000", "high"), ("2026-03-07", "0.00001", "low"), ("2026-03-08", "12", "normal"),
              ("2026-03-09", "12.5", "normal"), ("2026-03-11", "13", "normal")]
    for day, value, flag in points:
        lab_point(clinic, patient, day, "Glucose", value, flag)

    r, data = summary(clinic, patient)
    assert r.status == 200, data
    assert (r.getheader("Content-Type"), r.getheader("Cache-Control"), r.getheader("Content-Disposition")) == (
        "application/pdf", "no-store", f'inline; filename="summary-{code}.pdf"')
    text = words(data, "-raw")
    assert "PATIENT SUMMARY" in text
    assert re.search(r"\b\d{1,2} [A-Z][a-z]{2} \d{4}, \d{1,2}:\d\d [AP]M\b", text), text
    assert f"Asha Kumari · 34 F · {code}" in text
    assert "B+" in text and "9845012345" in text and "None recorded" in text  # no allergies
    assert "Hypertension 3 times, 1 Mar 2026 — 15 Mar 2026" in text
    assert "Viral fever 10 Mar 2026" in text
    assert ("Glucose 5.2 on 5 Mar 2026, 1.5e+06 on 6 Mar 2026 (high), 1e-05 on 7 Mar 2026 (low), 12 on 8 Mar 2026, "
            "12.5 on 9 Mar 2026, 13 on 11 Mar 2026") in text
    assert "9.1 on" not in text and "9.2 on" not in text and "(normal)" not in text
    assert "6 Mar 2026 · Lab Glucose (high)" in text and "5 Mar 2026 · Lab Glucose —" in text
    assert "10 Mar 2026 · Consultation" in text
    assert bill not in text  # bills stay off the timeline
    assert "13 visits · newest first" in text
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE {own(clinic)} AND patient_id = {patient} "
                      f"AND action = 'print' AND context = 'Patient summary'") == "1"


def test_the_care_check_and_what_cannot_be_summarised(clinic):
    stranger = clinic.patient("Ravi Old")
    clinic.visit(stranger, "2024-01-05")
    _, doctor = clinic.person("Dr Sen", {"patients.read": "care", "care.patients": "all"})
    r, body = get(clinic.server, f"/api/print/patient/{stranger}.pdf", doctor)
    assert r.status == 403 and body["error"].startswith("This patient is not in your care. "), body
    for path, status, sentence in [("x", 400, "That patient could not be identified."),
                                   ("99999999999999999999999", 400, "That patient could not be identified."),
                                   ("-1", 404, "That record no longer exists."),
                                   ("999999", 404, "That record no longer exists.")]:
        r, body = get(clinic.server, f"/api/print/patient/{path}.pdf", clinic.owner)
        assert (r.status, body) == (status, {"error": sentence}), path
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE {own(clinic)} AND action = 'print'") == "0"


def test_a_devanagari_body_font_and_name(clinic):
    s, owner = clinic.server, clinic.owner
    with open(SERIF, "rb") as f:
        r, font = upload(s, owner, "Serif.ttf", f.read(), "font")
    assert r.status == 200, font
    r, got = get(s, "/api/branding", owner)
    (default,) = [l for l in got["letterheads"] if "prescriptions" in l["usedOn"]]
    r, body = post(s, "/api/branding/letterheads", {**default, "bodyFontId": font["id"]}, owner)
    assert r.status == 200, body

    name = "सुनीता देवी"
    patient = clinic.patient(name, age_years=5)
    r, data = summary(clinic, patient)
    assert r.status == 200, data
    fonts = subprocess.run(["pdffonts", "-"], input=data, capture_output=True, check=True).stdout.decode()
    assert "NotoSerifDevanagari" in fonts, fonts
    lines = subprocess.run(["pdftotext", "-enc", "UTF-8", "-layout", "-", "-"], input=data, capture_output=True,
                           check=True).stdout.decode()
    assert f"{name} · 5 · " in lines, lines
