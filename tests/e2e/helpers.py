"""What the black-box tests share: the built server binary, started on a free port with a data folder of
its own, the requests and sign-ins they make, hosted servers on the real PostgreSQL of scripts/pg, a real
SMTP sink and a clock moved by libfaketime. The fixtures over these are in conftest.py."""
import http.client
import itertools
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import warnings

import pytest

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
        return http.client.HTTPConnection(self.host, self.port, timeout=10)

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

    def clinic_with_owner(self):
        """A clinic with the ready-made roles and its owner Asha signed in: (clinic, owner, session cookie)."""
        clinic = self.clinic("Asha Clinic")
        self.sql(f"INSERT INTO clinic (clinic_id, name) VALUES ({clinic}, 'Asha Clinic') ON CONFLICT DO NOTHING")
        # The letterhead the seed of a registered clinic gives it.
        self.sql(f"INSERT INTO letterheads (clinic_id, name, is_default, clinic_name, footer_text) "
                 f"VALUES ({clinic}, 'Default', 1, 'Asha Clinic', 'Asha Clinic')")
        for key, name in READY_MADE:
            self.sql(f"INSERT INTO roles (clinic_id, key, base, name) VALUES ({clinic}, '{key}', '{key}', '{name}')")
        owner = self.person(clinic, "Asha", "asha@example.in", "a long password")
        r, body = post(self.server, "/api/auth/signin", {"email": "asha@example.in", "password": "a long password"})
        assert r.status == 200, body
        return clinic, owner, cookie_of(r)


# --- a moved clock -------------------------------------------------------------------------------

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def faked(clock_file):
    """The settings that start a server under libfaketime, its offset read from `clock_file`."""
    return {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": str(clock_file), "FAKETIME_NO_CACHE": "1",
            "DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}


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
