"""Form F end to end on both editions, the server's clock set in Kolkata: the form pre-filled, drafted in two
hands, numbered once complete and then corrected only by notes, printed; the monthly register, its filing and
its CSV; the centre's PCPNDT registration."""
import datetime
import json
import threading

import pytest

from helpers import (KOLKATA, clinic_of, cookie_of, faked, get, owner_token, own, pdf, post, radiology_person, saved,
                     study, text)

INCOMPLETE = "Form F needs every field the Act asks for"
NOT_HERS = "Form F is for a pregnant woman's scan"
NUMBERED = "this scan already has its Form F; correct it with a note"
UNLISTED = "only a doctor listed on the centre's PCPNDT registration may scan a pregnant woman"
HEADER = ("Form F number,Date,Patient,Age/sex,Husband/father,Address,Mobile,Referred by,Children living,LMP,Weeks,"
          "Indication,Sonologist,Centre registration,Corrections")


def moment(clock_file, when):
    """Moves the faked clock of the clinic's server to `when` ("YYYY-MM-DD HH:MM") in Kolkata."""
    # Twenty seconds into the minute, so that the offset's rounding never shows the minute before.
    target = datetime.datetime.strptime(when, "%Y-%m-%d %H:%M").replace(tzinfo=KOLKATA, second=20)
    clock_file.write_text(f"{round((target - datetime.datetime.now(KOLKATA)).total_seconds()):+d}\n")
    return target


def at(clinic, when):
    """The clock at `when`, the owner signed in again there (a session ends with the clock's moves)."""
    moment(clinic.clock, when)
    if clinic.hosted:
        r, body = post(clinic.server, "/api/auth/signin", {"email": "asha@example.in", "password": "a long password"})
        assert r.status == 200, body
        clinic.owner = cookie_of(r)
    else:
        clinic.owner = owner_token(clinic.server)


@pytest.fixture(params=["sqlite", "postgres"], name="clinic")
def centre(request, clock_file):
    """The clinic of either edition, its server's clock at 2:07 PM on 5 March 2026 in Kolkata, with a listed
    sonologist (`doctor`, `token`) and a woman of 30 with a visit (`woman`, `visit`)."""
    moment(clock_file, "2026-03-05 14:07")
    c = clinic_of(request, faked(clock_file))
    c.clock = clock_file
    c.doctor, c.token = radiology_person(c, "Dr Ray", reports=True, listed=True)
    c.woman = c.patient("Meena Iyer", sex="female", age_years=30, address="12 MG Road", phone="9845012345")
    c.visit = c.insert("visits", patient_id=c.woman, token_date="2026-03-05")
    return c


def scan(clinic, patient=None, created="2026-03-05 08:00:00", status="waiting", **columns):
    """An ultrasound of the woman (or of `patient`), created at that UTC time."""
    visit = clinic.visit if patient is None else clinic.insert("visits", patient_id=patient, token_date="2026-03-05")
    return study(clinic, patient or clinic.woman, visit, "usg", status, created_at=created,
                 description="  USG obstetric ", **columns)


def full(clinic, **fields):
    return {"relativeName": "Ravi Iyer", "address": "12 MG Road, Pune", "mobile": "9876543210",
            "referredBy": "Dr Kamat", "children": "One girl, 4 years", "lmp": days_back(100),
            "indication": "Dating the pregnancy", "sonologistId": clinic.doctor, **fields}


def days_back(n, today=datetime.date(2026, 3, 5)):
    return (today - datetime.timedelta(days=n)).isoformat()


def save(clinic, sid, body, kind=""):
    return post(clinic.server, f"/api/radiology/{sid}/form-f{kind}", body, clinic.token)


def count(clinic, table, where="1 = 1"):
    return int(clinic.run(f"SELECT COUNT(*) FROM {table} WHERE {own(clinic)} AND {where}"))


def test_the_form_is_prefilled_then_drafted_in_two_hands(clinic):
    clinic.insert("staff", name="Dr Old", role="doctor", pin_hash="x", active=0, pcpndt_listed=1)
    clinic.insert("staff", name="Dr Unlisted", role="doctor", pin_hash="x")
    kamat = clinic.insert("referrers", kind="doctor", name="Dr Kamat")
    camp = clinic.insert("referrers", kind="camp", name="Village camp")
    clinic.run(f"UPDATE patients SET referrer_id = {kamat} WHERE id = {clinic.woman} RETURNING id")
    sid = scan(clinic)
    r, f = get(clinic.server, f"/api/radiology/{sid}/form-f", clinic.token)
    assert r.status == 200, f
    assert (f["id"], f["number"], f["patientName"], f["ageSex"], f["address"], f["mobile"], f["referredBy"]) == (
        0, "", "Meena Iyer", "30 F", "12 MG Road", "9845012345", "Dr Kamat")
    assert f["sonologists"] == [{"id": clinic.doctor, "name": "Dr Ray"}]
    assert (f["notes"], "draft" in f, f["weeks"], f["createdAt"]) == ([], False, "", "")

    # A referrer who is no doctor gives way to the ordering doctor, here.
    other = clinic.patient("Lata", sex="female", age_years=28, referrer_id=camp)
    ordered = scan(clinic, other, ordered_by=clinic.doctor)
    r, f = get(clinic.server, f"/api/radiology/{ordered}/form-f", clinic.token)
    assert (f["address"], f["mobile"], f["referredBy"]) == ("", "", "Dr Ray · here")

    r, f = save(clinic, sid, {"mobile": "12"}, "/draft")
    assert r.status == 200, f
    assert (f["draft"], f["draftBy"], f["draftAt"], f["mobile"], f["address"], f["number"]) == (
        True, "Dr Ray", "5 Mar 2026, 2:07 PM", "12", "", "")
    r, f = save(clinic, sid, {"relativeName": " Ravi ", "sonologistId": clinic.doctor}, "/draft")
    assert (r.status, f["relativeName"], f["mobile"], f["sonologistId"]) == (200, "Ravi", "", clinic.doctor)
    unlisted = int(clinic.run(f"SELECT id FROM staff WHERE {own(clinic)} AND name = 'Dr Unlisted'"))
    r, body = save(clinic, sid, {"sonologistId": unlisted}, "/draft")
    assert (r.status, body) == (400, {"error": UNLISTED})
    assert get(clinic.server, "/api/radiology/99999/form-f", clinic.token)[0].status == 404
    for path, body, said in ((f"{sid}/form-f", "[", "That form could not be read."),
                             (f"{sid}/form-f/draft", '{"mobile": 12}', "That form could not be read."),
                             (f"{sid}/form-f/note", "", "That note could not be read."),
                             ("abc/form-f", {}, "That study could not be identified.")):
        r, answer = post(clinic.server, f"/api/radiology/{path}", body, clinic.token)
        assert (r.status, answer) == (400, {"error": said}), path
    assert count(clinic, "form_f_drafts", "relative_name = 'Ravi'") == 1


def test_saving_needs_every_field_the_act_asks_for(clinic):
    refused = [{k: "  "} for k in ("relativeName", "address", "mobile", "referredBy", "children", "lmp", "indication")]
    refused += [{"lmp": days_back(315)}, {"lmp": "2026-03-06"}, {"lmp": "2026-2-30"}, {"mobile": "5123456789"},
                {"mobile": "987654321"}]
    for fields in refused:
        sid = scan(clinic)
        r, body = save(clinic, sid, full(clinic, **fields))
        assert (r.status, body) == (400, {"error": INCOMPLETE}), fields
    r, body = save(clinic, scan(clinic), full(clinic, sonologistId=0))
    assert (r.status, body) == (400, {"error": UNLISTED})
    assert count(clinic, "form_f") + count(clinic, "form_f_drafts") == 0

    moment(clinic.clock, "2026-03-05 00:01")
    assert save(clinic, scan(clinic), full(clinic, lmp=days_back(315)))[1] == {"error": INCOMPLETE}
    for lmp in (days_back(314), days_back(0)):
        r, f = save(clinic, scan(clinic), full(clinic, lmp=lmp))
        assert (r.status, f["lmp"]) == (200, lmp), f
    assert count(clinic, "form_f") == 2


def test_a_complete_form_is_numbered_then_only_corrected_by_notes(clinic, listen, tmp_path):
    clinic.run(f"UPDATE staff SET qualifications = 'MD', council_reg_no = 'KMC 123' WHERE id = {clinic.doctor} "
               "RETURNING id")
    sid = scan(clinic, pregnant="no")
    assert save(clinic, sid, {"children": "none"}, "/draft")[0].status == 200
    feed = listen(clinic.server, clinic.owner)
    r, f = save(clinic, sid, full(clinic, mobile="+91 98765 43210"))
    assert r.status == 200, f
    assert (f["number"], f["mobile"], f["weeks"], f["createdAt"], f["sonologist"], "draft" in f, "sonologists" in f) == (
        "F-2026-0001", "9876543210", "14 weeks 2 days", "5 Mar 2026, 2:07 PM", "Dr Ray", False, False)
    assert count(clinic, "form_f_drafts") == 0
    r, s = get(clinic.server, f"/api/radiology/{sid}", clinic.token)
    assert (s["pregnant"], s["needsFormF"], s["formF"]) == ("yes", False, "F-2026-0001")
    feed.of("radiology_changed")
    assert [(e["kind"], e["payload"]) for e in feed.settle() if e["topic"] == "lab"] == [
        ("radiology_changed", {"studyId": sid})]

    # Refusals, none of which writes anything.
    xray = study(clinic, clinic.woman, clinic.visit, "xray")
    older = scan(clinic, clinic.patient("Sita", sex="female", age_years=51))
    cases = [(xray, "", full(clinic), NOT_HERS), (older, "", full(clinic), NOT_HERS),
             (older, "/draft", {}, NOT_HERS), (sid, "", full(clinic), NUMBERED), (sid, "/draft", {}, NUMBERED),
             (sid, "/note", {"note": " \t"}, "a correction says what was wrong")]
    for at_id, kind, body, said in cases:
        r, answer = save(clinic, at_id, body, kind)
        assert (r.status, answer) == (400, {"error": said}), (at_id, kind)
    drafted = scan(clinic)
    save(clinic, drafted, {}, "/draft")
    assert save(clinic, drafted, {"note": "wrong"}, "/note")[0].status == 404
    r, body = pdf(clinic, f"/api/radiology/{drafted}/form-f.pdf", clinic.token)
    assert (r.status, json.loads(body)) == (400, {"error": "Form F prints once it is saved"})
    assert count(clinic, "form_f") == 1 and count(clinic, "form_f_notes") == 0

    # Notes in order, with who wrote them and when.
    moment(clinic.clock, "2026-03-05 15:20")
    save(clinic, sid, {"note": " Husband's name is Ravi Iyer "}, "/note")
    r, f = save(clinic, sid, {"note": "Two living children"}, "/note")
    assert f["notes"] == [{"note": "Husband's name is Ravi Iyer", "by": "Dr Ray", "at": "5 Mar 2026, 3:20 PM"},
                          {"note": "Two living children", "by": "Dr Ray", "at": "5 Mar 2026, 3:20 PM"}]
    assert f["relativeName"] == "Ravi Iyer" and f["weeks"] == "14 weeks 2 days"

    r, body = pdf(clinic, f"/api/radiology/{sid}/form-f.pdf?letterhead=x", clinic.token)
    assert r.status == 200, body
    assert r.getheader("Content-Disposition") == 'inline; filename="Form-F-F-2026-0001.pdf"'
    words = " ".join(text(saved(tmp_path, "f.pdf", body)).split())
    lmp = datetime.date.fromisoformat(days_back(100))
    for expected in ("F-2026-0001", "Ultrasonography — USG obstetric", f"{lmp.day} {lmp:%b %Y} · 14 weeks 2 days",
                     "Husband's name is Ravi Iyer", "Two living children", "MD · KMC 123", "12 MG Road, Pune · Ph"):
        assert expected in words, expected
    assert clinic.run(f"SELECT COUNT(*) FROM record_access WHERE patient_id = {clinic.woman} AND action = 'print' "
                      "AND context = 'Form F'") == "1"


def at_once(clinic, studies):
    answers = []
    start = threading.Barrier(len(studies))

    def one(sid):
        start.wait()
        answers.append(save(clinic, sid, full(clinic)))

    threads = [threading.Thread(target=one, args=(sid,)) for sid in studies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def test_numbers_run_without_gaps_in_each_year(clinic):
    last_year = scan(clinic, created="2025-12-31 08:00:00")
    clinic.insert("form_f", number="F-2025-0412", study_id=last_year, patient_id=clinic.woman, relative_name="R",
                  address="A", mobile="9876543210", referred_by="D", children="C", lmp="2025-10-01",
                  indication="I", created_at="2025-12-31 08:00:00")
    answers = at_once(clinic, [scan(clinic), scan(clinic)])
    assert sorted((r.status, f["number"]) for r, f in answers) == [(200, "F-2026-0001"), (200, "F-2026-0002")]
    answers = at_once(clinic, [scan(clinic) for _ in range(10)])
    assert [r.status for r, _ in answers] == [200] * 10, answers
    assert sorted(f["number"] for _, f in answers) == [f"F-2026-{n:04d}" for n in range(3, 13)]


def test_a_save_just_after_new_year_takes_the_new_years_numbers(clinic):
    clinic.insert("form_f", number="F-2026-0412", study_id=scan(clinic), patient_id=clinic.woman, relative_name="R",
                  address="A", mobile="9876543210", referred_by="D", children="C", lmp="2026-10-01",
                  indication="I", created_at="2026-12-31 18:00:00")
    at(clinic, "2027-01-01 00:05")
    sen, clinic.token = radiology_person(clinic, "Dr Sen", reports=True, listed=True)
    r, f = save(clinic, scan(clinic), full(clinic, lmp="2026-11-01", sonologistId=sen))
    assert (r.status, f["number"]) == (200, "F-2027-0001"), f


def test_the_register_of_an_open_month(clinic):
    r, f = save(clinic, scan(clinic), full(clinic))
    assert r.status == 200, f
    save(clinic, scan(clinic, created="2026-03-01 02:00:00"), {}, "/draft")
    save(clinic, scan(clinic, created="2026-02-28 17:00:00"), {}, "/draft")  # 28 February, 10:30 PM
    for path in ("/api/radiology/register?month=2026-03", "/api/radiology/register", "/api/radiology/register?month=x"):
        r, reg = get(clinic.server, path, clinic.token)
        assert r.status == 200, reg
        assert (reg["month"], reg["label"], reg["dueBy"], reg["status"], reg["unfinished"]) == (
            "2026-03", "March 2026", "5 April 2026", "open", 1), path
        assert [x["number"] for x in reg["forms"]] == ["F-2026-0001"] and "filedOn" not in reg
    r, reg = get(clinic.server, "/api/radiology/register?month=2026-02", clinic.token)
    assert (reg["status"], reg["unfinished"], reg["forms"], reg["dueBy"]) == ("ready", 1, [], "5 March 2026")
    r, body = post(clinic.server, "/api/radiology/register/filed?month=2026-03", {"filedOn": "2026-03-05"}, clinic.owner)
    assert (r.status, body) == (400, {"error": "a month is filed once it is over"})
    r, body = post(clinic.server, "/api/radiology/register/filed?month=2026-02", {"filedOn": "2026-03-05"}, clinic.token)
    assert r.status == 403
    assert count(clinic, "form_f_filed") == 0


def form_row(clinic, number, created, sid=None, **fields):
    columns = {"relative_name": "Ravi", "address": "12 MG Road", "mobile": "9876543210", "referred_by": "Dr Kamat",
               "children": "None", "lmp": "2026-01-01", "indication": "Dating", **fields}
    return clinic.insert("form_f", number=number, study_id=sid or scan(clinic, created=created),
                         patient_id=clinic.woman, sonologist_id=clinic.doctor, created_at=created, **columns)


def test_filing_a_month_once_it_is_over_and_its_csv(clinic):
    first = form_row(clinic, "F-2026-0001", "2026-03-02 04:30:00")  # 2 March, 10:00 AM
    form_row(clinic, "F-2026-0002", "2026-03-31 18:00:00", indication="=1+1")  # 31 March, 11:30 PM
    form_row(clinic, "F-2026-0003", "2026-03-31 18:31:00")  # 1 April, 12:01 AM
    for note, when in (("Mobile is 9876500000", "2026-03-03 05:00:00"), ("Children: one girl", "2026-03-04 05:00:00")):
        clinic.insert("form_f_notes", form_id=first, note=note, created_by=clinic.doctor, created_at=when)
    at(clinic, "2026-04-03 10:00")
    drafted = scan(clinic, created="2026-03-20 05:00:00")
    r, body = post(clinic.server, f"/api/radiology/{drafted}/form-f/draft", {"relativeName": "Ravi"}, clinic.owner)
    assert r.status == 200, body

    def filing(body, month="2026-03"):
        return post(clinic.server, f"/api/radiology/register/filed?month={month}", body, clinic.owner)

    r, body = filing({"filedOn": "2026-04-03"})
    assert (r.status, body) == (400, {"error": "finish the forms saved part-filled first: each scan's numbered form "
                                               "goes in the month's register"})
    clinic.run(f"DELETE FROM form_f_drafts WHERE {own(clinic)} RETURNING study_id")
    for day in ("2026-02-28", "2026-04-04", "3 April", ""):
        r, body = filing({"filedOn": day})
        assert (r.status, body) == (400, {"error": "the day it was filed, after the month began and not ahead of today"})
    assert filing("{")[0].status == 400
    r, reg = get(clinic.server, "/api/radiology/register?month=2026-03", clinic.owner)
    assert (reg["status"], [f["number"] for f in reg["forms"]]) == ("ready", ["F-2026-0001", "F-2026-0002"])
    # Weeks are counted to each form's creation, not to today.
    assert [f["weeks"] for f in reg["forms"]] == ["8 weeks 4 days", "12 weeks 5 days"]
    r, reg = filing({"filedOn": " 2026-04-03 ", "note": " By hand "})
    assert r.status == 200, reg
    owner = clinic.run(f"SELECT name FROM staff WHERE {own(clinic)} AND role = 'owner' ORDER BY id LIMIT 1")
    assert (reg["status"], reg["filedOn"], reg["filedNote"], reg["filedBy"]) == ("filed", "3 April 2026", "By hand", owner)
    r, reg = filing({"filedOn": "2026-03-01"})
    assert (reg["filedOn"], "filedNote" in reg) == ("1 March 2026", False)
    assert count(clinic, "form_f_filed") == 1

    r, body = pdf(clinic, "/api/radiology/register.csv?month=2026-03", clinic.owner)
    assert r.status == 200, body
    assert (r.getheader("Content-Type"), r.getheader("Content-Disposition")) == (
        "text/csv; charset=utf-8", 'attachment; filename="form-f-2026-03.csv"')
    lines = body.decode().split("\n")
    assert lines[0] == HEADER and lines[3] == ""
    assert lines[1].startswith("F-2026-0001,\"2 Mar 2026, 10:00 AM\",Meena Iyer,30 F,Ravi,12 MG Road,9876543210,")
    assert lines[1].endswith(',"3 Mar 2026, 10:30 AM: Mobile is 9876500000 | 4 Mar 2026, 10:30 AM: Children: one girl"')
    assert ",'=1+1,Dr Ray," in lines[2]
    r, body = pdf(clinic, "/api/radiology/register.csv", clinic.owner)
    assert body.decode().split("\n")[1].startswith("F-2026-0003,")

    clinic.run("ALTER TABLE form_f_filed RENAME TO form_f_filed_away")
    r, body = pdf(clinic, "/api/radiology/register.csv?month=2026-03", clinic.owner)
    assert r.status == 500 and r.getheader("Content-Type").startswith("application/json"), body
    assert b"Form F number" not in body


def test_the_centres_registration(clinic):
    r, body = post(clinic.server, "/api/settings/pcpndt", {"registration": "  PNDT/KA/42 "}, clinic.owner)
    assert (r.status, body) == (200, {"ok": True})
    assert get(clinic.server, "/api/settings/pcpndt", clinic.owner)[1] == {"registration": "PNDT/KA/42"}
    assert post(clinic.server, "/api/settings/pcpndt", "[", clinic.owner)[1] == {"error": "That could not be read."}
    sid = scan(clinic, status="in_room")
    r, f = save(clinic, sid, full(clinic))
    assert (r.status, f["centreRegistration"]) == (200, "PNDT/KA/42")
    r, s = post(clinic.server, f"/api/radiology/{sid}/report",
                {"findings": "Single live foetus.", "impression": "14 weeks.", "sign": True}, clinic.token)
    assert r.status == 200, s
    assert get(clinic.server, f"/api/radiology/{sid}/report-doc", clinic.token)[1]["centreRegistration"] == "PNDT/KA/42"
