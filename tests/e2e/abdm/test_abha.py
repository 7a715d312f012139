"""ABHA at the desk of a hosted clinic on PostgreSQL, against the relay stand-in on loopback (developer mode)
playing ABDM behind its gateway: the Aadhaar and login codes, the verifications held for 15 minutes, the card
as ABDM's image or an A4 PDF, the card's QR, and the link of one ABHA to one patient."""

import base64
import re
import struct
import subprocess
import threading
from types import SimpleNamespace

import pytest

from abdm_relay import CARD, PROFILE, Relay, plain
from helpers import PG_URLS, faked, get, in_database, owner_token, post

KEYS = ("relay-key-of-asha-7f3a91", "relay-key-of-bina-22c0d4")
OTP_WRONG = "that code is not right \u2014 check it, or ask for a new one"
RUN_OUT = "that ABHA check has run out \u2014 verify it again"
OFF = "ABHA at the desk is not switched on: the owner turns it on in Settings \u2192 ABDM"
IDENTIFIER = "an ABHA number is 14 digits, like 91-1234-5678-9012; an ABHA address is like example.id@sbx"
FROM_QR = "the card is printed after a code check, not from a scanned card"


@pytest.fixture
def relay():
    r = Relay(KEYS)
    yield r
    r.stop()


def switch(h, token, relay, key, abha=True):
    r, body = post(h.server, "/api/settings/abdm", {"hfrId": "IN1234567890", "relayUrl": relay.url, "relayKey": key,
                                                   "parts": {"abha": abha}, "live": False}, token)
    assert r.status == 200, body


@pytest.fixture
def desks(hosted_server, relay, clock_file):
    """Two clinics of one hosted server under a moved clock, each with ABHA at the desk on and two patients."""
    h = hosted_server({"SORVANTILE_DEV": "1", **faked(clock_file)})
    out = []
    for (name, email), key in zip([("Asha Clinic", "asha@example.in"), ("Bina Clinic", "bina@example.in")], KEYS):
        clinic, _, token = h.clinic_with_owner(name, email)
        switch(h, token, relay, key)
        patients = [int(h.sql(f"INSERT INTO patients (clinic_id, code, name) VALUES ({clinic}, 'P-00000{n}', "
                              f"'Patient {n}') RETURNING id")) for n in range(1, 5)]
        out.append(SimpleNamespace(h=h, clinic=clinic, token=token, key=key, patients=patients))
    return SimpleNamespace(h=h, a=out[0], b=out[1], relay=relay, clock=clock_file)


def ask(d, path, body):
    return post(d.h.server, path, body, d.token)


def card(d, query):
    return d.h.server.request("GET", "/api/abha/card?" + query, headers={"Cookie": "sorvantile_session=" + d.token})


def verified(desks, d, identifier="91-1234-5678-9012"):
    """A login by code at the desk: the held profile."""
    r, body = ask(d, "/api/abha/login/otp", {"number": identifier})
    assert r.status == 200, body
    r, profile = ask(d, "/api/abha/login/verify", {"txn": body["txn"], "otp": "123456"})
    assert r.status == 200, profile
    return profile


def test_aadhaar_otp_leaves_encrypted_under_either_key_form(desks):
    a, relay = desks.a, desks.relay
    r, body = ask(a, "/api/abha/aadhaar/otp", {"aadhaar": "1234 5678 9012"})
    assert (r.status, body) == (200, {"txn": "txn-enrollment"})
    fetch, call = relay.calls_of(a.key)
    assert (fetch["method"], fetch["path"], fetch["hip"]) == ("GET", "/profile/public/certificate", "IN1234567890")
    assert (call["service"], call["method"], call["path"], call["hip"]) == (
        "abha", "POST", "/enrollment/request/otp", "IN1234567890")
    sent = call["body"]
    assert plain(sent.pop("loginId")) == "123456789012"
    assert sent == {"txnId": "", "scope": ["abha-enrol"], "loginHint": "aadhaar", "otpSystem": "aadhaar"}
    for typed in ("1234 5678 901", "1234-5678-9012-3"):
        r, body = ask(a, "/api/abha/aadhaar/otp", {"aadhaar": typed})
        assert (r.status, body) == (400, {"error": "an Aadhaar number is 12 digits"}), typed
    assert len(relay.calls_of(a.key)) == 2
    relay.abdm.key_form = "der"
    r, body = ask(a, "/api/abha/aadhaar/otp", {"aadhaar": "123456789012"})
    assert r.status == 200, body
    assert plain(relay.calls_of(a.key)[-1]["body"]["loginId"]) == "123456789012"
    relay.abdm.key_form = "ec"
    r, body = ask(a, "/api/abha/aadhaar/otp", {"aadhaar": "123456789012"})
    assert (r.status, body) == (400, {"error": "ABDM's encryption key is not RSA"})
    for answer, error in [({"status": 200, "body": {}}, "ABDM sent no encryption key"),
                          ({"status": 200, "body": {"publicKey": "not a key"}}, "reading ABDM's encryption key: ")]:
        relay.abdm.scripted["/profile/public/certificate"] = answer
        r, body = ask(a, "/api/abha/aadhaar/otp", {"aadhaar": "123456789012"})
        assert r.status == 400 and body["error"].startswith(error), body
    # The Aadhaar number is in no log line and in no table of the clinic.
    assert not any("123456789012" in line or "5678 9012" in line for line in desks.h.server.lines)
    dump = subprocess.run(["pg_dump", "--data-only", in_database(PG_URLS["SV_TEST_PG_URL"], desks.h.database)],
                          capture_output=True, text=True, check=True).stdout
    assert "123456789012" not in dump and "5678 9012" not in dump


def test_refusals_and_relay_failures(desks):
    a, relay = desks.a, desks.relay
    path = "/profile/login/request/otp"
    for answer, status, error in [
        ({"status": 400, "body": {"message": "Invalid OTP"}}, 400, OTP_WRONG),
        ({"status": 422, "body": {"error": {"message": "OTP expired"}}}, 400, OTP_WRONG),
        ({"status": 400, "body": {"error": {"message": "Aadhaar mismatch"}}}, 400,
         "ABDM did not accept that: Aadhaar mismatch"),
        ({"status": 500}, 400, "ABDM did not accept that (500)"),
        ({"status": 200, "body": {"txnId": ""}}, 400, "ABDM did not start the code"),
        ({"status": "two hundred"}, 400, "reading the ABDM relay's answer: "),
    ]:
        relay.abdm.scripted[path] = answer
        r, body = ask(a, "/api/abha/login/otp", {"number": "91-1234-5678-9012"})
        assert (r.status, body["error"][:len(error)]) == (status, error), answer
    relay.mode[a.key] = "unknown"
    r, body = ask(a, "/api/abha/login/otp", {"number": "91-1234-5678-9012"})
    assert (r.status, body) == (502, {"error": "The relay does not know this clinic's key. "
                                               "The owner checks it in Settings \u2192 ABDM."})
    relay.mode[a.key] = "down"
    r, body = ask(a, "/api/abha/login/otp", {"number": "91-1234-5678-9012"})
    assert r.status == 400 and body["error"].startswith("the relay said 503"), body
    relay.mode.pop(a.key)
    relay.abdm.scripted.clear()
    assert verified(desks, a)["number"] == "91-1234-5678-9012"  # the server is still serving
    # No relay listening at all.
    r, body = post(desks.h.server, "/api/settings/abdm", {"hfrId": "IN1234567890", "relayUrl": "http://127.0.0.1:9",
                                                         "relayKey": "", "parts": {"abha": True}}, a.token)
    assert r.status == 200, body
    r, body = ask(a, "/api/abha/login/otp", {"number": "91-1234-5678-9012"})
    assert r.status == 400 and body["error"].startswith("reaching the ABDM relay: "), body


def test_login_by_number_and_by_address(desks):
    a, relay = desks.a, desks.relay
    r, body = ask(a, "/api/abha/login/otp", {"number": "abha 911234 5678-9012 x@sbx"})
    assert (r.status, body) == (200, {"txn": "txn-profile"})
    call = relay.calls_of(a.key)[-1]
    assert call["path"] == "/profile/login/request/otp" and plain(call["body"]["loginId"]) == "91-1234-5678-9012"
    assert (call["body"]["scope"], call["body"]["loginHint"]) == (["abha-login", "mobile-verify"], "abha-number")
    r, body = ask(a, "/api/abha/login/verify", {"txn": "txn-profile", "otp": " 654321 "})
    assert (r.status, body) == (400, {"error": OTP_WRONG})
    assert not any("654321" in line for line in desks.h.server.lines)
    r, profile = ask(a, "/api/abha/login/verify", {"txn": "txn-profile", "otp": " 123456 "})
    assert r.status == 200, profile
    assert re.fullmatch(r"[0-9a-f]{24}", profile.pop("ref"))
    assert profile == {"number": "91-1234-5678-9012", "address": "ravi.k@sbx", "name": "Ravi Kumar", "gender": "M",
                       "yearOfBirth": 1990, "mobile": "******7890", "verified": "mobile_otp", "card": True}
    account = relay.calls_of(a.key)[-1]
    assert (account["method"], account["path"], account["userToken"]) == ("GET", "/profile/account", "number-token")

    r, body = ask(a, "/api/abha/login/otp", {"number": " Ravi.K@SBX "})
    assert (r.status, body) == (200, {"txn": "phr:txn-phr"})
    call = relay.calls_of(a.key)[-1]
    assert call["path"] == "/phr/web/login/abha/request/otp" and plain(call["body"]["loginId"]) == "ravi.k@sbx"
    assert call["body"]["scope"] == ["abha-address-login", "mobile-verify"]
    r, profile = ask(a, "/api/abha/login/verify", {"txn": "phr:txn-phr", "otp": "123456"})
    assert r.status == 200, profile
    verify, account = relay.calls_of(a.key)[-2:]
    assert (verify["path"], verify["body"]["authData"]["otp"]["txnId"]) == ("/phr/web/login/abha/verify", "txn-phr")
    assert verify["body"]["scope"] == ["abha-address-login", "mobile-verify"]
    assert (account["path"], account["userToken"]) == ("/phr/web/login/profile/abha-profile", "address-token")
    assert (profile["number"], profile["address"]) == ("", "ravi.k@sbx")
    r, data = card(a, "ref=" + profile["ref"])
    assert (r.status, data) == (200, CARD)
    printed = relay.calls_of(a.key)[-1]
    assert (printed["path"], printed["userToken"]) == ("/phr/web/login/profile/abha/phr-card", "address-token")

    before = len(relay.calls_of(a.key))
    for identifier in ("ab@xyz", "ravi.k@gmail", "ab@sbx", "91-1234-5678-901"):
        r, body = ask(a, "/api/abha/login/otp", {"number": identifier})
        assert (r.status, body) == (400, {"error": IDENTIFIER}), identifier
    assert len(relay.calls_of(a.key)) == before

    # The year alike from a number or a text, else from the date of birth; the name from its parts.
    for given, year in [({"yearOfBirth": "1991"}, 1991), ({"yearOfBirth": 1991}, 1991),
                        ({"yearOfBirth": None, "dob": "05-03-1990"}, 1990), ({"yearOfBirth": None}, None)]:
        relay.abdm.scripted["/profile/account"] = {"status": 200, "body": {**PROFILE, **given}}
        assert verified(desks, a).get("yearOfBirth") == year, given


def test_holds_run_out_and_stay_in_their_clinic(desks):
    a, b = desks.a, desks.b
    profile = verified(desks, a)
    r, body = ask(b, f"/api/patients/{b.patients[0]}/abha", {"ref": profile["ref"]})
    assert (r.status, body) == (400, {"error": RUN_OUT})
    assert card(b, "ref=" + profile["ref"])[0].status == 400
    desks.clock.write_text("+14m\n")
    r, body = ask(a, f"/api/patients/{a.patients[0]}/abha", {"ref": profile["ref"]})
    assert (r.status, body) == (200, profile)
    r, data = card(a, "ref=" + profile["ref"])
    assert (r.status, r.getheader("Content-Type"), r.getheader("Cache-Control"), data) == (
        200, "image/png", "no-store", CARD)
    desks.clock.write_text("+16m\n")
    r, body = ask(a, f"/api/patients/{a.patients[1]}/abha", {"ref": profile["ref"]})
    assert (r.status, body) == (400, {"error": RUN_OUT})
    r, data = card(a, "ref=" + profile["ref"])
    assert r.status == 400 and RUN_OUT in data.decode()
    r, body = ask(a, f"/api/patients/{a.patients[1]}/abha", {"ref": "0" * 24})
    assert (r.status, body) == (400, {"error": RUN_OUT})


def linked(d, patient):
    return d.h.sql(f"SELECT abha_number || '|' || abha_address || '|' || abha_verified || '|' || abha_linked_at "
                   f"FROM patients WHERE id = {patient}")


def test_one_abha_to_one_patient(desks):
    a, relay = desks.a, desks.relay
    p1, p2, p3, p4 = a.patients
    profile = verified(desks, a)
    r, body = ask(a, f"/api/patients/{p1}/abha", {"ref": profile["ref"]})
    assert (r.status, body) == (200, profile)
    number, address, kind, at = linked(a, p1).split("|")
    assert (number, address, kind) == ("91-1234-5678-9012", "ravi.k@sbx", "mobile_otp")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", at)
    assert desks.h.sql(f"SELECT action || '|' || context FROM record_access WHERE patient_id = {p1}") == \
        "view|ABHA linked"
    r, body = ask(a, f"/api/patients/{p2}/abha", {"ref": profile["ref"]})
    assert (r.status, body) == (409, {"error": "this ABHA is already linked to another patient (P-000001)"})
    assert linked(a, p2) == "|||"
    r, body = ask(a, f"/api/patients/{p1}/abha", {"ref": profile["ref"]})
    assert r.status == 200, body
    # Another clinic's patient may hold the same ABHA.
    r, body = ask(desks.b, f"/api/patients/{desks.b.patients[0]}/abha", {"ref": verified(desks, desks.b)["ref"]})
    assert r.status == 200, body

    # An ABHA without a number is tested and linked by its address.
    relay.abdm.scripted["/phr/web/login/profile/abha-profile"] = {
        "status": 200, "body": {"abhaAddress": "meera.s@sbx", "fullName": " Meera S "}}
    only = verified(desks, a, "meera.s@sbx")
    assert (only["number"], only["address"], only["name"]) == ("", "meera.s@sbx", "Meera S")
    r, body = ask(a, f"/api/patients/{p2}/abha", {"ref": only["ref"]})
    assert r.status == 200, body
    r, body = ask(a, f"/api/patients/{p3}/abha", {"ref": only["ref"]})
    assert (r.status, body) == (409, {"error": "this ABHA is already linked to another patient (P-000002)"})

    # Two desks linking one ABHA to two patients at once: the database lets one through.
    for n in range(3):
        number = f"9155556666{n:04d}"
        relay.abdm.scripted["/profile/account"] = {"status": 200, "body": {**PROFILE, "ABHANumber": number,
                                                                           "preferredAbhaAddress": f"race{n}@sbx"}}
        ref = verified(desks, a)["ref"]
        results, gate = [], threading.Barrier(2)

        def link(patient):
            gate.wait()
            results.append(ask(a, f"/api/patients/{patient}/abha", {"ref": ref}))

        threads = [threading.Thread(target=link, args=(p,)) for p in (p3, p4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(r.status for r, _ in results)
        assert statuses == [200, 409], results
        conflict = next(body for r, body in results if r.status == 409)
        assert re.fullmatch(r"this ABHA is already linked to another patient \(P-00000[34]\)", conflict["error"])
        assert desks.h.sql(f"SELECT COUNT(*) FROM patients WHERE abha_number = '{number[:2]}-{number[2:6]}-"
                           f"{number[6:10]}-{number[10:]}'") == "1"

    # ABDM's profile with a number of the wrong length and no address: nothing to link by.
    relay.abdm.scripted["/profile/account"] = {"status": 200, "body": {"ABHANumber": "1234", "name": "Nobody"}}
    empty = verified(desks, a)
    assert (empty["number"], empty["address"]) == ("", "")
    r, body = ask(a, f"/api/patients/{p4}/abha", {"ref": empty["ref"]})
    assert (r.status, body) == (400, {"error": "that ABHA has neither a number nor an address"})
    r, unlinked = ask(a, "/api/abha/card-qr", {"qr": '{"hidn": "91-7777-8888-9999"}'})
    for path, body, status, error in [
        ("/api/patients/abc/abha", {"ref": unlinked["ref"]}, 400, "That patient could not be identified."),
        ("/api/patients/999999/abha", {"ref": unlinked["ref"]}, 404, "That record no longer exists."),
        (f"/api/patients/{p1}/abha", "{not json", 400, "That could not be read."),
    ]:
        r, answer = ask(a, path, body)
        assert (r.status, answer) == (status, {"error": error}), path


def pdf_info(data, tmp_path):
    f = tmp_path / "card.pdf"
    f.write_bytes(data)
    info = subprocess.run(["pdfinfo", str(f)], capture_output=True, text=True, check=True).stdout
    images = subprocess.run(["pdfimages", "-list", str(f)], capture_output=True, text=True, check=True).stdout
    return info, images.splitlines()[2:]


def test_the_card(desks, tmp_path):
    a, relay = desks.a, desks.relay
    ref = verified(desks, a)["ref"]
    r, data = card(a, f"ref={ref}&format=pdf")
    assert (r.status, r.getheader("Content-Type"), r.getheader("Cache-Control")) == (200, "application/pdf", "no-store")
    info, images = pdf_info(data, tmp_path)
    assert re.search(r"Pages:\s+1\n", info) and re.search(r"Page size:\s+595\.\d+ x 841\.\d+ pts \(A4\)", info), info
    assert len(images) == 1 and images[0].split()[3:5] == ["4", "3"], images
    own = b"%PDF-1.4\n% ABDM's own card\n%%EOF\n"
    path = "/profile/account/abha-card"
    for answer, status, expect in [
        ({"data": base64.b64encode(own).decode(), "type": "application/pdf"}, 200, own),
        ({"data": base64.b64encode(b"<script>alert(1)</script>").decode(), "type": "text/html"}, 502,
         b'{"error":"a card as \\"text/html\\" cannot go on a page"}\n'),
        ({"type": "image/png"}, 400, b'{"error":"ABDM sent no card"}\n'),
    ]:
        relay.abdm.scripted[path] = {"status": 200, **answer}
        r, data = card(a, f"ref={ref}&format=pdf")
        assert (r.status, data) == (status, expect), answer
    # A picture declaring 60,000 px a side is refused from its header, as is one that is no picture.
    bomb = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 60000, 60000, 8, 6, 0, 0, 0)
    for bad in (bomb + b"\0" * 64, b"\x89PNG not really"):
        relay.abdm.scripted[path] = {"status": 200, "data": base64.b64encode(bad).decode(), "type": "image/png"}
        r, data = card(a, f"ref={ref}&format=pdf")
        assert r.status == 502 and data.startswith(b'{"error":"reading the card: '), data
    r, data = card(a, f"ref={ref}")
    assert (r.status, data) == (200, b"\x89PNG not really")  # ABDM's image as it sent it
    r, qr = ask(a, "/api/abha/card-qr", {"qr": '{"hidn": "91-1234-5678-9012"}'})
    r, data = card(a, "ref=" + qr["ref"])
    assert (r.status, data) == (400, b'{"error":"' + FROM_QR.encode() + b'"}\n')


def test_card_qr(desks):
    a, relay = desks.a, desks.relay
    before = len(relay.calls_of(a.key))
    r, profile = ask(a, "/api/abha/card-qr", {"qr": ' {"hidn": null, "abhaNumber": "91-1111-2222-3333", "hid": '
                                                     '"sita@sbx", "name": "Sita", "gender": "f", "dob": "01-01-1985", '
                                                     '"mobile": "9876543210"} '})
    assert r.status == 200, profile
    profile.pop("ref")
    assert profile == {"number": "91-1111-2222-3333", "address": "sita@sbx", "name": "Sita", "gender": "F",
                       "yearOfBirth": 1985, "mobile": "9876543210", "verified": "qr", "card": False}
    # A card's QR carries the holder's address and more: longer than a line of text.
    long = ('{"hidn": "91-1111-2222-3333", "hid": "sita@abdm", "name": "Sita Devi", "gender": "F", "dob": '
            '"01-01-1985", "address": "' + "House 12, Gandhi Nagar, " * 12 + '", "distlgd": "512", "statelgd": "27"}')
    assert len(long) > 300
    for qr, answer in [
        (long, {"number": "91-1111-2222-3333", "name": "Sita Devi", "yearOfBirth": 1985}),
        ('{"hidn": 91111122223333, "name": "Sita"}', {"number": "91-1111-2222-3333", "name": "Sita"}),
        ('{"hidn": "", "ABHANumber": "91 1111 2222 3333"}', {"number": "91-1111-2222-3333"}),
        ("not json", {"error": "that is not an ABHA card's QR"}),
        ("[1, 2]", {"error": "that is not an ABHA card's QR"}),
        ('{"hidn": "1234", "name": "Sita"}', {"error": "that QR carries no ABHA number"}),
        ('{"name": "Sita"}', {"error": "that QR carries no ABHA number"}),
    ]:
        r, body = ask(a, "/api/abha/card-qr", {"qr": qr})
        assert (r.status == 200) == ("number" in answer), (qr, body)
        assert {k: body.get(k) for k in answer} == answer, qr
        assert "yearOfBirth" in answer or "yearOfBirth" not in body
    assert len(relay.calls_of(a.key)) == before  # a QR is read here, not sent


def test_the_store_of_holds_is_bounded_per_clinic(desks):
    a, b = desks.a, desks.b
    qr = {"qr": '{"hidn": "91-1111-2222-3333"}'}
    other = ask(b, "/api/abha/card-qr", qr)[1]["ref"]
    refs = [ask(a, "/api/abha/card-qr", qr)[1]["ref"] for _ in range(1001)]
    r, body = ask(a, f"/api/patients/{a.patients[0]}/abha", {"ref": refs[0]})
    assert (r.status, body) == (400, {"error": RUN_OUT})  # the oldest made way
    for d, ref in ((a, refs[1]), (a, refs[-1]), (b, other)):
        r, body = ask(d, f"/api/patients/{d.patients[0]}/abha", {"ref": ref})
        assert r.status == 200, body


def test_the_desk_switched_off(desks):
    a, relay = desks.a, desks.relay
    me = get(desks.h.server, "/api/auth/me", a.token)[1]
    assert me["abha"] is True
    held = verified(desks, a)
    switch(desks.h, a.token, relay, "", abha=False)
    assert get(desks.h.server, "/api/auth/me", a.token)[1]["abha"] is False
    for path, body in [("/api/abha/aadhaar/otp", {"aadhaar": "123456789012"}),
                       ("/api/abha/aadhaar/verify", {"txn": "t", "otp": "123456", "mobile": "9876543210"}),
                       ("/api/abha/login/otp", {"number": "91-1234-5678-9012"}),
                       ("/api/abha/login/verify", {"txn": "t", "otp": "123456"}),
                       ("/api/abha/card-qr", {"qr": '{"hidn": "91-1234-5678-9012"}'})]:
        r, answer = ask(a, path, body)
        assert (r.status, answer) == (409, {"error": OFF}), path
        r, answer = ask(a, path, "[not json")
        assert (r.status, answer) == (400, {"error": "That could not be read."}), path
    r, data = card(a, "ref=" + held["ref"])
    assert r.status == 409 and OFF in data.decode()
    r, body = ask(a, f"/api/patients/{a.patients[0]}/abha", {"ref": held["ref"]})
    assert (r.status, body) == (200, held)
    # Enrolment, switched on again: the new ABHA is held from ABDM's answer with the holder's token.
    switch(desks.h, a.token, relay, "", abha=True)
    r, body = ask(a, "/api/abha/aadhaar/verify", {"txn": "txn-enrollment", "otp": "123456", "mobile": "+91 98765 43210"})
    assert (r.status, body["verified"], body["card"], body["number"]) == (200, "aadhaar_otp", True, "91-1234-5678-9012")
    sent = relay.calls_of(a.key)[-1]["body"]
    assert sent["authData"]["otp"]["mobile"] == "919876543210" and sent["consent"] == {"code": "abha-enrollment",
                                                                                      "version": "1.4"}
    assert card(a, "ref=" + body["ref"])[1] == CARD


def test_clinic_edition_has_no_abha_routes(clinic):
    token = owner_token(clinic)
    for method, path in [("POST", "/api/abha/aadhaar/otp"), ("POST", "/api/abha/aadhaar/verify"),
                         ("POST", "/api/abha/login/otp"), ("POST", "/api/abha/login/verify"),
                         ("POST", "/api/abha/card-qr"), ("GET", "/api/abha/card?ref=x"),
                         ("POST", "/api/patients/1/abha")]:
        r, _ = clinic.request(method, path, "{}", {"Cookie": "sorvantile_session=" + token,
                                                   "Content-Type": "application/json"})
        assert r.status == 404, path
