"""Scan and Share on the hosted edition over PostgreSQL, against the relay stand-in on loopback (developer mode):
each shared profile filed once with the day's number, ABDM answered through the relay, the day's profiles listed
at the desk with their likely patients, taken to the ABHA desk as a hold whose link takes them off the list."""

import json
import time
from types import SimpleNamespace

import pytest

from abdm_relay import ON_SHARE, Relay, share
from helpers import cookie_of, faked, get, owner_token, post

KEYS = ("relay-key-of-asha-5e1b", "relay-key-of-bina-93d2")
OFF = "ABHA at the desk is not switched on: the owner turns it on in Settings \u2192 ABDM"
GONE = "that profile has been registered already, or was shared on another day"
REFUSAL = "This clinic is not taking profiles by Scan and Share yet \u2014 please give your details at the desk."


@pytest.fixture
def relay():
    r = Relay(KEYS)
    yield r
    r.stop()


def switch(h, token, relay, key, on=True):
    r, body = post(h.server, "/api/settings/abdm", {"hfrId": "IN1234567890", "relayUrl": relay.url, "relayKey": key,
                                                   "parts": {"abha": True, "scanShare": on}, "live": False}, token)
    assert r.status == 200, body


@pytest.fixture
def clinics(hosted_server, relay, clock_file):
    """Two clinics of one hosted server under a moved clock, each with ABHA at the desk and Scan and Share on."""
    h = hosted_server({"SORVANTILE_DEV": "1", **faked(clock_file)})
    out = []
    for (name, email), key in zip([("Asha Clinic", "asha@example.in"), ("Bina Clinic", "bina@example.in")], KEYS):
        clinic, _, token = h.clinic_with_owner(name, email)
        switch(h, token, relay, key)
        out.append(SimpleNamespace(h=h, clinic=clinic, token=token, key=key, email=email))
    return SimpleNamespace(h=h, a=out[0], b=out[1], relay=relay, clock=clock_file)


def settles(read, ok=bool, timeout=40):
    """`read`'s value once `ok` holds of it (a pass runs ten seconds after the last), else its last value."""
    deadline = time.time() + timeout
    while not ok(value := read()) and time.time() < deadline:
        time.sleep(0.1)
    return value


def messages(c):
    """{request id: (status, note)} of the clinic's inbox."""
    text = c.h.sql(f"SELECT COALESCE(json_object_agg(request_id, json_build_array(status, note)), '{{}}') "
                   f"FROM abdm_messages WHERE clinic_id = {c.clinic}")
    return {k: tuple(v) for k, v in json.loads(text).items()}


def answered(c, *ids):
    """The inbox once none of `ids` is still waiting for its first answer."""
    return settles(lambda: messages(c), lambda m: all(i in m and m[i][1] != "" for i in ids))


def shares(c, where="TRUE"):
    """[(request id, day, token)] of the clinic's filed profiles."""
    text = c.h.sql(f"SELECT COALESCE(json_agg(json_build_array(request_id, day, token) ORDER BY id), '[]') "
                   f"FROM abdm_shares WHERE clinic_id = {c.clinic} AND {where}")
    return [tuple(r) for r in json.loads(text)]


def listed(c):
    r, body = get(c.h.server, "/api/abha/shares", c.token)
    assert r.status == 200, body
    return body


def take(c, share_id):
    return post(c.h.server, f"/api/abha/shares/{share_id}/take", {}, c.token)


def patient(c, code, name, phone, address=""):
    return int(c.h.sql(f"INSERT INTO patients (clinic_id, code, name, phone, abha_address) VALUES "
                       f"({c.clinic}, '{code}', '{name}', '{phone}', '{address}') RETURNING id"))


def test_each_profile_is_filed_once_with_the_days_number_and_answered(clinics):
    a, b, relay = clinics.a, clinics.b, clinics.relay
    meena = {"abhaNumber": "", "abhaAddress": "meena@sbx", "name": "Meena  Devi", "phoneNumber": "919845012345"}
    relay.inbox[a.key] = [share(1, "R1"), share(2, "R2", meena), share(3, "R1")]
    relay.inbox[b.key] = [share(1, "R1")]
    assert answered(a, "R1", "R2") == {"R1": ("handled", "token 1"), "R2": ("handled", "token 2")}
    assert answered(b, "R1") == {"R1": ("handled", "token 1")}
    assert relay.acks_of(a.key)[0] == [1, 2, 3]
    today = shares(a)[0][1]
    assert shares(a) == [("R1", today, 1), ("R2", today, 2)] and shares(b) == [("R1", today, 1)]
    assert a.h.sql(f"SELECT concat_ws('|', abha_number, abha_address, name, gender, date_of_birth, year_of_birth, "
                   f"mobile, home, counter) FROM abdm_shares WHERE clinic_id = {a.clinic} AND request_id = 'R1'") == (
        "91-1234-5678-9012|ravi.k@sbx|Ravi Kumar|M|05-03-1990|1990|9876543210|12 MG Road, Pune, Maharashtra, 411001|"
        "reception")

    first = relay.on_shares(a.key)[0]
    assert first == {"method": "POST", "path": ON_SHARE, "hip": "IN1234567890", "body": {
        "acknowledgement": {"abhaAddress": "ravi.k@sbx", "status": "SUCCESS",
                            "profile": {"context": "reception", "tokenNumber": "1", "expiry": "1800"}},
        "response": {"requestId": "R1"}}}
    assert [c["body"]["response"]["requestId"] for c in relay.on_shares(a.key)] == ["R1", "R2"]
    # The relay delivers the same messages again: nothing filed or answered twice.
    assert relay.next_read(a.key) and relay.next_read(a.key)
    assert len(relay.on_shares(a.key)) == 2 and len(shares(a)) == 2

    body = listed(a)
    assert body["on"] is True and [p["token"] for p in body["profiles"]] == [2, 1]
    assert body["profiles"][0] == {"id": body["profiles"][0]["id"], "token": 2, "address": "meena@sbx",
                                   "name": "Meena Devi", "gender": "M", "dob": "05-03-1990", "yearOfBirth": 1990,
                                   "mobile": "9845012345", "home": "12 MG Road, Pune, Maharashtra, 411001",
                                   "counter": "reception", "received": body["profiles"][0]["received"]}
    assert body["profiles"][0]["received"].endswith("Z")
    assert [p["token"] for p in listed(b)["profiles"]] == [1]
    assert get(a.h.server, "/api/auth/me", a.token)[1]["scanShare"] is True

    # The next day numbers from 1 again, and yesterday's profiles are neither listed nor taken.
    yesterday = body["profiles"][1]["id"]
    clinics.clock.write_text("+1d\n")
    r, _ = post(a.h.server, "/api/auth/signin", {"email": a.email, "password": "a long password"})
    a.token = cookie_of(r)
    relay.inbox[a.key] = [share(4, "R3", {"abhaAddress": "sita@sbx", "name": "Sita"})]
    assert answered(a, "R3")["R3"] == ("handled", "token 1")
    tomorrow = shares(a, "request_id = 'R3'")[0]
    assert tomorrow[1] != today and tomorrow[2] == 1
    assert [p["name"] for p in listed(a)["profiles"]] == ["Sita"]
    r, body = take(a, yesterday)
    assert (r.status, body) == (400, {"error": GONE})


def test_a_relay_failure_is_answered_again_with_the_same_number_and_a_refusal_fails(clinics):
    a, relay = clinics.a, clinics.relay
    relay.failing.add(ON_SHARE)
    relay.inbox[a.key] = [share(1, "F1")]
    status, note = answered(a, "F1")["F1"]
    assert status == "received" and note.startswith("not answered yet: the relay said 503"), note
    assert shares(a) == [("F1", shares(a)[0][1], 1)]
    relay.failing.clear()
    assert settles(lambda: messages(a)["F1"], lambda m: m[0] == "handled") == ("handled", "token 1")
    tokens = [c["body"]["acknowledgement"]["profile"]["tokenNumber"] for c in relay.on_shares(a.key)]
    assert len(tokens) >= 2 and set(tokens) == {"1"} and len(shares(a)) == 1

    relay.abdm.scripted[ON_SHARE] = {"status": 400, "body": {"error": {"code": "ABDM-1017", "message": "bad"}}}
    relay.inbox[a.key] = [share(2, "F2", {"abhaAddress": "sita@sbx", "name": "Sita"})]
    assert answered(a, "F2")["F2"] == ("failed", "ABDM refused the answer (400)")
    calls = len(relay.on_shares(a.key))
    assert relay.next_read(a.key) and relay.next_read(a.key)
    assert len(relay.on_shares(a.key)) == calls  # a refused answer is not sent again


def test_a_filing_failure_waits_for_the_next_pass_and_a_stop_records_nothing(clinics):
    a, relay = clinics.a, clinics.relay
    h = a.h
    h.sql("CREATE FUNCTION refuse_k1() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "IF NEW.request_id = 'K1' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$")
    h.sql("CREATE TRIGGER refuse_k1 BEFORE INSERT ON abdm_shares FOR EACH ROW EXECUTE FUNCTION refuse_k1()")
    relay.inbox[a.key] = [share(1, "K1")]
    assert h.server.wait_for_log("could not answer a Scan and Share profile", timeout=40)
    assert messages(a) == {"K1": ("received", "")} and shares(a) == [] and relay.on_shares(a.key) == []
    h.sql("DROP TRIGGER refuse_k1 ON abdm_shares")
    assert answered(a, "K1") == {"K1": ("handled", "token 1")}

    # A stop while the relay holds an answer: the process ends cleanly and the message waits, unnoted.
    relay.stalling.add(ON_SHARE)
    relay.inbox[a.key] = [share(2, "K2", {"abhaAddress": "sita@sbx", "name": "Sita"})]
    assert settles(lambda: len(relay.on_shares(a.key)) == 2)
    logged = len(h.server.log_lines("could not answer"))
    assert h.server.stop() == 0
    assert messages(a)["K2"] == ("received", "")
    assert len(h.server.log_lines("could not answer")) == logged
    assert not [l for l in h.server.lines if "recording how a shared profile" in l or "could not collect" in l]


def test_switched_off_every_share_is_refused_and_nothing_filed(clinics):
    a, relay = clinics.a, clinics.relay
    switch(a.h, a.token, relay, "", on=False)
    relay.inbox[a.key] = [share(1, "O1")]
    assert answered(a, "O1") == {"O1": ("failed", "Scan and Share is switched off")}
    assert relay.on_shares(a.key) == [{"method": "POST", "path": ON_SHARE, "hip": "IN1234567890", "body": {
        "acknowledgement": {"abhaAddress": "ravi.k@sbx", "status": "FAILURE"}, "response": {"requestId": "O1"},
        "error": {"code": "1000", "message": REFUSAL}}}]
    assert shares(a) == []
    assert listed(a) == {"on": False, "profiles": []}
    assert take(a, 1)[1] == {"error": OFF} and take(a, 1)[0].status == 409
    assert get(a.h.server, "/api/auth/me", a.token)[1]["scanShare"] is False
    assert listed(clinics.b)["on"] is True


def test_unreadable_hostile_and_foreign_profiles_fail_and_the_pass_goes_on(clinics):
    a, relay = clinics.a, clinics.relay
    no_body = share(1, "U-none")
    no_body["body"] = None
    unnamed = {"name": "  "}
    hostile = [
        no_body,
        share(2, "U-text", body="not a profile"),
        share(3, "U-list", body=[1, 2, 3]),
        share(4, "U-unnamed", unnamed),
        share(5, "U-noaddress", {"abhaAddress": None}),
        share(6, "U-number", {"name": 42}),
        share(7, "U-home", {"address": ["12 MG Road"]}),
        share(8, "U-huge", {"name": "x" * (3 << 20)}),
        share(9, "U-other", hip="IN9999999999"),
        share(10, "U-fine", {"abhaAddress": "fine@sbx"}, hip=""),
    ]
    relay.inbox[a.key] = hostile
    unreadable = "an unreadable Scan and Share profile: "
    incomplete = "a Scan and Share profile with no ABHA address or name"
    got = answered(a, *[m["requestId"] for m in hostile])
    assert got == {
        "U-none": ("failed", unreadable + "the message has no body"),
        "U-text": ("failed", unreadable + "the body should be an object"),
        "U-list": ("failed", unreadable + "the body should be an object"),
        "U-unnamed": ("failed", incomplete),
        "U-noaddress": ("failed", incomplete),
        "U-number": ("failed", unreadable + '"profile.patient.name" should be a text'),
        "U-home": ("failed", unreadable + '"profile.patient.address" should be an object'),
        "U-huge": ("failed", unreadable + '"profile.patient.name" should be at most 200 characters long'),
        "U-other": ("failed", "this profile was shared with another facility"),
        "U-fine": ("handled", "token 1"),
    }
    # Only the readable one is answered, for the clinic's own facility, and only it is filed.
    assert [(c["hip"], c["body"]["response"]["requestId"]) for c in relay.on_shares(a.key)] == [
        ("IN1234567890", "U-fine")]
    assert [r[0] for r in shares(a)] == ["U-fine"]
    assert listed(a)["profiles"][0]["address"] == "fine@sbx"


def test_the_list_matches_and_taking_hands_a_hold_whose_link_takes_it_off(clinics):
    a, b, relay = clinics.a, clinics.b, clinics.relay
    ravi = patient(a, "P-000001", "Ravi K", "9000000000", "ravi.k@sbx")
    meena = patient(a, "P-000002", "meena devi", "9845012345")
    patient(a, "P-000003", "Meena S", "9845012345")
    relay.inbox[a.key] = [share(1, "M1"),
                          share(2, "M2", {"abhaNumber": "", "abhaAddress": "meena@sbx", "name": "MEENA Kumari",
                                          "phoneNumber": "9845012345"}),
                          share(3, "M3", {"abhaNumber": "", "abhaAddress": "suresh@sbx", "name": "Suresh",
                                          "phoneNumber": "9845012345"})]
    relay.inbox[b.key] = [share(1, "B1")]
    answered(a, "M1", "M2", "M3")
    answered(b, "B1")
    profiles = {p["address"]: p for p in listed(a)["profiles"]}
    assert profiles["ravi.k@sbx"]["match"] == {"id": ravi, "code": "P-000001", "name": "Ravi K",
                                               "phone": "9000000000", "by": "abha"}
    assert profiles["meena@sbx"]["match"] == {"id": meena, "code": "P-000002", "name": "meena devi",
                                              "phone": "9845012345", "by": "phone"}
    assert "match" not in profiles["suresh@sbx"]

    share_id = profiles["meena@sbx"]["id"]
    r, taken = take(a, share_id)
    assert r.status == 200, taken
    assert taken["profile"] == profiles["meena@sbx"]
    ref = taken["abha"].pop("ref")
    assert taken["abha"] == {"number": "", "address": "meena@sbx", "name": "MEENA Kumari", "gender": "M",
                             "yearOfBirth": 1990, "mobile": "9845012345", "verified": "scan_share", "card": False}
    r, again = take(a, share_id)
    assert r.status == 200 and again["abha"]["ref"] != ref
    assert share_id in [p["id"] for p in listed(a)["profiles"]]  # taking alone changes nothing

    # B's profile is not A's to take; a bad id is refused.
    b_id = listed(b)["profiles"][0]["id"]
    assert take(a, b_id)[1] == {"error": GONE}
    for bad in ("x", "1.5", "99999999999999999999"):
        r, body = take(a, bad)
        assert (r.status, body) == (400, {"error": "That profile could not be identified."}), bad

    r, body = post(a.h.server, f"/api/patients/{meena}/abha", {"ref": ref}, a.token)
    assert r.status == 200, body
    row = a.h.sql(f"SELECT patient_id || ' ' || registered_at FROM abdm_shares WHERE id = {share_id}")
    assert row.startswith(f"{meena} ") and row.endswith("Z")
    assert share_id not in [p["id"] for p in listed(a)["profiles"]]
    r, body = take(a, share_id)
    assert (r.status, body) == (400, {"error": GONE})
    assert [p["id"] for p in listed(b)["profiles"]] == [b_id]


def test_clinic_edition_has_no_scan_and_share_routes(clinic):
    token = owner_token(clinic)
    for method, path in [("GET", "/api/abha/shares"), ("POST", "/api/abha/shares/1/take")]:
        r, _ = clinic.request(method, path, "{}", {"Cookie": "sorvantile_session=" + token,
                                                   "Content-Type": "application/json"})
        assert r.status == 404, path
