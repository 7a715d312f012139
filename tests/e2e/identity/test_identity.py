"""Staff identity end to end: the first owner of a new clinic, signing in by PIN, the session cookie and
what the database keeps of it, and the permission guard's refusal."""
import hashlib
import json
import os
import re
import shutil
import stat
import tempfile
from datetime import datetime
from email.utils import parsedate_to_datetime

from helpers import NO_LIMITS, clinic_db, cookie_of, db_at, get, pin_of, sign_in


def test_the_first_owners_pin_is_in_a_private_file_and_never_in_the_log(clinic):
    path = os.path.join(clinic.data, "first-owner-pin.txt")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path) as f:
        text = f.read()
    assert re.fullmatch(r"\d{6}\n", text), repr(text)
    pin = text[:6]

    warn = clinic.log_lines(r'msg="first run: an owner account was created"')
    assert len(warn) == 1
    assert 'name="Clinic Owner"' in warn[0] and path in warn[0]
    assert 'note="sign in with this PIN and change it immediately"' in warn[0]
    # The data folder's random name is the one other place digits could line up.
    assert not any(pin in line.replace(clinic.data, "") for line in clinic.lines)

    r, doc = get(clinic, "/api/auth/staff")
    assert r.status == 200
    assert doc == {"staff": [{"id": 1, "name": "Clinic Owner", "role": "owner", "practises": False}]}


def test_signing_in_sets_the_cookie_and_the_database_keeps_only_its_hash(clinic):
    r, doc = sign_in(clinic, 1, pin_of(clinic))
    assert r.status == 200, doc
    assert list(doc) == ["expiresAt", "staff"]
    assert doc["staff"]["name"] == "Clinic Owner" and doc["staff"]["permissions"]["clinic.staff"] == "all"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", doc["expiresAt"])

    header = r.getheader("Set-Cookie")
    parts = [p.strip() for p in header.split(";")]
    token = cookie_of(r)
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", token)
    assert "Path=/" in parts and "HttpOnly" in parts and "SameSite=Lax" in parts
    assert "Secure" not in parts  # plain HTTP
    expires = [p[len("Expires="):] for p in parts if p.startswith("Expires=")]
    assert len(expires) == 1
    assert parsedate_to_datetime(expires[0]) == datetime.fromisoformat(doc["expiresAt"].replace("Z", "+00:00"))

    with clinic_db(clinic) as conn:
        rows = conn.execute("SELECT * FROM sessions").fetchall()
    assert len(rows) == 1
    assert not any(token in str(col) for col in rows[0])
    assert rows[0][0] == hashlib.sha256(token.encode()).hexdigest()
    for name in ("sorvantile.db", "sorvantile.db-wal"):
        p = os.path.join(clinic.data, name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                assert token.encode() not in f.read(), name

    # The cookie opens the signed-in group; its stored hash does not.
    r, _ = get(clinic, "/api/auth/me", token)
    assert r.status == 200
    r, body = get(clinic, "/api/auth/me", rows[0][0])
    assert r.status == 401 and body == {"error": "Please sign in again."}


def test_without_a_session_the_signed_in_group_asks_to_sign_in_again(clinic):
    r, body = get(clinic, "/api/lab/verify")
    assert r.status == 401 and body == {"error": "Please sign in again."}
    cookie = r.getheader("Set-Cookie")
    assert cookie.startswith("sorvantile_session=;") and "Max-Age=0" in cookie


def test_a_guarded_route_refuses_with_the_name_of_who_looks_after_staff(clinic):
    pin = pin_of(clinic)
    with clinic_db(clinic) as conn:
        (hash_,) = conn.execute("SELECT pin_hash FROM staff WHERE id = 1").fetchone()
        conn.execute("INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'receptionist', ?)", (hash_,))
        (lata,) = conn.execute("SELECT id FROM staff WHERE name = 'Lata'").fetchone()

    r, doc = sign_in(clinic, lata, pin)
    assert r.status == 200, doc
    r, body = get(clinic, "/api/lab/verify", cookie_of(r))
    assert r.status == 403
    assert body == {"error": "This isn't part of your work here. If you need it, ask Clinic Owner."}

    r, _ = sign_in(clinic, 1, pin)
    r, body = get(clinic, "/api/lab/verify", cookie_of(r))
    assert r.status == 200, body  # past the guard


def test_five_wrong_pins_lock_the_person_out(clinic):
    pin = pin_of(clinic)
    wrong = "000000" if pin != "000000" else "111111"
    for _ in range(5):
        r, doc = sign_in(clinic, 1, wrong)
        assert r.status == 401 and doc == {"error": "That PIN is not correct."}
    r, doc = sign_in(clinic, 1, pin)
    assert r.status == 429 and doc == {"error": "Too many wrong attempts. Wait a few minutes."}
    assert r.getheader("Retry-After") is None
    with clinic_db(clinic) as conn:
        assert conn.execute("SELECT COUNT(*) FROM auth_attempts").fetchone() == (5,)


def test_the_pin_file_goes_when_the_owner_chooses_a_pin_and_a_second_start_makes_no_owner(fresh_server):
    data = tempfile.mkdtemp(prefix="sv-e2e-identity-")
    try:
        env = dict(NO_LIMITS, SORVANTILE_DATA_DIR=data)
        first = fresh_server(env)
        path = os.path.join(data, "first-owner-pin.txt")
        with open(path) as f:
            pin = f.read()[:6]
        first.stop()

        # A restart before the owner chose a PIN keeps the file and makes nobody new.
        second = fresh_server(env)
        assert os.path.exists(path)
        assert not second.log_lines("first run")
        r, _ = sign_in(second, 1, pin)
        assert r.status == 200
        token = cookie_of(r)
        new = "2468" if pin != "2468" else "1357"
        r, body = second.request("POST", "/api/auth/change-pin", json.dumps({"currentPin": pin, "newPin": new}),
                                 {"Cookie": "sorvantile_session=" + token})
        assert r.status == 200 and json.loads(body) == {"ok": True}
        assert not os.path.exists(path)
        r, _ = sign_in(second, 1, new)
        assert r.status == 200
        with db_at(data) as conn:
            assert conn.execute("SELECT COUNT(*), MAX(must_change_pin) FROM staff").fetchone() == (1, 0)
    finally:
        shutil.rmtree(data, ignore_errors=True)
