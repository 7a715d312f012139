"""The clinic's staff settings end to end on both editions: the built-in shifts and kinds of leave of a new
clinic, saving shifts with the ward's three running round the clock, the kinds of leave with their special
meaning fixed when made, a replaced ward shift kept while a record names it, and the holidays."""
import copy
import threading

import pytest

from helpers import clinic_of, get, own, post

WARD = {"error": "the ward's morning, evening and night shifts run back to back round the clock: "
                 "each ends when the next begins"}
TIME = {"error": "a shift starts and ends at a time like 08:00"}
GRACE = {"error": "grace is 0 to 120 minutes"}
NAME = {"error": "give each shift a name"}
LEAVE = {"error": "give each kind of leave a name, and its days a year from 0 to 400"}
HOLIDAY = {"error": "a holiday is a day, like 2026-10-20, with a name"}

BUILT_IN = [
    {"id": 0, "kind": "morning", "name": "Morning", "starts": "08:00", "ends": "14:00", "graceMinutes": 10,
     "isNight": False},
    {"id": 0, "kind": "evening", "name": "Evening", "starts": "14:00", "ends": "20:00", "graceMinutes": 10,
     "isNight": False},
    {"id": 0, "kind": "night", "name": "Night", "starts": "20:00", "ends": "08:00", "graceMinutes": 10,
     "isNight": True},
    {"id": 0, "kind": "other", "name": "General", "starts": "09:00", "ends": "18:00", "graceMinutes": 15,
     "isNight": False},
]
KINDS = [
    ("Casual", 12, 0, True, False, None), ("Sick", 12, 6, True, False, None), ("Earned", 15, 30, True, True, None),
    ("Maternity", 182, 0, True, False, None), ("Compensatory off", 0, 0, True, False, "comp_off"),
    ("Loss of pay", 0, 0, False, False, "lop"),
]


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def settings(clinic):
    r, body = get(clinic.server, "/api/settings/staff", clinic.owner)
    assert r.status == 200, body
    return body


def save(clinic, body):
    return post(clinic.server, "/api/settings/staff", body, clinic.owner)


def rows(clinic, table, where="1 = 1"):
    return int(clinic.run(f"SELECT COUNT(*) FROM {table} WHERE {own(clinic)} AND {where}"))


def test_a_new_clinic_shows_the_built_in_shifts_and_two_first_reads_seed_the_kinds_once(clinic):
    answers = []
    readers = [threading.Thread(target=lambda: answers.append(settings(clinic))) for _ in range(2)]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    assert len(answers) == 2 and answers[0] == answers[1]
    body = answers[0]
    assert body["shifts"] == BUILT_IN and body["saved"] is False and body["holidays"] == []
    kinds = body["leaveKinds"]
    assert [(k["name"], k["daysAYear"], k["carryOver"], k["paid"], k["encashed"], k.get("special")) for k in kinds] == KINDS
    assert all(k["id"] > 0 for k in kinds)
    assert rows(clinic, "leave_kinds") == 6 and rows(clinic, "shifts") == 0


def test_the_built_in_shifts_saved_as_shown_become_the_clinics(clinic):
    r, body = save(clinic, settings(clinic))
    assert r.status == 200, body
    assert body["saved"] is True
    assert [{**s, "id": 0} for s in body["shifts"]] == BUILT_IN
    assert all(s["id"] > 0 for s in body["shifts"]) and rows(clinic, "shifts", "active = 1") == 4


def drop_evening(b):
    del b["shifts"][1]


def kind(i, k):
    return lambda b: b["shifts"][i].update(kind=k)


def field(i, **values):
    return lambda b: b["shifts"][i].update(values)


def days(n):
    return lambda b: b["leaveKinds"][0].update(daysAYear=n)


@pytest.mark.parametrize("change, error", [
    (drop_evening, WARD),
    (kind(1, "morning"), WARD),
    (field(2, ends="07:00"), WARD),
    (field(2, ends="8:00"), WARD),
    (kind(0, "Morning"), WARD),
    (field(3, ends="09:00"), TIME),
    (field(3, starts="8:00", ends="08:00"), TIME),
    (field(3, starts="25:00"), TIME),
    (field(3, graceMinutes=-1), GRACE),
    (field(3, graceMinutes=121), GRACE),
    (field(3, name="  "), NAME),
    (days(401), LEAVE),
    (lambda b: b["leaveKinds"][0].update(name=" "), LEAVE),
], ids=["no evening", "two mornings", "night ends early", "8:00 against 08:00", "Morning is other",
        "start equals end", "the same time written twice", "25:00", "grace -1", "grace 121", "blank shift name",
        "401 days", "blank kind name"])
def test_a_refused_save_writes_nothing(clinic, change, error):
    body = copy.deepcopy(settings(clinic))
    change(body)
    r, answer = save(clinic, body)
    assert (r.status, answer) == (400, error)
    assert rows(clinic, "shifts") == 0 and rows(clinic, "leave_kinds", "active = 1") == 6


def test_kinds_of_leave_keep_their_special_meaning_and_an_empty_list_ends_them_all(clinic):
    body = settings(clinic)
    casual, lop = body["leaveKinds"][0], body["leaveKinds"][5]
    casual["special"], lop["special"] = "lop", ""
    body["leaveKinds"] = [casual, lop, {"name": "Study", "daysAYear": 5, "paid": True, "special": "bonus"},
                          {"name": "Unpaid", "special": "lop"}]
    r, saved = save(clinic, body)
    assert r.status == 200, saved
    assert [(k["name"], k.get("special")) for k in saved["leaveKinds"]] == [
        ("Casual", None), ("Loss of pay", "lop"), ("Study", None), ("Unpaid", "lop")]
    assert saved["leaveKinds"][0]["id"] == casual["id"]

    saved["leaveKinds"] = []
    r, emptied = save(clinic, saved)
    assert r.status == 200, emptied
    assert emptied["leaveKinds"] == [] and settings(clinic)["leaveKinds"] == []
    assert rows(clinic, "leave_kinds") == 8 and rows(clinic, "leave_kinds", "active = 1") == 0


def test_a_replaced_ward_shift_that_a_record_names_is_kept_and_one_nobody_names_goes(clinic):
    r, first = save(clinic, settings(clinic))
    assert r.status == 200, first
    morning, evening, night, general = (s["id"] for s in first["shifts"])
    owner = int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} ORDER BY id LIMIT 1"))
    r, record = post(clinic.server, f"/api/staff/{owner}/record", {"shiftId": morning}, clinic.owner)
    assert r.status == 200, record
    assert record["employment"]["shiftName"] == "Morning"

    body = copy.deepcopy(first)
    for s in body["shifts"][:3]:
        s["id"] = 0
    body["shifts"][0]["name"] = "Early"
    r, saved = save(clinic, body)
    assert r.status == 200, saved
    assert [s["name"] for s in saved["shifts"]] == ["Early", "Evening", "Night", "General"]
    assert saved["shifts"][3]["id"] == general
    assert rows(clinic, "shifts", f"id = {morning} AND kind = 'other' AND active = 0") == 1
    assert rows(clinic, "shifts", f"id IN ({evening}, {night})") == 0
    assert rows(clinic, "shifts", "active = 1") == 4
    # A record may not choose a shift that is no longer the clinic's.
    r, refused = post(clinic.server, f"/api/staff/{owner}/record", {"shiftId": morning}, clinic.owner)
    assert (r.status, refused) == (400, {"error": "choose one of the clinic's shifts, or rotating"})


def add_holiday(clinic, body):
    return post(clinic.server, "/api/settings/staff/holidays", body, clinic.owner)


def test_holidays_are_added_rewritten_by_day_and_removed(clinic):
    r, body = add_holiday(clinic, {"day": "2026-10-20", "name": "Diwali", "clinicOpen": True})
    assert r.status == 200, body
    r, body = add_holiday(clinic, {"id": 99, "day": "2026-10-20", "name": " Deepavali "})
    assert r.status == 200, body
    r, body = add_holiday(clinic, {"day": "2026-01-26", "name": "Republic Day", "clinicOpen": False})
    assert [(h["day"], h["name"], h["clinicOpen"]) for h in body["holidays"]] == [
        ("2026-01-26", "Republic Day", False), ("2026-10-20", "Deepavali", False)]
    for refused in ({"day": "2026-2-3", "name": "Holi"}, {"day": "2026-02-30", "name": "Holi"},
                    {"day": "2026-03-03", "name": "  "}):
        r, answer = add_holiday(clinic, refused)
        assert (r.status, answer) == (400, HOLIDAY), refused

    r, body = post(clinic.server, "/api/settings/staff/holidays/987654/remove", "", clinic.owner)
    assert r.status == 200 and len(body["holidays"]) == 2
    r, body = post(clinic.server, f"/api/settings/staff/holidays/{body['holidays'][0]['id']}/remove", "", clinic.owner)
    assert r.status == 200 and [h["name"] for h in body["holidays"]] == ["Deepavali"]


@pytest.mark.parametrize("path, body, error", [
    ("/api/settings/staff", "{", "Those settings could not be read."),
    ("/api/settings/staff", '{"shifts": "all"}', "Those settings could not be read."),
    ("/api/settings/staff/holidays", "[1]", "That holiday could not be read."),
    ("/api/settings/staff/holidays/x/remove", "", "That holiday could not be identified."),
])
def test_unreadable_requests_are_refused(clinic, path, body, error):
    r, answer = post(clinic.server, path, body, clinic.owner)
    assert (r.status, answer) == (400, {"error": error})


def test_the_settings_need_staff_hr(clinic):
    _, nurse = clinic.person("Nurse Lata", {"patients.read": "all"}, role="nurse")
    r, _ = get(clinic.server, "/api/settings/staff", nurse)
    assert r.status == 403
