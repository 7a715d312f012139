"""Black-box fixtures: the built server binary, started on a free port with a data folder of its own."""
import http.client
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid

import pytest

BINARY = os.path.abspath(os.environ.get("SV_BINARY", os.path.join(os.path.dirname(__file__), "../../build/dev/sorvantile")))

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


@pytest.fixture
def hosted_database():
    """A new database of the test's own, owned by the migration role, dropped after."""
    need_postgres()
    name = "sv_e2e_" + uuid.uuid4().hex[:12]
    psql(PG_URLS["SV_TEST_PG_URL"], f"CREATE DATABASE {name} OWNER {user_of(PG_URLS['SV_TEST_PG_MIGRATION_URL'])}")
    yield name
    psql(PG_URLS["SV_TEST_PG_URL"], f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


class Server:
    def __init__(self, extra_env=None, binary=BINARY):
        self.data = tempfile.mkdtemp(prefix="sv-e2e-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("SORVANTILE_")}
        env.update({
            "SORVANTILE_DATA_DIR": self.data,
            "SORVANTILE_ADDR": "127.0.0.1:0",
            "SORVANTILE_TLS_ADDR": "off",
            "TZ": "Asia/Kolkata",
        })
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


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def fresh_server():
    """A server of the test's own, for tests that use up rate limits or stop it."""
    servers = []

    def start(extra_env=None):
        s = Server(extra_env)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


# --- A real SMTP sink (aiosmtpd), with or without STARTTLS --------------------------------------

def free_port(host="127.0.0.1"):
    import socket
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def mail_certs(tmp_path_factory):
    """A private authority and a certificate for localhost (and 127.0.0.1) that it signed."""
    d = tmp_path_factory.mktemp("mail-certs")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=Sorvantile test mail authority")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.crt", "-days", "2", "-extfile", "ext.cnf")
    return {"ca": str(d / "ca.crt"), "cert": str(d / "server.crt"), "key": str(d / "server.key")}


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


@pytest.fixture
def smtp_sink():
    """Starts SMTP sinks: smtp_sink() plain on 127.0.0.1, smtp_sink(certs=...) offering STARTTLS,
    smtp_sink("127.0.0.2") on an address of this machine that is not one of its loopback names."""
    sinks = []

    def start(host="127.0.0.1", certs=None):
        s = SMTPSink(host, certs)
        sinks.append(s)
        return s

    yield start
    for s in sinks:
        s.stop()
