"""Printing on the clinic's printers end to end: the test printer's folder, the choice of printer per kind of
page, the hosted edition that prints nothing itself, and a real CUPS daemon on loopback with a cups-pdf queue."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from helpers import NO_LIMITS, clinic_db, free_port, get, owner_token, post

PDF = b"%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj " \
      b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"
TEST_PRINTER = {"name": "Sorvantile test printer", "default": True, "ready": True, "status": "ready"}
UNSET = {"slip": "", "a4": "", "a5": "", "label": ""}


def job(server, token, body, printer="Sorvantile test printer", copies="1"):
    query = urllib.parse.urlencode({"printer": printer, "copies": copies})
    return post(server, f"/api/print/jobs?{query}", body, token,
                {"Content-Type": "application/pdf"})


@pytest.fixture
def folder():
    d = tempfile.mkdtemp(prefix="sv-print-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def printing(fresh_server, folder):
    """(server, owner's session, folder) of a clinic whose jobs go to the test printer's folder."""
    server = fresh_server({**NO_LIMITS, "SORVANTILE_PRINT_FOLDER": folder})
    return server, owner_token(server), folder


def test_the_test_printer_takes_numbered_jobs(printing):
    server, token, folder = printing
    r, body = get(server, "/api/print/setup", token)
    assert r.status == 200, body
    assert body == {"prints": True, "printers": [TEST_PRINTER], "choices": UNSET, "screens": False}

    r, body = job(server, token, PDF, copies="0")
    assert (r.status, body) == (200, {"ok": True})
    r, body = job(server, token, PDF, copies="3")
    assert (r.status, body) == (200, {"ok": True})
    assert sorted(os.listdir(folder)) == ["001-1x.pdf", "002-3x.pdf"]
    with open(os.path.join(folder, "002-3x.pdf"), "rb") as f:
        assert f.read() == PDF

    r, body = job(server, token, PDF, copies="21")
    assert (r.status, body) == (502, {"error": "The page did not reach Sorvantile test printer: twenty copies at "
                                               "most at a time"})
    r, body = job(server, token, PDF, printer="Other")
    assert r.status == 502 and 'no printer called "Other"' in body["error"], body
    r, body = job(server, token, PDF, printer="  ")
    assert (r.status, body) == (502, {"error": "The page did not reach : no printer was chosen"})
    r, body = job(server, token, b"hello")
    assert (r.status, body) == (400, {"error": "Only a PDF is sent to a printer."})
    assert len(os.listdir(folder)) == 2


def test_a_job_of_letters_for_copies_prints_one(printing):
    server, token, folder = printing
    for copies in ("", "-4", "many", "99999999999999999999"):
        r, body = job(server, token, PDF, copies=copies)
        assert (r.status, body) == (200, {"ok": True}), copies
    assert sorted(os.listdir(folder)) == ["001-1x.pdf", "002-1x.pdf", "003-1x.pdf", "004-1x.pdf"]


def test_twenty_five_mebibytes_is_the_most_a_job_holds(printing):
    server, token, folder = printing
    most = 25 * 1024 * 1024
    whole = PDF + b"%" + b"x" * (most - len(PDF) - 2) + b"\n"
    assert len(whole) == most
    r, body = job(server, token, whole + b"\n")
    assert (r.status, body) == (400, {"error": "That page is too large to print at once."})
    r, body = job(server, token, whole)
    assert (r.status, body) == (200, {"ok": True})
    assert os.path.getsize(os.path.join(folder, "001-1x.pdf")) == most


def test_two_jobs_at_once_leave_two_files(printing):
    server, token, folder = printing
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(job(server, token, PDF)[0].status)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [200, 200]
    assert sorted(os.listdir(folder)) == ["001-1x.pdf", "002-1x.pdf"]


def test_a_test_page_is_drawn_to_its_kind_of_page(printing):
    server, token, folder = printing
    r, body = post(server, "/api/print/test", {"kind": "a3", "printer": "Sorvantile test printer"}, token)
    assert (r.status, body) == (400, {"error": 'no such kind of page: "a3"'})
    assert os.listdir(folder) == []
    r, body = post(server, "/api/print/test", {"kind": "slip", "printer": "Sorvantile test printer"}, token)
    assert (r.status, body) == (200, {"ok": True})
    [page] = os.listdir(folder)
    path = os.path.join(folder, page)
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    w, h = re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info).groups()
    assert (round(float(w), 2), round(float(h), 2)) == (226.77, 283.46), info
    text = subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True, check=True).stdout
    assert "Sorvantile test page" in text, text


def test_the_printer_chosen_per_kind_of_page(printing):
    server, token, _ = printing
    r, body = post(server, "/api/settings/printers", {"slip": "  Roll  "}, token)
    assert (r.status, body) == (200, {"slip": "Roll", "a4": "", "a5": "", "label": ""})
    r, body = post(server, "/api/settings/printers", {"legal": "x", "a4": "Office"}, token)
    assert (r.status, body) == (400, {"error": 'no such kind of page: "legal"'})
    r, body = post(server, "/api/settings/printers", "[1]", token)
    assert (r.status, body) == (400, {"error": "That could not be read."})
    db = clinic_db(server)
    db.execute("INSERT INTO settings (key, value) VALUES ('printer.legal', 'Big')")
    db.commit()
    r, body = get(server, "/api/print/setup", token)
    assert body["choices"] == {"slip": "Roll", "a4": "", "a5": "", "label": ""}


def test_the_choices_come_in_the_order_of_the_kinds_of_page(printing):
    server, token, _ = printing
    r, body = get(server, "/api/print/setup", token)
    assert r.status == 200 and list(body["choices"]) == ["slip", "a4", "a5", "label"], body
    r, body = post(server, "/api/settings/printers", {"label": "Zebra", "a4": "Office"}, token)
    assert r.status == 200 and list(body.items()) == [("slip", ""), ("a4", "Office"), ("a5", ""), ("label", "Zebra")]


def test_the_hosted_edition_prints_nothing_itself(hosted_server, folder):
    hosted = hosted_server({"SORVANTILE_PRINT_FOLDER": folder})
    _, _, token = hosted.clinic_with_owner()
    server = hosted.server
    r, body = get(server, "/api/print/setup", token)
    assert (r.status, body) == (200, {"prints": False, "printers": [], "choices": {}, "screens": False})
    r, body = job(server, token, PDF)
    assert (r.status, body) == (409, {"error": "This Sorvantile cannot reach the clinic's printers: download the PDF "
                                               "and print it."})
    for path, sent in (("/api/print/test", {"kind": "slip", "printer": "Sorvantile test printer"}),
                       ("/api/settings/printers", {"slip": "Roll"})):
        r, body = post(server, path, sent, token)
        assert (r.status, body) == (404, {"error": "The hosted edition prints nothing itself."}), path
    assert os.listdir(folder) == []


def test_without_lpstat_setup_explains_that_pages_come_as_pdfs(fresh_server):
    server = fresh_server({**NO_LIMITS, "PATH": "/nonexistent"})
    token = owner_token(server)
    r, body = get(server, "/api/print/setup", token)
    assert (r.status, body) == (200, {"prints": False, "printers": [], "choices": UNSET, "screens": False,
                                      "why": "This computer has no way set up to print from Sorvantile, so pages "
                                             "come as PDFs."})
    r, body = job(server, token, PDF, printer="PDF")
    assert (r.status, body) == (502, {"error": "The page did not reach PDF: lp: executable file not found: "})


class Cups:
    """A CUPS daemon of the test's own on a free loopback port, with its files in a folder of its own."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="sv-cups-")
        for d in ("spool", "cache", "state", "tmp", "log"):
            os.mkdir(os.path.join(self.root, d))
        self.port = free_port()
        with open(os.path.join(self.root, "cupsd.conf"), "w") as f:
            f.write(f"Listen 127.0.0.1:{self.port}\nBrowsing Off\nDefaultAuthType None\nWebInterface No\n"
                    "LogLevel warn\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n</Policy>\n")
        with open(os.path.join(self.root, "cups-files.conf"), "w") as f:
            f.write(f"ServerRoot {self.root}\nRequestRoot {self.root}/spool\nCacheDir {self.root}/cache\n"
                    f"StateDir {self.root}/state\nTempDir {self.root}/tmp\nErrorLog {self.root}/log/error_log\n"
                    f"AccessLog {self.root}/log/access_log\nPageLog {self.root}/log/page_log\n"
                    "FileDevice Yes\nSandboxing Relaxed\n")
        self.env = {**os.environ, "CUPS_SERVER": f"127.0.0.1:{self.port}"}
        self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", f"{self.root}/cupsd.conf", "-s",
                                      f"{self.root}/cups-files.conf"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 15
        while subprocess.run(["lpstat", "-r"], env=self.env, capture_output=True).returncode != 0:
            assert time.time() < deadline and self.proc.poll() is None, "cupsd did not start"
            time.sleep(0.1)

    def admin(self, *args):
        # A cupsd just started can still drop a connection on a busy machine: only that is tried again.
        for _ in range(20):
            done = subprocess.run(list(args), env=self.env, capture_output=True)
            if done.returncode == 0 or b"Unable to connect to server" not in done.stderr:
                break
            time.sleep(0.2)
        done.check_returncode()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def cups():
    if not os.path.exists("/usr/lib/cups/backend/cups-pdf"):
        pytest.skip("cups-pdf is not installed: run scripts/deps")
    c = Cups()
    yield c
    c.stop()


def cups_pdf_output():
    """The folder cups-pdf writes this user's jobs to (its configuration's "Out ${HOME}/PDF")."""
    return os.path.join(os.path.expanduser("~"), "PDF")


def test_cups_lists_its_queues_and_prints_on_a_pdf_queue(cups, fresh_server, folder):
    cups.admin("lpadmin", "-p", "Other", "-v", "file:/dev/null", "-E", "-m", "raw")
    cups.admin("lpadmin", "-p", "PDF", "-v", "cups-pdf:/", "-P", "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd", "-E")
    cups.admin("lpadmin", "-d", "PDF")
    # The server's temporary folder is the test's, to see that the job's file does not stay there.
    server = fresh_server({**NO_LIMITS, "CUPS_SERVER": f"127.0.0.1:{cups.port}", "TMPDIR": folder})
    token = owner_token(server)
    r, body = get(server, "/api/print/setup", token)
    assert r.status == 200 and body["prints"] is True, body
    assert body["printers"] == [{"name": "PDF", "default": True, "ready": True, "status": "ready"},
                                {"name": "Other", "default": False, "ready": True, "status": "ready"}]

    out = cups_pdf_output()
    before = set(glob.glob(os.path.join(out, "*.pdf")))
    r, body = job(server, token, PDF, printer="PDF")
    assert (r.status, body) == (200, {"ok": True})
    made = []
    deadline = time.time() + 30
    while not made and time.time() < deadline:
        made = [p for p in set(glob.glob(os.path.join(out, "*.pdf"))) - before if os.path.getsize(p) > 0]
        time.sleep(0.1)
    try:
        assert made, "no PDF came out of the queue"
        with open(made[0], "rb") as f:
            assert f.read(5) == b"%PDF-"
    finally:
        for p in made:
            os.remove(p)
    assert os.listdir(folder) == []

    cups.admin("cupsdisable", "PDF")
    r, body = get(server, "/api/print/setup", token)
    assert body["printers"][0] == {"name": "PDF", "default": True, "ready": False, "status": "stopped"}
    r, body = job(server, token, PDF, printer="Nowhere")
    assert r.status == 502 and body["error"].startswith("The page did not reach Nowhere: lp: exit status 1: "), body
