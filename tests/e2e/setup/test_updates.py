"""Signed program updates end to end on the clinic edition: packages from the tests' signer offered from the
data folder, inspected and refused, applied after a backup and installed at the next start by the same
process (now the 9.9.9 server built from the same objects), start-time refusals that leave 2.0.0 serving,
and the owner's roll-back to the previous program and data. The hosted edition has none of these routes."""
import hashlib
import json
import os
import shutil
import sqlite3
import stat
import zipfile

import pytest

from helpers import BINARY, LEAN, NO_LIMITS, Server, bcrypt, free_port, get, need_postgres, peak_rss_mb, post, signed_in
from update_signer import package, sha256_of

NEXT = os.environ.get("SV_BINARY_NEXT", os.path.join(os.path.dirname(BINARY), "sorvantile-9.9.9"))
NOT_GENUINE = "That update package is not genuine. It has not been applied."
NOT_A_PACKAGE = "That file is not a Sorvantile update package."
OLDER = "that package is older than what is installed: 2.0.0 is installed"
NO_FOLDER = ("A backup is required first, and it failed: a backup is required before an update can be applied: "
             "no backup folder is set — choose one in Settings")
WAITING = ("This cannot be rolled back: the previous version or its backup is not on this computer: an update is "
           "waiting for Sorvantile to restart — restart first.")
SMALL = b"#!/bin/sh\necho not really a server\n"


def answer(pair):
    r, out = pair
    return r.status, out


class Site:
    """One clinic's computer: its own copy of the program file (which an update replaces), its data folder
    and a fixed port, so that the process an update restarts comes back where the test looks."""

    def __init__(self, tmp):
        self.data = tmp / "data"
        self.program = tmp / "bin" / "sorvantile"
        os.makedirs(self.program.parent)
        shutil.copy2(BINARY, self.program)
        self.port = free_port()
        self.server = None

    def start(self):
        self.server = Server({**NO_LIMITS, "SORVANTILE_DATA_DIR": str(self.data),
                              "SORVANTILE_ADDR": f"127.0.0.1:{self.port}", **LEAN}, binary=self.program)
        return self.server

    def restart(self):
        self.stop()
        return self.start()

    def stop(self):
        if self.server:
            self.server.stop()

    def sql(self, statement, *args):
        with sqlite3.connect(self.data / "sorvantile.db", timeout=10) as c:
            return c.execute(statement, args).fetchall()

    def owner(self):
        return signed_in(self.server, 1, (self.data / "first-owner-pin.txt").read_text()[:6])

    def apply(self, path, token):
        return post(self.server, "/api/system/updates/apply", {"path": str(path)}, token)

    def rollback(self, pin, token):
        return post(self.server, "/api/system/updates/rollback", {"pin": pin}, token)

    def health(self):
        return get(self.server, "/api/health")[1]["version"]


@pytest.fixture
def site(tmp_path):
    s = Site(tmp_path)
    s.start()
    yield s
    s.stop()


def test_a_newer_package_in_the_data_folder_or_one_folder_down_is_offered(site, tmp_path):
    token = site.owner()
    r, out = get(site.server, "/api/system/updates", token)
    assert (r.status, out) == (200, {"current": "2.0.0", "history": [], "available": None})

    os.makedirs(site.data / "usb")
    # Tried in order of names: a package that is not genuine is passed over.
    package(site.data / "usb" / "a.svup", SMALL, signature="")
    sha = package(site.data / "usb" / "b.svup", SMALL)
    r, out = get(site.server, "/api/system/updates", token)
    assert r.status == 200
    offer = out["available"]
    assert (offer["path"], offer["sizeBytes"], offer["currentVersion"], offer["newer"]) == (
        str(site.data / "usb" / "b.svup"), os.path.getsize(site.data / "usb" / "b.svup"), "2.0.0", True)
    assert (offer["manifest"]["version"], offer["manifest"]["binarySha256"]) == ("9.9.9", sha)

    # The folder's own files come before those one down; the running version is offered, not newer.
    package(site.data / "same.svup", SMALL, version="2.0.0")
    offer = get(site.server, "/api/system/updates", token)[1]["available"]
    assert (offer["path"], offer["newer"]) == (str(site.data / "same.svup"), False)


def test_a_package_is_refused_unless_genuine_and_nothing_is_staged_without_a_backup(site, tmp_path):
    token = site.owner()
    d = site.data
    not_zip = d / "not-zip.svup"
    not_zip.write_bytes(b"not a zip at all")
    cases = [
        ("the program changed after signing", dict(swap_program=SMALL + b"#"), NOT_GENUINE),
        ("the manifest's version changed", dict(sign_version="9.9.8"), NOT_GENUINE),
        ("an empty signature", dict(signature=""), NOT_GENUINE),
        ("a signature that is not base64", dict(signature="not base64!!"), NOT_GENUINE),
        ("no manifest", dict(entries=("sorvantile",)), NOT_A_PACKAGE),
        ("no program", dict(entries=("manifest.json",)), NOT_A_PACKAGE),
        ("an empty version", dict(version=""), NOT_A_PACKAGE),
        ("a manifest that is not JSON", dict(manifest="{not json"), NOT_A_PACKAGE),
        ("the running version", dict(version="2.0.0"), OLDER),
        # These pass the inspection and stop at the backup, which has no folder.
        ("the digest in upper case, signed so", dict(upper=True), NO_FOLDER),
        ("entries in a folder of the zip", dict(folder="sorvantile-9.9.9"), NO_FOLDER),
    ]
    for i, (name, options, error) in enumerate(cases):
        path = d / f"case-{i}.svup"
        package(path, SMALL, **options)
        r, out = site.apply(path, token)
        assert (r.status, out) == (400, {"error": error}), name
    assert answer(site.apply(not_zip, token)) == (400, {"error": NOT_A_PACKAGE})
    # A valid package elsewhere than the drives or the data folder, and a link out to it.
    elsewhere = tmp_path / "valid.svup"
    package(elsewhere, SMALL)
    os.symlink(elsewhere, d / "link.svup")
    for path in (elsewhere, d / "link.svup", d / "missing.svup", "relative.svup"):
        assert answer(site.apply(path, token)) == (400, {"error": NOT_A_PACKAGE}), path
    assert post(site.server, "/api/system/updates/apply", "{", token)[1] == {"error": "That could not be read."}
    assert not (d / "updates").exists()
    assert site.sql("SELECT COUNT(*) FROM updates") == [(0,)]
    assert site.sql("SELECT COUNT(*) FROM backups") == [(0,)]


def backup_folder(site, tmp_path, token):
    r, out = post(site.server, "/api/system/backup-dir", {"dir": str(tmp_path / "backups")}, token)
    assert r.status == 200, out


def test_an_update_installs_at_the_next_start_and_rolls_back_to_the_old_program_and_data(site, tmp_path):
    token = site.owner()
    backup_folder(site, tmp_path, token)
    svup = site.data / "sorvantile-9.9.9.svup"
    sha = package(svup, NEXT)
    r, out = site.apply(svup, token)
    assert r.status == 200, out
    assert (out["manifest"]["version"], out["currentVersion"], out["newer"]) == ("9.9.9", "2.0.0", True)
    staged = site.data / "updates" / "sorvantile-9.9.9"
    assert stat.S_IMODE(os.stat(staged).st_mode) == 0o755
    assert sha256_of(staged) == sha
    assert (site.data / "updates" / "pending").read_text().strip() == str(staged)
    [(backup, reason)] = site.sql("SELECT path, reason FROM backups")
    assert reason == "pre_update"
    assert site.sql("SELECT version, from_version, applied_by, result, backup_path, note FROM updates") == [
        ("9.9.9", "2.0.0", 1, "installed", backup, "Faster bills; New lab reports")]
    history = get(site.server, "/api/system/updates", token)[1]["history"]
    assert [(h["version"], h["fromVersion"], h["result"], h["backupPath"]) for h in history] == [
        ("9.9.9", "2.0.0", "installed", backup)]
    assert history[0]["appliedBy"] == site.sql("SELECT name FROM staff WHERE id = 1")[0][0]
    pin = (site.data / "first-owner-pin.txt").read_text()[:6]
    assert answer(site.rollback(pin, token)) == (409, {"error": WAITING})

    old_sha = sha256_of(site.program)
    pid = site.restart().proc.pid
    assert site.health() == "9.9.9"
    assert site.server.proc.pid == pid and site.server.proc.poll() is None
    assert os.readlink(f"/proc/{pid}/exe") == str(site.program)
    assert sha256_of(str(site.program) + ".previous") == old_sha
    assert not (site.data / "updates" / "pending").exists()
    assert site.server.log_lines("update installed; restarting into the new version")

    # Recorded after the update: gone once the roll-back has restored the backup.
    site.sql("INSERT INTO patients (code, name, phone) VALUES ('P-SINCE', 'Registered since', '9800000001')")
    token = site.owner()
    r, out = site.rollback(pin, token)
    assert (r.status, out) == (200, {"version": "2.0.0", "backupPath": backup})
    assert site.sql("SELECT result FROM updates") == [("rolled_back",)]

    site.restart()
    assert site.health() == "2.0.0"
    assert sha256_of(site.program) == old_sha
    site.restart()
    assert site.health() == "2.0.0"
    assert site.sql("SELECT COUNT(*) FROM patients WHERE code = 'P-SINCE'") == [(0,)]
    assert site.sql("SELECT COUNT(*) FROM updates") == [(0,)]  # the backup was taken before the update's row


def test_a_large_program_is_staged_without_being_held(site, tmp_path):
    token = site.owner()
    backup_folder(site, tmp_path, token)
    big = tmp_path / "big-program"
    with open(big, "wb") as f:
        for _ in range(200):
            f.write(os.urandom(1 << 20))
    package(site.data / "big.svup", big)
    get(site.server, "/api/health")
    before = peak_rss_mb(site.server)
    r, out = site.apply(site.data / "big.svup", token)
    assert r.status == 200, out
    assert peak_rss_mb(site.server) - before < 100
    assert sha256_of(site.data / "updates" / "sorvantile-9.9.9") == sha256_of(big)


def stage_small(site, tmp_path, token):
    backup_folder(site, tmp_path, token)
    package(site.data / "small.svup", SMALL)
    r, out = site.apply(site.data / "small.svup", token)
    assert r.status == 200, out
    return site.data / "updates" / "sorvantile-9.9.9"


def test_a_staged_update_that_does_not_prove_itself_is_not_installed_and_its_restore_waits(site, tmp_path):
    token = site.owner()
    staged = stage_small(site, tmp_path, token)
    [(backup,)] = site.sql("SELECT path FROM backups")
    program = site.program.read_bytes()
    restore = site.data / "restore" / "pending.svbk"

    for spoil, reason in [
        (lambda: staged.write_bytes(SMALL + b"# altered after apply\n"), "is not the program that was applied"),
        (lambda: (site.data / "updates" / "pending").write_text(str(tmp_path / "sorvantile-9.9.9")),
         "which is not in the update folder"),
    ]:
        shutil.copy(tmp_path / "backups" / os.path.basename(backup), tmp_path / "copy.svbk")
        os.makedirs(restore.parent, exist_ok=True)
        shutil.copy(tmp_path / "copy.svbk", restore)
        shutil.copy(staged, tmp_path / "sorvantile-9.9.9")
        shutil.copy(str(staged) + ".manifest.json", tmp_path / "sorvantile-9.9.9.manifest.json")
        (site.data / "updates" / "pending").write_text(str(staged))
        site.sql("UPDATE updates SET result = 'installed', note = ''")
        spoil()
        site.restart()
        assert site.health() == "2.0.0"
        assert site.program.read_bytes() == program
        assert not (site.data / "updates" / "pending").exists()
        assert restore.exists()
        assert site.server.log_lines("could not install a staged update; continuing on the current version")
        assert site.server.log_lines("a staged restore waits: the program it belongs with did not install")
        [(result, note)] = site.sql("SELECT result, note FROM updates")
        assert result == "failed" and reason in note, note
        staged.write_bytes(SMALL)


def test_a_blank_marker_or_a_missing_staged_file_is_forgotten(site, tmp_path):
    token = site.owner()
    staged = stage_small(site, tmp_path, token)
    marker = site.data / "updates" / "pending"
    marker.write_text("  \n")
    site.restart()
    assert site.health() == "2.0.0" and not marker.exists()
    marker.write_text(str(staged))
    os.remove(staged)
    site.restart()
    assert site.health() == "2.0.0" and not marker.exists()
    assert site.server.log_lines("a staged update is missing; ignoring it")
    assert site.sql("SELECT result FROM updates") == [("installed",)]


def test_a_failed_apply_leaves_the_old_program_and_nothing_staged(site, tmp_path):
    token = site.owner()
    backup_folder(site, tmp_path, token)
    (site.data / "updates").write_text("a file where the update folder goes")
    package(site.data / "small.svup", SMALL)
    program = site.program.read_bytes()
    r, out = site.apply(site.data / "small.svup", token)
    assert r.status == 500, out
    assert site.program.read_bytes() == program
    assert site.sql("SELECT COUNT(*) FROM updates") == [(0,)]
    site.restart()
    assert site.health() == "2.0.0"


def someone_with_settings(site, token, pin="4321"):
    """A staff member who holds clinic.settings through a role of the clinic's own, not the owner's."""
    staff = site.sql("INSERT INTO staff (name, role, pin_hash) VALUES ('Admin', 'receptionist', ?) RETURNING id",
                     bcrypt(pin))[0][0]
    role = site.sql("INSERT INTO roles (base, name) VALUES ('receptionist', 'Settings only') RETURNING id")[0][0]
    site.sql("INSERT INTO role_permissions (role_id, permission) VALUES (?, 'clinic.settings')", role)
    site.sql("INSERT INTO staff_roles (staff_id, role_id) VALUES (?, ?)", staff, role)
    return signed_in(site.server, staff, pin)


def test_the_roll_back_asks_the_owner_for_their_pin_and_a_whole_backup(site, tmp_path):
    token = site.owner()
    pin = (site.data / "first-owner-pin.txt").read_text()[:6]
    assert answer(site.rollback(pin, token)) == (404, {"error": "That record no longer exists."})
    admin = someone_with_settings(site, token)
    for sent in ("4321", pin):
        assert answer(site.rollback(sent, admin)) == (403, {"error": "Only the owner can roll back an update."})

    # An update recorded as installed by this version, its program set aside beside the running one.
    backup_folder(site, tmp_path, token)
    r, out = post(site.server, "/api/system/backup", "", token)
    assert r.status == 200, out
    backup = out["path"]
    site.sql("INSERT INTO updates (version, from_version, backup_path) VALUES ('2.0.0', '1.9.0', ?)", backup)
    shutil.copy(site.program, str(site.program) + ".previous")
    damaged = tmp_path / "damaged.svbk"
    with zipfile.ZipFile(backup) as src, zipfile.ZipFile(damaged, "w") as out:
        for item in src.infolist():
            body = src.read(item.filename)
            if item.filename == "manifest.json":
                m = json.loads(body)
                m["databaseSha256"] = "0" * 64
                body = json.dumps(m).encode()
            out.writestr(item, body)
    shutil.move(backup, tmp_path / "kept.svbk")
    r, out = site.rollback(pin, token)
    assert (r.status, out) == (409, {"error": "This cannot be rolled back: the previous version or its backup is not "
                                              f"on this computer: the backup {backup} is missing."})
    shutil.copy(damaged, backup)
    r, out = site.rollback(pin, token)
    assert (r.status, out) == (409, {"error": "This cannot be rolled back: the previous version or its backup is not "
                                              "on this computer: this backup is damaged: the database does not match "
                                              "its own checksum."})
    shutil.copy(tmp_path / "kept.svbk", backup)
    # The program set aside is not the one the start recorded (no digest was): refused, nothing staged.
    r, out = site.rollback(pin, token)
    assert r.status == 409 and "sorvantile.previous is not the program the update replaced" in out["error"], out
    assert not (site.data / "updates" / "pending").exists()
    assert not (site.data / "restore" / "pending.svbk").exists()

    wrong = "000000" if pin != "000000" else "111111"
    r, out = site.rollback(wrong, token)
    assert (r.status, out) == (403, {"error": "That PIN is not right. Rolling back needs your own PIN."})
    for _ in range(10):
        r, out = site.rollback(wrong, token)
        if r.status == 429:
            break
    assert r.status == 429 and out["error"].startswith("too many wrong PINs: try again after "), out


def test_the_hosted_edition_has_no_update_routes(hosted_server):
    need_postgres()
    h = hosted_server()
    _, _, token = h.clinic_with_owner()
    for method, path in (("GET", "/api/system/updates"), ("POST", "/api/system/updates/apply"),
                         ("POST", "/api/system/updates/rollback")):
        r = get(h.server, path, token)[0] if method == "GET" else post(h.server, path, {}, token)[0]
        assert r.status == 404, path
