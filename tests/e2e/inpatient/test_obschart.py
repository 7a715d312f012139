"""The observation chart end to end on both editions, the server's clock at 10:20 in Kolkata: vitals recorded on
the stay's visit and scored, the board's score, fluids with their refusals and strike-throughs, notes and the
vitals frequency, who may do what, the ended stay, the printable vitals chart, the ward feed, the access log and
another clinic's stay."""
import datetime

import pytest

from helpers import Listener, get, own, post
from inpatient_ward import admit, open_ward, utc
CLOSED = "the stay is over: its chart is kept as it was"
KIND = "say what went in or came out: IV, oral, tube or blood in; urine, drain, vomit, stool or aspirate out"
AMOUNT = "an amount is in ml, from 1 to 10,000"
WHEN = "the time is during the stay, and not later than now"
NORMAL = {"respRate": 16, "spo2": 97, "onOxygen": False, "bpSystolic": 120, "pulse": 70, "avpu": "A", "tempF": 98.6}


@pytest.fixture(params=["sqlite", "postgres"])
def ward(request, clock_file):
    """The inpatient ward (inpatient_ward.py), its nurse on the ward recording vitals too."""
    return open_ward(request, clock_file, {"care.ward": "all", "care.vitals": "all"})


def chart(c, day="", token=None):
    r, body = get(c.server, f"/api/ward/stays/{c.stay['id']}/chart?day={day}", token or c.nurse)
    assert r.status == 200, body
    return body


def io(c, body, token=None):
    return post(c.server, f"/api/ward/stays/{c.stay['id']}/chart/io", body, token or c.nurse)


def count(c, table):
    return int(c.run(f"SELECT COUNT(*) FROM {table} WHERE {own(c)}"))


def last_access(c):
    return c.run(f"SELECT action || ' ' || context FROM record_access WHERE patient_id = {c.stay['patientId']} "
                 f"ORDER BY id DESC LIMIT 1")


def test_vitals_are_scored_and_the_board_shows_the_score(ward):
    c = ward
    empty = chart(c)
    assert (empty["dueEveryHours"], "nextDue" in empty, empty["overdue"], empty["open"]) == (0, False, False, True)
    assert last_access(c) == "view Chart " + c.stay["number"]

    r, body = post(c.server, f"/api/visits/{c.stay['visitId']}/vitals", NORMAL, c.nurse)
    assert r.status == 200, body
    got = chart(c)
    assert {k: got["vitals"][-1]["news2"][k] for k in ("score", "complete", "risk", "everyHours")} == \
        {"score": 0, "complete": True, "risk": "low", "everyHours": 12}
    assert got["vitals"][-1]["by"] == "Nurse Mary" and "where" not in got["vitals"][-1]
    due = datetime.datetime.fromisoformat(got["nextDue"])
    assert abs(due - c.today - datetime.timedelta(hours=12)) < datetime.timedelta(minutes=2), got["nextDue"]

    r, body = post(c.server, f"/api/visits/{c.stay['visitId']}/vitals", {"pulse": 35}, c.nurse)
    assert r.status == 200, body
    got = chart(c)
    score = got["vitals"][-1]["news2"]
    assert (score["score"], score["red"], score["risk"], got["dueEveryHours"]) == (3, True, "low-medium", 1)

    r, board = get(c.server, "/api/ward", c.nurse)
    assert r.status == 200, board
    beds = {b["label"]: b for w in board["wards"] for b in w["beds"]}
    assert beds["M1"]["news2"]["score"] == 3 and "news2" not in beds["M2"]


def test_fluids_notes_and_the_vitals_frequency(ward):
    c = ward
    stay = c.stay["id"]
    feed = Listener(c.server, c.owner)
    refusals = [
        ({"direction": "in", "route": "urine", "ml": 100}, 400, KIND),
        ({"direction": "In", "route": "oral", "ml": 100}, 400, KIND),
        ({"direction": "in", "route": "oral", "ml": 0}, 400, AMOUNT),
        ({"direction": "in", "route": "oral", "ml": 10001}, 400, AMOUNT),
        ({"direction": "in", "route": "oral", "ml": 100, "at": (c.today + datetime.timedelta(minutes=2))
          .strftime("%Y-%m-%d %H:%M")}, 400, WHEN),
        ({"direction": "in", "route": "oral", "ml": 100, "at": c.today.strftime("%Y-%m-%d %H:%M:%S")}, 400, WHEN),
        ({"direction": "in", "route": "oral", "ml": "lots"}, 400, "That entry could not be read."),
        ({"direction": "in", "route": "oral", "ml": 1e30}, 400, "That entry could not be read."),
        ({"direction": "in", "route": "oral", "ml": -(2 ** 63)}, 400, AMOUNT),
    ]
    for body, status, error in refusals:
        r, answer = io(c, body)
        assert (r.status, answer.get("error")) == (status, error), body
    r, answer = post(c.server, f"/api/ward/stays/{stay}/chart/io", "{not json", c.nurse)
    assert (r.status, answer["error"]) == (400, "That entry could not be read.")
    assert count(c, "intake_output") == 0

    two_am = c.today.replace(hour=2, minute=0).strftime("%Y-%m-%dT%H:%M")
    assert io(c, {"direction": "in", "route": "iv", "ml": 500, "at": two_am})[0].status == 200
    assert io(c, {"direction": "out", "route": "other", "ml": 10000})[0].status == 200
    assert [e["payload"] for e in feed.of("chart", 2)] == [{"id": stay}, {"id": stay}]
    feed.close()
    # The 02:00 entry is on yesterday's chart day, in its night shift.
    yesterday = (c.today - datetime.timedelta(days=1)).strftime("%Y-%m-%d")
    night = chart(c, yesterday)["io"]
    assert night["shifts"][2] == {"shift": "night", "in": {"iv": 500}, "out": {}, "inMl": 500, "outMl": 0}
    assert chart(c, "x")["io"]["day"] == c.today.strftime("%Y-%m-%d")
    assert chart(c, "9" * 5000)["io"]["day"] == c.today.strftime("%Y-%m-%d")
    entry = night["entries"][0]["id"]

    strike = f"/api/ward/stays/{stay}/chart/io/{entry}/strike"
    assert post(c.server, strike, {"why": " "}, c.nurse)[1]["error"] == "say why it is struck through"
    assert post(c.server, strike, {"why": "wrong bag"}, c.nurse)[0].status == 200
    r, body = post(c.server, strike, {"why": "again"}, c.nurse)
    assert (r.status, body["error"]) == (409, "that entry is already struck through")
    for eid in ("x", "99999999999999999999"):
        r, body = post(c.server, f"/api/ward/stays/{stay}/chart/io/{eid}/strike", {"why": "w"}, c.nurse)
        assert (r.status, body["error"]) == (400, "That entry could not be identified."), eid
    other = admit(c, c.beds[1], "Mohan")
    r, body = post(c.server, f"/api/ward/stays/{other['id']}/chart/io/{entry}/strike", {"why": "w"}, c.nurse)
    assert r.status == 404, body
    night = chart(c, yesterday)["io"]
    assert (night["inMl"], night["entries"][0]["struckWhy"], night["entries"][0]["struckBy"]) == \
        (0, "wrong bag", "Nurse Mary")

    notes = f"/api/ward/stays/{stay}/chart/notes"
    assert post(c.server, notes, {"text": "  "}, c.nurse)[1]["error"] == "write the note"
    assert post(c.server, notes, "[", c.nurse)[1]["error"] == "That note could not be read."
    assert post(c.server, notes, {"text": "Comfortable"}, c.nurse)[0].status == 200
    first = chart(c)["notes"][0]
    assert (first["shift"], first["by"]) == ("morning", "Nurse Mary")
    r, body = post(c.server, f"/api/ward/stays/{other['id']}/chart/notes", {"text": "x", "corrects": first["id"]},
                   c.nurse)
    assert r.status == 404, body

    every = f"/api/ward/stays/{stay}/chart/vitals-every"
    assert post(c.server, every, {"hours": 4}, c.nurse)[0].status == 403
    for hours, error in ((25, "vitals are due every 1 to 24 hours, or as the score says"),
                         (2 ** 63 - 1, "vitals are due every 1 to 24 hours, or as the score says"),
                         (1.5, "That could not be read."), ("8", "That could not be read.")):
        r, body = post(c.server, every, {"hours": hours}, c.doctor_token)
        assert (r.status, body["error"]) == (400, error), hours
    assert post(c.server, every, {"hours": 1}, c.doctor_token)[0].status == 200
    assert c.run(f"SELECT text FROM stay_events WHERE admission_id = {stay} AND kind = 'order'") == "Vitals every 1 hour"
    assert chart(c)["everyHours"] == 1

    c.run(f"UPDATE admissions SET discharged_at = '{utc(c.today)}' WHERE id = {stay} RETURNING 1")
    for path, body, token in ((f"/api/ward/stays/{stay}/chart/io", {"direction": "in", "route": "oral", "ml": 5},
                               c.nurse),
                              (notes, {"text": "late"}, c.nurse), (every, {"hours": 2}, c.doctor_token)):
        r, answer = post(c.server, path, body, token)
        assert (r.status, answer["error"]) == (409, CLOSED), path
    standing = chart(c)["io"]["entries"][0]["id"]
    assert post(c.server, f"/api/ward/stays/{stay}/chart/io/{standing}/strike", {"why": "twice"}, c.nurse)[0].status \
        == 200
    closed = chart(c)
    assert closed["open"] is False and "nextDue" not in closed


def test_the_printable_vitals_chart(ward):
    c = ward
    post(c.server, f"/api/visits/{c.stay['visitId']}/vitals", NORMAL, c.nurse)
    c.run(f"UPDATE admissions SET discharged_at = '{utc(c.today)}' WHERE id = {c.stay['id']} RETURNING 1")
    r, doc = get(c.server, f"/api/ward/stays/{c.stay['id']}/chart/doc?letterhead=abc", c.nurse)
    assert r.status == 200, doc
    assert doc["number"] == c.stay["number"] and doc["bed"] == "M1, General Men" and doc["patientName"] == "Ravi"
    assert doc["letterhead"]["id"] and doc["printedBy"] == "Nurse Mary" and doc["open"] is False
    assert datetime.datetime.fromisoformat(doc["dischargedAt"]) == c.today
    assert len(doc["vitals"]) == 1 and "io" not in doc and "notes" not in doc
    assert last_access(c) == "print Vitals chart " + c.stay["number"]

    c.run(f"UPDATE letterheads SET active = 0 WHERE {own(c)} RETURNING 1")
    r, body = get(c.server, f"/api/ward/stays/{c.stay['id']}/chart/doc", c.nurse)
    assert r.status == 404, body


def test_another_clinics_chart_is_not_found(ward):
    c = ward
    if not c.hosted:
        pytest.skip("one clinic to a server")
    _, _, other = c.hosted.clinic_with_owner("Other Clinic", "other@example.in")
    assert get(c.server, f"/api/ward/stays/{c.stay['id']}/chart", other)[0].status == 404
    r, body = post(c.server, f"/api/ward/stays/{c.stay['id']}/chart/io", {"direction": "in", "route": "oral",
                                                                           "ml": 5}, other)
    assert r.status == 404, body
    assert count(c, "intake_output") == 0
