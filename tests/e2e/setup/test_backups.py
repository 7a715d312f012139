"""Backups end to end on the clinic edition: the system page with the disk's figures, the backup folder, an archive
taken by hand read back with unzip, zipinfo, sha256sum and sqlite3, its age, backups under running writes, a server
killed half-way through one, a manual backup during the daily one, the daily turn under a moved clock, and the hosted
edition without the two routes that write."""
import http.client
import json
import os
import re
import signal
import sqlite3
import subprocess
import threading
import time
import zipfile

from helpers import NO_LIMITS, Server, clock_from, db_at, faked, get, owner_token, post, signed_in

NO_FOLDER = {"error": "no backup folder is set — choose one in Settings"}
UNWRITABLE = {"error": "That folder cannot be written to. Is the drive plugged in?"}
NAME = re.compile(r"/sorvantile-\d{4}-\d{2}-\d{2}-\d{4}\.svbk$")


def start(data, tmp, extra=None):
    """A clinic edition server on the data folder `data`, which outlives it."""
    return Server({**NO_LIMITS, "SORVANTILE_DATA_DIR": str(data), "TMPDIR": str(tmp), **(extra or {})})


def owner_of(server, data):
    """The first owner's session on a server started on `data`."""
    return signed_in(server, 1, (data / "first-owner-pin.txt").read_text()[:6])


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def unzip_names(archive):
    out = subprocess.run(["unzip", "-Z1", archive], capture_output=True, text=True, check=True).stdout
    return out.split()


def database_of(archive, into):
    """The archive's database unpacked with unzip: its path."""
    subprocess.run(["unzip", "-o", "-q", archive, "sorvantile.db", "-d", str(into)], check=True)
    return os.path.join(into, "sorvantile.db")


def integrity(path):
    with sqlite3.connect(path) as c:
        return c.execute("PRAGMA integrity_check").fetchone()[0]


def backup(server, token):
    """POST /api/system/backup, waited for as long as its route allows: a large one takes a while."""
    conn = http.client.HTTPConnection(server.host, server.port, timeout=900)
    try:
        r, data = server.request("POST", "/api/system/backup", "",
                                 {"Cookie": "sorvantile_session=" + token, "User-Agent": "e2e"}, conn)
    finally:
        conn.close()
    return r, json.loads(data) if data else None


def set_folder(server, token, folder):
    return post(server, "/api/system/backup-dir", {"dir": str(folder)}, token)


def test_the_system_page_and_a_backup_taken_by_hand(tmp_path, fresh_server):
    s = fresh_server(NO_LIMITS)
    token = owner_token(s)
    r, system = get(s, "/api/system", token)
    assert r.status == 200, system
    assert (system["backup"]["stale"], system["backup"]["daysSince"], system["edition"]) == (True, -1, "offline")
    assert "lastPath" not in system["backup"] and system["dataDir"] == s.data
    st = os.statvfs(s.data)
    storage = system["storage"]
    assert storage["diskTotal"] == st.f_blocks * st.f_frsize
    assert abs(storage["diskFree"] - st.f_bavail * st.f_frsize) < 256 << 20  # other engineers write meanwhile
    assert "backupDir" not in storage and "backupDirFree" not in storage

    r, out = backup(s, token)
    assert (r.status, out) == (400, NO_FOLDER)
    (tmp_path / "a-file").write_text("x")
    r, out = set_folder(s, token, tmp_path / "a-file" / "backups")
    assert (r.status, out) == (400, UNWRITABLE)
    r, out = post(s, "/api/system/backup-dir", "{not json", token)
    assert (r.status, out) == (400, {"error": "That could not be read."})

    folder = tmp_path / "backups"
    r, out = set_folder(s, token, folder)
    assert (r.status, out) == (200, {"ok": True})
    assert os.stat(folder).st_mode & 0o777 == 0o700
    put(os.path.join(s.data, "lab-reports", "b.pdf"), b"report")
    put(os.path.join(s.data, "lab-reports", "a", "z.txt"), b"z")
    put(os.path.join(s.data, "lab-reports", "dicom", "study-1", "x.dcm"), b"dicom")
    put(os.path.join(s.data, "lab-reports", "dicom", "previews", "p.png"), b"preview")
    put(os.path.join(s.data, "branding", "logo.png"), b"logo")

    r, out = backup(s, token)
    assert r.status == 200, out
    archive = out["path"]
    assert archive.startswith(str(folder)) and NAME.search(archive), archive
    assert os.stat(archive).st_mode & 0o777 == 0o600
    assert unzip_names(archive) == ["sorvantile.db", "files/lab-reports/a/z.txt", "files/lab-reports/b.pdf",
                                    "files/lab-reports/dicom/study-1/x.dcm", "files/branding/logo.png",
                                    "manifest.json"]
    verbose = subprocess.run(["zipinfo", "-v", archive], capture_output=True, text=True, check=True).stdout
    assert verbose.count("compression method:                             deflated") == 6, verbose
    # DOS date and time zero (month and day 0 of 1980, which zipinfo shows as a day of its own making), and
    # private files for whoever unpacks the archive by hand.
    with zipfile.ZipFile(archive) as z:
        assert {i.date_time for i in z.infolist()} == {(1980, 0, 0, 0, 0, 0)}
        assert {i.external_attr >> 16 for i in z.infolist()} == {0o100600}
    manifest_text = subprocess.run(["unzip", "-p", archive, "manifest.json"], capture_output=True, text=True,
                                   check=True).stdout
    assert manifest_text.startswith('{\n  "version": ')
    manifest = json.loads(manifest_text)
    assert list(manifest) == ["version", "clinicName", "takenAt", "reason", "databaseBytes", "databaseSha256",
                              "fileCount"]
    assert (manifest["reason"], manifest["fileCount"]) == ("manual", 4)
    db = database_of(archive, tmp_path / "out")
    digest = subprocess.run(["sha256sum", db], capture_output=True, text=True, check=True).stdout.split()[0]
    assert manifest["databaseSha256"] == digest
    assert manifest["databaseBytes"] == os.path.getsize(db)
    assert integrity(db) == "ok"

    r, system = get(s, "/api/system", token)
    last = system["backup"]
    assert (last["lastPath"], last["lastSizeBytes"]) == (archive, os.path.getsize(archive))
    assert (last["daysSince"], last["stale"]) == (0, False)
    assert system["storage"]["lastBackupBytes"] == os.path.getsize(archive)
    assert system["storage"]["backupDir"] == str(folder) and system["storage"]["backupDirFree"] > 0
    assert (system["storage"]["dicomFiles"], system["storage"]["dicomBytes"]) == (1, 5)
    assert system["storage"]["previewBytes"] == 7
    for hours, days, stale in ((23, 0, False), (25, 1, True)):
        with db_at(s.data) as c:
            c.execute(f"UPDATE backups SET created_at = datetime('now', '-{hours} hours')")
        last = get(s, "/api/system", token)[1]["backup"]
        assert (last["daysSince"], last["stale"]) == (days, stale), hours


def test_backups_under_running_writes_hold_every_acknowledged_row(tmp_path, fresh_server):
    s = fresh_server(NO_LIMITS)
    token = owner_token(s)
    set_folder(s, token, tmp_path / "backups")
    with db_at(s.data) as c:
        c.execute("CREATE TABLE busy (n INTEGER NOT NULL, pad TEXT NOT NULL)")
    acknowledged, stop = [0], threading.Event()

    def write():
        c = db_at(s.data)
        n = 0
        while not stop.is_set():
            n += 1
            with c:
                c.execute("INSERT INTO busy VALUES (?, ?)", (n, "x" * 512))
                c.execute("INSERT INTO busy VALUES (?, ?)", (-n, "y" * 512))
            acknowledged[0] = n
            time.sleep(0.001)  # a desk's pace, leaving the server its turns at the write lock
        c.close()

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for i in range(5):
            time.sleep(0.2)
            before = acknowledged[0]
            r, out = backup(s, token)
            assert r.status == 200, out
            db = database_of(out["path"], tmp_path / f"b{i}")
            assert integrity(db) == "ok"
            with sqlite3.connect(db) as c:
                rows, top = c.execute("SELECT COUNT(*), COALESCE(MAX(n), 0) FROM busy").fetchone()
            assert top >= before and rows == 2 * top, (i, before, top, rows)
    finally:
        stop.set()
        writer.join()


def test_a_server_killed_in_the_middle_of_a_backup_loses_nothing(tmp_path):
    data = tmp_path / "data"
    s = start(data, tmp_path)
    try:
        token = owner_of(s, data)
        folder = tmp_path / "backups"
        set_folder(s, token, folder)
        r, first = backup(s, token)
        assert r.status == 200, first
        os.rename(first["path"], folder / "earlier.svbk")
        # Enough that the backup takes a while: 64 MB of records that do not compress.
        with db_at(data) as c:
            c.execute("CREATE TABLE bulk (n INTEGER, b BLOB)")
            for n in range(64):
                c.execute("INSERT INTO bulk VALUES (?, randomblob(1048576))", (n,))
        def doomed():
            try:
                backup(s, token)
            except OSError:
                pass  # the server is killed under it

        threading.Thread(target=doomed, daemon=True).start()
        deadline = time.time() + 60
        while not any(".part" in n for n in os.listdir(folder)) and time.time() < deadline:
            time.sleep(0.005)
        assert any(".part" in n for n in os.listdir(folder)), os.listdir(folder)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
    finally:
        s.stop()
    with db_at(data) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("SELECT COUNT(*) FROM bulk").fetchone()[0] == 64
        assert c.execute("SELECT COUNT(*) FROM backups").fetchone()[0] == 1
    earlier = subprocess.run(["unzip", "-tq", str(folder / "earlier.svbk")], capture_output=True, text=True)
    assert earlier.returncode == 0, earlier.stdout
    s = start(data, tmp_path)
    try:
        token = owner_of(s, data)
        r, out = backup(s, token)
        assert r.status == 200, out
        assert not [n for n in os.listdir(folder) if ".part" in n]
        with db_at(data) as c:
            assert c.execute("SELECT COUNT(*) FROM backups").fetchone()[0] == 2
    finally:
        s.stop()


def test_the_daily_backup_runs_once_a_day_and_a_manual_one_waits_its_turn(tmp_path, clock_file):
    data = tmp_path / "data"
    folder = tmp_path / "backups"
    clock_from(clock_file, "2026-12-14 09:00:00")
    s = start(data, tmp_path, faked(clock_file))
    try:
        token = owner_of(s, data)
        set_folder(s, token, folder)
        with db_at(data) as c:
            c.execute("CREATE TABLE bulk (n INTEGER, b BLOB)")
            for n in range(48):
                c.execute("INSERT INTO bulk VALUES (?, randomblob(1048576))", (n,))
    finally:
        s.stop()

    def rows():
        with db_at(data) as c:
            return c.execute("SELECT reason FROM backups ORDER BY id").fetchall()

    # The first housekeeping pass runs at start: the daily backup, and a manual one asked for meanwhile.
    s = start(data, tmp_path, faked(clock_file))
    try:
        token = owner_of(s, data)
        deadline = time.time() + 30
        while not [n for n in os.listdir(folder) if ".part" in n] and time.time() < deadline:
            time.sleep(0.005)
        r, out = backup(s, token)
        assert r.status == 200, out
        assert s.wait_for_log("daily backup written", 30)
        assert sorted(rows()) == [("manual",), ("scheduled",)]
        subprocess.run(["unzip", "-tq", out["path"]], check=True)
    finally:
        s.stop()
    clock_from(clock_file, "2026-12-15 08:00:00")
    s = start(data, tmp_path, faked(clock_file))
    try:
        time.sleep(2)
        assert not s.log_lines("daily backup written")
    finally:
        s.stop()
    assert [r for r in rows() if r == ("scheduled",)] == [("scheduled",)]
    clock_from(clock_file, "2026-12-15 10:00:00")
    s = start(data, tmp_path, faked(clock_file))
    try:
        assert s.wait_for_log("daily backup written", 30)
    finally:
        s.stop()
    assert [r for r in rows() if r == ("scheduled",)] == [("scheduled",)] * 2


def test_the_hosted_edition_takes_no_backups(hosted_server, tmp_path):
    h = hosted_server()
    _, _, token = h.clinic_with_owner()
    folder = tmp_path / "made-by-a-clinic"
    assert post(h.server, "/api/system/backup-dir", {"dir": str(folder)}, token)[0].status == 404
    assert post(h.server, "/api/system/backup", "", token)[0].status == 404
    assert not folder.exists()
    r, system = get(h.server, "/api/system", token)
    assert r.status == 200, system
    assert (system["storage"], system["edition"]) == (None, "saas")
    # Nor is anything restored over the shared server.
    r, out = post(h.server, "/api/setup/restore", b"--x--\r\n", headers={"Content-Type": "multipart/form-data; boundary=x"})
    assert r.status == 403 and out["error"].startswith("This clinic is already set up. Restoring over it"), out
