"""A certificate's page end to end on both editions: the stored words on the letterhead chosen for certificates
with the issuer and the patient, the print logged; an unknown or unreadable id; and a doctor limited to their care
refused the certificate of a patient not seen today, before anything is logged."""
from helpers import LEAVE, LEAVE_WORDS, get, issue_certificate, meena_today
from helpers import dated_clinic  # noqa: F401 (the fixture `clinic`)


def test_the_page_of_a_certificate(clinic):
    s, owner = clinic.server, clinic.owner
    patient, visit = meena_today(clinic)
    rao, doctor = clinic.person("Dr Rao", {"patients.read": "all", "care.certificates": "all"})
    clinic.run(f"UPDATE staff SET qualifications = 'MBBS', council_reg_no = 'KMC 77' WHERE id = {rao} RETURNING id")
    r, body = issue_certificate(clinic, visit, LEAVE, doctor)
    assert r.status == 200, body
    issued = body["certificate"]

    r, page = get(s, f"/api/certificates/{issued['id']}/print?letterhead=abc", owner)
    assert r.status == 200, page
    assert page["certificate"] == issued and page["certificate"]["body"] == LEAVE_WORDS
    assert page["letterhead"]["name"] == "Default" and "certificates" in page["letterhead"]["usedOn"]
    assert page["creditLine"]
    assert {k: page["doctor"].get(k) for k in ("id", "name", "qualifications", "councilRegNo")} == {
        "id": rao, "name": "Dr Rao", "qualifications": "MBBS", "councilRegNo": "KMC 77"}
    assert "signatureAssetId" not in page
    code = clinic.run(f"SELECT code FROM patients WHERE id = {patient}")
    assert (page["patientName"], page["patientCode"]) == ("Meena Iyer", code)
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {patient} AND action = 'print' "
                      f"AND context = 'Certificate {issued['number']}'") == "1"

    for path, status, text in [("/api/certificates/999999/print", 404, "That record no longer exists."),
                               ("/api/certificates/c1/print", 400, "That certificate could not be identified.")]:
        r, body = get(s, path, owner)
        assert (r.status, body) == (status, {"error": text}), path

    ravi = clinic.patient("Ravi Kumar", sex="male", age_years=40)
    r, body = issue_certificate(clinic, clinic.visit(ravi, "2026-01-10"),
                                {"kind": "fitness_activity", "activity": "swimming"})
    earlier = body["certificate"]
    _, outsider = clinic.person("Dr Sen", {"patients.read": "care", "care.certificates": "all"})
    r, body = get(s, f"/api/certificates/{earlier['id']}/print", outsider)
    assert r.status == 403 and body["error"].startswith("This patient is not in your care. "), body
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {ravi}") == "0"
