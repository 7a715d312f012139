"""Staff records end to end on both editions: the employment record with its checks, a leaver's sign-in ended,
credentials and documents with their pages sent as multipart forms by python's requests, who may see a page,
putting aside, the credentials lapsing within 30 days, and clinics kept apart on the hosted edition."""
import datetime
import hashlib
import os
import shutil
import tempfile
import time

import pytest
import requests

from helpers import NO_LIMITS, Server, clinic_of, db_at, faked, get, kolkata_today, own, png, post, signed_in

LIMIT = 26_214_400
NO_PAGE = {"error": "No page is kept for that."}
GONE = {"error": "That record no longer exists."}


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    return clinic_of(request)


def url(clinic, path):
    return f"http://{clinic.server.host}:{clinic.server.port}{path}"


def headers(token):
    # An address of its own per request, as helpers.post does, for the hosted edition's limits.
    return {"Cookie": "sorvantile_session=" + token, "X-Forwarded-For": f"2001:db8::{os.urandom(2).hex()}"}


def add(clinic, staff, fields, file=None, token=None):
    """POSTs the credential form, always multipart as a browser sends it; `file` is (name, bytes)."""
    parts = {name: (None, value) for name, value in fields.items()}
    if file:
        parts["file"] = file
    r = requests.post(url(clinic, f"/api/staff/{staff}/credentials"), files=parts,
                      headers=headers(token or clinic.owner), timeout=60)
    return r.status_code, r.json()


def page(clinic, staff, cid, token=None):
    return requests.get(url(clinic, f"/api/staff/{staff}/credentials/{cid}/page"), headers=headers(token or clinic.owner),
                        timeout=30)


def record(clinic, staff, token=None):
    return get(clinic.server, f"/api/staff/{staff}/record", token or clinic.owner)


def save(clinic, staff, body, token=None):
    return post(clinic.server, f"/api/staff/{staff}/record", body, token or clinic.owner)


def person(clinic, name="Nurse Lata"):
    """(staff id, session cookie) of a member without staff.hr."""
    return clinic.person(name, {"patients.read": "all"}, role="nurse")


def owner(clinic):
    return int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} ORDER BY id LIMIT 1"))


def test_a_record_never_saved_and_one_saved_twice(clinic):
    staff, _ = person(clinic)
    r, body = record(clinic, staff)
    assert r.status == 200, body
    e = body["employment"]
    assert (e["staffId"], e["name"], e["kind"], e["weeklyOff"], e["employeeCode"], body["credentials"]) == (
        staff, "Nurse Lata", "permanent", 0, "", [])
    assert "reportsTo" not in e and "shiftId" not in e and "updatedAt" not in e
    boss = owner(clinic)
    r, body = save(clinic, staff, {"staffId": 999, "kind": "", "bankIfsc": " ioba0001234 ", "pan": "abcde1234f",
                                   "weeklyOff": -1, "deviceUser": " 007 ", "reportsTo": boss, "employeeCode": "N-1"})
    assert r.status == 200, body
    e = body["employment"]
    assert (e["staffId"], e["kind"], e["bankIfsc"], e["pan"], e["weeklyOff"], e["deviceUser"], e["reportsTo"],
            e["reportsToName"], e["updatedBy"]) == (staff, "permanent", "IOBA0001234", "ABCDE1234F", -1, "7", boss,
                                                    "Asha" if clinic.hosted else "Clinic Owner",
                                                    "Asha" if clinic.hosted else "Clinic Owner")
    r, body = save(clinic, staff, {"employeeCode": "N-1", "kind": "contract", "department": "Ward"})
    assert r.status == 200 and body["employment"]["kind"] == "contract"
    assert int(clinic.run(f"SELECT COUNT(*) FROM staff_employment WHERE staff_id = {staff}")) == 1


@pytest.mark.parametrize("body, status, error", [
    ({"kind": "Permanent"}, 400, "employment is permanent, contract, trainee, fixed-term or a consultant on retainer"),
    ({"bankIfsc": "IOBA1001234"}, 400, "an IFSC is 11 characters, like IOBA0001234"),
    ({"pan": "ABCDE1234"}, 400, "a PAN is 10 characters, like ABCDE1234F"),
    ({"joinedOn": "2026-02-30"}, 400, "a date is like 2026-10-12"),
    ({"dateOfBirth": "1990-1-5"}, 400, "a date is like 2026-10-12"),
    ({"leftOn": "2026-03-01"}, 400, "say why"),
    ({"weeklyOff": 7}, 400, "a weekly off is a day from Sunday to Saturday, or none"),
    ({"weeklyOff": -2}, 400, "a weekly off is a day from Sunday to Saturday, or none"),
    ({"shiftId": 424242}, 400, "choose one of the clinic's shifts, or rotating"),
    ({"employeeCode": " TAKEN "}, 409, "another person has that employee code"),
    ("{", 400, "That record could not be read."),
], ids=["kind", "ifsc", "pan", "joined", "birth", "left without why", "off 7", "off -2", "shift", "code", "body"])
def test_a_refused_record_writes_nothing(clinic, body, status, error):
    staff, _ = person(clinic)
    r, taken = save(clinic, owner(clinic), {"employeeCode": "TAKEN"})
    assert r.status == 200, taken
    r, answer = save(clinic, staff, body)
    assert (r.status, answer) == (status, {"error": error})
    assert int(clinic.run(f"SELECT COUNT(*) FROM staff_employment WHERE staff_id = {staff}")) == 0


def test_a_person_does_not_report_to_themselves_and_an_unknown_person_has_no_record(clinic):
    staff, _ = person(clinic)
    r, answer = save(clinic, staff, {"reportsTo": staff})
    assert (r.status, answer) == (400, {"error": "a person does not report to themselves"})
    for r, answer in (record(clinic, 987654), save(clinic, 987654, {})):
        assert (r.status, answer) == (404, GONE)
    r, answer = record(clinic, "x")
    assert (r.status, answer) == (400, {"error": "That person could not be identified."})


def test_a_last_day_of_yesterday_ends_sign_in_at_once_and_one_of_today_does_not(clinic):
    today = kolkata_today()
    leaving, leaving_token = person(clinic, "Ravi")
    staying, staying_token = person(clinic, "Kavya")
    r, body = save(clinic, staying, {"leftOn": today.isoformat(), "leavingReason": "moving away"})
    assert r.status == 200, body
    r, body = save(clinic, leaving, {"leftOn": (today - datetime.timedelta(days=1)).isoformat(),
                                     "leavingReason": "retired"})
    assert r.status == 200, body
    r, answer = get(clinic.server, "/api/account/record", leaving_token)
    assert (r.status, answer) == (401, {"error": "Please sign in again."})
    r, own_record = get(clinic.server, "/api/account/record", staying_token)
    assert r.status == 200 and own_record["employment"]["staffId"] == staying


def test_a_last_day_of_today_ends_sign_in_at_the_first_pass_after_midnight(clock_file):
    """The record saved today; the server started again a day later, whose housekeeping pass at start
    closes the leaver's sign-in."""
    data = tempfile.mkdtemp(prefix="sv-e2e-leaver-")
    env = {**NO_LIMITS, **faked(clock_file), "SORVANTILE_DATA_DIR": data}

    def active(staff):
        with db_at(data) as conn:
            return conn.execute("SELECT active FROM staff WHERE id = ?", (staff,)).fetchone()[0]
    try:
        server = Server(env)
        try:
            with open(os.path.join(data, "first-owner-pin.txt")) as f:
                token = signed_in(server, 1, f.read()[:6])
            with db_at(data) as conn:
                staff = conn.execute("INSERT INTO staff (name, role, pin_hash) VALUES ('Kavya', 'nurse', 'x') "
                                     "RETURNING id").fetchone()[0]
            r, body = post(server, f"/api/staff/{staff}/record",
                           {"leftOn": kolkata_today().isoformat(), "leavingReason": "moving away"}, token)
            assert r.status == 200, body
        finally:
            server.stop()
        assert active(staff) == 1
        clock_file.write_text("+1d\n")
        server = Server(env)
        try:
            deadline = time.time() + 10
            while active(staff) == 1 and time.time() < deadline:
                time.sleep(0.1)
            assert active(staff) == 0
        finally:
            server.stop()
    finally:
        shutil.rmtree(data, ignore_errors=True)


def test_a_credential_keeps_its_page_and_gives_back_the_same_bytes(clinic):
    staff, token = person(clinic)
    picture = png()
    status, made = add(clinic, staff, {"name": " Council registration ", "number": "TN-1234", "validUntil": "2030-01-31",
                                       "isDocument": "TRUE"}, ("scans/council.PNG", picture))
    assert status == 200, made
    assert (made["name"], made["isDocument"], made["pageName"], made["number"], made["daysLeft"] > 1000) == (
        "Council registration", False, "council.PNG", "TN-1234", True)
    for who in (clinic.owner, token):  # staff.hr, and the person themself
        r = page(clinic, staff, made["id"], who)
        assert r.status_code == 200
        assert hashlib.sha256(r.content).hexdigest() == hashlib.sha256(picture).hexdigest()
        assert (r.headers["Content-Type"], r.headers["Content-Disposition"]) == ("image/png", "inline")
    r, mine = get(clinic.server, "/api/account/record", token)
    assert [c["id"] for c in mine["credentials"]] == [made["id"]] and "storedPath" not in mine["credentials"][0]

    status, doc = add(clinic, staff, {"name": "Appointment letter", "isDocument": "true"})
    assert status == 200 and doc["isDocument"] is True and "pageName" not in doc
    r = page(clinic, staff, doc["id"])
    assert (r.status_code, r.json()) == (404, NO_PAGE)
    r, body = record(clinic, staff)
    assert [c["name"] for c in body["credentials"]] == ["Council registration", "Appointment letter"]


def test_only_the_person_and_staff_hr_see_a_page(clinic):
    staff, _ = person(clinic, "Lata")
    _, other = person(clinic, "Meera")
    status, made = add(clinic, staff, {"name": "BLS"}, ("bls.png", png()))
    assert status == 200, made
    r = page(clinic, staff, made["id"], other)
    assert (r.status_code, r.json()) == (403, {"error": "That is not yours to see."})
    r = page(clinic, staff, "x", other)
    assert r.status_code == 403, "the person is checked before the credential is read"
    r = page(clinic, staff, 987654)
    assert (r.status_code, r.json()) == (404, NO_PAGE)


@pytest.mark.parametrize("fields, file, error", [
    ({"name": "  "}, None, "say what it is — the council registration, BLS, an ID proof"),
    ({"name": "BLS", "validUntil": "31-01-2030"}, None, "a date is like 2026-10-12"),
    ({"name": "BLS"}, ("scan.gif", b"GIF89a"), "a report must be a PDF or an image: .gif"),
    ({"name": "BLS"}, ("scan.png", b"not a picture"), "a report must be a PDF or an image: "
                                                      "the file does not hold what .png says"),
    ({"name": "BLS"}, ("big.png", png() + b"\0" * (LIMIT + 1 - len(png()))),
     "that file is too large — keep reports under 25 MB"),
    ({"name": "B" * 201}, None, '"name" should be at most 200 characters long'),
    ({"name": "BLS", "number": "12\x0034"}, None, "That text holds a character that cannot be stored."),
], ids=["blank name", "date", "gif", "not what it says", "too large", "long name", "control character"])
def test_a_refused_credential_keeps_nothing(clinic, fields, file, error):
    staff, _ = person(clinic)
    status, answer = add(clinic, staff, fields, file)
    assert (status, answer) == (400, {"error": error})
    assert int(clinic.run(f"SELECT COUNT(*) FROM staff_credentials WHERE {own(clinic)}")) == 0
    folder = os.path.join(clinic.server.data, "lab-reports")
    assert not os.path.isdir(folder) or os.listdir(folder) == []


def test_an_unreadable_form_is_refused(clinic):
    staff, _ = person(clinic)
    r = requests.post(url(clinic, f"/api/staff/{staff}/credentials"), data=b"name=BLS",
                      headers={**headers(clinic.owner), "Content-Type": "application/x-www-form-urlencoded"}, timeout=30)
    assert (r.status_code, r.json()) == (400, {"error": "That could not be read."})


def retire(clinic, staff, cid, why="renewed"):
    return post(clinic.server, f"/api/staff/{staff}/credentials/{cid}/retire", {"why": why}, clinic.owner)


def test_a_credential_is_put_aside_once(clinic):
    staff, _ = person(clinic, "Lata")
    other, _ = person(clinic, "Meera")
    _, made = add(clinic, staff, {"name": "BLS", "validUntil": kolkata_today().isoformat()})
    r, answer = retire(clinic, other, made["id"])
    assert (r.status, answer) == (404, GONE)
    r, answer = retire(clinic, staff, made["id"], " ")
    assert (r.status, answer) == (400, {"error": "say why"})
    r, answer = retire(clinic, staff, made["id"])
    assert (r.status, answer) == (200, {"ok": True})
    r, answer = retire(clinic, staff, made["id"])
    assert (r.status, answer) == (409, {"error": "that is already put aside"})
    r, body = record(clinic, staff)
    assert body["credentials"][0]["retiredWhy"] == "renewed" and "daysLeft" not in body["credentials"][0]


def test_credentials_lapsing_within_30_days_by_date(clinic):
    today = kolkata_today()
    day = lambda n: (today + datetime.timedelta(days=n)).isoformat()
    lata, _ = person(clinic, "Lata")
    gone, _ = person(clinic, "Gone")
    for staff, fields in ((lata, {"name": "BLS", "validUntil": day(0)}),
                          (lata, {"name": "Hepatitis B", "validUntil": day(-3)}),
                          (lata, {"name": "ACLS", "validUntil": day(30)}),
                          (lata, {"name": "Licence", "validUntil": day(31)}),
                          (lata, {"name": "Never lapses"}),
                          (lata, {"name": "ID proof", "validUntil": day(1), "isDocument": "true"}),
                          (gone, {"name": "Gone's BLS", "validUntil": day(1)})):
        status, made = add(clinic, staff, fields)
        assert status == 200, made
    _, aside = add(clinic, lata, {"name": "Old BLS", "validUntil": day(2)})
    assert retire(clinic, lata, aside["id"])[0].status == 200
    clinic.run(f"UPDATE staff SET active = 0 WHERE id = {gone}")

    r, body = get(clinic.server, "/api/staff/lapsing", clinic.owner)
    assert r.status == 200, body
    assert body["lapsing"] == [
        {"staffId": lata, "staff": "Lata", "name": "Hepatitis B", "validUntil": day(-3), "daysLeft": -3},
        {"staffId": lata, "staff": "Lata", "name": "BLS", "validUntil": day(0), "daysLeft": 0},
        {"staffId": lata, "staff": "Lata", "name": "ACLS", "validUntil": day(30), "daysLeft": 30},
    ]
    _, nurse = person(clinic, "Meera")
    assert get(clinic.server, "/api/staff/lapsing", nurse)[0].status == 403


def test_one_clinic_never_reads_anothers_record_or_page(hosted_server):
    h = hosted_server()
    a, _, a_token = h.clinic_with_owner()
    b = h.clinic("Bela Clinic")
    h.sql(f"INSERT INTO clinic (clinic_id, name) VALUES ({b}, 'Bela Clinic') ON CONFLICT DO NOTHING")
    h.sql(f"INSERT INTO roles (clinic_id, key, base, name) VALUES ({b}, 'owner', 'owner', 'Owner')")
    h.person(b, "Bela", "bela@example.in", "a long password")
    r, _ = post(h.server, "/api/auth/signin", {"email": "bela@example.in", "password": "a long password"})
    assert r.status == 200
    b_token = r.getheader("Set-Cookie").split(";")[0].split("=", 1)[1]

    class A:  # clinic A as the helpers above take it
        server, owner = h.server, a_token

    staff = int(h.sql(f"SELECT id FROM staff WHERE clinic_id = {a} ORDER BY id LIMIT 1"))
    status, made = add(A, staff, {"name": "BLS"}, ("bls.png", png()))
    assert status == 200, made
    r, answer = get(h.server, f"/api/staff/{staff}/record", b_token)
    assert (r.status, answer) == (404, GONE)
    r = page(A, staff, made["id"], b_token)
    assert (r.status_code, r.json()) == (404, NO_PAGE)
    assert page(A, staff, made["id"], a_token).status_code == 200
