"""Vitals end to end on both editions: a set moves the visit from the nurse's list to the doctor's ready
list and is told on the queue and ward screens, readings that are not numbers and letters off their
scales are refused, and the form's starting figures are stored and read back."""
from helpers import get, issue, member, paid_visit, post


def record(desk, visit, body, token=None):
    return post(desk.server, f"/api/visits/{visit}/vitals", body, token or desk.token)


def test_a_set_of_vitals_readies_the_visit_for_the_doctor(desk, listen):
    doctor, doctor_token = member(desk, "Rao", "doctor")
    _, nurse = member(desk, "Nita", "nurse")
    visit, _ = paid_visit(desk, doctorId=doctor)
    assert issue(desk, visit["id"])[0].status == 200
    feed = listen(desk.server, desk.token)

    r, body = get(desk.server, "/api/nurse/vitals-pending", nurse)
    assert r.status == 200, body
    [row] = body["pending"]
    assert (row["orderId"], row["visitId"], row["token"], row["doctor"], row["status"]) == (
        visit["id"], visit["id"], "T-001", "Rao", "waiting")
    assert [q["visitId"] for q in get(desk.server, "/api/doctor/desk", doctor_token)[1]["awaitingVitals"]] == \
        [visit["id"]]

    refused = [({"bpSystolic": "120"}, "Those vitals could not be read."),
               ({"pulse": 72.5}, "Those vitals could not be read."),
               ("[", "Those vitals could not be read."),
               ({"avpu": "a"}, "consciousness is A, C, V, P or U"),
               ({"pain": 11}, "pain is scored 0 to 10")]
    for body, sentence in refused:
        r, answer = record(desk, visit["id"], body, nurse)
        assert (r.status, answer) == (400, {"error": sentence}), body
    assert desk.scalar("SELECT COUNT(*) FROM vitals WHERE {own}") == "0"

    r, body = record(desk, visit["id"], {}, nurse)
    assert (r.status, body) == (200, {"ok": True})
    assert sorted(e["topic"] for e in feed.of("vitals_recorded", 2)) == ["tokens", "ward"]
    assert get(desk.server, "/api/nurse/vitals-pending", nurse)[1] == {"pending": []}
    desk_lists = get(desk.server, "/api/doctor/desk", doctor_token)[1]
    assert [q["visitId"] for q in desk_lists["queue"]] == [visit["id"]] and desk_lists["awaitingVitals"] == []

    r, body = record(desk, visit["id"], {"bpSystolic": 130, "tempF": 99.1, "avpu": "", "onOxygen": "yes",
                                         "pain": 10}, nurse)
    assert r.status == 200, body
    assert desk.scalar("SELECT bp_systolic || '/' || temp_f || '/' || COALESCE(avpu, '-') || '/' || "
                       "COALESCE(on_oxygen, -1) || '/' || pain FROM vitals WHERE {own} AND bp_systolic IS NOT NULL") \
        == "130/99.1/-/-1/10"
    for path, status, sentence in [("/api/visits/x/vitals", 400, "That visit could not be identified."),
                                   ("/api/visits/999999/vitals", 404, "That record no longer exists.")]:
        r, body = post(desk.server, path, {}, nurse)
        assert (r.status, body) == (status, {"error": sentence}), path


def test_a_care_scoped_member_records_only_for_patients_in_their_care(desk):
    r, role = post(desk.server, "/api/roles", {"name": "Agency nurse", "base": "nurse",
                                               "permissions": {"care.vitals": "", "patients.read": "care"}},
                   desk.token)
    assert r.status == 200, role
    _, token = member(desk, "Tara", "nurse", roles=[role["id"]])
    visit, _ = paid_visit(desk)
    desk.scalar(f"UPDATE visits SET token_date = '2024-01-01' WHERE {{own}} AND id = {visit['id']}")
    r, body = record(desk, visit["id"], {"pulse": 80}, token)
    assert r.status == 403 and body["error"].startswith("This patient is not in your care. "), body
    assert desk.scalar("SELECT COUNT(*) FROM vitals WHERE {own}") == "0"


def test_the_forms_starting_figures(desk):
    r, body = get(desk.server, "/api/vitals/defaults", desk.token)
    assert (r.status, body) == (200, {"systolic": 120, "diastolic": 80, "pulse": 78, "tempF": 98.6, "spo2": 98})
    r, body = post(desk.server, "/api/vitals/defaults", {"systolic": 110, "diastolic": 70, "pulse": 72,
                                                         "tempF": 99}, desk.token)
    assert (r.status, body) == (200, {"ok": True})
    r, body = get(desk.server, "/api/vitals/defaults", desk.token)
    assert body == {"systolic": 110, "diastolic": 70, "pulse": 72, "tempF": 99, "spo2": 0}
    assert desk.scalar("SELECT value FROM settings WHERE {own} AND key = 'vitals.default_temp_f'") == "99"
    r, body = post(desk.server, "/api/vitals/defaults", {"systolic": "high"}, desk.token)
    assert (r.status, body) == (400, {"error": "That could not be read."})
