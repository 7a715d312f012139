"""Black-box fixtures over helpers.py: servers of a test's own, hosted databases, mail sinks, a moved clock,
the owner's desk of either edition, screens on the live feed, the pharmacy and the lab's quality control."""
import datetime
import subprocess
import uuid

import pytest

# The shared steps' asserts tell what they compared, as the tests' own do.
pytest.register_assert_rewrite("helpers", "agent_steps", "attendance_steps", "payout_steps", "stay_bills", "stay_steps")

from helpers import (KOLKATA, NO_LIMITS, PG_URLS, Desk, Hosted, Listener, Server, SMTPSink, clock_from,  # noqa: E402
                     faked, month_after, need_postgres, open_desk, owner_token, post, psql, sqlite_scalar,
                     starting_rows, user_of)


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.stop()


def starter(make, stop):
    """A fixture's body: starts things with `make` as the test asks, and stops each after it."""
    made = []

    def start(*args, **kwargs):
        thing = make(*args, **kwargs)
        made.append(thing)
        return thing

    yield start
    for thing in made:
        stop(thing)


@pytest.fixture
def fresh_server():
    """A server of the test's own, for tests that use up rate limits or stop it."""
    yield from starter(Server, Server.stop)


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
    yield from starter(lambda extra_env=None: Hosted(hosted_database, extra_env), lambda h: h.server.stop())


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
    yield from starter(SMTPSink, SMTPSink.stop)


@pytest.fixture
def clock_file(tmp_path):
    """The time offset of a server started under libfaketime (helpers.faked); write "+2h" to move its clock on."""
    path = tmp_path / "faketime"
    path.write_text("+0\n")
    return path


@pytest.fixture(params=["sqlite", "postgres"])
def desk(request):
    return open_desk(request)


@pytest.fixture
def listen():
    opened = []

    def start(server, token):
        opened.append(Listener(server, token))
        return opened[-1]

    yield start
    for listener in opened:
        listener.close()


@pytest.fixture(params=["sqlite", "postgres"])
def shop(request, clock_file):
    """The owner at the pharmacy of one clinic, with one supplier; `month(n)` is n months after the
    server's month."""
    if request.param == "sqlite":
        clock_from(clock_file, "2026-03-10 10:00:00")
        server = request.getfixturevalue("fresh_server")({**NO_LIMITS, **faked(clock_file)})
        d = Desk(server, owner_token(server), sqlite_scalar(server))
        this = "2026-03"
    else:
        h = request.getfixturevalue("hosted_server")()
        clinic, _, token = h.clinic_with_owner()
        h.sql(starting_rows(clinic))
        d = Desk(h.server, token, h.sql, clinic)
        this = datetime.datetime.now(KOLKATA).strftime("%Y-%m")
    d.month = lambda n=0: month_after(this, n)
    r, body = post(d.server, "/api/suppliers", {"name": "Medline Distributors"}, d.token)
    assert r.status == 200, body
    d.supplier = body["id"]
    return d


@pytest.fixture(params=["sqlite", "postgres"])
def lab(request):
    """The owner at the lab's quality control, without the starting card on the hosted edition."""
    if request.param == "sqlite":
        server = request.getfixturevalue("clinic")
        return Desk(server, owner_token(server), sqlite_scalar(server))
    h = request.getfixturevalue("hosted_server")()
    clinic, _, token = h.clinic_with_owner()
    return Desk(h.server, token, h.sql, clinic)
