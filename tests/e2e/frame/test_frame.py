"""The HTTP frame, driven over real HTTP against the built server."""
import json
import re


CSP = re.compile(
    r"^default-src 'self'; script-src 'self' 'nonce-([A-Za-z0-9+/]{22})'; style-src 'self' 'unsafe-inline'; "
    r"img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; frame-src 'self' blob:; "
    r"object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'$")

ALWAYS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Permissions-Policy": "camera=(), microphone=(), geolocation=(), payment=()",
}


def nonce_of(resp):
    m = CSP.match(resp.getheader("Content-Security-Policy") or "")
    assert m, resp.getheader("Content-Security-Policy")
    return m.group(1)


def test_health_answers_with_its_members_and_every_security_header(server):
    r, body = server.request("GET", "/api/health")
    assert r.status == 200
    assert r.getheader("Content-Type") == "application/json; charset=utf-8"
    doc = json.loads(body)
    assert list(doc) == ["status", "version", "edition", "database", "clients", "time"]
    assert doc["status"] == "ok" and doc["edition"] == "offline" and doc["database"] == "sqlite"
    assert doc["version"] == "2.0.0" and doc["clients"] == 0
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30", doc["time"])
    for name, value in ALWAYS.items():
        assert r.getheader(name) == value, name
    assert r.getheader("Strict-Transport-Security") is None
    first = nonce_of(r)
    r2, _ = server.request("GET", "/api/health")
    assert nonce_of(r2) != first


def test_a_new_clinics_installable_app_is_called_my_clinic(server):
    r, body = server.request("GET", "/manifest.webmanifest")
    assert r.status == 200
    doc = json.loads(body)
    assert doc["name"] == "My Clinic" and doc["short_name"] == "My Clinic", doc


def test_index_scripts_carry_the_nonce_of_their_own_answer(server):
    r, body = server.request("GET", "/")
    assert r.status == 200
    nonce = nonce_of(r)
    html = body.decode()
    scripts = re.findall(r"<script\b[^>]*>", html)
    assert scripts
    for tag in scripts:
        assert f'nonce="{nonce}"' in tag, tag


def test_unknown_api_paths_are_404_and_client_paths_get_the_index(server):
    for path in ("/api/nothing", "/api"):
        r, body = server.request("GET", path)
        assert r.status == 404, path
        assert json.loads(body) == {"error": "There is no such address."}
    r, body = server.request("GET", "/patients/12")
    assert r.status == 200
    assert "no-cache" in (r.getheader("Cache-Control") or "")
    assert b"<script" in body


def test_wrong_methods_are_405_with_allow_and_no_body(server):
    r, body = server.request("GET", "/api/auth/signin")
    assert r.status == 405 and r.getheader("Allow") == "POST" and body == b""
    r, body = server.request("HEAD", "/api/health")
    assert r.status == 405 and r.getheader("Allow") == "GET"


def test_public_burst_beyond_the_limit_is_refused(fresh_server):
    s = fresh_server()
    conn = s.connect()
    statuses = []
    for _ in range(61):
        r, body = s.request("GET", "/api/health", conn=conn)
        statuses.append(r.status)
    assert statuses[:60] == [200] * 60
    assert statuses[60] == 429
    assert r.getheader("Retry-After") == "60"
    assert json.loads(body) == {"error": "Too many attempts from this device. Wait a minute and try again."}


def test_strict_routes_have_limits_of_their_own(fresh_server):
    s = fresh_server()
    conn = s.connect()
    codes = [s.request("POST", "/api/auth/signin", body=b"{}", conn=conn)[0].status for _ in range(6)]
    assert 429 not in codes[:5] and codes[5] == 429
    r, _ = s.request("POST", "/api/auth/forgot-password", body=b"{}", conn=conn)
    assert r.status != 429


def test_keep_alive_serves_many_requests_on_one_connection(server):
    conn = server.connect()
    for _ in range(5):
        r, _ = server.request("GET", "/api/health", conn=conn)
        assert r.status == 200


def test_stops_on_sigterm_with_a_log_line(fresh_server):
    s = fresh_server()
    assert s.stop() == 0
    assert s.log_lines(r'msg="shutting down"')
