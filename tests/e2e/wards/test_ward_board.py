"""The ward board and the midnight count end to end on both editions: every open ward's beds in the state the
records give them, who waits, today's comings and goings, last night's count, and the nights housekeeping
writes when the server starts after being off."""
import datetime
import time

from helpers import get, own, post, stored
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)
from stay_steps import admitted, building, minute, now, ward
from stay_steps import restartable, server_env  # noqa: F401 (the fixtures)


def board(clinic):
    r, body = get(clinic.server, "/api/ward", clinic.owner)
    assert r.status == 200, body
    return body


def beds_of(body):
    return {b["label"]: b for w in body["wards"] for b in w["beds"]}


def test_an_empty_house_answers_lists_not_nulls(clinic):
    body = board(clinic)
    assert body["wards"] == [] and body["waiting"] == [] and body["payers"] == []
    assert body["today"] == {"cameIn": [], "goingHome": [], "left": [], "held": []}
    assert body["lastNight"] == {"day": now().strftime("%Y-%m-%d"), "inBeds": 0, "beds": 0}


def test_each_bed_shows_the_state_the_records_give_it(clinic):
    beds = building(clinic)
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    nurse, _ = clinic.person("Anil", {"care.ward": "all"}, role="nurse")
    clinic.run(f"UPDATE staff SET speciality = 'Medicine' WHERE id = {doctor} RETURNING 1")

    # In a bed since yesterday, then marked out of use over them: still the patient's bed.
    yesterday = now() - datetime.timedelta(days=1)
    ravi = admitted(clinic, beds["A1"], doctor, yesterday, "Ravi")
    clinic.run(f"UPDATE admissions SET is_mlc = 1 WHERE id = {ravi['id']} RETURNING 1")
    clinic.run(f"UPDATE beds SET out_reason = 'leaking tap' WHERE id = {beds['A1']} RETURNING 1")
    clinic.run(f"UPDATE admissions SET fit_at = '{stored(now())}' WHERE id = {ravi['id']} RETURNING 1")
    # Came in today.
    meena = admitted(clinic, beds["A2"], doctor, now() - datetime.timedelta(minutes=1), "Meena")
    # Waiting to be cleaned: out of use too, not started; and one started by nobody known.
    left_at = stored(now() - datetime.timedelta(hours=1))
    clinic.run(f"UPDATE beds SET cleaning_since = '{left_at}' WHERE id = {beds['A6']} RETURNING 1")
    clinic.run(f"UPDATE beds SET cleaning_since = '{left_at}', cleaning_started_at = '{left_at}' "
               f"WHERE id = {beds['A3']} RETURNING 1")
    # Held for a planned admission today.
    later = now() + datetime.timedelta(minutes=5)
    if later.date() != now().date():
        later = now()
    sunil = clinic.patient("Sunil", sex="male")
    r, request = post(clinic.server, "/api/ward/requests", {"patientId": sunil, "fromKind": "planned",
                                                            "plannedFor": minute(later), "heldBedId": beds["B1"]},
                      clinic.owner)
    assert r.status == 200, request

    body = board(clinic)
    on_board = beds_of(body)
    assert "O1" not in on_board, "a closed ward is not on the board"
    a1 = on_board["A1"]
    assert a1["state"] == "in_use" and a1["patient"] == "Ravi" and a1["consultant"] == "Dr Rao"
    assert a1["admissionId"] == ravi["id"] and a1["number"] == ravi["number"] and a1["consultantId"] == doctor
    assert a1["day"] == 2 and "newToday" not in a1 and a1["isMlc"] is True and a1["fitToGo"] is True
    assert "outReason" not in a1 and "news2" not in a1
    a2 = on_board["A2"]
    assert a2["day"] == 1 and a2["newToday"] is True and "isMlc" not in a2 and "fitToGo" not in a2
    assert a2["patient"] == "Meena" and a2["admissionId"] == meena["id"]
    a6 = on_board["A6"]
    assert a6["state"] == "cleaning" and a6["cleaningSince"].startswith(minute(now() - datetime.timedelta(hours=1))
                                                                         .replace(" ", "T"))
    assert "cleaningBy" not in a6 and "outReason" not in a6
    assert on_board["A3"]["state"] == "cleaning" and on_board["A3"]["cleaningBy"] == "someone"
    b1 = on_board["B1"]
    assert b1 == {"id": beds["B1"], "label": "B1", "state": "held", "requestId": request["id"], "heldFor": "Sunil",
                  "heldFrom": minute(later)}
    assert on_board["A4"] == {"id": beds["A4"], "label": "A4", "state": "free"}
    assert [(w["name"], w["free"]) for w in body["wards"]] == [("General Men", 2), ("General Women", 2)]
    assert [w["id"] for w in body["waiting"]] == [request["id"]]
    assert body["today"] == {"cameIn": ["Meena"], "goingHome": ["Ravi"], "left": [], "held": ["Sunil"]}
    assert body["lastNight"]["inBeds"] == 1 and body["lastNight"]["beds"] == 9
    assert [d["name"] for d in body["doctors"]] == ["Dr Rao"]
    assert body["doctors"][0] == {"id": doctor, "name": "Dr Rao", "speciality": "Medicine"}
    assert nurse not in [d["id"] for d in body["doctors"]]


def test_a_server_off_for_nights_writes_them_when_it_starts(restartable):
    clinic, restart = restartable
    beds, _ = ward(clinic, "General", [{"label": f"G{i}"} for i in range(1, 5)])
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    three_days_ago = (now() - datetime.timedelta(days=3)).replace(hour=15, minute=0, second=0, microsecond=0)
    admitted(clinic, beds["G1"], doctor, three_days_ago)
    # What the first server's own start wrote (nothing yet: there was no stay then) is forgotten all the same.
    clinic.run(f"DELETE FROM bed_census WHERE {own(clinic)} RETURNING 1")

    clinic = restart()
    days = [(now() - datetime.timedelta(days=n)).strftime("%Y-%m-%d") for n in (2, 1, 0)]
    deadline = time.time() + 15
    while int(clinic.run(f"SELECT COUNT(*) FROM bed_census WHERE {own(clinic)}")) < 3 and time.time() < deadline:
        time.sleep(0.1)
    assert int(clinic.run(f"SELECT COUNT(*) FROM bed_census WHERE {own(clinic)}")) == 3
    for day in days:
        assert clinic.run(f"SELECT in_beds || ' ' || beds FROM bed_census WHERE {own(clinic)} AND day = '{day}'") \
            == "1 4", day
    assert board(clinic)["lastNight"] == {"day": days[-1], "inBeds": 1, "beds": 4}
