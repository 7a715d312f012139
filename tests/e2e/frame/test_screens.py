"""Screens of the web client made into PDFs end to end: the real headless Chromium loading a fixture web client
from the server itself with a print pass, a DevTools peer standing in for browsers of a given version, a
browser that leaves at once, renders held open, and the screens refused."""
import glob
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from helpers import NO_LIMITS, clinic_db, get, owner_token

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = shutil.which("chromium")
NO_SCREEN = "That is not a screen of Sorvantile's."

INDEX = """<!doctype html><html><head><meta charset="utf-8"><title>Sorvantile</title></head>
<body><nav>Menu</nav><div class="sheet">Certificate for Test</div><script src="/page.js"></script></body></html>
"""
# The screen under /never keeps fetching: it shows "Loading…" for ever.
PAGE_JS = """if (location.pathname.startsWith('/never')) {
  document.querySelector('.sheet').textContent = 'Loading\\u2026';
}
"""


def program(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


@pytest.fixture
def place():
    """A folder of the test's own: the fixture web client in web/, the server's temporary folder in tmp/."""
    d = tempfile.mkdtemp(prefix="sv-screens-")
    os.makedirs(os.path.join(d, "web"))
    os.makedirs(os.path.join(d, "tmp"))
    with open(os.path.join(d, "web", "index.html"), "w") as f:
        f.write(INDEX)
    with open(os.path.join(d, "web", "page.js"), "w") as f:
        f.write(PAGE_JS)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def serving(fresh_server, place, browser, extra=None):
    env = {**NO_LIMITS, "SORVANTILE_WEB_DIR": os.path.join(place, "web"), "TMPDIR": os.path.join(place, "tmp")}
    if browser:
        env["SORVANTILE_BROWSER"] = browser
    env.update(extra or {})
    server = fresh_server(env)
    return server, owner_token(server)


def chromium(place):
    if not CHROMIUM:
        pytest.skip("chromium is not installed")
    # The tests run as root, where Chromium's sandbox cannot start.
    return program(place, "chromium", f'#!/bin/sh\nexec {CHROMIUM} --no-sandbox --disable-background-networking "$@"\n')


def peer(place, version, gate="none"):
    """A DevTools peer reporting the version; its log of commands is peer.log."""
    log = os.path.join(place, "peer.log")
    gate_path = os.path.join(place, gate)
    script = os.path.join(HERE, "devtools_peer.py")
    return program(place, f"browser-{version}", f'#!/bin/sh\nexec /usr/bin/python3 {script} {version} {log} {gate_path} "$@"\n'), log


def commands(log):
    with open(log) as f:
        return [json.loads(line) for line in f]


def screen(server, token, value):
    # A render may take its whole 30 s: the connection waits longer than that.
    conn = http.client.HTTPConnection(server.host, server.port, timeout=60)
    try:
        return server.request("GET", "/api/print/screen?" + urllib.parse.urlencode({"screen": value}),
                              headers={"Cookie": "sorvantile_session=" + token}, conn=conn)
    finally:
        conn.close()


def error_of(data):
    return json.loads(data)["error"]


def print_passes(server):
    with clinic_db(server) as db:
        return db.execute("SELECT count(*) FROM sessions WHERE user_agent = 'Sorvantile print'").fetchone()[0]


def profiles(place):
    return glob.glob(os.path.join(place, "tmp", "sorvantile-print-*"))


def test_a_screen_comes_back_as_the_browsers_pdf(fresh_server, place):
    server, token = serving(fresh_server, place, chromium(place))
    r, body = get(server, "/api/print/setup", token)
    assert r.status == 200 and body["screens"] is True, body

    r, data = screen(server, token, "/visits/5/certificate?lh=2")
    assert r.status == 200, data[:300]
    assert r.getheader("Content-Type") == "application/pdf"
    assert r.getheader("Cache-Control") == "no-store"
    assert data.startswith(b"%PDF-")
    pdf = os.path.join(place, "out.pdf")
    with open(pdf, "wb") as f:
        f.write(data)
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    size = next(line for line in info.splitlines() if line.startswith("Page size:")).split()
    assert abs(float(size[2]) - 595) < 2 and abs(float(size[4]) - 842) < 2, info
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
    assert "Certificate for Test" in text
    assert "Menu" not in text  # the sheet alone is printed
    assert print_passes(server) == 0
    assert profiles(place) == []


def test_the_page_is_loaded_from_the_server_itself_with_a_print_pass(fresh_server, place):
    browser, log = peer(place, "111.0.5563.64")
    server, token = serving(fresh_server, place, browser)
    r, data = screen(server, token, "/visits/5/certificate?lh=2")
    assert r.status == 200, data
    assert data == b"%PDF-1.4\n% drawn by the DevTools peer\n%%EOF\n"
    sent = commands(log)
    args = sent[0]["started"]
    assert args[:8] == ["--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                        "--disable-extensions", "--disable-sync", "--hide-scrollbars", "--mute-audio"]
    assert args[8].startswith("--user-data-dir=" + os.path.join(place, "tmp", "sorvantile-print-"))
    assert args[9:] == ["--remote-debugging-port=0", "about:blank"]
    methods = [m["method"] for m in sent[1:]]
    assert methods[:6] == ["Browser.getVersion", "Target.createTarget", "Target.attachToTarget", "Network.enable",
                           "Network.setCookie", "Page.navigate"]
    assert methods[-3:] == ["Runtime.evaluate", "Page.printToPDF", "Browser.close"]
    assert [m["id"] for m in sent[1:]] == list(range(1, len(sent)))
    cookie = sent[5]["params"]
    url = f"http://127.0.0.1:{server.port}/visits/5/certificate?lh=2"
    assert {k: cookie[k] for k in ("name", "url", "httpOnly")} == {"name": "sorvantile_session", "url": url,
                                                                    "httpOnly": True}
    assert sent[6]["params"] == {"url": url} and sent[6]["sessionId"] == "S1"
    assert "sessionId" not in sent[1]
    assert sent[-2]["params"] == {"printBackground": True, "preferCSSPageSize": True, "displayHeaderFooter": False,
                                  "paperWidth": 8.27, "paperHeight": 11.69}
    # The cookie was a print pass of the owner, and it is gone with the answer.
    with clinic_db(server) as db:
        assert db.execute("SELECT count(*) FROM sessions WHERE token = ?",
                          (hashlib.sha256(cookie["value"].encode()).hexdigest(),)).fetchone()[0] == 0
    assert print_passes(server) == 0
    assert profiles(place) == []


@pytest.mark.parametrize("version, refused", [("110.0.5481.77", True), ("111.0.5563.64", False), ("Edge", False)])
def test_a_browser_older_than_111_is_refused(fresh_server, place, version, refused):
    browser, _ = peer(place, version)
    server, token = serving(fresh_server, place, browser)
    r, data = screen(server, token, "/visits/5/certificate")
    if refused:
        assert (r.status, error_of(data)) == (502, "The page could not be made: too old to make the page: Edge or "
                                                   "Chrome 110 on this computer — update it (Edge: menu → Help and "
                                                   "feedback → About Microsoft Edge) to 111 or newer")
        assert server.wait_for_log("a screen could not be made into a PDF")
    else:
        assert r.status == 200, data
    assert print_passes(server) == 0
    assert profiles(place) == []


def test_a_browser_that_leaves_at_once_is_reported_with_its_last_words(fresh_server, place):
    browser = program(place, "broken", "#!/bin/sh\necho '[0101/000000:ERROR] Missing X server or $DISPLAY' >&2\nexit 1\n")
    server, token = serving(fresh_server, place, browser)
    r, data = screen(server, token, "/visits/5/certificate")
    assert (r.status, error_of(data)) == (502, "The page could not be made: the browser left as it started (exit "
                                               "status 1): [0101/000000:ERROR] Missing X server or $DISPLAY")
    assert print_passes(server) == 0
    assert profiles(place) == []


def test_a_browser_that_cannot_be_started(fresh_server, place):
    server, token = serving(fresh_server, place, os.path.join(place, "no-such-browser"))
    r, data = screen(server, token, "/visits/5/certificate")
    assert r.status == 502 and error_of(data).startswith("The page could not be made: starting no-such-browser: "), data
    assert print_passes(server) == 0


def test_a_page_that_never_finishes_drawing(fresh_server, place):
    server, token = serving(fresh_server, place, chromium(place))
    r, data = screen(server, token, "/never/ending")
    # The 30 seconds end either between two questions to the page or during one, which then fails with its own
    # time-out.
    assert r.status == 502
    assert error_of(data) in ("The page could not be made: the page did not finish drawing in time",
                              "The page could not be made: Runtime.evaluate: context deadline exceeded"), data
    assert print_passes(server) == 0
    assert profiles(place) == []


def test_two_renders_at_once_and_a_third_is_turned_away(fresh_server, place):
    browser, log = peer(place, "120.0.6099.0", gate="gate")
    open(os.path.join(place, "gate"), "w").close()
    server, token = serving(fresh_server, place, browser)
    answers = []

    def render():
        answers.append(screen(server, token, "/visits/5/certificate")[0].status)

    held = [threading.Thread(target=render) for _ in range(2)]
    for t in held:
        t.start()
    deadline = time.time() + 20
    while time.time() < deadline and (not os.path.exists(log) or len(commands(log)) < 2):
        time.sleep(0.05)
    assert len(commands(log)) == 2  # both browsers started, both held at the gate
    r, data = screen(server, token, "/visits/5/certificate")
    assert (r.status, error_of(data)) == (503, "Too many pages are being made at once. Try again in a moment.")
    os.remove(os.path.join(place, "gate"))
    for t in held:
        t.join(30)
    assert answers == [200, 200]
    r, data = screen(server, token, "/visits/5/certificate")
    assert r.status == 200, data


@pytest.mark.parametrize("value", ["https://x/y", "//x/y", "/api/health", "/api", "/a//b", "/Visits", "visits", "",
                                   "/visits/%41", "/visits 5"])
def test_what_is_not_a_screen_is_refused(fresh_server, place, value):
    browser, log = peer(place, "120.0.6099.0")
    server, token = serving(fresh_server, place, browser)
    r, data = screen(server, token, value)
    assert (r.status, error_of(data)) == (400, NO_SCREEN)
    assert not os.path.exists(log)


def test_a_print_pass_cannot_make_a_screen(fresh_server, place):
    browser, log = peer(place, "120.0.6099.0")
    server, token = serving(fresh_server, place, browser)
    pass_token = "print-pass-of-the-test"
    with clinic_db(server) as db:
        db.execute("INSERT INTO sessions (token, staff_id, expires_at, user_agent, ip, print) "
                   "VALUES (?, 1, datetime('now', '+2 minutes'), 'Sorvantile print', '127.0.0.1', 1)",
                   (hashlib.sha256(pass_token.encode()).hexdigest(),))
    r, data = get(server, "/api/auth/me", pass_token)
    assert r.status == 200, data  # the pass itself signs in
    r, data = screen(server, pass_token, "/visits/5/certificate")
    assert (r.status, error_of(data)) == (403, "A print pass only reads.")
    assert not os.path.exists(log)


def test_without_a_browser_there_are_no_screens(fresh_server, place):
    server, token = serving(fresh_server, place, None)
    r, body = get(server, "/api/print/setup", token)
    assert r.status == 200 and body["screens"] is False, body
    r, data = screen(server, token, "/visits/5/certificate")
    assert (r.status, error_of(data)) == (409, "This computer has no Edge or Chromium to make the page with.")
