"""Black-box fixtures over helpers.py: servers of a test's own, hosted databases, mail sinks, a moved clock."""
import subprocess
import uuid

import pytest

from helpers import NO_LIMITS, PG_URLS, Hosted, Server, SMTPSink, need_postgres, psql, user_of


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


@pytest.fixture
def clinic(fresh_server):
    """A clinic edition server of the test's own, without rate limits."""
    return fresh_server(NO_LIMITS)


@pytest.fixture
def hosted_database():
    """A new database of the test's own, owned by the migration role, dropped after."""
    need_postgres()
    name = "sv_e2e_" + uuid.uuid4().hex[:12]
    psql(PG_URLS["SV_TEST_PG_URL"], f"CREATE DATABASE {name} OWNER {user_of(PG_URLS['SV_TEST_PG_MIGRATION_URL'])}")
    yield name
    psql(PG_URLS["SV_TEST_PG_URL"], f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def hosted_server(hosted_database):
    """Starts hosted servers on the test's own database: hosted_server(extra_env) gives a `Hosted`."""
    servers = []

    def start(extra_env=None):
        h = Hosted(hosted_database, extra_env)
        servers.append(h)
        return h

    yield start
    for h in servers:
        h.server.stop()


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


@pytest.fixture
def clock_file(tmp_path):
    """The time offset of a server started under libfaketime (helpers.faked); write "+2h" to move its clock on."""
    path = tmp_path / "faketime"
    path.write_text("+0\n")
    return path
