"""Staff leave end to end on both editions, the server's clock faked to 10 June 2026 in Kolkata (leave year
2026): counting the days, the range, overlaps and a double submit, balances with carry-over, compensatory off
and loss of pay, deciding by someone else with a doctor's book closed, cancelling, adjustments, the shortfall,
and clinics kept apart on the hosted edition."""
import concurrent.futures

import pytest

from helpers import clinic_of, clock_from, faked, get, own, post

GONE = {"error": "That record no longer exists."}


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    clock_from(clock_file, "2026-06-10 10:00:00")
    c = clinic_of(request, faked(clock_file))
    r, body = get(c.server, "/api/settings/staff", c.owner)
    assert r.status == 200, body
    c.kinds = {k["name"]: k["id"] for k in body["leaveKinds"]}
    c.owner_id = int(c.run(f"SELECT id FROM staff WHERE {own(c)} AND role = 'owner' ORDER BY id LIMIT 1"))
    c.nurse, c.nurse_token = c.person("Nurse Lata", {"patients.read": "all"}, role="nurse")
    return c


def ask(clinic, kind, start, end, token=None, why=""):
    return post(clinic.server, "/api/leave", {"kindId": clinic.kinds.get(kind, kind), "from": start, "to": end,
                                              "why": why}, token or clinic.nurse_token)


def decide(clinic, leave_id, approve, why="", token=None):
    return post(clinic.server, f"/api/leave/{leave_id}/decide", {"approve": approve, "why": why},
                token or clinic.owner)


def taken(clinic, staff, kind, start, end, days, status="approved"):
    return clinic.insert("leave_requests", staff_id=staff, kind_id=clinic.kinds[kind], from_day=start, to_day=end,
                         days=days, status=status)


def balance(clinic, kind, token=None):
    r, body = get(clinic.server, "/api/leave/mine", token or clinic.nurse_token)
    assert r.status == 200, body
    return next(b for b in body["balances"] if b["kind"] == kind)


def holiday(clinic, day, clinic_open):
    r, body = post(clinic.server, "/api/settings/staff/holidays",
                   {"day": day, "name": "Holiday", "clinicOpen": clinic_open}, clinic.owner)
    assert r.status == 200, body


def test_days_are_counted_without_closed_holidays_and_the_range_is_checked(clinic):
    holiday(clinic, "2026-07-04", False)  # a Saturday
    holiday(clinic, "2026-08-15", False)
    r, body = ask(clinic, "Casual", "2026-07-03", "2026-07-06", why="  a wedding ")
    assert r.status == 200, body
    assert (body["days"], body["status"], body["kind"], body["name"], body["why"], body["from"], body["to"]) == (
        3, "asked", "Casual", "Nurse Lata", "a wedding", "2026-07-03", "2026-07-06")
    assert body["askedAt"].startswith("2026-06-10T10:0") and "decidedBy" not in body
    refusals = [
        (("Casual", "2026-08-15", "2026-08-15"), 400, "those days are all holidays the clinic is closed"),
        (("Loss of pay", "2027-01-01", "2028-01-03"), 400,
         "leave is from a day to a day, the end not before the start, within a year"),
        (("Casual", "2026-09-02", "2026-09-01"), 400,
         "leave is from a day to a day, the end not before the start, within a year"),
        (("Casual", "2026-09-31", "2026-10-01"), 400,
         "leave is from a day to a day, the end not before the start, within a year"),
        ((999999, "2026-09-01", "2026-09-01"), 400, "choose a kind of leave"),
    ]
    for args, status, error in refusals:
        r, body = ask(clinic, *args)
        assert (r.status, body) == (status, {"error": error}), args
    r, body = ask(clinic, "Loss of pay", "2027-01-01", "2028-01-02")
    assert (r.status, body["days"]) == (200, 367), body
    r, body = post(clinic.server, "/api/leave", {"kindId": "one"}, clinic.nurse_token)
    assert (r.status, body) == (400, {"error": "That leave could not be read."})
    assert int(clinic.run(f"SELECT COUNT(*) FROM leave_requests WHERE {own(clinic)}")) == 2


def test_an_overlap_is_refused_while_asked_or_approved_and_a_double_submit_makes_one(clinic):
    r, first = ask(clinic, "Casual", "2026-09-01", "2026-09-02")
    assert r.status == 200, first
    overlap = (409, {"error": "leave is already asked for or approved on one of those days"})
    r, body = ask(clinic, "Sick", "2026-09-02", "2026-09-03")
    assert (r.status, body) == overlap
    assert decide(clinic, first["id"], True)[0].status == 200
    r, body = ask(clinic, "Sick", "2026-08-30", "2026-09-01")
    assert (r.status, body) == overlap
    r, body = post(clinic.server, f"/api/leave/{first['id']}/cancel", {}, clinic.nurse_token)
    assert (r.status, body) == (200, {"ok": True})
    r, body = ask(clinic, "Sick", "2026-09-02", "2026-09-03")
    assert r.status == 200, body
    r, refused = ask(clinic, "Casual", "2026-10-01", "2026-10-01")
    assert decide(clinic, refused["id"], False, "short of hands")[0].status == 200
    assert ask(clinic, "Casual", "2026-10-01", "2026-10-01")[0].status == 200

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda _: ask(clinic, "Casual", "2026-11-02", "2026-11-03"), range(4)))
    assert sorted(r.status for r, _ in answers) == [200, 409, 409, 409], [b for _, b in answers]
    assert int(clinic.run(f"SELECT COUNT(*) FROM leave_requests WHERE {own(clinic)} AND from_day = '2026-11-02'")) == 1


def test_balances_count_the_leave_year_carry_over_and_loss_of_pay(clinic):
    taken(clinic, clinic.nurse, "Casual", "2026-05-04", "2026-05-13", 10)
    taken(clinic, clinic.nurse, "Casual", "2026-03-02", "2026-03-06", 5)  # last leave year
    taken(clinic, clinic.nurse, "Casual", "2026-05-20", "2026-05-22", 3, status="asked")  # not yet taken
    r, body = ask(clinic, "Casual", "2026-12-01", "2026-12-03")
    assert (r.status, body) == (400, {"error": "that is more than is left of it: 2 left of Casual"})
    assert ask(clinic, "Casual", "2026-12-01", "2026-12-02")[0].status == 200
    assert balance(clinic, "Casual") == {"kindId": clinic.kinds["Casual"], "kind": "Casual", "allowed": 12,
                                         "taken": 10, "left": 2}

    taken(clinic, clinic.nurse, "Loss of pay", "2026-06-01", "2026-06-03", 3)
    assert ask(clinic, "Loss of pay", "2027-01-04", "2027-01-30")[0].status == 200
    assert balance(clinic, "Loss of pay") == {"kindId": clinic.kinds["Loss of pay"], "kind": "Loss of pay",
                                              "special": "lop", "allowed": 0, "taken": 3, "left": -3,
                                              "unlimited": True}

    # Earned: 15 a year, carrying 30 at most: 10 adjusted and 5 taken last year carry 20.
    taken(clinic, clinic.nurse, "Earned", "2025-05-01", "2025-05-05", 5)
    clinic.insert("leave_adjustments", staff_id=clinic.nurse, kind_id=clinic.kinds["Earned"], year=2025, days=10,
                  why="opening")
    earned = balance(clinic, "Earned")
    assert (earned["carried"], earned["allowed"], earned["left"]) == (20, 35, 35), earned
    # The owner has no record at all last year: nothing carried.
    owner = balance(clinic, "Earned", clinic.owner)
    assert ("carried" not in owner, owner["allowed"]) == (True, 15), owner
    r, body = get(clinic.server, f"/api/staff/{clinic.nurse}/leave", clinic.owner)
    assert r.status == 200 and len(body["balances"]) == 6, body


def test_compensatory_off_is_earned_on_open_holidays_worked(clinic):
    for day, is_open in [("2026-05-01", True), ("2026-05-02", True), ("2026-05-03", False), ("2026-05-04", True)]:
        holiday(clinic, day, is_open)
    for day, at in [("2026-05-01", "2026-05-01 03:30:00"), ("2026-05-01", "2026-05-01 09:30:00"),
                    ("2026-05-02", "2026-05-02 03:30:00"), ("2026-05-03", "2026-05-03 03:30:00")]:
        clinic.insert("attendance", staff_id=clinic.nurse, day=day, clock_in=at)
    comp = balance(clinic, "Compensatory off")
    assert (comp["allowed"], comp["left"], "carried" in comp) == (2, 2, False), comp


def test_someone_else_decides_and_a_doctors_leave_closes_the_book(clinic):
    r, own_leave = ask(clinic, "Casual", "2026-07-01", "2026-07-01", clinic.owner)
    assert r.status == 200, own_leave
    r, body = decide(clinic, own_leave["id"], True)
    assert (r.status, body) == (409, {"error": "someone else approves your own leave"})
    r, body = get(clinic.server, "/api/leave/to-approve", clinic.owner)
    assert [x["id"] for x in body["leave"]] == [own_leave["id"]]

    doctor, doctor_token = clinic.person("Dr Rao", {"patients.read": "all"}, role="doctor")
    clinic.insert("doctor_sessions", doctor_id=doctor, weekday=1, starts="10:00", ends="13:00")
    r, leave = ask(clinic, "Casual", "2026-07-06", "2026-07-07", doctor_token)
    assert r.status == 200, leave
    r, body = decide(clinic, leave["id"], False, "   ")
    assert (r.status, body) == (400, {"error": "say why it is refused"})
    assert decide(clinic, leave["id"], True)[0].status == 200
    r, body = decide(clinic, leave["id"], False, "changed my mind")
    assert (r.status, body) == (409, {"error": "that leave is already decided"})
    row = clinic.run(f"SELECT doctor_id || '|' || from_day || '|' || to_day || '|' || part || '|' || reason || '|' "
                     f"|| (removed_at IS NULL) FROM doctor_leave WHERE {own(clinic)}")
    assert row in (f"{doctor}|2026-07-06|2026-07-07|day|Casual leave|1", f"{doctor}|2026-07-06|2026-07-07|day|Casual leave|true")
    r, mine = get(clinic.server, "/api/leave/mine", doctor_token)
    owner_name = clinic.run(f"SELECT name FROM staff WHERE id = {clinic.owner_id}")
    assert (mine["leave"][0]["status"], mine["leave"][0]["decidedBy"]) == ("approved", owner_name)
    r, body = post(clinic.server, f"/api/leave/{leave['id']}/cancel", {}, clinic.nurse_token)
    assert (r.status, body) == (404, GONE)
    assert post(clinic.server, f"/api/leave/{leave['id']}/cancel", {}, doctor_token)[0].status == 200
    assert int(clinic.run(f"SELECT COUNT(*) FROM doctor_leave WHERE {own(clinic)} AND removed_at IS NOT NULL")) == 1

    # A nurse has no sessions: no doctors' leave.
    r, nurse_leave = ask(clinic, "Casual", "2026-07-08", "2026-07-08")
    assert decide(clinic, nurse_leave["id"], True)[0].status == 200
    assert int(clinic.run(f"SELECT COUNT(*) FROM doctor_leave WHERE {own(clinic)}")) == 1

    today = taken(clinic, clinic.nurse, "Sick", "2026-06-10", "2026-06-11", 2)
    r, body = post(clinic.server, f"/api/leave/{today}/cancel", {}, clinic.nurse_token)
    assert (r.status, body) == (409, {"error": "that leave is already decided"})
    assert decide(clinic, 999999, True)[1] == GONE
    assert post(clinic.server, "/api/leave/x/decide", {}, clinic.owner)[1] == {
        "error": "That leave could not be identified."}
    assert get(clinic.server, "/api/leave/to-approve", clinic.nurse_token)[0].status == 403


def test_adjustments_go_to_the_current_year_within_bounds(clinic):
    path = f"/api/staff/{clinic.nurse}/leave/adjust"
    kind = clinic.kinds["Sick"]
    bounds = {"error": "give each kind of leave a name, and its days a year from 0 to 400"}
    for body, answer in [({"kindId": kind, "days": 0, "why": "x"}, bounds),
                         ({"kindId": kind, "days": 401, "why": "x"}, bounds),
                         ({"kindId": kind, "days": 3, "why": " "}, {"error": "say why"}),
                         ({"kindId": 999999, "days": 3, "why": "x"}, {"error": "choose a kind of leave"}),
                         ({"kindId": "x"}, {"error": "That could not be read."})]:
        r, got = post(clinic.server, path, body, clinic.owner)
        assert (r.status, got) == (400, answer), body
    r, body = post(clinic.server, path, {"kindId": kind, "days": -400, "why": "correction"}, clinic.owner)
    assert (r.status, body) == (200, {"ok": True})
    assert clinic.run(f"SELECT year || ':' || days FROM leave_adjustments WHERE {own(clinic)}") == "2026:-400"
    assert balance(clinic, "Sick")["allowed"] == 12 - 400
    assert post(clinic.server, "/api/staff/x/leave/adjust", {}, clinic.owner)[1] == {
        "error": "That person could not be identified."}


def test_the_shortfall_names_others_of_the_shift_away(clinic):
    r, body = get(clinic.server, "/api/leave/short?from=2026-07-01&to=2026-07-03", clinic.nurse_token)
    assert (r.status, body) == (200, {"short": []})
    shift = clinic.insert("shifts", kind="other", name="Day", starts="09:00", ends="17:00")
    other, _ = clinic.person("Nurse Meera", {"patients.read": "all"}, role="nurse")
    for staff in (clinic.nurse, other):
        columns = f"{clinic.clinic_id}, " if clinic.hosted else ""
        clinic.run(f"INSERT INTO staff_employment ({'clinic_id, ' if clinic.hosted else ''}staff_id, shift_id) "
                   f"VALUES ({columns}{staff}, {shift})")
    taken(clinic, other, "Casual", "2026-07-02", "2026-07-05", 4)
    r, body = get(clinic.server, "/api/leave/short?from=2026-07-01&to=2026-07-03", clinic.nurse_token)
    assert body == {"short": [{"day": "2026-07-02", "shift": "Day", "away": ["Nurse Meera"]},
                              {"day": "2026-07-03", "shift": "Day", "away": ["Nurse Meera"]}]}
    r, body = get(clinic.server, "/api/leave/short?from=2026-07-03", clinic.nurse_token)
    assert r.status == 400


@pytest.fixture(params=["postgres"])
def hosted(request, clock_file):
    clock_from(clock_file, "2026-06-10 10:00:00")
    return clinic_of(request, faked(clock_file))


def test_hosted_clinics_see_none_of_each_others_leave(hosted):
    a = hosted
    r, settings = get(a.server, "/api/settings/staff", a.owner)
    casual = next(k["id"] for k in settings["leaveKinds"] if k["name"] == "Casual")
    r, leave = post(a.server, "/api/leave", {"kindId": casual, "from": "2026-07-01", "to": "2026-07-01"}, a.owner)
    assert r.status == 200, leave
    _, _, b_token = a.hosted.clinic_with_owner("Bela Clinic", "bela@example.in")
    r, body = get(a.server, "/api/leave/to-approve", b_token)
    assert (r.status, body) == (200, {"leave": []})
    assert decide(a, leave["id"], True, token=b_token)[1] == GONE
    r, body = post(a.server, "/api/leave", {"kindId": casual, "from": "2026-07-02", "to": "2026-07-02"}, b_token)
    assert (r.status, body) == (400, {"error": "choose a kind of leave"})
