"""Biometric attendance devices end to end: the owner's device screen, the push protocol under /iclock
spoken by a device of the test's own over http.client (answers compared as bytes), punches stored once
and filed as attendance once each person's number on the devices is known, two devices pushing at once,
and clinics kept apart on the hosted edition. On the clinic edition (SQLite) and the hosted one
(PostgreSQL)."""
import datetime
import http.client
import json
import threading

import pytest

from helpers import KOLKATA, clinic_of

OPTIONS = (b"GET OPTION FROM: %s\nATTLOGStamp=None\nOPERLOGStamp=9999\nATTPHOTOStamp=None\nErrorDelay=30\n"
           b"Delay=10\nTransTimes=00:00;14:05\nTransInterval=1\nTransFlag=TransData AttLog\nRealtime=1\n"
           b"Encrypt=None\nServerVer=2.4.1\n")
UNKNOWN = (404, b"unknown device\n")
SERIAL_SENTENCE = "type the device's serial number, from its label or its About screen"
ADDED = (409, {"error": "a device with that serial number is already added"})
SOMEONE_ELSES = (409, {"error": "that number on the devices is someone else's"})
EARLIER = "earlier than what was already recorded"


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def device(clinic, method, path, body=None, headers=None):
    """What a device gets: (status, body bytes), and the Content-Type in `device.last_type`."""
    c = http.client.HTTPConnection(clinic.server.host, clinic.server.port, timeout=60)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
    finally:
        c.close()
    device.last_type = r.getheader("Content-Type")
    return r.status, data


def push(clinic, serial, lines, eol="\n"):
    body = "".join(line + eol for line in lines).encode()
    return device(clinic, "POST", f"/iclock/cdata?SN={serial}&table=ATTLOG&Stamp=9999", body)


def owner(clinic, method, path, body=None):
    h = {"Content-Type": "application/json", "Cookie": "sorvantile_session=" + clinic.owner}
    r, data = clinic.server.request(method, "/api/attendance/devices" + path,
                                    None if body is None else json.dumps(body).encode(), h)
    return r.status, json.loads(data)


def add(clinic, serial, name="Front gate"):
    return owner(clinic, "POST", "", {"serial": serial, "name": name})


def device_time(minutes=0.0):
    """The clinic's local time `minutes` from now, as a device writes it."""
    t = datetime.datetime.now(KOLKATA) + datetime.timedelta(minutes=minutes)
    return t.strftime("%Y-%m-%d %H:%M:%S")


def person(clinic, name, code="", device_user=""):
    """A person with an employment record; their staff id."""
    cid = f"{clinic.clinic_id}, " if clinic.clinic_id else ""
    col = "clinic_id, " if clinic.clinic_id else ""
    staff = int(clinic.run(f"INSERT INTO staff ({col}name, role, pin_hash, email) VALUES "
                           f"({cid}'{name}', 'nurse', '', '{name.lower().replace(' ', '.')}@example.in') RETURNING id"))
    clinic.run(f"INSERT INTO staff_employment ({col}staff_id, employee_code, device_user) VALUES "
               f"({cid}{staff}, '{code}', '{device_user}') RETURNING staff_id")
    return staff


def rows(clinic, staff):
    return clinic.run(f"SELECT COUNT(*) FROM attendance WHERE staff_id = {staff}")


def test_adding_and_removing_devices(clinic):
    status, screen = add(clinic, " ab12cd ")
    assert status == 200, screen
    [d] = screen["devices"]
    assert (d["serial"], d["name"]) == ("AB12CD", "Front gate") and d["addedBy"] and d["addedAt"], d
    assert list(d) == ["id", "serial", "name", "addedBy", "addedAt"], d
    assert (screen["matched"], screen["unmatched"], screen["hosted"]) == ([], [], bool(clinic.hosted))
    assert list(screen) == ["devices", "matched", "unmatched", "port", "hosted", "addresses"]
    if clinic.hosted:
        assert (screen["port"], screen["addresses"]) == ("80", [])
    else:
        assert screen["port"] == "0", screen  # the test's server listens on 127.0.0.1:0
    assert add(clinic, "AB12CD", "Back gate") == ADDED
    for serial in ("AB/1", "ABC", "AB 12CD", "A&B12", "x" * 41):
        assert add(clinic, serial) == (400, {"error": SERIAL_SENTENCE}), serial
    assert add(clinic, "EF34GH", "  ") == (400, {"error": "name the device, like Front gate"})
    assert owner(clinic, "POST", "", None) == (400, {"error": "That could not be read."})
    assert owner(clinic, "POST", "/x/remove", {}) == (400, {"error": "That device could not be identified."})
    assert owner(clinic, "POST", "/999999/remove", {}) == (404, {"error": "That record no longer exists."})

    # Removed, it is unknown to the protocol; added again, it is live once more.
    assert owner(clinic, "POST", f"/{d['id']}/remove", {})[1]["devices"] == []
    assert device(clinic, "GET", "/iclock/cdata?SN=AB12CD") == UNKNOWN
    status, screen = add(clinic, "AB12CD", "Front gate again")
    assert status == 200 and [x["name"] for x in screen["devices"]] == ["Front gate again"], screen
    assert device(clinic, "GET", "/iclock/getrequest?SN=AB12CD") == (200, b"OK")


def test_the_push_protocol_byte_for_byte(clinic):
    add(clinic, "AB12CD")
    assert device(clinic, "GET", "/iclock/cdata?SN=AB12CD&options=all") == (200, OPTIONS % b"AB12CD")
    assert device.last_type == "text/plain"
    assert device(clinic, "GET", "/iclock/cdata?SN=ab12cd") == (200, OPTIONS % b"ab12cd")
    assert device(clinic, "GET", "/iclock/cdata") == (400, b"no serial number\n")
    assert device(clinic, "GET", "/iclock/cdata?SN=") == (400, b"no serial number\n")
    assert device(clinic, "GET", "/iclock/cdata?sn=AB12CD") == (400, b"no serial number\n")
    assert device(clinic, "GET", "/iclock/cdata?SN=ZZZZ") == UNKNOWN
    assert device(clinic, "POST", "/iclock/cdata?SN=ZZZZ&table=ATTLOG", b"12\t2026-03-10 09:00:00\t0\t1\n") == UNKNOWN
    assert clinic.run("SELECT COUNT(*) FROM device_punches") == "0"
    assert device(clinic, "POST", "/iclock/cdata?SN=AB12CD&table=OPERLOG", b"OPLOG 4\t0\t2026-03-10\n") == (200, b"OK")
    assert device(clinic, "POST", "/iclock/cdata?SN=AB12CD", b"anything") == (200, b"OK")

    clinic.run("UPDATE attendance_devices SET last_seen_at = NULL RETURNING id")
    for path in ("/iclock/getrequest?SN=AB12CD", "/iclock/devicecmd?SN=AB12CD"):
        method = "GET" if "getrequest" in path else "POST"
        assert device(clinic, method, path, b"ID=1&Return=0" if method == "POST" else None) == (200, b"OK")
        assert owner(clinic, "GET", "")[1]["devices"][0]["lastSeen"], path
        clinic.run("UPDATE attendance_devices SET last_seen_at = NULL RETURNING id")

    old = "2026-03-10 09:00:00"
    for eol in ("\n", "\r\n"):
        lines = [f"0012\t{old}\t0\t1", f"12\t{old}\t0\t1", "12", f"12\t10/03/2026 09:00\t0\t1", f"\t{old}\t0\t1"]
        assert push(clinic, "AB12CD", lines, eol) == (200, b"OK: 2"), eol
        assert device.last_type == "text/plain"
    assert clinic.run("SELECT user_no || '|' || at || '|' || verify || '|' || filed FROM device_punches") == \
        f"12|{old}|1|0"
    assert push(clinic, "ab12cd", [f"7\t{old}\t0"]) == (200, b"OK: 1")
    assert clinic.run("SELECT verify FROM device_punches WHERE user_no = '7'") == "0"
    # A line past 64 KiB ends the reading; what came before it is taken.
    assert push(clinic, "AB12CD", [f"8\t{old}", "9" * 70000, f"10\t{old}"]) == (200, b"OK: 1")

    # How far the device's clock runs ahead: shown past five minutes, in whole minutes.
    ahead = device_time(6.5)
    assert push(clinic, "AB12CD", [f"20\t{ahead}\t0\t1"]) == (200, b"OK: 1")
    shown = owner(clinic, "GET", "")[1]["devices"][0]
    assert (shown["clockAhead"], shown["lastPunch"]) == (6, ahead), shown
    for near in (4.5, -60):
        assert push(clinic, "AB12CD", [f"21\t{device_time(near)}\t0\t1"]) == (200, b"OK: 1")
        assert "clockAhead" not in owner(clinic, "GET", "")[1]["devices"][0], near


def test_only_the_clinic_network_may_push_on_the_clinic_edition(clinic):
    add(clinic, "AB12CD")
    forwarded = {"X-Forwarded-For": "203.0.113.9"}
    got = device(clinic, "POST", "/iclock/cdata?SN=AB12CD&table=ATTLOG", b"12\t2026-03-10 09:00:00\t0\t1\n", forwarded)
    if clinic.hosted:
        assert got == (200, b"OK: 1")
    else:
        assert got == UNKNOWN
        assert device(clinic, "GET", "/iclock/getrequest?SN=AB12CD", None, forwarded) == UNKNOWN
        assert clinic.run("SELECT COUNT(*) FROM device_punches") == "0"
        assert clinic.run("SELECT COALESCE(CAST(last_seen_at AS TEXT), 'never') FROM attendance_devices") == "never"


def test_punches_are_filed_once_a_number_is_known(clinic):
    add(clinic, "AB12CD")
    ravi = person(clinic, "Ravi Kumar")
    first, repeat, closing, earlier = device_time(-30), device_time(-29), device_time(-27), device_time(-40)
    assert push(clinic, "AB12CD", [f"0012\t{first}\t0\t1"]) == (200, b"OK: 1")
    screen = owner(clinic, "GET", "")[1]
    assert screen["unmatched"] == [{"userNo": "12", "punches": 1, "last": first}] and screen["matched"] == []
    assert rows(clinic, ravi) == "0"

    assert owner(clinic, "POST", "/match", {"userNo": " 012 ", "staffId": ravi})[0] == 200
    screen = owner(clinic, "GET", "")[1]
    assert screen["unmatched"] == [] and screen["matched"] == [{"userNo": "12", "staffId": ravi, "name": "Ravi Kumar"}]
    assert clinic.run(f"SELECT via || '|' || COALESCE(CAST(clock_out AS TEXT), 'open') FROM attendance "
                      f"WHERE staff_id = {ravi}") == "device|open"
    assert clinic.run("SELECT COUNT(*) FROM attendance a JOIN attendance_devices d ON d.id = a.device_id") == "1"
    assert clinic.run("SELECT filed || '|' || staff_id FROM device_punches") == f"1|{ravi}"
    assert clinic.run("SELECT attendance_id FROM device_punches") == clinic.run(
        f"SELECT id FROM attendance WHERE staff_id = {ravi}")

    # A minute later is the same punch again; three minutes later closes the clock-in.
    assert push(clinic, "AB12CD", [f"12\t{repeat}\t0\t1"]) == (200, b"OK: 1")
    assert clinic.run(f"SELECT COUNT(*) FROM attendance WHERE staff_id = {ravi} AND clock_out IS NULL") == "1"
    assert push(clinic, "AB12CD", [f"12\t{closing}\t0\t1"]) == (200, b"OK: 1")
    assert clinic.run(f"SELECT COUNT(*) FROM attendance WHERE staff_id = {ravi} AND clock_out IS NOT NULL") == "1"
    # An older punch is filed with a note and changes nothing.
    assert push(clinic, "AB12CD", [f"12\t{earlier}\t0\t1"]) == (200, b"OK: 1")
    assert clinic.run(f"SELECT filed || '|' || note FROM device_punches WHERE at = '{earlier}'") == f"1|{EARLIER}"
    assert rows(clinic, ravi) == "1"
    assert clinic.run("SELECT COUNT(*) FROM device_punches WHERE filed = 0") == "0"


def test_numbers_from_employee_codes_and_explicit_claims(clinic):
    add(clinic, "AB12CD")
    meena = person(clinic, "Meena", code="EMP-0042")
    person(clinic, "Nocode", code="HR-X")
    status, screen = owner(clinic, "GET", "")
    assert screen["matched"] == [{"userNo": "42", "staffId": meena, "name": "Meena", "code": "EMP-0042"}], screen
    # A punch of 42 is Meena's while nobody claims 42 outright.
    assert push(clinic, "AB12CD", [f"42\t{device_time(-10)}\t0\t1"]) == (200, b"OK: 1")
    assert rows(clinic, meena) == "1"

    lata = person(clinic, "Lata")
    assert owner(clinic, "POST", "/match", {"userNo": "42", "staffId": lata})[0] == 200
    assert [(m["userNo"], m["staffId"]) for m in owner(clinic, "GET", "")[1]["matched"]] == [("42", lata)]
    # Lata's number is her own claim now: nobody else takes it.
    assert owner(clinic, "POST", "/match", {"userNo": "0042", "staffId": meena}) == SOMEONE_ELSES
    assert owner(clinic, "POST", "/match", {"userNo": "  ", "staffId": meena}) == SOMEONE_ELSES
    assert owner(clinic, "POST", "/match", {"userNo": "9", "staffId": 999999})[0] == 404
    # Matched numbers are listed by value.
    for n, who in (("100", "Ten"), ("9", "Nine"), ("A7", "Letters")):
        owner(clinic, "POST", "/match", {"userNo": n, "staffId": person(clinic, who)})
    assert [m["userNo"] for m in owner(clinic, "GET", "")[1]["matched"]] == ["9", "42", "100", "A7"]


def test_two_devices_pushing_at_once_file_each_punch_once(clinic):
    add(clinic, "AB12CD")
    add(clinic, "EF34GH", "Back gate")
    ravi = person(clinic, "Ravi Kumar")
    # Forty punches waiting, three hours apart: twenty clock-ins, each closed by the next punch.
    times = [device_time(-60 * 3 * (40 - i) - 5) for i in range(40)]
    assert push(clinic, "AB12CD", [f"12\t{t}\t0\t1" for t in times]) == (200, b"OK: 40")
    clinic.run(f"UPDATE staff_employment SET device_user = '12' WHERE staff_id = {ravi} RETURNING staff_id")

    answers = []
    start = threading.Barrier(4)

    def one(serial, n):
        start.wait()
        answers.append(push(clinic, serial, [f"{900 + n}\t{device_time(-1)}\t0\t1"]))

    threads = [threading.Thread(target=one, args=(s, i)) for i, s in enumerate(("AB12CD", "EF34GH") * 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(answers) == [(200, b"OK: 1")] * 4
    assert clinic.run("SELECT COUNT(*) FROM device_punches WHERE user_no = '12' AND filed = 1 AND note = ''") == "40"
    assert rows(clinic, ravi) == "20"
    assert clinic.run(f"SELECT COUNT(*) FROM attendance WHERE staff_id = {ravi} AND clock_out IS NOT NULL "
                      f"AND clock_out > clock_in") == "20"


def test_hosted_serials_belong_to_one_clinic(hosted_server):
    h = hosted_server()
    ca, _, a_token = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    cb, _, b_token = h.clinic_with_owner("Bela Clinic", "bela@example.in")

    class Of:
        def __init__(self, cid, token):
            self.server, self.owner, self.run, self.hosted, self.clinic_id = h.server, token, h.sql, h, cid

    a, b = Of(ca, a_token), Of(cb, b_token)
    assert add(a, "AB12CD")[0] == 200
    assert add(b, "ab12cd") == ADDED
    assert owner(b, "GET", "")[1]["devices"] == []
    assert push(a, "AB12CD", [f"12\t2026-03-10 09:00:00\t0\t1"]) == (200, b"OK: 1")
    assert h.sql("SELECT string_agg(clinic_id::text, ',') FROM device_punches") == str(ca)
    assert device(a, "GET", "/iclock/cdata?SN=ZZZZ") == UNKNOWN
    # Removed by A, the serial is free for B, and its pushes go to B.
    device_id = owner(a, "GET", "")[1]["devices"][0]["id"]
    assert owner(a, "POST", f"/{device_id}/remove", {})[0] == 200
    assert add(b, "AB12CD")[0] == 200
    assert push(b, "AB12CD", [f"13\t2026-03-10 09:00:00\t0\t1"]) == (200, b"OK: 1")
    assert h.sql(f"SELECT COUNT(*) FROM device_punches WHERE clinic_id = {cb}") == "1"
    assert add(a, "AB12CD") == ADDED
