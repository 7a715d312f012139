"""The staged restore end to end: an archive taken by one clinic's server uploaded to a new one, refused after set-up,
when it is no backup or absent, and past the disk's free space; put in place at the next start with the old folder set
aside and the server's own key kept, hostile entry names not written; and at start a damaged staged file, a set-aside
name already taken and a server killed in the middle of the unpacking, each leaving a clinic that is whole."""
import datetime
import http.client
import json
import os
import subprocess
import time
import zipfile

import pytest

from helpers import (BINARY, KOLKATA, LEAN, NO_LIMITS, Server, clean_env, db_at, form, get, peak_rss_mb, post, signed_in,
                     stream_upload)

ALREADY = {"error": "This clinic is already set up. Restoring over it would replace every record — stop Sorvantile "
                    "and use ./scripts/restore.sh instead."}
FAILED = "a staged backup could not be restored; the clinic is unchanged"


def start(data, tmp, extra=None):
    return Server({**NO_LIMITS, "SORVANTILE_DATA_DIR": str(data), "TMPDIR": str(tmp), **(extra or {})})


def clinic_name(data):
    with db_at(data) as c:
        return c.execute("SELECT name FROM clinic WHERE id = 1").fetchone()[0]


def take_backup(tmp, name="Source Clinic", big=0):
    """A backup archive of a clinic named `name` with one report, and `big` MB of scans that do not compress."""
    data = tmp / "source"
    s = start(data, tmp)
    try:
        token = signed_in(s, 1, (data / "first-owner-pin.txt").read_text()[:6])
        with db_at(data) as c:
            c.execute("UPDATE clinic SET name = ? WHERE id = 1", (name,))
        os.makedirs(data / "lab-reports" / "dicom" / "study-1", exist_ok=True)
        (data / "lab-reports" / "r.pdf").write_bytes(b"the source's report")
        for i in range(big):
            (data / "lab-reports" / "dicom" / "study-1" / f"{i}.dcm").write_bytes(os.urandom(1 << 20))
        assert post(s, "/api/system/backup-dir", {"dir": str(tmp / "backups")}, token)[0].status == 200
        conn = http.client.HTTPConnection(s.host, s.port, timeout=900)  # a large one takes a while
        r, raw = s.request("POST", "/api/system/backup", "", {"Cookie": "sorvantile_session=" + token}, conn)
        conn.close()
        out = json.loads(raw)
        assert r.status == 200, out
        return out["path"]
    finally:
        s.stop()


def restore(server, data, fields=()):
    body, ctype = form([("file", "backup.svbk", data)] if data is not None else [], fields)
    r, raw = server.request("POST", "/api/setup/restore", body, {"Content-Type": ctype})
    return r.status, json.loads(raw)


def minute(t):
    return t.strftime("%Y-%m-%d-%H%M")


def test_a_staged_backup_replaces_the_clinic_at_the_next_start(tmp_path):
    archive = take_backup(tmp_path)
    # The same archive with entries no restore may write.
    hostile = tmp_path / "hostile.svbk"
    with zipfile.ZipFile(archive) as src, zipfile.ZipFile(hostile, "w") as out:
        for item in src.infolist():
            if item.filename == "manifest.json":
                for name in ("files/../x", "files//tmp/sv-restore-escape", "files/a\\b", "files/",
                             "files/lab-reports/../../y", "files/secret.key"):
                    out.writestr(name, b"hostile")
                link = zipfile.ZipInfo("files/lab-reports/link")
                link.external_attr = (0o120777 << 16)
                out.writestr(link, "/etc/passwd")
            out.writestr(item, src.read(item.filename))
    data = tmp_path / "data"
    s = start(data, tmp_path)
    try:
        key = (data / "secret.key").read_bytes()
        old_name = clinic_name(data)
        assert restore(s, None) == (400, {"error": "No backup file was attached."})
        assert restore(s, b"PK\x03\x04 no zip at all") == (400, {"error": "pending.svbk is not a Sorvantile backup"})
        assert not (data / "restore" / "pending.svbk").exists()
        status, out = restore(s, hostile.read_bytes())
        assert status == 200, out
        assert set(out) == {"clinicName", "takenAt", "files", "version"}
        assert (out["clinicName"], out["files"]) == ("Source Clinic", 1)
        assert os.stat(data / "restore" / "pending.svbk").st_mode & 0o777 == 0o600
    finally:
        s.stop()
    before = datetime.datetime.now(KOLKATA)
    s = start(data, tmp_path)
    try:
        assert s.wait_for_log("restored the clinic from a backup")
        assert clinic_name(data) == "Source Clinic"
        assert (data / "lab-reports" / "r.pdf").read_bytes() == b"the source's report"
        assert (data / "secret.key").read_bytes() == key
        aside = [p for p in tmp_path.iterdir() if p.name.startswith("data-replaced-")]
        assert [p.name for p in aside] in (["data-replaced-" + minute(before)],
                                           ["data-replaced-" + minute(before + datetime.timedelta(minutes=1))])
        assert clinic_name(aside[0]) == old_name != "Source Clinic"
        for escaped in (tmp_path / "x", tmp_path / "y", data / "a\\b", data / "manifest.json",
                        data / "lab-reports" / "link"):
            assert not os.path.lexists(escaped), escaped
        assert not os.path.exists("/tmp/sv-restore-escape")
        assert not (data / "restore" / "pending.svbk").exists()
        assert get(s, "/api/health")[0].status == 200
    finally:
        s.stop()


def test_a_set_up_clinic_refuses_a_restore(tmp_path):
    archive = take_backup(tmp_path)
    data = tmp_path / "data"
    s = start(data, tmp_path)
    try:
        body = {"clinicName": "Asha Clinic", "ownerName": "Dr Asha Rao", "ownerPin": "2468", "acceptTerms": True,
                "acceptPrivacy": True}
        r, out = s.request("POST", "/api/setup/install", json.dumps(body), {"Content-Type": "application/json"})
        assert r.status == 200, out
        assert restore(s, open(archive, "rb").read()) == (403, ALREADY)
        assert not (data / "restore" / "pending.svbk").exists()
    finally:
        s.stop()


def staged(tmp_path, archive, flip=False):
    """A data folder of a clinic named "Old Clinic" with `archive` staged in it."""
    data = tmp_path / "data"
    s = start(data, tmp_path)
    s.stop()
    with db_at(data) as c:
        c.execute("UPDATE clinic SET name = 'Old Clinic' WHERE id = 1")
    os.makedirs(data / "restore", exist_ok=True)
    raw = bytearray(open(archive, "rb").read())
    if flip:
        raw[len(raw) // 3] ^= 0x01
    (data / "restore" / "pending.svbk").write_bytes(raw)
    return data


def tree(root):
    out = {}
    for folder, _, files in os.walk(root):
        for f in files:
            p = os.path.join(folder, f)
            if not f.startswith("sorvantile.db"):
                out[os.path.relpath(p, root)] = open(p, "rb").read()
    return out


def test_a_damaged_staged_backup_is_refused_with_the_old_clinic_served(tmp_path):
    data = staged(tmp_path, take_backup(tmp_path), flip=True)
    before = tree(data)
    s = start(data, tmp_path)
    try:
        assert s.wait_for_log(FAILED)
        assert clinic_name(data) == "Old Clinic"
        assert get(s, "/api/health")[0].status == 200
        del before["restore/pending.svbk"]
        after = tree(data)
        assert {k: v for k, v in after.items() if k in before} == before
        assert not (data / "restore" / "pending.svbk").exists()
        assert not [p for p in tmp_path.iterdir() if "-replaced-" in p.name or p.name.endswith("-restoring")]
    finally:
        s.stop()


def test_a_second_restore_in_the_same_minute_sets_nothing_aside(tmp_path):
    data = staged(tmp_path, take_backup(tmp_path))
    now = datetime.datetime.now(KOLKATA)
    for t in (now, now + datetime.timedelta(minutes=1)):
        os.makedirs(tmp_path / f"data-replaced-{minute(t)}" / "the first restore's")
    s = start(data, tmp_path)
    try:
        lines = s.wait_for_log(FAILED)
        assert lines and "setting the current clinic aside: " in lines[0], lines
        assert clinic_name(data) == "Old Clinic"
    finally:
        s.stop()


def test_a_server_killed_while_unpacking_starts_again_on_a_whole_clinic(tmp_path):
    data = staged(tmp_path, take_backup(tmp_path, big=96))
    env = clean_env({**NO_LIMITS, "SORVANTILE_DATA_DIR": str(data), "SORVANTILE_ADDR": "127.0.0.1:0",
                     "SORVANTILE_TLS_ADDR": "off", "TMPDIR": str(tmp_path)})
    p = subprocess.Popen([BINARY], env=env, cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sibling = tmp_path / "data-restoring"
    deadline = time.time() + 60
    while not (sibling / "lab-reports").exists() and time.time() < deadline and p.poll() is None:
        time.sleep(0.002)
    p.kill()
    p.wait()
    assert sibling.exists(), "the unpacking was over before the kill"
    s = start(data, tmp_path)
    try:
        assert clinic_name(data) in ("Old Clinic", "Source Clinic")
        with db_at(data) as c:
            assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        if clinic_name(data) == "Source Clinic":
            assert len(os.listdir(data / "lab-reports" / "dicom" / "study-1")) == 96
        assert not sibling.exists()
        assert get(s, "/api/health")[0].status == 200
    finally:
        s.stop()


def test_an_upload_past_the_free_space_is_refused(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96m", "tmpfs", str(disk)], check=True)
    try:
        s = start(disk / "data", tmp_path)
        try:
            status, out = stream_upload(s, "/api/setup/restore", "", [("big.svbk", 56 << 20, os.urandom(1 << 20))])
            assert (status, out) == (413, {"error": "That backup is larger than the free space on this computer's "
                                                    "disk."}), out
            assert not (disk / "data" / "restore").exists()
        finally:
            s.stop()
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


def test_a_large_upload_is_never_held_in_memory(tmp_path):
    data = tmp_path / "data"
    s = start(data, tmp_path, LEAN)
    try:
        get(s, "/api/health")
        before = peak_rss_mb(s)
        # 512 MB (scaled from 2 GB: the machine's disk is shared): refused only once it is all read and checked.
        status, out = stream_upload(s, "/api/setup/restore", "", [("big.svbk", 512 << 20, os.urandom(1 << 20))])
        assert (status, out) == (400, {"error": "pending.svbk is not a Sorvantile backup"})
        assert peak_rss_mb(s) - before < 150
        assert not os.listdir(data / "restore")
    finally:
        s.stop()
