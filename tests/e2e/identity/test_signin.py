"""Signing in and out, the signed-in profile and one's own PIN change, end to end in both editions:
the clinic edition on its SQLite file, the hosted edition on the real PostgreSQL of scripts/pg."""
import json
import re

from helpers import clinic_db, cookie_of, get, pin_of, post

PROFILE = ["abdm", "abha", "expiresAt", "hasWards", "hosted", "mustChangePin", "navigation", "receipts", "roles",
           "scanShare", "staff", "update"]


# --- the clinic edition ------------------------------------------------------------------------

def other_pin(pin):
    return "000000" if pin != "000000" else "111111"


def test_clinic_sign_in_answers_by_the_table(clinic):
    pin = pin_of(clinic)
    with clinic_db(clinic) as conn:
        (hash_,) = conn.execute("SELECT pin_hash FROM staff WHERE id = 1").fetchone()
        conn.execute("INSERT INTO staff (name, role, pin_hash, active) VALUES ('Gone', 'nurse', ?, 0)", (hash_,))
        conn.execute("INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'receptionist', ?)", (hash_,))
        gone = conn.execute("SELECT id FROM staff WHERE name = 'Gone'").fetchone()[0]
        lata = conn.execute("SELECT id FROM staff WHERE name = 'Lata'").fetchone()[0]

    cases = [
        ("x" * 5000, 400, "That request could not be read."),
        (json.dumps({"staffId": 1, "pin": pin, "pad": "x" * 4100}), 400, "That request could not be read."),
        ("{not json", 400, "That request could not be read."),
        ({"staffId": gone, "pin": pin}, 403, "That account is no longer active. Ask the owner."),
        ({"staffId": gone, "pin": other_pin(pin)}, 403, "That account is no longer active. Ask the owner."),
        ({"staffId": 999, "pin": pin}, 401, "That PIN is not correct."),
        ({"staffId": lata, "pin": other_pin(pin), "email": "x@y.in", "password": pin}, 401, "That PIN is not correct."),
    ]
    for body, status, text in cases:
        r, doc = post(clinic, "/api/auth/signin", body)
        assert (r.status, doc) == (status, {"error": text}), body if len(str(body)) < 100 else status
        assert r.getheader("Set-Cookie") is None

    # Lata's one wrong PIN above and four more lock her out, also for the right PIN.
    for _ in range(4):
        r, doc = post(clinic, "/api/auth/signin", {"staffId": lata, "pin": other_pin(pin)})
        assert r.status == 401
    r, doc = post(clinic, "/api/auth/signin", {"staffId": lata, "pin": pin})
    assert (r.status, doc) == (429, {"error": "Too many wrong attempts. Wait a few minutes."})
    assert r.getheader("Retry-After") is None

    r, doc = post(clinic, "/api/auth/signin", {"staffId": 1, "pin": pin, "email": "ignored"})
    assert r.status == 200 and list(doc) == ["expiresAt", "staff"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", cookie_of(r))


def test_the_sign_in_list_is_empty_with_nobody_active(clinic):
    with clinic_db(clinic) as conn:
        conn.execute("UPDATE staff SET active = 0")
    r, doc = get(clinic, "/api/auth/staff")
    assert (r.status, doc) == (200, {"staff": []})


def test_sign_out_ends_the_session_and_works_without_a_cookie(clinic):
    r, doc = post(clinic, "/api/auth/signout", {})
    assert (r.status, doc) == (200, {"ok": True})
    cookie = r.getheader("Set-Cookie")
    assert cookie.startswith("sorvantile_session=;") and "Max-Age=0" in cookie

    r, _ = post(clinic, "/api/auth/signin", {"staffId": 1, "pin": pin_of(clinic)})
    token = cookie_of(r)
    assert get(clinic, "/api/auth/me", token)[0].status == 200
    r, doc = post(clinic, "/api/auth/signout", {}, token)
    assert (r.status, doc) == (200, {"ok": True})
    assert "Max-Age=0" in r.getheader("Set-Cookie")
    assert get(clinic, "/api/auth/me", token)[0].status == 401
    with clinic_db(clinic) as conn:
        assert conn.execute("SELECT COUNT(*) FROM sessions").fetchone() == (0,)


def test_the_clinic_profile_has_its_twelve_members(clinic):
    r, signed = post(clinic, "/api/auth/signin", {"staffId": 1, "pin": pin_of(clinic)})
    token = cookie_of(r)
    r, raw = clinic.request("GET", "/api/auth/me", headers={"Cookie": "sorvantile_session=" + token})
    assert r.status == 200
    doc = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in doc] == PROFILE
    me = json.loads(raw)
    assert (me["hosted"], me["abdm"], me["abha"], me["scanShare"]) == (False, False, False, False)
    assert me["hasWards"] is False
    assert me["mustChangePin"] is True  # the first owner is asked to choose a PIN
    assert me["receipts"] == {"reception": "slip", "pharmacy": "slip"}
    assert me["update"] is None
    assert me["expiresAt"] == signed["expiresAt"]
    assert me["staff"] == signed["staff"]
    assert me["roles"] == ["Owner"]
    hrefs = [n["href"] for n in me["navigation"]]
    assert hrefs and "/ward" not in hrefs
    assert all(list(n) == ["label", "href", "icon"] for n in me["navigation"])


def test_changing_ones_own_pin_ends_the_other_sessions_and_keeps_this_one(clinic):
    pin = pin_of(clinic)
    r, _ = post(clinic, "/api/auth/signin", {"staffId": 1, "pin": pin})
    here = cookie_of(r)
    r, _ = post(clinic, "/api/auth/signin", {"staffId": 1, "pin": pin})
    elsewhere = cookie_of(r)
    new = "2468" if pin != "2468" else "1357"

    cases = [
        ({"currentPin": pin, "newPin": pin}, 400, "Choose a different PIN of 4 to 8 digits."),
        ({"currentPin": pin, "newPin": "123"}, 400, "Choose a different PIN of 4 to 8 digits."),
        ({"currentPin": pin, "newPin": "12a4"}, 400, "Choose a different PIN of 4 to 8 digits."),
        ({"currentPin": other_pin(pin), "newPin": new}, 401, "That is not your current PIN."),
        ("[1, 2", 400, "That could not be read."),
    ]
    for body, status, text in cases:
        r, doc = post(clinic, "/api/auth/change-pin", body, here)
        assert (r.status, doc) == (status, {"error": text}), body
    # None of the refusals ended a session.
    assert get(clinic, "/api/auth/me", elsewhere)[0].status == 200

    r, doc = post(clinic, "/api/auth/change-pin", {"currentPin": pin, "newPin": new}, here)
    assert (r.status, doc) == (200, {"ok": True})
    r, me = get(clinic, "/api/auth/me", here)
    assert r.status == 200 and me["mustChangePin"] is False
    r, doc = get(clinic, "/api/auth/me", elsewhere)
    assert (r.status, doc) == (401, {"error": "Please sign in again."})
    assert post(clinic, "/api/auth/signin", {"staffId": 1, "pin": pin})[0].status == 401
    assert post(clinic, "/api/auth/signin", {"staffId": 1, "pin": new})[0].status == 200


def test_the_clinic_edition_has_no_reset_links(clinic):
    for path in ("/api/auth/forgot-password", "/api/auth/reset-password"):
        for body in ({"email": "owner@example.in"}, "not json"):
            r, doc = post(clinic, path, body)
            assert (r.status, doc) == (404, {"error": "Ask the owner to reset your PIN from the Staff screen."})


# --- the hosted edition ------------------------------------------------------------------------

def test_hosted_sign_in_answers_by_the_table(hosted_server):
    h = hosted_server()
    a = h.clinic("Asha Clinic")
    closed = h.clinic("Shut Clinic", status="suspended")
    asha = h.person(a, "Asha", "asha@example.in", "correct horse 1")
    h.person(a, "Gone", "gone@example.in", "correct horse 1", role="nurse", active=False)
    h.person(a, "Invited", "invited@example.in", "")
    h.person(closed, "Shut", "shut@example.in", "correct horse 1")
    s = h.server

    r, doc = get(s, "/api/auth/staff")
    assert (r.status, doc) == (200, {"staff": []})

    wrong = (401, {"error": "That email address or password is not correct."})
    cases = [
        ({"email": "nobody@example.in", "password": "correct horse 1"}, wrong),
        ({"email": "shut@example.in", "password": "correct horse 1"}, wrong),
        ({"email": "asha@example.in", "password": "wrong horse 11"}, wrong),
        ({"email": "invited@example.in", "password": ""}, wrong),
        ({"email": "", "password": ""}, wrong),
        ({"email": "gone@example.in", "password": "anything at all"},
         (403, {"error": "That account is no longer active. Ask the owner."})),
        ({"email": "asha@example.in", "password": "x" * 5000}, (400, {"error": "That request could not be read."})),
    ]
    for body, want in cases:
        r, doc = post(s, "/api/auth/signin", body)
        assert (r.status, doc) == want, body["email"]

    r, doc = post(s, "/api/auth/signin", {"email": "  Asha@Example.IN ", "password": "correct horse 1", "staffId": 7})
    assert r.status == 200, doc
    assert list(doc) == ["expiresAt", "staff"] and doc["staff"]["id"] == asha
    token = cookie_of(r)
    r, raw = s.request("GET", "/api/auth/me", headers={"Cookie": "sorvantile_session=" + token})
    assert r.status == 200
    assert [k for k, _ in json.loads(raw, object_pairs_hook=lambda p: p)] == PROFILE
    me = json.loads(raw)
    assert (me["hosted"], me["abdm"], me["abha"], me["scanShare"]) == (True, True, False, False)
    assert me["staff"]["id"] == asha and me["roles"] == ["Owner"]
    assert h.sql(f"SELECT clinic_id FROM sessions WHERE staff_id = {asha}") == str(a)

    # Five wrong passwords after her last success lock Asha out, also with the right one.
    for _ in range(5):
        assert post(s, "/api/auth/signin", {"email": "asha@example.in", "password": "wrong horse 11"})[0].status == 401
    r, doc = post(s, "/api/auth/signin", {"email": "asha@example.in", "password": "correct horse 1"})
    assert (r.status, doc) == (429, {"error": "Too many wrong attempts. Wait a few minutes."})

    r, doc = post(s, "/api/auth/signout", {}, token)
    assert (r.status, doc) == (200, {"ok": True})
    assert get(s, "/api/auth/me", token)[0].status == 401
    assert h.sql("SELECT COUNT(*) FROM sessions") == "0"
    assert not s.log_lines("level=ERROR")
