"""The hosted sign-up end to end on PostgreSQL: the password checked first, the address kept trimmed and in lower
case and signed in with, an address that already has an account, the form's refusals, a logo that is or is not a
picture, the form's ceiling and the sign-up's own rate limit; and the clinic edition's refusal."""
import itertools
import json
import socket

from helpers import NO_LIMITS, form, png

NOT_HOSTED = {"error": "This is not the hosted edition."}
SHORT = {"error": "a password must be at least 10 characters"}
_addresses = itertools.count(1)


def sign_up(server, client=None, logo=None, **fields):
    """POST /api/register from an address of its own (or `client`): the response and its JSON."""
    values = {"clinicName": "Asha Clinic", "ownerName": "Dr Asha Rao", "email": "asha@example.in",
              "password": "a long password"}
    values.update(fields)
    body, ctype = form([("logo", *logo)] if logo else [], list(values.items()))
    client = client or f"2001:db8:1::{next(_addresses):x}"
    r, data = server.request("POST", "/api/register", body, {"Content-Type": ctype, "X-Forwarded-For": client})
    return r, json.loads(data) if data else None


def test_a_clinic_signs_itself_up_and_its_owner_is_signed_in(hosted_server):
    h = hosted_server()
    for fields in [dict(password="nine char"), dict(password="nine char", clinicName="", email="")]:
        r, out = sign_up(h.server, **fields)
        assert (r.status, out) == (400, SHORT), fields
    assert h.sql("SELECT COUNT(*) FROM clinics") == "0"

    r, out = sign_up(h.server, email=" Owner@Clinic.IN ", password="नमस्तेदुनियाभरमें"[:10])
    assert r.status == 201, out
    assert out["ok"] is True and out["staff"]["name"] == "Dr Asha Rao"
    cookie = r.getheader("Set-Cookie")
    assert cookie.startswith("sorvantile_session=") and "HttpOnly" in cookie and "SameSite=Lax" in cookie
    token = cookie.split(";")[0].split("=", 1)[1]
    r, data = h.server.request("GET", "/api/auth/me", headers={"Cookie": "sorvantile_session=" + token})
    assert r.status == 200 and json.loads(data)["staff"]["name"] == "Dr Asha Rao"
    assert h.sql("SELECT email FROM logins") == "owner@clinic.in"
    assert h.sql("SELECT name FROM clinic") == "Asha Clinic"

    for fields, want in [
        (dict(email="OWNER@clinic.in", clinicName="Other Clinic"),
         (409, {"error": "That email address already has an account. Sign in instead."})),
        (dict(clinicName="  ", email="new@clinic.in"), (400, {"error": "The clinic needs a name."})),
        (dict(email="no-address"), (400, {"error": "A working email address is needed."})),
    ]:
        r, out = sign_up(h.server, **fields)
        assert (r.status, out) == want, fields
    assert h.sql("SELECT COUNT(*) FROM clinics") == "1"


def test_a_logo_goes_on_the_letterhead_and_anything_else_is_left_out(hosted_server):
    h = hosted_server()
    r, out = sign_up(h.server, email="text@clinic.in", logo=("logo.png", b"just some text"))
    assert r.status == 201 and "staff" in out, out
    r, out = sign_up(h.server, email="picture@clinic.in", logo=("logo.png", png(40, 20)))
    assert r.status == 201 and "staff" in out, out
    rows = h.sql("SELECT s.email, coalesce(l.logo_asset_id::text, '-'), coalesce(g.value, '') FROM staff s "
                 "JOIN letterheads l ON l.clinic_id = s.clinic_id AND l.is_default = 1 "
                 "LEFT JOIN settings g ON g.clinic_id = s.clinic_id AND g.key = 'brand.logo_asset_id' ORDER BY s.email")
    picture_row, text_row = rows.splitlines()
    assert text_row.split("|")[1:] == ["-", ""]
    assert picture_row.split("|")[1] != "-" and picture_row.split("|")[1] == picture_row.split("|")[2]
    assert h.server.wait_for_log("a new clinic's logo could not be stored")


def test_a_form_past_its_ceiling_and_the_sixth_quick_attempt_are_refused(hosted_server):
    h = hosted_server()
    # The form says its length, and is answered before it is sent.
    with socket.create_connection((h.server.host, h.server.port), timeout=10) as c:
        c.sendall(b"POST /api/register HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 2001:db8:3::1\r\n"
                  b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n"
                  % (8 * 1024 * 1024 + 64 * 1024 + 1))
        assert c.recv(64).startswith(b"HTTP/1.1 413 ")
    assert h.sql("SELECT COUNT(*) FROM clinics") == "0"
    statuses = [sign_up(h.server, client="2001:db8:2::1", password="short")[0].status for _ in range(5)]
    assert statuses[:5] == [400] * 5
    r, out = sign_up(h.server, client="2001:db8:2::1", password="short")
    assert r.status == 429 and r.getheader("Retry-After") == "60", out


def test_the_clinic_edition_has_no_sign_up(fresh_server):
    s = fresh_server(NO_LIMITS)
    r, out = sign_up(s)
    assert (r.status, out) == (404, NOT_HOSTED)
