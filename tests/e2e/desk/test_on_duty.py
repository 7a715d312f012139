"""The desk's look-ups end to end on both editions, on a faked clock: the on-duty board through the day with
leave, the referrer search over what registrations recorded, and the visit-fee quote."""
from datetime import date

from helpers import mark, set_clock
from helpers import booking_desk  # noqa: F401 (the fixture `desk`)


def board(desk):
    r, body = desk.get("/api/desk/on-duty")
    assert r.status == 200, body
    return {d["name"]: {k: v for k, v in d.items() if k not in ("id", "name", "speciality", "room")} for d in body["doctors"]}


def test_the_board_through_the_day(desk, clock_file):
    sen = int(desk.sql("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Sen', 'doctor', 'x') RETURNING id"))
    desk.sql("INSERT INTO staff (name, role, pin_hash, active) VALUES ('Dr Gone', 'doctor', 'x', 0) RETURNING id")
    off = int(desk.sql("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Off', 'doctor', 'x') RETURNING id"))
    early = int(desk.sql("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Early', 'doctor', 'x') RETURNING id"))
    today = date.fromisoformat(desk.today).isoweekday() % 7  # 0 is Sunday
    for doctor, weekday, ends in [(off, (today + 1) % 7, "13:00"), (early, today, "11:00")]:
        r, body = desk.post(f"/api/staff/{doctor}/timetable", {"booking": "slots", "slotMinutes": 15, "sessions": [
            {"weekday": weekday, "starts": "09:00", "ends": ends, "weeks": []}]})
        assert r.status == 200, body
    assert mark(desk, desk.today, desk.today, "morning", doctor=sen)[0].status == 200
    assert mark(desk, desk.today, desk.today, doctor=off)[0].status == 200

    set_clock(clock_file, 10, 0)
    assert board(desk) == {"Dr Early": {"status": "in", "until": "11:00"}, "Dr Rao": {"status": "in", "until": "13:00"},
                           "Dr Sen": {"status": "later", "from": "17:00", "onLeave": "morning"},
                           "Dr Off": {"status": "off"}}
    set_clock(clock_file, 12, 0)
    assert list(board(desk).items()) == [("Dr Rao", {"status": "in", "until": "13:00"}),
                                         ("Dr Sen", {"status": "later", "from": "17:00", "onLeave": "morning"}),
                                         ("Dr Early", {"status": "done"}), ("Dr Off", {"status": "off"})]
    set_clock(clock_file, 13, 0)
    assert board(desk)["Dr Rao"] == {"status": "later", "from": "17:00"}
    assert desk.post(f"/api/appointments/doctors/{desk.doctor}/late", {"minutes": 15})[0].status == 200
    assert board(desk)["Dr Rao"] == {"status": "later", "from": "17:00", "lateMinutes": 15}
    assert mark(desk, desk.today, desk.today, doctor=desk.doctor)[0].status == 200
    assert list(board(desk).items())[-2:] == [("Dr Rao", {"status": "leave", "onLeave": "day", "lateMinutes": 15}),
                                              ("Dr Off", {"status": "off"})]


def register(desk, phone, referral, name="Meena"):
    r, body = desk.post("/api/patients/register", {"phone": phone, "name": name, "referral": referral})
    assert r.status == 200, body
    return body["patient"]


def referrers(desk, kind, q):
    r, body = desk.get(f"/api/referrers?kind={kind}&q={q}")
    assert r.status == 200, body
    return [(x["name"], x["place"]) for x in body["referrers"]]


def test_how_patients_came_and_the_referrer_search(desk):
    first = register(desk, "9000000001", {"cameThrough": "doctor", "referrerName": "Dr Anil Kumar",
                                          "referrerPlace": "Mysuru"})
    assert (first["cameThrough"], first["referrer"]) == ("doctor", "Dr Anil Kumar")
    register(desk, "9000000002", {"cameThrough": "doctor", "referrerName": "Dr  Anil   KUMAR", "referrerPlace": "Mysuru"})
    assert referrers(desk, "doctor", "%20anil%20") == [("Dr Anil Kumar", "Mysuru")]
    register(desk, "9000000003", {"cameThrough": "doctor", "referrerName": "Dr Anil Kumar", "referrerPlace": "Hassan"})
    assert referrers(desk, "doctor", "kumar") == [("Dr Anil Kumar", "Mysuru"), ("Dr Anil Kumar", "Hassan")]
    assert referrers(desk, "doctor", "hassan") == [("Dr Anil Kumar", "Hassan")]
    assert referrers(desk, "camp", "") == []
    ids = {x["id"] for x in desk.get("/api/referrers?kind=doctor&q=")[1]["referrers"]}

    walk_in = register(desk, "9000000004", {"cameThrough": "walk_in", "referrerId": min(ids)})
    assert desk.sql(f"SELECT came_through || '|' || COALESCE(referrer_id, 0) FROM patients WHERE id = {walk_in['id']}") \
        == "walk_in|0"
    again = register(desk, "9000000001", {"cameThrough": "online", "referrerName": "Practo"})
    assert (again["id"], again["cameThrough"], again["referrer"]) == (first["id"], "doctor", "Dr Anil Kumar")
    r, body = desk.post("/api/patients/register", {"phone": "9000000005", "name": "X", "referral": {
        "cameThrough": "friend"}})
    assert (r.status, body) == (400, {"error": "came through is walked in, a doctor, a patient, a camp or online"})

    for i in range(22):
        register(desk, f"91000000{i:02d}", {"cameThrough": "camp", "referrerName": f"Camp {i:02d}"})
    camps = referrers(desk, "camp", "")
    assert len(camps) == 20 and camps[0][0] == "Camp 00" and camps[-1][0] == "Camp 19"


def test_the_fee_quote_of_the_desk(desk):
    def quote(query):
        r, body = desk.get(f"/api/patients/charges?{query}")
        assert r.status == 200, body
        return body

    new = quote(f"doctorId={desk.doctor}")
    assert (new["reviewOffered"], new["ownFee"]) == (False, False)
    assert [c["code"] for c in new["charges"]] == ["REG", "OPC-GEN"]
    assert quote(f"doctorId={desk.doctor}&specialist=True")["charges"] == new["charges"]
    assert [c["code"] for c in quote(f"doctorId={desk.doctor}&specialist=true")["charges"]] == ["REG", "OPC-SPL"]
    assert quote("patientId=x&doctorId=1.5") == quote("")
