"""The month's admissions register end to end: its JSON on both editions, the CSV with its guarded cells, the
printed sheet, refusals of months that cannot be drawn, and the PDFs housekeeping keeps in the registers folder."""
import datetime
import os
import subprocess
import time

from helpers import NO_LIMITS, Server, clock_from, db_at, faked, get, owner_of, pdf, saved, signed_in, stored, text
from helpers import wait_for_files as wait_for
from helpers import priced_clinic  # noqa: F401 (the fixture `clinic`)
from stay_steps import admitted, now, ward

MONTH = "a register is drawn for a month, written YYYY-MM, that has begun"


def this_month():
    return now().strftime("%Y-%m")


def next_month():
    t = now()
    return f"{t.year + t.month // 12}-{t.month % 12 + 1:02d}"


def month_of_stays(clinic):
    """Three stays of this month (one died) and one cancelled, in General's beds G1 to G4."""
    beds, _ = ward(clinic, "General", [{"label": f"G{i}"} for i in range(1, 5)])
    doctor, _ = clinic.person("Dr Rao", {"care.patients": "all"})
    start = now() - datetime.timedelta(minutes=30)
    a = admitted(clinic, beds["G1"], doctor, start, "=SUM(A1)")
    b = admitted(clinic, beds["G2"], doctor, start + datetime.timedelta(minutes=1), "Meena")
    c = admitted(clinic, beds["G3"], doctor, start + datetime.timedelta(minutes=2), "Mohan")
    d = admitted(clinic, beds["G4"], doctor, start + datetime.timedelta(minutes=3), "Suresh")
    clinic.run(f"UPDATE admissions SET discharged_at = '{stored(now())}', discharge_kind = 'died', "
               f"discharge_note = 'cardiac arrest' WHERE id = {b['id']} RETURNING 1")
    clinic.run(f"UPDATE admissions SET cancelled_at = '{stored(now())}', cancel_reason = 'wrong patient' "
               f"WHERE id = {d['id']} RETURNING 1")
    clinic.run(f"UPDATE admissions SET is_mlc = 1 WHERE id = {c['id']} RETURNING 1")
    return a, b, c, d


def test_the_register_of_the_month_and_its_refusals(clinic):
    a, b, c, d = month_of_stays(clinic)
    r, reg = get(clinic.server, "/api/wards/register", clinic.owner)
    assert r.status == 200, reg
    assert reg["month"] == this_month()
    assert [row["number"] for row in reg["rows"]] == [a["number"], b["number"], c["number"], d["number"]]
    rows = {row["admissionId"]: row for row in reg["rows"]}
    assert rows[a["id"]]["how"] == "in G1" and rows[a["id"]]["from"] == "direct" and "mlc" not in rows[a["id"]]
    assert rows[b["id"]]["how"] == "died" and rows[b["id"]]["out"] == f"{now().day} {now().strftime('%b')}"
    assert rows[c["id"]]["mlc"] == "YES"
    assert rows[d["id"]]["how"] == "cancelled" and rows[d["id"]]["cancelled"] is True and "out" not in rows[d["id"]]
    assert "cancelled" not in rows[a["id"]]
    assert reg["left"] == {"died": 1} and reg["inBeds"] == 2 and reg["cancelled"] == 1
    assert reg["averageStay"] == 1

    for month in ("2026-13", "March", next_month(), "2026-3"):
        r, body = get(clinic.server, f"/api/wards/register?month={month}", clinic.owner)
        assert (r.status, body) == (400, {"error": MONTH}), month
        r, body = get(clinic.server, f"/api/wards/register/{month}.csv", clinic.owner)
        assert r.status == 400 and r.getheader("Content-Type").startswith("application/json"), month
        assert body == {"error": MONTH}
        r, body = pdf(clinic, f"/api/print/register/admissions/{month}.pdf")
        assert r.status == 400 and b"%PDF" not in body, month


def test_the_csv_and_the_printed_sheet(clinic, tmp_path):
    month_of_stays(clinic)
    month = this_month()
    r, body = clinic.server.request("GET", f"/api/wards/register/{month}.csv",
                                    headers={"Cookie": "sorvantile_session=" + clinic.owner})
    assert r.status == 200
    assert r.getheader("Content-Type") == "text/csv; charset=utf-8"
    assert r.getheader("Content-Disposition") == f'attachment; filename="admissions-{month}.csv"'
    lines = body.decode().split("\n")
    assert lines[0] == "IP no,Admitted,UHID,Patient,Age/Sex,Address,Under,From,MLC no,Left,How"
    assert ",'=SUM(A1)," in lines[1] and len(lines) == 6 and lines[-1] == ""

    r, body = pdf(clinic, f"/api/print/register/admissions/{month}.pdf")
    assert r.status == 200, body
    name = f"admissions-register-{now().strftime('%B')}-{now().year}.pdf"
    assert name in r.getheader("Content-Disposition")
    path = saved(tmp_path, "register.pdf", body)
    size = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
    width, height = [float(x) for x in size.split("Page size:")[1].split("pts")[0].split(" x ")]
    assert width > height, "landscape"
    words = " ".join(text(path).split())
    for title in ("SL", "IP NO", "ADMITTED", "UHID", "PATIENT", "AGE/SEX", "ADDRESS", "UNDER", "FROM", "MLC NO",
                  "LEFT", "HOW"):
        assert title in words, title
    assert "3 admissions · 1 cancelled · occupancy 0% · average stay 1.0 days · 1 died" in words
    assert "Prepared by" in words and "Signature of the doctor in charge" in words
    owner = clinic.run(f"SELECT name FROM staff WHERE id = {owner_of(clinic)}")
    assert owner in words


def test_housekeeping_keeps_this_and_last_months_registers_once_a_ward_exists(tmp_path, clock_file):
    clock_from(clock_file, "2026-03-20 10:00:00")
    env = {**NO_LIMITS, **faked(clock_file), "SORVANTILE_DATA_DIR": str(tmp_path)}
    folder = tmp_path / "registers"
    first = Server(env)
    try:
        # Without a ward the day registers are kept and no admissions register.
        assert wait_for([str(folder / "2026-03-20-op.pdf")]), first.lines
        time.sleep(1)
        assert not [n for n in os.listdir(folder) if n.endswith("-admissions.pdf")]
        token = signed_in(first, 1, (tmp_path / "first-owner-pin.txt").read_text()[:6])
        r, body = first.request("POST", "/api/wards", body=b'{"name": "General", "beds": [{"label": "G1"}]}',
                                headers={"Cookie": "sorvantile_session=" + token, "Content-Type": "application/json"})
        assert r.status == 200, body
    finally:
        first.stop()
    # March's name taken by a folder holding a file: its write fails, and is logged, with nothing of it
    # left behind; February's is still kept.
    (folder / "2026-03-admissions.pdf").mkdir()
    (folder / "2026-03-admissions.pdf" / "kept").write_bytes(b"earlier")
    second = Server(env)
    try:
        february = str(folder / "2026-02-admissions.pdf")
        assert wait_for([february]) == [february], second.lines
        assert second.wait_for_log("could not write the admissions register", 15), second.lines
        assert (folder / "2026-03-admissions.pdf" / "kept").read_bytes() == b"earlier"
        assert sorted(n for n in os.listdir(folder) if "admissions" in n) == ["2026-02-admissions.pdf",
                                                                              "2026-03-admissions.pdf"]
        assert "February 2026" in " ".join(text(february).split())
    finally:
        second.stop()
    (folder / "2026-03-admissions.pdf" / "kept").unlink()
    (folder / "2026-03-admissions.pdf").rmdir()
    third = Server(env)
    try:
        march = str(folder / "2026-03-admissions.pdf")
        assert wait_for([march]) == [march], third.lines
        words = " ".join(text(march).split())
        assert "ADMISSIONS REGISTER" in words and "March 2026" in words and "0 admissions · occupancy 0%" in words
        assert not third.log_lines("could not draw the admissions register")
    finally:
        third.stop()
    with db_at(str(tmp_path)) as conn:
        assert conn.execute("SELECT COUNT(*) FROM wards").fetchone()[0] == 1
