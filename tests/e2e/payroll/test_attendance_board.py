"""The attendance day board under a faked clock, requests to put a day right and their decisions, and each
person's own month, end to end on both editions; clinics kept apart on the hosted one."""
import datetime

import pytest

from attendance_steps import Faked
from helpers import KOLKATA, clinic_of, get, kolkata_today, own, post, stored

TIMES = "the times are on that day, the start before the end, and not later than now"
KIND = "say what to put right: a missed clock-out, a missed clock-in, or a duty away"


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def local(day, clock):
    """The stored (UTC) text of a local clock time "HH:MM" on a datetime.date."""
    return stored(datetime.datetime.combine(day, datetime.time.fromisoformat(clock), KOLKATA))


def rfc(day, clock):
    return datetime.datetime.combine(day, datetime.time.fromisoformat(clock), KOLKATA).isoformat()


def ask(clinic, token, **body):
    return post(clinic.server, "/api/attendance/fixes", {"why": "Forgot", **body}, token)


def decide(clinic, fix, approve=True, why="", token=None):
    return post(clinic.server, f"/api/attendance/fixes/{fix}/decide", {"approve": approve, "why": why},
                token or clinic.owner)


def answer(pair):
    r, body = pair
    return r.status, body


def count(clinic, table, where="1 = 1"):
    return int(clinic.run(f"SELECT COUNT(*) FROM {table} WHERE {own(clinic)} AND {where}"))


def test_asking_and_deciding_to_put_a_day_right(clinic):
    lata, lata_token = clinic.person("Nurse Lata", {"patients.read": "all"}, role="nurse")
    today = kolkata_today()

    def day(n):
        return today - datetime.timedelta(days=n)

    # Refused as asked, and nothing written.
    refusals = [({"day": str(day(1)), "kind": "missed_out", "from": "09:00"}, TIMES),
                ({"day": str(day(-1)), "kind": "missed_in", "from": "09:00"}, TIMES),
                ({"day": "", "kind": "missed_in", "from": "09:00"}, TIMES),
                ({"day": "2026-02-30", "kind": "missed_in", "from": "09:00"}, TIMES),
                ({"day": "yesterday", "kind": "missed_in", "from": "09:00"}, TIMES),
                ({"day": str(day(1)), "kind": "missed_in", "from": "9.00"}, TIMES),
                ({"day": str(day(1)), "kind": "missed_in", "to": "18:00"}, TIMES),
                ({"day": str(day(1)), "kind": "on_duty", "from": "09:00"}, TIMES),
                ({"day": str(day(1)), "kind": "late", "from": "09:00"}, KIND),
                ({"day": str(day(1)), "kind": "missed_in", "from": "09:00", "why": "  "}, "say why")]
    for body, sentence in refusals:
        assert answer(ask(clinic, lata_token, **body)) == (400, {"error": sentence}), body
    assert answer(post(clinic.server, "/api/attendance/fixes", "not json", lata_token)) == (
        400, {"error": "That could not be read."})
    status, body = answer(ask(clinic, lata_token, day=str(day(1)), kind="missed_in", why="x" * 200_000,
                              **{"from": "09:00"}))
    assert status == 400, body
    assert count(clinic, "attendance_fixes") == 0

    # An overnight duty ends the next morning; a missed clock-out keeps no start.
    status, duty = answer(ask(clinic, lata_token, day=str(day(3)), kind="on_duty", **{"from": "22:00"}, to="06:00",
                              why="  Home visit  "))
    assert status == 200, duty
    assert duty == {"id": duty["id"], "staffId": lata, "name": "Nurse Lata", "day": str(day(3)), "kind": "on_duty",
                    "from": rfc(day(3), "22:00"), "to": rfc(day(2), "06:00"), "why": "Home visit", "status": "asked"}
    status, came = answer(ask(clinic, lata_token, day=str(day(2)), kind="missed_in", **{"from": "09:00"}))
    assert status == 200 and "to" not in came and came["from"] == rfc(day(2), "09:00"), came
    status, left = answer(ask(clinic, lata_token, day=str(day(1)), kind="missed_out", **{"from": "08:00"}, to="17:30"))
    assert status == 200 and "from" not in left and left["to"] == rfc(day(1), "17:30"), left
    status, closed = answer(ask(clinic, lata_token, day=str(day(4)), kind="missed_out", to="17:30"))
    assert status == 200, closed

    # Deciding: never one's own, a refusal says why, once only, and a bad id or body is refused.
    status, mine = answer(ask(clinic, clinic.owner, day=str(day(1)), kind="missed_in", **{"from": "09:00"}))
    assert answer(decide(clinic, mine["id"])) == (409, {"error": "someone else approves your own"})
    assert answer(decide(clinic, came["id"], approve=False, why=" ")) == (400, {"error": "say why"})
    assert answer(decide(clinic, came["id"], token=lata_token))[0] == 403
    assert answer(post(clinic.server, "/api/attendance/fixes/abc/decide", {}, clinic.owner)) == (
        400, {"error": "That could not be identified."})
    assert answer(post(clinic.server, f"/api/attendance/fixes/{came['id']}/decide", "[", clinic.owner)) == (
        400, {"error": "That could not be read."})
    assert answer(decide(clinic, 999999)) == (404, {"error": "That record no longer exists."})
    assert count(clinic, "attendance") == 0

    assert answer(decide(clinic, came["id"])) == (200, {"ok": True})
    assert answer(decide(clinic, came["id"])) == (409, {"error": "that is already decided"})
    assert answer(decide(clinic, duty["id"], why="Seen the visit book")) == (200, {"ok": True})
    def written(fix):
        return clinic.run(f"SELECT source || ' ' || day || ' ' || CAST(clock_in AS TEXT) || ' ' || "
                          f"COALESCE(CAST(clock_out AS TEXT), '-') || ' ' || via FROM attendance "
                          f"WHERE {own(clinic)} AND fix_id = {fix}")
    assert written(came["id"]) == f"fix {day(2)} {local(day(2), '09:00')} - screen"
    assert written(duty["id"]) == f"duty {day(3)} {local(day(3), '22:00')} {local(day(2), '06:00')} screen"
    assert count(clinic, "attendance") == 2

    # A missed clock-out needs that day's open clock-in, after it; refused, the request still waits.
    assert answer(decide(clinic, closed["id"])) == (409, {"error": "there is no clock-in that day without a clock-out"})
    clinic.insert("attendance", staff_id=lata, day=str(day(1)), clock_in=local(day(1), "18:00"))
    assert answer(decide(clinic, left["id"])) == (400, {"error": TIMES})
    assert clinic.run(f"SELECT status FROM attendance_fixes WHERE id = {left['id']}") == "asked"
    assert clinic.run(f"SELECT COUNT(*) FROM attendance WHERE {own(clinic)} AND clock_out IS NULL") == "2"
    clinic.run(f"UPDATE attendance SET clock_in = '{local(day(1), '08:05')}' WHERE {own(clinic)} AND day = '{day(1)}'")
    assert answer(decide(clinic, left["id"])) == (200, {"ok": True})
    assert clinic.run(f"SELECT CAST(clock_out AS TEXT) FROM attendance WHERE {own(clinic)} AND day = '{day(1)}'") == (
        local(day(1), "17:30"))
    assert clinic.run(f"SELECT status FROM attendance_fixes WHERE id = {closed['id']}") == "asked"
    assert answer(decide(clinic, closed["id"], approve=False, why="No clock-in that day")) == (200, {"ok": True})

    # The waiting requests on the board; decided ones with who decided.
    status, board = answer(get(clinic.server, "/api/attendance/day", clinic.owner))
    assert status == 200 and [f["id"] for f in board["fixes"]] == [mine["id"]], board["fixes"]
    assert answer(get(clinic.server, "/api/attendance/day", lata_token))[0] == 403

    # Each person's own month, and every request of theirs whatever the month.
    month = str(day(2))[:7]
    status, own_month = answer(get(clinic.server, f"/api/attendance/mine?month={month}", lata_token))
    assert status == 200, own_month
    in_month = [d for d in ({"day": str(day(2)), "in": rfc(day(2), "09:00"), "source": "fix"},
                            {"day": str(day(3)), "in": rfc(day(3), "22:00"), "out": rfc(day(2), "06:00"),
                             "source": "duty", "minutes": 480},
                            {"day": str(day(1)), "in": rfc(day(1), "08:05"), "out": rfc(day(1), "17:30"),
                             "source": "pin", "minutes": 565}) if d["day"][:7] == month]
    assert own_month["days"] == sorted(in_month, key=lambda d: d["in"], reverse=True)
    decided = {f["id"]: f for f in own_month["fixes"]}
    assert sorted(decided) == sorted([duty["id"], came["id"], left["id"], closed["id"]])
    assert (decided[closed["id"]]["status"], decided[closed["id"]]["decidedWhy"],
            decided[came["id"]]["status"]) == ("refused", "No clock-in that day", "approved")
    assert decided[came["id"]]["decidedBy"] == clinic.run(
        f"SELECT name FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1")
    assert "decidedWhy" not in decided[came["id"]]
    for bad in ("2026-13", "2026-1", "soon"):
        assert answer(get(clinic.server, f"/api/attendance/mine?month={bad}", lata_token)) == (
            400, {"error": "a date is like 2026-10-12"}), bad

    if clinic.hosted:
        _, _, other = clinic.hosted.clinic_with_owner("Bela Clinic", "bela@example.in")
        status, board = answer(get(clinic.server, "/api/attendance/day", other))
        assert status == 200 and board["fixes"] == [] and board["open"] == [], board
        assert answer(decide(clinic, mine["id"], token=other))[0] == 404


# --- the board under a faked clock ---------------------------------------------------------------

DAY = datetime.date(2026, 3, 10)  # a Tuesday


@pytest.fixture
def board_clinic(clock_file, tmp_path):
    c = Faked(clock_file, tmp_path, "2026-03-10 07:00:00")
    yield c
    c.db.close()
    c.server.stop()


def board(c, token, query=""):
    r, body = get(c.server, "/api/attendance/day" + query, token)
    assert r.status == 200, body
    return body


def punch(c, staff, start, end=None, day=DAY, **columns):
    row = {"staff_id": staff, "day": str(day), "clock_in": local(day, start),
           "clock_out": local(day, end) if end else None, **columns}
    names = ", ".join(row)
    values = ", ".join("NULL" if v is None else str(v) if isinstance(v, int) else f"'{v}'" for v in row.values())
    return int(c.run(f"INSERT INTO attendance ({names}) VALUES ({values}) RETURNING id"))


def test_the_day_board_under_a_moved_clock(board_clinic):
    c = board_clinic
    c.run("INSERT INTO shifts (kind, name, starts, ends, grace_minutes) "
          "VALUES ('other', 'Morning', '08:00', '14:00', 10)")
    morning = int(c.run("SELECT id FROM shifts WHERE name = 'Morning'"))
    anil, bina, chand = c.person("Anil"), c.person("Bina", "Morning"), c.person("Chand", "Morning")
    devi, esha, farid = c.person("Devi", "Morning"), c.person("Esha", "Morning"), c.person("Farid")
    gita, hari, indu = c.person("Gita", "Morning"), c.person("Hari", "Morning"), c.person("Indu")
    c.run(f"UPDATE staff_employment SET weekly_off = 2 WHERE staff_id = {hari}")
    kind = c.run("INSERT INTO leave_kinds (name, days_a_year) VALUES ('Sick leave', 12) RETURNING id")
    c.run(f"INSERT INTO leave_requests (staff_id, kind_id, from_day, to_day, days, status) "
          f"VALUES ({gita}, {kind}, '2026-03-09', '2026-03-11', 3, 'approved')")
    point = c.run("INSERT INTO attendance_points (name, key_hash) VALUES ('Front desk', 'k') RETURNING id")
    punch(c, chand, "08:00", "12:00", via="point", point_id=point, flag="a minute after Devi on the same device")
    photo = punch(c, chand, "13:00", "14:00", photo="clock-1/photo.jpg")
    punch(c, devi, "08:11", "14:00", via="phone")
    punch(c, esha, "08:20")
    punch(c, farid, "09:30", shift_id=morning, source="fix")
    punch(c, indu, "08:00", day=DAY - datetime.timedelta(days=1))

    def rows(at):
        """The board at a local time, and who signed in to read it then."""
        c.at(at)
        token = c.owner
        b = board(c, token)
        assert b["day"] == "2026-03-10"
        return b, {r["name"]: r for r in b["rows"]}, token

    b, r, _ = rows("2026-03-10 07:00:00")
    owner = c.run("SELECT name FROM staff WHERE id = 1")
    names = ["Anil", "Bina", "Chand", "Devi", "Esha", "Farid", "Gita", "Hari", "Indu", owner]
    assert [x["name"] for x in b["rows"]] == sorted(names, key=lambda n: n.encode())
    assert r["Anil"] == {"staffId": anil, "name": "Anil", "role": "nurse", "status": "none"}
    assert r["Bina"] == {"staffId": bina, "name": "Bina", "role": "nurse", "shift": "Morning", "starts": "08:00",
                         "ends": "14:00", "status": "due"}
    assert r["Chand"] == {"staffId": chand, "name": "Chand", "role": "nurse", "shift": "Morning", "starts": "08:00",
                          "ends": "14:00", "in": "08:00", "out": "14:00", "status": "off", "minutes": 300,
                          "via": "Front desk", "flag": "a minute after Devi on the same device", "photoId": photo}
    assert (r["Devi"]["status"], r["Devi"]["minutes"], r["Devi"]["via"]) == ("late", 11, "own phone · clinic network")
    assert (r["Esha"]["status"], r["Esha"]["minutes"], "out" in r["Esha"]) == ("late", 20, False)
    assert r["Farid"] == {"staffId": farid, "name": "Farid", "role": "nurse", "shift": "Morning", "starts": "08:00",
                          "ends": "14:00", "in": "09:30", "status": "on", "via": "put right"}
    assert (r["Gita"]["status"], r["Gita"]["note"]) == ("leave", "Sick leave")
    assert r["Hari"]["status"] == "week_off"
    assert r["Indu"]["status"] == "none"
    assert (b["on"], b["late"], b["notIn"]) == (2, 2, 0)
    # Indu's clock-in of yesterday 08:00 is 23 hours open; Esha's is not 20 hours old.
    assert b["open"] == [{"staffId": indu, "name": "Indu", "day": "2026-03-09",
                          "in": rfc(DAY - datetime.timedelta(days=1), "08:00")}]

    # Half a minute either side of the shift's middle, as the faked clock lands within a second.
    b, r, _ = rows("2026-03-10 10:59:30")
    assert (r["Bina"]["status"], b["notIn"]) == ("not_in", 1)
    b, r, token = rows("2026-03-10 11:00:30")
    assert (r["Bina"]["status"], b["notIn"]) == ("absent", 1)

    # A day that does not read is today; another day has its own punches and leave.
    assert board(c, token, "?day=2026-13-01")["day"] == "2026-03-10"
    other = board(c, token, "?day=2026-03-09")
    o = {x["name"]: x for x in other["rows"]}
    assert (other["day"], o["Indu"]["status"], o["Indu"]["in"], o["Gita"]["status"], o["Chand"]["status"]) == (
        "2026-03-09", "on", "08:00", "leave", "absent")
    assert other["on"] == 1
