"""What the black-box tests share: the built server binary, started on a free port with a data folder of
its own, the requests and sign-ins they make, hosted servers on the real PostgreSQL of scripts/pg, a real
SMTP sink and a clock moved by libfaketime; and the steps the clinic's files take on either edition: the
owner at the desk, a paid visit, staff members signed in, a screen on the live feed, bills and refunds, the
PDFs read back, lab controls, the pharmacy's stock, a doctor's timetable and bookings, a stand-in for the
WhatsApp Cloud API. The fixtures over these are in conftest.py; the few that stand in for one of its names
(`clinic`, `desk`) are here, imported by the files that want them."""
import asyncio
import datetime
import html
import http.client
import io
import itertools
import json
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid
import warnings
import zoneinfo
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import websockets

BINARY = os.path.abspath(os.environ.get("SV_BINARY", os.path.join(os.path.dirname(__file__), "../../build/dev/sorvantile")))

NO_LIMITS = {"SORVANTILE_RATE_LIMIT": "off"}
PUBLIC_HOST = "clinic.example.in"

# The real PostgreSQL of scripts/pg, for the hosted edition's tests: its superuser, the migration
# role and the application's role.
PSQL = "/usr/lib/postgresql/15/bin/psql"
PG_URLS = {k: os.environ.get(k, "") for k in ("SV_TEST_PG_URL", "SV_TEST_PG_MIGRATION_URL", "SV_TEST_PG_APP_URL")}


def in_database(url, name):
    return re.sub(r"(://[^/]*)/[^?]*", r"\1/" + name, url, count=1)


def user_of(url):
    return re.match(r"postgres(?:ql)?://([^:@/]+)", url).group(1)


def psql(url, sql):
    return subprocess.run([PSQL, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                          check=True, capture_output=True, text=True).stdout.strip()


def need_postgres():
    """Skips the test without the PostgreSQL of scripts/pg; on CI its absence is a failure."""
    if not all(PG_URLS.values()):
        message = "SV_TEST_PG_URL and friends are not set: run the tests through scripts/test, which starts PostgreSQL"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)


def clean_env(extra=None):
    """This process's environment without any Sorvantile setting, in the clinics' time zone."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SORVANTILE_")}
    env["TZ"] = "Asia/Kolkata"
    # No test server reaches the maker: its check-in and notice go to a port nobody listens on,
    # unless a test points them at a sink of its own.
    env["SORVANTILE_CHECKIN_URL"] = "http://127.0.0.1:9/api/send"
    env["SORVANTILE_UPDATE_NOTICE_URL"] = "http://127.0.0.1:9/latest.json"
    env.update(extra or {})
    return env


class Server:
    def __init__(self, extra_env=None, binary=BINARY):
        self.data = tempfile.mkdtemp(prefix="sv-e2e-")
        env = clean_env({"SORVANTILE_DATA_DIR": self.data, "SORVANTILE_ADDR": "127.0.0.1:0", "SORVANTILE_TLS_ADDR": "off"})
        env.update(extra_env or {})
        self.lines = []
        self.proc = subprocess.Popen([os.path.abspath(binary)], env=env, cwd=self.data, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self._ready = threading.Event()
        self.addr = None
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(30):
            self.stop()
            raise RuntimeError("server did not start:\n" + "\n".join(self.lines))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            m = re.search(r'msg="?serving"? .*addr=(\S+)', line)
            if m and not self.addr:
                self.addr = m.group(1)
                self._ready.set()
        self._ready.set()

    @property
    def host(self):
        return self.addr.rsplit(":", 1)[0]

    @property
    def port(self):
        return int(self.addr.rsplit(":", 1)[1])

    def connect(self):
        # Long enough for a sanitizer build on a loaded machine to take in a body of tens of
        # mebibytes (a timeout covers a whole send); a server that hangs still fails the test.
        return http.client.HTTPConnection(self.host, self.port, timeout=60)

    def request(self, method, path, body=None, headers=None, conn=None):
        c = conn or self.connect()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r, data

    def log_lines(self, pattern):
        return [l for l in self.lines if re.search(pattern, l)]

    def wait_for_log(self, pattern, timeout=10):
        """The log lines that match, once there is one: the reader thread may lag behind an answer."""
        deadline = time.time() + timeout
        while not self.log_lines(pattern) and time.time() < deadline:
            time.sleep(0.05)
        return self.log_lines(pattern)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.data, ignore_errors=True)
        return self.proc.returncode


def run_to_end(args=(), extra_env=None, timeout=30, prefix=()):
    """Runs the binary on a data folder of its own until it exits: (exit code, stdout, stderr) as bytes."""
    data = tempfile.mkdtemp(prefix="sv-e2e-")
    env = clean_env({"SORVANTILE_DATA_DIR": data, "SORVANTILE_ADDR": "127.0.0.1:0", "SORVANTILE_TLS_ADDR": "off"})
    env.update(extra_env or {})
    try:
        p = subprocess.run([*prefix, BINARY, *args], env=env, cwd=data, capture_output=True, timeout=timeout)
    finally:
        shutil.rmtree(data, ignore_errors=True)
    return p.returncode, p.stdout, p.stderr


# --- requests and signing in ---------------------------------------------------------------------

_clients = itertools.count(1)


def post(server, path, body, token=None, headers=None):
    # Each request comes from an address of its own behind the local proxy, so that the strict
    # per-address limits of the hosted edition (which cannot be turned off) leave the tests alone.
    h = {"Content-Type": "application/json", "User-Agent": "e2e", "X-Forwarded-For": f"2001:db8::{next(_clients):x}"}
    if token:
        h["Cookie"] = "sorvantile_session=" + token
    h.update(headers or {})
    r, data = server.request("POST", path, body if isinstance(body, (str, bytes)) else json.dumps(body), h)
    return r, json.loads(data) if data else None


def get(server, path, token=None):
    r, data = server.request("GET", path, headers={"Cookie": "sorvantile_session=" + token} if token else {})
    return r, json.loads(data) if data else None


def cookie_of(r):
    m = re.match(r"sorvantile_session=([^;]*);", r.getheader("Set-Cookie") or "")
    assert m, r.getheader("Set-Cookie")
    return m.group(1)


def pin_of(server):
    """The first owner's PIN, from the file a new clinic writes it to."""
    with open(os.path.join(server.data, "first-owner-pin.txt")) as f:
        return f.read()[:6]


def sign_in(server, staff_id, pin):
    """Signs in by PIN: the response and its JSON."""
    return post(server, "/api/auth/signin", {"staffId": staff_id, "pin": pin})


def signed_in(server, staff_id, pin):
    """The session cookie of a PIN sign-in that must succeed."""
    r, doc = sign_in(server, staff_id, pin)
    assert r.status == 200, doc
    return cookie_of(r)


def owner_token(server):
    return signed_in(server, 1, pin_of(server))


def clinic_db(server):
    return db_at(server.data)


def db_at(data):
    return sqlite3.connect(os.path.join(data, "sorvantile.db"), timeout=10)


# --- the hosted edition --------------------------------------------------------------------------

def bcrypt(secret):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import crypt  # libxcrypt's bcrypt, the same "$2b$" the server writes
        return crypt.crypt(secret, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024))


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def hosted_env(database, app_url=None):
    """The settings of a hosted server on `database`, connecting as the application's role unless told."""
    return {
        "SORVANTILE_EDITION": "saas",
        "SORVANTILE_DATABASE_URL": in_database(app_url or PG_URLS["SV_TEST_PG_APP_URL"], database),
        "SORVANTILE_MIGRATION_DATABASE_URL": in_database(PG_URLS["SV_TEST_PG_MIGRATION_URL"], database),
        "SORVANTILE_PUBLIC_HOST": PUBLIC_HOST,
    }


READY_MADE = [("owner", "Owner"), ("doctor", "Doctor"), ("nurse", "Nurse"), ("receptionist", "Receptionist"),
              ("lab", "Lab technician"), ("pharmacist", "Pharmacist")]


class Hosted:
    """A hosted server on a database of its own; `sql` runs as the superuser (every clinic's rows)."""

    def __init__(self, database, extra_env=None):
        self.database = database
        env = hosted_env(database)
        env.update(extra_env or {})
        self.server = Server(env)
        assert self.server.addr, "\n".join(self.server.lines)

    def sql(self, text):
        return psql(in_database(PG_URLS["SV_TEST_PG_URL"], self.database), text)

    def clinic(self, name="Asha Clinic", status="active"):
        return int(self.sql(f"INSERT INTO clinics (name, status) VALUES ({sql_text(name)}, '{status}') RETURNING id"))

    def person(self, clinic, name, email, password="", role="owner", active=True):
        hash_ = bcrypt(password) if password else ""
        staff = int(self.sql(
            f"INSERT INTO staff (clinic_id, name, role, pin_hash, email, password_hash, active) VALUES "
            f"({clinic}, {sql_text(name)}, '{role}', '', {sql_text(email)}, {sql_text(hash_)}, {int(active)}) RETURNING id"))
        self.sql(f"INSERT INTO logins (email, clinic_id, staff_id) VALUES ({sql_text(email)}, {clinic}, {staff})")
        return staff

    def clinic_with_owner(self, name="Asha Clinic", email="asha@example.in"):
        """A clinic with the ready-made roles and its owner Asha signed in: (clinic, owner, session cookie)."""
        clinic = self.clinic(name)
        self.sql(f"INSERT INTO clinic (clinic_id, name) VALUES ({clinic}, {sql_text(name)}) ON CONFLICT DO NOTHING")
        # The letterhead the seed of a registered clinic gives it.
        self.sql(f"INSERT INTO letterheads (clinic_id, name, is_default, clinic_name, footer_text) "
                 f"VALUES ({clinic}, 'Default', 1, {sql_text(name)}, {sql_text(name)})")
        for key, role in READY_MADE:
            self.sql(f"INSERT INTO roles (clinic_id, key, base, name) VALUES ({clinic}, '{key}', '{key}', '{role}')")
        owner = self.person(clinic, "Asha", email, "a long password")
        r, body = post(self.server, "/api/auth/signin", {"email": email, "password": "a long password"})
        assert r.status == 200, body
        return clinic, owner, cookie_of(r)


# --- a moved clock -------------------------------------------------------------------------------

# The threaded build: the plain one re-reads the clock file into shared state without a lock, and
# with a server's many threads one of them now and then reads a wrong time (a session that had
# expired as it was opened).
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def wait_for_files(paths, timeout=60):
    """The paths that exist, once all of them are there and not empty or the wait is over."""
    deadline = time.time() + timeout
    while time.time() < deadline and not all(os.path.exists(p) and os.path.getsize(p) > 0 for p in paths):
        time.sleep(0.2)
    return [p for p in paths if os.path.exists(p)]


def faked(clock_file):
    """The settings that start a server under libfaketime, its offset read from `clock_file`."""
    return {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": str(clock_file), "FAKETIME_NO_CACHE": "1",
            "DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}


def clock_at(clock_file, target):
    """Sets the clock of servers started under faketime to `target`, an aware datetime."""
    clock_file.write_text(f"{round((target - datetime.datetime.now(KOLKATA)).total_seconds()):+d}\n")


def clock_from(clock_file, wall):
    """Starts the clock of a server about to start under faketime at `wall`, "YYYY-MM-DD HH:MM:SS" in
    Kolkata, written as an offset like every later move of the clock."""
    clock_at(clock_file, datetime.datetime.strptime(wall, "%Y-%m-%d %H:%M:%S").replace(tzinfo=KOLKATA))


# --- a network namespace of the test's own -------------------------------------------------------

NETNS = "sv-e2e-%d" % os.getpid()


def make_clinic_network():
    """Makes the network namespace with loopback and one wired interface at 10.0.0.5, and enters it
    to do so. None when it is ready; otherwise why it cannot be made or entered here (not root, no
    iproute2, a container or chroot without the rights), with nothing left behind."""
    if os.geteuid() != 0:
        return "making a network namespace needs root"
    if not shutil.which("ip"):
        return "the ip command (iproute2) is not installed"
    inside = ["netns", "exec", NETNS, "ip"]
    steps = [["netns", "add", NETNS],
             [*inside, "link", "set", "lo", "up"],
             [*inside, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"],
             [*inside, "addr", "add", "10.0.0.5/24", "dev", "eth0"],
             [*inside, "link", "set", "eth1", "up"],
             [*inside, "link", "set", "eth0", "up"]]
    for step in steps:
        p = subprocess.run(["ip", *step], capture_output=True, text=True)
        if p.returncode != 0:
            subprocess.run(["ip", "netns", "del", NETNS], capture_output=True)
            return "a network namespace cannot be made or entered here: ip %s: %s" % (
                " ".join(step), (p.stderr or p.stdout).strip())
    return None


@pytest.fixture
def clinic_network():
    reason = make_clinic_network()
    if reason:
        pytest.skip(reason)
    try:
        yield ["ip", "netns", "exec", NETNS]
    finally:
        subprocess.run(["ip", "netns", "del", NETNS], capture_output=True)


# --- a real SMTP sink (aiosmtpd), with or without STARTTLS ---------------------------------------

def free_port(host="127.0.0.1"):
    import socket
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class SMTPSink:
    """Records what a client did: each EHLO, AUTH, MAIL and RCPT with whether TLS was on, and each
    message's raw text as the server received it (after the data phase's dot transparency)."""

    def __init__(self, host="127.0.0.1", certs=None):
        import ssl
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult

        self.host = host
        self.events = []
        self.messages = []
        self._auth_result = AuthResult
        kwargs = {"enable_SMTPUTF8": True, "auth_require_tls": False, "authenticator": self._authenticate}
        if certs:
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(certs["cert"], certs["key"])
            kwargs["tls_context"] = ctx
        self.port = free_port(host)
        self.controller = Controller(self, hostname=host, port=self.port, **kwargs)
        self.controller.start()

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        self.events.append(("AUTH", mechanism, getattr(auth_data, "login", b""), session.ssl is not None))
        return self._auth_result(success=True)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.events.append(("EHLO", hostname, session.ssl is not None))
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.events.append(("MAIL", address, tuple(mail_options), session.ssl is not None))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.events.append(("RCPT", address, session.ssl is not None))
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.messages.append({"from": envelope.mail_from, "to": list(envelope.rcpt_tos),
                              "content": envelope.original_content or envelope.content,
                              "tls": session.ssl is not None})
        return "250 Message accepted for delivery"

    def verbs(self):
        return [e[0] for e in self.events]

    def env(self, host=None, **extra):
        env = {"SORVANTILE_SMTP_HOST": host or self.host, "SORVANTILE_SMTP_PORT": str(self.port),
               "SORVANTILE_SMTP_FROM": "clinic@example.in"}
        env.update(extra)
        return env

    def wait_for_messages(self, n, timeout=10):
        deadline = time.time() + timeout
        while len(self.messages) < n and time.time() < deadline:
            time.sleep(0.05)
        return self.messages

    def stop(self):
        self.controller.stop()


# --- the clinics' day ----------------------------------------------------------------------------

KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")


def kolkata_today():
    return datetime.datetime.now(KOLKATA).date()


def stored(t):
    """A time as the database keeps it: UTC, to the second."""
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def utc(minutes_ago=0):
    return stored(datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=minutes_ago))


# --- a clinic at the desk, on either edition -----------------------------------------------------

def starting_rows(clinic):
    """The statement by which the PostgreSQL migration gives every existing clinic its starting card."""
    return f"SELECT sorvantile_seed_rate_card({clinic})"


# What an import of rows with their ids does after them on PostgreSQL: the identity moves past them.
import_done = "SELECT setval(pg_get_serial_sequence('patients', 'id'), (SELECT MAX(id) FROM patients))"


def own(clinic):
    """The clinic's rows in a WHERE clause: all of them in the clinic edition's file."""
    return f"clinic_id = {clinic.clinic_id}" if clinic.clinic_id else "1 = 1"


class Desk:
    """A signed-in owner at the desk of one clinic, and a way to read that clinic's rows."""

    def __init__(self, server, token, run, clinic_id=None):
        self.server, self.token, self.run, self.clinic_id = server, token, run, clinic_id

    def scalar(self, sql):
        """One value of a statement whose {own} is the clinic's rows."""
        return self.run(sql.replace("{own}", own(self)))

    def register(self, body):
        return post(self.server, "/api/patients/register", body, self.token)

    def by_phone(self, phone):
        return get(self.server, "/api/patients/by-phone?phone=" + urllib.parse.quote(phone), self.token)

    def rows(self):
        return self.scalar("SELECT (SELECT COUNT(*) FROM patients WHERE {own}) || '/' || "
                           "(SELECT COUNT(*) FROM visits WHERE {own})")

    def add_doctor(self, name):
        if not self.clinic_id:
            return int(self.run(f"INSERT INTO staff (name, role, pin_hash) VALUES ('{name}', 'doctor', '') RETURNING id"))
        return int(self.run(f"INSERT INTO staff (clinic_id, name, role, pin_hash) VALUES ({self.clinic_id}, '{name}', "
                            f"'doctor', '') RETURNING id"))

    def billed(self, registration):
        """The rate-card codes of the registration's bill, in line order."""
        return [self.scalar(f"SELECT code FROM rate_items WHERE {{own}} AND id = {line['rateItemId']}")
                for line in registration["invoice"]["items"]]

    def add_patient(self, patient_id, code, name):
        """A row with its id given, as an import writes it."""
        if not self.clinic_id:
            self.run(f"INSERT INTO patients (id, code, name) VALUES ({patient_id}, '{code}', '{name}')")
            return
        self.run(f"INSERT INTO patients (clinic_id, id, code, name) VALUES ({self.clinic_id}, {patient_id}, '{code}', "
                 f"'{name}')")
        self.run(import_done)


def sqlite_scalar(server):
    """One value of a statement on the clinic edition's file, as text like psql's (None for no row)."""
    def run(sql):
        with clinic_db(server) as conn:
            row = conn.execute(sql).fetchone()
        return None if row is None else str(row[0])
    return run


def rate_card_ids(server, token):
    """The clinic's rate-card ids by code."""
    r, body = get(server, "/api/rate-card", token)
    assert r.status == 200, body
    return {i["code"]: i["id"] for i in body["items"]}


def open_desk(request, kind=Desk):
    """The owner's desk (or a subclass of it) on the edition the fixture's parameter names, with
    the rate card's ids by code."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        d = kind(server, owner_token(server), sqlite_scalar(server))
        d.hosted = None
    else:
        h = request.getfixturevalue("hosted_server")()
        clinic, _, token = h.clinic_with_owner()
        h.sql(starting_rows(clinic))
        d = kind(h.server, token, h.sql, clinic)
        d.hosted = h
    d.ids = rate_card_ids(d.server, d.token)
    return d


def paid_visit(desk, name="Meena", phone="9845012345", **extra):
    """A registered visit whose registration bill is paid: (visit, patient)."""
    r, reg = desk.register({"phone": phone, "name": name, **extra})
    assert r.status == 200, reg
    if reg.get("invoice"):
        r, body = post(desk.server, f"/api/billing/invoices/{reg['invoice']['id']}/pay", {}, desk.token)
        assert r.status == 200, body
    return reg["visit"], reg["patient"]


def member(desk, name, role, roles=None):
    """A staff member of the desk's clinic with a ready-made role (and, when given, the holdings of
    those role ids instead), signed in: (staff id, session cookie)."""
    if desk.hosted is None:
        r, body = post(desk.server, "/api/staff", {"name": name, "role": role, "pin": "4321"}, desk.token)
        assert r.status == 200, body
        staff = body["id"]
    else:
        staff = desk.hosted.person(desk.clinic_id, name, f"{name.lower()}@example.in", "a long password", role=role)
    if roles:
        r, body = post(desk.server, f"/api/staff/{staff}/roles",
                       {"roles": [{"roleId": i, "until": ""} for i in roles]}, desk.token)
        assert r.status == 200, body
    if desk.hosted is None:
        return staff, signed_in(desk.server, staff, "4321")
    r, body = post(desk.server, "/api/auth/signin", {"email": f"{name.lower()}@example.in",
                                                     "password": "a long password"})
    assert r.status == 200, body
    return staff, cookie_of(r)


def issue(desk, visit_id):
    """Issues the visit's token."""
    return post(desk.server, f"/api/visits/{visit_id}/token", None, desk.token)


class Listener:
    """A signed-in screen on the live feed, collecting every event it is sent."""

    def __init__(self, server, token):
        self.events, self._ready, self._stop = [], threading.Event(), None
        self._thread = threading.Thread(target=lambda: asyncio.run(self._run(server, token)), daemon=True)
        self._thread.start()
        assert self._ready.wait(10), "the feed did not open"

    async def _run(self, server, token):
        self._stop = asyncio.Event()
        self._loop = asyncio.get_running_loop()
        async with websockets.connect(f"ws://{server.host}:{server.port}/api/ws", compression=None,
                                      extra_headers={"Cookie": "sorvantile_session=" + token}) as ws:
            self._ready.set()
            while not self._stop.is_set():
                try:
                    self.events.append(json.loads(await asyncio.wait_for(ws.recv(), 0.2)))
                except asyncio.TimeoutError:
                    pass

    def of(self, kind, count=1, wait=10):
        """The events of that kind, once there are `count` of them (or the wait is over)."""
        deadline = time.time() + wait
        while len([e for e in self.events if e["kind"] == kind]) < count and time.time() < deadline:
            time.sleep(0.05)
        return [e for e in self.events if e["kind"] == kind]

    def settle(self, wait=0.5):
        """Every event sent so far, after a pause for any still on its way."""
        time.sleep(wait)
        return list(self.events)

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(5)


# --- a clinic whose rows a test writes itself ----------------------------------------------------

_people = itertools.count(1)


class Clinic:
    """A clinic with its owner signed in: its rows written directly, and people with the roles a test gives."""

    def __init__(self, server, owner, run, hosted=None, clinic_id=None):
        self.server, self.owner, self.run, self.hosted, self.clinic_id = server, owner, run, hosted, clinic_id

    def insert(self, table, **columns):
        """A row of the clinic's own; its id."""
        if self.clinic_id:
            columns = {"clinic_id": self.clinic_id, **columns}
        values = ", ".join("NULL" if v is None else str(v) if isinstance(v, int) else sql_text(v)
                           for v in columns.values())
        return int(self.run(f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({values}) RETURNING id"))

    def patient(self, name, **columns):
        return self.insert("patients", code=f"P-T{next(_people):05d}", name=name, **columns)

    def visit(self, patient, day, kind="op"):
        return self.insert("visits", patient_id=patient, token_date=day, kind=kind)

    def person(self, name, permissions, role="doctor"):
        """(staff id, session cookie) of a new person holding only a role of these permissions."""
        n = next(_people)
        if self.hosted:
            email = f"person{n}@example.in"
            staff = self.hosted.person(self.clinic_id, name, email, "a long password", role=role)
            sign_in = {"email": email, "password": "a long password"}
        else:
            r, body = post(self.server, "/api/staff", {"name": name, "role": role, "pin": "1234"}, self.owner)
            assert r.status == 200, body
            staff = body["id"]
            sign_in = {"staffId": staff, "pin": "1234"}
        r, made = post(self.server, "/api/roles", {"name": f"Role {n}", "base": role, "permissions": permissions,
                                                   "confirm": True}, self.owner)
        assert r.status == 200, made
        r, body = post(self.server, f"/api/staff/{staff}/roles", {"roles": [{"roleId": made["id"], "until": ""}]},
                       self.owner)
        assert r.status == 200, body
        r, body = post(self.server, "/api/auth/signin", sign_in)
        assert r.status == 200, body
        return staff, cookie_of(r)


def clinic_of(request, server_env=None):
    """The test's clinic on the database the fixture's parameter names, its servers started with `server_env`."""
    if request.param == "sqlite":
        server = request.getfixturevalue("fresh_server")({**NO_LIMITS, **(server_env or {})})
        return Clinic(server, owner_token(server), sqlite_scalar(server))
    h = request.getfixturevalue("hosted_server")(server_env)
    clinic_id, _, token = h.clinic_with_owner()
    h.sql(starting_rows(clinic_id))
    return Clinic(h.server, token, h.sql, h, clinic_id)


# The files that want this clinic in place of conftest.py's `clinic` import it by name.
@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def priced_clinic(request):
    """The clinic of either edition with its rate card's ids by code."""
    c = clinic_of(request)
    c.ids = rate_card_ids(c.server, c.owner)
    return c


# The test build's sanitizer keeps freed memory aside for a while (its quarantine) to catch late
# uses; the memory checks ask what the server itself holds, so their servers keep almost none aside.
LEAN = {"ASAN_OPTIONS": "quarantine_size_mb=1:detect_leaks=0"}


@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def lean_clinic(request):
    """The clinic of either edition with its rate card's ids, its server's sanitizer quarantine small."""
    c = clinic_of(request, LEAN)
    c.ids = rate_card_ids(c.server, c.owner)
    return c


def owner_of(clinic):
    return int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1"))


# --- bills, payments and refunds -----------------------------------------------------------------

def patient(desk, name="Ravi"):
    """A patient on the register with no visit or bill yet."""
    r, body = desk.register({"phone": "9000000001", "name": name})
    assert r.status == 200, body
    bill = body["invoice"]["id"]
    desk.scalar(f"DELETE FROM invoice_items WHERE {{own}} AND invoice_id = {bill}")
    desk.scalar(f"DELETE FROM invoices WHERE {{own}} AND id = {bill}")
    desk.scalar(f"DELETE FROM visits WHERE {{own}} AND id = {body['visit']['id']}")
    return body["patient"]["id"]


def raise_bill(desk, patient_id, *lines, **extra):
    return post(desk.server, "/api/billing/invoices", {"patientId": patient_id, "lines": list(lines), **extra},
                desk.token)


def pay(desk, bill_id, body):
    return post(desk.server, f"/api/billing/invoices/{bill_id}/pay", body, desk.token)


def gst_registered(desk, on):
    desk.scalar(f"UPDATE clinic SET gst_registered = {int(on)} WHERE {{own}}")


def person(d, name, role="receptionist", cap=0, pin=None, grants=None):
    """A staff member of the clinic edition holding a ready-made role, or a role of the clinic's own
    with only `grants`."""
    staff = int(d.run(f"INSERT INTO staff (name, role, pin_hash, discount_cap_percent) VALUES ('{name}', '{role}', "
                      f"'{bcrypt(pin) if pin else ''}', {cap}) RETURNING id"))
    if grants:
        role_id = int(d.run(f"INSERT INTO roles (base, name) VALUES ('receptionist', 'Own {name}') RETURNING id"))
        for g in grants:
            d.run(f"INSERT INTO role_permissions (role_id, permission) VALUES ({role_id}, '{g}')")
    else:
        role_id = int(d.run(f"SELECT id FROM roles WHERE key = '{role}'"))
    d.run(f"INSERT INTO staff_roles (staff_id, role_id) VALUES ({staff}, {role_id})")
    return staff


def refund(d, bill, body, token=None):
    return post(d.server, f"/api/billing/invoices/{bill['id']}/refund", body, token or d.token)


def one_line(bill, amount, reason="mistake", **extra):
    return {"lines": [{"itemId": bill["items"][0]["id"], "amountPaise": amount}], "reason": reason, "mode": "cash",
            **extra}


# --- PDFs and what reads them: poppler's tools and a barcode scanner -----------------------------

# The page sizes pdfinfo gives for the 80 mm roll and for A4.
SLIP, A4 = "226.772 x", "595.276 x 841.89 pts (A4)"


def pdf(clinic, path, token=None):
    r, body = clinic.server.request("GET", path, headers={"Cookie": "sorvantile_session=" + (token or clinic.owner)})
    return r, body


def saved(tmp_path, name, body):
    path = tmp_path / name
    path.write_bytes(body)
    return path


def info(path):
    return subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout


def text(path):
    return subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True, check=True).stdout


def as_printed(t):
    """A local time as documents print it: "5 Mar 2026, 2:07 PM"."""
    return f"{t.day} {t.strftime('%b')} {t.year}, {t.hour % 12 or 12}:{t.minute:02d} {'AM' if t.hour < 12 else 'PM'}"


def pages(path):
    """Each page's size and words in points, as pdftotext -bbox places them: [(width, height, [(word, x0, y0, x1,
    y1)])]; every page is listed, also one whose words fell outside it."""
    out = subprocess.run(["pdftotext", "-bbox", "-enc", "UTF-8", str(path), "-"], capture_output=True, text=True,
                         check=True).stdout
    found = []
    for w, h, body in re.findall(r'<page width="([\d.]+)" height="([\d.]+)">(.*?)</page>', out, re.S):
        words = [(html.unescape(t), float(a), float(b), float(c), float(d)) for a, b, c, d, t in
                 re.findall(r'<word xMin="([\d.-]+)" yMin="([\d.-]+)" xMax="([\d.-]+)" yMax="([\d.-]+)">(.*?)</word>',
                            body)]
        found.append((float(w), float(h), words))
    return found


def scanned(path, tmp_path):
    """What a phone's scanner reads from the first page, drawn as the printer would."""
    subprocess.run(["pdftoppm", "-r", "300", "-png", "-singlefile", str(path), str(tmp_path / "page")], check=True)
    out = subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Sqrcode.enable", str(tmp_path / "page.png")],
                         capture_output=True, text=True)
    return out.stdout.strip()


def together(n, call):
    """The answers of n calls, call(0) to call(n - 1), started at the same moment."""
    answers, start = [None] * n, threading.Barrier(n)

    def one(i):
        start.wait()
        answers[i] = call(i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def at_once(clinic, path, n):
    """The statuses of n requests for one PDF sent at the same moment."""
    answers, start = [], threading.Barrier(n)

    def one():
        start.wait()
        answers.append(pdf(clinic, path)[0].status)

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


# --- branding uploads ----------------------------------------------------------------------------

DEVANAGARI = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"


def png(width=2, height=1):
    """A real PNG picture of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def form(files=(), fields=()):
    """A multipart body and its Content-Type."""
    boundary = uuid.uuid4().hex
    body = b""
    for name, value in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode() + value.encode() + b"\r\n"
    for name, filename, data in files:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def upload(server, token, name, data, kind="logo", path="/api/branding/assets", staff=None):
    fields = [("kind", kind)] + ([("staffId", str(staff))] if staff else [])
    body, ctype = form([("file", name, data)], fields)
    return post(server, path, body, token, {"Content-Type": ctype})


# --- the doctor's desk: orders, a seen visit, certificates ---------------------------------------

def ordered(desk, visit, *codes):
    r, body = post(desk.server, f"/api/visits/{visit}/consultation",
                   {"orders": [{"rateItemId": desk.ids[c], "qty": 1} for c in codes]}, desk.token)
    assert r.status == 200, body
    return body["invoice"]


def seen_visit(clinic):
    """A visit of Meena's a week before, with its consultation by Dr Rao, two drug lines, tests and two sets of
    vitals. No visit of hers is today, so she is in the care only of those who saw her."""
    rao, _ = clinic.person("Dr Rao", {"patients.read": "all", "care.patients": "all"})
    patient = clinic.patient("Meena Iyer", sex="female", age_years=34)
    visit = clinic.insert("visits", patient_id=patient, token_date="2024-02-27", token="T-007", doctor_id=rao)
    clinic.insert("consultations", visit_id=visit, doctor_id=rao, diagnosis="Fever", icd_code="R50.9",
                  advice="Plenty of fluids", review_on="2024-03-12")
    clinic.insert("prescriptions", visit_id=visit, drug="Paracetamol", dose="650 mg", frequency="TDS", days=3,
                  instructions="after food", sort_order=1)
    clinic.insert("prescriptions", visit_id=visit, drug="ORS", sort_order=2)
    clinic.insert("orders", visit_id=visit, kind="lab", description="CBC", status="cancelled",
                  released_at="2024-03-05 04:00:00")
    clinic.insert("orders", visit_id=visit, kind="procedure", description="Dressing")
    clinic.insert("advised_outside", visit_id=visit, text="Chest X-ray")
    clinic.insert("vitals", visit_id=visit, bp_systolic=110, bp_diastolic=70)
    clinic.insert("vitals", visit_id=visit, bp_systolic=120, bp_diastolic=80, pulse=72, temp_f="98.6")
    return patient, visit, rao


LEAVE = {"kind": "medical_leave", "diagnosis": "Viral fever", "restFrom": "2026-03-03", "restUntil": "2026-03-05"}
LEAVE_WORDS = ("This is to certify that Ms. Meena Iyer, aged 34, was examined by me on 5 March 2026 and is suffering "
               "from Viral fever. Rest is advised from 3 March 2026 to 5 March 2026 (3 days), and fitness to resume "
               "duty from 6 March 2026.")


# The files that want this clinic in place of conftest.py's `clinic` import it by name.
@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def dated_clinic(request, clock_file):
    """The clinic with `today`, its server's day: on SQLite 5 March 2026 by libfaketime; the hosted
    server keeps the real clock, since PostgreSQL's own clock judges its sessions."""
    if request.param == "postgres":
        c = clinic_of(request)
        c.today = kolkata_today().isoformat()
        return c
    clock_from(clock_file, "2026-03-05 10:00:00")
    c = clinic_of(request, faked(clock_file))
    c.today = "2026-03-05"
    return c


def meena_today(clinic):
    patient = clinic.patient("Meena Iyer", sex="female", age_years=34)
    return patient, clinic.visit(patient, "2026-03-05")


def issue_certificate(clinic, visit, body, token=None):
    return post(clinic.server, f"/api/visits/{visit}/certificates", body, token or clinic.owner)


# --- lab quality control -------------------------------------------------------------------------

MOVED_ON = "that run has moved on — refresh the list"


def insert(d, table, columns, values):
    """A row written past the routes, in the clinic's rows; its id."""
    if d.clinic_id:
        columns, values = "clinic_id, " + columns, f"{d.clinic_id}, " + values
    return int(d.run(f"INSERT INTO {table} ({columns}) VALUES ({values}) RETURNING id"))


def analyser(d, name="Chem analyser"):
    return insert(d, "analysers", "name", f"'{name}'")


def save_control(d, body):
    return post(d.server, "/api/lab/qc/controls", body, d.token)


def control(d, on, level="2", name="Chem", targets=(("GLU", 100, 2),), sample="", **extra):
    r, body = save_control(d, {"id": 0, "analyserId": on, "name": name, "level": level, "lot": "L1",
                               "sampleName": sample, "active": True,
                               "targets": [{"code": c, "mean": m, "sd": s} for c, m, s in targets], **extra})
    assert r.status == 200, body
    return body


def enter(d, control_id, values):
    return post(d.server, "/api/lab/qc/runs", {"controlId": control_id, "values": values}, d.token)


def seeded_run(d, on, control_id, value, minutes_ago, sample="", verdict="in"):
    """A run of the analyser filed `minutes_ago`, with one glucose value, as the analyser side leaves it."""
    run = insert(d, "qc_runs", "analyser_id, control_id, sample_name, verdict, received_at",
                 f"{on}, {control_id or 'NULL'}, '{sample}', '{verdict}', '{utc(minutes_ago)}'")
    insert(d, "qc_values", "run_id, code, value, verdict", f"{run}, 'GLU', {value}, 'in'")
    return run


# --- the pharmacy --------------------------------------------------------------------------------

def month_after(month, n):
    y, m = int(month[:4]), int(month[5:]) - 1 + n
    return f"{y + m // 12:04d}-{m % 12 + 1:02d}"


def save_medicine(d, body):
    return post(d.server, "/api/medicines", body, d.token)


def new_medicine(d, name, **extra):
    r, body = save_medicine(d, {"name": name, "mrpPaise": 200, **extra})
    assert r.status == 200, body
    return body["id"]


def line(medicine, batch, expiry, qty=10, cost=100, mrp=200, **extra):
    return {"medicineId": medicine, "batch": batch, "expiry": expiry, "qty": qty, "costPaise": cost, "mrpPaise": mrp,
            **extra}


_invoices = iter(range(1, 10000))


def receive(d, *lines, invoice=None, **extra):
    body = {"supplierId": d.supplier, "invoiceNo": invoice or f"INV-{next(_invoices)}", "invoiceDate": "2026-03-01",
            "onCredit": True, "lines": list(lines), **extra}
    return post(d.server, "/api/pharmacy/purchases", body, d.token)


def received(d, *lines):
    r, body = receive(d, *lines, confirm=True)
    assert r.status == 200, body
    return body["purchaseId"]


# --- timetables, appointments and leave ----------------------------------------------------------

class BookingDesk:
    """A clinic on either database with the owner signed in, the starting card and a doctor."""

    def __init__(self, server, token, sql):
        self.server, self.token, self.sql = server, token, sql
        self.items = {i["code"]: i["id"] for i in self.get("/api/rate-card")[1]["items"]}
        self.doctor = int(sql("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', 'x') RETURNING id"))
        self.nurse = int(sql("INSERT INTO staff (name, role, pin_hash) VALUES ('Meena', 'nurse', 'x') RETURNING id"))

    def get(self, path):
        return get(self.server, path, self.token)

    def post(self, path, body):
        return post(self.server, path, body, self.token)


def hosted_sql(hosted, clinic):
    """A statement on the hosted clinic's rows, a staff row written into that clinic."""
    def run(text):
        return hosted.sql(text.replace("INSERT INTO staff (", f"INSERT INTO staff (clinic_id, ")
                          .replace("VALUES (", f"VALUES ({clinic}, ", 1))
    return run


def save_timetable(desk, sessions, **settings):
    body = {"booking": "slots", "slotMinutes": 15, "sessions": sessions}
    body.update(settings)
    return desk.post(f"/api/staff/{desk.doctor}/timetable", body)


def at_twenty_past_ten(clock_file, days=0):
    """Moves the clock of servers started under faketime to 10:20 in Kolkata, `days` from today; that day."""
    now = datetime.datetime.now(KOLKATA)
    target = (now + datetime.timedelta(days=days)).replace(hour=10, minute=20, second=2, microsecond=0)
    clock_file.write_text(f"{round((target - now).total_seconds()):+d}\n")
    return target.date()


# The files that want this desk in place of conftest.py's `desk` import it by name.
@pytest.fixture(params=["sqlite", "postgres"], name="desk")
def booking_desk(request, clock_file):
    """The booking desk of either edition on a server whose clock reads 10:20 in Kolkata, with
    `today` and `tomorrow`."""
    today = at_twenty_past_ten(clock_file)
    if request.param == "sqlite":
        server = request.getfixturevalue("fresh_server")({**NO_LIMITS, **faked(clock_file)})
        d = BookingDesk(server, owner_token(server), sqlite_scalar(server))
    else:
        hosted = request.getfixturevalue("hosted_server")(faked(clock_file))
        clinic, _, token = hosted.clinic_with_owner()
        hosted.sql(starting_rows(clinic))
        d = BookingDesk(hosted.server, token, hosted_sql(hosted, clinic))
    d.today, d.tomorrow = today.isoformat(), (today + datetime.timedelta(days=1)).isoformat()
    return d


def book(desk, day, slot, phone="9845012345", name="Meena Iyer", **more):
    return desk.post("/api/appointments", {"doctorId": desk.doctor, "day": day, "slot": slot, "phone": phone,
                                           "name": name, **more})


def doctor_day(desk, day):
    r, body = desk.get(f"/api/appointments?day={day}")
    assert r.status == 200, body
    return body, next(d for d in body["doctors"] if d["id"] == desk.doctor)


def set_clock(clock_file, hour, minute):
    """Moves the faked clock to hour:minute of the test's day (10:20 is where the desk fixture put it)."""
    offset = int(clock_file.read_text())
    clock_file.write_text(f"{offset + ((hour * 60 + minute) - (10 * 60 + 20)) * 60:+d}\n")


def mark(desk, first, last, part="", doctor=None):
    return desk.post(f"/api/appointments/doctors/{doctor or desk.doctor}/leave",
                     {"from": first, "to": last, "part": part, "reason": "  conference "})


# --- WhatsApp: a stand-in for the Cloud API and the messages it was sent -------------------------

TOKEN = "EAAG-e2e-secret-token"


class CloudAPI:
    """A stand-in for the WhatsApp Cloud API on 127.0.0.1 that records every request and accepts each,
    after `delay` seconds."""

    def __init__(self, delay=0):
        self.requests = []
        api = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                api.requests.append((self.path, dict(self.headers), body.decode()))
                time.sleep(delay)
                reply = b'{"messaging_product":"whatsapp","messages":[{"id":"wamid.e2e1"}]}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def base(self):
        return "http://127.0.0.1:%d/v22.0" % self.httpd.server_address[1]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def settled(data):
    """(status, attempts, provider id, last error) of the clinic's one message once it has left the queue,
    or as it stands after 20 seconds."""
    deadline = time.time() + 20
    row = None
    while time.time() < deadline:
        with db_at(data) as conn:
            row = conn.execute("SELECT status, attempts, provider_id, last_error FROM messages").fetchone()
        if row[0] != "queued":
            break
        time.sleep(0.1)
    return row


# --- radiology: imaging items, studies at a step, the staff who take and report them --------------

def imaging_item(clinic, code, modality, reported_by="radiologist"):
    return clinic.insert("rate_items", code=code, name=code, category="procedure", routes_to="none", rate_paise=50000,
                         modality=modality, reported_by=reported_by)


def study(clinic, patient, visit, modality="xray", status="waiting", **columns):
    """A study at a step of its own, released 7 minutes ago unless told."""
    columns = {"released_at": utc(7), "description": "Chest PA" if modality == "xray" else "USG abdomen", **columns}
    return clinic.insert("radiology_studies", visit_id=visit, patient_id=patient, modality=modality, status=status,
                         **columns)


def radiology_person(clinic, name, reports=False, listed=False):
    """(staff id, session) of someone who takes and reports studies by role, with the two staff flags given."""
    staff, token = clinic.person(name, {"rad.take": "all", "rad.report": "all", "patients.read": "all"})
    clinic.run(f"UPDATE staff SET reports_radiology = {int(reports)}, pcpndt_listed = {int(listed)} "
               f"WHERE id = {staff} RETURNING id")
    return staff, token


def refuse_studies(clinic):
    """From now on every study the clinic's database is asked to write fails, as a full disk would."""
    if clinic.clinic_id:
        clinic.run("CREATE FUNCTION refuse_study() RETURNS trigger LANGUAGE plpgsql AS "
                   "'BEGIN RAISE EXCEPTION ''refused''; END'")
        clinic.run("CREATE TRIGGER refuse_study BEFORE INSERT ON radiology_studies FOR EACH ROW "
                   "EXECUTE FUNCTION refuse_study()")
    else:
        clinic.run("CREATE TRIGGER refuse_study BEFORE INSERT ON radiology_studies "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")


# --- DICOM objects made element by element, and a study to upload them to -----------------------

EXPLICIT = "1.2.840.10008.1.2.1"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"


def element(tag, vr, value):
    if isinstance(value, str):
        value = value.encode()
        if len(value) % 2:
            value += b"\0" if vr == "UI" else b" "
    if vr in ("OB", "OW", "SQ", "UN", "UT"):
        return struct.pack("<HH2sHI", tag >> 16, tag & 0xFFFF, vr.encode(), 0, len(value)) + value
    return struct.pack("<HH2sH", tag >> 16, tag & 0xFFFF, vr.encode(), len(value)) + value


def us(n):
    return struct.pack("<H", n)


_uids = iter(range(1, 10**9))


def uid():
    return f"2.25.{os.getpid()}{next(_uids):06d}"


def dicom(patient="SHARMA^RAVI", pid="", sop=None, series="", series_uid="1.2.9.1", instance=1, size=64,
          modality="OT", accession=""):
    """A Part 10 object of one 8-bit frame, a gradient; `sop` "" leaves the SOP Instance UID out."""
    sop = uid() if sop is None else sop
    ramp = bytes(range(256)) * (size // 256 + 2)  # row y is (x + y) % 256, cut from one ramp
    pixels = b"".join(ramp[y % 256:y % 256 + size] for y in range(size))
    data = [
        (0x00080016, "UI", SECONDARY_CAPTURE), (0x00080018, "UI", sop), (0x00080050, "SH", accession),
        (0x00080060, "CS", modality),
        (0x0008103E, "LO", series), (0x00100010, "PN", patient), (0x00100020, "LO", pid),
        (0x0020000D, "UI", "1.2.9"), (0x0020000E, "UI", series_uid), (0x00200013, "IS", str(instance)),
        (0x00280002, "US", us(1)), (0x00280004, "CS", "MONOCHROME2"), (0x00280010, "US", us(size)),
        (0x00280011, "US", us(size)), (0x00280100, "US", us(8)), (0x00280101, "US", us(8)),
        (0x00280102, "US", us(7)), (0x00280103, "US", us(0)), (0x7FE00010, "OB", pixels)]
    body = b"".join(element(t, vr, v) for t, vr, v in data if not (t == 0x00080018 and not sop))
    meta = (element(0x00020001, "OB", b"\0\1") + element(0x00020002, "UI", SECONDARY_CAPTURE) +
            element(0x00020003, "UI", sop or "1.2.3") + element(0x00020010, "UI", EXPLICIT) +
            element(0x00020012, "UI", "1.2.3.4"))
    return b"\0" * 128 + b"DICM" + element(0x00020000, "UL", struct.pack("<I", len(meta))) + meta + body


def zipped(entries, compression=zipfile.ZIP_STORED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in entries:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)
    return out.getvalue()


def upload_dicom(clinic, sid, token, files, keep=False):
    body, kind = form([("file", name, data) for name, data in files])
    # Thousands of objects drawn as previews take longer than a plain request's wait.
    conn = http.client.HTTPConnection(clinic.server.host, clinic.server.port, timeout=300)
    r, data = clinic.server.request("POST", f"/api/radiology/{sid}/dicom" + ("?keep=1" if keep else ""), body,
                                    {"Content-Type": kind, "Cookie": "sorvantile_session=" + token}, conn)
    conn.close()
    return r, json.loads(data) if data else None



@pytest.fixture(name="ravi")
def dicom_study(clinic):
    """A study of Ravi Kumar Sharma, and someone who takes and reads studies."""
    clinic.staff, clinic.token = radiology_person(clinic, "Ravi")
    clinic.patient_id = clinic.patient("Ravi Kumar Sharma", sex="male", age_years=40)
    clinic.code = clinic.run(f"SELECT code FROM patients WHERE id = {clinic.patient_id}")
    visit = clinic.visit(clinic.patient_id, "2026-01-05")
    clinic.sid = study(clinic, clinic.patient_id, visit)
    return clinic


# --- pictures --------------------------------------------------------------------------------

def size_of(data):
    """(width, height) from a PNG's or JPEG's header."""
    if data.startswith(b"\x89PNG"):
        return struct.unpack(">II", data[16:24])
    assert data.startswith(b"\xff\xd8"), data[:8]
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header")


# --- the HTTPS listener ------------------------------------------------------------------------

def secure_port(server):
    for _ in range(100):
        for line in server.lines:
            m = re.search(r'msg="serving securely" addr=\S+:(\d+)', line)
            if m:
                return int(m.group(1))
        time.sleep(0.1)
    raise AssertionError("no HTTPS listener:\n" + "\n".join(server.lines))


def dicom_rows(clinic, sid):
    """The count of the study's stored objects."""
    return int(clinic.run(f"SELECT COUNT(*) FROM radiology_images WHERE {own(clinic)} AND study_id = {sid}"))


def dicom_files(clinic, sid):
    """The files in the study's DICOM folder."""
    d = os.path.join(clinic.server.data, "lab-reports", "dicom", f"study-{sid}")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def peak_rss_mb(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmHWM")).split()[1]) / 1024


def stream_upload(server, path, token, parts):
    """A multipart upload sent in pieces from generators, never whole in this process either."""
    boundary = "sv-e2e-boundary-1234567890"
    pieces, length = [], 0
    for name, size, chunk in parts:
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n\r\n").encode()
        pieces.append((head, size, chunk))
        length += len(head) + size + 2
    tail = f"--{boundary}--\r\n".encode()
    length += len(tail)
    conn = http.client.HTTPConnection(server.host, server.port, timeout=600)
    conn.putrequest("POST", path)
    for k, v in (("Content-Type", f"multipart/form-data; boundary={boundary}"), ("Content-Length", str(length)),
                 ("Cookie", "sorvantile_session=" + token)):
        conn.putheader(k, v)
    conn.endheaders()
    try:
        for head, size, chunk in pieces:
            conn.send(head)
            sent = 0
            while sent < size:
                n = min(len(chunk), size - sent)
                conn.send(chunk[:n])
                sent += n
            conn.send(b"\r\n")
        conn.send(tail)
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused before the end: the answer says why
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, json.loads(data) if data else None


# --- analysers: the register, samples waiting for them, and a test analyser on a line -------------

ENQ, ACK, NAK, EOT, STX, ETX, VT, FS, CR, LF = b"\x05", b"\x06", b"\x15", b"\x04", b"\x02", b"\x03", b"\x0b", b"\x1c", b"\r", b"\n"


@pytest.fixture
def offline_clinic(fresh_server):
    """The clinic edition, which runs the analysers' links itself, with its rate card's ids by code."""
    server = fresh_server()
    c = Clinic(server, owner_token(server), sqlite_scalar(server))
    c.ids = rate_card_ids(c.server, c.owner)
    return c


def save_analyser(clinic, **fields):
    """POST /api/analysers of an ASTM analyser with no link unless told: (response, answer)."""
    body = {"id": 0, "name": "Haem analyser", "protocol": "astm", "port": 0, "active": True, "codes": [], **fields}
    return post(clinic.server, "/api/analysers", body, clinic.owner)


def analysers(clinic):
    r, body = get(clinic.server, "/api/lab/analysers", clinic.owner)
    assert r.status == 200, body
    return body


def waiting_sample(clinic, number, *rate_items, status="received", order_status="in_queue"):
    """A tube of that number drawn for a new patient's visit, with an order of each rate item in it: (sample, orders)."""
    patient = clinic.patient("Meena", sex="female", age_years=34)
    visit = clinic.visit(patient, str(kolkata_today()))
    sample = clinic.insert("lab_samples", number=number, visit_id=visit, patient_id=patient, status=status)
    orders = [clinic.insert("orders", visit_id=visit, rate_item_id=item, kind="lab", description=f"Test {item}",
                            status=order_status, released_at=utc(), sample_id=sample) for item in rate_items]
    return sample, orders


def astm_frame(n, record):
    body = str(n % 8).encode() + (record if isinstance(record, bytes) else record.encode()) + CR + ETX
    return STX + body + b"%02X" % (sum(body) % 256) + CR + LF


class AnalyserPeer:
    """An analyser on a TCP line: ASTM E1381 transmissions and HL7 MLLP blocks, as a machine sends them."""

    def __init__(self, port=None, sock=None, host="127.0.0.1"):
        import socket
        self.sock = sock or socket.create_connection((host, port), timeout=10)
        self.sock.settimeout(10)
        self.buf = b""

    def read(self, n=1):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the line")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_astm(self, records):
        """One transmission of the records, each in its own frame, every step acknowledged."""
        self.sock.sendall(ENQ)
        assert self.read() == ACK
        for i, record in enumerate(records, 1):
            self.sock.sendall(astm_frame(i, record))
            assert self.read() == ACK, record
        self.sock.sendall(EOT)

    def receive_astm(self):
        """The records of the server's transmission, each frame acknowledged."""
        assert self.read() == ENQ
        self.sock.sendall(ACK)
        records = []
        while (b := self.read()) != EOT:
            assert b == STX, b
            frame = b""
            while not frame.endswith(LF):
                frame += self.read()
            records.append(frame[1:frame.index(CR)].decode())
            self.sock.sendall(ACK)
        return records

    def send_hl7(self, message):
        self.sock.sendall(VT + message.replace("\n", "\r").encode() + FS + CR)

    def receive_hl7(self):
        """The next MLLP block's message."""
        assert self.read() == VT
        block = b""
        while not block.endswith(FS + CR):
            block += self.read()
        return block[:-2].decode()

    def silent(self, wait=1.0):
        """True when nothing more comes within the wait."""
        import socket
        self.sock.settimeout(wait)
        try:
            return not self.buf and not self.sock.recv(1)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(10)

    def close(self):
        self.sock.close()


def astm_results(*samples, header="H|\\^&|||Haem-1"):
    """The records of a result transmission: per sample (id, [(code, value, unit)], action code)."""
    records = [header, "P|1"]
    for n, (sample, values, action) in enumerate(samples, 1):
        records.append(f"O|{n}|{sample}||^^^{values[0][0]}|R||||||{action}")
        records += [f"R|{i}|^^^{code}|{value}|{unit}" for i, (code, value, unit) in enumerate(values, 1)]
    return records + ["L|1|N"]
