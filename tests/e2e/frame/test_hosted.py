"""The hosted edition's start against the real PostgreSQL of scripts/pg: the refusal of a role that
bypasses row-level security, and several programs starting at once on one new database."""
import glob
import os
import re
import threading

import pytest

from helpers import PG_URLS as URLS, Server, hosted_env, in_database, need_postgres, psql, run_to_end

MIGRATIONS = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "../../../src/migrations/postgres/*.sql")))
REFUSAL = ("refusing to start: this database role bypasses row-level security, so every clinic would see every "
           "other clinic's records. Connect as a role created with NOSUPERUSER NOBYPASSRLS")
NOT_WIRED = "the saas edition is not built yet"


@pytest.fixture(autouse=True)
def postgres():
    need_postgres()


@pytest.fixture
def database(hosted_database):
    return hosted_database


def skip_unless_wired(output):
    if NOT_WIRED in output:
        pytest.skip("the program does not start the hosted edition yet: " + NOT_WIRED)


@pytest.mark.parametrize("role", ["SV_TEST_PG_URL", "SV_TEST_PG_MIGRATION_URL"], ids=["superuser", "bypassrls"])
def test_a_role_that_bypasses_row_level_security_ends_the_start(database, role):
    code, out, err = run_to_end(extra_env=hosted_env(database, URLS[role]), timeout=60)
    output = (out + err).decode()
    skip_unless_wired(output)
    assert code == 1, output
    assert "Sorvantile could not start" in output
    assert REFUSAL in output
    assert not re.search(r'msg="?serving', output)
    # The migrations ran under the migration role before the application's role was refused.
    assert psql(in_database(URLS["SV_TEST_PG_URL"], database), "SELECT COUNT(*) FROM schema_migrations") == str(len(MIGRATIONS))


def test_programs_starting_at_once_apply_each_migration_once(database):
    env = hosted_env(database, URLS["SV_TEST_PG_APP_URL"])
    servers, errors = [], []

    def start():
        try:
            s = Server(env)
        except RuntimeError as e:
            errors.append(str(e))
            return
        if s.addr is None:  # it ended instead of serving
            errors.append("\n".join(s.lines))
            s.stop()
        else:
            servers.append(s)

    starts = [threading.Thread(target=start) for _ in range(3)]
    for t in starts:
        t.start()
    for t in starts:
        t.join()
    try:
        for e in errors:
            skip_unless_wired(e)
        assert not errors, errors
        versions = psql(in_database(URLS["SV_TEST_PG_URL"], database),
                        "SELECT version FROM schema_migrations ORDER BY version").split("\n")
        assert versions == [os.path.basename(m)[:-4] for m in MIGRATIONS]
        applied = [int(m.group(1)) for s in servers for l in s.log_lines("database migrations applied")
                   for m in [re.search(r"count=(\d+)", l)] if m]
        assert sum(applied) == len(MIGRATIONS), [s.lines for s in servers]
        for s in servers:
            r, body = s.request("GET", "/api/health")
            assert r.status == 200, body
            assert b'"database":"postgres"' in body
    finally:
        for s in servers:
            s.stop()
