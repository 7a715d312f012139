"""The day registers end to end on both editions: the OP and bill registers of a day drawn as landscape A4
sheets (read back with poppler's tools), the days refused, the print logged, the permission, the bound
clinic's rows alone in the hosted edition; and housekeeping keeping yesterday's and today's registers as files
in the clinic edition and none in the hosted one."""
import datetime
import os
import time

import pytest

from helpers import (NO_LIMITS, Clinic, Server, clinic_of, clock_from, db_at, faked, info, kolkata_today, own, pdf,
                     saved, sql_text, starting_rows, text)
from helpers import wait_for_files as wait_for


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request, clock_file):
    """A clinic whose day is `today`: 5 March 2026 by libfaketime on SQLite, the real day when hosted."""
    if request.param == "postgres":
        c = clinic_of(request)
        c.today = kolkata_today()
        c.owner_name = "Asha"
        return c
    clock_from(clock_file, "2026-03-05 10:00:00")
    c = clinic_of(request, faked(clock_file))
    c.today = datetime.date(2026, 3, 5)
    c.owner_name = "Clinic Owner"
    return c


def seen_today(clinic, name):
    """A patient with an OP visit at 9:05 AM today and its paid bill."""
    arrived = datetime.datetime.combine(clinic.today, datetime.time(3, 35))  # UTC
    patient = clinic.patient(name)
    visit = clinic.insert("visits", patient_id=patient, token_date=clinic.today.isoformat(), token="A-1",
                          reason="Fever", arrived_at=arrived.strftime("%Y-%m-%d %H:%M:%S"))
    clinic.insert("invoices", number=f"IN-{patient}", patient_id=patient, visit_id=visit, status="due",
                  subtotal_paise=50000, total_paise=50000, created_at=arrived.strftime("%Y-%m-%d %H:%M:%S"))
    return patient


def flat(path):
    return " ".join(text(path).split())


@pytest.mark.parametrize("key, title, heading, row", [("op", "OP Register", "OP REGISTER", "Ravi Kumar"),
                                                      ("bills", "Bill Register", "BILL REGISTER", "IN-")])
def test_a_day_register_is_drawn_logged_and_refused_for_days_not_begun(clinic, tmp_path, key, title, heading, row):
    seen_today(clinic, "Ravi Kumar")
    base = f"/api/print/register/{key}/"
    for day, sentence in [("2025-02-30", "That is not a date this register can be drawn for."),
                          ("05-03-2026", "That is not a date this register can be drawn for."),
                          ("2026-3-5", "That is not a date this register can be drawn for."),
                          ("1899-12-31", "That is not a date this register can be drawn for."),
                          ("9" * 400, "That is not a date this register can be drawn for."),
                          ((clinic.today + datetime.timedelta(days=1)).isoformat(), "That day has not happened yet.")]:
        r, body = pdf(clinic, base + day + ".pdf")
        assert (r.status, body) == (400, b'{"error":"' + sentence.encode() + b'"}\n'), day

    r, body = pdf(clinic, base + clinic.today.isoformat() + ".pdf")
    assert r.status == 200, body
    assert r.getheader("Content-Type") == "application/pdf"
    assert r.getheader("Content-Disposition").startswith("inline; filename=")
    assert r.getheader("Cache-Control") == "no-store"
    path = saved(tmp_path, "register.pdf", body)
    assert "841.89 x 595.276 pts (A4)" in info(path)
    words = flat(path)
    for wanted in (heading, "System-generated on", f" by {clinic.owner_name}", row):
        assert wanted in words, (wanted, words)

    day_name = clinic.today.strftime("%A, ") + str(clinic.today.day) + clinic.today.strftime(" %B %Y")
    logged = clinic.run(f"SELECT report || '|' || period || '|' || action || '|' || COALESCE(doctor_id, 0) "
                        f"FROM report_access WHERE {own(clinic)}")
    assert logged == f"{title}|{day_name}|print|0"


def test_a_register_needs_the_registers_permission(clinic):
    _, token = clinic.person("Dr Nair", {"care.patients": "all"})
    for key in ("op", "bills"):
        r, body = pdf(clinic, f"/api/print/register/{key}/{clinic.today.isoformat()}.pdf", token)
        assert r.status == 403, body


def test_the_hosted_register_shows_the_bound_clinics_visits_only(hosted_server, tmp_path):
    h = hosted_server()
    clinic_id, _, token = h.clinic_with_owner()
    h.sql(starting_rows(clinic_id))
    clinic = Clinic(h.server, token, h.sql, h, clinic_id)
    clinic.today = kolkata_today()
    seen_today(clinic, "Ravi Kumar")
    other = clinic.hosted.clinic("Other Clinic")
    theirs = int(clinic.hosted.sql(f"INSERT INTO patients (clinic_id, code, name) VALUES ({other}, 'P-X', "
                                   f"'Zubin Elsewhere') RETURNING id"))
    clinic.hosted.sql(f"INSERT INTO visits (clinic_id, patient_id, token_date) VALUES ({other}, {theirs}, "
                      f"{sql_text(clinic.today.isoformat())})")
    r, body = pdf(clinic, f"/api/print/register/op/{clinic.today.isoformat()}.pdf")
    assert r.status == 200, body
    words = flat(saved(tmp_path, "op.pdf", body))
    assert "Ravi Kumar" in words
    assert "Zubin" not in words
    assert "1 patient" in words


def test_housekeeping_keeps_yesterdays_and_todays_registers_as_files(fresh_server, clock_file):
    clock_from(clock_file, "2025-03-14 10:00:00")
    server = fresh_server({**NO_LIMITS, **faked(clock_file)})
    folder = os.path.join(server.data, "registers")
    names = ["2025-03-13-op.pdf", "2025-03-13-bills.pdf", "2025-03-14-op.pdf", "2025-03-14-bills.pdf"]
    paths = [os.path.join(folder, n) for n in names]
    assert wait_for(paths) == paths, os.listdir(folder) if os.path.isdir(folder) else server.lines
    words = " ".join(text(paths[2]).split())
    assert "OP REGISTER" in words and "Friday, 14 March 2025" in words
    assert "No patients were seen in this period." in words
    assert "BILL REGISTER" in " ".join(text(paths[1]).split())
    assert not server.log_lines("could not draw a day register")


def test_a_register_that_cannot_be_drawn_is_logged_and_the_others_are_still_kept(tmp_path, clock_file):
    clock_from(clock_file, "2025-03-14 10:00:00")
    env = {**NO_LIMITS, **faked(clock_file), "SORVANTILE_DATA_DIR": str(tmp_path)}
    Server(env).stop()
    with db_at(str(tmp_path)) as conn:  # the OP register reads the casualty cases
        conn.execute("DROP TABLE casualty_cases")
    server = Server(env)
    try:
        bills = [str(tmp_path / "registers" / f"2025-03-1{d}-bills.pdf") for d in (3, 4)]
        assert wait_for(bills) == bills
        deadline = time.time() + 5  # the log is read on a thread of its own
        while len(server.log_lines("could not draw a day register")) < 2 and time.time() < deadline:
            time.sleep(0.05)
        lines = server.log_lines("could not draw a day register")
        assert len(lines) == 2 and all("register=op" in l for l in lines), lines
        assert any("day=2025-03-13" in l for l in lines) and any("day=2025-03-14" in l for l in lines), lines
        assert not os.path.exists(tmp_path / "registers" / "2025-03-14-op.pdf")
        assert server.proc.poll() is None
    finally:
        server.stop()


def test_the_hosted_edition_keeps_no_register_files(hosted_server):
    h = hosted_server()
    h.clinic_with_owner()
    assert h.server.wait_for_log("serving")
    time.sleep(2)
    folder = os.path.join(h.server.data, "registers")
    assert not os.path.isdir(folder) or os.listdir(folder) == []
