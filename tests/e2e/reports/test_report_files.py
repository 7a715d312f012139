"""The report shelf over HTTP on both editions: who reads which report, the desk's one day at a time, each
report as JSON, CSV, a workbook (read back by openpyxl, zipinfo and xmllint) or a PDF (pdftotext), the day
file, and every download logged, also when logging it fails."""
import csv
import io
import json
import subprocess
import zipfile

import openpyxl
import pytest

from helpers import Clinic, clinic_of, own, pdf, saved, starting_rows, text

DAY = "period=custom&from=2026-12-14&to=2026-12-14"
ONE_DAY = "The desk's reports are one day at a time: choose today, yesterday or a day."


@pytest.fixture(params=["sqlite", "postgres"])
def clinic(request):
    c = clinic_of(request)
    c.rao, _ = c.person("Dr Rao", {"care.patients": "all"})
    patient = c.patient("Ravi Kumar", phone="9845012345")
    c.insert("visits", patient_id=patient, token_date="2026-12-14", token="A-1", doctor_id=c.rao,
             arrived_at="2026-12-14 03:35:00")
    return c


def get(clinic, path, token=None):
    r, body = pdf(clinic, path, token)
    return r, body


def status_of(clinic, path, token=None):
    r, body = get(clinic, path, token)
    return r.status, body


def keys_of(clinic, token, query=DAY):
    r, body = get(clinic, "/api/report-files?" + query, token)
    assert r.status == 200, body

    return json.loads(body)


def test_readers_see_what_their_work_needs(clinic):
    doctor, doc_token = clinic.person("Dr Iyer", {"care.patients": "all"})
    _, desk = clinic.person("Desk", {"money.registers": "all"}, role="receptionist")
    _, owner = clinic.person("Partner", {"clinic.analytics": "all", "staff.hr": "all"}, role="receptionist")
    _, hr = clinic.person("HR", {"staff.hr": "all"}, role="receptionist")

    mine = keys_of(clinic, doc_token, DAY + f"&doctor={clinic.rao}")
    assert [l["key"] for l in mine["reports"]] == ["op", "follow-ups"]
    assert (mine["ownOnly"], mine["doctors"], mine["dayOnly"], mine["doctorId"]) == (True, None, False, doctor)

    d = keys_of(clinic, desk)
    assert d["dayOnly"] is True and d["ownOnly"] is False and {clinic.rao, doctor} == {x["id"] for x in d["doctors"]}
    assert [l["key"] for l in d["reports"]] == ["op", "inpatients", "bills", "owes", "follow-ups"]
    for path in ("/api/report-files?period=week", "/api/report-files/op.csv?period=week",
                 "/api/report-files?period=custom&from=2026-12-13&to=2026-12-14",
                 "/api/report-files/day.pdf?period=month"):
        assert status_of(clinic, path, desk) == (400, b'{"error":"' + ONE_DAY.encode() + b'"}\n'), path
    assert status_of(clinic, "/api/report-files/revenue.json?period=week", desk)[0] == 403
    assert status_of(clinic, "/api/report-files/stock.json?" + DAY, desk)[0] == 403
    assert status_of(clinic, "/api/report-files/day.csv?" + DAY, desk)[0] == 404
    assert status_of(clinic, "/api/report-files/day.csv?" + DAY, doc_token)[0] == 403
    for bad in ("abc", "0", "", "12abc"):
        assert keys_of(clinic, desk, DAY + "&doctor=" + bad)["doctorId"] == 0, bad
    assert status_of(clinic, f"/api/report-files?{DAY}&doctor={clinic.rao + 1000}", desk) == (
        400, b'{"error":"That doctor could not be found."}\n')

    o = keys_of(clinic, owner, f"period=month&doctor={clinic.rao}")
    assert o["dayOnly"] is False and o["doctorId"] == clinic.rao
    assert [l["key"] for l in o["reports"]] == ["op", "inpatients", "bills", "revenue", "pharmacy", "stock", "owes",
                                                "follow-ups", "muster"]

    # Someone with staff.hr alone reads the muster roll, and a day file of it alone.
    h = keys_of(clinic, hr)
    assert [(l["key"], l["title"]) for l in h["reports"]] == [("muster", "Muster roll · December 2026")]
    assert h["doctors"] is None
    r, body = get(clinic, "/api/report-files/day.pdf?" + DAY, hr)
    assert r.status == 200 and body.startswith(b"%PDF"), body[:200]
    r, body = get(clinic, "/api/report-files/day.xlsx?" + DAY, hr)
    assert r.status == 200, body
    assert openpyxl.load_workbook(io.BytesIO(body)).sheetnames == ["Muster roll · December 2026"]
    assert status_of(clinic, "/api/report-files/muster.json?" + DAY, desk)[0] == 403
    _, nobody = clinic.person("Cleaner", {"care.vitals": "all"}, role="receptionist")
    assert status_of(clinic, "/api/report-files", nobody)[0] == 403


def test_a_doctor_reads_only_their_own_patients(clinic):
    _, token = clinic.person("Dr Iyer", {"care.patients": "all"})
    r, body = get(clinic, f"/api/report-files/op.json?{DAY}&doctor={clinic.rao}", token)
    assert r.status == 200, body

    answer = json.loads(body)
    assert answer["report"]["rows"] == [] and answer["ownOnly"] is True
    assert answer["report"]["title"] == "OP Register · Dr Iyer"


def logged(clinic):
    return clinic.run(f"SELECT report || '|' || period || '|' || action || '|' || COALESCE(doctor_id, 0) || '|' || ip "
                      f"FROM report_access WHERE {own(clinic)} ORDER BY id DESC LIMIT 1")


def test_each_format_is_sent_whole_and_logged(clinic, tmp_path):
    r, body = get(clinic, "/api/report-files/op.csv?period=custom&from=2026-12-01&to=2026-12-14")
    assert r.status == 200, body
    assert r.getheader("Content-Type") == "text/csv; charset=utf-8"
    assert r.getheader("Content-Disposition") == 'attachment; filename="op-2026-12-01-to-2026-12-14.csv"'
    assert r.getheader("Cache-Control") == "no-store"
    assert next(csv.reader(io.StringIO(body.decode())))[:2] == ["OP Register", "1 Dec 2026 to 14 Dec 2026"]
    assert logged(clinic) == "OP Register|1 Dec 2026 to 14 Dec 2026|export|0|127.0.0.1"

    for query, disposition in [("", "inline"), ("&download=1", "attachment"), ("&download=true", "inline")]:
        r, body = get(clinic, f"/api/report-files/op.pdf?{DAY}{query}")
        assert r.status == 200, body
        assert r.getheader("Content-Disposition") == f'{disposition}; filename="op-2026-12-14.pdf"', query
        assert "Ravi Kumar" in text(saved(tmp_path, "op.pdf", body))
    assert logged(clinic) == "OP Register|Monday, 14 December 2026|print|0|127.0.0.1"

    r, body = get(clinic, f"/api/report-files/bills.json?{DAY}&doctor={clinic.rao}")
    assert r.status == 200, body

    a = json.loads(body)
    assert set(a) == {"report", "period", "byDoctor", "doctors", "doctorId", "ownOnly", "dayOnly"}
    assert (a["byDoctor"], a["doctorId"], a["period"]["doctorId"], a["report"]["title"]) == (
        False, clinic.rao, clinic.rao, "Bill Register")
    assert logged(clinic) == f"Bill Register|Monday, 14 December 2026|view|{clinic.rao}|127.0.0.1"

    r, body = get(clinic, f"/api/report-files/day.pdf?{DAY}")
    assert r.status == 200, body
    assert r.getheader("Content-Disposition") == 'inline; filename="day-file-2026-12-14.pdf"'
    path = saved(tmp_path, "day.pdf", body)
    pages = text(path).split("\f")
    assert "OP REGISTER" in pages[0] and "BILL REGISTER" not in pages[0]
    assert any("BILL REGISTER" in p for p in pages[1:])
    assert logged(clinic) == "The day's file|Monday, 14 December 2026|print|0|127.0.0.1"

    r, body = get(clinic, f"/api/report-files/day.xlsx?{DAY}")
    assert r.status == 200, body
    assert r.getheader("Content-Type") == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
    assert r.getheader("Content-Disposition") == 'attachment; filename="day-file-2026-12-14.xlsx"'
    wb = openpyxl.load_workbook(saved(tmp_path, "day.xlsx", body))
    assert wb.sheetnames == ["OP Register", "In-patients", "Bill Register", "Revenue", "Pharmacy", "Stock", "Who owes",
                             "Follow-ups", "Muster roll · December 2026"]
    with zipfile.ZipFile(tmp_path / "day.xlsx") as z:
        assert z.namelist()[:2] == ["xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"]
        # The styles follow the sheets' relationships, one a sheet.
        styles = f'Id="rId{len(wb.sheetnames) + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        assert styles.encode() + b'relationships/styles"' in \
            z.read("xl/_rels/workbook.xml.rels")
    assert logged(clinic) == "The day's file|Monday, 14 December 2026|export|0|127.0.0.1"


def test_a_report_not_logged_is_still_sent(clinic):
    if clinic.clinic_id:
        clinic.hosted.sql("CREATE FUNCTION no_log() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'kept out'; END $$")
        clinic.hosted.sql("CREATE TRIGGER no_log BEFORE INSERT ON report_access FOR EACH ROW EXECUTE FUNCTION no_log()")
    else:
        clinic.run("CREATE TRIGGER no_log BEFORE INSERT ON report_access BEGIN SELECT RAISE(ABORT, 'kept out'); END")
    r, body = get(clinic, "/api/report-files/op.csv?" + DAY)
    assert r.status == 200 and body.startswith(b"OP Register,"), body
    clinic.server.wait_for_log("report download not logged")
    assert int(clinic.run(f"SELECT COUNT(*) FROM report_access WHERE {own(clinic)}")) == 0


# --- the workbook, read back ---------------------------------------------------------------------

ENTRIES = ["xl/worksheets/sheet1.xml", "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
           "xl/_rels/workbook.xml.rels", "xl/styles.xml"]


def workbook_of(clinic, tmp_path, cells):
    """The OP register of the day as a workbook, with one visit whose reason is `cells`."""
    patient = clinic.patient("Meena\nIyer\x07", phone="0123456789")
    clinic.insert("visits", patient_id=patient, token_date="2026-12-14", token="=2+3", doctor_id=clinic.rao,
                  reason=cells, arrived_at="2026-12-14 04:35:00")
    r, body = get(clinic, "/api/report-files/op.xlsx?" + DAY)
    assert r.status == 200, body
    assert r.getheader("Content-Disposition") == 'attachment; filename="op-2026-12-14.xlsx"'
    return saved(tmp_path, "op.xlsx", body)


def test_the_workbook_is_a_clean_archive_a_spreadsheet_reads(clinic, tmp_path):
    path = workbook_of(clinic, tmp_path, "Fever & <cough>")
    info = subprocess.run(["zipinfo", "-v", str(path)], capture_output=True, text=True, check=True).stdout
    assert info.count("compression method:                             deflated") == 6
    assert info.count("file last modified on (DOS date/time):          1980 Nov 30 00:00:00") == 6
    assert info.count("length of extra field:                          0 bytes") == 6
    with zipfile.ZipFile(path) as z:
        assert z.namelist() == ENTRIES
        for name in ENTRIES:
            data = z.read(name)
            head, rest = data.split(b"\n", 1)
            assert head == b'<?xml version="1.0" encoding="UTF-8"?>' and b"\n" not in rest, name
            check = subprocess.run(["xmllint", "--noout", "-"], input=data, capture_output=True)
            assert check.returncode == 0, (name, check.stderr)
        assert b"<f>" not in z.read("xl/worksheets/sheet1.xml")
    ws = openpyxl.load_workbook(path).active
    assert (ws["A1"].value, ws["A1"].font.b, ws["A1"].font.sz) == ("OP Register", True, 13)
    assert ws["B1"].value == "Monday, 14 December 2026"
    assert all(c.value is None for c in ws[2])
    assert ws["A3"].font.b and ws["A3"].value
    assert ws.freeze_panes == "A4"
    values = [c.value for row in ws.iter_rows(min_row=4) for c in row]
    assert "=2+3" in values and "0123456789" in values and "Meena\nIyer" in values
    assert "Fever & <cough>" in values
    # The report's columns and their widths, as the register sheet gives them.
    widths = [ws.column_dimensions[openpyxl.utils.get_column_letter(i + 1)].width for i in range(ws.max_column)]
    assert all(w >= 6 for w in widths)


def test_an_empty_report_keeps_its_note_in_grey(clinic, tmp_path):
    r, body = get(clinic, "/api/report-files/bills.xlsx?" + DAY)
    assert r.status == 200, body
    ws = openpyxl.load_workbook(saved(tmp_path, "bills.xlsx", body)).active
    assert ws["A4"].value and ws["A4"].font.i and ws["A4"].font.color.rgb == "FF7D8B87"
    assert ws.max_row <= 6


def test_hosted_downloads_stay_with_their_clinic(hosted_server):
    h = hosted_server()

    a_id, _, a_token = h.clinic_with_owner("Asha Clinic", "asha@example.in")
    b_id, _, b_token = h.clinic_with_owner("Bela Clinic", "bela@example.in")
    for c in (a_id, b_id):
        h.sql(starting_rows(c))
    b = Clinic(h.server, b_token, h.sql, h, b_id)
    theirs = b.patient("Zubin Elsewhere")
    b.insert("visits", patient_id=theirs, token_date="2026-12-14", token="B-1", arrived_at="2026-12-14 03:35:00")
    r, body = b.server.request("GET", "/api/report-files/op.csv?" + DAY, headers={"Cookie": "sorvantile_session=" + b_token})
    assert r.status == 200 and b"Zubin" in body
    r, body = h.server.request("GET", "/api/report-files/op.csv?" + DAY, headers={"Cookie": "sorvantile_session=" + a_token})
    assert r.status == 200 and b"Zubin" not in body
    assert h.sql(f"SELECT COUNT(*) FROM report_access WHERE clinic_id = {a_id}") == "1"
