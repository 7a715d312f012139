"""A database that cannot be written or read, end to end: a PIN or password check whose attempt cannot be
recorded (a write lock held by another connection, a full disk) answers the same whether or not the secret
was right, in both editions; the health check reads the clinic's file itself; and a file restored under the
running server takes the writes that follow, while a deleted one is not made again empty."""
import contextlib
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time

import pytest

from helpers import NO_LIMITS, PG_URLS, PSQL, Server, clinic_db, get, in_database, pin_of, post, sign_in, signed_in

NOT_WORKING = {"error": "Signing in is not working right now. Try again."}


def other_pin(pin):
    return "0000" if pin != "0000" else "1111"


def checks_fail_closed(server, attempts):
    """Every attempt answers 503 with one and the same body: nothing tells a right secret from a wrong one."""
    for what, path, body, token in attempts:
        r, doc = post(server, path, body, token)
        assert (r.status, doc) == (503, NOT_WORKING), what
    assert server.wait_for_log(r'level=ERROR msg="the sign-in audit trail is not being written"')


def pin_checks(server, token, pin):
    wrong = other_pin(pin)
    return [("wrong PIN", "/api/auth/signin", {"staffId": 1, "pin": wrong}, None),
            ("wrong PIN again", "/api/auth/signin", {"staffId": 1, "pin": wrong}, None),
            ("right PIN", "/api/auth/signin", {"staffId": 1, "pin": pin}, None),
            ("change-pin, wrong current PIN", "/api/auth/change-pin", {"currentPin": wrong, "newPin": "24680"}, token),
            ("change-pin, right current PIN", "/api/auth/change-pin", {"currentPin": pin, "newPin": "24680"}, token)]


def back_to_normal(server, pin):
    r, doc = sign_in(server, 1, other_pin(pin))
    assert r.status == 401, doc
    r, doc = sign_in(server, 1, pin)
    assert r.status == 200, doc


def test_with_the_write_lock_held_elsewhere_a_pin_check_fails_closed(clinic):
    pin = pin_of(clinic)
    token = signed_in(clinic, 1, pin)
    holder = clinic_db(clinic)
    holder.isolation_level = None
    holder.execute("BEGIN IMMEDIATE")  # another process writing, and not letting go
    try:
        checks_fail_closed(clinic, pin_checks(clinic, token, pin))
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    back_to_normal(clinic, pin)


@contextlib.contextmanager
def small_tmpfs():
    """A folder on a tmpfs of its own, small enough to fill; skips without the rights to mount one."""
    if os.geteuid() != 0:
        pytest.skip("filling a disk needs a small tmpfs of the test's own, and mounting one needs root")
    where = tempfile.mkdtemp(prefix="sv-e2e-full-")
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", where], capture_output=True,
                       text=True)
    if p.returncode != 0:
        os.rmdir(where)
        pytest.skip("a tmpfs cannot be mounted here: " + (p.stderr or p.stdout).strip())
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", where], capture_output=True)
        os.rmdir(where)


def fill(folder):
    """Writes a file until not even a byte more fits on the disk; its path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (1 << 20, 4096, 1):
            with contextlib.suppress(OSError):
                while True:
                    os.write(fd, b"\0" * size)
    finally:
        os.close(fd)
    return path


def test_on_a_full_disk_a_pin_check_fails_closed():
    with small_tmpfs() as data:
        server = Server({**NO_LIMITS, "SORVANTILE_DATA_DIR": data})
        try:
            assert server.addr, "\n".join(server.lines)
            pin = open(os.path.join(data, "first-owner-pin.txt")).read()[:6]
            token = signed_in(server, 1, pin)
            filler = fill(data)
            checks_fail_closed(server, pin_checks(server, token, pin))
            os.remove(filler)
            back_to_normal(server, pin)
        finally:
            server.stop()


@contextlib.contextmanager
def lock_held(hosted, table):
    """A second connection holding a write lock on `table` (reads still pass) until the block ends."""
    url = in_database(PG_URLS["SV_TEST_PG_URL"], hosted.database)
    p = subprocess.Popen([PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", url], stdin=subprocess.PIPE, text=True)
    p.stdin.write(f"BEGIN;\nLOCK TABLE {table} IN EXCLUSIVE MODE;\n")
    p.stdin.flush()
    try:
        for _ in range(100):
            if hosted.sql(f"SELECT COUNT(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                          f"WHERE c.relname = '{table}' AND l.mode = 'ExclusiveLock' AND l.granted") == "1":
                break
            time.sleep(0.05)
        else:
            raise AssertionError("the lock was never taken")
        yield
    finally:
        p.stdin.write("ROLLBACK;\n")
        p.stdin.close()
        p.wait(10)


def test_hosted_with_the_write_lock_held_elsewhere_a_password_check_fails_closed(hosted_server):
    h = hosted_server()
    clinic, owner, token = h.clinic_with_owner()
    attempts = [("wrong password", "/api/auth/signin", {"email": "asha@example.in", "password": "not her password"}, None),
                ("right password", "/api/auth/signin", {"email": "asha@example.in", "password": "a long password"}, None),
                ("change-pin", "/api/auth/change-pin", {"currentPin": "1234", "newPin": "24680"}, token)]
    with lock_held(h, "auth_attempts"):
        checks_fail_closed(h.server, attempts)
    r, doc = post(h.server, "/api/auth/signin", {"email": "asha@example.in", "password": "not her password"})
    assert r.status == 401, doc
    r, doc = post(h.server, "/api/auth/signin", {"email": "asha@example.in", "password": "a long password"})
    assert r.status == 200, doc


def checkpoint(server):
    """Moves what the log holds into the database file itself, as happens in a database's life."""
    db = clinic_db(server)
    busy, _, _ = db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
    db.close()
    assert busy == 0


def damage(path):
    with open(path, "r+b") as f:
        f.write(b"x" * 100)


def empty(path):
    os.truncate(path, 0)


@pytest.mark.parametrize("harm", [damage, os.remove, empty], ids=["damaged", "deleted", "emptied"])
def test_health_is_degraded_when_the_database_file_cannot_be_read_as_the_servers_own(fresh_server, harm):
    s = fresh_server()
    r, body = s.request("GET", "/api/health")
    assert r.status == 200 and json.loads(body)["status"] == "ok"
    checkpoint(s)
    harm(os.path.join(s.data, "sorvantile.db"))
    r, body = s.request("GET", "/api/health")
    doc = json.loads(body)
    assert r.status == 503 and doc["status"] == "degraded", doc
    assert doc["database"] == "sqlite" and doc["edition"] == "offline" and doc["time"], doc
    assert s.wait_for_log(r'level=ERROR msg="health check could not reach the database"')


def sessions_at(path):
    db = sqlite3.connect(path, timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM sessions").fetchone()[0]
    finally:
        db.close()


def test_a_file_restored_under_the_server_takes_the_writes_and_a_deleted_one_is_not_made_again(clinic):
    pin = pin_of(clinic)
    path = os.path.join(clinic.data, "sorvantile.db")
    checkpoint(clinic)
    shutil.copyfile(path, path + ".backup")
    signed_in(clinic, 1, pin)  # a session only the old file holds
    os.replace(path + ".backup", path)  # the restore
    before = sessions_at(path)
    token = signed_in(clinic, 1, pin)
    assert sessions_at(path) == before + 1, "the sign-in was written to the file now at the path"
    r, doc = get(clinic, "/api/auth/me", token)
    assert r.status == 200, doc

    checkpoint(clinic)
    shutil.copyfile(path, path + ".backup")
    os.remove(path)
    r, body = clinic.request("GET", "/api/health")
    assert (r.status, json.loads(body)["status"]) == (503, "degraded")
    r, doc = sign_in(clinic, 1, pin)
    assert r.status == 503, doc
    assert not os.path.exists(path), "no new, empty database in its place"
    os.replace(path + ".backup", path)
    r, body = clinic.request("GET", "/api/health")
    assert (r.status, json.loads(body)["status"]) == (200, "ok")
    r, doc = get(clinic, "/api/auth/me", token)
    assert r.status == 200, doc
