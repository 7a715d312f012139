"""The immunisation card end to end on both editions: no card without a date of birth, the date set through
its route, the groups worked out from it, recording doses with their refusals, the card's reading logged,
and a person whose reading is limited to their care refused another patient's card."""
import datetime

import pytest

from helpers import clinic_of, get, kolkata_today, post


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def test_the_card_from_the_date_of_birth_and_the_doses_recorded(clinic):
    s, owner = clinic.server, clinic.owner
    child = clinic.patient("Baby Anu")
    card = f"/api/patients/{child}/vaccinations"
    r, body = get(s, card, owner)
    assert (r.status, body) == (400, {"error": "a child's vaccinations need their date of birth"})

    today = kolkata_today()
    tomorrow = (today + datetime.timedelta(days=1)).isoformat()
    for payload, text in [({"dateOfBirth": tomorrow}, "a date of birth is a day in the past"),
                          ({"dateOfBirth": "31-08-2025"}, "a date of birth is a day in the past"),
                          ("{", "That date could not be read.")]:
        r, body = post(s, f"/api/patients/{child}/date-of-birth", payload, owner)
        assert (r.status, body) == (400, {"error": text}), payload
    r, body = post(s, "/api/patients/999999/date-of-birth", {"dateOfBirth": today.isoformat()}, owner)
    assert (r.status, body) == (404, {"error": "That record no longer exists."})
    r, body = post(s, f"/api/patients/{child}/date-of-birth", {"dateOfBirth": today.isoformat()}, owner)
    assert (r.status, body) == (200, {"ok": True})

    # Born today: the birth doses are due now, the six-week ones from the 42nd day.
    r, body = get(s, card, owner)
    assert r.status == 200, body
    assert body["dateOfBirth"] == today.isoformat()
    groups = body["groups"]
    assert [g["label"] for g in groups] == ["At birth", "6 weeks", "10 weeks", "14 weeks", "9–12 months",
                                            "16–24 months", "5–6 years", "10 years", "16 years"]
    assert (groups[0]["status"], groups[0]["dueOn"]) == ("due", today.isoformat())
    assert (groups[1]["status"], groups[1]["dueOn"]) == ("upcoming", (today + datetime.timedelta(days=42)).isoformat())
    assert groups[4]["doses"][3] == {"code": "JE-1", "name": "JE-1", "optional": True}

    dose = f"/api/patients/{child}/vaccinations"
    refused = [
        ({"vaccine": "bcg", "givenOn": today.isoformat()}, "that vaccine is not on the schedule"),
        ({"vaccine": "BCG", "givenOn": tomorrow}, "a dose is given on or after the day of birth, and not in the future"),
        ({"vaccine": "BCG", "givenOn": today.isoformat(), "elsewhere": True, "place": "  "},
         "a dose given elsewhere needs where"),
    ]
    for payload, text in refused:
        r, body = post(s, dose, payload, owner)
        assert (r.status, body) == (400, {"error": text}), payload
    r, body = post(s, dose, "[", owner)
    assert (r.status, body) == (400, {"error": "That dose could not be read."})

    assert post(s, dose, {"vaccine": "BCG", "givenOn": today.isoformat(), "batch": " B7 "}, owner)[1] == {"ok": True}
    assert post(s, dose, {"vaccine": "OPV-0", "givenOn": today.isoformat(), "elsewhere": True,
                          "place": "Govt hospital"}, owner)[1] == {"ok": True}
    r, body = post(s, dose, {"vaccine": "BCG", "givenOn": today.isoformat()}, owner)
    assert (r.status, body) == (400, {"error": "that dose is already on the card"})

    r, body = get(s, card, owner)
    birth = body["groups"][0]
    assert birth["doses"][0] == {"code": "BCG", "name": "BCG",
                                 "given": {"on": today.isoformat(), "by": "Asha" if clinic.hosted else "Clinic Owner",
                                           "elsewhere": False, "batch": "B7"}}
    assert birth["doses"][1]["given"] == {"on": today.isoformat(), "elsewhere": True, "place": "Govt hospital"}
    assert birth["status"] == "due"  # the Hep B birth dose is still to come
    assert post(s, dose, {"vaccine": "HEPB-0", "givenOn": today.isoformat()}, owner)[1] == {"ok": True}
    assert get(s, card, owner)[1]["groups"][0]["status"] == "done"

    # Each reading of the card is in the patient's access log.
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {child} AND action = 'view' "
                      f"AND context = 'Immunisation card'") == "3"

    for path, status, text in [("/api/patients/x/vaccinations", 400, "That patient could not be identified."),
                               ("/api/patients/999999/vaccinations", 404, "That record no longer exists.")]:
        r, body = get(s, path, owner)
        assert (r.status, body) == (status, {"error": text}), path


def test_a_person_limited_to_their_care_gets_no_other_patients_card(clinic):
    s = clinic.server
    today = kolkata_today().isoformat()
    seen_today = clinic.patient("Baby Anu", date_of_birth="2025-08-31")
    clinic.visit(seen_today, today)
    elsewhere = clinic.patient("Baby Ravi", date_of_birth="2025-08-31")
    clinic.visit(elsewhere, "2024-01-10")
    _, nurse = clinic.person("Nisha", {"patients.read": "care", "care.vitals": "all"}, role="nurse")

    r, body = get(s, f"/api/patients/{seen_today}/vaccinations", nurse)
    assert r.status == 200, body
    assert body["groups"][3]["until"] == "2026-03-03"  # 31 August and six months
    for method, path, payload in [
        ("GET", f"/api/patients/{elsewhere}/vaccinations", None),
        ("POST", f"/api/patients/{elsewhere}/vaccinations", {"vaccine": "BCG", "givenOn": "2025-08-31"}),
        ("POST", f"/api/patients/{elsewhere}/date-of-birth", {"dateOfBirth": "2025-08-30"}),
    ]:
        r, body = get(s, path, nurse) if method == "GET" else post(s, path, payload, nurse)
        assert r.status == 403 and body["error"].startswith("This patient is not in your care. "), (path, body)
    assert clinic.run(f"SELECT date_of_birth FROM patients WHERE id = {elsewhere}") == "2025-08-31"
    assert clinic.run(f"SELECT COUNT(*) FROM immunisations WHERE patient_id = {elsewhere}") == "0"
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {elsewhere}") == "0"
