"""The letterhead sheets through their routes on both editions: a saved prescription is an A5 sheet on the
default letterhead with its medicines under "Rx" and its review, and a closed casualty case prints its case
sheet with the token and the closing note; a patient named in Tamil reads back exactly from both."""
import re
import subprocess

import pytest

from helpers import clinic_of, issue, post

TAMIL = "முருகன் செல்வம்"


@pytest.fixture(params=["sqlite", "postgres"])
def rx_clinic(request):
    return clinic_of(request)


def fetch(server, path, token):
    r, data = server.request("GET", path, headers={"Cookie": "sorvantile_session=" + token})
    assert r.status == 200, data
    assert r.getheader("Content-Type") == "application/pdf"
    return data if isinstance(data, bytes) else data.encode("latin-1")


def read(data, tmp_path, *command):
    path = tmp_path / "doc.pdf"
    path.write_bytes(data)
    return subprocess.run([*command, str(path), *(["-"] if command[0] == "pdftotext" else [])],
                          capture_output=True, text=True, check=True).stdout


def test_a_saved_prescription_is_an_a5_sheet_on_the_default_letterhead(rx_clinic, tmp_path):
    c = rx_clinic
    doctor = c.insert("staff", name="Dr Anil Rao", role="doctor", pin_hash="", qualifications="MBBS, MD",
                      council_reg_no="TN 4567")
    patient = c.patient(TAMIL, sex="male", age_years=52)
    visit = c.insert("visits", patient_id=patient, token_date="2024-03-05", token="T-004", doctor_id=doctor)
    c.insert("consultations", visit_id=visit, doctor_id=doctor, diagnosis="Fever", advice="Rest",
             review_on="2024-03-12")
    c.insert("prescriptions", visit_id=visit, drug="Paracetamol", dose="650 mg", frequency="TDS", days=3,
             instructions="after food", sort_order=1)
    c.insert("prescriptions", visit_id=visit, drug="ORS", sort_order=2)

    r, saved = post(c.server, f"/api/visits/{visit}/prescription/save", {"diagnosis": True}, c.owner)
    assert r.status == 200, saved
    data = fetch(c.server, f"/api/visits/{visit}/prescription/saved", c.owner)
    assert re.search(r"Page size: +419.5\d* x 595.2\d* pts", read(data, tmp_path, "pdfinfo")), "an A5 page"
    text = read(data, tmp_path, "pdftotext", "-enc", "UTF-8", "-layout")
    lines = [line.strip() for line in text.splitlines()]
    clinic_name = c.run("SELECT name FROM clinic")
    assert clinic_name and clinic_name in text, text
    # The doctor's own block heads the sheet, as the default letterhead asks.
    for want in ("Dr Anil Rao", "MBBS, MD", "Reg. TN 4567", "Rx", "Tue 12 Mar 2024 — please bring your reports."):
        assert want in lines, (want, text)
    assert any(line.startswith("Paracetamol 650 mg") and line.endswith("3 days") for line in lines), text
    assert "TDS · after food" in lines and "ORS" in lines, text
    assert f"{TAMIL} · 52 M · " in text, text
    assert "PRESCRIPTION" not in text


def test_a_closed_case_prints_its_case_sheet_with_the_closing_note(desk, tmp_path):
    r, reg = desk.register({"phone": "", "name": TAMIL, "casualty": True})
    assert r.status == 200, reg
    visit = reg["visit"]["id"]
    assert issue(desk, visit)[0].status == 200
    for path, body in [("/open", {"caseType": "poisoning", "broughtBy": "Neighbour"}),
                       ("", {"policeStation": "Town PS", "mlcNumber": "MLC/26/7", "mlcIntimated": True,
                             "treatment": "Gastric lavage"})]:
        r, case = post(desk.server, f"/api/casualty/{visit}{path}", body, desk.token)
        assert r.status == 200, case
    open_sheet = read(fetch(desk.server, f"/api/print/case-sheet/{visit}.pdf", desk.token), tmp_path,
                      "pdftotext", "-enc", "UTF-8", "-layout")
    assert "OPEN — the case is still in progress. The sheet locks when it closes." in open_sheet, open_sheet
    assert "cannot be edited after closing" not in open_sheet

    r, case = post(desk.server, f"/api/casualty/{visit}/close", None, desk.token)
    assert r.status == 200, case
    text = read(fetch(desk.server, f"/api/print/case-sheet/{visit}.pdf", desk.token), tmp_path,
                "pdftotext", "-enc", "UTF-8", "-layout")
    flat = " ".join(text.split())
    for want in ("CASUALTY CASE SHEET", "E-001", "Medico-legal", "Town PS", "MLC/26/7", "Gastric lavage",
                 "This case sheet cannot be edited after closing and is retained for ten years.", TAMIL):
        assert want in flat, (want, text)
    assert "OPEN —" not in text
    assert flat.index("Closed ") < flat.index("Attending doctor — signature, with the date and time")
